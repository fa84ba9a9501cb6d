// The JSON form of a PropValue in stored documents (the allowed values and
// numeric bounds of schema rules in the manifest).
#include "manifest/prop_value_json.h"

#include <array>

#include "manifest/json_fields.h"
#include "util/result.h"

namespace velstrand {

namespace {

// Turns a PropValue into tagged JSON and back for the schema rules stored in the manifest. Writer
// and reader share this table of variant names, indexed by the numeric value of PropTag, so its
// order must match that enum. Arrays and maps go through the json_codec helpers, which take care
// of the nested values. The compact form runs the same writer and hands back its text or its
// error.
constexpr std::array<std::string_view, 9> kPropVariants = {
    "Null", "Bool", "Int", "UInt", "Float", "String", "Bytes", "Array", "Map"};

}  // namespace

void write_prop_value_json(JsonWriter& w, const PropValue& value) {
  if (value.is_null()) {
    w.string_value("Null");
    return;
  }
  w.begin_object();
  w.key(kPropVariants[static_cast<size_t>(value.tag())]);
  switch (value.tag()) {
    // Not reached, because null has already returned above as a bare string.
    case PropTag::Null: break;
    case PropTag::Bool: w.bool_value(value.as_bool()); break;
    case PropTag::Int: w.int_value(value.as_int()); break;
    case PropTag::UInt: w.uint_value(value.as_uint()); break;
    case PropTag::Float: w.f64_value(value.as_float()); break;
    case PropTag::String: w.string_value(value.as_string()); break;
    case PropTag::Bytes: json_codec::List<json_codec::U8>::write(w, value.as_bytes()); break;
    case PropTag::Array: json_codec::List<json_codec::Prop>::write(w, value.as_array()); break;
    case PropTag::Map: json_codec::Map<json_codec::Prop>::write(w, value.as_map()); break;
  }
  w.end_object();
}

JsonResult<PropValue> read_prop_value_json(const JsonValue& v) {
  auto variant = VS_TRY(json_variant(v, kPropVariants));
  auto tag = static_cast<PropTag>(variant.index);
  // No payload means the JSON was a bare name. That is complete for "Null", but "Bool" alone lacks
  // its value and is refused.
  if (variant.payload == nullptr) {
    if (tag == PropTag::Null) return PropValue::null();
    return json_unit_variant_given(v, "newtype variant");
  }
  const JsonValue& p = *variant.payload;
  switch (tag) {
    case PropTag::Null:
      if (!p.is_null()) return json_invalid_type(p, "unit variant");
      return PropValue::null();
    case PropTag::Bool: return PropValue::boolean(VS_TRY(json_bool(p)));
    case PropTag::Int: return PropValue::int64(VS_TRY(json_i64(p)));
    case PropTag::UInt: return PropValue::uint64(VS_TRY(json_u64(p)));
    case PropTag::Float: return PropValue::float64(VS_TRY(json_f64(p)));
    case PropTag::String: return PropValue::string(VS_TRY(json_string(p)));
    case PropTag::Bytes: {
      PropBytes bytes;
      JSON_TRY(json_codec::List<json_codec::U8>::read(p, bytes));
      return PropValue::bytes(std::move(bytes));
    }
    case PropTag::Array: {
      PropArray items;
      JSON_TRY(json_codec::List<json_codec::Prop>::read(p, items));
      return PropValue::array(std::move(items));
    }
    case PropTag::Map: {
      PropMap map;
      JSON_TRY(json_codec::Map<json_codec::Prop>::read(p, map));
      return PropValue::map(std::move(map));
    }
  }
  // Every tag has returned by now; this only gives the path after the switch a value.
  return PropValue::null();
}

std::expected<std::string, std::string> prop_value_json_compact(const PropValue& value) {
  JsonWriter w(JsonLayout::Compact);
  write_prop_value_json(w, value);
  // The writer keeps its error rather than returning it from each call, so one test after the
  // whole value is enough.
  if (w.error()) return std::unexpected(*w.error());
  return w.take();
}

}  // namespace velstrand
