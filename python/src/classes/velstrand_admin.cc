// Velstrand.sync, stats, prune and the prune-policy methods.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> admin_method_bindings() { return {}; }

}  // namespace velstrand::py
