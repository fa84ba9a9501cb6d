// Typed reads out of a parsed JsonValue with the reader rules of our stored
// JSON documents (the manifest and its nested records):
//
// - A record is an object keyed by field names (any order; unknown keys are
//   skipped; a repeated field fails with "duplicate field `{}`"; an absent
//   required field fails with "missing field `{}`" once the object is read)
//   or an array of its field values in declaration order ("invalid length
//   {}, expected struct {} with {} elements" when it ends before a field
//   that must be present, "trailing characters" when it is too long).
// - A variant without data is its name as a string, or a one-key object
//   {"Name": null}; a variant with data is a one-key object {"Name": data}.
//   An unknown name fails with "unknown variant `{}`, expected {}"; anything
//   but a string or an object fails with "expected value".
// - Integers must fit the field: "invalid value: {}, expected {}" for a
//   negative or too wide integer, "invalid type: {}, expected {}" for a
//   fraction, an exponent or a number beyond 64 bits.
//
// Every error carries the position of the offending token.
#pragma once

#include <absl/functional/function_ref.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/json_value.h"

// VS_TRY for a call whose arguments are lambdas that use VS_TRY themselves
// (a statement; the error, if any, is returned from the enclosing function).
// Its variable is named per use so the nested ones do not shadow it.
#define JSON_TRY(expr) JSON_TRY_IMPL_(expr, JSON_TRY_CAT_(json_try_, __COUNTER__))
#define JSON_TRY_CAT2_(a, b) a##b
#define JSON_TRY_CAT_(a, b) JSON_TRY_CAT2_(a, b)
#define JSON_TRY_IMPL_(expr, name) \
  if (auto&& name = (expr); !name) return ::std::unexpected(std::move(name).error())

namespace velstrand {

// The met value as the messages show it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe_json_value(const JsonValue& v);

std::unexpected<JsonError> json_invalid_type(const JsonValue& v, std::string_view expected);
std::unexpected<JsonError> json_invalid_value(const JsonValue& v, std::string_view expected);
std::unexpected<JsonError> json_invalid_length(size_t length, std::string_view expected,
                                               JsonPos pos);

JsonResult<uint64_t> json_u64(const JsonValue& v);
JsonResult<uint32_t> json_u32(const JsonValue& v);
JsonResult<uint16_t> json_u16(const JsonValue& v);
JsonResult<uint8_t> json_u8(const JsonValue& v);
JsonResult<int64_t> json_i64(const JsonValue& v);
// Any number, to the nearest 32-bit float.
JsonResult<float> json_f32(const JsonValue& v);
// Any number, as a 64-bit float.
JsonResult<double> json_f64(const JsonValue& v);
JsonResult<bool> json_bool(const JsonValue& v);
JsonResult<std::string> json_string(const JsonValue& v);

// null gives none; anything else goes to `read`.
template <typename T, typename Read>
JsonResult<std::optional<T>> json_optional(const JsonValue& v, Read&& read) {
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// "one of `A`, `B`, `C`", "`A` or `B`", "`A`".
std::string json_expected_names(std::span<const std::string_view> names);

// A variant without data; returns its position in `names`.
JsonResult<size_t> json_unit_variant(const JsonValue& v, std::span<const std::string_view> names);

// A variant that may carry data. `payload` is null when the variant was
// given as a bare name (callers whose variant needs data refuse it with
// json_unit_variant_given).
struct JsonVariantRef {
  size_t index = 0;
  const JsonValue* payload = nullptr;
};
JsonResult<JsonVariantRef> json_variant(const JsonValue& v,
                                        std::span<const std::string_view> names);
// "invalid type: unit variant, expected {}" for a data variant given by name.
std::unexpected<JsonError> json_unit_variant_given(const JsonValue& v, std::string_view expected);

enum class JsonFieldPresence : uint8_t {
  Required,        // must be present in both forms
  ObjectOptional,  // may be absent from an object (none), not from an array
  Default,         // may be absent from both forms (its default)
};

struct JsonFieldSpec {
  std::string_view name;
  JsonFieldPresence presence;
};

// At most 64 fields, in declaration order.
struct JsonRecordSpec {
  std::string_view name;  // "SegmentInfo": messages say "struct SegmentInfo"
  std::span<const JsonFieldSpec> fields;
};

// Reads one record: calls `on_field(index, value)` for every field present,
// in document order, and checks duplicates, missing fields and lengths. A
// field that is not present keeps whatever the caller initialised it to.
JsonResult<void> json_record(const JsonValue& v, const JsonRecordSpec& spec,
                             absl::FunctionRef<JsonResult<void>(size_t, const JsonValue&)> on_field);

// A JSON array, element by element ("a sequence" when it is none).
JsonResult<void> json_seq(const JsonValue& v,
                          absl::FunctionRef<JsonResult<void>(const JsonValue&)> on_item);

// A JSON object as a name-keyed map ("a map" when it is none); members in
// document order, so a caller that assigns lets the later of two equal
// names win.
JsonResult<void> json_map(
    const JsonValue& v,
    absl::FunctionRef<JsonResult<void>(const std::string&, const JsonValue&)> on_entry);

// Exactly 32 integers 0..255.
JsonResult<std::array<uint8_t, 32>> json_byte_array32(const JsonValue& v);

}  // namespace velstrand
