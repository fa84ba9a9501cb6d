// KeyIndex: (node label, node key) -> node id.
//
// Layout (little-endian): u64 entry count N; N u64 entry offsets; the
// entries, each label u32, node id u64, key length u16, key bytes (UTF-8).
// Entries sort by (label, key bytes, a proper prefix first) and are found
// only through the offset table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "segment/segment_read_primitives.h"

namespace velstrand {

struct KeyIndexQuery {
  uint64_t tag = 0;
  LabelId label = 0;
  std::string_view key;
};

// `queries` sorted by (label, key bytes), repeats allowed. Returns (tag,
// node id) per matching query, in query order. The first damaged entry the
// search visits fails the call.
Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
    PayloadBytes index, std::span<const KeyIndexQuery> queries);

}  // namespace velstrand
