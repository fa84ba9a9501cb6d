// The executable half of a mutation plan, in order: every value expression
// of the operations numbered into a slot (CREATE maps node by node then
// relationship by relationship, a node MERGE's identity, then the values of
// its actions, SET values; a slot is write_bound when it names an alias the
// statement itself creates or merges); the operations rewritten to slot
// numbers in the same walk; the read-prefix aliases the writes and the
// RETURN tail need; the hidden columns that carry them (element ids, path
// id lists, scalars in alias order, then the slots the read computes per
// row); the internal read built from the read prefix and those columns and
// analysed under the mutation row cap; the RETURN tail's column names.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/lower/write/gql_mutation_return_bind.h"
#include "gql/bind/gql_param_limits.h"
#include "gql/lower/read/gql_lower_expr.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/exec/mutate/mutation_binding_row.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::gql {

using query::bound_element_reads;
using query::mutation_binding_row;

namespace {

// Every bare name an expression mentions, however deeply nested; EXISTS
// bodies are not looked into.
void collect_expr_names(const GqlExpr& e, GqlNameSet& out) {
  // A kind without a branch here adds nothing, which is right for literals and parameters. A new
  // expression kind that holds sub-expressions needs its own branch: without one the code still
  // compiles, but the aliases inside it are missed, so neither add_slot nor hidden_columns learns
  // that the expression depends on them.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          out.insert(n.name);
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          // Only the base can name an alias; for n.age the set gains n and not age.
          collect_expr_names(*n.base, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::IsNull>) {
          collect_expr_names(*n.operand, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          collect_expr_names(*n.left, out);
          collect_expr_names(*n.right, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          for (const GqlExpr& a : n.args) collect_expr_names(a, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          if (n.arg) collect_expr_names(*n.arg, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          if (n.operand) collect_expr_names(*n.operand, out);
          for (const GqlCaseBranch& b : n.branches) {
            collect_expr_names(b.when, out);
            collect_expr_names(b.then, out);
          }
          if (n.else_expr) collect_expr_names(*n.else_expr, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          for (const GqlExpr& item : n.items) collect_expr_names(item, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::Map>) {
          // Map keys are plain text rather than names, so just the values are walked.
          for (const GqlMapEntry& entry : n.map.entries) collect_expr_names(entry.value, out);
        }
      },
      e.node);
}

}  // namespace

GqlNameSet gql_expr_names(const GqlExpr& e) {
  GqlNameSet out;
  collect_expr_names(e, out);
  return out;
}

namespace {

// The executor's copy of a metadata function: the same enumerators in the
// same order.
MutationMetadataField mutation_metadata_field(GqlMetadataField field) {
  // The cast below goes by number, so the two enums have to agree position by position. These
  // asserts pin four of the enumerators; one added to either enum must be added to the other at
  // the same place.
  static_assert(static_cast<uint8_t>(GqlMetadataField::Id) == static_cast<uint8_t>(MutationMetadataField::Id));
  static_assert(static_cast<uint8_t>(GqlMetadataField::ValidTo) ==
                static_cast<uint8_t>(MutationMetadataField::ValidTo));
  static_assert(static_cast<uint8_t>(GqlMetadataField::Weight) == static_cast<uint8_t>(MutationMetadataField::Weight));
  static_assert(static_cast<uint8_t>(GqlMetadataField::ValidFrom) ==
                static_cast<uint8_t>(MutationMetadataField::ValidFrom));
  return static_cast<MutationMetadataField>(field);
}

// Gathers slots, their source expressions and the referenced aliases while the operations are
// lowered one after another. It holds the plan by reference, so the plan must outlive it and keep
// its bindings unchanged meanwhile. The slots and sources vectors grow together: sources[n] is the
// expression that slots[n] stands for.
struct PipelineBuilder {
  const GqlMutationPlan& plan;
  std::vector<GqlExpressionSlot> slots;
  std::vector<GqlExpr> sources;  // by slot number
  GqlNameSet referenced;  // read-prefix aliases only

  // Not the complement of is_read_alias: a name absent from the bindings answers false to both.
  bool is_write_bound(std::string_view name) const {
    auto it = plan.bindings.find(name);
    return it != plan.bindings.end() && it->second.origin != GqlAliasOrigin::ReadPrefix;
  }
  bool is_read_alias(std::string_view name) const {
    auto it = plan.bindings.find(name);
    return it != plan.bindings.end() && it->second.origin == GqlAliasOrigin::ReadPrefix;
  }
  // Drops a name that is not a read-prefix alias, so callers may pass on any alias or expression
  // without sorting out those the statement creates itself.
  void reference(const std::string& name) {
    if (is_read_alias(name)) referenced.insert(name);
  }
  void reference_names(const GqlExpr& e) {
    for (const std::string& name : gql_expr_names(e)) reference(name);
  }

  // Takes the next number for an expression and records which names it mentions. The lowered form
  // stays empty until lower_gql_with_pipeline fills it from sources. Only ON CREATE and ON MATCH
  // values arrive with may_be_write_bound set; any other slot keeps write_bound false whatever it
  // names.
  uint64_t add_slot(const GqlExpr& e, bool may_be_write_bound) {
    const GqlNameSet names = gql_expr_names(e);
    bool write_bound = false;
    if (may_be_write_bound) {
      for (const std::string& name : names) write_bound = write_bound || is_write_bound(name);
    }
    // The number doubles as the index into slots and sources, and later code looks slots up that
    // way. Slots may therefore not be reordered or removed once numbered.
    uint64_t number = slots.size();
    slots.push_back(GqlExpressionSlot{number, query::GraphExpr{}, e.span, write_bound, {names.begin(), names.end()}});
    sources.push_back(e);
    return number;
  }

  // The values' names are not referenced here: a value that reads the prefix gets a hidden column
  // holding its result, so its aliases need no columns of their own. If a key occurs twice, both
  // values take a slot and the later one stays in the map: with no earlier slots, {a: 1, a: 2}
  // makes slots 0 and 1 and maps a to 1.
  std::map<std::string, uint64_t> map_slots(const std::optional<std::vector<GqlMapEntry>>& entries) {
    std::map<std::string, uint64_t> out;
    if (!entries) return out;
    for (const GqlMapEntry& entry : *entries) out[entry.key] = add_slot(entry.value, false);
    return out;
  }

  // Lowers one SET item, whether from a SET clause or from a MERGE action; the action flag is
  // passed on to add_slot. A label item carries no value and so takes no slot.
  GqlWriteOp::SetItem set_item(const GqlSetOp& item, bool action) {
    return std::visit(
        [&](const auto& i) -> GqlWriteOp::SetItem {
          using T = std::decay_t<decltype(i)>;
          // The written alias needs its hidden id column even when the value never mentions it,
          // since the row has to tell which element to change.
          reference(i.alias);
          if constexpr (std::is_same_v<T, GqlSetOp::Label>) {
            return GqlWriteOp::SetItem{GqlWriteOp::SetItem::Label{i.alias, i.label}};
          } else {
            reference_names(i.value);
            uint64_t slot = add_slot(i.value, action);
            if constexpr (std::is_same_v<T, GqlSetOp::Property>) {
              return GqlWriteOp::SetItem{GqlWriteOp::SetItem::Property{i.alias, i.key, slot, i.kind}};
            } else if constexpr (std::is_same_v<T, GqlSetOp::Metadata>) {
              return GqlWriteOp::SetItem{GqlWriteOp::SetItem::Metadata{i.alias, slot, i.kind, mutation_metadata_field(i.field),
                                                                          gql_metadata_function_name(i.field)}};
            } else {
              return GqlWriteOp::SetItem{GqlWriteOp::SetItem::MergeMap{i.alias, slot, i.kind}};
            }
          }
        },
        item.v);
  }

  std::vector<GqlWriteOp::SetItem> set_items(const std::vector<GqlSetOp>& items, bool action) {
    std::vector<GqlWriteOp::SetItem> out;
    for (const GqlSetOp& item : items) out.push_back(set_item(item, action));
    return out;
  }

  // Numbers every node map of a pattern before any of its relationship maps. As the first
  // operation, CREATE (a {x: 1, y: 2})-[r:T {z: 3}]->(b {w: 4}) gives x slot 0, y slot 1, w slot 2
  // and z slot 3, although z is written before w.
  GqlWriteOp::Create create(const GqlMutationOp::Create& c) {
    GqlWriteOp::Create out;
    for (const GqlCreatePattern& p : c.patterns) {
      GqlWriteOp::CreatePattern pattern;
      for (const GqlCreateNode& n : p.nodes) {
        reference(n.alias);
        std::vector<std::string> labels;
        for (const GqlIdent& l : n.labels) labels.push_back(l.name);
        pattern.nodes.push_back(GqlWriteOp::CreateNode{n.alias, std::move(labels), map_slots(n.properties), n.create});
      }
      for (const GqlCreateRelationship& r : p.relationships) {
        pattern.relationships.push_back(
            GqlWriteOp::CreateRelationship{r.from_alias, r.to_alias, r.label, map_slots(r.properties), r.alias});
      }
      out.patterns.push_back(std::move(pattern));
    }
    return out;
  }

  // Both action lists are lowered up front, since which of them applies is known only per row.
  // When MERGE comes first with one value in each list, the identity is slot 0, the ON CREATE
  // value slot 1 and the ON MATCH value slot 2. A relationship target has no identity expression,
  // so its actions start the numbering.
  GqlWriteOp::Merge merge(const GqlMergeOp& m) {
    std::variant<GqlWriteOp::MergeNode, GqlWriteOp::MergeRelationship> target;
    if (const auto* node = std::get_if<GqlMergeNodeTarget>(&m.target)) {
      reference_names(node->identity);
      target = GqlWriteOp::MergeNode{node->alias, node->label, add_slot(node->identity, false)};
    } else {
      const auto& rel = std::get<GqlMergeRelationshipTarget>(m.target);
      reference(rel.from_alias);
      reference(rel.to_alias);
      target = GqlWriteOp::MergeRelationship{rel.alias, rel.from_alias, rel.to_alias, rel.label};
    }
    std::vector<GqlWriteOp::SetItem> on_create = set_items(m.on_create, true);
    std::vector<GqlWriteOp::SetItem> on_match = set_items(m.on_match, true);
    return GqlWriteOp::Merge{std::move(on_create), std::move(on_match), std::move(target)};
  }

  // Called once per operation in statement order; numbering runs on from one operation to the
  // next, so lowering them in another order would change every slot number.
  GqlWriteOp lower(const GqlMutationOp& op) {
    return std::visit(
        [&](const auto& o) -> GqlWriteOp {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, GqlMutationOp::Create>) {
            return GqlWriteOp{create(o)};
          } else if constexpr (std::is_same_v<T, GqlMutationOp::Merge>) {
            return GqlWriteOp{merge(o.merge)};
          } else if constexpr (std::is_same_v<T, GqlMutationOp::Set>) {
            return GqlWriteOp{GqlWriteOp::Set{set_items(o.items, false)}};
          } else if constexpr (std::is_same_v<T, GqlMutationOp::Remove>) {
            GqlWriteOp::Remove out;
            for (const GqlRemoveOp& item : o.items) {
              if (const auto* p = std::get_if<GqlRemoveOp::Property>(&item.v)) {
                reference(p->alias);
                out.items.push_back(
                    GqlWriteOp::RemoveItem{GqlWriteOp::RemoveItem::Property{p->alias, p->key, p->kind}});
              } else {
                const auto& l = std::get<GqlRemoveOp::Label>(item.v);
                reference(l.alias);
                out.items.push_back(GqlWriteOp::RemoveItem{GqlWriteOp::RemoveItem::Label{l.alias, l.label}});
              }
            }
            return GqlWriteOp{std::move(out)};
          } else {
            // What remains is DELETE. Like REMOVE it evaluates no expression and takes no slot,
            // but its targets must be referenced for their ids to reach the executor.
            GqlWriteOp::Delete out;
            out.detach = o.detach;
            for (const GqlDeleteTarget& t : o.targets) {
              reference(t.alias);
              out.targets.push_back(GqlWriteOp::DeleteTarget{t.alias, t.kind});
            }
            return GqlWriteOp{std::move(out)};
          }
        },
        op.v);
  }

  // Marks what the RETURN tail reads, so that those aliases are carried through the writes. ORDER
  // BY, SKIP and LIMIT are walked as written, before RETURN aliases are put in place: a name that
  // is just a RETURN alias is dropped by reference, and the aliases behind it were already marked
  // through the item it stands for.
  void reference_return_tail() {
    if (!plan.statement.returning) return;
    const GqlReturnTail& tail = *plan.statement.returning;
    if (const auto* star = std::get_if<GqlMutationReturn::Star>(&plan.return_columns.v)) {
      for (const std::string& name : star->aliases) reference(name);
    } else if (const auto* items = std::get_if<GqlMutationReturn::Items>(&plan.return_columns.v)) {
      for (const GqlMutationReturnItem& item : items->items) reference_names(item.expression);
    }
    for (const GqlOrderItem& o : tail.order_by) reference_names(o.expr);
    if (tail.skip) reference_names(*tail.skip);
    if (tail.limit) reference_names(*tail.limit);
  }

  // A write-bound slot gets no column of its own, so the scalars it mentions must travel in theirs
  // for the executor to evaluate it. Run it after all operations are lowered, when the slot list
  // is complete.
  void reference_write_bound_scalars() {
    for (const GqlExpressionSlot& slot : slots) {
      if (!slot.write_bound) continue;
      for (const std::string& name : slot.names) {
        auto it = plan.bindings.find(name);
        if (it != plan.bindings.end() && it->second.kind == GqlAliasKind::Scalar) reference(name);
      }
    }
  }

  // Settles what the internal read must return. For MATCH (n) SET n.a = n.b + 1, n.c = 5 the
  // columns are _gql_mut_id_n and _gql_mut_expr_0; slot 1 is a constant and gets none. Call it
  // only after every reference has been recorded, since an alias marked later would have no
  // column.
  std::vector<GqlHiddenColumn> hidden_columns() const {
    std::vector<GqlHiddenColumn> out;
    // Walking plan.aliases rather than the referenced set keeps the column order tied to the
    // statement.
    for (const std::string& name : plan.aliases) {
      if (!referenced.contains(name)) continue;
      const GqlMutationBinding& b = plan.bindings.at(name);
      GqlHiddenColumn c;
      c.alias = name;
      c.binding_kind = b.kind;
      if (b.kind == GqlAliasKind::Node || b.kind == GqlAliasKind::Edge) {
        c.kind = GqlHiddenColumn::Kind::ElementId;
        c.columns = {fmt::format("_gql_mut_id_{}", name)};
      } else if (b.kind == GqlAliasKind::Path) {
        c.kind = GqlHiddenColumn::Kind::PathIds;
        // Node ids first, edge ids second: hidden_return_items fills the two columns by these
        // positions.
        c.columns = {fmt::format("_gql_mut_path_nodes_{}", name), fmt::format("_gql_mut_path_edges_{}", name)};
      } else {
        c.kind = GqlHiddenColumn::Kind::Scalar;
        c.columns = {fmt::format("_gql_mut_scalar_{}", name)};
      }
      out.push_back(std::move(c));
    }
    for (const GqlExpressionSlot& slot : slots) {
      // A write-bound value depends on an element that the write itself supplies, so the read that
      // runs beforehand cannot compute it.
      if (slot.write_bound) continue;
      bool reads_prefix = false;
      for (const std::string& name : slot.names) reads_prefix = reads_prefix || is_read_alias(name);
      // A value that names no read-prefix alias is the same for every prefix row;
      // bind_executor_slots binds it for the executor instead of widening the read.
      if (!reads_prefix) continue;
      GqlHiddenColumn c;
      c.kind = GqlHiddenColumn::Kind::Slot;
      c.slot = slot.number;
      c.binding_kind = GqlAliasKind::Scalar;
      c.columns = {fmt::format("_gql_mut_expr_{}", slot.number)};
      out.push_back(std::move(c));
    }
    return out;
  }
};

// Builds function(alias), such as id(n), with the given span on the call and its argument, so both
// point into the user's statement although neither was written there.
GqlExpr call_of(query::FunctionId function, const std::string& alias, SourceSpan span) {
  GqlExpr::FunctionCall call = gql_function_call(function, span);
  call.args.push_back(GqlExpr{GqlExpr::Variable{alias}, span});
  return GqlExpr{std::move(call), span};
}

// The RETURN items of the internal read, one per hidden column.
std::vector<GqlProjectionItem> hidden_return_items(const GqlMutationPlan& plan,
                                                   const std::vector<GqlHiddenColumn>& columns,
                                                   const std::vector<GqlExpressionSlot>& slots,
                                                   const std::vector<GqlExpr>& sources, SourceSpan row_span) {
  std::vector<GqlProjectionItem> out;
  auto item = [&](const std::string& name, GqlExpr e, SourceSpan span) {
    out.push_back(GqlProjectionItem{name, span, std::move(e), span});
  };
  for (const GqlHiddenColumn& c : columns) {
    // A slot column carries no alias, so its span has to come from the slot; every other kind
    // takes the span of its alias's binding.
    SourceSpan span = c.kind == GqlHiddenColumn::Kind::Slot ? slots[c.slot].span : plan.bindings.at(c.alias).span;
    switch (c.kind) {
      case GqlHiddenColumn::Kind::ElementId: item(c.columns[0], call_of(query::FunctionId::Id, c.alias, span), span); break;
      case GqlHiddenColumn::Kind::PathIds:
        item(c.columns[0], call_of(query::FunctionId::NodeIds, c.alias, span), span);
        item(c.columns[1], call_of(query::FunctionId::EdgeIds, c.alias, span), span);
        break;
      case GqlHiddenColumn::Kind::Scalar: item(c.columns[0], GqlExpr{GqlExpr::Variable{c.alias}, span}, span); break;
      case GqlHiddenColumn::Kind::Slot: item(c.columns[0], sources[c.slot], span); break;
    }
  }
  // A read that carries nothing still has to yield one row per match, as in MATCH (n) CREATE
  // (:Entry), where n is never used. The constant gives the projection a column and leaves the
  // number of rows alone.
  if (out.empty()) item("_gql_mut_row", GqlExpr{GqlExpr::Literal{int64_t{1}}, row_span}, row_span);
  return out;
}

// Appends the hidden projection to a copy of the read prefix, leaving the plan's own clauses in
// place. The caller must have made sure that the prefix exists, as it is dereferenced without a
// test.
GqlQuery internal_read_query(const GqlMutationPlan& plan, std::vector<GqlProjectionItem> items) {
  const GqlSubquery& prefix = *plan.statement.read_prefix;
  GqlQuery q;
  q.leading_matches = plan.statement.leading_matches;
  q.clauses = clone_gql_clauses(prefix.clauses);
  q.unions = clone_gql_query_parts(prefix.unions);
  GqlProjection ret;
  ret.items.v = GqlProjectionItems::Items{items};
  // The projection is stored twice, as the last clause and as final_return. This first use copies
  // the items and the second moves them; swapping the two would leave the clause without items.
  ret.span = prefix.span;
  ret.is_return = true;
  q.clauses.push_back(GqlClause{std::move(ret)});
  q.final_return.items.v = GqlProjectionItems::Items{std::move(items)};
  q.final_return.span = prefix.span;
  q.span = plan.statement.span;
  return q;
}

// A mutation without RETURN has neither alternative and yields an empty list.
std::vector<std::string> result_column_names(const GqlMutationReturn& r) {
  if (const auto* star = std::get_if<GqlMutationReturn::Star>(&r.v)) return star->aliases;
  std::vector<std::string> out;
  if (const auto* items = std::get_if<GqlMutationReturn::Items>(&r.v)) {
    for (const GqlMutationReturnItem& item : items->items) out.push_back(item.column);
  }
  return out;
}

// The binding schema of the executor's rows: a nullable slot per alias.
Result<query::GraphBindingSchema> mutation_binding_schema(const GqlMutationBindings& bindings) {
  query::GraphBindingSchema schema;
  schema.slots.reserve(bindings.size());
  schema.alias_slots.reserve(bindings.size());
  for (const auto& [name, binding] : bindings) {
    // An alias that cannot be added fails the whole lowering, unlike an expression that cannot be
    // bound, whose error waits in its slot.
    VS_TRY(query::add_binding_slot(schema, name, graph_binding_kind_of(binding.kind), true));
  }
  return schema;
}

// Binds the slots the executor computes itself: the write-bound ones and
// those the read prefix does not compute. A failure is kept in the slot
// for its first evaluation. A parameter nesting too deep fails every such
// slot, read or not; otherwise only the parameters the slots name are
// converted, once for all of them.
void bind_executor_slots(std::vector<GqlExpressionSlot>& slots, const std::optional<GqlMutationRead>& read,
                         const query::GraphBindingSchema& schema, const GqlParamMap& params) {
  // Without a read prefix every flag stays false, and the executor binds all slots.
  std::vector<bool> from_read(slots.size(), false);
  if (read) {
    for (const GqlHiddenColumn& c : read->hidden_columns) {
      if (c.kind == GqlHiddenColumn::Kind::Slot && c.slot < from_read.size()) from_read[c.slot] = true;
    }
  }
  const auto executor_binds = [&](const GqlExpressionSlot& slot) { return slot.write_bound || !from_read[slot.number]; };
  query::GraphParamNames names;
  bool any = false;
  for (const GqlExpressionSlot& slot : slots) {
    if (!executor_binds(slot)) continue;
    any = true;
    // A first pass over the slots gathers parameter names, because the conversion below must know
    // them all before the second pass binds anything.
    query::collect_graph_expr_params(slot.lowered, names);
  }
  if (!any) return;
  // Kept as a Result instead of being returned: bind_mutation_expr hands the error on to each
  // slot, so a statement that evaluates none of them is not refused for it.
  const Result<PropMap> graph_params = mutation_expr_params(params, names);
  for (GqlExpressionSlot& slot : slots) {
    if (!executor_binds(slot)) continue;
    Result<query::BoundGraphExpr> bound = bind_mutation_expr(slot.lowered, slot.lowered.span, graph_params, schema);
    if (bound) {
      // Must come before the next line, which moves the bound expression away.
      slot.reads = bound_element_reads(*bound);
      slot.bound = std::move(*bound);
    } else {
      slot.bind_error = std::move(bound.error());
    }
  }
}

}  // namespace

// The steps depend on each other: lowering the operations creates the slots and references, the
// tail adds its references, the hidden columns are chosen from both, and the slots are bound last,
// when it is known which of them the read computes. The builder refers to this function's own
// plan, which is completed only as the results are moved in.
Result<GqlMutationPlan> lower_gql_with_pipeline(GqlMutationPlan plan, const GqlParamMap& params,
                                                const GqlOptions& options) {
  PipelineBuilder b{plan, {}, {}, {}};
  std::vector<GqlWriteOp> write_ops;
  for (const GqlMutationOp& op : plan.operations) write_ops.push_back(b.lower(op));
  GqlAliasScope alias_scope;
  for (const auto& [name, binding] : plan.bindings) alias_scope[name] = graph_binding_kind_of(binding.kind);
  // Every slot is lowered, even those the read will compute, and a failure here ends the whole
  // lowering at once. The internal read still gets the GQL form from sources, since it goes
  // through its own analysis.
  for (GqlExpressionSlot& slot : b.slots) slot.lowered = VS_TRY(lower_gql_expr(b.sources[slot.number], alias_scope));
  b.reference_return_tail();
  b.reference_write_bound_scalars();
  if (plan.read_prefix) {
    // The flag and the clauses are separate members, so a plan that has one without the other is
    // refused here before the clauses are dereferenced.
    if (!plan.statement.read_prefix) {
      return Err(EngineError::invalid_operation("GQL mutation read prefix without its clauses"));
    }
    GqlMutationRead read;
    read.hidden_columns = b.hidden_columns();
    GqlQuery q = internal_read_query(
        plan, hidden_return_items(plan, read.hidden_columns, b.slots, b.sources, plan.statement.read_prefix->span));
    GqlAnalyzedQuery analysed = VS_TRY(analyze_gql_read_query(std::move(q), params));
    VS_TRY(check_gql_param_limits(analysed.referenced_params, analysed.param_spans, params, options));
    // One row beyond the cap lets an excess be told from an exact fit: with a cap of 1000 the read
    // may return 1001 rows. At the largest uint64_t the addition would wrap to 0, so that value is
    // kept as it is.
    read.max_rows = options.max_mutation_rows == std::numeric_limits<uint64_t>::max() ? options.max_mutation_rows
                                                                                      : options.max_mutation_rows + 1;
    // The changes go into a copy, because the caller's cursor and row limit must not cut short the
    // rows the writes work on.
    GqlOptions read_options = options;
    read_options.cursor.reset();
    read_options.max_rows = read.max_rows;
    read.lowered = Box<GqlLoweredRead>(VS_TRY(lower_gql_read_query(std::move(analysed), params, read_options)));
    // Stays unset when the read was lowered to another kind of target.
    if (const auto* rows = std::get_if<GqlReadTarget::GraphRows>(&read.lowered->target.v)) {
      read.graph_rows = rows->query;
    }
    // Replaces the plan's warnings rather than adding to them; the lowered read keeps its own
    // unsorted list.
    plan.warnings = read.lowered->warnings;
    sort_dedup_strings(plan.warnings);
    plan.read_target = std::move(read);
  }
  plan.schema = VS_TRY(mutation_binding_schema(plan.bindings));
  // Needs the schema and the read target set just above, and has to run before the slots are moved
  // into the plan.
  bind_executor_slots(b.slots, plan.read_target, plan.schema, params);
  plan.expressions = std::move(b.slots);
  plan.expression_sources = std::move(b.sources);
  plan.write_ops = std::move(write_ops);
  plan.result_columns = result_column_names(plan.return_columns);
  return plan;
}

}  // namespace velstrand::gql
