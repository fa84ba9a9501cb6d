// Compound index keys: the byte key of a node or edge under a field-list
// declaration.
#include "index/compound_key.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/value_keys.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// The shared prefix marks the failure as a compound-index one, and
// compound_index_unavailable_message looks for it so that it is not added twice. This form is for
// a declaration or value that does not fit; unavailable_corrupt is for a record whose needed part
// was not decoded.
EngineError unavailable_invalid(std::string_view detail) {
  return EngineError::invalid_operation(fmt::format("{} {}", kCompoundUnavailablePrefix, detail));
}

EngineError unavailable_corrupt(std::string_view detail) {
  return EngineError::corrupt_record(fmt::format("{} {}", kCompoundUnavailablePrefix, detail));
}

// Writes the three bytes every component starts with. The length is big-endian, so 300 bytes of
// text start with 20 01 2C. Callers narrow their sizes to 16 bits, which loses nothing because
// payloads are 0, 8 or 24 bytes, or at most 1024 for inline text and bytes.
void put_header(Bytes& out, CompoundKeyClass cls, uint16_t len) {
  out.push_back(static_cast<uint8_t>(cls));
  put_be<uint16_t>(out, len);
}

// The class byte alone carries the value, yet the zero length is still written so that each
// component has the same header shape: Null is 02 00 00.
Bytes empty_component(CompoundKeyClass cls) {
  Bytes out;
  put_header(out, cls, 0);
  return out;
}

// Leaves the component outside the inline kind, so the tuple builder never swaps it for a digest;
// that would lose the numeric order. It takes 27 bytes: 3 of header and 24 of sort key.
Bytes numeric_component(const NumericRangeSortKey& key) {
  Bytes out;
  out.reserve(3 + key.size());
  put_header(out, CompoundKeyClass::Numeric, static_cast<uint16_t>(key.size()));
  put_bytes(out, key);
  return out;
}

// The recorded length excludes the 3 header bytes. The tuple builder compares these lengths to
// choose which component to hash first.
EncodedCompoundComponent inline_component(CompoundKeyClass cls, std::span<const uint8_t> payload) {
  EncodedCompoundComponent c;
  c.bytes.reserve(3 + payload.size());
  put_header(c.bytes, cls, static_cast<uint16_t>(payload.size()));
  put_bytes(c.bytes, payload);
  c.is_inline = true;
  c.inline_payload_len = payload.size();
  return c;
}

// is_inline stays false here, so a component that has been hashed cannot be picked again when the
// tuple builder shrinks a key.
EncodedCompoundComponent hashed(const CompoundDeclarationContext& context, size_t ordinal,
                                const SecondaryIndexFieldManifest& field,
                                std::span<const uint8_t> value_bytes) {
  EncodedCompoundComponent c;
  c.bytes = hashed_compound_component(compound_component_digest(context, ordinal, field, value_bytes));
  return c;
}

// A scalar PropValue as a component: empty classes, numeric keys, inline
// text/bytes; nullopt when it must be hashed.
std::optional<EncodedCompoundComponent> direct_component(const PropValue& value, bool hashed_flag) {
  switch (value.tag()) {
    case PropTag::Null: return EncodedCompoundComponent{empty_component(CompoundKeyClass::Null)};
    case PropTag::Bool:
      return EncodedCompoundComponent{empty_component(value.as_bool() ? CompoundKeyClass::BoolTrue
                                                                      : CompoundKeyClass::BoolFalse)};
    case PropTag::Int:
    case PropTag::UInt:
    case PropTag::Float:
      // NaN and the infinities have no range key and are hashed.
      if (auto key = numeric_range_sort_key(value)) {
        return EncodedCompoundComponent{numeric_component(*key)};
      }
      return std::nullopt;
    case PropTag::String:
      // The limit counts bytes, not characters, and includes 1024 itself. The flag forces nullopt
      // even for short text, which is how a later pass turns an inline component into a digest; it
      // has no effect on Null, booleans or numbers. Empty text stays inline as 20 00 00, distinct
      // from Null (02 00 00).
      if (!hashed_flag && value.as_string().size() <= kMaxInlineCompoundPayload) {
        return inline_component(CompoundKeyClass::String, as_bytes(value.as_string()));
      }
      return std::nullopt;
    case PropTag::Bytes:
      if (!hashed_flag && value.as_bytes().size() <= kMaxInlineCompoundPayload) {
        return inline_component(CompoundKeyClass::Bytes, value.as_bytes());
      }
      return std::nullopt;
    case PropTag::Array:
    case PropTag::Map: return std::nullopt;
  }
  return std::nullopt;
}

// The CompoundFieldValue tag each metadata field takes.
CompoundFieldValue::Tag node_metadata_tag(NodeMetadataField f) {
  switch (f) {
    case NodeMetadataField::Id: return CompoundFieldValue::Tag::UInt;
    case NodeMetadataField::Key: return CompoundFieldValue::Tag::Key;
    case NodeMetadataField::Weight: return CompoundFieldValue::Tag::Float;
    case NodeMetadataField::CreatedAt:
    case NodeMetadataField::UpdatedAt: return CompoundFieldValue::Tag::Int;
  }
  return CompoundFieldValue::Tag::Property;
}

CompoundFieldValue::Tag edge_metadata_tag(EdgeMetadataField f) {
  switch (f) {
    case EdgeMetadataField::Id:
    case EdgeMetadataField::From:
    case EdgeMetadataField::To: return CompoundFieldValue::Tag::UInt;
    case EdgeMetadataField::Weight: return CompoundFieldValue::Tag::Float;
    case EdgeMetadataField::CreatedAt:
    case EdgeMetadataField::UpdatedAt:
    case EdgeMetadataField::ValidFrom:
    case EdgeMetadataField::ValidTo: return CompoundFieldValue::Tag::Int;
  }
  return CompoundFieldValue::Tag::Property;
}

// The tag a value must carry for this field. It is strict about the variant, not the number: an id
// passed as Int does not match UInt and is refused by encode_compound_field_value. The tags chosen
// here must agree with the factories used by the two resolve functions, or keys of stored records
// would be refused too.
CompoundFieldValue::Tag expected_tag(const SecondaryIndexFieldManifest& field) {
  switch (field.kind) {
    case SecondaryIndexFieldKind::Property: return CompoundFieldValue::Tag::Property;
    case SecondaryIndexFieldKind::NodeMetadata: return node_metadata_tag(field.node_field);
    case SecondaryIndexFieldKind::EdgeMetadata: return edge_metadata_tag(field.edge_field);
  }
  return CompoundFieldValue::Tag::Property;
}

// Turns a metadata value into a PropValue so that metadata and properties share one encoding path,
// including the inline limit for a node key.
PropValue metadata_prop_value(const CompoundFieldValue& value) {
  switch (value.tag()) {
    case CompoundFieldValue::Tag::Key: return PropValue::string(std::get<std::string>(value.v));
    case CompoundFieldValue::Tag::Int: return PropValue::int64(std::get<int64_t>(value.v));
    case CompoundFieldValue::Tag::UInt: return PropValue::uint64(std::get<uint64_t>(value.v));
    case CompoundFieldValue::Tag::Float: return PropValue::float64(std::get<double>(value.v));
    case CompoundFieldValue::Tag::Property: break;
  }
  // An absent property becomes Null here. Both callers therefore deal with the Property tag before
  // calling, since absence and Null have different component classes (01 and 02).
  const auto& p = std::get<std::optional<PropValue>>(value.v);
  return p ? *p : PropValue::null();
}

// Each code point listed fits in three UTF-8 bytes, which decode_utf8 relies on. Zero-width
// characters such as U+200B are not in the list and are kept by the trim.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`; anything else
// yields a value that is not white space.
char32_t decode_utf8(const unsigned char* p, size_t len) {
  // A lone byte of 0x80 or above is not a character in UTF-8. The raw byte 85 is thus not taken
  // for U+0085, which is written C2 85.
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  auto cont = [&](size_t i) { return (p[i] & 0xC0) == 0x80; };
  for (size_t i = 1; i < len; ++i) {
    if (!cont(i)) return 0xFFFD;
  }
  // For example C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space, and in the next case E3 80
  // 80 gives 3 << 12 = 0x3000.
  if (len == 2 && (p[0] & 0xE0) == 0xC0) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (len == 3 && (p[0] & 0xF0) == 0xE0) {
    return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  return 0xFFFD;  // no white space lies beyond three bytes
}

// A continuation byte or an invalid lead counts as length 1, so the trim loops always have at
// least one byte to look at.
size_t utf8_lead_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  // Reads s.data() anew on each use because remove_prefix moves the start of the view; a pointer
  // saved once would go stale.
  auto bytes = [&] { return reinterpret_cast<const unsigned char*>(s.data()); };
  while (!s.empty()) {
    // The cap keeps decode_utf8 inside the view when the text ends in the middle of a sequence.
    // Such a cut sequence decodes to 0xFFFD and ends the trim.
    size_t len = std::min(utf8_lead_len(bytes()[0]), s.size());
    if (!is_unicode_white_space(decode_utf8(bytes(), len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over at most three continuation bytes to the lead byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (bytes()[start] & 0xC0) == 0x80) --start;
    size_t len = s.size() - start;
    // The lead byte must claim exactly the bytes stepped over; otherwise the tail is malformed and
    // stays. For "ab" followed by E2 80 83, start moves from 4 to 2, len is 3, the lead agrees,
    // and the decoded U+2003 is removed.
    if (utf8_lead_len(bytes()[start]) != len) break;
    if (!is_unicode_white_space(decode_utf8(bytes() + start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::string compound_index_unavailable_message(std::string_view reason) {
  const std::string_view trimmed = trim_unicode_white_space(reason);
  // Text in front of the prefix is context added by a caller and is cut: "flush: compound
  // secondary index unavailable: x" loses "flush: ". The result is a new string because the
  // trimmed view points into the caller's text.
  if (size_t at = trimmed.find(kCompoundUnavailablePrefix); at != std::string_view::npos) {
    return std::string(trimmed.substr(at));
  }
  return fmt::format("{} {}", kCompoundUnavailablePrefix, trimmed);
}

CompoundDeclarationContext CompoundDeclarationContext::from_target(
    const SecondaryIndexTarget& target) {
  CompoundDeclarationContext c;
  c.is_edge = target.is_edge();
  c.label_id = target.label_id;
  if (target.is_field_list()) c.fields = target.fields;
  return c;
}

namespace {

// A Property field's value: absent when the record lacks the property; an
// error naming the side ("node" or "edge") when its properties were not
// decoded.
Result<CompoundFieldValue> compound_property_field(std::string_view side, uint64_t id,
                                                   bool decoded, const PropMap& props,
                                                   const std::string& key) {
  // This must come before the lookup. An undecoded property map would look like a record without
  // the property, and the key would silently get the absent component instead of an error.
  if (!decoded) {
    return Err(unavailable_corrupt(fmt::format("{} {} selected properties were not decoded", side, id)));
  }
  auto it = props.find(key);
  // A property that is present with a Null value goes on to the return below, so the two cases get
  // different keys.
  if (it == props.end()) return CompoundFieldValue::absent();
  return CompoundFieldValue::property(it->second);
}

// A field of either side: the other side's metadata is refused, a property
// is read from the record, and the side's own metadata field is read by
// `metadata` (through compound_created_at_field for the creation time, which the
// record may lack).
template <typename Record, typename Parts, typename Metadata>
Result<CompoundFieldValue> resolve_either_compound_field(std::string_view side, SecondaryIndexFieldKind other_side,
                                                  std::string_view refusal, const Record& record,
                                                  const Parts& parts, const SecondaryIndexFieldManifest& field,
                                                  Metadata&& metadata) {
  // Checked first because `metadata` reads only its own side's field selector, which says nothing
  // about a declaration field of the other side.
  if (field.kind == other_side) return Err(unavailable_invalid(std::string(refusal)));
  if (field.kind == SecondaryIndexFieldKind::Property) {
    return compound_property_field(side, record.id, parts.props, record.props, field.key);
  }
  return metadata();
}

template <typename Record, typename Parts>
Result<CompoundFieldValue> compound_created_at_field(std::string_view side, const Record& record, const Parts& parts) {
  // Reading the time without this check would put whatever value the record holds for an undecoded
  // field into the key.
  if (!parts.created_at) {
    return Err(unavailable_corrupt(fmt::format("{} {} created_at was not decoded", side, record.id)));
  }
  return CompoundFieldValue::int64(record.created_at);
}

}  // namespace

Result<CompoundFieldValue> resolve_node_compound_field(const NodeRecord& node,
                                                       const DecodedNodeParts& parts,
                                                       const SecondaryIndexFieldManifest& field) {
  return resolve_either_compound_field(
      "node", SecondaryIndexFieldKind::EdgeMetadata, "node declaration contains edge metadata", node, parts, field,
      [&]() -> Result<CompoundFieldValue> {
        // Runs only for NodeMetadata fields, since the other two kinds return before the lambda is
        // called; node_field is not consulted for them.
        switch (field.node_field) {
          case NodeMetadataField::Id: return CompoundFieldValue::uint64(node.id);
          case NodeMetadataField::Key:
            if (!parts.key) {
              return Err(unavailable_corrupt(fmt::format("node {} key was not decoded", node.id)));
            }
            return CompoundFieldValue::key(node.key);
          case NodeMetadataField::Weight: return CompoundFieldValue::float64(node.weight);
          case NodeMetadataField::CreatedAt: return compound_created_at_field("node", node, parts);
          case NodeMetadataField::UpdatedAt: return CompoundFieldValue::int64(node.updated_at);
        }
        // Reached only by an enum value outside the cases above. It becomes an error, so no key is
        // built from a field this code does not know.
        return Err(unavailable_invalid("unknown node metadata field"));
      });
}

Result<CompoundFieldValue> resolve_edge_compound_field(const EdgeRecord& edge,
                                                       const DecodedEdgeParts& parts,
                                                       const SecondaryIndexFieldManifest& field) {
  return resolve_either_compound_field(
      "edge", SecondaryIndexFieldKind::NodeMetadata, "edge declaration contains node metadata", edge, parts, field,
      [&]() -> Result<CompoundFieldValue> {
        // Each factory must match the tag in edge_metadata_tag. A new field needs a case in both
        // switches, or its values are refused as incompatible when they are encoded.
        switch (field.edge_field) {
          case EdgeMetadataField::Id: return CompoundFieldValue::uint64(edge.id);
          case EdgeMetadataField::From: return CompoundFieldValue::uint64(edge.from_id);
          case EdgeMetadataField::To: return CompoundFieldValue::uint64(edge.to_id);
          case EdgeMetadataField::Weight: return CompoundFieldValue::float64(edge.weight);
          case EdgeMetadataField::CreatedAt: return compound_created_at_field("edge", edge, parts);
          case EdgeMetadataField::UpdatedAt: return CompoundFieldValue::int64(edge.updated_at);
          case EdgeMetadataField::ValidFrom: return CompoundFieldValue::int64(edge.valid_from);
          case EdgeMetadataField::ValidTo: return CompoundFieldValue::int64(edge.valid_to);
        }
        return Err(unavailable_invalid("unknown edge metadata field"));
      });
}

Result<EncodedCompoundComponent> encode_compound_field_value(
    const CompoundDeclarationContext& context, size_t ordinal,
    const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value, bool hashed_flag) {
  // Resolved records pass this by construction; it matters for values a caller puts together
  // itself, such as those of a lookup. The ordinal in the message counts from 0.
  if (value.tag() != expected_tag(field)) {
    return Err(unavailable_invalid(fmt::format(
        "value for field ordinal {} is incompatible with declaration field", ordinal)));
  }
  if (value.tag() == CompoundFieldValue::Tag::Property) {
    const auto& prop = std::get<std::optional<PropValue>>(value.v);
    // Absence has to be settled before the value is dereferenced below.
    if (!prop) return EncodedCompoundComponent{empty_component(CompoundKeyClass::Missing)};
    if (auto direct = direct_component(*prop, hashed_flag)) return std::move(*direct);
    // Reached by arrays, maps, NaN and the infinities, text or bytes over the inline limit, and
    // shorter ones when hashed_flag is set. The digest covers the canonical value key, not the
    // inline payload.
    return hashed(context, ordinal, field, canonical_value_key(*prop));
  }
  // Metadata: a node key behaves as a String property, numbers as numbers
  // (a NaN or infinite weight is hashed).
  PropValue as_value = metadata_prop_value(value);
  if (auto direct = direct_component(as_value, hashed_flag)) return std::move(*direct);
  return hashed(context, ordinal, field, canonical_value_key(as_value));
}

uint64_t compound_component_digest(const CompoundDeclarationContext& context, size_t ordinal,
                                   const SecondaryIndexFieldManifest& field,
                                   std::span<const uint8_t> value_bytes) {
  // Fed as one stream: domain (30 bytes), side + 1, label u32, field count
  // u16, ordinal u16, field kind + 1, name length u64, name, FNV-1a 64 of the
  // value bytes u64, value length u64, value bytes; integers little-endian.
  Bytes head;
  put_bytes(head, std::string_view("compound-equality-component-v1"));
  head.push_back(context.is_edge ? 2 : 1);
  put_le<uint32_t>(head, context.label_id);
  put_le<uint16_t>(head, static_cast<uint16_t>(context.fields.size()));
  put_le<uint16_t>(head, static_cast<uint16_t>(ordinal));
  head.push_back(static_cast<uint8_t>(field.kind) + 1);
  const std::string_view name = field.name();
  // The length ahead of the name fixes where the name ends, so its bytes cannot run into the
  // fields that follow. Changing any width or order in this head changes every digest, and keys
  // built before would no longer match those built after.
  put_le<uint64_t>(head, name.size());
  put_bytes(head, name);
  put_le<uint64_t>(head, fnv1a64(value_bytes));
  put_le<uint64_t>(head, value_bytes.size());
  // The hash of the head serves as the starting state for the value bytes. FNV-1a carries nothing
  // but its running hash, so this equals hashing head and value joined together, without copying a
  // possibly large value.
  return fnv1a64(value_bytes, fnv1a64(head));
}

Bytes metadata_value_canonical_key(const CompoundFieldValue& value) {
  // Handled apart because metadata_prop_value would turn an absent property into Null.
  if (value.tag() == CompoundFieldValue::Tag::Property) {
    const auto& p = std::get<std::optional<PropValue>>(value.v);
    return p ? canonical_value_key(*p) : Bytes{};
  }
  return canonical_value_key(metadata_prop_value(value));
}

Bytes hashed_compound_component(uint64_t digest) {
  Bytes out;
  out.reserve(11);
  // The two integers differ in byte order: the length is big-endian, the digest little-endian.
  // Digest 0x0102030405060708 gives 40 00 08 08 07 06 05 04 03 02 01, the 11 bytes reserved.
  put_header(out, CompoundKeyClass::EqualityHash, 8);
  put_le<uint64_t>(out, digest);
  return out;
}

Result<Bytes> encode_compound_index_tuple(const CompoundDeclarationContext& context,
                                          std::span<const CompoundFieldValue> values) {
  const size_t field_count = context.fields.size();
  if (field_count < 1 || field_count > kMaxIndexFields) {
    return Err(unavailable_invalid(
        fmt::format("field count {} is outside 1..={}", field_count, kMaxIndexFields)));
  }
  // Callers refuse longer value lists first; never encode past the fields.
  if (values.size() > field_count) {
    return Err(unavailable_invalid(fmt::format("tuple prefix value count {} exceeds field count {}",
                                               values.size(), field_count)));
  }
  std::vector<EncodedCompoundComponent> parts;
  parts.reserve(values.size());
  size_t total = 0;
  // Without values the loop does not run and the result is an empty key, not an error. The
  // position i serves as the ordinal, so values must be in declaration order.
  for (size_t i = 0; i < values.size(); ++i) {
    parts.push_back(VS_TRY(encode_compound_field_value(context, i, context.fields[i], values[i],
                                                       /*hashed=*/false)));
    total += parts.back().bytes.size();
  }
  // Hash the longest inline component (the later one on a tie) until the key
  // fits. Encoding is per component, so re-encoding only the one whose flag
  // changed gives the same bytes as re-encoding all of them.
  while (total > kMaxCompoundKeyBytes) {
    // parts.size() stands for "none picked yet". Four texts of 1024 bytes make 4 * 1027 = 4108
    // bytes, over the cap; all tie, so the last is hashed and the total drops to 4108 - 1027 + 11
    // = 3092. Each pass turns one inline component into a hashed one, so the loop ends after at
    // most one pass per component.
    size_t pick = parts.size();
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].is_inline &&
          (pick == parts.size() || parts[i].inline_payload_len >= parts[pick].inline_payload_len)) {
        pick = i;
      }
    }
    // Nothing is left to shrink: what remains is empty, numeric or already hashed. Those take at
    // most 27 bytes each, so it needs at least 152 components to get here.
    if (pick == parts.size()) {
      return Err(unavailable_invalid(fmt::format("encoded tuple length {} exceeds {} bytes", total,
                                                 kMaxCompoundKeyBytes)));
    }
    // The old size is taken off before the component is overwritten, and the real new size is
    // added after. The total stays exact even for a payload under 8 bytes, which grows when
    // hashed.
    total -= parts[pick].bytes.size();
    parts[pick] = VS_TRY(encode_compound_field_value(context, pick, context.fields[pick],
                                                     values[pick], /*hashed=*/true));
    total += parts[pick].bytes.size();
  }
  Bytes key;
  key.reserve(total);
  // No separator is needed, since each component's header tells where it ends.
  for (const auto& p : parts) put_bytes(key, p.bytes);
  return key;
}

namespace {

// Shared by both sides; `resolve` is the side's own field resolver. It yields one value per field,
// so the tuple always covers the whole declaration and is never a prefix. A context without fields
// resolves nothing and is then refused by the tuple builder.
template <typename Record, typename Parts, typename Resolve>
Result<Bytes> compound_key_of_record(const CompoundDeclarationContext& context, const Record& record,
                                 const Parts& parts, Resolve&& resolve) {
  std::vector<CompoundFieldValue> values;
  values.reserve(context.fields.size());
  for (const auto& f : context.fields) values.push_back(VS_TRY(resolve(record, parts, f)));
  return encode_compound_index_tuple(context, values);
}

}  // namespace

Result<Bytes> build_node_compound_key(const CompoundDeclarationContext& context,
                                      const NodeRecord& node, const DecodedNodeParts& parts) {
  return compound_key_of_record(context, node, parts, resolve_node_compound_field);
}

// For a declaration on From and To the key is two numeric components, 54 bytes. Edges with the
// same source share the first 27 bytes and sort by target within them, so a lookup by From alone
// can use those bytes as its prefix.
Result<Bytes> build_edge_compound_key(const CompoundDeclarationContext& context,
                                      const EdgeRecord& edge, const DecodedEdgeParts& parts) {
  return compound_key_of_record(context, edge, parts, resolve_edge_compound_field);
}

}  // namespace velstrand
