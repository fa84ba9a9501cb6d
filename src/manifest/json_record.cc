// Typed reads out of a parsed JsonValue with the reader rules of our stored
// JSON documents (the manifest and its nested records).
#include "manifest/json_record.h"

#include <fmt/format.h>

#include "core/decode_errors.h"
#include "manifest/json_writer.h"

namespace velstrand {

namespace {

// Where a type mismatch is noticed: after a scalar, at the opening bracket
// of a container.
JsonPos mismatch_pos(const JsonValue& v) {
  return (v.is_array() || v.is_object()) ? v.begin : v.end;
}

// Separates two failures: a number outside the range is an invalid value, and anything that is not
// an integer is an invalid type. A Float is of the wrong type even when whole, so 3.0 is refused.
JsonResult<uint64_t> unsigned_within(const JsonValue& v, uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case JsonKind::UInt:
      if (v.as_uint() > max) return json_invalid_value(v, name);
      return v.as_uint();
    // Int holds negative numbers, which lie outside every unsigned range.
    case JsonKind::Int: return json_invalid_value(v, name);
    default: return json_invalid_type(v, name);
  }
}

}  // namespace

// Supplies the "found" half of error messages. Scalars show their value, while containers are only
// named, which keeps messages short for large documents.
std::string describe_json_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case JsonKind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case JsonKind::Int: return fmt::format("integer `{}`", v.as_int());
    case JsonKind::Float: return fmt::format("floating point `{}`", format_json_f64(v.as_float()));
    case JsonKind::String: {
      // The writer adds the quotes and escapes, so control characters in the input do not reach
      // the message raw.
      JsonWriter w(JsonLayout::Compact);
      w.string_value(v.as_string());
      return "string " + w.take();
    }
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

std::unexpected<JsonError> json_invalid_type(const JsonValue& v, std::string_view expected) {
  return json_error(invalid_type_text(describe_json_value(v), expected),
                    mismatch_pos(v));
}

// For a value of the right kind that is out of range. The position is the value's end even for a
// container, unlike in json_invalid_type.
std::unexpected<JsonError> json_invalid_value(const JsonValue& v, std::string_view expected) {
  return json_error(invalid_value_text(describe_json_value(v), expected),
                    v.end);
}

std::unexpected<JsonError> json_invalid_length(size_t length, std::string_view expected,
                                               JsonPos pos) {
  return json_error(invalid_length_text(length, expected), pos);
}

JsonResult<uint64_t> json_u64(const JsonValue& v) { return unsigned_within(v, UINT64_MAX, "u64"); }

JsonResult<uint32_t> json_u32(const JsonValue& v) {
  auto r = unsigned_within(v, UINT32_MAX, "u32");
  if (!r) return std::unexpected(r.error());
  // The cast loses nothing, because unsigned_within has already bounded the value; the 16-bit and
  // 8-bit readers rely on the same check.
  return static_cast<uint32_t>(*r);
}

JsonResult<uint16_t> json_u16(const JsonValue& v) {
  auto r = unsigned_within(v, UINT16_MAX, "u16");
  if (!r) return std::unexpected(r.error());
  return static_cast<uint16_t>(*r);
}

JsonResult<uint8_t> json_u8(const JsonValue& v) {
  auto r = unsigned_within(v, UINT8_MAX, "u8");
  if (!r) return std::unexpected(r.error());
  return static_cast<uint8_t>(*r);
}

// Both integer kinds must be handled, since the parser stores non-negative numbers as UInt. 5
// arrives as UInt and -5 as Int, and a UInt above INT64_MAX is out of range.
JsonResult<int64_t> json_i64(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Int: return v.as_int();
    case JsonKind::UInt:
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return json_invalid_value(v, "i64");
      return static_cast<int64_t>(v.as_uint());
    default: return json_invalid_type(v, "i64");
  }
}

// Integer literals are accepted too, so 1 reads as 1.0. The number is held as a double first and
// then narrowed to float precision.
JsonResult<float> json_f32(const JsonValue& v) {
  if (!v.is_number()) return json_invalid_type(v, "f32");
  return static_cast<float>(v.as_double());
}

JsonResult<double> json_f64(const JsonValue& v) {
  if (!v.is_number()) return json_invalid_type(v, "f64");
  return v.as_double();
}

JsonResult<bool> json_bool(const JsonValue& v) {
  if (v.kind() != JsonKind::Bool) return json_invalid_type(v, "a boolean");
  return v.as_bool();
}

JsonResult<std::string> json_string(const JsonValue& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  return v.as_string();
}

// Words the list by its length: `A`, then `A` or `B`, then one of `A`, `B`, `C`.
std::string json_expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

namespace {

// Compares names exactly, case included. The index returned is what callers cast to their
// enumeration, so `names` must be in the enumeration's order.
JsonResult<size_t> variant_index(std::string_view name, std::span<const std::string_view> names,
                                 JsonPos pos) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return json_error(
      fmt::format("unknown variant `{}`, expected {}", name, json_expected_names(names)), pos);
}

}  // namespace

// Accepts a variant as a bare string or as an object with the name as its only key. "Ready" gives
// a null payload and {"Ready": null} gives a payload that points to a JSON null, so callers can
// tell the forms apart.
JsonResult<JsonVariantRef> json_variant(const JsonValue& v,
                                        std::span<const std::string_view> names) {
  if (v.is_string()) {
    auto i = variant_index(v.as_string(), names, v.end);
    if (!i) return std::unexpected(i.error());
    return JsonVariantRef{*i, nullptr};
  }
  if (!v.is_object()) return json_error("expected value", v.begin);
  const auto& members = v.as_object();
  if (members.empty()) return json_error("expected a variant name as the only key", v.end);
  if (members.size() > 1) {
    // The count is checked before the first name is looked up, so an object with two keys is
    // reported at its second key even if the first is unknown.
    return json_error("expected a variant name as the only key", members[1].key_end);
  }
  auto i = variant_index(members[0].key, names, members[0].key_end);
  if (!i) return std::unexpected(i.error());
  // The payload points into `v`, so the result must not outlive it.
  return JsonVariantRef{*i, &members[0].value};
}

// Takes both "Ready" and {"Ready": null}; a payload other than null is an error, since the variant
// carries no data.
JsonResult<size_t> json_unit_variant(const JsonValue& v, std::span<const std::string_view> names) {
  auto r = json_variant(v, names);
  if (!r) return std::unexpected(r.error());
  if (r->payload != nullptr && !r->payload->is_null()) {
    return json_invalid_type(*r->payload, "unit variant");
  }
  return r->index;
}

std::unexpected<JsonError> json_unit_variant_given(const JsonValue& v, std::string_view expected) {
  return json_error(fmt::format("invalid type: unit variant, expected {}", expected), v.end);
}

// Matches the fields of an object by name or those of an array by position, and passes each to
// on_field with its index in the spec. Earlier fields have already been delivered when a later one
// fails, so the target may be partly filled after an error.
JsonResult<void> json_record(
    const JsonValue& v, const JsonRecordSpec& spec,
    absl::FunctionRef<JsonResult<void>(size_t, const JsonValue&)> on_field) {
  const size_t n = spec.fields.size();
  if (v.is_object()) {
    // One bit for each field of the spec, which is why a record can have at most 64. Fields arrive
    // in input order, so on_field must not count on an earlier field of the spec having been read.
    uint64_t seen = 0;
    for (const auto& m : v.as_object()) {
      size_t index = n;
      for (size_t i = 0; i < n; ++i) {
        if (spec.fields[i].name == m.key) {
          index = i;
          break;
        }
      }
      if (index == n) continue;  // not a field of this record: skipped
      // Catches repeats of known fields only; repeats of unknown names were already skipped above.
      if (seen & (uint64_t{1} << index)) {
        return json_error(fmt::format("duplicate field `{}`", spec.fields[index].name), m.key_end);
      }
      seen |= uint64_t{1} << index;
      auto r = on_field(index, m.value);
      if (!r) return r;
    }
    // Runs after all members were read, so a bad value is reported before a missing field. Of
    // several missing fields, the first in spec order is named.
    for (size_t i = 0; i < n; ++i) {
      if (!(seen & (uint64_t{1} << i)) && spec.fields[i].presence == JsonFieldPresence::Required) {
        return json_error(fmt::format("missing field `{}`", spec.fields[i].name), v.end);
      }
    }
    return {};
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    for (size_t i = 0; i < n && i < items.size(); ++i) {
      auto r = on_field(i, items[i]);
      if (!r) return r;
    }
    // Extra elements are an error, while unknown object keys are ignored: a position has no name
    // by which it could be skipped.
    if (items.size() > n) return json_error("trailing characters", items[n].begin);
    // Stricter than the object form, because just the fields marked Default may be left off the
    // end. For the index entry, four elements pass without last_error, and three fail with length
    // 3 because state is missing.
    for (size_t i = items.size(); i < n; ++i) {
      if (spec.fields[i].presence != JsonFieldPresence::Default) {
        return json_invalid_length(i, fmt::format("struct {} with {} elements", spec.name, n),
                                   v.end);
      }
    }
    return {};
  }
  return json_invalid_type(v, fmt::format("struct {}", spec.name));
}

// Stops at the first failing item. An empty array succeeds without a call to on_item.
JsonResult<void> json_seq(const JsonValue& v,
                          absl::FunctionRef<JsonResult<void>(const JsonValue&)> on_item) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  for (const auto& item : v.as_array()) {
    auto r = on_item(item);
    if (!r) return r;
  }
  return {};
}

// Passes entries on in input order, repeated names included, so the callback settles duplicates.
// json_codec::Map overwrites, which makes the later one win.
JsonResult<void> json_map(
    const JsonValue& v,
    absl::FunctionRef<JsonResult<void>(const std::string&, const JsonValue&)> on_entry) {
  if (!v.is_object()) return json_invalid_type(v, "a map");
  for (const auto& m : v.as_object()) {
    auto r = on_entry(m.key, m.value);
    if (!r) return r;
  }
  return {};
}

JsonResult<std::array<uint8_t, 32>> json_byte_array32(const JsonValue& v) {
  static constexpr std::string_view kExpected = "an array of length 32";
  if (!v.is_array()) return json_invalid_type(v, kExpected);
  const auto& items = v.as_array();
  std::array<uint8_t, 32> out{};
  // Elements are read before the length is judged, so a bad element among the first 32 is reported
  // even when the array is also too short or too long.
  for (size_t i = 0; i < 32 && i < items.size(); ++i) {
    auto b = json_u8(items[i]);
    if (!b) return std::unexpected(b.error());
    out[i] = *b;
  }
  if (items.size() < 32) return json_invalid_length(items.size(), kExpected, v.end);
  if (items.size() > 32) return json_error("trailing characters", items[32].begin);
  return out;
}

}  // namespace velstrand
