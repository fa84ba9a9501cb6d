// Velstrand single-record writes: upsert_node, upsert_edge, deletes, invalidate_edge, node label edits and ensure_*_label.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> single_write_method_bindings() { return {}; }

}  // namespace velstrand::py
