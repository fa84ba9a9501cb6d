// JSON form of secondary-index declarations in the manifest:
//   {"index_id": 3,
//    "target": {"NodeFieldIndex": {"label_id": 7, "fields": [{"NodeMetadata": {"field": "Weight"}}]}},
//    "kind": "Range", "state": "Building", "last_error": null}
#include <fmt/format.h>

#include <array>

#include "manifest/json_fields.h"
#include "manifest/manifest_json.h"
#include "util/result.h"

namespace velstrand {

namespace {

// A name's position in this table is the number of its enumerator: writers index the table by the
// cast tag, and readers cast the position found back to the enumeration. Reordering or inserting a
// name without the same change in the enumeration would pair names with the wrong variants. The
// name tables below follow the same rule.
constexpr std::array<std::string_view, 4> kTargetVariants = {"NodeProperty", "EdgeProperty",
                                                             "NodeFieldIndex", "EdgeFieldIndex"};
constexpr std::array<std::string_view, 3> kFieldVariants = {"Property", "NodeMetadata",
                                                            "EdgeMetadata"};
constexpr std::array<std::string_view, 5> kNodeMetadataNames = {"Id", "Key", "Weight", "CreatedAt",
                                                                "UpdatedAt"};
constexpr std::array<std::string_view, 8> kEdgeMetadataNames = {
    "Id", "From", "To", "Weight", "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};
constexpr std::array<std::string_view, 2> kKindNames = {"Equality", "Range"};
constexpr std::array<std::string_view, 3> kStateNames = {"Building", "Ready", "Failed"};

using P = JsonFieldPresence;

// The order matters here and in kFieldTargetFields: read_target takes index 0 as label_id and
// index 1 as the variant's own data.
constexpr JsonFieldSpec kPropertyTargetFields[] = {{"label_id", P::Required},
                                                   {"prop_key", P::Required}};
constexpr JsonFieldSpec kFieldTargetFields[] = {{"label_id", P::Required},
                                                {"fields", P::Required}};
constexpr JsonFieldSpec kKeyFields[] = {{"key", P::Required}};
constexpr JsonFieldSpec kFieldFields[] = {{"field", P::Required}};

// Runs parallel to kTargetVariants, because read_target picks the spec with the index json_variant
// found. The names on the left serve json_record's error messages.
constexpr JsonRecordSpec kTargetSpecs[] = {
    {"variant SecondaryIndexTarget::NodeProperty", kPropertyTargetFields},
    {"variant SecondaryIndexTarget::EdgeProperty", kPropertyTargetFields},
    {"variant SecondaryIndexTarget::NodeFieldIndex", kFieldTargetFields},
    {"variant SecondaryIndexTarget::EdgeFieldIndex", kFieldTargetFields},
};
// Runs parallel to kFieldVariants in the same way, indexed by read_field.
constexpr JsonRecordSpec kFieldSpecs[] = {
    {"variant SecondaryIndexFieldManifest::Property", kKeyFields},
    {"variant SecondaryIndexFieldManifest::NodeMetadata", kFieldFields},
    {"variant SecondaryIndexFieldManifest::EdgeMetadata", kFieldFields},
};

// Writes one field as an object whose single key is the variant name, for example
// {"NodeMetadata":{"field":"Weight"}}. read_field depends on that shape, since json_variant
// refuses an object with more than one key.
void write_field(JsonWriter& w, const SecondaryIndexFieldManifest& f) {
  w.begin_object();
  w.key(kFieldVariants[static_cast<size_t>(f.kind)]);
  w.begin_object();
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property:
      w.string_member("key", f.key);
      break;
    case SecondaryIndexFieldKind::NodeMetadata:
      w.string_member("field", kNodeMetadataNames[static_cast<size_t>(f.node_field)]);
      break;
    case SecondaryIndexFieldKind::EdgeMetadata:
      w.string_member("field", kEdgeMetadataNames[static_cast<size_t>(f.edge_field)]);
      break;
  }
  w.end_object();
  w.end_object();
}

// Finds the variant name first and then reads its payload by the matching spec. Since json_record
// also takes arrays, {"NodeMetadata":["Weight"]} reads the same as
// {"NodeMetadata":{"field":"Weight"}}.
JsonResult<SecondaryIndexFieldManifest> read_field(const JsonValue& v) {
  auto variant = VS_TRY(json_variant(v, kFieldVariants));
  // A bare string such as "Property" names a variant but carries no payload, and each of the three
  // variants needs one.
  if (variant.payload == nullptr) return json_unit_variant_given(v, "struct variant");
  auto kind = static_cast<SecondaryIndexFieldKind>(variant.index);
  SecondaryIndexFieldManifest out;
  out.kind = kind;
  JSON_TRY(json_record(*variant.payload, kFieldSpecs[variant.index],
                     [&](size_t, const JsonValue& f) -> JsonResult<void> {
                       // Each spec in kFieldSpecs has exactly one field, so the index handed to
                       // the callback is ignored and the kind alone decides which member is
                       // filled.
                       switch (kind) {
                         case SecondaryIndexFieldKind::Property:
                           out.key = VS_TRY(json_string(f));
                           break;
                         case SecondaryIndexFieldKind::NodeMetadata:
                           out.node_field = static_cast<NodeMetadataField>(
                               VS_TRY(json_unit_variant(f, kNodeMetadataNames)));
                           break;
                         case SecondaryIndexFieldKind::EdgeMetadata:
                           out.edge_field = static_cast<EdgeMetadataField>(
                               VS_TRY(json_unit_variant(f, kEdgeMetadataNames)));
                           break;
                       }
                       return {};
                     }));
  return out;
}

using FieldList = json_codec::List<json_codec::ByFunctions<SecondaryIndexFieldManifest, write_field, read_field>>;

// For {"NodeFieldIndex": {...}} json_variant returns index 2, which becomes the tag and also
// selects kTargetSpecs[2], the spec with label_id and fields.
JsonResult<SecondaryIndexTarget> read_target(const JsonValue& v) {
  auto variant = VS_TRY(json_variant(v, kTargetVariants));
  if (variant.payload == nullptr) return json_unit_variant_given(v, "struct variant");
  SecondaryIndexTarget t;
  // Set before the fields are read, because the callback below asks t.is_property() to choose
  // between prop_key and fields.
  t.tag = static_cast<SecondaryIndexTargetTag>(variant.index);
  JSON_TRY(json_record(*variant.payload, kTargetSpecs[variant.index],
                     [&](size_t i, const JsonValue& f) -> JsonResult<void> {
                       if (i == 0) {
                         t.label_id = VS_TRY(json_u32(f));
                       } else if (t.is_property()) {
                         t.prop_key = VS_TRY(json_string(f));
                       } else {
                         // An empty array is accepted here and leaves t.fields empty.
                         JSON_TRY(FieldList::read(f, t.fields));
                       }
                       return {};
                     }));
  return t;
}

void write_target(JsonWriter& w, const SecondaryIndexTarget& t) {
  w.begin_object();
  w.key(kTargetVariants[static_cast<size_t>(t.tag)]);
  w.begin_object();
  w.uint_member("label_id", t.label_id);
  // Writes just the member that belongs to the tag, with the names that read_target's specs
  // require.
  if (t.is_property()) {
    w.string_member("prop_key", t.prop_key);
  } else {
    w.key("fields");
    FieldList::write(w, t.fields);
  }
  w.end_object();
  w.end_object();
}

namespace jc = json_codec;
using IndexEntry = SecondaryIndexManifestEntry;
// The list order is both the order written and the positions of the array form, so moving a line
// changes how stored arrays are read. last_error may be absent and then stays empty, yet it is
// always written, as null when there is no error.
constexpr auto kIndexEntry = jc::record<IndexEntry>(
    "SecondaryIndexManifestEntry",
    std::array{
        jc::field<&IndexEntry::index_id, jc::U64>("index_id", P::Required),
        jc::field<&IndexEntry::target, jc::ByFunctions<SecondaryIndexTarget, write_target, read_target>>(
            "target", P::Required),
        jc::field<&IndexEntry::kind, jc::Variant<SecondaryIndexKind, kKindNames>>("kind", P::Required),
        jc::field<&IndexEntry::state, jc::Variant<SecondaryIndexState, kStateNames>>("state", P::Required),
        jc::field<&IndexEntry::last_error, jc::Optional<jc::String>>("last_error", P::Default),
    });

// Goes through a temporary compact writer so that debug text quotes and escapes a string just as
// the JSON form does.
void append_quoted(std::string& out, std::string_view s) {
  JsonWriter w(JsonLayout::Compact);
  w.string_value(s);
  out += w.text();
}

void append_field_debug(std::string& out, const SecondaryIndexFieldManifest& f) {
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property:
      out += "Property { key: ";
      append_quoted(out, f.key);
      out += " }";
      break;
    case SecondaryIndexFieldKind::NodeMetadata:
      // Doubled braces are fmt's escape for literal ones. The name comes from a fixed table and is
      // left unquoted, unlike a property key.
      out += fmt::format("NodeMetadata {{ field: {} }}",
                         kNodeMetadataNames[static_cast<size_t>(f.node_field)]);
      break;
    case SecondaryIndexFieldKind::EdgeMetadata:
      out += fmt::format("EdgeMetadata {{ field: {} }}",
                         kEdgeMetadataNames[static_cast<size_t>(f.edge_field)]);
      break;
  }
}

}  // namespace

void write_secondary_index_entry(JsonWriter& w, const SecondaryIndexManifestEntry& e) {
  jc::Object<kIndexEntry>::write(w, e);
}

JsonResult<SecondaryIndexManifestEntry> read_secondary_index_entry(const JsonValue& v) {
  return jc::read_object<kIndexEntry>(v);
}

// Builds a one-line text for people, not for read_target. Label 7 with one Weight field gives:
// NodeFieldIndex { label_id: 7, fields: [NodeMetadata { field: Weight }] }.
std::string secondary_index_target_debug(const SecondaryIndexTarget& t) {
  std::string out(kTargetVariants[static_cast<size_t>(t.tag)]);
  out += fmt::format(" {{ label_id: {}, ", t.label_id);
  if (t.is_property()) {
    out += "prop_key: ";
    append_quoted(out, t.prop_key);
  } else {
    out += "fields: [";
    for (size_t i = 0; i < t.fields.size(); ++i) {
      // The separator goes before each item but the first, so an empty list prints as "fields:
      // []".
      if (i > 0) out += ", ";
      append_field_debug(out, t.fields[i]);
    }
    out += "]";
  }
  out += " }";
  return out;
}

}  // namespace velstrand
