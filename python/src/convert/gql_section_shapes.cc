/*
 * Turns a property map into a dict whose keys and their order come from a static table.
 * gql_section_to_py walks the table, looks each key up in the map and hands a found value to
 * shaped_value. Where the table names a nested shape, shaped_value and shaped_item lead back to
 * gql_section_to_py with that shape, so this recursion goes only as deep as the tables nest. The
 * tables point at one another, so an inner shape must be declared before the table that uses it.
 */
#include "convert/gql_section_shapes.h"

#include <vector>

#include "convert/prop_to_py.h"
#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

constexpr GqlSectionKey kSchemaStatsKeys[] = {
    {"operation"},       {"targets_checked"}, {"targets_published"}, {"targets_dropped"}, {"checked_records"},
    {"violation_count"}, {"truncated"},       {"scan_limit_hit"},    {"elapsed_us"},      {"warnings"},
};

constexpr GqlSectionKey kIndexStatsKeys[] = {
    {"operation"}, {"indexes_ensured"}, {"indexes_dropped"}, {"indexes_returned"}, {"elapsed_us"}, {"warnings"},
};

// graph_row_target gets its place here even when the map lacks it: the key goes in with None, and
// storing a value under an existing dict key later keeps its position.
constexpr GqlSectionKey kReadPrefixKeys[] = {
    {"graph_row_target"}, {"internal_columns"}, {"target_aliases"}, {"expression_columns"},
};
constexpr GqlSectionShape kReadPrefixShape{kReadPrefixKeys};

constexpr GqlSectionKey kOperationKeys[] = {{"op"}, {"target_alias"}, {"row_multiplicity"}, {"detail"}};
constexpr GqlSectionShape kOperationShape{kOperationKeys};

constexpr GqlSectionKey kReturnPlanKeys[] = {
    {"columns"}, {"order_items"}, {"skip"}, {"limit"}, {"post_commit_hydration"},
};
constexpr GqlSectionShape kReturnPlanShape{kReturnPlanKeys};

constexpr GqlSectionKey kMutationPlanKeys[] = {
    {"read_prefix", &kReadPrefixShape},
    {"operations", &kOperationShape},
    {"return_plan", &kReturnPlanShape},
    {"would_create_node_labels"},
    {"would_create_edge_labels"},
    {"uses_transaction_snapshot"},
    {"uses_write_txn"},
    {"replacement_adapters"},
    {"atomic_commit"},
};

constexpr GqlSectionKey kSchemaTargetKeys[] = {{"target_kind"}, {"label"}, {"action"}};
constexpr GqlSectionShape kSchemaTargetShape{kSchemaTargetKeys};

constexpr GqlSectionKey kSchemaOptionKeys[] = {{"max_violations"}, {"chunk_size"}, {"scan_limit"}};
constexpr GqlSectionShape kSchemaOptionShape{kSchemaOptionKeys};

constexpr GqlSectionKey kSchemaPlanKeys[] = {
    {"operation"},
    {"targets", &kSchemaTargetShape},
    {"replaces_entire_catalog"},
    {"publishes_manifest"},
    {"validates_existing_data"},
    {"uses_core_write_queue"},
    {"side_effect_free"},
    {"options", &kSchemaOptionShape},
};

constexpr GqlSectionKey kIndexFieldKeys[] = {{"source"}, {"key"}, {"field"}};
constexpr GqlSectionShape kIndexFieldShape{kIndexFieldKeys};

constexpr GqlSectionKey kIndexTargetKeys[] = {
    {"target_kind"}, {"label"}, {"fields", &kIndexFieldShape}, {"kind"}, {"action"}, {"compound"},
};
constexpr GqlSectionShape kIndexTargetShape{kIndexTargetKeys};

constexpr GqlSectionKey kIndexPlanKeys[] = {
    {"operation"},
    {"targets", &kIndexTargetShape},
    {"uses_core_write_queue"},
    {"publishes_manifest"},
    {"creates_labels"},
    {"schedules_background_build"},
    {"drops_index_data_async"},
    {"side_effect_free"},
};

// An item that is not a map cannot take a shape, so it gets the plain conversion instead of
// failing.
PyResult<PyRef> shaped_item(const PropValue& v, const GqlSectionShape& shape) {
  if (v.tag() == PropTag::Map) return gql_section_to_py(v.as_map(), shape);
  return prop_value_to_py(v);
}

// Applies the nested shape to a lone value or to each item of an array. Under "targets", an array
// of two maps becomes a list of two shaped dicts; under "options", a single map becomes one dict.
PyResult<PyRef> shaped_value(const PropValue& v, const GqlSectionShape* nested) {
  if (nested == nullptr || v.tag() != PropTag::Array) return nested ? shaped_item(v, *nested) : prop_value_to_py(v);
  std::vector<PyRef> items;
  for (const PropValue& item : v.as_array()) items.push_back(PY_TRY(shaped_item(item, *nested)));
  return list_from_objects(std::move(items));
}

}  // namespace

// Each span only views its key array and does not own it, so the arrays have to be static
// constants that live as long as these shapes.
const GqlSectionShape kGqlSchemaStatsShape{kSchemaStatsKeys};
const GqlSectionShape kGqlIndexStatsShape{kIndexStatsKeys};
const GqlSectionShape kGqlMutationPlanShape{kMutationPlanKeys};
const GqlSectionShape kGqlSchemaPlanShape{kSchemaPlanKeys};
const GqlSectionShape kGqlIndexPlanShape{kIndexPlanKeys};

PyResult<PyRef> gql_section_to_py(const PropMap& section, const GqlSectionShape& shape) {
  PyRef d = PY_TRY(new_dict());
  for (const GqlSectionKey& k : shape.keys) {
    auto it = section.find(k.key);
    PY_TRY(set_key_object(d.get(), k.key, it == section.end() ? py_none() : shaped_value(it->second, k.nested)));
  }
  return d;
}

}  // namespace velstrand::py
