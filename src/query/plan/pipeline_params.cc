/*
 * Bounds the parameters a pipeline refers to before its stages are compiled. The lookup pairs each
 * collected name with its value, and the caller then checks the pairs one by one with the same
 * totals object, so the byte and item caps hold for a single text or container and also for the
 * sum over the parameters. The first breach ends the check with an error, and the totals then keep
 * what was counted up to that point.
 */
#include "query/plan/pipeline_params.h"

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "query/requests/graph_param_lookup.h"

namespace velstrand::query {

namespace {

// Adds `n` to a running total of the referenced parameters; false, the
// total unchanged, when the sum would pass `cap` (or overflow).
bool add_within_cap(uint64_t& total, uint64_t n, uint64_t cap) {
  uint64_t sum = 0;
  // The overflow test must come first, since a wrapped sum could look small enough to pass.
  // Reaching the cap exactly is allowed: with a cap of 10, a total of 6 takes 4 more but refuses 5
  // and stays 6.
  if (__builtin_add_overflow(total, n, &sum) || sum > cap) return false;
  total = sum;
  return true;
}

// Adds `n` bytes of one text (a string, bytes or a map key of kind `what`).
Result<void> count_bytes(std::string_view name, std::string_view what, uint64_t n,
                         const GraphPipelineOptions& o, PipelineParamTotals& t) {
  // Tested before the total so that one oversized text gets the error that names its parameter and
  // size.
  if (n > o.max_param_bytes) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline parameter '{}' {} is {} bytes, exceeding max_param_bytes {}", name, what, n,
                    o.max_param_bytes)));
  }
  if (!add_within_cap(t.bytes, n, o.max_param_bytes)) {
    return Err(EngineError::invalid_operation(fmt::format(
        "referenced graph pipeline parameters contain more than max_param_bytes={} total string/bytes/map-key bytes",
        o.max_param_bytes)));
  }
  return {};
}

// The depth and item checks of one list or map at `depth` with `n` items.
Result<void> count_items(std::string_view name, std::string_view what, uint64_t depth, uint64_t n,
                         const GraphPipelineOptions& o, PipelineParamTotals& t) {
  // A scalar parameter never gets here, and an outermost list has depth 1. With max_ast_depth 1,
  // [7] passes and [[7]] fails at its inner list, as would [[]].
  if (depth > o.max_ast_depth) {
    return Err(EngineError::invalid_operation(fmt::format(
        "graph pipeline parameter '{}' nested list/map depth exceeds max_ast_depth {}", name, o.max_ast_depth)));
  }
  if (n > o.max_literal_items) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline parameter '{}' {} contains {} items, exceeding max_literal_items {}", name, what,
                    n, o.max_literal_items)));
  }
  if (!add_within_cap(t.items, n, o.max_literal_items)) {
    return Err(EngineError::invalid_operation(fmt::format(
        "referenced graph pipeline parameters contain more than max_literal_items={} total list/map items",
        o.max_literal_items)));
  }
  return {};
}

}  // namespace

Result<GraphReferencedParams> lookup_referenced_params(const GraphParamNames& names, const GraphPipelineQuery& q) {
  GraphReferencedParams out;
  for (const std::string& name : names) {
    out.emplace_back(name, *VS_TRY(find_graph_param(q.params, name, "pipeline")));
  }
  return out;
}

Result<void> check_pipeline_param(std::string_view name, const PropValue& value,
                                  const GraphPipelineOptions& options, PipelineParamTotals& totals) {
  // Depth-first, a list's elements first to last: they are pushed in
  // reverse.
  struct Entry {
    const PropValue* v;
    uint64_t depth;
  };
  // An explicit stack keeps deep nesting off the call stack. Its entries point into `value`, which
  // must stay unchanged during the walk.
  std::vector<Entry> stack{{&value, 0}};
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    switch (e.v->tag()) {
      case PropTag::String:
        VS_TRY(count_bytes(name, "string", e.v->as_string().size(), options, totals));
        break;
      case PropTag::Bytes:
        VS_TRY(count_bytes(name, "bytes", e.v->as_bytes().size(), options, totals));
        break;
      case PropTag::Array: {
        const uint64_t d = saturating_inc(e.depth);
        const PropArray& l = e.v->as_array();
        // Counting before pushing means an oversized list is refused before its elements take up
        // stack space.
        VS_TRY(count_items(name, "list", d, l.size(), options, totals));
        for (auto it = l.rbegin(); it != l.rend(); ++it) stack.push_back({&*it, d});
        break;
      }
      case PropTag::Map: {
        const uint64_t d = saturating_inc(e.depth);
        const PropMap& m = e.v->as_map();
        VS_TRY(count_items(name, "map", d, m.size(), options, totals));
        // The keys of a map are all counted before its values are visited, which decides the error
        // reported when both break a cap.
        for (const auto& [k, v] : m) VS_TRY(count_bytes(name, "map key", k.size(), options, totals));
        for (auto it = m.rbegin(); it != m.rend(); ++it) stack.push_back({&it->second, d});
        break;
      }
      default: break;
    }
  }
  return {};
}

}  // namespace velstrand::query
