// Stored property maps of scalar values, walked in place.
#include "core/plain_props.h"

#include <string>

namespace velstrand {

PropValue plain_prop_value(const PlainPropValue& v) {
  switch (v.tag) {
    case PropTag::Bool: return PropValue::boolean(v.b);
    case PropTag::Int: return PropValue::int64(v.i);
    case PropTag::UInt: return PropValue::uint64(v.u);
    case PropTag::Float: return PropValue::float64(v.f);
    case PropTag::String: return PropValue::string(std::string(v.s));
    default: return PropValue::null();
  }
}

}  // namespace velstrand
