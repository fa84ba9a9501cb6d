// Union stage compilation: the branch count, each branch's page, epoch and
// parameters checked and rewritten to the parent's, every branch compiled
// over a copy of the incoming schema at the Union's own depth, then one
// output schema reconciled from the branches' columns ("__vl_union_order"
// first) and each branch's carry into it.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_stages.h"

namespace velstrand::query {

namespace {

// What the branches together say about one output column. reconcile_union_column fills it, and
// compile_union_stage turns it into a slot, an entry in projections and, where needed, an entry in
// element_scalar_slots.
struct UnionColumn {
  GraphItemProjection projection;
  bool nullable = false;
  // True when at least two branches give the column different kinds; kind is then Scalar whatever
  // the branches held.
  bool kinds_differ = false;
  // True when at least one branch lists its slot for this column among its own
  // element_scalar_slots.
  bool element_bearing = false;
  GraphBindingKind kind = GraphBindingKind::Scalar;
};

// The projection every branch shares, or Auto.
GraphItemProjection unify_projections(const std::vector<GraphItemProjection>& all) {
  // The list must not be empty. The caller seeds it with the first branch's projection before
  // adding others.
  const GraphItemProjection& first = all.front();
  const bool same = std::all_of(all.begin(), all.end(), [&](const GraphItemProjection& p) { return p == first; });
  return same ? first : GraphItemProjection::auto_mode();
}

bool union_contains(const std::vector<SlotRef>& set, SlotRef ref) { return std::find(set.begin(), set.end(), ref) != set.end(); }

// The slot and entry of a column in one branch's terminal schema.
Result<const GraphBindingSlot*> branch_column(const CompiledGraphPipeline& b, size_t n, const std::string& name,
                                              bool first_wording) {
  // The branch number n counts from 1 and serves only the messages. first_wording changes the text
  // of the two metadata errors below, not what is checked.
  const SlotRef ref = lookup_binding_alias(b.output_schema, name);
  if (ref.kind == GraphBindingKind::NoSlot) {
    return Err(invalid(first_wording
                           ? fmt::format("GraphUnionStage first branch terminal schema is missing column '{}'", name)
                           : fmt::format("GraphUnionStage branch {} terminal schema is missing column '{}'", n, name)));
  }
  const GraphBindingSlot* entry = binding_entry_for_slot(b.output_schema, ref);
  if (!entry) {
    return Err(invalid(first_wording ? fmt::format("GraphUnionStage first branch column '{}' has no slot metadata", name)
                                     : fmt::format("GraphUnionStage branch {} column '{}' has no slot metadata", n, name)));
  }
  if (entry->kind == GraphBindingKind::Hidden) {
    return Err(invalid(
        fmt::format("GraphUnionStage branch {} column '{}' cannot expose a hidden occurrence slot", n, name)));
  }
  return entry;
}

// The item projection of column `p` in one branch: the resolved return
// item's.
const GraphItemProjection* return_projection(const CompiledGraphPipeline& b, size_t p) {
  // Return items are matched to columns by position, not by name. A position past the end gives
  // null, which the caller turns into an error naming the column.
  return p < b.return_items.size() ? &b.return_items[p].projection : nullptr;
}

// Merges column p over the branches: nullable if one of them is nullable, element-bearing if one
// of them is, and of the common kind if there is one. For example, a non-null Node in branch 1 and
// a nullable Scalar in branch 2 give a nullable Scalar with kinds_differ set.
Result<UnionColumn> reconcile_union_column(const std::string& name, size_t p,
                                           const std::vector<GraphBox<CompiledGraphPipeline>>& branches) {
  UnionColumn col;
  const CompiledGraphPipeline& first = *branches.front();
  const GraphBindingSlot* entry = VS_TRY(branch_column(first, 1, name, true));
  std::vector<GraphBindingKind> kinds{entry->kind};
  col.nullable = entry->nullable;
  col.element_bearing = union_contains(first.element_scalar_slots, SlotRef{entry->index, entry->kind});
  const GraphItemProjection* proj = return_projection(first, p);
  if (!proj) {
    return Err(invalid(fmt::format("GraphUnionStage first branch is missing return projection for column '{}'", name)));
  }
  std::vector<GraphItemProjection> projections{*proj};
  for (size_t i = 1; i < branches.size(); ++i) {
    const CompiledGraphPipeline& b = *branches[i];
    // A branch with other names or another order is passed over here, not accepted:
    // compile_union_stage later runs compile_union_branch_carry on every branch, and that refuses
    // it with both column lists or both counts. Looking the name up now would report a less
    // telling missing column instead.
    if (b.columns != first.columns) continue;
    const GraphBindingSlot* e = VS_TRY(branch_column(b, i + 1, name, false));
    col.nullable = col.nullable || e->nullable;
    col.element_bearing = col.element_bearing || union_contains(b.element_scalar_slots, SlotRef{e->index, e->kind});
    kinds.push_back(e->kind);
    const GraphItemProjection* bp = return_projection(b, p);
    if (!bp) {
      return Err(invalid(
          fmt::format("GraphUnionStage branch {} is missing return projection for column '{}'", i + 1, name)));
    }
    projections.push_back(*bp);
  }
  col.kinds_differ = !std::all_of(kinds.begin(), kinds.end(), [&](GraphBindingKind k) { return k == kinds.front(); });
  // Scalar is the one output kind that compile_union_branch_carry lets differing branch kinds flow
  // into. Node, Node, Edge therefore gives Scalar, while Node, Node stays Node.
  col.kind = col.kinds_differ ? GraphBindingKind::Scalar : kinds.front();
  col.projection = unify_projections(projections);
  return col;
}

// ["a", "b"]: each name quoted, quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& names) {
  // Used only for error text. An empty list gives [], and a name such as a"b comes out as "a\"b",
  // so the ends of each name stay clear.
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : names[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "]";
}

// Pairs each column's slot in branch n with the slot of the same name in the output schema, in
// column order. The checks run from coarse to fine, count, names, then slots, so the message names
// the broadest mismatch. The union order slot gets no pair, because it is not among the columns.
Result<std::vector<SlotCarry>> compile_union_branch_carry(const CompiledGraphPipeline& b, size_t n,
                                                          const std::vector<std::string>& columns,
                                                          const GraphBindingSchema& output) {
  if (b.columns.size() != columns.size()) {
    return Err(invalid(fmt::format("GraphUnionStage branch {} returns {} column(s), expected {}", n, b.columns.size(),
                                   columns.size())));
  }
  // The comparison is by position, so a branch returning a, b does not match one returning b, a
  // even though the names are the same.
  if (b.columns != columns) {
    return Err(invalid(fmt::format("GraphUnionStage branch {} columns {} do not match {}", n, quoted_list(b.columns),
                                   quoted_list(columns))));
  }
  // With no aliases at all every lookup below would fail, so the first column is reported at once.
  // The test on columns keeps front() from being called on an empty list.
  if (b.output_schema.alias_slots.empty() && !columns.empty()) {
    return Err(invalid(
        fmt::format("GraphUnionStage branch {} terminal schema is missing column '{}'", n, columns.front())));
  }
  std::vector<SlotCarry> carry;
  for (const std::string& name : columns) {
    const SlotRef from = lookup_binding_alias(b.output_schema, name);
    if (from.kind == GraphBindingKind::NoSlot) {
      return Err(invalid(fmt::format("GraphUnionStage branch {} terminal schema is missing column '{}'", n, name)));
    }
    const SlotRef to = lookup_binding_alias(output, name);
    if (to.kind == GraphBindingKind::NoSlot) {
      return Err(invalid(fmt::format("GraphUnionStage output schema is missing column '{}'", name)));
    }
    const GraphBindingSlot* be = binding_entry_for_slot(b.output_schema, from);
    if (!be) return Err(invalid(fmt::format("GraphUnionStage branch {} column '{}' has no slot metadata", n, name)));
    const GraphBindingSlot* oe = binding_entry_for_slot(output, to);
    if (!oe) return Err(invalid(fmt::format("GraphUnionStage output column '{}' has no slot metadata", name)));
    if (be->kind == GraphBindingKind::Hidden) {
      return Err(invalid(
          fmt::format("GraphUnionStage branch {} column '{}' cannot expose a hidden occurrence slot", n, name)));
    }
    // A Scalar output slot takes a value of any visible kind; another kind must match exactly.
    // Reconciliation picks a kind other than Scalar only when all the branches agree on it.
    if (oe->kind != GraphBindingKind::Scalar && oe->kind != be->kind) {
      return Err(invalid(fmt::format("GraphUnionStage branch {} column '{}' has kind {}, expected {}", n, name,
                                     graph_binding_kind_text(be->kind), graph_binding_kind_text(oe->kind))));
    }
    carry.push_back(SlotCarry{from, to});
  }
  return carry;
}

}  // namespace

// Works in a fixed order: check and compile the branches, reconcile their columns, build the
// output schema, then compute the carries, since each step reads the result of the one before. The
// first failure ends the whole stage.
Result<CompiledUnionStage> compile_union_stage(const GraphUnionStage& stage, const GraphBindingSchema& current,
                                               const GraphPipelineQuery& query, uint64_t depth) {
  const GraphPipelineOptions& o = query.options;
  if (stage.branches.size() < 2) return Err(invalid("GraphUnionStage requires at least two branches"));
  if (stage.branches.size() > o.max_union_branches) {
    return Err(invalid(fmt::format("GraphUnionStage has {} branch(es), exceeding max_union_branches {}",
                                   stage.branches.size(), o.max_union_branches)));
  }
  std::vector<GraphBox<CompiledGraphPipeline>> compiled;
  for (size_t i = 0; i < stage.branches.size(); ++i) {
    const GraphPipelineQuery& b = stage.branches[i];
    const size_t n = i + 1;
    // These checks run just before their own branch is compiled, so a compile error in branch 1 is
    // reported ahead of a cursor in branch 2.
    if (b.page.cursor) return Err(invalid(fmt::format("GraphUnionStage branch {} cannot supply a raw cursor", n)));
    if (b.page.skip != 0) return Err(invalid(fmt::format("GraphUnionStage branch {} cannot use public page skip", n)));
    if (b.at_epoch) return Err(invalid(fmt::format("GraphUnionStage branch {} cannot override the parent at_epoch", n)));
    // Empty parameters mean that the branch inherits the parent's. Non-empty ones are accepted
    // only when equal to them.
    if (!b.params.empty() && b.params != query.params) {
      return Err(invalid(fmt::format("GraphUnionStage branch {} params must match the parent pipeline params", n)));
    }
    // The branch's own page, epoch and parameters were checked above; the
    // parent's replace them.
    GraphPipelineQuery branch;
    branch.stages = b.stages;
    branch.params = query.params;
    // The limit is max_rows raised to at least 1: 500 stays 500 and 0 becomes 1. The branch's own
    // page limit is not consulted.
    branch.page.limit = o.max_rows == 0 ? 1 : o.max_rows;
    branch.output = query.output;
    branch.options = o;
    // The depth is passed on unchanged, so a Union uses up none of max_subquery_depth. A CALL or
    // EXISTS inside a branch still adds its own level.
    compiled.emplace_back(VS_TRY(compile_nested_graph_pipeline(branch, current, depth)));
  }

  CompiledUnionStage u;
  // The first branch sets the column names and their order for the whole stage. They are copied,
  // because the compiled branches are moved away below.
  u.columns = compiled.front()->columns;
  std::vector<UnionColumn> columns;
  for (size_t p = 0; p < u.columns.size(); ++p) columns.push_back(VS_TRY(reconcile_union_column(u.columns[p], p, compiled)));
  // Added before the columns so that it takes the first slot of the output schema.
  u.union_order_slot = VS_TRY(add_internal_scalar_slot(u.output_schema, std::string(kUnionOrderLabel), false));
  for (size_t p = 0; p < columns.size(); ++p) {
    const UnionColumn& c = columns[p];
    const SlotRef slot = VS_TRY(add_projected_slot(u.output_schema, u.columns[p], c.kind, c.nullable));
    // Marks Scalar slots whose value may come from a slot of another kind or from a branch scalar
    // already marked this way. A Node and a Scalar branch give a marked slot; two plain Scalar
    // branches do not.
    if (c.kind == GraphBindingKind::Scalar && (c.kinds_differ || c.element_bearing)) {
      u.element_scalar_slots.push_back(slot);
    }
    u.projections.push_back(c.projection);
  }
  // Taken only after the last slot is added, since a slot added later would not appear in it.
  u.visible_slots = visible_slots(u.output_schema.slots);
  for (size_t i = 0; i < compiled.size(); ++i) {
    // The carry has to be computed before the next line moves the branch out of compiled. It also
    // needs the complete output schema, where it looks up each column name.
    std::vector<SlotCarry> carry = VS_TRY(compile_union_branch_carry(*compiled[i], i + 1, u.columns, u.output_schema));
    u.branches.push_back(CompiledUnionBranch{std::move(compiled[i]), std::move(carry)});
  }
  // Only passed on: neither the branches nor their carries are compiled differently for it.
  u.all = stage.all;
  return u;
}

}  // namespace velstrand::query
