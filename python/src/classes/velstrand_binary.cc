// Velstrand.batch_upsert_nodes_binary and batch_upsert_edges_binary.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> binary_write_method_bindings() { return {}; }

}  // namespace velstrand::py
