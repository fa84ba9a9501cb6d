// The apply loop of a mutation statement: the existing elements its SET and
// REMOVE items and loop-evaluated expressions name are read from the
// snapshot in one batch per kind; then every write clause runs over all
// rows, clause by clause; then the edges of deleted nodes are added, the
// statistics tallied, each row's effect decided, and the statement state
// turned into the operations and replacements the driver stages.
#include <initializer_list>

#include <fmt/format.h>

#include "query/exec/mutate/mutation_apply.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {


// Runs a mutation's write clauses in memory over its rows and hands back the operations,
// replacements and counts to stage. `apply_mutation_clauses` drives it: it loads the elements the
// plan names into the caches of one `GqlMutationState`, which the clauses then read and change.
// Detached edges, row effects and statistics are worked out from that state before its caches are
// moved into the result. `mutation_slot_value` supplies expression values against the same state,
// and `check_create_targets_absent` tests a finished row set against a view. Inside the state,
// created elements are known by position and existing ones by id.
struct PrefetchIds {
  std::set<NodeId> nodes;
  std::set<EdgeId> edges;
};

// Null both for an alias the plan does not know and for one bound by a write clause. Such an alias
// has no id from the read part, so there is nothing of it to prefetch.
const GqlMutationBinding* read_prefix_binding(const MutationPlan& plan, std::string_view alias) {
  auto it = plan.bindings.find(alias);
  if (it == plan.bindings.end() || it->second.origin != GqlAliasOrigin::ReadPrefix) return nullptr;
  return &it->second;
}

void collect_target_prefetch_ids(const MutationPlan& plan, const GqlMutationRow& row, const std::string& alias,
                                 GqlAliasKind kind, PrefetchIds& ids) {
  if (read_prefix_binding(plan, alias) == nullptr) return;
  if (kind == GqlAliasKind::Node) {
    // A row may lack the alias or bind it to null, and either way it adds no id.
    auto b = row.node_bindings.find(alias);
    if (b != row.node_bindings.end() && b->second) ids.nodes.insert(*b->second);
  } else if (kind == GqlAliasKind::Edge) {
    auto b = row.edge_bindings.find(alias);
    if (b != row.edge_bindings.end() && b->second) ids.edges.insert(*b->second);
  }
}

void collect_set_item_ids(const MutationPlan& plan, const GqlMutationRow& row,
                          const std::vector<GqlWriteOp::SetItem>& items, PrefetchIds& ids) {
  for (const GqlWriteOp::SetItem& item : items) {
    std::visit(
        [&](const auto& i) {
          // A label item carries no kind of its own because labels belong to nodes, while the
          // other items name either kind.
          if constexpr (std::is_same_v<std::decay_t<decltype(i)>, GqlWriteOp::SetItem::Label>) {
            collect_target_prefetch_ids(plan, row, i.alias, GqlAliasKind::Node, ids);
          } else {
            collect_target_prefetch_ids(plan, row, i.alias, i.kind, ids);
          }
        },
        item.v);
  }
}

// The ids of step one: SET and REMOVE targets (MERGE actions included), and
// the read-prefix elements that loop-evaluated expressions name.
PrefetchIds collect_prefetch_ids(const MutationPlan& plan, const std::vector<GqlMutationRow>& rows) {
  PrefetchIds ids;
  std::set<std::string, std::less<>> node_aliases;
  std::set<std::string, std::less<>> edge_aliases;
  for (const GqlExpressionSlot& slot : plan.expressions) {
    // Slots that are not write-bound are skipped: `mutation_slot_value` takes their values
    // ready-made from the row, so they need no element loaded.
    if (!slot.write_bound) continue;
    for (const std::string& name : slot.names) {
      const GqlMutationBinding* b = read_prefix_binding(plan, name);
      if (b == nullptr) continue;
      if (b->kind == GqlAliasKind::Node) node_aliases.insert(name);
      if (b->kind == GqlAliasKind::Edge) edge_aliases.insert(name);
    }
  }
  for (const GqlMutationRow& row : rows) {
    for (const GqlWriteOp& op : plan.write_ops) {
      if (const auto* set = std::get_if<GqlWriteOp::Set>(&op.v)) {
        collect_set_item_ids(plan, row, set->items, ids);
      } else if (const auto* merge = std::get_if<GqlWriteOp::Merge>(&op.v)) {
        // Both action lists are collected, since whether a row creates or matches is not known
        // until the MERGE runs.
        collect_set_item_ids(plan, row, merge->on_create, ids);
        collect_set_item_ids(plan, row, merge->on_match, ids);
      } else if (const auto* remove = std::get_if<GqlWriteOp::Remove>(&op.v)) {
        for (const GqlWriteOp::RemoveItem& item : remove->items) {
          if (const auto* p = std::get_if<GqlWriteOp::RemoveItem::Property>(&item.v)) {
            collect_target_prefetch_ids(plan, row, p->alias, p->kind, ids);
          } else {
            collect_target_prefetch_ids(plan, row, std::get<GqlWriteOp::RemoveItem::Label>(item.v).alias,
                                        GqlAliasKind::Node, ids);
          }
        }
      }
    }
    // The aliases were gathered once from the plan and are resolved here per row. The id sets fold
    // repeats, so ten rows bound to the same node ask for it once.
    for (const std::string& alias : node_aliases) {
      auto b = row.node_bindings.find(alias);
      if (b != row.node_bindings.end() && b->second) ids.nodes.insert(*b->second);
    }
    for (const std::string& alias : edge_aliases) {
      auto b = row.edge_bindings.find(alias);
      if (b != row.edge_bindings.end() && b->second) ids.edges.insert(*b->second);
    }
  }
  return ids;
}

Result<void> check_validity_windows(const GqlMutationState& state) {
  auto bad = [] {
    return EngineError::invalid_operation("GQL SET edge validity window requires valid_from < valid_to");
  };
  for (const GqlCreatedEdge& e : state.created_edges) {
    // An absent start counts as 0 and an absent end as open-ended. A created edge with only
    // `valid_to` 5 passes as 0 to 5, while equal ends fail because the window would be empty.
    if (e.valid_from.value_or(0) >= e.valid_to.value_or(kValidToOpenEnded)) return Err(bad());
  }
  // Existing edges are judged on their staged copy, which holds both ends even when the statement
  // changed one of them.
  for (const auto& [id, entry] : state.edge_cache) {
    if (entry.staged.valid_from >= entry.staged.valid_to) return Err(bad());
  }
  return {};
}

// Edges that go because one of their end nodes goes. They are kept apart from the state's own
// delete sets, as the delete operations are built from both.
struct DetachExpansion {
  std::set<EdgeId> detached_edges;
  std::set<size_t> detached_created_edges;
};

// Finds the edges of all deleted nodes in two passes: created edges by comparing their end
// references, existing ones by a lookup in the view. It must see the state's edge deletes before
// the detached edges are merged in, because that difference decides what is charged to the budget.
Result<DetachExpansion> expand_detach_deletes(const ReadView& view, GqlMutationState& state) {
  DetachExpansion out;
  std::set<TxnLocalRef> deleted_locals;
  // Created edges refer to created nodes by local reference, so the deleted positions are
  // translated into those first.
  for (size_t position : state.created_node_deletes) {
    if (position < state.created_nodes.size()) deleted_locals.insert(state.created_nodes[position].local);
  }
  // An end reference that is neither an id nor a local reference counts as not deleted.
  auto deleted = [&](const TxnNodeRef& ref) {
    if (const NodeId* id = std::get_if<NodeId>(&ref)) return state.node_deletes.contains(*id);
    if (const TxnLocalRef* local = std::get_if<TxnLocalRef>(&ref)) return deleted_locals.contains(*local);
    return false;
  };
  auto touch = [&](MutationTarget target) {
    uint64_t& count = state.target_touch_counts[target];
    count = saturating_add(count, 1);
  };
  if (!deleted_locals.empty() || !state.node_deletes.empty()) {
    for (size_t q = 0; q < state.created_edges.size(); ++q) {
      const GqlCreatedEdge& e = state.created_edges[q];
      if (!deleted(e.from) && !deleted(e.to)) continue;
      out.detached_created_edges.insert(q);
      touch({MutationTarget::Kind::CreatedEdge, q});
      // An edge that a clause already deleted is still counted as touched, but takes no further
      // budget.
      if (!state.created_edge_deletes.contains(q)) VS_TRY(state.budget.charge(1));
    }
  }
  // Only nodes that exist in the view can have stored edges, so deleting created nodes alone needs
  // no lookup.
  if (state.node_deletes.empty()) return out;
  // The comparison keeps the unsigned subtraction from wrapping when the budget is already used
  // up.
  const uint64_t left = state.budget.cap > state.budget.used ? state.budget.cap - state.budget.used : 0;
  // Edges already deleted are free, so the lookup must leave room for them, plus one to reveal an
  // overrun. With cap 10, 7 used and 2 edges deleted, the limit is 3 + 2 + 1 = 6: at most 2 are
  // free and 3 affordable, so a sixth edge exceeds the cap.
  const uint64_t limit = saturating_add(saturating_add(left, state.edge_deletes.size()), 1);
  std::vector<EdgeId> edges = VS_TRY(snapshot_incident_edges(state.node_deletes, limit, view));
  for (EdgeId id : edges) {
    // An id listed twice is counted as touched twice but charged once.
    const bool fresh = out.detached_edges.insert(id).second;
    touch({MutationTarget::Kind::ExistingEdge, id});
    if (fresh && !state.edge_deletes.contains(id)) VS_TRY(state.budget.charge(1));
  }
  return out;
}

// Decides whether a row had an effect, from the final state and not from what the row itself did.
// If two rows bind node 7 and one changes it, both count, since they share the one cached copy.
bool row_touched(const GqlMutationRow& row, const GqlMutationState& state) {
  // True when at least one of the row's positions outlived the statement. A row that created two
  // nodes and lost one still passes.
  auto survives = [](const std::set<size_t>& positions, const std::set<size_t>& deletes) {
    for (size_t q : positions) {
      if (!deletes.contains(q)) return true;
    }
    return false;
  };
  if (survives(row.created_node_positions, state.created_node_deletes) ||
      survives(row.updated_node_positions, state.created_node_deletes) ||
      survives(row.created_edge_positions, state.created_edge_deletes) ||
      survives(row.updated_edge_positions, state.created_edge_deletes)) {
    return true;
  }
  for (const auto& [alias, id] : row.node_bindings) {
    if (!id) continue;
    if (state.node_deletes.contains(*id)) return true;
    auto entry = state.node_cache.find(*id);
    // A bound node that was not loaded has no cache entry and so no staged change. One that was
    // loaded but ended equal to its original does not count either.
    if (entry != state.node_cache.end() && staged_copy_changed(entry->second)) {
      return true;
    }
  }
  for (const auto& [alias, id] : row.edge_bindings) {
    if (!id) continue;
    if (state.edge_deletes.contains(*id)) return true;
    auto entry = state.edge_cache.find(*id);
    if (entry != state.edge_cache.end() && staged_copy_changed(entry->second)) {
      return true;
    }
  }
  // A created element that was deleted again also counts for the rows whose aliases are bound to
  // it.
  for (const auto& [alias, q] : row.created_node_bindings) {
    if (state.created_node_deletes.contains(q)) return true;
  }
  for (const auto& [alias, q] : row.created_edge_bindings) {
    if (state.created_edge_deletes.contains(q)) return true;
  }
  return false;
}

// One write clause over all rows: CREATE, SET, REMOVE and DELETE row by
// row, a MERGE once with all of them.
Result<void> apply_write_clause(const GqlWriteOp& op, std::vector<GqlMutationRow>& rows,
                                const GqlMutationContext& ctx, GqlMutationState& state) {
  if (const auto* create = std::get_if<GqlWriteOp::Create>(&op.v)) {
    // CREATE alone is given the row's index as well as the row.
    for (size_t r = 0; r < rows.size(); ++r) VS_TRY(apply_create_clause(*create, r, rows[r], ctx, state));
  } else if (const auto* merge = std::get_if<GqlWriteOp::Merge>(&op.v)) {
    if (const auto* node = std::get_if<GqlWriteOp::MergeNode>(&merge->target)) {
      VS_TRY(apply_node_merge(*merge, *node, rows, ctx, state));
    } else {
      VS_TRY(apply_relationship_merge(*merge, std::get<GqlWriteOp::MergeRelationship>(merge->target), rows, ctx,
                                      state));
    }
  } else if (const auto* set = std::get_if<GqlWriteOp::Set>(&op.v)) {
    for (GqlMutationRow& row : rows) VS_TRY(apply_set_items(set->items, row, ctx, state));
  } else if (const auto* remove = std::get_if<GqlWriteOp::Remove>(&op.v)) {
    for (GqlMutationRow& row : rows) {
      for (const GqlWriteOp::RemoveItem& item : remove->items) VS_TRY(apply_remove_item(item, row, ctx, state));
    }
  } else {
    // Delete is what remains of the variant. A new clause type has to get its own branch above, or
    // `std::get` throws here.
    const auto& del = std::get<GqlWriteOp::Delete>(op.v);
    for (GqlMutationRow& row : rows) {
      for (const GqlWriteOp::DeleteTarget& target : del.targets) {
        VS_TRY(apply_delete_target(target, del.detach, row, ctx, state));
      }
    }
  }
  return {};
}

// One (label, key) per label of every created node; two created nodes
// with the same pair fail the statement.
Result<std::set<std::pair<std::string, std::string>>> created_node_keys(const std::vector<GqlCreatedNode>& nodes) {
  // A node with labels A and B and key k claims (A, k) and (B, k). A second created node with
  // label B and key k then fails, even if its other labels differ.
  std::set<std::pair<std::string, std::string>> out;
  for (const GqlCreatedNode& node : nodes) {
    for (const std::string& label : node.labels) {
      if (!out.emplace(label, node.key).second) {
        return Err(EngineError::invalid_operation(
            fmt::format("duplicate node CREATE target ({}, {}) in one statement", label, node.key)));
      }
    }
  }
  return out;
}

// The sum sticks at the maximum instead of wrapping, so an overflowing count cannot slip under the
// cap it is compared with.
uint64_t saturating_sum(std::initializer_list<uint64_t> parts) {
  uint64_t sum = 0;
  for (uint64_t part : parts) sum = saturating_add(sum, part);
  return sum;
}

}  // namespace

Result<GqlMutationRowSet> apply_mutation_clauses(const MutationPlan& plan,
                                                 std::vector<GqlMutationRow> rows, const WriteTxn& txn,
                                                 bool edge_uniqueness, uint64_t max_ops, int64_t now_ms,
                                                 const ReadView& view) {
  // Collected before any clause runs, so the ids come from the bindings the read part produced.
  const PrefetchIds prefetch = collect_prefetch_ids(plan, rows);
  GqlMutationState state;
  state.node_cache = VS_TRY(load_snapshot_nodes(prefetch.nodes, view));
  state.edge_cache = VS_TRY(load_snapshot_edges(prefetch.edges, view));
  state.budget.cap = max_ops;
  const GqlMutationContext ctx{plan, txn, view, edge_uniqueness, now_ms};

  // A clause finishes all rows before the next one starts, so a later clause sees the effects of
  // the earlier one on the whole row set.
  for (const GqlWriteOp& op : plan.write_ops) VS_TRY(apply_write_clause(op, rows, ctx, state));
  // Waits until all clauses are done, because setting `valid_from` and `valid_to` in separate
  // items can pass through an invalid window that the later item repairs.
  VS_TRY(check_validity_windows(state));

  GqlMutationRowSet out;
  out.created_node_keys = VS_TRY(created_node_keys(state.created_nodes));

  DetachExpansion detached = VS_TRY(expand_detach_deletes(view, state));
  // Merged only after the expansion has charged the edges. From here on the delete sets include
  // the detached edges, and the tally and the row effects rely on that.
  state.edge_deletes.insert(detached.detached_edges.begin(), detached.detached_edges.end());
  state.created_edge_deletes.insert(detached.detached_created_edges.begin(), detached.detached_created_edges.end());

  GqlStatementDeletes deletes{state.node_deletes, state.created_node_deletes, state.edge_deletes,
                              state.created_edge_deletes};
  // Needs the caches and delete sets intact, so it runs before they are moved into the targets and
  // adapters below.
  const GqlMutationCounts counts =
      tally_mutation_stats(state.created_nodes, state.created_edges, deletes, state.node_cache, state.edge_cache,
                           state.target_touch_counts, state.skipped_null_targets);

  uint64_t mutation_rows = 0;
  for (GqlMutationRow& row : rows) {
    row.touched = row_touched(row, state);
    if (row.touched) ++mutation_rows;
  }

  out.operations = build_created_upserts(state.created_nodes, state.created_edges);
  GqlDeleteTargets targets{std::move(deletes.node_deletes),       std::move(deletes.edge_deletes),
                           std::move(deletes.created_node_deletes), std::move(deletes.created_edge_deletes),
                           std::move(detached.detached_edges),    std::move(detached.detached_created_edges)};
  // Deletes are appended after the upserts, so an element created and deleted in one statement is
  // created before it is removed.
  std::vector<TxnOp> delete_ops = VS_TRY(build_delete_operations(state.created_nodes, state.created_edges, targets));
  out.operations.insert(out.operations.end(), std::make_move_iterator(delete_ops.begin()),
                        std::make_move_iterator(delete_ops.end()));

  // Takes the caches out of `state`. Nothing after this line may read them there, and the result
  // picks them up from `adapters`.
  GqlReplacementAdapters adapters{std::move(state.node_cache), std::move(state.edge_cache),
                                  std::move(state.touched_nodes), std::move(state.touched_edges),
                                  state.node_deletes, state.edge_deletes};
  Result<std::vector<TxnReplacement>> intents = collect_by_id_replacements(adapters, state.budget);
  if (!intents) return Err(std::move(intents.error()));
  out.intents = std::move(*intents);

  // The final count covers all kinds of work together: 2 created nodes, 1 created edge, 3
  // replacements and 1 node delete give 7. A created node that is also deleted counts once in each
  // set.
  const uint64_t ops = saturating_sum({uint64_t{state.created_nodes.size()}, uint64_t{state.created_edges.size()},
                                       uint64_t{out.intents.size()}, uint64_t{state.node_deletes.size()},
                                       uint64_t{state.created_node_deletes.size()},
                                       uint64_t{state.edge_deletes.size()},
                                       uint64_t{state.created_edge_deletes.size()}});
  // The cap is inclusive, so exactly `max_ops` operations pass.
  if (ops > max_ops) return Err(mutation_cap_error("max_mutation_ops", ops, max_ops));
  // Measures reading effort, namely prefetched elements, deletes and lookups. It is reported in
  // the result and not held against the cap.
  const uint64_t work = saturating_sum({uint64_t{prefetch.nodes.size()}, uint64_t{prefetch.edges.size()},
                                        uint64_t{state.node_deletes.size()}, uint64_t{state.edge_deletes.size()},
                                        state.lookups});

  out.rows = std::move(rows);
  out.created_nodes = std::move(state.created_nodes);
  out.created_edges = std::move(state.created_edges);
  out.node_cache = std::move(adapters.nodes);
  out.edge_cache = std::move(adapters.edges);
  out.created_edge_triples = std::move(state.created_edge_triples);
  out.mutation_rows = mutation_rows;
  out.mutation_ops = ops;
  out.counts = counts;
  out.work = work;
  return out;
}

// Two sources feed a slot. A write-bound expression is evaluated now against the statement's
// state, so it sees elements created or changed so far, while any other was computed beforehand
// and lies in the row under the same slot number.
Result<query::GraphValue> mutation_slot_value(uint64_t slot, const GqlMutationRow& row,
                                              const GqlMutationContext& ctx, const GqlMutationState& state) {
  if (slot >= ctx.plan.expressions.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} is missing from the execution plan", slot)));
  }
  const GqlExpressionSlot& expr = ctx.plan.expressions[slot];
  if (expr.write_bound) {
    std::optional<query::GraphValue> value = VS_TRY(evaluate_mutation_slot(
        ctx.plan, expr, row, {&state.created_nodes, &state.created_edges, &state.node_cache, &state.edge_cache}));
    // An empty result is not a null value: null is a permitted outcome, whereas this means the
    // expression gave something that cannot be stored.
    if (!value) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                           "GQL MERGE action expression must produce a scalar, list, map, or null value",
                                           expr.span));
    }
    return std::move(*value);
  }
  if (slot >= row.values.size() || !row.values[slot]) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} is missing from execution row", slot)));
  }
  // Returned as a copy, since the row is const and the same slot may be read again.
  return *row.values[slot];
}

// Looks up the created targets in `view` in one batch per kind and fails on the first that already
// exists. Answers are matched to requests by index, so `keys` and `triples` must keep the order
// they were sent in.
Result<void> check_create_targets_absent(const ReadView& view, const GqlMutationRowSet& rows, bool edge_uniqueness) {
  if (!rows.created_node_keys.empty()) {
    std::vector<TxnNodeKey> keys;
    keys.reserve(rows.created_node_keys.size());
    for (const auto& [label, key] : rows.created_node_keys) keys.push_back(TxnNodeKey{label, key});
    std::vector<std::optional<NodeId>> found = VS_TRY(lookup_snapshot_node_keys(keys, view));
    for (size_t i = 0; i < keys.size(); ++i) {
      if (found[i]) {
        return Err(EngineError::invalid_operation(
            fmt::format("GQL CREATE node target ({}, {}) already exists", keys[i].label, keys[i].key)));
      }
    }
  }
  // Without edge uniqueness parallel edges are allowed, so existing triples are no conflict and
  // the lookup is skipped.
  if (edge_uniqueness && !rows.created_edge_triples.empty()) {
    std::vector<GqlEdgeTriple> triples(rows.created_edge_triples.begin(), rows.created_edge_triples.end());
    std::vector<std::optional<EdgeId>> found = VS_TRY(lookup_snapshot_edge_triples(triples, view));
    for (size_t i = 0; i < triples.size(); ++i) {
      if (found[i]) {
        return Err(EngineError::invalid_operation(fmt::format("GQL CREATE edge target ({}, {}, {}) already exists",
                                                              triples[i].from, triples[i].to, triples[i].label)));
      }
    }
  }
  return {};
}

}  // namespace velstrand::query
