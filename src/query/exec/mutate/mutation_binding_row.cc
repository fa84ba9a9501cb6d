// The binding rows of mutation rows, and what a bound expression reads of
// the elements in them.
#include "query/exec/mutate/mutation_binding_row.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "query/expr/row_value_conversions.h"
#include "query/expr/scalar_functions.h"

namespace velstrand::query {

namespace {

using query::GraphBindingKind;
using query::SlotRef;
using query::SlotState;
using B = query::BoundGraphExpr;

// Path and scalar slots fail this test, so bound_element_reads gives them no entry; their binders
// take no key list.
bool is_element_slot(SlotRef s) { return s.kind == GraphBindingKind::Node || s.kind == GraphBindingKind::Edge; }

// Finds the entry for a slot by linear scan, adding an empty one on first sight, so a slot never
// gets two entries. The returned reference points into the vector and may dangle after the next
// call adds a slot; callers use it within the same statement.
GqlElementReads& reads_of(std::vector<GqlElementReads>& reads, SlotRef slot) {
  for (GqlElementReads& r : reads) {
    if (r.slot == slot) return r;
  }
  return reads.emplace_back(GqlElementReads{slot, false, {}});
}

// The children of `e` onto `todo`, except the bare slot an id, labels or
// type call reads: those fields every element value carries.
void push_children(const B& e, std::vector<const B*>& todo) {
  // Skips a null box, so an optional part such as a CASE without an operand or ELSE adds nothing
  // to the stack.
  auto push = [&](const query::GraphBox<B>& box) {
    if (box) todo.push_back(box.get());
  };
  switch (e.tag()) {
    case query::BoundGraphExprTag::List:
      for (const B& item : e.as<B::List>()->items) todo.push_back(&item);
      break;
    case query::BoundGraphExprTag::Map:
      // Map keys are plain names, so just the values can hold reads: {a: n.x} pushes n.x.
      for (const auto& [key, value] : e.as<B::Map>()->entries) todo.push_back(&value);
      break;
    case query::BoundGraphExprTag::Function: {
      const auto* f = e.as<B::Function>();
      // The exception needs exactly one argument that is itself a bare binding. For labels(n)
      // nothing is pushed, so n gets no entry in the reads and keys_for later binds it with an
      // empty key list instead of every property. An argument of another shape is visited like
      // that of an ordinary function.
      if (query::is_element_function(f->id) && f->args.size() == 1 && f->args.front().as<B::Binding>() != nullptr) {
        break;
      }
      for (const B& arg : f->args) todo.push_back(&arg);
      break;
    }
    case query::BoundGraphExprTag::Unary: push(e.as<B::Unary>()->expr); break;
    case query::BoundGraphExprTag::Binary:
      push(e.as<B::Binary>()->left);
      push(e.as<B::Binary>()->right);
      break;
    case query::BoundGraphExprTag::Case: {
      const auto* c = e.as<B::Case>();
      push(c->operand);
      for (const query::BoundGraphCaseBranch& b : c->branches) {
        todo.push_back(&b.when);
        todo.push_back(&b.then);
      }
      push(c->else_expr);
      break;
    }
    case query::BoundGraphExprTag::IsNull: push(e.as<B::IsNull>()->expr); break;
    case query::BoundGraphExprTag::IsNotNull: push(e.as<B::IsNotNull>()->expr); break;
    case query::BoundGraphExprTag::MapEntry: push(e.as<B::MapEntry>()->expr); break;
    // A tag not listed above contributes no children. A new expression kind with sub-expressions
    // needs its own case here, or the reads inside it go uncollected and their slots are bound
    // without the properties they use.
    default: break;
  }
}

// Visits `expr` and its sub-expressions (with push_children's exception)
// with an explicit stack; `take(e)` true means `e` is consumed whole and its
// children are not visited.
template <typename Take>
void for_each_bare_read(const B& expr, Take&& take) {
  // The stack holds pointers into the expression tree, so the tree must stay unchanged during the
  // walk. The last child pushed is visited first, which means reads are not met in source order;
  // bound_element_reads sorts its result for that reason.
  std::vector<const B*> todo{&expr};
  while (!todo.empty()) {
    const B& e = *todo.back();
    // Popping before push_children grows the stack is fine: e refers to the tree node, not to the
    // stack's storage.
    todo.pop_back();
    if (!take(e)) push_children(e, todo);
  }
}

// For an alias that does carry an id whose entry the cache lacks. An alias without an id is a
// different case and binds Null without an error.
EngineError staged_element_missing(std::string_view kind, uint64_t id) {
  return EngineError::invalid_operation(fmt::format("GQL mutation RETURN {} {} was not hydrated", kind, id));
}

// For a row whose created binding holds a position at or past the end of the created list.
EngineError created_element_missing() {
  return EngineError::invalid_operation("GQL created mutation target is missing");
}

// Takes the value by copy or move and sets the flag on that, so the source element is not touched.
// Values from the read-back do not pass through here and keep the flag they came with.
template <typename Value>
Value staged_value(Value value) {
  value.staged = true;
  return value;
}

// The property keys an element value needs for `slot`: all (null) unless
// `reads` lists the slot's keys.
GqlPropertyKeys keys_for(std::span<const GqlElementReads> reads, SlotRef slot, bool all) {
  // Three answers are told apart: null means every property, a pointer to a filled list means
  // those keys, and a pointer to an empty list means none. The pointer may lead into reads, which
  // must outlive its use.
  if (all) return nullptr;
  for (const GqlElementReads& r : reads) {
    if (r.slot == slot) return r.whole ? nullptr : &r.keys;
  }
  // Static, because the caller keeps the pointer after this call returns. Returning null for an
  // unlisted slot would load all its properties.
  static const std::vector<std::string> none;
  return &none;
}

// One node or edge alias into its slot: the created element the row binds
// it to, else the staged copy of the existing one, else Null.
template <typename Entry>
Result<void> bind_element_alias(auto& slots, uint64_t index, std::string_view alias, const auto& created_bindings,
                                const auto& created, const auto& bindings, const auto& cache, std::string_view kind,
                                auto created_value, auto staged_copy) {
  // The created binding is looked up first and wins when an alias appears in both maps.
  if (auto c = created_bindings.find(alias); c != created_bindings.end()) {
    if (c->second >= created.size()) return Err(created_element_missing());
    // The entry's id is a stand-off from the maximum: position 0 gets 2^64-1 and position 1 gets
    // 2^64-2, so two created elements in one row compare as different.
    Entry value(created_entry_id(c->second), staged_value(created_value(created[c->second])));
    slots.set(index, {SlotState::Bound, std::move(value)});
    return {};
  }
  auto b = bindings.find(alias);
  // An alias missing from the map and one present with an empty optional are treated alike: both
  // read as Null.
  if (b == bindings.end() || !b->second) {
    slots.set(index, {SlotState::Null, {}});
    return {};
  }
  auto entry = cache.find(*b->second);
  if (entry == cache.end()) return Err(staged_element_missing(kind, *b->second));
  slots.set(index, {SlotState::Bound, Entry(*b->second, staged_value(staged_copy(entry->second)))});
  return {};
}

Result<void> bind_node_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row, const GqlMutationElements& elements, GqlPropertyKeys keys) {
  // The two lambdas tell the shared template how to build a node value from either source, both
  // limited to the same keys. The false stands where return_staged_node passes include_vectors, so
  // an existing node's vectors are not requested for clause expressions.
  return bind_element_alias<query::NodeEntry>(
      out.node_slots, index, alias, row.created_node_bindings, *elements.created_nodes, row.node_bindings,
      *elements.node_cache, "node", [&](const GqlCreatedNode& n) { return created_node_value(n, nullptr, keys); },
      [&](const GqlNodeCacheEntry& n) { return staged_node_value(n, StagedRead::Clauses, false, keys); });
}

Result<void> bind_edge_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row, const GqlMutationElements& elements, GqlPropertyKeys keys) {
  return bind_element_alias<query::EdgeEntry>(
      out.edge_slots, index, alias, row.created_edge_bindings, *elements.created_edges, row.edge_bindings,
      *elements.edge_cache, "edge", [&](const GqlCreatedEdge& e) { return created_edge_value(e, nullptr, keys); },
      [&](const GqlEdgeCacheEntry& e) { return staged_edge_value(e, StagedRead::Clauses, keys); });
}

Result<void> bind_path_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row) {
  // Needs no element lists or caches: the path is built from the row's ids alone, and ids that
  // validate_path_ids rejects fail the whole row.
  auto p = row.path_bindings.find(alias);
  if (p == row.path_bindings.end() || !p->second) {
    out.path_slots[index] = {SlotState::Null, {}};
    return {};
  }
  out.path_slots[index] = {SlotState::Bound, VS_TRY(query::validate_path_ids(p->second->first, p->second->second))};
  return {};
}

Result<void> bind_scalar_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                               const GqlMutationRow& row) {
  // A missing name becomes Null, while a value that cannot be converted to a row value is passed
  // up as an error.
  auto s = row.scalar_values.find(alias);
  if (s == row.scalar_values.end()) {
    out.scalar_slots[index] = {SlotState::Null, {}};
    return {};
  }
  out.scalar_slots[index] = {SlotState::Bound, VS_TRY(query::graph_value_copy_to_row_value(s->second))};
  return {};
}

// Alias `name` of `row` into its slot of `out`; `all` binds a node or edge
// with every property, else with those `reads` asks.
Result<void> bind_alias(query::GraphBindingRow& out, const MutationPlan& plan, std::string_view name,
                        const GqlMutationRow& row, const GqlMutationElements& elements,
                        std::span<const GqlElementReads> reads, bool all) {
  // The schema's slot kind, not the row's contents, decides which binding map is consulted. Errors
  // from the chosen binder go up unchanged; a kind without a case leaves the row as
  // new_binding_row made it.
  const SlotRef slot = query::lookup_binding_alias(plan.schema, name);
  switch (slot.kind) {
    case GraphBindingKind::Node:
      return bind_node_alias(out, slot.index, name, row, elements, keys_for(reads, slot, all));
    case GraphBindingKind::Edge:
      return bind_edge_alias(out, slot.index, name, row, elements, keys_for(reads, slot, all));
    case GraphBindingKind::Path: return bind_path_alias(out, slot.index, name, row);
    case GraphBindingKind::Scalar: return bind_scalar_alias(out, slot.index, name, row);
    default: return {};
  }
}

// ---- RETURN rows ----

// A staged copy as RETURN reads it (staged_updated_at).
query::GraphNodeValue return_staged_node(const GqlNodeCacheEntry& entry, bool include_vectors) {
  return staged_value(staged_node_value(entry, StagedRead::Return, include_vectors));
}

query::GraphEdgeValue return_staged_edge(const GqlEdgeCacheEntry& entry) {
  return staged_value(staged_edge_value(entry, StagedRead::Return));
}

// The record of the existing or committed node `id`: before the commit its
// staged copy first, then the read-back, then (after the commit) the staged
// copy and the created node the commit gave the id; none when no source
// holds it.
std::optional<query::GraphNodeValue> return_node_record(const MutationReturnSources& s, NodeId id) {
  auto staged = s.elements.node_cache->find(id);
  const bool has_staged = staged != s.elements.node_cache->end();
  // Before the commit the staged copy carries the statement's own changes, so it must come ahead
  // of the read-back. After the commit the order flips and the staged copy serves just as a
  // fallback for ids the read-back lacks.
  if (s.commit == nullptr && has_staged) return return_staged_node(staged->second, s.include_vectors);
  // read_back is dereferenced whether or not there is a commit, so it must point to an object even
  // when its maps are empty.
  if (auto it = s.read_back->nodes.find(id); it != s.read_back->nodes.end()) {
    // Works on a copy: resetting the vectors in place would strip them from the read-back that
    // other rows share.
    query::GraphNodeValue v = it->second;
    if (!s.include_vectors) {
      v.dense_vector.reset();
      v.sparse_vector.reset();
    }
    return v;
  }
  if (has_staged) return return_staged_node(staged->second, s.include_vectors);
  // This map stays empty until index_created_elements has run with a commit set, so created nodes
  // are found here by committed id after the commit and never before it.
  if (auto it = s.created_node_at.find(id); it != s.created_node_at.end()) {
    return staged_value(created_node_value((*s.elements.created_nodes)[it->second], s.commit));
  }
  return std::nullopt;
}

// Same source order as return_node_record, with no vectors to strip.
std::optional<query::GraphEdgeValue> return_edge_record(const MutationReturnSources& s, EdgeId id) {
  auto staged = s.elements.edge_cache->find(id);
  const bool has_staged = staged != s.elements.edge_cache->end();
  if (s.commit == nullptr && has_staged) return return_staged_edge(staged->second);
  if (auto it = s.read_back->edges.find(id); it != s.read_back->edges.end()) return it->second;
  if (has_staged) return return_staged_edge(staged->second);
  if (auto it = s.created_edge_at.find(id); it != s.created_edge_at.end()) {
    return staged_value(created_edge_value((*s.elements.created_edges)[it->second], s.commit));
  }
  return std::nullopt;
}

// An id that no source knows still yields an entry, one holding the id without a record, so the
// row is returned instead of failing.
query::NodeEntry return_node_entry(const MutationReturnSources& s, NodeId id) {
  std::optional<query::GraphNodeValue> v = return_node_record(s, id);
  return v ? query::NodeEntry(id, std::move(*v)) : query::NodeEntry(id);
}

query::EdgeEntry return_edge_entry(const MutationReturnSources& s, EdgeId id) {
  std::optional<query::GraphEdgeValue> v = return_edge_record(s, id);
  return v ? query::EdgeEntry(id, std::move(*v)) : query::EdgeEntry(id);
}

EngineError created_past_list(std::string_view alias, std::string_view kind, size_t position) {
  return EngineError::invalid_operation(
      fmt::format("GQL mutation RETURN alias '{}' names created {} {} past the created list", alias, kind, position));
}

// One node or edge alias of a RETURN row into its slot: before the commit
// a created element as its CREATE entry; else the element of the id the
// alias has (an existing element's own, a created one's committed id after
// the commit), Null when it has none.
template <typename Entry, typename Id>
Result<void> bind_return_element(auto& slots, uint64_t index, std::string_view alias, const MutationReturnSources& s,
                                 const auto& created_bindings, const auto& created, const auto& bindings,
                                 std::string_view kind, auto created_value, auto committed, auto entry_of) {
  // With a created binding at position 2 and no commit, the entry gets id 2^64-3 and the staged
  // CREATE value. With a commit, the same position is first turned into its committed id and then
  // resolved like an existing element.
  auto c = created_bindings.find(alias);
  if (c != created_bindings.end() && s.commit == nullptr) {
    if (c->second >= created.size()) return Err(created_past_list(alias, kind, c->second));
    slots.set(index, {SlotState::Bound, Entry(created_entry_id(c->second), staged_value(created_value(created[c->second])))});
    return {};
  }
  std::optional<Id> id;
  if (c != created_bindings.end()) {
    // Once a created binding exists, the plain bindings are not consulted, even if no committed id
    // is found; the alias is then Null.
    if (c->second < created.size()) id = committed(created[c->second]);
  } else if (auto b = bindings.find(alias); b != bindings.end()) {
    id = b->second;
  }
  if (!id) {
    slots.set(index, {SlotState::Null, {}});
    return {};
  }
  slots.set(index, {SlotState::Bound, entry_of(*id)});
  return {};
}

Result<void> bind_return_node(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                              const GqlMutationRow& row, const MutationReturnSources& s) {
  return bind_return_element<query::NodeEntry, NodeId>(
      out.node_slots, index, alias, s, row.created_node_bindings, *s.elements.created_nodes, row.node_bindings, "node",
      [](const GqlCreatedNode& n) { return created_node_value(n, nullptr); },
      [&](const GqlCreatedNode& n) { return committed_id(s.commit->node_locals, n.local); },
      [&](NodeId id) { return return_node_entry(s, id); });
}

Result<void> bind_return_edge(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                              const GqlMutationRow& row, const MutationReturnSources& s) {
  return bind_return_element<query::EdgeEntry, EdgeId>(
      out.edge_slots, index, alias, s, row.created_edge_bindings, *s.elements.created_edges, row.edge_bindings, "edge",
      [](const GqlCreatedEdge& e) { return created_edge_value(e, nullptr); },
      [&](const GqlCreatedEdge& e) -> std::optional<EdgeId> {
        // An edge without a local number cannot be matched to a committed id, so its alias reads
        // Null after the commit.
        if (!e.local) return std::nullopt;
        return committed_id(s.commit->edge_locals, *e.local);
      },
      [&](EdgeId id) { return return_edge_entry(s, id); });
}

Result<void> bind_return_path(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                              const GqlMutationRow& row, const MutationReturnSources& s) {
  // The ids are checked and placed first; the steps below then replace each member by id. Without
  // path_members, or for a Null path, the row keeps what bind_path_alias produced.
  VS_TRY(bind_path_alias(out, index, alias, row));
  if (!s.path_members || out.path_slots[index].state != SlotState::Bound) return {};
  query::RowPathValue& p = out.path_slots[index].value;
  for (query::NodeEntry& n : p.nodes) n = return_node_entry(s, n.id);
  for (query::EdgeEntry& e : p.edges) e = return_edge_entry(s, e.id);
  return {};
}

}  // namespace

// Collects, per node or edge slot, what an expression needs, so that mutation_binding_row can copy
// just those properties. For n.b = n.a AND id(m) = 1 the result is one entry, n with keys a and b;
// m has none because id(m) reads no property.
std::vector<GqlElementReads> bound_element_reads(const query::BoundGraphExpr& expr) {
  std::vector<GqlElementReads> out;
  for_each_bare_read(expr, [&](const B& e) {
    if (const auto* b = e.as<B::Binding>(); b != nullptr && is_element_slot(b->slot)) {
      // The flag is never cleared again, so in an expression using both n and n.x the whole read
      // wins whatever the visiting order.
      reads_of(out, b->slot).whole = true;
      return true;
    }
    if (const auto* p = e.as<B::Property>(); p != nullptr && is_element_slot(p->slot)) {
      reads_of(out, p->slot).keys.push_back(p->key);
      return true;
    }
    return false;
  });
  for (GqlElementReads& r : out) {
    // Keys gathered before or after the whole read are redundant, since keys_for ignores the list
    // once whole is set.
    if (r.whole) r.keys.clear();
    // std::unique removes adjacent equals only, so the sort must come first: b, a, b becomes a, b,
    // b and then a, b.
    std::sort(r.keys.begin(), r.keys.end());
    r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
  }
  std::sort(out.begin(), out.end(), [](const GqlElementReads& a, const GqlElementReads& b) { return a.slot < b.slot; });
  return out;
}

Result<query::GraphBindingRow> mutation_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                    const GqlMutationElements& elements) {
  query::GraphBindingRow out = query::new_binding_row(plan.schema);
  // Passing true makes keys_for return null for each element, so the empty reads list is not
  // consulted. The first alias that fails ends the call with its error.
  for (const auto& [name, binding] : plan.bindings) VS_TRY(bind_alias(out, plan, name, row, elements, {}, true));
  return out;
}

Result<query::GraphBindingRow> mutation_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                    const GqlMutationElements& elements,
                                                    std::span<const std::string> names,
                                                    std::span<const GqlElementReads> reads) {
  // An expression naming no alias reads no slot: its row needs none.
  if (names.empty()) return query::GraphBindingRow{};
  query::GraphBindingRow out = query::new_binding_row(plan.schema);
  // names and reads should come from the same expression: an element named here but absent from
  // reads is bound with no properties. Aliases left out of names keep the state new_binding_row
  // gave them.
  for (const std::string& name : names) VS_TRY(bind_alias(out, plan, name, row, elements, reads, false));
  return out;
}

void index_created_elements(MutationReturnSources& s) {
  // Clearing first lets the index be rebuilt after commit changes, with no positions left over
  // from an earlier run. It must run once commit and the created lists are set and before rows are
  // built, as return_node_record and return_edge_record rely on these maps.
  s.created_node_at.clear();
  s.created_edge_at.clear();
  if (s.commit == nullptr) return;
  const std::vector<GqlCreatedNode>& nodes = *s.elements.created_nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The first of equal ids wins, as a scan in list order would find it.
    if (const std::optional<NodeId> id = committed_id(s.commit->node_locals, nodes[i].local)) s.created_node_at.emplace(*id, i);
  }
  const std::vector<GqlCreatedEdge>& edges = *s.elements.created_edges;
  for (size_t i = 0; i < edges.size(); ++i) {
    // Such an edge has no number to look up in the commit's edge_locals, so it stays out of the
    // index.
    if (!edges[i].local) continue;
    if (const std::optional<EdgeId> id = committed_id(s.commit->edge_locals, *edges[i].local)) s.created_edge_at.emplace(*id, i);
  }
}

// Differs from mutation_binding_row in where elements come from: the sources decide between
// staged, read-back and committed records, and no key list narrows the properties. Scalars are
// converted the same way in both.
Result<query::GraphBindingRow> mutation_return_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                           const MutationReturnSources& sources) {
  query::GraphBindingRow out = query::new_binding_row(plan.schema);
  for (const auto& [name, binding] : plan.bindings) {
    const SlotRef slot = query::lookup_binding_alias(plan.schema, name);
    switch (slot.kind) {
      case GraphBindingKind::Node: VS_TRY(bind_return_node(out, slot.index, name, row, sources)); break;
      case GraphBindingKind::Edge: VS_TRY(bind_return_edge(out, slot.index, name, row, sources)); break;
      case GraphBindingKind::Path: VS_TRY(bind_return_path(out, slot.index, name, row, sources)); break;
      case GraphBindingKind::Scalar: VS_TRY(bind_scalar_alias(out, slot.index, name, row)); break;
      default: break;
    }
  }
  return out;
}

// A created element has no id before the commit, yet two of them must stay
// apart when compared: its entry takes an id from the top of the range,
// which no stored element reaches, and its value none, so id() reads Null.
uint64_t created_entry_id(size_t position) { return std::numeric_limits<uint64_t>::max() - position; }

}  // namespace velstrand::query
