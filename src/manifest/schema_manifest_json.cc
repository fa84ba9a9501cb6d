// JSON form of the node and edge schema entries and their rule records.
// Every field is always written; on read every field but the five identity
// fields of an entry has a default, in the object and in the array form.
#include <array>

#include "manifest/json_fields.h"
#include "manifest/manifest_json.h"
#include "manifest/prop_value_json.h"
#include "util/result.h"

namespace velstrand {

namespace {

using namespace json_codec;
using P = JsonFieldPresence;

// These name tables hold no enumerator beside each name, so a name's position is its only link to
// the enum value: a reordered table changes the meaning of JSON already written. The declared size
// guards one side only. A fourth name in an array of 3 fails to compile, while a size raised to 4
// without a new name leaves an empty name at the end.
constexpr std::array<std::string_view, 2> kAdditionalNames = {"Allow", "Reject"};
constexpr std::array<std::string_view, 3> kPresenceNames = {"Optional", "Required", "Forbidden"};
constexpr std::array<std::string_view, 9> kValueTypeNames = {
    "Bool", "Int", "UInt", "Float", "Number", "String", "Bytes", "Array", "Map"};

using OptU64 = Optional<U64>;
using Presence = Variant<VectorPresenceManifest, kPresenceNames>;

using Bound = SchemaNumericBoundManifest;
// std::array deduces a single element type from its initializers, so field<> has to return the
// same type for whichever member and codec it binds. The value is required inside a bound, though
// the bound itself is optional wherever kRule and kNumericRule use it: leaving out numeric_min
// means no lower bound, but a numeric_min without a value is not filled in. The record is a
// template argument of OptBound and so has to be declared before the records that nest it.
constexpr auto kBound = record<Bound>("SchemaNumericBoundManifest",
                                      std::array{
                                          field<&Bound::value, Prop>("value", P::Required),
                                          field<&Bound::inclusive, Bool>("inclusive", P::Default),
                                      });
using OptBound = Optional<Object<kBound>>;

using Rule = PropertySchemaManifestRule;
// Order matters here as well as names, since the array form has only positions to go by: required
// is at 0, numeric_min at 3 and enum_values at 13. A field inserted in the middle would shift
// those after it, and arrays written earlier would be read into the wrong members. The optional
// limits keep "no limit" apart from a limit of 0. Relations between fields, such as a minimum no
// greater than its maximum, are not expressed in this table.
constexpr auto kRule = record<Rule>(
    "PropertySchemaManifestRule",
    std::array{
        field<&Rule::required, Bool>("required", P::Default),
        field<&Rule::nullable, Bool>("nullable", P::Default),
        field<&Rule::types, List<Variant<SchemaValueType, kValueTypeNames>>>("types", P::Default),
        field<&Rule::numeric_min, OptBound>("numeric_min", P::Default),
        field<&Rule::numeric_max, OptBound>("numeric_max", P::Default),
        field<&Rule::string_min_bytes, OptU64, Rule>("string_min_bytes", P::Default),
        field<&Rule::string_max_bytes, OptU64, Rule>("string_max_bytes", P::Default),
        field<&Rule::bytes_min_len, OptU64, Rule>("bytes_min_len", P::Default),
        field<&Rule::bytes_max_len, OptU64, Rule>("bytes_max_len", P::Default),
        field<&Rule::array_min_items, OptU64, Rule>("array_min_items", P::Default),
        field<&Rule::array_max_items, OptU64, Rule>("array_max_items", P::Default),
        field<&Rule::map_min_entries, OptU64, Rule>("map_min_entries", P::Default),
        field<&Rule::map_max_entries, OptU64, Rule>("map_max_entries", P::Default),
        field<&Rule::enum_values, List<Prop>>("enum_values", P::Default),
    });

using StringRule = StringFieldSchemaManifestRule;
// Here enum_values is a list of plain strings, unlike the one in kRule, whose elements go through
// the Prop codec and so can be other kinds of value.
constexpr auto kStringRule = record<StringRule>(
    "StringFieldSchemaManifestRule", std::array{
                                         field<&StringRule::min_bytes, OptU64>("min_bytes", P::Default),
                                         field<&StringRule::max_bytes, OptU64>("max_bytes", P::Default),
                                         field<&StringRule::enum_values, List<String>>("enum_values", P::Default),
                                     });

using NumericRule = NumericFieldSchemaManifestRule;
// Both limits reuse the bound record, so each carries its own inclusive flag and one end can be
// open while the other is closed.
constexpr auto kNumericRule = record<NumericRule>("NumericFieldSchemaManifestRule",
                                                  std::array{
                                                      field<&NumericRule::min, OptBound>("min", P::Default),
                                                      field<&NumericRule::max, OptBound>("max", P::Default),
                                                      field<&NumericRule::finite, Bool>("finite", P::Default),
                                                  });

// The node-label constraint and the endpoint rules: the same three lists
// under two record names.
template <typename LabelRule>
constexpr auto label_rule(std::string_view name) {
  // LabelRule needs members with exactly these three names, or the instantiation does not compile.
  // A change to the list or its order reaches node label constraints and both edge endpoints at
  // once.
  return record<LabelRule>(name, std::array{
                                     field<&LabelRule::all_of, List<U32>>("all_of", P::Default),
                                     field<&LabelRule::any_of, List<U32>>("any_of", P::Default),
                                     field<&LabelRule::none_of, List<U32>>("none_of", P::Default),
                                 });
}
constexpr auto kLabelConstraint = label_rule<NodeLabelConstraintManifestRule>("NodeLabelConstraintManifestRule");
constexpr auto kEndpoint = label_rule<EndpointLabelManifestRule>("EndpointLabelManifestRule");

using DenseRule = DenseVectorSchemaManifestRule;
// Presence and dimension are separate fields: the record can hold a dimension with any of the
// three presence values, and a presence without a dimension.
constexpr auto kDenseRule = record<DenseRule>(
    "DenseVectorSchemaManifestRule", std::array{
                                         field<&DenseRule::presence, Presence>("presence", P::Default),
                                         field<&DenseRule::dimension, Optional<U32>>("dimension", P::Default),
                                     });

using SparseRule = SparseVectorSchemaManifestRule;
// The entry limits are 64-bit counts, while max_dimension_id is a 32-bit id, as the dense
// dimension is.
constexpr auto kSparseRule = record<SparseRule>(
    "SparseVectorSchemaManifestRule",
    std::array{
        field<&SparseRule::presence, Presence>("presence", P::Default),
        field<&SparseRule::min_entries, OptU64>("min_entries", P::Default),
        field<&SparseRule::max_entries, OptU64>("max_entries", P::Default),
        field<&SparseRule::max_dimension_id, Optional<U32>>("max_dimension_id", P::Default),
    });

using Validity = EdgeValiditySchemaManifestRule;
// The four limits are signed and optional, so a negative time can be written and a limit of 0
// stays distinct from none. The two flags are plain Bool fields and take their default when left
// out.
constexpr auto kValidity = record<Validity>(
    "EdgeValiditySchemaManifestRule",
    std::array{
        field<&Validity::require_valid_from_before_valid_to, Bool>("require_valid_from_before_valid_to", P::Default),
        field<&Validity::valid_from_min, Optional<I64>>("valid_from_min", P::Default),
        field<&Validity::valid_from_max, Optional<I64>>("valid_from_max", P::Default),
        field<&Validity::valid_to_min, Optional<I64>>("valid_to_min", P::Default),
        field<&Validity::valid_to_max, Optional<I64>>("valid_to_max", P::Default),
        field<&Validity::allow_open_ended_valid_to, Bool>("allow_open_ended_valid_to", P::Default),
    });

// The five identity fields and the two property fields, shared by both
// entry kinds (same positions, same JSON).
template <typename Entry>
constexpr auto entry_head() {
  // These seven fields take positions 0 to 6 of both entry kinds. Adding one here moves each field
  // that follows in kNodeEntry and kEdgeEntry, which changes the array form of both. Entry is a
  // template parameter because the member pointers have to belong to the entry type that the
  // record describes.
  return std::array{
      field<&Entry::schema_id, U64>("schema_id", P::Required),
      field<&Entry::revision, U64>("revision", P::Required),
      field<&Entry::label_id, U32>("label_id", P::Required),
      field<&Entry::created_at_ms, I64>("created_at_ms", P::Required),
      field<&Entry::updated_at_ms, I64>("updated_at_ms", P::Required),
      field<&Entry::additional_properties, Variant<AdditionalPropertiesManifest, kAdditionalNames>>(
          "additional_properties", P::Default),
      field<&Entry::properties, Map<Object<kRule>>>("properties", P::Default),
  };
}

using NodeEntry = NodeSchemaManifestEntry;
// The head comes first in concat, so key is at position 7 and sparse_vector at 11. The rules are
// optional objects, which keeps an absent rule apart from one that is present with its fields at
// their defaults.
constexpr auto kNodeEntry = record<NodeEntry>(
    "NodeSchemaManifestEntry",
    concat(entry_head<NodeEntry>(),
           std::array{
               field<&NodeEntry::key, Optional<Object<kStringRule>>>("key", P::Default),
               field<&NodeEntry::label_constraints, Optional<Object<kLabelConstraint>>>("label_constraints",
                                                                                        P::Default),
               field<&NodeEntry::weight, Optional<Object<kNumericRule>>>("weight", P::Default),
               field<&NodeEntry::dense_vector, Optional<Object<kDenseRule>>>("dense_vector", P::Default),
               field<&NodeEntry::sparse_vector, Optional<Object<kSparseRule>>>("sparse_vector", P::Default),
           }));

using EdgeEntry = EdgeSchemaManifestEntry;
// Also twelve fields, but after position 6 the layout differs from a node entry: weight is at 10
// here and at 9 there, so an array written for one kind cannot be read as the other.
// allow_self_loops is a plain Bool, with no separate state for "not given".
constexpr auto kEdgeEntry = record<EdgeEntry>(
    "EdgeSchemaManifestEntry",
    concat(entry_head<EdgeEntry>(),
           std::array{
               field<&EdgeEntry::from, Optional<Object<kEndpoint>>>("from", P::Default),
               field<&EdgeEntry::to, Optional<Object<kEndpoint>>>("to", P::Default),
               field<&EdgeEntry::allow_self_loops, Bool>("allow_self_loops", P::Default),
               field<&EdgeEntry::weight, Optional<Object<kNumericRule>>>("weight", P::Default),
               field<&EdgeEntry::validity, Optional<Object<kValidity>>>("validity", P::Default),
           }));

}  // namespace

// Writing goes through the same record that read_node_schema_entry uses, so field names and order
// cannot drift apart between the two directions.
void write_node_schema_entry(JsonWriter& w, const NodeSchemaManifestEntry& e) { Object<kNodeEntry>::write(w, e); }

void write_edge_schema_entry(JsonWriter& w, const EdgeSchemaManifestEntry& e) { Object<kEdgeEntry>::write(w, e); }

// Problems in the JSON come back in the JsonResult, which the caller has to check before using the
// entry.
JsonResult<NodeSchemaManifestEntry> read_node_schema_entry(const JsonValue& v) {
  return read_object<kNodeEntry>(v);
}

JsonResult<EdgeSchemaManifestEntry> read_edge_schema_entry(const JsonValue& v) {
  return read_object<kEdgeEntry>(v);
}

}  // namespace velstrand
