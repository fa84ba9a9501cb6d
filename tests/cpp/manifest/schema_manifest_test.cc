/*
 * Runs the schema entry validator over a table of small changes to one valid manifest state and
 * compares the exact error text. A case calls its mutation on a new base_state(), so the change it
 * makes is what decides the outcome, and an empty message means the state must pass. Many cases
 * come in pairs on either side of a limit, with sizes computed to the byte. A second test calls
 * the shared numeric and enum checks directly with a subject text of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "manifest/manifest_state.h"
#include "manifest/schema_manifest.h"
#include "manifest_fixtures.h"

namespace velstrand {
namespace schema_manifest_test {

// Node labels 1..3, edge labels 1 and 4; one node and one edge schema.
ManifestState base_state() {
  ManifestState s = fresh_manifest_state(std::nullopt);
  // Label 4 is an edge label and not a node label, while 2 and 3 are node labels and not edge
  // labels. Cases use these ids to show that a lookup goes to the right token map.
  s.node_label_tokens = {{"a", 1}, {"b", 2}, {"c", 3}};
  s.edge_label_tokens = {{"e", 1}, {"f", 4}};
  s.next_node_label_id = 4;
  s.next_edge_label_id = 5;
  NodeSchemaManifestEntry node;
  node.schema_id = 1;
  node.revision = 1;
  node.label_id = 1;
  node.properties["p"] = PropertySchemaManifestRule{};
  s.node_schemas.push_back(node);
  EdgeSchemaManifestEntry edge;
  edge.schema_id = 2;
  edge.revision = 1;
  edge.label_id = 1;
  s.edge_schemas.push_back(edge);
  // Node and edge schemas draw from one id space, so with 1 and 2 taken the next free id is 3.
  s.next_schema_id = 3;
  return s;
}

SchemaNumericBoundManifest bound(PropValue v, bool inclusive = true) {
  return SchemaNumericBoundManifest{std::move(v), inclusive};
}

// `n` string values whose compact JSON texts ({"String":"…"}) total `total` bytes.
std::vector<PropValue> string_values(size_t n, size_t total) {
  // Spreads `total` as evenly as whole bytes allow, with the remainder falling on the later
  // strings. For n = 1024 and total = 65537, the first 1023 values take 64 bytes each (65472) and
  // the last takes 65.
  std::vector<PropValue> out;
  size_t left = total;
  for (size_t i = 0; i < n; ++i) {
    size_t size = left / (n - i);
    left -= size;
    // The wrapper {"String":""} takes 13 bytes, and 'x' needs no escaping, so a 64-byte share
    // holds 51 characters. A share below 13 would wrap around in size_t, so `total` must be at
    // least 13 * n.
    out.push_back(PropValue::string(std::string(size - 13, 'x')));
  }
  return out;
}

std::vector<LabelId> ids(size_t n) {
  // Repeats label 1, which exists in both token maps. Since 64 copies pass, the limit applies to
  // the length of the list and repeats within it are not an error.
  std::vector<LabelId> out(n, 1);
  return out;
}

TEST(SchemaManifest, ValidationMessages) {
  using Mutate = std::function<void(ManifestState&)>;
  // The return type is spelled out because a lambda would otherwise return the rule by value, and
  // the mutations would change a copy.
  auto node_rule = [](ManifestState& s) -> PropertySchemaManifestRule& {
    return s.node_schemas[0].properties["p"];
  };
  struct Case {
    const char* name;
    Mutate mutate;
    std::string message;  // empty: passes
  } cases[] = {
      {"base", [](ManifestState&) {}, ""},
      {"rich fixture", [](ManifestState& s) { s = testing::rich_manifest_state(); }, ""},
      {"version 0 without entries",
       [](ManifestState& s) {
         // The entries have to go first, because catalog version 0 is accepted only for a state
         // that has none.
         s.node_schemas.clear();
         s.edge_schemas.clear();
         s.schema_catalog_version = 0;
       },
       ""},
      {"unsupported version without entries",
       [](ManifestState& s) {
         // Shows that the version is checked even when there are no entries it could apply to.
         s.node_schemas.clear();
         s.edge_schemas.clear();
         s.schema_catalog_version = 7;
       },
       "invalid schema manifest: unsupported schema catalog version 7"},
      {"version 0 with entries", [](ManifestState& s) { s.schema_catalog_version = 0; },
       "invalid schema manifest: schema_catalog_version 0 cannot contain schema entries"},
      {"node and edge share a schema id", [](ManifestState& s) { s.edge_schemas[0].schema_id = 1; },
       "invalid schema manifest: duplicate schema id 1"},
      {"node target is an edge label only", [](ManifestState& s) { s.node_schemas[0].label_id = 4; },
       "invalid schema manifest: node schema target label_id 4 is missing from node_label_tokens"},
      {"node target 0", [](ManifestState& s) { s.node_schemas[0].label_id = 0; },
       "invalid schema manifest: node schema target uses reserved label_id 0"},
      {"edge target missing", [](ManifestState& s) { s.edge_schemas[0].label_id = 2; },
       "invalid schema manifest: edge schema target label_id 2 is missing from edge_label_tokens"},
      {"two node entries for one label",
       [](ManifestState& s) {
         auto e = s.node_schemas[0];
         // A new schema id keeps the duplicate id check from firing, so the repeated label is what
         // gets reported.
         e.schema_id = 9;
         s.node_schemas.push_back(e);
       },
       "invalid schema manifest: duplicate node schema target label_id 1"},
      {"two edge entries for one label",
       [](ManifestState& s) {
         auto e = s.edge_schemas[0];
         // 9 must be unused by node schemas too, since an id shared between the two kinds is also
         // a duplicate.
         e.schema_id = 9;
         s.edge_schemas.push_back(e);
       },
       "invalid schema manifest: duplicate edge schema target label_id 1"},
      {"endpoint names an edge label",
       [](ManifestState& s) { s.edge_schemas[0].from = EndpointLabelManifestRule{{}, {4}, {}}; },
       "invalid schema manifest: edge schema from endpoint.any_of references missing node label_id 4"},
      {"target endpoint with label 0",
       [](ManifestState& s) { s.edge_schemas[0].to = EndpointLabelManifestRule{{}, {}, {0}}; },
       "invalid schema manifest: edge schema to endpoint.none_of uses reserved label_id 0"},
      {"65 label ids",
       [](ManifestState& s) { s.node_schemas[0].label_constraints = NodeLabelConstraintManifestRule{{}, ids(65), {}}; },
       "invalid schema manifest: node schema label_constraints.any_of references too many labels"},
      {"64 label ids",
       [](ManifestState& s) { s.node_schemas[0].label_constraints = NodeLabelConstraintManifestRule{ids(64), {}, {}}; },
       ""},
      {"requires and forbids",
       [](ManifestState& s) { s.node_schemas[0].label_constraints = NodeLabelConstraintManifestRule{{1, 2}, {}, {3, 2}}; },
       "invalid schema manifest: node schema label_constraints requires and forbids label_id 2"},
      {"any_of and none_of may overlap",
       [](ManifestState& s) { s.edge_schemas[0].from = EndpointLabelManifestRule{{}, {2}, {2}}; }, ""},
      {"bounds 5 and 5.0 inclusive",
       [&](ManifestState& s) {
         // Int 5 and Float 5.0 compare as equal numbers; with both ends inclusive the range still
         // holds one value.
         node_rule(s).numeric_min = bound(PropValue::int64(5));
         node_rule(s).numeric_max = bound(PropValue::float64(5.0));
       },
       ""},
      {"bounds 5 and 5.0, one exclusive",
       [&](ManifestState& s) {
         // Same numbers, but excluding one end removes the single value that was left.
         node_rule(s).numeric_min = bound(PropValue::int64(5));
         node_rule(s).numeric_max = bound(PropValue::float64(5.0), false);
       },
       "invalid schema manifest: node schema numeric bounds define an empty range"},
      {"min above max across Int and UInt",
       [&](ManifestState& s) {
         // Comparing as unsigned would turn -6 into 18446744073709551610, which is above 6, and
         // the pair would wrongly pass.
         node_rule(s).numeric_min = bound(PropValue::uint64(6));
         node_rule(s).numeric_max = bound(PropValue::int64(-6));
       },
       "invalid schema manifest: node schema numeric bounds define an empty range"},
      {"exact comparison beyond double precision",
       [&](ManifestState& s) {
         // The minimum is 2^53 + 1 and the maximum 2^53. Converted to double, the minimum rounds
         // down to 2^53 and the two look equal, so only an exact comparison finds the range empty.
         node_rule(s).numeric_min = bound(PropValue::uint64(9007199254740993ull));
         node_rule(s).numeric_max = bound(PropValue::float64(9007199254740992.0));
       },
       "invalid schema manifest: node schema numeric bounds define an empty range"},
      {"u64 max below 2^64 as a float",
       [&](ManifestState& s) {
         // The reverse of the previous rounding case: UINT64_MAX is 2^64 - 1, just below the
         // excluded 2^64. As a double it would round up to 2^64, and a valid range would look
         // empty.
         node_rule(s).numeric_min = bound(PropValue::uint64(UINT64_MAX));
         node_rule(s).numeric_max = bound(PropValue::float64(18446744073709551616.0), false);
       },
       ""},
      {"string bound",
       [&](ManifestState& s) { node_rule(s).numeric_min = bound(PropValue::string("5")); },
       "invalid schema manifest: node schema numeric bound must be a finite numeric scalar"},
      {"NaN bound",
       [&](ManifestState& s) { node_rule(s).numeric_max = bound(PropValue::float64(std::nan(""))); },
       "invalid schema manifest: node schema numeric bound must be a finite numeric scalar"},
      {"length pair", [&](ManifestState& s) {
         node_rule(s).bytes_min_len = 3;
         node_rule(s).bytes_max_len = 2;
       },
       "invalid schema manifest: node schema min exceeds max"},
      {"1025 properties",
       [](ManifestState& s) {
         for (int i = 0; i < 1025; ++i) s.node_schemas[0].properties[fmt::format("k{}", i)];
       },
       "invalid schema manifest: node schema has too many properties"},
      {"empty property key", [](ManifestState& s) { s.edge_schemas[0].properties[""]; },
       "invalid schema: edge schema property key must not be empty"},
      {"1024-byte key", [](ManifestState& s) { s.node_schemas[0].properties[std::string(1024, 'k')]; }, ""},
      {"1025-byte key", [](ManifestState& s) { s.node_schemas[0].properties[std::string(1025, 'k')]; },
       "invalid schema: node schema property key '" + std::string(1025, 'k') + "' exceeds 1024 UTF-8 bytes"},
      {"1025 enum values",
       [&](ManifestState& s) { node_rule(s).enum_values.assign(1025, PropValue::null()); },
       "invalid schema manifest: node schema enum has too many values"},
      {"enum literals of 65536 bytes",
       [&](ManifestState& s) { node_rule(s).enum_values = string_values(1024, 65536); }, ""},
      {"enum literals of 65537 bytes",
       [&](ManifestState& s) { node_rule(s).enum_values = string_values(1024, 65537); },
       "invalid schema manifest: node schema enum literals exceed 65536 bytes"},
      {"NaN inside an enum array",
       [&](ManifestState& s) {
         // The infinity sits inside an array, so the check has to descend into nested values and
         // not just look at the top level.
         node_rule(s).enum_values = {PropValue::array({PropValue::float64(INFINITY)})};
       },
       "invalid schema manifest: node schema enum contains a non-finite float"},
      {"enum string that is not UTF-8",
       [&](ManifestState& s) { node_rule(s).enum_values = {PropValue::string("\xff")}; },
       "invalid schema manifest: node schema entry cannot serialize: string is not valid UTF-8"},
      {"key bounds", [](ManifestState& s) { s.node_schemas[0].key = StringFieldSchemaManifestRule{5, 4, {}}; },
       "invalid schema manifest: node schema key min exceeds max"},
      {"1025 key enum strings",
       [](ManifestState& s) {
         s.node_schemas[0].key = StringFieldSchemaManifestRule{};
         // Each "k" takes 3 bytes as JSON, 3075 in all, so the byte limit is far away and the
         // count is what fails.
         s.node_schemas[0].key->enum_values.assign(1025, "k");
       },
       "invalid schema manifest: node schema key enum has too many values"},
      {"key enum literals of 65536 bytes",
       [](ManifestState& s) {
         s.node_schemas[0].key = StringFieldSchemaManifestRule{};
         // Key literals are counted as plain JSON strings: 62 characters plus two quotes make 64
         // bytes, and 1024 * 64 = 65536 is exactly the limit, which is still allowed.
         s.node_schemas[0].key->enum_values.assign(1024, std::string(62, 'k'));
       },
       ""},
      {"key enum literals of 65537 bytes",
       [](ManifestState& s) {
         s.node_schemas[0].key = StringFieldSchemaManifestRule{};
         s.node_schemas[0].key->enum_values.assign(1023, std::string(62, 'k'));
         // One character more in the last string: 1023 * 64 + 65 = 65537, one byte over, with the
         // count still at the allowed 1024.
         s.node_schemas[0].key->enum_values.push_back(std::string(63, 'k'));
       },
       "invalid schema manifest: node schema key enum literals exceed 65536 bytes"},
      {"weight range",
       [](ManifestState& s) {
         s.node_schemas[0].weight = NumericFieldSchemaManifestRule{bound(PropValue::float64(2)),
                                                                  bound(PropValue::float64(1)), true};
       },
       "invalid schema manifest: node schema weight numeric bounds define an empty range"},
      {"edge weight bound type",
       [](ManifestState& s) {
         // A boolean is a scalar but not a number, so it is refused as a bound even with no second
         // bound to compare it to.
         s.edge_schemas[0].weight = NumericFieldSchemaManifestRule{bound(PropValue::boolean(true)), std::nullopt, true};
       },
       "invalid schema manifest: edge schema weight numeric bound must be a finite numeric scalar"},
      {"dense dimension 0",
       [](ManifestState& s) { s.node_schemas[0].dense_vector = DenseVectorSchemaManifestRule{VectorPresenceManifest::Required, 0}; },
       "invalid schema manifest: node dense vector dimension must be nonzero"},
      {"dense without dimension",
       [](ManifestState& s) { s.node_schemas[0].dense_vector = DenseVectorSchemaManifestRule{}; }, ""},
      {"sparse max 0",
       [](ManifestState& s) {
         // An absent max_entries means no limit, whereas an explicit 0 is an error.
         s.node_schemas[0].sparse_vector = SparseVectorSchemaManifestRule{VectorPresenceManifest::Optional, std::nullopt, 0, std::nullopt};
       },
       "invalid schema manifest: node sparse vector max_entries must be nonzero"},
      {"sparse min above max",
       [](ManifestState& s) {
         // Minimum 3 and maximum 2 are each valid alone; they fail as a pair.
         s.node_schemas[0].sparse_vector = SparseVectorSchemaManifestRule{VectorPresenceManifest::Optional, 3, 2, std::nullopt};
       },
       "invalid schema manifest: node sparse vector entries min exceeds max"},
      {"valid_from range",
       [](ManifestState& s) { s.edge_schemas[0].validity = EdgeValiditySchemaManifestRule{false, 5, 4, {}, {}, true}; },
       "invalid schema manifest: edge validity valid_from min exceeds max"},
      {"valid_to range",
       [](ManifestState& s) { s.edge_schemas[0].validity = EdgeValiditySchemaManifestRule{false, {}, {}, -1, -2, true}; },
       "invalid schema manifest: edge validity valid_to min exceeds max"},
      {"from-before-to without bounds",
       [](ManifestState& s) { s.edge_schemas[0].validity = EdgeValiditySchemaManifestRule{true, {}, {}, {}, {}, true}; }, ""},
      {"from-before-to with equal bounds",
       [](ManifestState& s) { s.edge_schemas[0].validity = EdgeValiditySchemaManifestRule{true, 7, {}, {}, 7, true}; },
       "invalid schema manifest: edge schema validity requires valid_from before valid_to but "
       "valid_from_min is not less than valid_to_max"},
      {"open end forbidden but required",
       [](ManifestState& s) {
         // INT64_MAX as valid_to marks an open end. A minimum of that value leaves the open end as
         // the single possible valid_to, and the final `false` forbids it, so no edge could
         // satisfy the rule.
         s.edge_schemas[0].validity = EdgeValiditySchemaManifestRule{false, {}, {}, INT64_MAX, {}, false};
       },
       "invalid schema manifest: edge schema validity forbids open-ended valid_to but valid_to_min is i64::MAX"},
      {"entry above 1 MiB",
       [](ManifestState& s) {
         for (int i = 0; i < 1000; ++i) {
           // Stays within the other limits so that the entry size is what fails: keys are 4 + 1000
           // = 1004 bytes, and with "p" there are 1001 properties. The keys alone come to 1004000
           // bytes, and their serialized rules push the entry past 1048576.
           s.node_schemas[0].properties[fmt::format("{:04}", i) + std::string(1000, 'k')];
         }
       },
       "invalid schema manifest: node schema entry exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Built anew for every case, so one mutation cannot reach the next.
    ManifestState s = base_state();
    c.mutate(s);
    auto r = validate_schema_manifest_entries(s);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      // An ASSERT, because the following lines read r.error(), which needs a failed result. It
      // also ends the whole test, so later cases do not run after an unexpected pass.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), EngineErrorKind::ManifestError) << c.name;
      // message() is the text without the "manifest error: " prefix that to_string() adds. The key
      // cases read "invalid schema:" instead of "invalid schema manifest:" but have the same error
      // kind.
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(SchemaManifest, SharedChecksTakeTheCallersSubject) {
  // The subject goes into the message as given. Int 1 excluded and UInt 1 included are the same
  // number, so nothing lies between them.
  auto r = validate_numeric_bound_pair("my subject", bound(PropValue::int64(1), false),
                                       bound(PropValue::uint64(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "manifest error: invalid schema manifest: my subject numeric bounds define an empty range");
  // With one side absent there is no pair to compare, so any finite numeric bound passes.
  EXPECT_TRUE(validate_numeric_bound_pair("s", std::nullopt, bound(PropValue::int64(-1))));
  // Default-constructed values are enough here, since 1025 of them exceed the limit of 1024 by
  // count.
  std::vector<PropValue> values(1025);
  r = validate_enum_values("other", values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid schema manifest: other enum has too many values");
  // An empty enum list is accepted.
  EXPECT_TRUE(validate_enum_values("other", {}));
}

}  // namespace schema_manifest_test
}  // namespace velstrand
