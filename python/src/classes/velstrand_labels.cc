// Velstrand label lookups and label listings.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> label_method_bindings() { return {}; }

}  // namespace velstrand::py
