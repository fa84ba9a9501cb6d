// Checks one stored compound key against a declaration's fields before it is
// written to, or trusted from, a compound sidecar. Accepts every key that
// encode_compound_index_tuple builds for those fields.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "index/compound_key.h"
#include "index/secondary_index.h"
#include "util/result.h"

namespace velstrand {

// One component of a decoded key. `payload` points into the key bytes given
// to the decoder and lives as long as they do.
struct DecodedCompoundComponent {
  CompoundKeyClass cls = CompoundKeyClass::Missing;
  std::span<const uint8_t> payload;
};

// "Missing", "Null", "BoolFalse", "BoolTrue", "Numeric", "String", "Bytes",
// "EqualityHash".
std::string_view compound_key_class_name(CompoundKeyClass cls);

// CorruptRecord "compound secondary index unavailable: corrupt sidecar {detail}".
EngineError corrupt_compound_sidecar_error(std::string_view detail);

// One component per field, in field order, or a corrupt_compound_sidecar_error
// naming the first fault: field count outside 1..8, a component header or
// payload past the key end, an unknown class byte, a payload that breaks its
// class (length, numeric key, UTF-8), a class the field cannot hold, or bytes
// left after the last field.
Result<std::vector<DecodedCompoundComponent>> decode_compound_sidecar_key(
    std::span<const uint8_t> key, std::span<const SecondaryIndexFieldManifest> fields);

}  // namespace velstrand
