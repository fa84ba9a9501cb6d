// Velstrand.vector_search: the arguments converted in signature order and
// checked (mode, label filter, fusion mode and weights, scope), then one
// read view for the label resolution, the scope's walk and the dense, sparse
// or hybrid search.
#include <Python.h>

#include <cmath>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/class_defs.h"
#include "classes/class_registry.h"
#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/result_class.h"
#include "classes/results/result_object.h"
#include "convert/dict_readers.h"
#include "engine/vector/vector_search.h"
#include "graph/vector_scope.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

// Payload stored in each VectorHit Python object; the getters and the repr read from it, so it
// holds plain numbers and no reference to the engine.
struct VectorHitData {
  uint64_t node_id = 0;
  double score = 0.0;  // widened from the engine's 32-bit score
};

namespace {

using velstrand_table::T;

// Only the text is rounded: a score of 0.12346 prints as 0.1235, while the score getter still
// reads the stored double.
std::string vector_hit_repr(const VectorHitData& d) {
  return fmt::format("VectorHit(node_id={}, score={:.4f})", d.node_id, d.score);
}

using VH = VectorHitData;
PyGetSetDef g_vector_hit_getset[] = {
    VS_GETTER(VH, node_id),
    VS_GETTER(VH, score),
    VS_GETSET_END,
};

enum class Mode : uint8_t { Dense, Sparse, Hybrid };

// Testing given() first keeps an omitted argument apart from an explicit 0: the former yields an
// empty optional, the latter goes through arg_u64 and its checks.
PyResult<std::optional<uint64_t>> opt_u64(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<uint64_t>();
  return arg_u64(a, i);
}

// The value is read as a double and then rounded to 32 bits, so later checks see the number the
// engine will get, not the one the caller wrote. named_arg puts the argument's name on a
// conversion error.
PyResult<std::optional<float>> opt_f32(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<float>();
  const double d = PY_TRY(named_arg(a.name(i), [&] { return f64_value(a.get(i)); }));
  return std::optional<float>(round_to_f32(d));
}

PyResult<std::optional<std::string>> opt_str(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<std::string>();
  return arg_str(a, i);
}

// Positions 0 to 13 follow the method's parameter list, so reordering parameters means renumbering
// here. All type conversions but the label filter's come before the value checks: a wrongly typed
// sparse_weight is reported ahead of an unknown mode.
PyResult<PyRef> vector_search_body(PyObject* self, const BoundArgs& a) {
  // Conversions, in signature order.
  const std::string mode_text = PY_TRY(arg_str(a, 0));
  const uint64_t k = PY_TRY(arg_u64(a, 1));
  std::optional<std::vector<float>> dense = PY_TRY(arg_opt_f32_list(a, 2));
  const auto sparse = PY_TRY(arg_opt_sparse(a, 3));
  // Only the pointer is taken here. The filter is parsed after the mode check, so an invalid mode
  // wins over a malformed filter.
  PyObject* label_filter = a.given(4);
  const std::optional<uint64_t> ef_search = PY_TRY(opt_u64(a, 5));
  const std::optional<uint64_t> scope_start = PY_TRY(opt_u64(a, 6));
  std::optional<int64_t> scope_depth;
  // The depth is read as a signed 64-bit value and limited to 0 through 4294967295, so -1 and
  // 4294967296 both give a range error naming the argument. This check runs even when no scope
  // start is given.
  if (a.given(7) != nullptr) {
    scope_depth = PY_TRY(arg_i64(a, 7));
    if (*scope_depth < 0 || *scope_depth > int64_t{UINT32_MAX}) {
      return fail(name_conversion_error(integer_range_error(), "argument 'scope_max_depth'"));
    }
  }
  const std::optional<std::string> scope_direction = PY_TRY(opt_str(a, 8));
  std::optional<std::vector<std::string>> scope_edge_labels;
  if (a.given(9) != nullptr) {
    scope_edge_labels = PY_TRY(named_arg(a.name(9), [&] { return str_sequence_value(a.get(9)); }));
  }
  const std::optional<int64_t> scope_at_epoch = PY_TRY(arg_opt_i64(a, 10));
  const std::optional<float> dense_weight = PY_TRY(opt_f32(a, 11));
  const std::optional<float> sparse_weight = PY_TRY(opt_f32(a, 12));
  const std::optional<std::string> fusion = PY_TRY(opt_str(a, 13));

  // Checks, with the interpreter lock held.
  Mode mode;
  // The match is exact and case-sensitive: "Dense" is refused. Every path that goes on has set
  // mode, which is declared without an initial value.
  if (mode_text == "dense") {
    mode = Mode::Dense;
  } else if (mode_text == "sparse") {
    mode = Mode::Sparse;
  } else if (mode_text == "hybrid") {
    mode = Mode::Hybrid;
  } else {
    return value_error(fmt::format("Invalid mode '{}'. Must be 'dense', 'sparse', or 'hybrid'.", mode_text));
  }
  std::optional<NodeLabelFilter> filter;
  if (label_filter != nullptr) {
    LabelFilterArg parsed = PY_TRY(parse_label_filter(label_filter, "vector_search label_filter"));
    filter = NodeLabelFilter{std::move(parsed.labels), parsed.mode == LabelFilterMode::Any
                                                          ? NodeLabelFilterMode::Any
                                                          : NodeLabelFilterMode::All};
  }
  // An omitted fusion stays empty and is passed on that way, leaving the default to the engine. A
  // given name is checked in dense and sparse mode too, not just in hybrid.
  std::optional<FusionMode> fusion_mode;
  if (fusion) {
    if (*fusion == "weighted_rank") {
      fusion_mode = FusionMode::WeightedRank;
    } else if (*fusion == "reciprocal_rank") {
      fusion_mode = FusionMode::ReciprocalRank;
    } else if (*fusion == "weighted_score") {
      fusion_mode = FusionMode::WeightedScore;
    } else {
      return value_error(fmt::format(
          "Invalid fusion_mode '{}'. Must be 'weighted_rank', 'reciprocal_rank', or 'weighted_score'.",
          *fusion));
    }
  }
  // A NaN or infinite weight would make every fused score nonsense.
  for (const auto& [weight, name] : {std::pair{dense_weight, "dense_weight"}, std::pair{sparse_weight, "sparse_weight"}}) {
    // The test runs on the 32-bit value, so a double that becomes infinite when rounded is refused
    // as well. Zero and negative weights pass.
    if (weight && !std::isfinite(*weight)) {
      return value_error(fmt::format("vector_search {} must be a finite number", name));
    }
  }
  // The start node alone decides whether there is a scope. Without it the other scope arguments
  // are still converted, so type errors surface, but their values are not used and the direction
  // text is not parsed.
  std::optional<VectorSearchScope> scope;
  if (scope_start) {
    // Depth has no default, so an unbounded walk cannot be requested by omission; an explicit 0 is
    // accepted.
    if (!scope_depth) return value_error("scope_max_depth is required when scope_start_node_id is provided");
    scope.emplace();
    scope->start_node_id = *scope_start;
    // The cast loses nothing, because the depth was limited to the 32-bit range when it was
    // converted.
    scope->max_depth = static_cast<uint32_t>(*scope_depth);
    scope->direction = PY_TRY(engine_direction(scope_direction.value_or("outgoing")));
    scope->edge_labels = std::move(scope_edge_labels);
    scope->at_epoch = scope_at_epoch;
  }

  VectorSearchRequest request;
  request.mode = mode == Mode::Dense    ? VectorSearchMode::Dense
                 : mode == Mode::Sparse ? VectorSearchMode::Sparse
                                        : VectorSearchMode::Hybrid;
  request.k = k;
  request.dense_query = std::move(dense);
  // An omitted sparse query leaves the request field unset, which differs from setting an empty
  // vector.
  if (sparse) request.sparse_query = SparseVector(sparse->begin(), sparse->end());
  request.label_filter = std::move(filter);
  request.ef_search = ef_search;
  request.dense_weight = dense_weight;
  request.sparse_weight = sparse_weight;
  request.fusion_mode = fusion_mode;
  request.scope = std::move(scope);
  // The lambda borrows request by reference, so request must outlive call_read. It captures native
  // data only, no Python object, and passes the graph walk in as a function for the engine to
  // resolve the scope with.
  auto search = [&](const ReadView& view) {
    return vector_search_view(view, request, ScopeNodesFn(&graph::vector_search_scope));
  };
  std::vector<VectorHit> hits = PY_TRY(call_read(self, search));

  // The list starts empty and grows by append, keeping the order of hits; no hits gives an empty
  // list, not None.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (const VectorHit& h : hits) {
    // Brace initialisation permits only the lossless widening to double, so a 32-bit 0.1 shows up
    // in Python as 0.10000000149011612.
    PyRef item = PY_TRY(make_result(ClassId::VectorHit, VectorHitData{h.node_id, double{h.score}}));
    // PyList_Append takes its own reference, so item still releases its one at the end of each
    // pass. On failure the Python error is already set and list is dropped with what it holds.
    if (PyList_Append(list.get(), item.get()) != 0) return fail_pending();
  }
  return list;
}

const MethodBinding kVectorMethodBindings[] = {
    bind_method<T, method_index(T, "vector_search"), &vector_search_body>(),
};

}  // namespace

ClassDef vector_hit_class_def() {
  return result_class_def<ClassId::VectorHit, VH>(g_vector_hit_getset, &plain_repr_slot<VH, &vector_hit_repr>);
}

// The span points at a namespace-scope array, so it stays valid for as long as the module is
// loaded.
std::span<const MethodBinding> vector_method_bindings() { return kVectorMethodBindings; }

}  // namespace velstrand::py
