// The durable form of node and edge schemas: the entries of the manifest's
// `node_schemas` and `edge_schemas` lists and the rule records nested in them.
#include "manifest/schema_manifest.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <cmath>

#include "manifest/manifest_json.h"
#include "manifest/manifest_state.h"
#include "manifest/prop_value_json.h"
#include "util/saturating.h"

namespace velstrand {

// Compares stored schema rules and checks that the schema entries of a manifest are sound. The
// main check settles the catalogue version first, then collects the known label ids, then walks
// the node entries and after them the edge entries. Each entry passes a shared head check before
// the rules of its own kind. One set of schema ids serves both walks, while target labels are
// tracked for each side apart. The state is only read, and the first error ends the run.
bool SchemaNumericBoundManifest::operator==(const SchemaNumericBoundManifest& o) const {
  return inclusive == o.inclusive && prop_values_identical(value, o.value);
}

// Enum values compare in list order, so the same values in another order make two rules differ.
// The sizes must match before the loop, which uses one index for both lists.
bool PropertySchemaManifestRule::operator==(const PropertySchemaManifestRule& o) const {
  if (enum_values.size() != o.enum_values.size()) return false;
  for (size_t i = 0; i < enum_values.size(); ++i) {
    if (!prop_values_identical(enum_values[i], o.enum_values[i])) return false;
  }
  // The cast selects the comparison of the base class for the size bounds; without it this
  // operator would call itself without end.
  return required == o.required && nullable == o.nullable && types == o.types &&
         numeric_min == o.numeric_min && numeric_max == o.numeric_max &&
         static_cast<const PropertySizeBounds&>(*this) == o;
}

bool size_bounds_inverted(const PropertySizeBounds& bounds) {
  // Each pair holds two member pointers, so one loop serves all four measures. A new measure must
  // be added to this list to be checked.
  for (const PropertySizeBoundPair& p : {kStringByteBounds, kByteLengthBounds, kArrayItemBounds, kMapEntryBounds}) {
    const std::optional<uint64_t>& min = bounds.*p.min;
    const std::optional<uint64_t>& max = bounds.*p.max;
    // An unset side leaves the range open, and equal bounds pass: min 4 with max 4 fixes the size
    // at 4.
    if (min && max && *min > *max) return true;
  }
  return false;
}

namespace {

using IdSet = absl::flat_hash_set<LabelId>;

template <typename... Args>
EngineError manifest_fault(fmt::format_string<Args...> f, Args&&... args) {
  return EngineError::manifest("invalid schema manifest: " +
                               fmt::format(f, std::forward<Args>(args)...));
}

// Descends into arrays and maps, so a NaN inside a nested list is found as well as one at the top.
bool contains_non_finite_float(const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Float: return !std::isfinite(v.as_float());
    case PropTag::Array:
      for (const auto& item : v.as_array()) {
        if (contains_non_finite_float(item)) return true;
      }
      return false;
    case PropTag::Map:
      for (const auto& [k, item] : v.as_map()) {
        if (contains_non_finite_float(item)) return true;
      }
      return false;
    default: return false;
  }
}

// Exact order of a finite double and an integer given as 128 bits.
int compare_float_int(double d, __int128 n) {
  // |d| >= 2^64 lies beyond every 64-bit integer.
  if (d >= 18446744073709551616.0) return 1;
  if (d <= -18446744073709551616.0) return -1;
  double whole = std::trunc(d);  // exact, and fits 128 bits
  auto w = static_cast<__int128>(whole);
  // Truncation goes towards zero, and the order still holds below zero: -2.5 against -3 compares
  // -2 with -3 and gives 1, while -2.5 against -2 ties here and the fraction -0.5 gives -1.
  if (w != n) return w < n ? -1 : 1;
  double frac = d - whole;  // exact
  return frac > 0 ? 1 : (frac < 0 ? -1 : 0);
}

// -1, 0, 1 by exact numeric value across Int, UInt and finite Float (the
// integer 1, the unsigned 1 and the float 1.0 are equal); none when either
// value is no finite number.
std::optional<int> compare_numeric_exact(const PropValue& a, const PropValue& b) {
  // This also rules out NaN, so the plain < and > on two floats below give a full order.
  if (!is_finite_numeric_scalar(a) || !is_finite_numeric_scalar(b)) return std::nullopt;
  // Meant for Int and UInt only; the float cases are split off before it is used. 128 signed bits
  // hold both 64-bit ranges, so Int -1 sorts below the largest UInt instead of wrapping.
  auto as_int = [](const PropValue& v) -> __int128 {
    return v.tag() == PropTag::Int ? static_cast<__int128>(v.as_int())
                                   : static_cast<__int128>(v.as_uint());
  };
  bool fa = a.tag() == PropTag::Float;
  bool fb = b.tag() == PropTag::Float;
  if (fa && fb) {
    double x = a.as_float(), y = b.as_float();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (fa) return compare_float_int(a.as_float(), as_int(b));
  // Here b is the float, so the helper sees the operands swapped and its sign is turned round: a =
  // 3 and b = 3.5 gives 1 from the helper and -1 from here.
  if (fb) return -compare_float_int(b.as_float(), as_int(a));
  __int128 x = as_int(a), y = as_int(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Serves byte counts, entry counts and signed times alike. Equal bounds pass, and a missing bound
// never fails.
template <typename T>
Result<void> check_min_max(std::string_view subject, const std::optional<T>& min,
                           const std::optional<T>& max) {
  if (min && max && *min > *max) return Err(manifest_fault("{} min exceeds max", subject));
  return {};
}

Result<void> validate_schema_property_rules(std::string_view subject,
                                            const PropertySchemaManifestMap& props) {
  if (props.size() > kMaxSchemaProperties) {
    return Err(manifest_fault("{} has too many properties", subject));
  }
  for (const auto& [key, rule] : props) {
    if (key.empty()) {
      return Err(EngineError::manifest(
          fmt::format("invalid schema: {} property key must not be empty", subject)));
    }
    if (key.size() > kMaxSchemaPropertyKeyBytes) {
      return Err(EngineError::manifest(fmt::format("invalid schema: {} property key '{}' exceeds {} UTF-8 bytes",
                                                   subject, key, kMaxSchemaPropertyKeyBytes)));
    }
    // The errors from these three checks name the subject, such as "node schema", but not the
    // property key.
    VS_TRY(validate_numeric_bound_pair(subject, rule.numeric_min, rule.numeric_max));
    if (size_bounds_inverted(rule)) return Err(manifest_fault("{} min exceeds max", subject));
    VS_TRY(validate_enum_values(subject, rule.enum_values));
  }
  return {};
}

// The ids are looked up among the node labels even for edge endpoint rules, because an endpoint is
// a node. Repeated ids within one list are accepted.
Result<void> validate_schema_label_list(std::string_view subject, std::string_view list_name,
                                        const std::vector<LabelId>& ids, const IdSet& node_ids) {
  if (ids.size() > kMaxSchemaLabelListIds) {
    return Err(manifest_fault("{}.{} references too many labels", subject, list_name));
  }
  for (LabelId id : ids) {
    // Tested before the lookup so that the reserved id gets its own message.
    if (id == 0) return Err(manifest_fault("{}.{} uses reserved label_id 0", subject, list_name));
    if (!node_ids.contains(id)) {
      return Err(manifest_fault("{}.{} references missing node label_id {}", subject, list_name, id));
    }
  }
  return {};
}

Result<void> check_requires_and_forbids(std::string_view subject,
                                        const std::vector<LabelId>& all_of,
                                        const std::vector<LabelId>& none_of) {
  if (all_of.empty()) return {};
  for (LabelId id : none_of) {
    // The caller has already capped both lists at 64 ids, so this nested search makes at most 4096
    // comparisons.
    if (std::find(all_of.begin(), all_of.end(), id) != all_of.end()) {
      return Err(manifest_fault("{} requires and forbids label_id {}", subject, id));
    }
  }
  return {};
}

// A template because node label constraints and edge endpoint rules are separate types with the
// same three lists. The lists are checked one by one before they are compared with each other.
template <typename Rule>
Result<void> validate_label_rule(std::string_view subject, const Rule& rule,
                                 const IdSet& node_ids) {
  VS_TRY(validate_schema_label_list(subject, "all_of", rule.all_of, node_ids));
  VS_TRY(validate_schema_label_list(subject, "any_of", rule.any_of, node_ids));
  VS_TRY(validate_schema_label_list(subject, "none_of", rule.none_of, node_ids));
  return check_requires_and_forbids(subject, rule.all_of, rule.none_of);
}

Result<void> check_schema_target_label(std::string_view subject, LabelId label_id,
                                       const IdSet& ids, std::string_view map_name) {
  if (label_id == 0) return Err(manifest_fault("{} uses reserved label_id 0", subject));
  if (!ids.contains(label_id)) {
    return Err(manifest_fault("{} label_id {} is missing from {}", subject, label_id, map_name));
  }
  return {};
}

// Writes the entry only to measure it and then drops the text. An entry of exactly
// kMaxSchemaEntryJsonBytes still passes.
template <typename Entry, typename Write>
Result<void> check_entry_size(std::string_view subject, const Entry& entry, Write&& write) {
  JsonWriter w(JsonLayout::Compact, 128);
  write(w, entry);
  // The error comes before the size, since the length of a failed write says nothing about the
  // entry.
  if (w.error()) return Err(manifest_fault("{} entry cannot serialize: {}", subject, *w.error()));
  if (w.text().size() > kMaxSchemaEntryJsonBytes) {
    return Err(manifest_fault("{} entry exceeds {} bytes", subject, kMaxSchemaEntryJsonBytes));
  }
  return {};
}

// What node and edge schema entries are checked for alike (`side` is "node"
// or "edge"): their JSON size, a schema id used once, a known target label
// that no other entry of the side targets, and sound property rules.
template <typename Entry, typename Write>
Result<void> check_schema_entry_head(std::string_view side, const Entry& e, Write&& write,
                                     const IdSet& label_ids,
                                     absl::flat_hash_set<uint64_t>& schema_ids, IdSet& targets) {
  const std::string subject = fmt::format("{} schema", side);
  VS_TRY(check_entry_size(subject, e, write));
  // The insert reports false for an id already seen. The caller passes the same set for both
  // sides, so a node entry and an edge entry cannot both use id 3.
  if (!schema_ids.insert(e.schema_id).second) {
    return Err(manifest_fault("duplicate schema id {}", e.schema_id));
  }
  VS_TRY(check_schema_target_label(subject + " target", e.label_id, label_ids,
                                   fmt::format("{}_label_tokens", side)));
  // This set belongs to one side, so node label 2 and edge label 2 may each have a schema.
  if (!targets.insert(e.label_id).second) {
    return Err(manifest_fault("duplicate {} target label_id {}", subject, e.label_id));
  }
  return validate_schema_property_rules(subject, e.properties);
}

// An enum value's compact JSON literal length, or why it cannot be written.
using EnumLiteral = std::expected<size_t, std::string>;

// The checks every enum list passes: at most kMaxSchemaEnumValues values,
// each with a literal (`literal` may also refuse a value outright), their
// literals at most kMaxSchemaEnumLiteralBytes together.
template <typename Value, typename Literal>
Result<void> check_enum_literals(std::string_view subject, std::span<const Value> values,
                                 Literal&& literal) {
  if (values.size() > kMaxSchemaEnumValues) {
    return Err(manifest_fault("{} enum has too many values", subject));
  }
  size_t total = 0;
  for (const Value& v : values) {
    // Two kinds of failure meet here: VS_TRY passes on a refusal that already has its full
    // message, while the inner expected carries a writer's error that is worded below.
    EnumLiteral size = VS_TRY(literal(v));
    if (!size) return Err(manifest_fault("{} enum value cannot serialize: {}", subject, size.error()));
    // Saturating, so a huge sum stays above the limit instead of wrapping round to a small number
    // that would pass.
    total = saturating_add(total, *size);
  }
  // Tested after the loop, so a value that cannot be written is reported ahead of an oversized
  // total.
  if (total > kMaxSchemaEnumLiteralBytes) {
    return Err(manifest_fault("{} enum literals exceed {} bytes", subject, kMaxSchemaEnumLiteralBytes));
  }
  return {};
}

Result<void> validate_key_rule(const StringFieldSchemaManifestRule& key) {
  static constexpr std::string_view kSubject = "node schema key";
  VS_TRY(check_min_max(kSubject, key.min_bytes, key.max_bytes));
  return check_enum_literals(kSubject, std::span<const std::string>(key.enum_values),
                             [](const std::string& s) -> Result<EnumLiteral> {
                               JsonWriter w(JsonLayout::Compact);
                               // The measured length includes the quotes and any escapes: the key
                               // ab counts as 4 bytes, not 2.
                               w.string_value(s);
                               if (w.error()) return EnumLiteral(std::unexpected(*w.error()));
                               return EnumLiteral(w.text().size());
                             });
}

Result<void> validate_validity_rule(const EdgeValiditySchemaManifestRule& r) {
  // Each end of the interval must be a sound range by itself before the two are weighed against
  // each other.
  VS_TRY(check_min_max("edge validity valid_from", r.valid_from_min, r.valid_from_max));
  VS_TRY(check_min_max("edge validity valid_to", r.valid_to_min, r.valid_to_max));
  if (r.require_valid_from_before_valid_to) {
    // A missing bound becomes the widest int64 value. The smallest start against the largest end
    // is the best chance of a valid pair, so if that fails no interval can pass: 100 against 100
    // fails, 100 against 101 passes.
    int64_t from_min = r.valid_from_min.value_or(INT64_MIN);
    int64_t to_max = r.valid_to_max.value_or(INT64_MAX);
    if (from_min >= to_max) {
      return Err(manifest_fault(
          "{} requires valid_from before valid_to but valid_from_min is not less than valid_to_max",
          "edge schema validity"));
    }
  }
  // A minimum of INT64_MAX leaves the open-ended value as the only one possible, so forbidding it
  // would leave none. An unset minimum compares unequal and passes.
  if (!r.allow_open_ended_valid_to && r.valid_to_min == INT64_MAX) {
    return Err(manifest_fault(
        "{} forbids open-ended valid_to but valid_to_min is i64::MAX", "edge schema validity"));
  }
  return {};
}

}  // namespace

// Bool does not count as a number here. Integers are finite by nature, so only Float needs the
// extra test.
bool is_finite_numeric_scalar(const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Int:
    case PropTag::UInt: return true;
    case PropTag::Float: return std::isfinite(v.as_float());
    default: return false;
  }
}

Result<void> validate_numeric_bound_pair(std::string_view subject,
                                         const std::optional<SchemaNumericBoundManifest>& min,
                                         const std::optional<SchemaNumericBoundManifest>& max) {
  // Takes pointers so that the optionals are not copied. Each given bound is checked even when the
  // other is missing.
  for (const auto* b : {&min, &max}) {
    if (*b && (!is_finite_numeric_scalar((*b)->value) || contains_non_finite_float((*b)->value))) {
      return Err(manifest_fault("{} numeric bound must be a finite numeric scalar", subject));
    }
  }
  if (min && max) {
    auto order = compare_numeric_exact(min->value, max->value);
    if (!order) return Err(manifest_fault("{} numeric bounds must be finite numeric values", subject));
    // Equal ends leave one value, which needs both ends inclusive: 1 to 1.0 passes when both are
    // and fails otherwise. The test is by numeric order only, so 1 to 2 with both ends exclusive
    // passes although no integer lies between.
    if (*order > 0 || (*order == 0 && !(min->inclusive && max->inclusive))) {
      return Err(manifest_fault("{} numeric bounds define an empty range", subject));
    }
  }
  return {};
}

Result<void> validate_enum_values(std::string_view subject, std::span<const PropValue> values) {
  return check_enum_literals(subject, values, [subject](const PropValue& v) -> Result<EnumLiteral> {
    // Refused before writing, because the JSON writer would turn such a float into null without an
    // error.
    if (contains_non_finite_float(v)) {
      return Err(manifest_fault("{} enum contains a non-finite float", subject));
    }
    auto text = prop_value_json_compact(v);
    if (!text) return EnumLiteral(std::unexpected(std::move(text).error()));
    // The text is the tagged form, so variant names and braces count towards the total as well as
    // the value.
    return EnumLiteral(text->size());
  });
}

Result<void> validate_schema_manifest_entries(const ManifestState& state) {
  bool empty = state.node_schemas.empty() && state.edge_schemas.empty();
  // Version 0 is accepted only while both schema lists are empty, and nothing else is checked
  // then.
  if (state.schema_catalog_version == 0) {
    if (empty) return {};
    return Err(manifest_fault("schema_catalog_version 0 cannot contain schema entries"));
  }
  if (state.schema_catalog_version != kSchemaCatalogVersion) {
    return Err(manifest_fault("unsupported schema catalog version {}", state.schema_catalog_version));
  }

  // The token maps are keyed by name, so their ids are gathered into sets for lookup by id.
  IdSet node_ids, edge_ids;
  for (const auto& [name, id] : state.node_label_tokens) node_ids.insert(id);
  for (const auto& [name, id] : state.edge_label_tokens) edge_ids.insert(id);
  // Lives outside both loops so that ids stay unique across node and edge entries.
  absl::flat_hash_set<uint64_t> schema_ids;
  IdSet node_targets, edge_targets;

  for (const auto& e : state.node_schemas) {
    VS_TRY(check_schema_entry_head("node", e, write_node_schema_entry, node_ids, schema_ids,
                                   node_targets));
    if (e.key) VS_TRY(validate_key_rule(*e.key));
    if (e.label_constraints) {
      VS_TRY(validate_label_rule("node schema label_constraints", *e.label_constraints, node_ids));
    }
    if (e.weight) VS_TRY(validate_numeric_bound_pair("node schema weight", e.weight->min, e.weight->max));
    // Comparing the optional with 0u is true only for a zero that is set; a missing dimension
    // passes.
    if (e.dense_vector && e.dense_vector->dimension == 0u) {
      return Err(manifest_fault("node dense vector dimension must be nonzero"));
    }
    if (e.sparse_vector) {
      // A maximum of zero is refused whatever the minimum is, while a minimum of zero is allowed.
      if (e.sparse_vector->max_entries == 0u) {
        return Err(manifest_fault("node sparse vector max_entries must be nonzero"));
      }
      VS_TRY(check_min_max("node sparse vector entries", e.sparse_vector->min_entries,
                           e.sparse_vector->max_entries));
    }
  }

  for (const auto& e : state.edge_schemas) {
    // The target label is looked up among the edge labels, unlike the endpoint lists below, which
    // hold node labels.
    VS_TRY(check_schema_entry_head("edge", e, write_edge_schema_entry, edge_ids, schema_ids,
                                   edge_targets));
    if (e.from) VS_TRY(validate_label_rule("edge schema from endpoint", *e.from, node_ids));
    if (e.to) VS_TRY(validate_label_rule("edge schema to endpoint", *e.to, node_ids));
    if (e.weight) VS_TRY(validate_numeric_bound_pair("edge schema weight", e.weight->min, e.weight->max));
    if (e.validity) VS_TRY(validate_validity_rule(*e.validity));
  }
  return {};
}

}  // namespace velstrand
