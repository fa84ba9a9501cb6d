// The binding rows the bound evaluator reads a mutation row through: each
// alias as the statement holds it at that moment, created elements as
// CREATE made them, existing ones as their staged copies, an alias no
// clause has bound yet as Null.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "query/exec/mutate/mutation_exec.h"
#include "query/exec/mutate/mutation_plan.h"
#include "query/expr/binding_row.h"
#include "query/expr/graph_bound_expr.h"
#include "util/result.h"

namespace velstrand::query {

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

// ---- the rows a mutation's RETURN evaluates over ----

// Records read back from one view for a RETURN, by id.
struct MutationReadBack {
  std::map<NodeId, query::GraphNodeValue> nodes;
  std::map<EdgeId, query::GraphEdgeValue> edges;
};

// Where a RETURN row takes its elements from. Before the commit (`commit`
// null) an element the statement staged is its staged copy, with the
// update time staged_updated_at gives the RETURN, and an alias of a
// created element is its CREATE entry; after the
// commit an alias of a created element is its committed id and an element
// is its read-back record first. `path_members` false leaves a path its
// two id lists (an ORDER BY key reads nothing more). Borrows everything
// but the two indexes of the created elements.
struct MutationReturnSources {
  GqlMutationElements elements;
  const MutationReadBack* read_back = nullptr;
  const TxnCommitResult* commit = nullptr;
  bool include_vectors = false;
  bool path_members = true;
  // After the commit: each created element's position in its list, by the
  // id the commit gave it (index_created_elements), so that a row finds it
  // without scanning the list.
  std::unordered_map<NodeId, size_t> created_node_at;
  std::unordered_map<EdgeId, size_t> created_edge_at;
};

// Fills the indexes of `sources` once its commit is set; nothing before.
void index_created_elements(MutationReturnSources& sources);

// `row` over the schema of `plan`, every alias bound from `sources`. An
// element no source holds (the read-back holds only what the RETURN reads)
// is bound by its id alone: the MutationReturn dialect fails a read that
// needs more of it with "GQL mutation RETURN node {} was not hydrated".
Result<query::GraphBindingRow> mutation_return_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                           const MutationReturnSources& sources);

// A created element's entry id before the commit, one per created
// position, which no stored element reaches: DISTINCT and comparisons
// tell created elements apart by it.
uint64_t created_entry_id(size_t position);

}  // namespace velstrand::query
