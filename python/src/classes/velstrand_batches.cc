// Velstrand.batch_upsert_nodes, batch_upsert_edges and graph_patch.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> batch_write_method_bindings() { return {}; }

}  // namespace velstrand::py
