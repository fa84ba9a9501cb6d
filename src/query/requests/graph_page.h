// The page request and the output switches that graph-row queries and
// graph pipelines share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velstrand::query {

struct GraphPageRequest {
  uint64_t skip = 0;
  // The page size. A graph-row request that omits it gets
  // min(max_page_limit, 1000): 1000 under the default options; the
  // pipeline producers always set it.
  uint64_t limit = 1000;
  std::optional<std::string> cursor;  // the text of a cursor to resume from
  bool operator==(const GraphPageRequest&) const = default;
};

// Ids: cells carry ids; Elements: hydrated nodes and edges; Projected: the
// selected projections of each item. Python words "ids", "elements",
// "projected".
enum class GraphOutputMode : uint8_t { Ids = 0, Elements = 1, Projected = 2 };

struct GraphOutputOptions {
  GraphOutputMode mode = GraphOutputMode::Ids;
  bool compact_rows = false;
  bool include_vectors = false;
  bool operator==(const GraphOutputOptions&) const = default;
};

}  // namespace velstrand::query
