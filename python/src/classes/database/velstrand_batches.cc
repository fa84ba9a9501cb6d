// Velstrand.batch_upsert_nodes, batch_upsert_edges and graph_patch.
//
// Each call converts its whole input before anything is sent and submits
// exactly one request, whatever the number of elements, so a faulty element
// leaves nothing written and a batch is never interleaved with other writes.
#include "binder/arg_convert.h"
#include "classes/results/admin_results.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/batch_buffers.h"
#include "classes/database/velstrand_write_frame.h"
#include "convert/native_to_py.h"
#include "engine/engine.h"
#include "engine/write/node_pre_encode.h"
#include "engine/write/write_path.h"
#include "requests/node_dict_batch.h"
#include "requests/write_inputs.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// batch_upsert_nodes and batch_upsert_edges: a list of element dicts in,
// their props already in the log's form, the ids of the reply out, in input
// order.
template <typename Parsed, PyResult<Parsed> (*Parse)(PyObject*), auto Inputs, typename Input,
          Result<std::vector<uint64_t>> (*Write)(DatabaseEngine&, std::vector<Input>,
                                                 const EncodedPropsBatch&)>
PyResult<PyRef> batch_upsert_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_list(a, 0));
  Parsed parsed = PY_TRY(Parse(a.get(0)));
  std::vector<uint64_t> ids = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return Write(e, std::move(parsed.*Inputs), parsed.props);
  }));
  return to_py(ids);
}

// batch_upsert_nodes: the plain dicts encoded as they are read, the rest
// through the general reader.
PyResult<PyRef> batch_upsert_nodes_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_list(a, 0));
  {
    BatchBuffersLease<NodeBatchBuffers> lease;
    NodeBatchBuffers& batch = *lease;
    if (encode_node_dicts(a.get(0), batch)) {
      return to_py(PY_TRY(call_engine(
          self, [&](DatabaseEngine& e) { return batch_upsert_pre_encoded_nodes(e, batch); })));
    }
  }
  return batch_upsert_body<EncodedNodeInputs, &parse_node_input_encoded, &EncodedNodeInputs::nodes,
                           NodeInput, &batch_upsert_nodes>(self, a);
}

PyResult<PyRef> graph_patch_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  GraphPatchInput patch = PY_TRY(parse_graph_patch(a.get(0)));
  PatchResult result = PY_TRY(
      call_engine(self, [&](DatabaseEngine& e) { return graph_patch(e, std::move(patch)); }));
  return make_patch_result(
      PatchResultData{std::move(result.node_ids), std::move(result.edge_ids)});
}

const MethodBinding kBatchWriteMethodBindings[] = {
    bind_method<T, method_index(T, "batch_upsert_nodes"), &batch_upsert_nodes_body>(),
    bind_method<T, method_index(T, "batch_upsert_edges"),
                &batch_upsert_body<EncodedEdgeInputs, &parse_edge_input_encoded,
                                   &EncodedEdgeInputs::edges, EdgeInput, &batch_upsert_edges>>(),
    bind_method<T, method_index(T, "graph_patch"), &graph_patch_body>(),
};

}  // namespace

std::span<const MethodBinding> batch_write_method_bindings() { return kBatchWriteMethodBindings; }

}  // namespace velstrand::py
