// The binding rows the bound evaluator reads a mutation row through: each
// alias as the statement holds it at that moment, created elements as
// CREATE made them, existing ones as their staged copies, an alias no
// clause has bound yet as Null.
#pragma once

#include <span>
#include <vector>

#include "query/exec/mutate/mutation_exec.h"
#include "query/exec/mutate/mutation_plan.h"
#include "query/expr/binding_row.h"
#include "query/expr/graph_bound_expr.h"
#include "util/result.h"

namespace velstrand {

// The elements a mutation row's aliases read through: the created lists
// and the two caches, of the running state or of the loop's result.
struct GqlMutationElements {
  const std::vector<GqlCreatedNode>* created_nodes = nullptr;
  const std::vector<GqlCreatedEdge>* created_edges = nullptr;
  const GqlNodeCache* node_cache = nullptr;
  const GqlEdgeCache* edge_cache = nullptr;
};

// What `expr` reads of the node and edge slots it names, ascending by
// slot: a slot standing bare anywhere (the element as a value, or an
// argument of anything but id, labels and type) is read whole, else by the
// property keys it is read with. Walks with an explicit stack.
std::vector<GqlElementReads> bound_element_reads(const query::BoundGraphExpr& expr);

// `row` over the schema of `plan`, every alias bound: a node or edge with
// all its properties (no vectors), a path by its ids, a scalar as the
// statement holds it. "GQL created mutation target is missing" for a
// created position past the list, "GQL mutation RETURN {node|edge} {} was
// not hydrated" for an existing element missing from its cache.
Result<query::GraphBindingRow> mutation_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                    const GqlMutationElements& elements);

// The same with only the aliases `names` bound (the rest Unbound), each
// node and edge among them with no more properties than `reads` (one of
// bound_element_reads) asks of its slot; without names, a row of no slots.
Result<query::GraphBindingRow> mutation_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                    const GqlMutationElements& elements,
                                                    std::span<const std::string> names,
                                                    std::span<const GqlElementReads> reads);

}  // namespace velstrand
