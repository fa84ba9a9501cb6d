// Velstrand listings and counts by label, with their paged forms.
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"

namespace velstrand::py {

std::span<const MethodBinding> listing_method_bindings() { return {}; }

}  // namespace velstrand::py
