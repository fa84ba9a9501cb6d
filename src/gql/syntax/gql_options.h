// The options of one execute_gql or explain_gql call, with their defaults.
// The binding fills the record from the call's keywords and checks none of
// the limit values; each stage decides what a limit means.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/prop_value.h"
#include "query/requests/graph_pipeline_options.h"

namespace velstrand::gql {

enum class GqlMode : uint8_t { Auto = 0, ReadOnly = 1 };

// The pipeline's limits and switches (the same names and defaults as a
// pipeline request's), then what only a GQL call has.
struct GqlOptions : query::GraphPipelineOptions {
  GqlMode mode = GqlMode::Auto;
  std::optional<std::string> cursor;
  uint64_t max_mutation_rows = 10000;
  uint64_t max_mutation_ops = 50000;
  bool compact_rows = false;
  bool include_vectors = false;
};

// The referenced parameters of a call, by name (without '$'), holding the
// nine value kinds of PropValue.
using GqlParamMap = std::map<std::string, PropValue, std::less<>>;

}  // namespace velstrand::gql
