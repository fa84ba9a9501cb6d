// The per-row clause handlers of the apply loop: CREATE appends the
// pattern's nodes and edges to the statement's created lists; SET and
// REMOVE edit a created element or the staged copy of an existing one;
// DELETE records its target in the statement's delete sets. None of them
// reads the store: existing targets were loaded into the caches before the
// first clause.
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "core/value_keys.h"
#include "query/exec/mutate/mutation_apply.h"
#include "util/saturating.h"

namespace velstrand::query {

using query::GraphValue;
using query::GraphValueKind;

namespace {


// An alias missing from the plan's bindings gives false, the same answer as one from the read
// prefix, so a caller that must tell the two apart also tests `bindings` itself, as
// pattern_has_null_endpoint does.
bool is_created_alias(const GqlMutationContext& ctx, std::string_view alias) {
  auto it = ctx.plan.bindings.find(alias);
  return it != ctx.plan.bindings.end() && it->second.origin != GqlAliasOrigin::ReadPrefix;
}

// A 32-bit weight from a number; `verb` is "CREATE" or "SET".
Result<float> weight_from_value(const GraphValue& value, std::string_view verb, std::string_view what) {
  double wide = 0;
  switch (value.kind()) {
    case GraphValueKind::Int: wide = static_cast<double>(value.as_int()); break;
    case GraphValueKind::UInt: wide = static_cast<double>(value.as_uint()); break;
    case GraphValueKind::Float: wide = value.as_float(); break;
    default:
      return Err(EngineError::invalid_operation(fmt::format("GQL {} {} must be a finite number", verb, what)));
  }
  // Int and UInt always widen to a finite double, so only a Float holding NaN or an infinity fails
  // here.
  if (!std::isfinite(wide)) {
    return Err(EngineError::invalid_operation(fmt::format("GQL {} {} must be finite", verb, what)));
  }
  const float narrow = static_cast<float>(wide);
  // The second test catches what narrowing does: 1e39 is finite as a double but becomes infinity
  // as a float. Precision lost within the range is accepted, so 0.1 is stored as the nearest
  // float.
  if (!std::isfinite(narrow)) {
    return Err(EngineError::invalid_operation(fmt::format("GQL {} {} is out of f32 range", verb, what)));
  }
  return narrow;
}

// Epoch milliseconds; `verb` is "CREATE" or "SET".
Result<int64_t> epoch_millis(const GraphValue& value, std::string_view verb, std::string_view what) {
  if (value.kind() == GraphValueKind::Int) return value.as_int();
  if (value.kind() == GraphValueKind::UInt) {
    const uint64_t u = value.as_uint();
    // The bound is checked while the value is still unsigned; casting first could turn a huge UInt
    // into a negative time. kValidToOpenEnded itself passes, so an open end can be written
    // explicitly.
    if (u > static_cast<uint64_t>(kValidToOpenEnded)) {
      return Err(EngineError::invalid_operation(fmt::format("GQL {} {} is out of i64 range", verb, what)));
    }
    return static_cast<int64_t>(u);
  }
  return Err(EngineError::invalid_operation(
      fmt::format("GQL {} {} must be an integer epoch millis value", verb, what)));
}

// Equality by bit pattern, used to decide whether a SET changed anything: 0.0 and -0.0 count as
// different, and a NaN on either side never equals, so it always reports a change.
bool same_weight(float a, float b) {
  return !std::isnan(a) && !std::isnan(b) && std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Sets or (for Null) removes one property; true when that changed it.
Result<bool> assign_property(PropMap& props, const std::string& key, const GraphValue& value) {
  // Removing a key that is not there returns false, so setting an absent property to Null leaves
  // the row untouched.
  if (value.kind() == GraphValueKind::Null) return props.erase(key) > 0;
  // The conversion comes before any access to the map, so a value that cannot be stored fails with
  // the old property still in place.
  PropValue stored = VS_TRY(graph_value_to_prop_value(value));
  auto it = props.find(key);
  if (it == props.end()) {
    props.emplace(key, std::move(stored));
    return true;
  }
  // Compared before the move below, which empties `stored`. The new value is written even when the
  // two are structurally equal; only the reported change differs.
  const bool changed = !prop_values_structurally_equal(it->second, stored);
  it->second = std::move(stored);
  return changed;
}

// The record a resolved target stands for.
struct StagedTarget {
  // These pointers lead into the created lists or the caches and own nothing. Appending to a
  // created list can move its elements, so a StagedTarget is located afresh for each item and not
  // kept across a CREATE.
  PropMap* props = nullptr;
  float* weight = nullptr;
  std::vector<std::string>* labels = nullptr;  // nodes only
  // At most one of the two edge pointers is set, and both are null for a node. set_metadata
  // chooses by them where the validity window lives.
  GqlCreatedEdge* created_edge = nullptr;
  GqlCachedEdge* existing_edge = nullptr;
};

// Turns a target into pointers to its editable record, so the SET and REMOVE code need not know
// whether the element is created or existing. `target.number` is a list position for created kinds
// and a store id for existing ones.
Result<StagedTarget> locate(const MutationTarget& target, GqlMutationState& state) {
  StagedTarget out;
  switch (target.kind) {
    case MutationTarget::Kind::CreatedNode: {
      // A position past the list leaves the switch and ends in the created-target error at the
      // bottom; existing targets missing from their cache return their own error.
      if (target.number >= state.created_nodes.size()) break;
      GqlCreatedNode& n = state.created_nodes[target.number];
      return StagedTarget{&n.props, &n.weight, &n.labels, nullptr, nullptr};
    }
    case MutationTarget::Kind::CreatedEdge: {
      if (target.number >= state.created_edges.size()) break;
      GqlCreatedEdge& e = state.created_edges[target.number];
      return StagedTarget{&e.props, &e.weight, nullptr, &e, nullptr};
    }
    case MutationTarget::Kind::ExistingNode: {
      auto it = state.node_cache.find(target.number);
      if (it == state.node_cache.end()) {
        return Err(EngineError::invalid_operation("GQL existing mutation target is missing"));
      }
      // Edits go to the `staged` part of the cache entry, so later clauses that locate the same id
      // work on the already edited copy.
      GqlCachedNode& n = it->second.staged;
      return StagedTarget{&n.props, &n.weight, &n.labels, nullptr, nullptr};
    }
    case MutationTarget::Kind::ExistingEdge: {
      auto it = state.edge_cache.find(target.number);
      if (it == state.edge_cache.end()) {
        return Err(EngineError::invalid_operation("GQL existing mutation target is missing"));
      }
      GqlCachedEdge& e = it->second.staged;
      return StagedTarget{&e.props, &e.weight, nullptr, nullptr, &e};
    }
  }
  return Err(EngineError::invalid_operation("GQL created mutation target is missing"));
}

// Called only after a real change. Created elements are also noted by position in the row; for
// existing ones the row only gets its `touched` flag, as their ids were already listed by
// resolve_mutation_target.
void record_change(const MutationTarget& target, GqlMutationRow& row) {
  if (target.kind == MutationTarget::Kind::CreatedNode) row.updated_node_positions.insert(target.number);
  if (target.kind == MutationTarget::Kind::CreatedEdge) row.updated_edge_positions.insert(target.number);
  row.touched = true;
}

// The target of a SET or REMOVE item: nothing for a null binding (counted).
Result<std::optional<MutationTarget>> resolve_mutation_target(GqlMutationRow& row, const std::string& alias,
                                                              GqlAliasKind kind, GqlMutationState& state) {
  if (kind == GqlAliasKind::Path) {
    return Err(EngineError::invalid_operation("path aliases are not scalar mutation targets"));
  }
  if (kind == GqlAliasKind::Scalar) {
    return Err(EngineError::invalid_operation("scalar aliases are not mutation targets"));
  }
  MutationTarget target;
  if (kind == GqlAliasKind::Node) {
    // Created bindings are looked up before the read ones, so an alias present in both maps means
    // the created element. The edge branch below keeps the same order.
    if (auto c = row.created_node_bindings.find(alias); c != row.created_node_bindings.end()) {
      target = {MutationTarget::Kind::CreatedNode, c->second};
    } else if (auto b = row.node_bindings.find(alias); b != row.node_bindings.end()) {
      if (!b->second) {
        state.skipped_null_targets = saturating_add(state.skipped_null_targets, 1);
        // An empty optional inside a successful result: the caller skips this item and carries on,
        // whereas an alias in neither map fails the statement.
        return std::optional<MutationTarget>{};
      }
      target = {MutationTarget::Kind::ExistingNode, *b->second};
      // The set decides whether the id is new and the vector keeps the order of first touch, so
      // ids 7, 3, 7 leave touched_nodes as 7, 3. The id is listed even if the item then changes
      // nothing.
      if (state.touched_node_set.insert(*b->second).second) state.touched_nodes.push_back(*b->second);
    } else {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation node target alias '{}' was not materialized", alias)));
    }
  } else {
    if (auto c = row.created_edge_bindings.find(alias); c != row.created_edge_bindings.end()) {
      target = {MutationTarget::Kind::CreatedEdge, c->second};
    } else if (auto b = row.edge_bindings.find(alias); b != row.edge_bindings.end()) {
      if (!b->second) {
        state.skipped_null_targets = saturating_add(state.skipped_null_targets, 1);
        return std::optional<MutationTarget>{};
      }
      target = {MutationTarget::Kind::ExistingEdge, *b->second};
      if (state.touched_edge_set.insert(*b->second).second) state.touched_edges.push_back(*b->second);
    } else {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation edge target alias '{}' was not materialized", alias)));
    }
  }
  // The map's operator[] starts a new target at 0. Each resolved item counts, not each row: three
  // SET items on one node in one row add 3.
  uint64_t& count = state.target_touch_counts[target];
  count = saturating_add(count, 1);
  return std::optional<MutationTarget>(target);
}

// Writes one metadata field through `staged` and returns whether it changed. The field is checked
// against the element kind before the value is converted, so an unwritable field is reported ahead
// of a bad value.
Result<bool> set_metadata(const GqlWriteOp::SetItem::Metadata& item, const MutationTarget& target,
                          const StagedTarget& staged, const GraphValue& value) {
  const bool node = target.kind == MutationTarget::Kind::CreatedNode ||
                    target.kind == MutationTarget::Kind::ExistingNode;
  const std::string_view name = item.function;
  // Weight is the sole writable metadata of a node. This check also guarantees that the time code
  // further down runs for edges only, where one of the edge pointers is set.
  if (node && item.field != MutationMetadataField::Weight) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL SET metadata {}() is not writable for nodes", name)));
  }
  if (!node && item.field != MutationMetadataField::Weight && item.field != MutationMetadataField::ValidFrom &&
      item.field != MutationMetadataField::ValidTo) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL SET metadata {}() is not writable for edges", name)));
  }
  // The window of a created edge is held in optionals, and the code below takes the address of
  // their contents, so both must hold a value first.
  if (staged.created_edge != nullptr) {
    if (!staged.created_edge->valid_from) staged.created_edge->valid_from = 0;
    if (!staged.created_edge->valid_to) staged.created_edge->valid_to = kValidToOpenEnded;
  }
  if (item.field == MutationMetadataField::Weight) {
    // Conversion fails before the assignment, so a rejected weight leaves the old one staged.
    const float w = VS_TRY(mutation_weight_to_f32(value, node ? "node weight" : "edge weight"));
    const bool changed = !same_weight(*staged.weight, w);
    *staged.weight = w;
    return changed;
  }
  const int64_t t = VS_TRY(epoch_millis(value, "SET", name));
  int64_t* slot = nullptr;
  // A created edge keeps its window in optionals and a cached one in plain integers; `slot`
  // reduces both to one pointer so that the compare and the write are shared.
  if (staged.created_edge != nullptr) {
    slot = item.field == MutationMetadataField::ValidFrom ? &*staged.created_edge->valid_from
                                                     : &*staged.created_edge->valid_to;
  } else {
    slot = item.field == MutationMetadataField::ValidFrom ? &staged.existing_edge->valid_from
                                                     : &staged.existing_edge->valid_to;
  }
  const bool changed = *slot != t;
  *slot = t;
  return changed;
}

// Evaluates a plan slot for this row and converts the result to a storable value; either step's
// error goes to the caller.
Result<PropValue> create_property(const GqlMutationRow& row, uint64_t slot, const GqlMutationContext& ctx,
                                  const GqlMutationState& state) {
  return graph_value_to_prop_value(VS_TRY(mutation_slot_value(slot, row, ctx, state)));
}

// A pattern naming a read-prefix node alias that the row binds to null is
// skipped whole.
bool pattern_has_null_endpoint(const GqlWriteOp::CreatePattern& pattern, const GqlMutationRow& row,
                               const GqlMutationContext& ctx) {
  for (const GqlWriteOp::CreateNode& node : pattern.nodes) {
    // Skips nodes that cannot carry a null from the read: those this pattern creates, those a
    // write clause introduced, and aliases the plan does not bind.
    if (node.create || is_created_alias(ctx, node.alias) || !ctx.plan.bindings.contains(node.alias)) continue;
    auto b = row.node_bindings.find(node.alias);
    // Only a binding that is present and empty counts as null. An alias missing from the row is
    // not treated as null here and is left to the endpoint resolution of the edges.
    if (b != row.node_bindings.end() && !b->second) return true;
  }
  return false;
}

// Node `node` of pattern `p`, created in row `row_index`.
Result<void> create_pattern_node(const GqlWriteOp::CreateNode& node, size_t row_index, size_t p, GqlMutationRow& row,
                                 const GqlMutationContext& ctx, GqlMutationState& state) {
  // Charged before anything is built, so a statement over its budget stops without adding this
  // node.
  VS_TRY(state.budget.charge(1));
  GqlCreatedNode created;
  // Row, pattern and alias together keep the local names apart: alias n in pattern 0 of row 2
  // gives __gql_create_node_2_0_n.
  created.local = txn_alias(fmt::format("__gql_create_node_{}_{}_{}", row_index, p, node.alias));
  created.labels = node.labels;
  std::optional<uint64_t> key_slot;
  std::optional<uint64_t> weight_slot;
  for (const auto& [key, slot] : node.properties) {
    const std::optional<uint8_t> meta = element_metadata_key(key);
    // Comparing an empty optional with 0 is false, so an ordinary key is not mistaken for code 0.
    // Only codes 0 and 1 are special for a node; every other key in its map goes to the
    // properties.
    if (meta == 0) {
      key_slot = slot;
    } else if (meta == 1) {
      weight_slot = slot;
    } else {
      created.props.emplace(key, VS_TRY(create_property(row, slot, ctx, state)));
    }
  }
  // The key and weight are evaluated after the loop, so an error in a property value is reported
  // before a missing or malformed key.
  if (!key_slot) return Err(EngineError::invalid_operation("CREATE node requires elementKey metadata"));
  GraphValue key = VS_TRY(mutation_slot_value(*key_slot, row, ctx, state));
  if (key.kind() != GraphValueKind::String || key.as_string().empty()) {
    return Err(EngineError::invalid_operation("GQL CREATE node key must be a non-empty string"));
  }
  created.key = std::move(key.as_string());
  if (weight_slot) {
    created.weight = VS_TRY(
        weight_from_value(VS_TRY(mutation_slot_value(*weight_slot, row, ctx, state)), "CREATE", "node weight"));
  }
  // The position is read before the append, so it is the index of the new entry: with three nodes
  // in the list, q is 3. All checks have passed by now, so a failed node leaves no entry behind.
  const size_t q = state.created_nodes.size();
  state.created_nodes.push_back(std::move(created));
  // Binding the alias to the position lets the edges of this pattern, and later clauses of the
  // row, find the node.
  row.created_node_bindings.insert_or_assign(node.alias, q);
  row.created_node_positions.insert(q);
  row.touched = true;
  return {};
}

// The weight and the validity window a created edge's map sets (else 1, now
// and open-ended); its other entries become properties.
Result<void> fill_created_edge(const GqlWriteOp::CreateRelationship& rel, GqlCreatedEdge& created,
                               const GqlMutationRow& row, const GqlMutationContext& ctx,
                               const GqlMutationState& state) {
  std::optional<uint64_t> weight_slot;
  std::optional<uint64_t> from_slot;
  std::optional<uint64_t> to_slot;
  for (const auto& [key, slot] : rel.properties) {
    const std::optional<uint8_t> meta = element_metadata_key(key);
    // Codes 1 to 3 are held back for the weight and the window. Code 0, elementKey, has no special
    // meaning for an edge here and is stored like an ordinary property.
    if (meta == 1) {
      weight_slot = slot;
    } else if (meta == 2) {
      from_slot = slot;
    } else if (meta == 3) {
      to_slot = slot;
    } else {
      created.props.emplace(key, VS_TRY(create_property(row, slot, ctx, state)));
    }
  }
  if (weight_slot) {
    created.weight = VS_TRY(
        weight_from_value(VS_TRY(mutation_slot_value(*weight_slot, row, ctx, state)), "CREATE", "edge weight"));
  }
  // The defaults apply to each bound separately, so a map with only validTo is still checked
  // against now: with now_ms 1000, a validTo of 900 is rejected below.
  int64_t valid_from = ctx.now_ms;
  int64_t valid_to = kValidToOpenEnded;
  if (from_slot) {
    valid_from = VS_TRY(epoch_millis(VS_TRY(mutation_slot_value(*from_slot, row, ctx, state)), "CREATE", "validFrom"));
  }
  if (to_slot) {
    valid_to = VS_TRY(epoch_millis(VS_TRY(mutation_slot_value(*to_slot, row, ctx, state)), "CREATE", "validTo"));
  }
  // Equal bounds fail too, since 100 to 100 would be an empty window. The check runs before either
  // bound is stored in `created`.
  if (valid_from >= valid_to) {
    return Err(EngineError::invalid_operation("GQL CREATE edge validity window requires validFrom < validTo"));
  }
  created.valid_from = valid_from;
  created.valid_to = valid_to;
  return {};
}

// With edge uniqueness, one statement creates each (from, to, label) once.
Result<void> record_created_edge_key(const TxnNodeRef& from, const TxnNodeRef& to, const std::string& label,
                                     GqlMutationState& state) {
  // The key holds copies of the endpoints, so moving it into the set below leaves `from` and `to`
  // usable for the triple.
  GqlEdgeKey key{from, to, label};
  if (state.create_edge_keys.contains(key)) {
    return Err(EngineError::invalid_operation(fmt::format("duplicate edge CREATE target ({}, {}, {}) in one statement",
                                                          txn_node_ref_display(from), txn_node_ref_display(to),
                                                          label)));
  }
  state.create_edge_keys.insert(std::move(key));
  const NodeId* from_id = std::get_if<NodeId>(&from);
  const NodeId* to_id = std::get_if<NodeId>(&to);
  // A triple is recorded only when both endpoints are stored nodes with ids. An edge touching a
  // node created in this statement is known by its key in create_edge_keys alone.
  if (from_id != nullptr && to_id != nullptr) state.created_edge_triples.insert({*from_id, *to_id, label});
  return {};
}

// Relationship `e` of pattern `p`, created in row `row_index` unless an
// endpoint is null in the row.
Result<void> create_pattern_edge(const GqlWriteOp::CreateRelationship& rel, size_t row_index, size_t p, size_t e,
                                 GqlMutationRow& row, const GqlMutationContext& ctx, GqlMutationState& state) {
  // Endpoints are resolved first, against the nodes created so far. A null endpoint returns
  // success before the budget charge, so the skipped edge costs nothing and leaves no trace in the
  // row.
  std::optional<TxnNodeRef> from = VS_TRY(resolve_create_endpoint(row, rel.from_alias, state.created_nodes));
  if (!from) return {};
  std::optional<TxnNodeRef> to = VS_TRY(resolve_create_endpoint(row, rel.to_alias, state.created_nodes));
  if (!to) return {};
  GqlCreatedEdge created;
  // Only an aliased edge gets a local name. The relationship index `e` is part of it: alias r on
  // relationship 1 of pattern 0 in row 2 gives __gql_create_edge_2_0_1_r.
  if (rel.alias) {
    created.local = txn_alias(fmt::format("__gql_create_edge_{}_{}_{}_{}", row_index, p, e, *rel.alias));
    created.alias = rel.alias;
  }
  VS_TRY(state.budget.charge(1));
  VS_TRY(fill_created_edge(rel, created, row, ctx, state));
  // Must come before the moves below, which empty `from` and `to`, and after the fill, so that an
  // edge with a bad value records no key.
  if (ctx.edge_uniqueness) VS_TRY(record_created_edge_key(*from, *to, rel.label, state));
  created.from = std::move(*from);
  created.to = std::move(*to);
  created.label = rel.label;
  const size_t q = state.created_edges.size();
  state.created_edges.push_back(std::move(created));
  row.created_edge_positions.insert(q);
  // The position goes into the row's set for every created edge, but only an aliased one can be
  // found by later clauses through the bindings.
  if (rel.alias) row.created_edge_bindings.insert_or_assign(*rel.alias, q);
  row.touched = true;
  return {};
}

}  // namespace

// Runs the patterns in order for one row, so a later pattern can attach edges to nodes an earlier
// one created. On an error, what earlier patterns appended stays in `state`; nothing is undone
// here.
Result<void> apply_create_clause(const GqlWriteOp::Create& clause, size_t row_index, GqlMutationRow& row,
                                 const GqlMutationContext& ctx, GqlMutationState& state) {
  for (size_t p = 0; p < clause.patterns.size(); ++p) {
    const GqlWriteOp::CreatePattern& pattern = clause.patterns[p];
    // Tested before any node is created: with `a` null, a pattern that links `a` to a new `b`
    // creates neither the edge nor `b`. It adds 1 to the skipped count whatever its length, and
    // the next pattern still runs.
    if (pattern_has_null_endpoint(pattern, row, ctx)) {
      state.skipped_null_targets = saturating_add(state.skipped_null_targets, 1);
      continue;
    }
    // All nodes of the pattern come before its edges, because create_pattern_edge looks its
    // endpoints up among the nodes already created. Nodes without `create` only refer to existing
    // bindings.
    for (const GqlWriteOp::CreateNode& node : pattern.nodes) {
      if (node.create) VS_TRY(create_pattern_node(node, row_index, p, row, ctx, state));
    }
    for (size_t e = 0; e < pattern.relationships.size(); ++e) {
      VS_TRY(create_pattern_edge(pattern.relationships[e], row_index, p, e, row, ctx, state));
    }
  }
  return {};
}

// Applies the items one after another, each evaluated and written before the next begins. An error
// returns at once, with the earlier items' edits still staged.
Result<void> apply_set_items(const std::vector<GqlWriteOp::SetItem>& items, GqlMutationRow& row,
                             const GqlMutationContext& ctx, GqlMutationState& state) {
  using Item = GqlWriteOp::SetItem;
  for (const Item& item : items) {
    // Labels are handled apart because they have no value slot to evaluate. Adding a label the
    // node already carries changes nothing and does not mark the row.
    if (const auto* label = std::get_if<Item::Label>(&item.v)) {
      std::optional<MutationTarget> target =
          VS_TRY(resolve_mutation_target(row, label->alias, GqlAliasKind::Node, state));
      if (!target) continue;
      StagedTarget staged = VS_TRY(locate(*target, state));
      if (std::find(staged.labels->begin(), staged.labels->end(), label->label) == staged.labels->end()) {
        staged.labels->push_back(label->label);
        record_change(*target, row);
      }
      continue;
    }
    const auto [alias, kind, slot] = std::visit(
        [](const auto& i) -> std::tuple<const std::string*, GqlAliasKind, uint64_t> {
          // Label items have left the loop by now; this branch is needed because std::visit must
          // compile for every alternative, and a Label has no `kind` or `slot` to read.
          if constexpr (std::is_same_v<std::decay_t<decltype(i)>, Item::Label>) {
            return {&i.alias, GqlAliasKind::Node, 0};
          } else {
            return {&i.alias, i.kind, i.slot};
          }
        },
        item.v);
    // The value is evaluated before the target is resolved, so a failing expression is an error
    // even when the target turns out to be null.
    GraphValue value = VS_TRY(mutation_slot_value(slot, row, ctx, state));
    std::optional<MutationTarget> target = VS_TRY(resolve_mutation_target(row, *alias, kind, state));
    if (!target) continue;
    StagedTarget staged = VS_TRY(locate(*target, state));
    bool changed = false;
    if (const auto* property = std::get_if<Item::Property>(&item.v)) {
      changed = VS_TRY(assign_property(*staged.props, property->key, value));
    } else if (const auto* meta = std::get_if<Item::Metadata>(&item.v)) {
      changed = VS_TRY(set_metadata(*meta, *target, staged, value));
    } else {
      // The remaining alternative is the map merge. Keys the map does not name keep their values,
      // and an entry that is Null removes its key through assign_property.
      if (value.kind() != GraphValueKind::Map) {
        return Err(EngineError::invalid_operation("GQL SET += requires a map value"));
      }
      for (const auto& [key, entry] : value.as_map()) {
        // The assignment stands left of the `||` so that it runs for every entry; the other way
        // round, the first change would short-circuit the rest. An entry that fails leaves the
        // ones before it applied.
        changed = VS_TRY(assign_property(*staged.props, key, entry)) || changed;
      }
    }
    if (changed) record_change(*target, row);
  }
  return {};
}

// Follows the same path as SET: resolve, locate, edit, and mark the row only when something was
// removed. A null target ends the item with success.
Result<void> apply_remove_item(const GqlWriteOp::RemoveItem& item, GqlMutationRow& row, const GqlMutationContext&,
                               GqlMutationState& state) {
  if (const auto* property = std::get_if<GqlWriteOp::RemoveItem::Property>(&item.v)) {
    std::optional<MutationTarget> target = VS_TRY(resolve_mutation_target(row, property->alias, property->kind, state));
    if (!target) return {};
    StagedTarget staged = VS_TRY(locate(*target, state));
    if (staged.props->erase(property->key) > 0) record_change(*target, row);
    return {};
  }
  const auto& label = std::get<GqlWriteOp::RemoveItem::Label>(item.v);
  std::optional<MutationTarget> target = VS_TRY(resolve_mutation_target(row, label.alias, GqlAliasKind::Node, state));
  if (!target) return {};
  StagedTarget staged = VS_TRY(locate(*target, state));
  std::vector<std::string>& labels = *staged.labels;
  // Absence is tested before the count, so removing B from a node labelled only A does nothing,
  // while removing A from it is an error.
  if (std::find(labels.begin(), labels.end(), label.label) == labels.end()) return {};
  if (labels.size() == 1) return Err(EngineError::invalid_operation("cannot remove the last node label"));
  std::erase(labels, label.label);
  record_change(*target, row);
  return {};
}

// Only records the target in a delete set; the created entry or cached copy itself is not altered
// here. Aliases resolve as for SET, created before read, but the ids are not added to the touched
// lists.
Result<void> apply_delete_target(const GqlWriteOp::DeleteTarget& target, bool detach, GqlMutationRow& row,
                                 const GqlMutationContext&, GqlMutationState& state) {
  if (target.kind == GqlAliasKind::Path || target.kind == GqlAliasKind::Scalar) {
    return Err(EngineError::invalid_operation(fmt::format(
        "{} aliases are not mutation targets", target.kind == GqlAliasKind::Path ? "path" : "scalar")));
  }
  MutationTarget resolved;
  const bool node = target.kind == GqlAliasKind::Node;
  if (node) {
    if (auto c = row.created_node_bindings.find(target.alias); c != row.created_node_bindings.end()) {
      resolved = {MutationTarget::Kind::CreatedNode, c->second};
    } else if (auto b = row.node_bindings.find(target.alias); b != row.node_bindings.end()) {
      if (!b->second) {
        state.skipped_null_targets = saturating_add(state.skipped_null_targets, 1);
        return {};
      }
      resolved = {MutationTarget::Kind::ExistingNode, *b->second};
    } else {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL DELETE node target alias '{}' was not materialized", target.alias)));
    }
  } else {
    if (auto c = row.created_edge_bindings.find(target.alias); c != row.created_edge_bindings.end()) {
      resolved = {MutationTarget::Kind::CreatedEdge, c->second};
    } else if (auto b = row.edge_bindings.find(target.alias); b != row.edge_bindings.end()) {
      if (!b->second) {
        state.skipped_null_targets = saturating_add(state.skipped_null_targets, 1);
        return {};
      }
      resolved = {MutationTarget::Kind::ExistingEdge, *b->second};
    } else {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL DELETE edge target alias '{}' was not materialized", target.alias)));
    }
  }
  // Counted ahead of the checks below, so a repeated delete of the same target still raises its
  // touch count.
  uint64_t& count = state.target_touch_counts[resolved];
  count = saturating_add(count, 1);
  // The two flags must agree: a node is accepted only with `detach` true and an edge only with it
  // false.
  if (node != detach) {
    return Err(EngineError::invalid_operation(
        "GQL delete target kind passed semantic validation but was incompatible at execution"));
  }
  bool fresh = false;
  switch (resolved.kind) {
    case MutationTarget::Kind::CreatedNode: fresh = !state.created_node_deletes.contains(resolved.number); break;
    case MutationTarget::Kind::CreatedEdge: fresh = !state.created_edge_deletes.contains(resolved.number); break;
    case MutationTarget::Kind::ExistingNode: fresh = !state.node_deletes.contains(resolved.number); break;
    case MutationTarget::Kind::ExistingEdge: fresh = !state.edge_deletes.contains(resolved.number); break;
  }
  // A target already in its set costs no budget and does not mark this row: if rows 1 and 5 delete
  // the same node, only row 1 is touched by it.
  if (!fresh) return {};
  // The charge sits between the lookup and the insert, which is why the switch appears twice: a
  // refused charge leaves the delete sets as they were.
  VS_TRY(state.budget.charge(1));
  switch (resolved.kind) {
    case MutationTarget::Kind::CreatedNode: state.created_node_deletes.insert(resolved.number); break;
    case MutationTarget::Kind::CreatedEdge: state.created_edge_deletes.insert(resolved.number); break;
    case MutationTarget::Kind::ExistingNode: state.node_deletes.insert(resolved.number); break;
    case MutationTarget::Kind::ExistingEdge: state.edge_deletes.insert(resolved.number); break;
  }
  row.touched = true;
  return {};
}

// Maps a key of a CREATE element map to the small code the create functions branch on. The match
// is exact and case-sensitive, so "Weight" gives no code and is stored as a property.
std::optional<uint8_t> element_metadata_key(std::string_view key) {
  if (key == "elementKey") return 0;
  if (key == "weight") return 1;
  if (key == "validFrom") return 2;
  if (key == "validTo") return 3;
  return std::nullopt;
}

}  // namespace velstrand::query
