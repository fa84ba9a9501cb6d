// Definition checks, entry puts and the compiled catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_definition.h"

namespace velstrand {
namespace schema_definition_test {

// Maps success to the empty string, so accepted and refused specs can be compared with one
// equality against the expected text.
std::string error_text(const Result<void>& r) { return r ? "" : r.error().to_string(); }

SchemaNumericBoundManifest bound(PropValue v, bool inclusive = true) { return {std::move(v), inclusive}; }

TEST(SchemaDefinition, PropertyRuleLimitsAndMessages) {
  // Puts the rule under the given key in a fresh node spec, so the cases cannot affect each other.
  // The rule is taken by value, which lets a caller change its own copy and pass it again.
  auto with_rule = [](std::string key, PropertySchemaManifestRule rule) {
    NodeSchemaSpec s;
    s.properties.emplace(std::move(key), std::move(rule));
    return error_text(validate_node_schema(s));
  };
  // Bounds compare by numeric value across types: int64 5 and float64 5.0 leave the single value 5
  // while both are inclusive. Making the upper bound exclusive leaves nothing, and the rule is
  // refused.
  PropertySchemaManifestRule five_to_five;
  five_to_five.numeric_min = bound(PropValue::int64(5));
  five_to_five.numeric_max = bound(PropValue::float64(5.0));
  EXPECT_EQ(with_rule("a", five_to_five), "");
  five_to_five.numeric_max->inclusive = false;
  EXPECT_EQ(with_rule("a", five_to_five),
            "invalid operation: invalid schema: node schema numeric bounds define an empty range");
  PropertySchemaManifestRule text_bound;
  text_bound.numeric_min = bound(PropValue::string("x"));
  EXPECT_EQ(with_rule("a", text_bound), "invalid operation: invalid schema: node schema numeric "
                                        "bound must be a finite numeric scalar");
  PropertySchemaManifestRule lengths;
  lengths.string_min_bytes = 3;
  lengths.string_max_bytes = 2;
  EXPECT_EQ(with_rule("a", lengths), "invalid operation: invalid schema: node schema min exceeds max");
  PropertySchemaManifestRule nan_enum;
  nan_enum.enum_values = {PropValue::float64(std::nan(""))};
  EXPECT_EQ(with_rule("a", nan_enum),
            "invalid operation: invalid schema: node schema enum contains a non-finite float");
  EXPECT_EQ(with_rule("", {}),
            "invalid operation: invalid schema: node schema property key must not be empty");
  // The limit on a key is 1024 bytes inclusive. The key is ASCII, so its length in characters is
  // its length in bytes.
  EXPECT_EQ(with_rule(std::string(1024, 'k'), {}), "");
  EXPECT_EQ(with_rule(std::string(1025, 'k'), {}),
            fmt::format("invalid operation: invalid schema: node schema property key '{}' exceeds "
                        "1024 UTF-8 bytes",
                        std::string(1025, 'k')));

  EdgeSchemaSpec many;
  // Makes p0 to p1024, which is 1025 properties and one over the limit; erasing p0 below brings
  // the spec to the 1024 still allowed.
  for (int i = 0; i < 1025; ++i) many.properties.emplace(fmt::format("p{}", i), PropertySchemaManifestRule{});
  EXPECT_EQ(error_text(validate_edge_schema(many)),
            "invalid operation: invalid schema: edge schema has too many properties");
  many.properties.erase("p0");
  EXPECT_EQ(error_text(validate_edge_schema(many)), "");
}

// Runs a table of edits, each on a default node spec, and compares the validator's text with the
// expected one; an empty expectation means the spec must pass.
TEST(SchemaDefinition, SectionChecks) {
  struct Case {
    std::function<void(NodeSchemaSpec&)> edit;
    std::string expected;
  };
  // Exactly as many labels as one constraint may reference, so a single extra name tips the case
  // below over the limit.
  std::vector<std::string> labels64;
  for (int i = 0; i < 64; ++i) labels64.push_back(fmt::format("L{}", i));
  const std::string p = "invalid operation: invalid schema: ";
  // Several cases come in pairs on either side of a limit, such as vector dimension 4294967295,
  // which passes, and 4294967296, which does not. A label in both the first and third constraint
  // lists is a contradiction, but one in both the second and third is accepted.
  std::vector<Case> cases = {
      {[](NodeSchemaSpec& s) { s.key = StringFieldSchemaManifestRule{10, 1, {}}; },
       p + "node schema key min exceeds max"},
      // 8 strings of 8190 bytes quoted: 65536 bytes exactly.
      {[](NodeSchemaSpec& s) {
         s.key = StringFieldSchemaManifestRule{};
         for (int i = 0; i < 8; ++i) s.key->enum_values.emplace_back(8190, static_cast<char>('a' + i));
       },
       ""},
      {[](NodeSchemaSpec& s) {
         s.key = StringFieldSchemaManifestRule{};
         for (int i = 0; i < 8; ++i) s.key->enum_values.emplace_back(8190, static_cast<char>('a' + i));
         // One byte more than the case above: the last string now takes 8193 bytes with its
         // quotes, for a total of 65537.
         s.key->enum_values.back().push_back('z');
       },
       p + "node schema key enum literals exceed 65536 bytes"},
      {[&](NodeSchemaSpec& s) { s.label_constraints = SchemaLabelNames{labels64, {}, {}}; }, ""},
      {[&](NodeSchemaSpec& s) {
         s.label_constraints = SchemaLabelNames{labels64, {}, {}};
         // The 65th label. It goes into the copy held by the spec, so labels64 itself stays at 64.
         s.label_constraints->all_of.push_back("extra");
       },
       p + "node schema label constraint references too many labels"},
      {[](NodeSchemaSpec& s) { s.label_constraints = SchemaLabelNames{{"A", "A"}, {}, {}}; },
       p + "node schema label constraint contains duplicate label 'A'"},
      {[](NodeSchemaSpec& s) { s.label_constraints = SchemaLabelNames{{"A"}, {}, {"A"}}; },
       p + "node schema label constraint requires and forbids label 'A'"},
      {[](NodeSchemaSpec& s) { s.label_constraints = SchemaLabelNames{{}, {"A"}, {"A"}}; }, ""},
      {[](NodeSchemaSpec& s) { s.label_constraints = SchemaLabelNames{{""}, {}, {}}; },
       p + "node schema label constraint: invalid operation: label token name must not be empty"},
      {[](NodeSchemaSpec& s) { s.dense_vector = DenseVectorSchemaSpec{{}, 4294967295u}; }, ""},
      {[](NodeSchemaSpec& s) { s.dense_vector = DenseVectorSchemaSpec{{}, 4294967296u}; },
       p + "node dense vector dimension exceeds u32::MAX"},
      {[](NodeSchemaSpec& s) { s.dense_vector = DenseVectorSchemaSpec{{}, 0}; },
       p + "node dense vector dimension must be nonzero"},
      {[](NodeSchemaSpec& s) { s.sparse_vector = SparseVectorSchemaManifestRule{{}, {}, 0, {}}; },
       p + "node sparse vector max_entries must be nonzero"},
      {[](NodeSchemaSpec& s) { s.sparse_vector = SparseVectorSchemaManifestRule{{}, 5, 4, {}}; },
       p + "node sparse vector entries min exceeds max"},
      {[](NodeSchemaSpec& s) {
         // The lower bound 2 lies above the upper bound 1, so the range is empty even though both
         // ends are inclusive.
         s.weight = NumericFieldSchemaManifestRule{bound(PropValue::int64(2)), bound(PropValue::int64(1)), true};
       },
       p + "node schema weight numeric bounds define an empty range"},
  };
  // The index is printed on failure because the table entries carry no names.
  for (size_t i = 0; i < cases.size(); ++i) {
    NodeSchemaSpec s;
    cases[i].edit(s);
    EXPECT_EQ(error_text(validate_node_schema(s)), cases[i].expected) << "case " << i;
  }
}

TEST(SchemaDefinition, ValidityRule) {
  const std::string p = "invalid operation: invalid schema: ";
  // The rule is copied into a new edge spec on each call, so the rules below can be built up step
  // by step between checks.
  auto check = [](EdgeValiditySchemaManifestRule r) {
    EdgeSchemaSpec s;
    s.validity = r;
    return error_text(validate_edge_schema(s));
  };
  EdgeValiditySchemaManifestRule r;
  // The flag alone contradicts nothing while no limits are set. With valid_from at least 10 and
  // valid_to at most 10, no pair can have from before to, so the same flag is then refused.
  r.require_valid_from_before_valid_to = true;
  EXPECT_EQ(check(r), "");
  r.valid_from_min = 10;
  r.valid_to_max = 10;
  EXPECT_EQ(check(r), p + "edge schema validity requires valid_from before valid_to but "
                          "valid_from_min is not less than valid_to_max");
  EdgeValiditySchemaManifestRule open;
  open.allow_open_ended_valid_to = false;
  EXPECT_EQ(check(open), "");
  // The smallest allowed valid_to is now the largest int64, which the validator treats as clashing
  // with the ban on open ends.
  open.valid_to_min = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(check(open), p + "edge schema validity forbids open-ended valid_to but valid_to_min is i64::MAX");
  EdgeValiditySchemaManifestRule pair;
  pair.valid_to_min = 5;
  pair.valid_to_max = 4;
  EXPECT_EQ(check(pair), p + "edge validity valid_to min exceeds max");
}

TEST(SchemaDefinition, PutKeepsOneEntryPerLabelSortedAndRaisesTheCounter) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  // Starting at 7 shows that the counter jumps past a larger id: storing schema id 41 moves it to
  // 42.
  m.next_schema_id = 7;
  NodeSchemaManifestEntry e;
  e.label_id = 5;
  e.schema_id = 41;
  ASSERT_TRUE(put_node_schema_entry(m, e));
  EXPECT_EQ(m.next_schema_id, 42u);
  e.label_id = 2;
  e.schema_id = 42;
  ASSERT_TRUE(put_node_schema_entry(m, e));
  // Puts label 5 a second time, with its old schema id 41 and a new revision. The entry is
  // replaced rather than added, and the counter stays at 43 instead of falling back to 42.
  e.label_id = 5;
  e.schema_id = 41;
  e.revision = 2;
  ASSERT_TRUE(put_node_schema_entry(m, e));
  EXPECT_EQ(m.next_schema_id, 43u);
  ASSERT_EQ(m.node_schemas.size(), 2u);
  // Label 2 was put after label 5 but comes first, because entries are kept in label id order.
  EXPECT_EQ(m.node_schemas[0].label_id, 2u);
  EXPECT_EQ(m.node_schemas[1].revision, 2u);

  // The counter has to end above the stored id, which is impossible for the largest uint64. The
  // put fails before it touches the list, so two entries remain.
  e.label_id = 9;
  e.schema_id = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(error_text(put_node_schema_entry(m, e)),
            "invalid operation: invalid schema: next schema ID would overflow");
  EXPECT_EQ(m.node_schemas.size(), 2u);
}

TEST(SchemaCatalog, EmptyAndCompiled) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  auto empty = build_schema_catalog(m);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty);

  // Node and edge labels are numbered separately, so A and R can both have id 1.
  m.node_label_tokens = {{"A", 1}, {"B", 3}, {"C", 7}};
  m.edge_label_tokens = {{"R", 1}};
  NodeSchemaManifestEntry n;
  n.schema_id = 1;
  n.revision = 1;
  n.label_id = 1;
  // Unsorted and with a repeat on purpose: the compiled constraint must come out as 3, 7.
  n.label_constraints = NodeLabelConstraintManifestRule{{7, 3, 7}, {}, {}};
  PropertySchemaManifestRule rule;
  // The first three values are the number 1 in three types and must compile to equal numbers, so
  // that matching does not depend on the type written. The string "1" must get no number at all.
  rule.enum_values = {PropValue::int64(1), PropValue::uint64(1), PropValue::float64(1.0),
                      PropValue::float64(-0.0), PropValue::string("1")};
  n.properties.emplace("x", rule);
  m.node_schemas.push_back(n);
  EdgeSchemaManifestEntry e;
  e.schema_id = 2;
  e.revision = 1;
  e.label_id = 1;
  e.from = EndpointLabelManifestRule{{1}, {}, {}};
  e.to = EndpointLabelManifestRule{{}, {3}, {}};
  m.edge_schemas.push_back(e);
  m.next_schema_id = 3;

  auto cat = build_schema_catalog(m);
  ASSERT_TRUE(cat) << cat.error().to_string();
  EXPECT_FALSE(cat->empty);
  EXPECT_TRUE(cat->has_label_constraints);
  const CompiledNodeSchema* s = cat->node_schema(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->label_name, "A");
  EXPECT_EQ(s->label_constraints->all_of, (std::vector<LabelId>{3, 7}));
  const auto& ev = s->properties[0].enum_values;
  EXPECT_EQ(ev[0].number, ev[1].number);
  EXPECT_EQ(ev[0].number, ev[2].number);
  EXPECT_EQ(ev[3].number->cls, 1);
  EXPECT_FALSE(ev[4].number);
  // The edge label is listed because its schema constrains endpoints, and node label 3 is
  // collected from the second list of the rule on the to end.
  EXPECT_EQ(cat->endpoint_rule_edge_labels, (std::vector<LabelId>{1}));
  EXPECT_TRUE(cat->endpoint_node_labels.contains(3));

  // A bad bound met while compiling is reported as a manifest error, unlike the invalid operation
  // that the validators give for a spec.
  auto bad = compile_numeric_bound("schema property numeric_min", bound(PropValue::float64(NAN)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "manifest error: invalid schema manifest: schema property "
                                     "numeric_min must be a finite numeric scalar");
}

}  // namespace schema_definition_test
}  // namespace velstrand
