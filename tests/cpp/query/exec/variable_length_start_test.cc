// Where an unbound variable-length search starts when one endpoint side's
// node query fails: a side that failed on the request (InvalidOperation,
// such as a cap) gives way to the other side's list, while damage or I/O
// in the store always surfaces. The failing side reads a segment whose
// every read fails; the other side matches no label and reads nothing.
#include <gtest/gtest.h>

#include "query/exec/rows/variable_length_path.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"
#include "source_list_fixture.h"
#include "variable_length_fixture.h"

namespace velstrand::query {
namespace variable_length_start_test {

using namespace velstrand::testing;

Result<std::vector<VariableLengthStart>> starts_with_failure(std::optional<EngineError> failure) {
  SourcesBuilder b;
  b.write_active().put(make_node(1, {kPerson}, "k1", 1));
  auto segment = b.add_segment();
  segment->put(make_node(2, {kPerson}, "k2", 1));
  ReadView view = b.view();

  GraphVariableLengthPattern p;
  p.path_alias = "p";
  p.min_hops = 1;
  p.max_hops = 2;
  const GraphRowQuery q = variable_length_fixture::person_to_far_query("NoSuchLabel", std::move(p));
  const NormalizedGraphRowQuery nq = VS_TRY(normalize_graph_row_query(q));
  const ResolvedGraphRowQuery resolved = VS_TRY(resolve_graph_row_query(view, nq));
  const VariableLengthPathRuntime* piece = resolved.pieces.back().variable_length();
  GraphRowRunCounters counters;
  std::vector<IndexHealthReport> followups;
  GraphRowRunContext cx;
  cx.view = &view;
  cx.query = &nq;
  cx.index_followups = &followups;
  cx.counters = &counters;
  segment->failure = std::move(failure);
  return select_variable_length_starts(cx, *piece, resolved.nodes[resolved.node_index.at("a")],
                                       resolved.nodes[resolved.node_index.at("b")], new_binding_row(nq.schema));
}

TEST(VariableLengthStarts, OnlyARefusedSideGivesWayToTheOther) {
  // Both sides read: the from side finds nodes 1 and 2, the to side none,
  // which is strictly shorter.
  Result<std::vector<VariableLengthStart>> clean = starts_with_failure(std::nullopt);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_TRUE(clean->empty());

  Result<std::vector<VariableLengthStart>> refused =
      starts_with_failure(EngineError::invalid_operation("graph row max_frontier exceeded configured cap 1"));
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_TRUE(refused->empty());

  Result<std::vector<VariableLengthStart>> damaged =
      starts_with_failure(EngineError::corrupt_record("segment 1: damaged label postings"));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().is(EngineErrorKind::CorruptRecord));
  EXPECT_EQ(damaged.error().message(), "segment 1: damaged label postings");
}

}  // namespace variable_length_start_test
}  // namespace velstrand::query
