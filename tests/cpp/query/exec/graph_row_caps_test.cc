// Graph-row caps and runtime notes: the cap error's two forms, the frontier
// check at its cap and one past it with the peak it leaves, the read limit
// one past the cap, candidate order; the source-read note, slot list texts
// and the plan warning names; a run record's entries rendered in run order in byte order.
#include "query/exec/rows/graph_row_caps.h"

#include <gtest/gtest.h>

#include <limits>

#include "query/exec/rows/graph_row_run_record.h"
#include "query/explain/graph_row_plan_notes.h"
#include "query/requests/graph_row_normalize.h"

namespace velstrand::query {
namespace graph_row_caps_test {

// The cap is inclusive, and the count goes into the peak even when it is refused: 6 against a cap
// of 5 fails and still leaves a peak of 6.
TEST(GraphRowCaps, FrontierCapPassesAtItAndFailsOnePast) {
  struct Case {
    const char* name;
    uint64_t peak_before, count, cap;
    std::optional<GraphRowCapContext> context;
    uint64_t peak_after;
    // No error text means the check must pass.
    std::optional<std::string> error;
  };
  // The cap is held against the present count and not the peak: with a peak of 9, a count of 3
  // passes a cap of 5 and the peak stays 9. A context adds the path and piece index to the
  // message.
  const Case cases[] = {
      {"zero cap, one id", 0, 1, 0, std::nullopt, 1, "graph row max_frontier exceeded configured cap 0"},
      {"at the cap", 0, 5, 5, std::nullopt, 5, std::nullopt},
      {"one past the cap", 0, 6, 5, std::nullopt, 6, "graph row max_frontier exceeded configured cap 5"},
      {"below the peak", 9, 3, 5, std::nullopt, 9, std::nullopt},
      {"variable-length piece", 0, 4, 3, GraphRowCapContext{"p", 2}, 4,
       "graph row max_frontier exceeded configured cap 3; path=p; piece_index=2"},
      {"largest cap", 0, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), std::nullopt,
       std::numeric_limits<uint64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The check writes to the peak it is given, so it gets a copy and the table row stays as
    // declared.
    uint64_t peak = c.peak_before;
    const Result<void> r = check_frontier_cap(peak, c.count, c.cap, c.context);
    EXPECT_EQ(peak, c.peak_after) << c.name;
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidOperation)) << c.name;
    EXPECT_EQ(r.error().message(), *c.error) << c.name;
  }
  EXPECT_EQ(graph_row_cap_exceeded_error("max_paths_per_start", 7).message(),
            "graph row max_paths_per_start exceeded configured cap 7");
  // Reading one id past the cap is enough to notice an excess, hence 1 for a cap of 0. At the
  // largest cap that one more would overflow, so there is no limit.
  EXPECT_EQ(frontier_read_limit(0), 1u);
  EXPECT_EQ(frontier_read_limit(std::numeric_limits<uint64_t>::max()), std::nullopt);
  // The path alias wins over the edge alias, and the piece number serves only when both are
  // absent.
  EXPECT_EQ(variable_length_path_label(std::nullopt, "e", 4), "e");
  EXPECT_EQ(variable_length_path_label("p", "e", 4), "p");
  EXPECT_EQ(variable_length_path_label(std::nullopt, std::nullopt, 4), "variable_length_piece_4");
}

TEST(GraphRowCaps, CandidatesSortByFromToAndEdge) {
  const auto c = [](NodeId from, NodeId to, EdgeId e) { return OrientedEdgeCandidate{{{from, to}, 0, e}, from, to}; };
  // The candidate from node 2 has the smallest edge id and still sorts last, since from is
  // compared first. Two candidates share 1 to 3, so there the edge id decides, 2 before 9.
  std::vector<OrientedEdgeCandidate> v = {c(2, 1, 1), c(1, 3, 9), c(1, 3, 2), c(1, 2, 5)};
  sort_oriented_candidates(v);
  EXPECT_EQ(v, (std::vector<OrientedEdgeCandidate>{c(1, 2, 5), c(1, 3, 2), c(1, 3, 9), c(2, 1, 1)}));
}

TEST(GraphRowRuntimeNotes, SourceReadSlotListsAndWarningNames) {
  GraphRowRunRecord record;
  // No edge alias is set, which the text shows as hidden-edge. The skip flag supplies the name
  // printed before "=true"; the second note sets none and gets the empty-frontier name with
  // "=false".
  GraphRowSourceReadNote skipped;
  skipped.choice = EdgeCandidateSourceKind::SkippedEmptyFrontier;
  skipped.planned_driver = "EndpointAdjacency";
  skipped.skip_flag = "skipped_due_to_null_required_endpoint";
  skipped.skipped = true;
  record.entries.emplace_back(skipped);
  GraphRowSourceReadNote mixed_read;
  mixed_read.edge_alias = "e";
  mixed_read.choice = EdgeCandidateSourceKind::MixedEndpointAndEdgeSource;
  mixed_read.candidates = 7;
  mixed_read.planned_driver = "EndpointAdjacency";
  // The prefix carries its own separator, because the delegated description is appended straight
  // after it.
  mixed_read.materialized_prefix = "EndpointAdjacency|";
  mixed_read.delegated = DelegatedEdgeDescription{{"outgoing", "unbound"}, 2, 3, {}, {"eager"}, {}};
  mixed_read.verified_candidates = 5;
  record.entries.emplace_back(mixed_read);
  record.runtime("FixedPathComposeRuntime", "path=p");
  GraphRowPlanNotes notes;
  append_run_record(notes, record);
  ASSERT_EQ(notes.entries.size(), 3u);
  EXPECT_EQ(notes.entries[0], (PlanDetailNode{"GraphRowSourceRead",
                                              "edge=hidden-edge; choice=SkippedEmptyFrontier; "
                                              "planned_driver=EndpointAdjacency; materialized_source=none; "
                                              "fallback_source=none; skipped_due_to_null_required_endpoint=true; "
                                              "subset_intersection_source_materialized=none; "
                                              "candidate_ids_after_source=0; every candidate is still latest-record "
                                              "verified before binding",
                                              {}}));
  // Only the start of this detail is compared. verified_candidates appears here because the note
  // sets it; the skipped note left it unset and has no such part.
  EXPECT_TRUE(notes.entries[1].detail.starts_with(
      "edge=alias:e; choice=MixedEndpointAndEdgeSource; planned_driver=EndpointAdjacency; "
      "materialized_source=EndpointAdjacency|DelegatedEdgeQuery{buckets=outgoing,unbound; label_branches=2; "
      "drivers=; planned_modes=eager; planned_warnings=[]}; fallback_source=none; "
      "skipped_due_to_empty_frontier=false; verified_candidates=5; candidate_ids_after_source=7; "))
      << notes.entries[1].detail;
  EXPECT_EQ(notes.entries[2], (PlanDetailNode{"FixedPathComposeRuntime", "path=p", {}}));

  GraphRowQuery q;
  GraphNodePattern a;
  a.alias = "a";
  q.nodes = {a};
  q.options.allow_full_scan = true;
  const NormalizedGraphRowQuery n = normalize_graph_row_query(q).value();
  const BindingSlotRef node_a{n.schema.slots.front().index, GraphBindingKind::Node};
  EXPECT_EQ(slot_list_text(n.schema, {}), "none");
  // Slot 4 has no alias in this schema, so its text falls back to kind and index.
  EXPECT_EQ(slot_list_text(n.schema, {node_a, BindingSlotRef{4, GraphBindingKind::Edge}}), "a:Node|Edge:4");

  using W = PlanWarning;
  // Names come back sorted and without repeats: three warnings give two names.
  EXPECT_EQ(plan_warning_names(std::vector{W::UsingFallbackScan, W::MissingReadyIndex, W::UsingFallbackScan}),
            (std::vector<std::string>{"MissingReadyIndex", "UsingFallbackScan"}));
  const std::vector<std::string> mixed =
      plan_warning_names(std::vector{W::StreamedInputBufferCapExceeded, W::CompoundIndexPrefixNotSatisfied,
                                     W::UnknownEdgeLabel, W::BooleanBranchFallback});
  // Sorting goes by the rendered text in byte order, where capitals precede small letters. The
  // compound warning renders as a sentence starting in lower case and so lands third, after
  // UnknownEdgeLabel.
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0], "BooleanBranchFallback");
  EXPECT_EQ(mixed[1], "UnknownEdgeLabel");
  EXPECT_TRUE(mixed[2].starts_with("compound secondary index skipped"));
  EXPECT_EQ(mixed[3], "streamed_input_buffer_cap_exceeded");
}

}  // namespace graph_row_caps_test
}  // namespace velstrand::query
