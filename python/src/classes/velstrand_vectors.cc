// Velstrand.vector_search, its dense side: the arguments converted in
// signature order and checked (mode, label filter, fusion mode, scope),
// then one read view for the label resolution and the search. The sparse
// side, hybrid fusion and the scope traversal are not available yet: a
// call that needs one of them fails with an InvalidOperation saying so.
#include <Python.h>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/class_defs.h"
#include "classes/class_registry.h"
#include "classes/result_class.h"
#include "classes/result_object.h"
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"
#include "classes/velstrand_read_frame.h"
#include "convert/dict_readers.h"
#include "engine/vector/dense_search.h"
#include "parse/request_conventions.h"

namespace velstrand::py {

// Answers a vector search from Python and returns a list of hits, each a node id with its score.
// The method body first converts the arguments, then checks their values, and only then enters
// call_read, where one view serves both the label resolution and the search. Inside the view,
// requests that cannot be served end in an error, a label filter that can match nothing ends in an
// empty list, and the rest go to the dense search. The hits come back as plain C++ values and
// become Python objects after the read has ended.
struct VectorHitData {
  uint64_t node_id = 0;
  double score = 0.0;  // widened from the engine's 32-bit score
};

namespace {

constexpr auto& T = kVelstrandMethods;

// Rounds the score to four decimals for display only: node 7 with 0.87654 prints as
// VectorHit(node_id=7, score=0.8765), while the score getter still gives the full value.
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

// The argument completes the sentence: "with a scope" gives "vector_search with a scope is not
// available yet".
EngineError not_available(std::string_view what) {
  return EngineError::invalid_operation(fmt::format("vector_search {} is not available yet", what));
}

// Keeps an absent argument apart from a given 0, which matters for ef_search: absent leaves the
// request's field empty, while 0 is a value that can be rejected later.
PyResult<std::optional<uint64_t>> opt_u64(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<uint64_t>();
  return arg_u64(a, i);
}

// Reads the number as a double, with errors tied to the argument's name, and then rounds it to 32
// bits.
PyResult<std::optional<float>> opt_f32(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<float>();
  const double d = PY_TRY(named_arg(a.name(i), [&] { return f64_value(a.get(i)); }));
  return std::optional<float>(round_to_f32(d));
}

PyResult<std::optional<std::string>> opt_str(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<std::string>();
  return arg_str(a, i);
}

PyResult<PyRef> vector_search_body(PyObject* self, const BoundArgs& a) {
  // Conversions, in signature order.
  const std::string mode_text = PY_TRY(arg_str(a, 0));
  const uint64_t k = PY_TRY(arg_u64(a, 1));
  std::optional<std::vector<float>> dense = PY_TRY(arg_opt_f32_list(a, 2));
  const auto sparse = PY_TRY(arg_opt_sparse(a, 3));
  PyObject* label_filter = a.given(4);
  const std::optional<uint64_t> ef_search = PY_TRY(opt_u64(a, 5));
  const std::optional<uint64_t> scope_start = PY_TRY(opt_u64(a, 6));
  std::optional<int64_t> scope_depth;
  if (a.given(7) != nullptr) {
    scope_depth = PY_TRY(arg_i64(a, 7));
    // The depth is read as a signed 64-bit value and must fit 32 unsigned bits: 0 and 4294967295
    // pass, -1 and 4294967296 fail with the integer range error.
    if (*scope_depth < 0 || *scope_depth > int64_t{UINT32_MAX}) return fail(integer_range_error());
  }
  const std::optional<std::string> scope_direction = PY_TRY(opt_str(a, 8));
  if (a.given(9) != nullptr) {
    PY_TRY(named_arg(a.name(9), [&] { return str_sequence_value(a.get(9)); }));
  }
  // This result and the two below are dropped; the conversions run so that a value of the wrong
  // type still raises, and in signature order.
  PY_TRY(arg_opt_i64(a, 10));
  PY_TRY(opt_f32(a, 11));
  PY_TRY(opt_f32(a, 12));
  const std::optional<std::string> fusion = PY_TRY(opt_str(a, 13));

  // Checks, with the interpreter lock held.
  Mode mode;
  // The match is exact and case-sensitive, so "Dense" is refused.
  if (mode_text == "dense") {
    mode = Mode::Dense;
  } else if (mode_text == "sparse") {
    mode = Mode::Sparse;
  } else if (mode_text == "hybrid") {
    mode = Mode::Hybrid;
  } else {
    return value_error(fmt::format("Invalid mode '{}'. Must be 'dense', 'sparse', or 'hybrid'.", mode_text));
  }
  // Stays empty when no filter was passed. The Python object is parsed here, so that the search
  // below captures only C++ values.
  std::optional<NodeLabelFilter> filter;
  if (label_filter != nullptr) {
    LabelFilterArg parsed = PY_TRY(parse_label_filter(label_filter, "vector_search label_filter"));
    filter = NodeLabelFilter{std::move(parsed.labels), parsed.mode == LabelFilterMode::Any
                                                          ? NodeLabelFilterMode::Any
                                                          : NodeLabelFilterMode::All};
  }
  // Checked whenever it is given, even in dense mode, where nothing is fused.
  if (fusion && *fusion != "weighted_rank" && *fusion != "reciprocal_rank" && *fusion != "weighted_score") {
    return value_error(fmt::format(
        "Invalid fusion_mode '{}'. Must be 'weighted_rank', 'reciprocal_rank', or 'weighted_score'.", *fusion));
  }
  // Depth and direction are only checked together with a start node. A missing direction is parsed
  // as "outgoing", and a depth without a start node passes.
  if (scope_start) {
    if (!scope_depth) return value_error("scope_max_depth is required when scope_start_node_id is provided");
    PY_TRY(parse_direction(scope_direction.value_or("outgoing")));
  }

  auto search = [&](const ReadView& view) -> Result<std::vector<VectorHit>> {
    DenseSearchRequest request;
    // Moves the query out of the captured variable, so this lambda is good for a single run.
    request.dense_query = std::move(dense);
    request.ef_search = ef_search;
    // Names are resolved against the same view that is searched. An error here is reported ahead
    // of the mode errors below.
    request.label_filter = VS_TRY(resolve_node_label_filter(*view.labels, filter));
    // Hybrid mode with only a dense query passes this test and the next one, and runs as a plain
    // dense search.
    if (mode == Mode::Sparse || (mode == Mode::Hybrid && sparse)) return Err(not_available("over sparse vectors"));
    if (mode == Mode::Hybrid && !request.dense_query) {
      return Err(EngineError::invalid_operation(
          "vector_search(mode=\"hybrid\") requires at least one of dense_query or sparse_query"));
    }
    if (request.label_filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) {
      // The request is still checked as the search would check it.
      if (!request.dense_query) {
        return Err(EngineError::invalid_operation("vector_search(mode=\"dense\") requires dense_query"));
      }
      const auto& config = view.sources->published->dense_vector;
      // With k of 0 or no dense vector configuration the answer is empty before the vector and
      // ef_search are looked at: ef_search=0 raises here with k=5 and a valid query, but not with
      // k=0.
      if (k == 0 || !config) return std::vector<VectorHit>{};
      VS_TRY(validate_dense_vector(*request.dense_query, *config));
      if (ef_search && *ef_search == 0) {
        return Err(EngineError::invalid_operation("vector_search ef_search must be > 0"));
      }
      return std::vector<VectorHit>{};
    }
    // Comes after the empty-filter branch, so a scoped call whose filter matches nothing returns
    // an empty list rather than this error.
    if (scope_start) return Err(not_available("with a scope"));
    return dense_search_sources(view, request, k, nullptr);
  };
  std::vector<VectorHit> hits = PY_TRY(call_read(self, search));

  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (const VectorHit& h : hits) {
    // Widening is exact but can show more digits: a 32-bit 0.1 reads as 0.10000000149011612 in
    // Python.
    PyRef item = PY_TRY(make_result(ClassId::VectorHit, VectorHitData{h.node_id, double{h.score}}));
    // PyList_Append takes its own reference, so the one in item is released at the end of each
    // round. On failure the partly filled list is released as well.
    if (PyList_Append(list.get(), item.get()) != 0) return fail_pending();
  }
  return list;
}

const MethodBinding kBindings[] = {
    bind_method<T, method_index(T, "vector_search"), &vector_search_body>(),
};

}  // namespace

ClassDef vector_hit_class_def() {
  return result_class_def<ClassId::VectorHit, VH>(g_vector_hit_getset, &plain_repr_slot<VH, &vector_hit_repr>);
}

std::span<const MethodBinding> vector_method_bindings() { return kBindings; }

}  // namespace velstrand::py
