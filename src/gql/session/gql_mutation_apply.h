// The front end's side of a mutation around its apply loop: the RETURN
// stage, run before and after the commit.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "engine/txn/txn.h"
#include "engine/txn/txn_types.h"
#include "engine/view/read_view.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/syntax/gql_options.h"
#include "query/exec/mutate/mutation_apply.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::gql {

// ---- RETURN around the commit ----

// A statement's RETURN tail in the stages the driver runs it in. Made
// before the transaction opens (validation, SKIP and LIMIT), prepared on
// the snapshot after the apply loop (every row trial-evaluated, so that a
// RETURN that cannot succeed fails before anything is committed), projected
// on the committed view after the commit.
class GqlMutationReturnStage {
 public:
  virtual ~GqlMutationReturnStage() = default;
  // After the apply loop, before staging. Its errors fail the statement
  // with nothing written.
  virtual Result<void> prepare(const GqlMutationRowSet& rows, const ReadView& snapshot) = 0;
  // Existing elements the returned rows read; the driver adds them to the
  // transaction's read-back sets, so that the commit fails with a conflict
  // when one changed after the snapshot.
  virtual const std::set<NodeId>& observed_node_ids() const = 0;
  virtual const std::set<EdgeId>& observed_edge_ids() const = 0;
  // Whether project needs the view published right after the commit.
  virtual bool needs_committed_view() const = 0;
  // Work of the preparation, added into db_hits.
  virtual uint64_t work() const = 0;
  // After the commit. `committed` is the view right after the commit when
  // needs_committed_view said so, else null. Errors are returned as they
  // are: the driver says that the statement was committed.
  virtual Result<std::vector<std::vector<query::GraphValue>>> project(const GqlMutationRowSet& rows,
                                                                      const TxnCommitResult& commit,
                                                                      const ReadView* committed) = 0;
};

// Null for a statement without RETURN; its errors fail the statement
// before any transaction exists.
Result<std::unique_ptr<GqlMutationReturnStage>> begin_mutation_return(const GqlMutationPlan& plan,
                                                                      const GqlParamMap& params,
                                                                      const GqlOptions& options);

}  // namespace velstrand::gql
