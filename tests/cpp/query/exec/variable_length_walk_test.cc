// The ends a reachability walk finds from one start are the trails' ends,
// each with the first of its trails: on small random graphs with cycles,
// self-loops and parallel edges, for both directions of travel, forward and
// reversed starts, lower bounds 0 and 1 and a far pattern that does or does
// not constrain its node, the walk's list is the first trail to each end in
// the trails' own order, ids and all.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "query/exec/rows/variable_length_expand.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"
#include "source_list_fixture.h"
#include "variable_length_fixture.h"

namespace velstrand::query {
namespace variable_length_walk_test {

using namespace velstrand::testing;

std::vector<ExpandedPath> first_trail_per_end(const std::vector<ExpandedPath>& trails, bool reversed) {
  std::set<NodeId> seen;
  std::vector<ExpandedPath> out;
  for (const ExpandedPath& t : trails) {
    if (seen.insert(reversed ? t.node_ids.front() : t.node_ids.back()).second) out.push_back(t);
  }
  return out;
}

NormalizedGraphRowQuery walk_query(EdgeDirection direction, uint8_t min_hops, uint8_t max_hops, bool far_labelled) {
  GraphVariableLengthPattern p;
  p.direction = direction;
  p.min_hops = min_hops;
  p.max_hops = max_hops;
  GraphRowQuery q = variable_length_fixture::person_to_far_query(
      far_labelled ? std::optional<std::string>("Person") : std::nullopt, std::move(p));
  q.options.allow_full_scan = true;
  Result<NormalizedGraphRowQuery> nq = normalize_graph_row_query(q);
  EXPECT_TRUE(nq.has_value()) << nq.error().message();
  return std::move(*nq);
}

TEST(VariableLengthWalk, FindsTheFirstTrailToEveryEnd) {
  constexpr NodeId kNodes = 7;
  for (uint32_t seed = 0; seed < 30; ++seed) {
    std::mt19937 rng(seed);
    SourcesBuilder b;
    // Node 7 is no Person: a labelled far pattern refuses it as an end.
    for (NodeId i = 1; i <= kNodes; ++i) {
      b.write_active().put(make_node(i, i == kNodes ? std::initializer_list<LabelId>{kCompany}
                                                    : std::initializer_list<LabelId>{kPerson},
                                     fmt::format("k{}", i), 1));
    }
    for (EdgeId e = 1; e <= 14; ++e) {
      b.write_active().put(make_edge(e, 1 + rng() % kNodes, 1 + rng() % kNodes, kKnows, 1));
    }
    ReadView view = b.view();
    for (EdgeDirection direction : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      for (uint8_t min_hops : {0, 1}) {
        const uint8_t max_hops = min_hops + 2 + seed % 2;
        const NormalizedGraphRowQuery nq = walk_query(direction, min_hops, max_hops, seed % 3 != 0);
        Result<ResolvedGraphRowQuery> resolved = resolve_graph_row_query(view, nq);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
        const VariableLengthPathRuntime& piece = *resolved->pieces.back().variable_length();
        GraphRowRunCounters counters;
        std::vector<IndexHealthReport> followups;
        // At 500: past every edge's valid_from.
        const GraphRowRunContext cx = graph_row_run_context(view, nq, 500, &followups, &counters);
        const GraphBindingRow row = new_binding_row(nq.schema);
        for (NodeId node = 1; node <= kNodes; ++node) {
          for (bool reversed : {false, true}) {
            const ResolvedNodePattern& far = resolved->nodes[resolved->node_index.at(reversed ? "a" : "b")];
            PathsPerStart counter;
            Result<std::vector<ExpandedPath>> trails =
                expand_variable_length_path(cx, nullptr, piece, far, row, {node, reversed}, counter);
            Result<std::vector<ExpandedPath>> walk =
                walk_variable_length_ends(cx, nullptr, piece, false, far, row, {node, reversed});
            ASSERT_TRUE(trails.has_value() && walk.has_value());
            EXPECT_EQ(*walk, first_trail_per_end(*trails, reversed))
                << "seed " << seed << " start " << node << " reversed " << reversed << " direction "
                << static_cast<int>(direction) << " hops " << int(min_hops) << ".." << int(max_hops);
          }
        }
      }
    }
  }
}

}  // namespace variable_length_walk_test
}  // namespace velstrand::query
