// Stored property maps of scalar values, walked in place.
#include "core/plain_props.h"

#include <string>

namespace velstrand {

// Converts between the scalar form used by the in-place walk and the owning PropValue. The first
// direction copies string bytes; the second leaves the string viewing the source value, which must
// stay alive and unchanged while the view is used.
PropValue plain_prop_value(const PlainPropValue& v) {
  switch (v.tag) {
    case PropTag::Bool: return PropValue::boolean(v.b);
    case PropTag::Int: return PropValue::int64(v.i);
    case PropTag::UInt: return PropValue::uint64(v.u);
    case PropTag::Float: return PropValue::float64(v.f);
    case PropTag::String: return PropValue::string(std::string(v.s));
    // Null lands here, and so would a Bytes, Array or Map tag.
    default: return PropValue::null();
  }
}

PlainPropValue plain_prop_view(const PropValue& v) {
  PlainPropValue out;
  out.tag = v.tag();
  switch (out.tag) {
    case PropTag::Bool: out.b = v.as_bool(); break;
    case PropTag::Int: out.i = v.as_int(); break;
    case PropTag::UInt: out.u = std::get<uint64_t>(v.v); break;
    case PropTag::Float: out.f = std::get<double>(v.v); break;
    case PropTag::String: out.s = v.as_string(); break;
    default: break;
  }
  return out;
}

}  // namespace velstrand
