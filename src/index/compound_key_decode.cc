// Checks one stored compound key against a declaration's fields before it is
// written to, or trusted from, a compound sidecar.
#include "index/compound_key_decode.h"

#include <optional>

#include <fmt/format.h>

#include "core/msgpack.h"
#include "core/value_keys.h"
#include "util/bytes.h"

namespace velstrand {

namespace {

// Walks a stored key as a run of components, each a class byte, a two-byte big-endian payload
// length and the payload, and pairs the i-th component with the i-th declared field. A component
// must fit in the key, obey the payload rules of its class and be of a class its field may hold.
// The first failure ends the walk with an error built by corrupt_compound_sidecar_error. Success
// yields one class and one view of the key's bytes per field, and nothing is kept between calls.
bool known_class(uint8_t b) {
  switch (b) {
    case 0x01: case 0x02: case 0x03: case 0x04:
    case 0x10: case 0x20: case 0x30: case 0x40: return true;
    default: return false;
  }
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns what is wrong, or nothing.
std::optional<std::string> utf8_error(std::span<const uint8_t> s) {
  const std::optional<Utf8Fault> fault = first_utf8_fault(s);
  if (!fault) return std::nullopt;
  return fmt::format("{} UTF-8 sequence at byte {}", fault->incomplete ? "incomplete" : "invalid",
                     fault->offset);
}

// Which classes a declared field may hold: a property any; a node key text
// or a digest; a weight a number or a digest (NaN and infinite weights are
// hashed); every other metadata field a number.
bool field_accepts(const SecondaryIndexFieldManifest& field, CompoundKeyClass cls) {
  const bool numeric = cls == CompoundKeyClass::Numeric;
  const bool digest = cls == CompoundKeyClass::EqualityHash;
  switch (field.kind) {
    case SecondaryIndexFieldKind::Property: return true;
    case SecondaryIndexFieldKind::NodeMetadata:
      switch (field.node_field) {
        case NodeMetadataField::Key: return cls == CompoundKeyClass::String || digest;
        case NodeMetadataField::Weight: return numeric || digest;
        default: return numeric;
      }
    case SecondaryIndexFieldKind::EdgeMetadata:
      return field.edge_field == EdgeMetadataField::Weight ? numeric || digest : numeric;
  }
  // Reached when kind holds none of the values above; such a field accepts no class, so its
  // component is refused.
  return false;
}

}  // namespace

std::string_view compound_key_class_name(CompoundKeyClass cls) {
// The class list macro expands this once per class, so each returned name is the enumerator's own
// spelling and a class added to the list gets its name here without an edit.
#define VS_CLASS_NAME_CASE(name, value) \
  case CompoundKeyClass::name:          \
    return #name;
  switch (cls) { VS_COMPOUND_KEY_CLASSES(VS_CLASS_NAME_CASE) }
#undef VS_CLASS_NAME_CASE
  return "Unknown";
}

EngineError corrupt_compound_sidecar_error(std::string_view detail) {
  return EngineError::corrupt_record(
      fmt::format("{} corrupt sidecar {}", kCompoundUnavailablePrefix, detail));
}

Result<std::vector<DecodedCompoundComponent>> decode_compound_sidecar_key(
    std::span<const uint8_t> key, std::span<const SecondaryIndexFieldManifest> fields) {
  const size_t n = fields.size();
  if (n < 1 || n > kMaxIndexFields) {
    return Err(corrupt_compound_sidecar_error(
        fmt::format("compound tuple field count {} is outside 1..={}", n, kMaxIndexFields)));
  }
  const size_t len = key.size();
  std::vector<DecodedCompoundComponent> out;
  out.reserve(n);
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    // p never passes len, because each step adds only bytes already shown to fit, so this unsigned
    // subtraction cannot wrap.
    if (len - p < 3) {
      return Err(corrupt_compound_sidecar_error(
          fmt::format("compound tuple component {} header exceeds key length {}", i, len)));
    }
    const uint8_t tag = key[p];
    // Tested before the cast, so the switch below sees only the eight listed classes.
    if (!known_class(tag)) {
      return Err(corrupt_compound_sidecar_error(
          fmt::format("compound tuple component has invalid class 0x{:02x}", tag)));
    }
    const auto cls = static_cast<CompoundKeyClass>(tag);
    const size_t plen = get_be<uint16_t>(key.data() + p + 1);
    // The three header bytes are known to fit by now. With 5 bytes left, 2 remain for the payload,
    // so a stored length of 3 is refused.
    if (len - p - 3 < plen) {
      return Err(corrupt_compound_sidecar_error(
          fmt::format("compound tuple component {} payload exceeds key length {}", i, len)));
    }
    const auto payload = key.subspan(p + 3, plen);
    const std::string_view name = compound_key_class_name(cls);
    switch (cls) {
      case CompoundKeyClass::Missing:
      case CompoundKeyClass::Null:
      case CompoundKeyClass::BoolFalse:
      case CompoundKeyClass::BoolTrue:
        // The class byte alone carries the value here, so each of these components takes exactly 3
        // bytes.
        if (plen != 0) {
          return Err(corrupt_compound_sidecar_error(fmt::format(
              "compound tuple component {} class {} must have empty payload", i, name)));
        }
        break;
      case CompoundKeyClass::Numeric:
        if (plen != 24) {
          return Err(corrupt_compound_sidecar_error(fmt::format(
              "compound tuple component {} numeric payload length {} != {}", i, plen, 24)));
        }
        // The length test comes first, so the validator is given exactly 24 bytes. The fault it
        // returns is wrapped in a corrupt-record error just to get its text for the message.
        if (auto bad = validate_numeric_range_key(payload)) {
          return Err(corrupt_compound_sidecar_error(fmt::format(
              "numeric component is invalid: {}", EngineError::corrupt_record(*bad).to_string())));
        }
        break;
      case CompoundKeyClass::String:
      case CompoundKeyClass::Bytes:
        if (plen > kMaxInlineCompoundPayload) {
          return Err(corrupt_compound_sidecar_error(
              fmt::format("compound tuple component {} scalar payload length {} exceeds {}", i,
                          plen, kMaxInlineCompoundPayload)));
        }
        // Only String payloads must be text; a Bytes payload may hold any bytes up to the same
        // length limit.
        if (cls == CompoundKeyClass::String) {
          if (auto bad = utf8_error(payload)) {
            return Err(corrupt_compound_sidecar_error(fmt::format(
                "compound tuple component {} string payload is not valid UTF-8: {}", i, *bad)));
          }
        }
        break;
      case CompoundKeyClass::EqualityHash:
        // Only the digest's length can be checked: the value it was made from is not in the key,
        // so any 8 bytes pass.
        if (plen != 8) {
          return Err(corrupt_compound_sidecar_error(fmt::format(
              "compound tuple component {} equality hash payload length {} != 8", i, plen)));
        }
        break;
    }
    // Comes after the payload checks, so a malformed payload is reported before a class that does
    // not suit the field.
    if (!field_accepts(fields[i], cls)) {
      return Err(corrupt_compound_sidecar_error(fmt::format(
          "compound tuple component {} class {} is incompatible with declaration field", i, name)));
    }
    out.push_back({cls, payload});
    p += 3 + plen;
  }
  // The fields set how many components are read, so leftover bytes show up only here. A Missing
  // and a Numeric component take 3 + 27 = 30 bytes; a 31-byte key for those two fields is refused.
  if (p != len) {
    return Err(corrupt_compound_sidecar_error(fmt::format(
        "compound tuple has trailing bytes after {} fields: decoded {}, key length {}", n, p, len)));
  }
  return out;
}

}  // namespace velstrand
