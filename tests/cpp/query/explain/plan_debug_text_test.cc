/*
 * Pins the debug text of query plan trees, both on one line and indented over several. Small
 * builders assemble nodes by value, and the expected strings fix field order, nesting, optional
 * values and string escapes. Plan details hang off a node through a shared pointer and are also
 * rendered on their own.
 */
#include "query/explain/plan_debug_text.h"

#include <gtest/gtest.h>

namespace velstrand::query {
namespace {

QueryPlanNode leaf(QueryPlanNodeKind kind) { return QueryPlanNode{.kind = kind}; }

QueryPlanNode composite(QueryPlanNodeKind kind, PlanSourceMode mode,
                        std::vector<QueryPlanNode> inputs) {
  return QueryPlanNode{.kind = kind, .mode = mode, .inputs = std::move(inputs)};
}

QueryPlanNode wrap(QueryPlanNodeKind kind, QueryPlanNode input) {
  QueryPlanNode n{.kind = kind};
  // push_back moves the subtree in; a braced initializer list would copy it.
  n.inputs.push_back(std::move(input));
  return n;
}

TEST(PlanDebugText, OneLineForms) {
  using K = QueryPlanNodeKind;
  // A node without inputs or details prints as its bare kind name. A single-input wrapper prints
  // "input:" with no mode, while Union and Intersect print a bracketed "inputs:" list followed by
  // the mode, even when the list is empty.
  const struct {
    QueryPlanNode node;
    std::string text;
  } cases[] = {
      {leaf(K::EdgeLabelIndex), "EdgeLabelIndex"},
      {leaf(K::EmptyResult), "EmptyResult"},
      {composite(K::Union, PlanSourceMode::Eager,
                 {leaf(K::EdgeEndpointAdjacency), leaf(K::EdgeEndpointAdjacency)}),
       "Union { inputs: [EdgeEndpointAdjacency, EdgeEndpointAdjacency], mode: Eager }"},
      {composite(K::Intersect, PlanSourceMode::Streamed, {}),
       "Intersect { inputs: [], mode: Streamed }"},
      {wrap(K::BufferedIdSort, leaf(K::EdgeWeightIndex)), "BufferedIdSort { input: EdgeWeightIndex }"},
      {wrap(K::VerifyEdgeFilter,
            wrap(K::StreamedSource,
                 composite(K::Intersect, PlanSourceMode::Streamed,
                           {leaf(K::EdgeLabelIndex), leaf(K::EdgeValidityIndex)}))),
       "VerifyEdgeFilter { input: StreamedSource { input: Intersect { inputs: [EdgeLabelIndex, "
       "EdgeValidityIndex], mode: Streamed } } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_plan_node_debug_text(c.node), c.text);
}

CompoundIndexPlanDetails sample_details() {
  CompoundIndexPlanDetails d;
  d.index_id = 7;
  d.edge = true;
  // The quotes and the newline must come out escaped, as must the backslash in the first field's
  // key below.
  d.label = "KNOWS \"x\"\n";
  d.kind = SecondaryIndexKind::Range;
  d.fields = {SecondaryIndexFieldManifest::property("a\\b"),
              SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::ValidTo)};
  d.compound = true;
  d.matched_prefix_len = 1;
  d.range_field = SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::ValidTo);
  d.in_expansions = 0;
  d.estimated_candidates = 12;
  d.coverage = "all_sources";
  d.residual_predicates = 2;
  d.final_verification = true;
  return d;
}

TEST(PlanDebugText, CompoundDetailsListEveryFieldInOrder) {
  QueryPlanNode n{.kind = QueryPlanNodeKind::CompoundRangeIndex};
  n.details = std::make_shared<CompoundIndexPlanDetails>(sample_details());
  // Optional values print as Some(...) or None: the estimate 12 becomes Some(12), and the fallback
  // reason, which sample_details leaves unset, becomes None. Zero and plain numbers print bare, as
  // in_expansions: 0 shows.
  EXPECT_EQ(query_plan_node_debug_text(n),
            "CompoundRangeIndex { details: CompoundIndexPlanDetails { index_id: 7, target_kind: Edge, "
            "label: Some(\"KNOWS \\\"x\\\"\\n\"), kind: Range, fields: [Property { key: \"a\\\\b\" }, "
            "EdgeMetadata(ValidTo)], compound: true, matched_prefix_len: 1, range_field: "
            "Some(EdgeMetadata(ValidTo)), in_expansions: 0, estimated_candidates: Some(12), coverage: "
            "\"all_sources\", residual_predicates: 2, final_verification: true, fallback_reason: None } }");

  // Shows the defaults: without edge set the target is Node, the label is None and the kind is
  // Equality. Just this stretch of the text is matched, so the later fields are left open here.
  CompoundIndexPlanDetails node_details;
  node_details.fields = {SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Weight)};
  const std::string text = compound_index_plan_details_debug_text(node_details);
  EXPECT_NE(text.find("target_kind: Node, label: None, kind: Equality, fields: [NodeMetadata(Weight)]"),
            std::string::npos)
      << text;
}

TEST(PlanDebugText, MultiLineFormIndentsFieldsAndClosesOnTheirOwnLines) {
  using K = QueryPlanNodeKind;
  const QueryPlanNode n = composite(K::Intersect, PlanSourceMode::Streamed,
                                    {leaf(K::EdgeLabelIndex), wrap(K::BufferedIdSort, leaf(K::EdgeWeightIndex))});
  // Each level indents by four spaces, and a comma follows each field and list element, the last
  // one included. The outermost closing brace has none.
  EXPECT_EQ(query_plan_node_debug_text(n, true),
            "Intersect {\n"
            "    inputs: [\n"
            "        EdgeLabelIndex,\n"
            "        BufferedIdSort {\n"
            "            input: EdgeWeightIndex,\n"
            "        },\n"
            "    ],\n"
            "    mode: Streamed,\n"
            "}");
  // An empty list stays on one line as [] even in this form.
  EXPECT_EQ(query_plan_node_debug_text(composite(K::Union, PlanSourceMode::Eager, {}), true),
            "Union {\n    inputs: [],\n    mode: Eager,\n}");
}

TEST(PlanDebugText, QuotesEscapeControlCharacters) {
  EXPECT_EQ(debug_quoted(std::string("a\tb\x01\x7f\0", 6)), "\"a\\tb\\u{1}\\u{7f}\\0\"");
  EXPECT_EQ(debug_quoted("é"), "\"é\"");
}

}  // namespace
}  // namespace velstrand::query
