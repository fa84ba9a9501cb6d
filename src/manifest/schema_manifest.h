// The durable form of node and edge schemas: the entries of the manifest's
// `node_schemas` and `edge_schemas` lists and the rule records nested in
// them. Labels appear only as label tokens. Every member initialiser is the
// value the manifest reader gives a field that the JSON leaves out, so a
// default-constructed record is the record read from "{}" (for entries:
// apart from their five required identity fields).
//
// Also the checks a stored entry must pass before the engine trusts it. The
// JSON form is written and read with the whole manifest (manifest_json.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "util/result.h"

namespace velstrand {

// Tag order is the stored order; never reorder.
enum class AdditionalPropertiesManifest : uint8_t { Allow = 0, Reject = 1 };
enum class VectorPresenceManifest : uint8_t { Optional = 0, Required = 1, Forbidden = 2 };
// `Number` admits Int, UInt and finite Float; the others their own variant.
enum class SchemaValueType : uint8_t {
  Bool = 0,
  Int = 1,
  UInt = 2,
  Float = 3,
  Number = 4,
  String = 5,
  Bytes = 6,
  Array = 7,
  Map = 8,
};

// One end of a numeric range. Stored values are Int, UInt or finite Float.
struct SchemaNumericBoundManifest {
  PropValue value;
  bool inclusive = true;

  // Values compare structurally (prop_values_identical): 1 and 1.0 differ.
  bool operator==(const SchemaNumericBoundManifest& o) const;
};

// The size bounds of a property's value, which the stored rule and the
// compiled one carry alike: a string's UTF-8 bytes, a byte string's length,
// an array's items and a map's entries.
struct PropertySizeBounds {
  std::optional<uint64_t> string_min_bytes;
  std::optional<uint64_t> string_max_bytes;
  std::optional<uint64_t> bytes_min_len;
  std::optional<uint64_t> bytes_max_len;
  std::optional<uint64_t> array_min_items;
  std::optional<uint64_t> array_max_items;
  std::optional<uint64_t> map_min_entries;
  std::optional<uint64_t> map_max_entries;
  bool operator==(const PropertySizeBounds&) const = default;
};

// One measure's lower and upper bound.
struct PropertySizeBoundPair {
  std::optional<uint64_t> PropertySizeBounds::*min;
  std::optional<uint64_t> PropertySizeBounds::*max;
};
inline constexpr PropertySizeBoundPair kStringByteBounds{&PropertySizeBounds::string_min_bytes,
                                                         &PropertySizeBounds::string_max_bytes};
inline constexpr PropertySizeBoundPair kByteLengthBounds{&PropertySizeBounds::bytes_min_len,
                                                         &PropertySizeBounds::bytes_max_len};
inline constexpr PropertySizeBoundPair kArrayItemBounds{&PropertySizeBounds::array_min_items,
                                                        &PropertySizeBounds::array_max_items};
inline constexpr PropertySizeBoundPair kMapEntryBounds{&PropertySizeBounds::map_min_entries,
                                                       &PropertySizeBounds::map_max_entries};

// True when some measure's min exceeds its max.
bool size_bounds_inverted(const PropertySizeBounds& bounds);

struct PropertySchemaManifestRule : PropertySizeBounds {
  bool required = false;
  bool nullable = true;
  std::vector<SchemaValueType> types;  // empty: any type
  std::optional<SchemaNumericBoundManifest> numeric_min;
  std::optional<SchemaNumericBoundManifest> numeric_max;
  std::vector<PropValue> enum_values;  // empty: no restriction

  bool operator==(const PropertySchemaManifestRule& o) const;
};

// Property name to rule, in ascending byte order of the name.
using PropertySchemaManifestMap = std::map<std::string, PropertySchemaManifestRule, std::less<>>;

// The rule on a node's key.
struct StringFieldSchemaManifestRule {
  std::optional<uint64_t> min_bytes;
  std::optional<uint64_t> max_bytes;
  std::vector<std::string> enum_values;
  bool operator==(const StringFieldSchemaManifestRule&) const = default;
};

// The rule on a node's or an edge's weight.
struct NumericFieldSchemaManifestRule {
  std::optional<SchemaNumericBoundManifest> min;
  std::optional<SchemaNumericBoundManifest> max;
  bool finite = true;
  bool operator==(const NumericFieldSchemaManifestRule&) const = default;
};

// Labels a node carrying the schema's label must, may or must not carry.
struct NodeLabelConstraintManifestRule {
  std::vector<LabelId> all_of;
  std::vector<LabelId> any_of;
  std::vector<LabelId> none_of;
  bool operator==(const NodeLabelConstraintManifestRule&) const = default;
};

// The same three lists, checked against an edge's source or target node.
struct EndpointLabelManifestRule {
  std::vector<LabelId> all_of;
  std::vector<LabelId> any_of;
  std::vector<LabelId> none_of;
  bool operator==(const EndpointLabelManifestRule&) const = default;
};

struct DenseVectorSchemaManifestRule {
  VectorPresenceManifest presence = VectorPresenceManifest::Optional;
  std::optional<uint32_t> dimension;
  bool operator==(const DenseVectorSchemaManifestRule&) const = default;
};

struct SparseVectorSchemaManifestRule {
  VectorPresenceManifest presence = VectorPresenceManifest::Optional;
  std::optional<uint64_t> min_entries;
  std::optional<uint64_t> max_entries;
  std::optional<uint32_t> max_dimension_id;
  bool operator==(const SparseVectorSchemaManifestRule&) const = default;
};

// Bounds on an edge's validity interval (signed milliseconds; the
// open-ended valid_to, i64::MAX, compares like any other value).
struct EdgeValiditySchemaManifestRule {
  bool require_valid_from_before_valid_to = false;
  std::optional<int64_t> valid_from_min;
  std::optional<int64_t> valid_from_max;
  std::optional<int64_t> valid_to_min;
  std::optional<int64_t> valid_to_max;
  bool allow_open_ended_valid_to = true;
  bool operator==(const EdgeValiditySchemaManifestRule&) const = default;
};

struct NodeSchemaManifestEntry {
  uint64_t schema_id = 0;  // unique across node and edge entries
  uint64_t revision = 0;   // 1 at first publication, +1 per replacement
  LabelId label_id = 0;    // node-label token; one entry per label
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  AdditionalPropertiesManifest additional_properties = AdditionalPropertiesManifest::Allow;
  PropertySchemaManifestMap properties;
  std::optional<StringFieldSchemaManifestRule> key;
  std::optional<NodeLabelConstraintManifestRule> label_constraints;
  std::optional<NumericFieldSchemaManifestRule> weight;
  std::optional<DenseVectorSchemaManifestRule> dense_vector;
  std::optional<SparseVectorSchemaManifestRule> sparse_vector;
  bool operator==(const NodeSchemaManifestEntry&) const = default;
};

struct EdgeSchemaManifestEntry {
  uint64_t schema_id = 0;
  uint64_t revision = 0;
  LabelId label_id = 0;  // edge-label token; one entry per label
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  AdditionalPropertiesManifest additional_properties = AdditionalPropertiesManifest::Allow;
  PropertySchemaManifestMap properties;
  std::optional<EndpointLabelManifestRule> from;
  std::optional<EndpointLabelManifestRule> to;
  bool allow_self_loops = true;
  std::optional<NumericFieldSchemaManifestRule> weight;
  std::optional<EdgeValiditySchemaManifestRule> validity;
  bool operator==(const EdgeSchemaManifestEntry&) const = default;
};

struct ManifestState;

inline constexpr size_t kMaxSchemaEntryJsonBytes = 1048576;
inline constexpr size_t kMaxSchemaProperties = 1024;
inline constexpr size_t kMaxSchemaPropertyKeyBytes = 1024;
inline constexpr size_t kMaxSchemaEnumValues = 1024;
inline constexpr size_t kMaxSchemaEnumLiteralBytes = 65536;
inline constexpr size_t kMaxSchemaLabelListIds = 64;

// Checks every schema entry of `state` against the catalogue version, the
// label tokens and the rule limits. Fails with ManifestError "invalid schema
// manifest: ..." (two property-key texts begin "invalid schema: "); the first
// failing check decides.
Result<void> validate_schema_manifest_entries(const ManifestState& state);

// An Int, a UInt or a finite Float: what `Number` admits and what a numeric
// bound may hold.
bool is_finite_numeric_scalar(const PropValue& v);

// Each given bound must be an Int, a UInt or a finite Float, and together
// they must leave a non-empty range. `subject` names the rule in messages.
Result<void> validate_numeric_bound_pair(std::string_view subject,
                                         const std::optional<SchemaNumericBoundManifest>& min,
                                         const std::optional<SchemaNumericBoundManifest>& max);

// At most 1024 values, none holding a non-finite float, their compact JSON
// texts at most 65536 bytes together.
Result<void> validate_enum_values(std::string_view subject, std::span<const PropValue> values);

}  // namespace velstrand
