// Velstrand point reads by id, key and triple.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> point_read_method_bindings() { return {}; }

}  // namespace velstrand::py
