// Compound index keys: the byte key of a node or edge under a field-list
// declaration. The memtable's declared indexes, the compound sidecars and
// the planner's compound lookups all build keys here, so one tuple of values
// always yields the same bytes.
//
// Key layout: one component per field, in field order, concatenated with
// nothing between them; at most 4096 bytes. A component is a class byte, the
// payload length as a big-endian u16, then the payload:
//
//   01 property absent   02 Null   03 false   04 true      (no payload)
//   10 finite number: its 24-byte NumericRangeSortKey
//   20 text of at most 1024 bytes (String property, node key)
//   30 Bytes of at most 1024 bytes
//   40 hashed value: 8-byte digest, least significant byte first
//
// Keys compare as unsigned byte strings. Numeric components all have the
// same length, so a trailing numeric component sorts numerically within a
// prefix of equal components; text and bytes sort by length first and serve
// equality only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/prop_value.h"
#include "core/records.h"
#include "index/secondary_index.h"
#include "util/bytes.h"
#include "util/enum_list.h"
#include "util/result.h"

namespace velstrand {

inline constexpr size_t kMaxCompoundKeyBytes = 4096;
inline constexpr size_t kMaxInlineCompoundPayload = 1024;
inline constexpr std::string_view kCompoundUnavailablePrefix =
    "compound secondary index unavailable:";

// Component class bytes.
#define VS_COMPOUND_KEY_CLASSES(X) \
  X(Missing, 0x01) X(Null, 0x02) X(BoolFalse, 0x03) X(BoolTrue, 0x04) X(Numeric, 0x10) X(String, 0x20) \
  X(Bytes, 0x30) X(EqualityHash, 0x40)
enum class CompoundKeyClass : uint8_t { VS_COMPOUND_KEY_CLASSES(VS_ENUMERATOR_VALUE) };

// The part of a field-list declaration that keys depend on (the index id and
// kind do not enter keys). `fields` is a view: the declaration it comes from
// must outlive the context.
struct CompoundDeclarationContext {
  bool is_edge = false;
  LabelId label_id = 0;
  std::span<const SecondaryIndexFieldManifest> fields;

  // For a field-list target; a property target gives a context without
  // fields, which every encode refuses.
  static CompoundDeclarationContext from_target(const SecondaryIndexTarget& target);
};

// The value one field takes on one record. The variant index is the tag:
// 0 Property (absent when the record lacks the property), 1 Key (node key),
// 2 Int (times), 3 UInt (ids, endpoints), 4 Float (weight).
struct CompoundFieldValue {
  enum class Tag : uint8_t { Property = 0, Key = 1, Int = 2, UInt = 3, Float = 4 };
  std::variant<std::optional<PropValue>, std::string, int64_t, uint64_t, double> v;

  static CompoundFieldValue property(std::optional<PropValue> value) {
    return {decltype(v)(std::in_place_index<0>, std::move(value))};
  }
  static CompoundFieldValue absent() { return property(std::nullopt); }
  static CompoundFieldValue key(std::string text) {
    return {decltype(v)(std::in_place_index<1>, std::move(text))};
  }
  static CompoundFieldValue int64(int64_t x) { return {decltype(v)(std::in_place_index<2>, x)}; }
  static CompoundFieldValue uint64(uint64_t x) { return {decltype(v)(std::in_place_index<3>, x)}; }
  static CompoundFieldValue float64(double x) { return {decltype(v)(std::in_place_index<4>, x)}; }

  Tag tag() const { return static_cast<Tag>(v.index()); }
};

// Which optional parts of a record a segment builder decoded. Fixed fields
// (ids, endpoints, weight, updated_at, validity) are always present. Memtable
// records are whole: the defaults.
struct DecodedNodeParts {
  bool key = true;
  bool created_at = true;
  bool props = true;
};
struct DecodedEdgeParts {
  bool created_at = true;
  bool props = true;
};

// The value of one declaration field on a record. Fails with InvalidOperation
// for the other side's metadata, and with CorruptRecord when the field needs
// a part that was not decoded.
Result<CompoundFieldValue> resolve_node_compound_field(const NodeRecord& node,
                                                       const DecodedNodeParts& parts,
                                                       const SecondaryIndexFieldManifest& field);
Result<CompoundFieldValue> resolve_edge_compound_field(const EdgeRecord& edge,
                                                       const DecodedEdgeParts& parts,
                                                       const SecondaryIndexFieldManifest& field);

struct EncodedCompoundComponent {
  Bytes bytes;
  // Set for an inline text or bytes component (classes 20, 30): the only
  // components the tuple builder may later hash to fit the size cap.
  bool is_inline = false;
  size_t inline_payload_len = 0;
};

// One component for the field at `ordinal`. Fails with InvalidOperation when
// the value's tag does not fit the field.
Result<EncodedCompoundComponent> encode_compound_field_value(
    const CompoundDeclarationContext& context, size_t ordinal,
    const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value, bool hashed);

// FNV-1a 64 over a domain tag, the side, label, field count, ordinal, field
// kind and name, and the value bytes: the same value in another field, label,
// side or ordinal gets another digest.
uint64_t compound_component_digest(const CompoundDeclarationContext& context, size_t ordinal,
                                   const SecondaryIndexFieldManifest& field,
                                   std::span<const uint8_t> value_bytes);

// canonical_value_key of an Int, UInt or Float as that variant, of a Key as a
// String; of a Property the key of its value (empty bytes when absent).
Bytes metadata_value_canonical_key(const CompoundFieldValue& value);

// 40 00 08 and the digest, least significant byte first.
Bytes hashed_compound_component(uint64_t digest);

// The key of `values`, one per leading field (fewer than the fields for a
// prefix lookup). Above 4096 bytes the longest inline text or bytes
// components (the later one on ties) are hashed one at a time until it fits.
// Fails with InvalidOperation; nothing is returned on failure.
Result<Bytes> encode_compound_index_tuple(const CompoundDeclarationContext& context,
                                          std::span<const CompoundFieldValue> values);

// Resolves every field of the declaration on the record, then encodes the
// key: a resolution error is returned before any value is encoded.
Result<Bytes> build_node_compound_key(const CompoundDeclarationContext& context,
                                      const NodeRecord& node,
                                      const DecodedNodeParts& parts = {});
Result<Bytes> build_edge_compound_key(const CompoundDeclarationContext& context,
                                      const EdgeRecord& edge,
                                      const DecodedEdgeParts& parts = {});

// The one form of every compound-index failure reason: trimmed of Unicode
// white space, starting with "compound secondary index unavailable:" exactly
// once (text before an embedded prefix is dropped).
std::string compound_index_unavailable_message(std::string_view reason);

}  // namespace velstrand
