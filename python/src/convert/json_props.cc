// JSON property values: the properties of binary batch entries arrive as JSON
// text; the parsed document becomes PropValues here.
#include "convert/json_props.h"

#include <cstdint>
#include <limits>

namespace velstrand::py {

namespace {

// Recurses with json_to_prop_value, one round per nested object, so stack use grows with the
// document's depth. The object is const here, so keys are copied.
PropMap members_to_map(const JsonValue::Object& object) {
  PropMap map;
  for (const JsonMember& m : object) map.insert_or_assign(m.key, json_to_prop_value(m.value));
  return map;
}

}  // namespace

PropValue json_to_prop_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return PropValue::null();
    case JsonKind::Bool: return PropValue::boolean(value.as_bool());
    case JsonKind::UInt: {
      uint64_t u = value.as_uint();
      // The cast below is exact up to this bound: 9223372036854775807 stays an integer, while
      // 9223372036854775808 goes on to the float.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return PropValue::int64(static_cast<int64_t>(u));
      }
      // Rounds to the nearest double, so 9223372036854775809 becomes 9223372036854775808.0.
      return PropValue::float64(static_cast<double>(u));
    }
    case JsonKind::Int: return PropValue::int64(value.as_int());
    case JsonKind::Float: return PropValue::float64(value.as_float());
    case JsonKind::String: return PropValue::string(value.as_string());
    case JsonKind::Array: {
      PropArray items;
      items.reserve(value.as_array().size());
      for (const JsonValue& item : value.as_array()) items.push_back(json_to_prop_value(item));
      return PropValue::array(std::move(items));
    }
    case JsonKind::Object: return PropValue::map(members_to_map(value.as_object()));
  }
  // Reached only for a kind outside the cases above, which then reads as null.
  return PropValue::null();
}

PropMap json_map_to_props(JsonValue::Object&& object) {
  PropMap map;
  // Only top-level keys are moved out, so the caller must not read them afterwards; values are
  // converted through a const reference.
  for (JsonMember& m : object) {
    map.insert_or_assign(std::move(m.key), json_to_prop_value(m.value));
  }
  return map;
}

}  // namespace velstrand::py
