// Secondary-index declarations.
#include "index/secondary_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/bytes.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// Builds, checks, compares and fingerprints secondary-index declarations, with no state beyond two
// constant name tables. Targets and fields come from factories that set the tag or kind together
// with the member it selects; validation, equality and hashing then branch on that tag or kind.
// Fingerprinting serialises a declaration into a byte string and hashes it, and does not validate
// it first. For a set of declarations, the Ready entries are reduced to sorted summaries, which
// are then hashed in list order, so the sort has to come before the hash for equal sets to give
// equal values.
constexpr std::string_view kNodeMetadataFieldNames[] = {VS_NODE_METADATA_FIELDS(VS_ENUMERATOR_NAMED) "unknown"};
// Expands the same list macro as the enum, so a field's value is its index here. The eight edge
// names take slots 0 to 7 and "unknown" sits in slot 8, where metadata_field_name expects it.
constexpr std::string_view kEdgeMetadataFieldNames[] = {VS_EDGE_METADATA_FIELDS(VS_ENUMERATOR_NAMED) "unknown"};

// The list's name, or the "unknown" after it.
template <typename E, size_t N>
std::string_view metadata_field_name(const std::string_view (&names)[N], E field) {
  // N counts the trailing "unknown", so N - 1 is its slot. For node names N is 6: UpdatedAt (4)
  // reads slot 4, while a value of 200 is clamped to slot 5 instead of reading past the array.
  return names[std::min(static_cast<size_t>(field), N - 1)];
}

}  // namespace

std::string_view node_metadata_field_name(NodeMetadataField field) {
  return metadata_field_name(kNodeMetadataFieldNames, field);
}

std::string_view edge_metadata_field_name(EdgeMetadataField field) {
  return metadata_field_name(kEdgeMetadataFieldNames, field);
}

SecondaryIndexFieldManifest SecondaryIndexFieldManifest::property(std::string key) {
  SecondaryIndexFieldManifest f;
  f.kind = SecondaryIndexFieldKind::Property;
  f.key = std::move(key);
  return f;
}

SecondaryIndexFieldManifest SecondaryIndexFieldManifest::node_metadata(NodeMetadataField field) {
  SecondaryIndexFieldManifest f;
  f.kind = SecondaryIndexFieldKind::NodeMetadata;
  f.node_field = field;
  return f;
}

SecondaryIndexFieldManifest SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField field) {
  SecondaryIndexFieldManifest f;
  f.kind = SecondaryIndexFieldKind::EdgeMetadata;
  f.edge_field = field;
  return f;
}

// For a property the view points into `key`, so it is valid only while this object lives and its
// key is unchanged. Metadata names point at string literals and have no such limit.
std::string_view SecondaryIndexFieldManifest::name() const {
  switch (kind) {
    case SecondaryIndexFieldKind::Property: return key;
    case SecondaryIndexFieldKind::NodeMetadata: return node_metadata_field_name(node_field);
    case SecondaryIndexFieldKind::EdgeMetadata: return edge_metadata_field_name(edge_field);
  }
  // Reached only when `kind` holds a value outside the enum; the name is then empty.
  return {};
}

// Members that do not belong to `kind` are ignored, even if they differ. validate_index_field_list
// relies on this comparison to find duplicates.
bool SecondaryIndexFieldManifest::operator==(const SecondaryIndexFieldManifest& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case SecondaryIndexFieldKind::Property: return key == other.key;
    case SecondaryIndexFieldKind::NodeMetadata: return node_field == other.node_field;
    case SecondaryIndexFieldKind::EdgeMetadata: return edge_field == other.edge_field;
  }
  return false;
}

namespace {

SecondaryIndexTarget make_property_target(SecondaryIndexTargetTag tag, LabelId label_id,
                                          std::string prop_key) {
  SecondaryIndexTarget t;
  t.tag = tag;
  t.label_id = label_id;
  t.prop_key = std::move(prop_key);
  return t;
}

SecondaryIndexTarget make_field_target(SecondaryIndexTargetTag tag, LabelId label_id,
                                       std::vector<SecondaryIndexFieldManifest> fields) {
  SecondaryIndexTarget t;
  t.tag = tag;
  t.label_id = label_id;
  t.fields = std::move(fields);
  return t;
}

EngineError invalid_index(std::string_view detail) {
  return EngineError::invalid_operation(fmt::format("invalid secondary index: {}", detail));
}

std::string field_description(const SecondaryIndexFieldManifest& f) {
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property: return fmt::format("property `{}`", f.key);
    case SecondaryIndexFieldKind::NodeMetadata:
      return fmt::format("node metadata `{}`", node_metadata_field_name(f.node_field));
    case SecondaryIndexFieldKind::EdgeMetadata:
      return fmt::format("edge metadata `{}`", edge_metadata_field_name(f.edge_field));
  }
  return {};
}

// Hashed as 1 for node and 2 for edge targets, which differs from the raw tag that the summaries
// carry.
uint8_t side_byte(const SecondaryIndexTarget& t) { return t.is_edge() ? 2 : 1; }
// Equality hashes as 1 and Range as 2. The enum value feeds the stored fingerprint, so renumbering
// the enum would change it.
uint8_t kind_byte(SecondaryIndexKind k) { return static_cast<uint8_t>(k) + 1; }

uint8_t field_tag_byte(const SecondaryIndexFieldManifest& f) {
  return static_cast<uint8_t>(f.kind) + 1;
}

// Version 1, property targets: domain, index id, side, label, key, kind,
// then the words 0, 1, 2. Side and kind sit elsewhere than in version 2;
// both layouts are stored in files and frozen.
uint64_t fingerprint_v1(const SecondaryIndexManifestEntry& e) {
  Bytes msg;
  put_bytes(msg, std::string_view("velstrand.secondary_index_declaration.v1"));
  put_le<uint64_t>(msg, e.index_id);
  msg.push_back(side_byte(e.target));
  put_le<uint32_t>(msg, e.target.label_id);
  put_bytes(msg, std::string_view(e.target.prop_key));
  msg.push_back(kind_byte(e.kind));
  // Each word is widened to eight bytes, so this appends 24 bytes.
  for (uint64_t w : {0, 1, 2}) put_le<uint64_t>(msg, w);
  return declaration_fingerprint_from_digest(sha256(msg));
}

// Version 2, field-list targets: domain, index id, kind, side, label, field
// count, each field's tag byte and name, then the words 1, 1, 1, 8, 1024,
// 4096 (the key-format limits the declaration was built under).
uint64_t fingerprint_v2(const SecondaryIndexManifestEntry& e) {
  Bytes msg;
  put_bytes(msg, std::string_view("secondary-index-declaration-v2"));
  put_le<uint64_t>(msg, e.index_id);
  msg.push_back(kind_byte(e.kind));
  msg.push_back(side_byte(e.target));
  put_le<uint32_t>(msg, e.target.label_id);
  put_le<uint64_t>(msg, e.target.fields.size());
  for (const auto& f : e.target.fields) {
    msg.push_back(field_tag_byte(f));
    // Metadata fields are hashed by name, not by number, so renaming one in the list macro changes
    // the fingerprint of every declaration that uses it.
    put_bytes(msg, f.name());
  }
  // These stay literals: the 8 must not follow kMaxIndexFields, or raising that limit would change
  // fingerprints already stored.
  for (uint64_t w : {1, 1, 1, 8, 1024, 4096}) put_le<uint64_t>(msg, w);
  return declaration_fingerprint_from_digest(sha256(msg));
}

}  // namespace

SecondaryIndexTarget SecondaryIndexTarget::node_property(LabelId label_id, std::string prop_key) {
  return make_property_target(SecondaryIndexTargetTag::NodeProperty, label_id, std::move(prop_key));
}
SecondaryIndexTarget SecondaryIndexTarget::edge_property(LabelId label_id, std::string prop_key) {
  return make_property_target(SecondaryIndexTargetTag::EdgeProperty, label_id, std::move(prop_key));
}
SecondaryIndexTarget SecondaryIndexTarget::node_field_index(
    LabelId label_id, std::vector<SecondaryIndexFieldManifest> fields) {
  return make_field_target(SecondaryIndexTargetTag::NodeFieldIndex, label_id, std::move(fields));
}
SecondaryIndexTarget SecondaryIndexTarget::edge_field_index(
    LabelId label_id, std::vector<SecondaryIndexFieldManifest> fields) {
  return make_field_target(SecondaryIndexTargetTag::EdgeFieldIndex, label_id, std::move(fields));
}

bool SecondaryIndexTarget::operator==(const SecondaryIndexTarget& other) const {
  return index_targets_equal(*this, other);
}

Result<void> validate_index_field_list(std::span<const SecondaryIndexFieldManifest> fields,
                                       bool is_edge) {
  if (fields.empty()) return Err(invalid_index("field list must contain 1 to 8 fields"));
  if (fields.size() > kMaxIndexFields) {
    return Err(invalid_index("compound secondary indexes support at most 8 fields"));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (is_edge && f.kind == SecondaryIndexFieldKind::NodeMetadata) {
      return Err(invalid_index("edge indexes cannot include node metadata fields"));
    }
    if (!is_edge && f.kind == SecondaryIndexFieldKind::EdgeMetadata) {
      return Err(invalid_index("node indexes cannot include edge metadata fields"));
    }
    if (f.is_property() && f.key.empty()) {
      return Err(invalid_index("property key must not be empty"));
    }
    // Searches only the fields before i, so the error names the later copy. For [name, age, name]
    // the check passes at 0 and 1 and fails at 2. The scan is quadratic, but the size check above
    // caps it at 28 comparisons.
    if (std::find(fields.begin(), fields.begin() + i, f) != fields.begin() + i) {
      return Err(invalid_index(fmt::format("duplicate field {}", field_description(f))));
    }
  }
  return {};
}

Result<void> validate_index_target(const SecondaryIndexTarget& target) {
  if (target.is_field_list()) return validate_index_field_list(target.fields, target.is_edge());
  // Wraps the single key as a one-field list so that both target forms share one set of checks; an
  // empty prop_key therefore fails as an empty property key.
  const SecondaryIndexFieldManifest only = SecondaryIndexFieldManifest::property(target.prop_key);
  return validate_index_field_list({&only, 1}, target.is_edge());
}

std::vector<SecondaryIndexFieldManifest> index_target_fields(const SecondaryIndexTarget& target) {
  if (target.is_field_list()) return target.fields;
  return {SecondaryIndexFieldManifest::property(target.prop_key)};
}

bool index_targets_equal(const SecondaryIndexTarget& a, const SecondaryIndexTarget& b) {
  // Comparing tags first keeps node label 3 apart from edge label 3, and lets the next line ask
  // only `a` which form both targets have.
  if (a.tag != b.tag || a.label_id != b.label_id) return false;
  if (a.is_property()) return a.prop_key == b.prop_key;
  return a.fields == b.fields;
}

SecondaryIndexManifestEntry clone_secondary_index_entry(const SecondaryIndexManifestEntry& entry) {
  return entry;
}

uint64_t declaration_fingerprint_from_digest(const Sha256Digest& digest) {
  uint64_t v = get_le<uint64_t>(digest.data());
  // Keeping 0 out of the results leaves it free to mean "no fingerprint", as it does in the
  // summary of a property target.
  return v == 0 ? 1 : v;
}

uint64_t index_declaration_fingerprint(const SecondaryIndexManifestEntry& entry) {
  return entry.target.is_field_list() ? fingerprint_v2(entry) : fingerprint_v1(entry);
}

std::vector<IndexDeclarationSummary> collect_ready_index_declarations(
    std::span<const SecondaryIndexManifestEntry> entries) {
  std::vector<IndexDeclarationSummary> out;
  for (const auto& e : entries) {
    if (e.state != SecondaryIndexState::Ready) continue;
    IndexDeclarationSummary s;
    s.index_id = e.index_id;
    s.target = static_cast<uint8_t>(e.target.tag);
    s.kind = static_cast<uint8_t>(e.kind);
    s.target_label_id = e.target.label_id;
    if (e.target.is_field_list()) {
      // Property targets leave the fingerprint and count at 0 and are told apart by prop_key
      // instead.
      s.field_fingerprint = fingerprint_v2(e);
      // The narrowing loses nothing for a list that passed validate_index_field_list, which allows
      // at most 8 fields.
      s.field_count = static_cast<uint16_t>(e.target.fields.size());
    } else {
      s.prop_key = e.target.prop_key;
    }
    out.push_back(std::move(s));
  }
  // Removes the influence of the manifest's entry order, which hash_index_declarations would
  // otherwise pick up.
  std::stable_sort(out.begin(), out.end());
  return out;
}

uint64_t hash_index_declarations(std::span<const IndexDeclarationSummary> summaries) {
  uint64_t h = kFnv64Offset;
  Bytes buf;
  for (const auto& s : summaries) {
    buf.clear();
    put_le<uint64_t>(buf, s.index_id);
    buf.push_back(s.target);
    // The kind is shifted by one as in kind_byte, but the target above is the raw tag, 0 to 3. The
    // two conventions differ and both affect the result.
    buf.push_back(static_cast<uint8_t>(s.kind + 1));
    put_le<uint32_t>(buf, s.target_label_id);
    put_le<uint64_t>(buf, s.field_fingerprint);
    // The 16-bit count is hashed as four bytes: its two bytes, then two zeros.
    put_le<uint32_t>(buf, s.field_count);
    put_bytes(buf, std::string_view(s.prop_key));
    // Passing h back in chains the summaries, so the same summaries in another order give another
    // hash.
    h = fnv1a64(buf, h);
  }
  return h;
}

}  // namespace velstrand
