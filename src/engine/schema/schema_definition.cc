// Checks of a schema definition on its own (no stored data is looked at), and
// the operations that put a built entry into the manifest's schema lists.
#include "engine/schema/schema_definition.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/labels.h"
#include "manifest/json_writer.h"

namespace velstrand {

namespace {

// Judges a node or edge schema definition by itself and places finished entries in a manifest's
// schema lists. The node and edge validators run the shared property, label and numeric checks
// first to last and return at the first failure, so their order decides which message a caller
// sees. Checks borrowed from the manifest code report under its own prefix, held here, and are
// reworded before they leave. Both put operations go through one template that keeps the list at
// one entry per label, in label order, and keeps the next schema id ahead of the ids in use.
constexpr std::string_view kManifestPrefix = "invalid schema manifest: ";

template <typename... Args>
EngineError schema_error(fmt::format_string<Args...> f, Args&&... args) {
  return EngineError::invalid_operation("invalid schema: " +
                                        fmt::format(f, std::forward<Args>(args)...));
}

// Compares only when both ends are set, so a one-sided bound passes. Equal ends pass too: min 5
// with max 5 admits exactly one value.
template <typename T>
Result<void> check_min_max(std::string_view section, const std::optional<T>& min,
                           const std::optional<T>& max) {
  if (min && max && *min > *max) return Err(schema_error("{} min exceeds max", section));
  return {};
}

// Adapter for manifest-side checks: success passes through, a failure is reworded into the schema
// form used by the rest of this code.
Result<void> mapped(Result<void> r) {
  if (!r) return Err(manifest_error_to_schema_error(std::move(r).error()));
  return {};
}

// Bounds first, then the number of enum values, then their total size. The count is capped before
// the loop so that the work of serializing is bounded.
Result<void> validate_key_rule(const StringFieldSchemaManifestRule& key) {
  static constexpr std::string_view kSection = "node schema key";
  VS_TRY(check_min_max(kSection, key.min_bytes, key.max_bytes));
  if (key.enum_values.size() > kMaxSchemaEnumValues) {
    return Err(schema_error("{} enum has too many values", kSection));
  }
  size_t total = 0;
  for (const std::string& s : key.enum_values) {
    // Each value is measured as the JSON text it becomes, not by its raw length, so characters
    // that need escaping count for more. A string the writer cannot express is refused here.
    JsonWriter w(JsonLayout::Compact);
    w.string_value(s);
    if (w.error()) return Err(schema_error("{} enum value cannot serialize: {}", kSection, *w.error()));
    size_t n = w.text().size();
    // Saturates instead of wrapping; a wrapped sum could come out small and slip under the limit
    // tested after the loop.
    total = total > SIZE_MAX - n ? SIZE_MAX : total + n;
  }
  if (total > kMaxSchemaEnumLiteralBytes) {
    return Err(schema_error("{} enum literals exceed {} bytes", kSection, kMaxSchemaEnumLiteralBytes));
  }
  return {};
}

// Each range must be ordered in itself; the later checks then look for combinations of settings
// that no edge could satisfy.
Result<void> validate_validity_rule(const EdgeValiditySchemaManifestRule& r) {
  VS_TRY(check_min_max("edge validity valid_from", r.valid_from_min, r.valid_from_max));
  VS_TRY(check_min_max("edge validity valid_to", r.valid_to_min, r.valid_to_max));
  if (r.require_valid_from_before_valid_to) {
    // An unset bound stands for the end of the int64 range. The rule can be met only if the
    // earliest start lies before the latest end: 9 and 10 pass, while 10 and 10 are refused
    // because the comparison is strict.
    int64_t from_min = r.valid_from_min.value_or(std::numeric_limits<int64_t>::min());
    int64_t to_max = r.valid_to_max.value_or(std::numeric_limits<int64_t>::max());
    if (from_min >= to_max) {
      return Err(schema_error(
          "{} requires valid_from before valid_to but valid_from_min is not less than valid_to_max",
          "edge schema validity"));
    }
  }
  // An unset valid_to_min never equals the maximum, so only an explicit one is caught. With that
  // minimum, the sole valid_to left would be the open-ended one that the rule forbids.
  if (!r.allow_open_ended_valid_to && r.valid_to_min == std::numeric_limits<int64_t>::max()) {
    return Err(schema_error("{} forbids open-ended valid_to but valid_to_min is i64::MAX",
                            "edge schema validity"));
  }
  return {};
}

// Inserts or replaces by label. The overflow test comes before the list is touched, so a refused
// entry leaves both the list and next_schema_id as they were.
template <typename Entry>
Result<void> put_entry(ManifestState& state, std::vector<Entry>& list, Entry entry) {
  auto same_label = [&](const Entry& e) { return e.label_id == entry.label_id; };
  bool replacing = std::any_of(list.begin(), list.end(), same_label);
  if (!replacing) {
    // Adding 1 to this id below would wrap to 0, which would make the counter useless as an upper
    // bound.
    if (entry.schema_id == std::numeric_limits<uint64_t>::max()) {
      return Err(next_schema_id_overflow_error());
    }
    // Raises the counter and never lowers it: with next_schema_id 5, an entry with id 7 moves it
    // to 8, and one with id 3 leaves it at 5. A replacement skips this step.
    state.next_schema_id = std::max(state.next_schema_id, entry.schema_id + 1);
  }
  // Must run before the entry is moved, because same_label reads the label id through a reference
  // to it.
  std::erase_if(list, same_label);
  list.push_back(std::move(entry));
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.label_id < b.label_id; });
  return {};
}

}  // namespace

EngineError manifest_error_to_schema_error(EngineError error) {
  if (!error.is(EngineErrorKind::ManifestError)) return error;
  std::string_view text = error.message();
  if (text.starts_with(kManifestPrefix)) {
    text.remove_prefix(kManifestPrefix.size());
    return EngineError::invalid_operation(fmt::format("invalid schema: {}", text));
  }
  return EngineError::invalid_operation(std::string(text));
}

// The count is checked before the loop, then each property is checked in full before the next, so
// the first bad property in map order is the one reported. Key length is in bytes, so a non-ASCII
// key reaches the limit with fewer characters.
Result<void> validate_property_rules(std::string_view section,
                                     const PropertySchemaManifestMap& properties) {
  if (properties.size() > kMaxSchemaProperties) {
    return Err(schema_error("{} has too many properties", section));
  }
  for (const auto& [key, rule] : properties) {
    if (key.empty()) return Err(schema_error("{} property key must not be empty", section));
    if (key.size() > kMaxSchemaPropertyKeyBytes) {
      return Err(schema_error("{} property key '{}' exceeds {} UTF-8 bytes", section, key,
                              kMaxSchemaPropertyKeyBytes));
    }
    VS_TRY(mapped(validate_numeric_bound_pair(section, rule.numeric_min, rule.numeric_max)));
    if (size_bounds_inverted(rule)) return Err(schema_error("{} min exceeds max", section));
    VS_TRY(mapped(validate_enum_values(section, rule.enum_values)));
  }
  return {};
}

// An empty list is valid. Names are compared as exact text, since no tokens have been assigned at
// this stage.
Result<void> validate_label_name_list(std::string_view section,
                                      const std::vector<std::string>& names) {
  if (names.size() > kMaxSchemaLabelListIds) {
    return Err(schema_error("{} references too many labels", section));
  }
  // Holds views into the names argument, so the strings are not copied; the set must not outlive
  // that vector.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& name : names) {
    if (auto ok = validate_label_token_name(name); !ok) {
      return Err(schema_error("{}: {}", section, ok.error().to_string()));
    }
    if (!seen.insert(name).second) {
      return Err(schema_error("{} contains duplicate label '{}'", section, name));
    }
  }
  return {};
}

// A name in both lists would make a rule that no label set can meet. Only these two lists are
// compared; any_of takes no part.
Result<void> check_required_and_forbidden_labels(std::string_view section,
                                                 const std::vector<std::string>& all_of,
                                                 const std::vector<std::string>& none_of) {
  for (const std::string& name : none_of) {
    if (std::find(all_of.begin(), all_of.end(), name) != all_of.end()) {
      return Err(schema_error("{} requires and forbids label '{}'", section, name));
    }
  }
  return {};
}

// Each list is checked alone first, which also caps their sizes before the pairwise search at the
// end. Node label constraints use this as well as edge endpoints.
Result<void> validate_endpoint_label_rule(std::string_view section, const SchemaLabelNames& rule) {
  VS_TRY(validate_label_name_list(section, rule.all_of));
  VS_TRY(validate_label_name_list(section, rule.any_of));
  VS_TRY(validate_label_name_list(section, rule.none_of));
  return check_required_and_forbidden_labels(section, rule.all_of, rule.none_of);
}

Result<void> validate_numeric_field_rule(std::string_view section,
                                         const NumericFieldSchemaManifestRule& rule) {
  return mapped(validate_numeric_bound_pair(section, rule.min, rule.max));
}

Result<void> validate_node_schema(const NodeSchemaSpec& spec) {
  VS_TRY(validate_property_rules("node schema", spec.properties));
  if (spec.key) VS_TRY(validate_key_rule(*spec.key));
  if (spec.label_constraints) {
    VS_TRY(validate_endpoint_label_rule("node schema label constraint", *spec.label_constraints));
  }
  if (spec.weight) VS_TRY(validate_numeric_field_rule("node schema weight", *spec.weight));
  if (spec.dense_vector && spec.dense_vector->dimension) {
    // Kept at 64 bits so that a value too large for the stored 32-bit field is still visible here.
    // 4294967296 would become 0 if it were narrowed before this test.
    uint64_t d = *spec.dense_vector->dimension;
    if (d == 0) return Err(schema_error("{} must be nonzero", "node dense vector dimension"));
    if (d > kMaxSchemaDenseDimension) {
      return Err(schema_error("node dense vector dimension exceeds u32::MAX"));
    }
  }
  if (spec.sparse_vector) {
    // An unset maximum does not compare equal to 0 and passes; only an explicit 0 is refused.
    if (spec.sparse_vector->max_entries == 0u) {
      return Err(schema_error("{} must be nonzero", "node sparse vector max_entries"));
    }
    VS_TRY(check_min_max("node sparse vector entries", spec.sparse_vector->min_entries,
                         spec.sparse_vector->max_entries));
  }
  return {};
}

// Both endpoint rules are optional and are checked separately, so from and to may name the same
// labels. The self-loop flag needs no check, as either value is valid.
Result<void> validate_edge_schema(const EdgeSchemaSpec& spec) {
  VS_TRY(validate_property_rules("edge schema", spec.properties));
  if (spec.from) VS_TRY(validate_endpoint_label_rule("edge schema from endpoint", *spec.from));
  if (spec.to) VS_TRY(validate_endpoint_label_rule("edge schema to endpoint", *spec.to));
  if (spec.weight) VS_TRY(validate_numeric_field_rule("edge schema weight", *spec.weight));
  if (spec.validity) VS_TRY(validate_validity_rule(*spec.validity));
  return {};
}

Result<void> put_node_schema_entry(ManifestState& state, NodeSchemaManifestEntry entry) {
  return put_entry(state, state.node_schemas, std::move(entry));
}

Result<void> put_edge_schema_entry(ManifestState& state, EdgeSchemaManifestEntry entry) {
  return put_entry(state, state.edge_schemas, std::move(entry));
}

// The two revision errors are plain functions without arguments so that the entry builder can take
// the matching one as a pointer and call it only when a revision is at its limit.
EngineError node_schema_revision_overflow() {
  return schema_error("node schema revision would overflow");
}
EngineError edge_schema_revision_overflow() {
  return schema_error("edge schema revision would overflow");
}
EngineError next_schema_id_overflow_error() {
  return schema_error("next schema ID would overflow");
}

}  // namespace velstrand
