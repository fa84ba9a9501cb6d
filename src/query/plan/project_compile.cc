// Project stage compilation (WITH and RETURN), in the order of
// compile_project_stage: the cursor key carried first, the items (a Star
// expanded over the visible aliases), parameters substituted, then either
// the plain columns (passed-through slots and computed scalars over the
// input rows) or grouping, then WHERE and ORDER BY over the output columns,
// SKIP and LIMIT.
//
// Grouping never declares its keys: every maximal part of the items (and
// of ORDER BY items the columns cannot answer) without an aggregate call
// and not constant is a key. Items are rewritten over the grouping row,
// whose named scalar slots hold the keys ("__gql_group_{}") and the
// aggregate results ("__gql_agg_{}"); an ORDER BY item the output columns
// cannot express is computed from the grouping row into a hidden
// "__gql_order_{}" column. The request passed the nesting cap, so the
// rewrites recurse at most that deep.
#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_stages.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_debug_text.h"
#include "query/requests/graph_expr_children.h"
#include "query/requests/graph_expr_kinds.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::query {

namespace {

// Supplies the lower-case name used in the missing-argument error and in the call labels. A new
// enum value needs a case here, since the fallthrough at the end gives an empty name.
std::string_view aggregate_name(GraphAggregateFunction f) {
  switch (f) {
    case GraphAggregateFunction::Count: return "count";
    case GraphAggregateFunction::Sum: return "sum";
    case GraphAggregateFunction::Avg: return "avg";
    case GraphAggregateFunction::Min: return "min";
    case GraphAggregateFunction::Max: return "max";
    case GraphAggregateFunction::Collect: return "collect";
  }
  return "";
}

// A literal, or a list or map literal of constants.
bool is_constant_literal(const GraphExpr& e) {
  // Callers pass expressions whose parameters are already substituted, so a parameter's value is
  // judged here as the literal it became. An empty list or map counts as constant because its loop
  // finds nothing to refuse.
  if (graph_expr_is_scalar_literal(e)) return true;
  switch (e.tag()) {
    case GraphExprTag::List:
      for (const GraphExpr& x : e.as<GraphExpr::List>()->items) {
        if (!is_constant_literal(x)) return false;
      }
      return true;
    case GraphExprTag::Map:
      for (const auto& [k, x] : e.as<GraphExpr::Map>()->entries) {
        if (!is_constant_literal(x)) return false;
      }
      return true;
    default: return false;
  }
}

// The children of `e` the grouping rewrite visits: none below an aggregate
// call or a map entry.
template <typename Fn>
void for_each_grouping_child(const GraphExpr& e, Fn&& fn) {
  if (e.tag() == GraphExprTag::AggregateCall || e.tag() == GraphExprTag::MapEntry) return;
  for_each_graph_expr_child(e, fn);
}

// Declared ahead because the two checks call each other: an expression can hold an EXISTS
// subquery, and that subquery's stages hold further expressions.
bool query_contains_aggregate(const GraphPipelineQuery& q);

bool contains_aggregate(const GraphExpr& e) {
  if (e.tag() == GraphExprTag::AggregateCall) return true;
  // An aggregate anywhere inside the subquery marks the whole EXISTS expression as containing one.
  // A missing query counts as having none.
  if (const auto* x = e.as<GraphExpr::ExistsSubquery>()) {
    return x->subquery.query && query_contains_aggregate(*x->subquery.query);
  }
  // Needs its own case because for_each_grouping_child stops at a map entry, so the walk below
  // would never look into the entry's expression.
  if (const auto* m = e.as<GraphExpr::MapEntry>()) return contains_aggregate(*m->expr);
  bool found = false;
  // The walk still visits the remaining children after a hit, but the `found ||` test spares them
  // the recursive search.
  for_each_grouping_child(e, [&](const GraphExpr& c) { found = found || contains_aggregate(c); });
  return found;
}

bool opt_contains_aggregate(const std::optional<GraphExpr>& e) { return e && contains_aggregate(*e); }

// Looks through match filters, project items with their WHERE and ORDER BY, nested subqueries and
// union branches, and stops at the first aggregate found.
bool query_contains_aggregate(const GraphPipelineQuery& q) {
  for (const GraphPipelineStage& s : q.stages) {
    if (const auto* m = std::get_if<GraphPipelineMatchStage>(&s.v)) {
      if (opt_contains_aggregate(m->where_) || opt_contains_aggregate(m->optional_candidate_where)) return true;
    } else if (const auto* p = std::get_if<GraphProjectStage>(&s.v)) {
      for (const GraphProjectItem& i : p->items.items) {
        if (contains_aggregate(i.expr)) return true;
      }
      if (opt_contains_aggregate(p->where_)) return true;
      for (const GraphOrderItem& o : p->order_by) {
        if (contains_aggregate(o.expr)) return true;
      }
    } else if (const auto* c = std::get_if<GraphSubqueryStage>(&s.v)) {
      if (c->query && query_contains_aggregate(*c->query)) return true;
    } else if (const auto* u = std::get_if<GraphUnionStage>(&s.v)) {
      for (const GraphPipelineQuery& b : u->branches) {
        if (query_contains_aggregate(b)) return true;
      }
    }
  }
  return false;
}

// Validation substitutes parameters first, so SKIP $n with n = 10 is handled exactly like SKIP 10.
// A signed value of 0 or more is converted, -1 is refused, and an unsigned value passes unchanged.
// `word` only fills the error text.
Result<uint64_t> resolve_skip_limit_value(const GraphExpr& e, const PropMap& params, std::string_view word) {
  const GraphExpr v = VS_TRY(validate_graph_expr(e, params));
  if (const auto* i = v.as<GraphExpr::Int>()) {
    if (i->value < 0) return Err(invalid(fmt::format("graph pipeline {} value must be non-negative", word)));
    return static_cast<uint64_t>(i->value);
  }
  if (const auto* u = v.as<GraphExpr::UInt>()) return u->value;
  return Err(invalid(fmt::format("graph pipeline {} must be a non-negative integer literal or parameter", word)));
}

// Needs are gathered and validated in a local set before the merge, so an expression that fails
// either step leaves `into` as it was.
Result<void> merge_needs(GraphPropertyNeeds& into, const GraphExpr& e, const GraphBindingSchema& schema,
                         GraphNeedGroup group) {
  GraphPropertyNeeds needs;
  VS_TRY(collect_expr_property_needs(e, schema, needs, group));
  if (needs.empty()) return {};  // nothing to check or merge
  needs = VS_TRY(validate_property_needs(std::move(needs), group));
  return merge_property_needs_sets(into, needs, group);
}

// The source entry of a pass-through column, or the inconsistency error.
Result<const GraphBindingSlot*> source_entry(const GraphBindingSchema& schema, SlotRef ref) {
  const GraphBindingSlot* s = binding_entry_for_slot(schema, ref);
  if (!s) {
    return Err(invalid(fmt::format("graph pipeline source slot {}:{} is missing", graph_binding_kind_text(ref.kind),
                                   ref.index)));
  }
  return s;
}

// The filter is bound to the output schema, so it reads projected columns rather than the stage's
// input aliases. The columns must therefore be in the output schema before this runs. A stage
// without WHERE leaves the filter and the EXISTS predicates untouched.
Result<void> compile_where(CompiledProjectStage& p, const GraphProjectStage& stage, const GraphPipelineQuery& q,
                           uint64_t depth) {
  if (!stage.where_) return {};
  GraphExpr where = VS_TRY(validate_graph_expr(*stage.where_, q.params));
  p.exists_predicates = VS_TRY(compile_exists_subqueries(where, p.output_schema, q, depth));
  VS_TRY(merge_needs(p.needs_to_fill().filter, where, p.output_schema, GraphNeedGroup::Residual));
  p.filter = VS_TRY(resolve_expr_bindings(p.output_schema, where));
  return {};
}

// Items are bound to the output schema alone, so a caller that needs a value from elsewhere must
// first give it an output slot and point the item at it. The order of the items is kept, as it
// sets the sort precedence.
Result<void> compile_order(CompiledProjectStage& p, const std::vector<GraphOrderItem>& order) {
  for (const GraphOrderItem& o : order) {
    VS_TRY(merge_needs(p.needs_to_fill().order, o.expr, p.output_schema, GraphNeedGroup::Order));
  }
  for (const GraphOrderItem& o : order) {
    p.order.emplace_back(VS_TRY(resolve_expr_bindings(p.output_schema, o.expr)), o.direction);
  }
  return {};
}

// Runs last, because the names and visible slots are derived from the finished columns and output
// schema. Hidden order outputs are kept apart from `columns`, so they do not appear in
// `column_names`.
Result<void> finish_stage(CompiledProjectStage& p, const GraphProjectStage& stage, const PropMap& params) {
  if (stage.skip) p.skip = VS_TRY(resolve_skip_limit_value(*stage.skip, params, "SKIP"));
  if (stage.limit) p.limit = VS_TRY(resolve_skip_limit_value(*stage.limit, params, "LIMIT"));
  p.column_names.reserve(p.columns.size());
  for (const ProjectColumn& c : p.columns) p.column_names.push_back(c.name);
  p.visible_slots = visible_slots(p.output_schema.slots);
  p.kind = stage.kind;
  p.distinct = stage.distinct;
  return {};
}

// --- grouping ---

using KeyList = std::vector<GraphExpr>;
using CallList = std::vector<GraphExpr::AggregateCall>;

// Keys are compared as whole expressions and kept in order of first appearance. That position is
// the number in the key's slot name, so the list must not be reordered once rewriting has begun.
void add_key(KeyList& keys, const GraphExpr& e) {
  if (std::find(keys.begin(), keys.end(), e) == keys.end()) keys.push_back(e);
}

// Takes the largest aggregate-free parts, from the top down. For `n.age + 1 + count(m)`, read as
// `(n.age + 1) + count(m)`, the sum is split because it contains a call, `n.age + 1` becomes one
// key, and `count(m)` gives none. For `1 + count(*)` there is no key at all, since 1 is constant.
void collect_group_keys(const GraphExpr& e, KeyList& keys) {
  if (!contains_aggregate(e)) {
    if (!is_constant_literal(e)) add_key(keys, e);
    return;
  }
  // An aggregate's argument is evaluated for the input rows inside a group, so nothing in it may
  // split the groups.
  if (e.tag() == GraphExprTag::AggregateCall || e.tag() == GraphExprTag::ExistsSubquery) return;
  for_each_grouping_child(e, [&](const GraphExpr& c) { collect_group_keys(c, keys); });
}

// The rewrite refers to slots by these names and compile_aggregation adds slots under the same
// names. The number is the index into the key list here and into the call list below, so both
// sides must count in the same order.
std::string group_slot_name(size_t i) { return fmt::format("__gql_group_{}", i); }
std::string agg_slot_name(size_t j) { return fmt::format("__gql_agg_{}", j); }

Result<GraphExpr> rewrite_grouped_expr(const GraphExpr& e, const KeyList& keys, CallList& calls);

// An empty box stays empty, which keeps a CASE without an operand or an ELSE in its original form.
Result<GraphBox<GraphExpr>> rewrite_box(const GraphBox<GraphExpr>& b, const KeyList& keys, CallList& calls) {
  if (!b) return GraphBox<GraphExpr>();
  return GraphBox<GraphExpr>(VS_TRY(rewrite_grouped_expr(*b, keys, calls)));
}

// Turns an expression over input rows into one over the grouping row. With `n.age` as key 0,
// `n.age + count(*)` becomes `__gql_group_0 + __gql_agg_0`, and the call is appended to `calls`.
// The result is still unbound, because the aggregate slots do not exist yet.
Result<GraphExpr> rewrite_grouped_expr(const GraphExpr& e, const KeyList& keys, CallList& calls) {
  // Keys are matched before the switch so that a whole key is replaced at once. Descending first
  // would leave its inner aliases in place, and those belong to the input schema, not the grouping
  // schema.
  if (auto it = std::find(keys.begin(), keys.end(), e); it != keys.end()) {
    return GraphExpr::binding(group_slot_name(static_cast<size_t>(it - keys.begin())));
  }
  GraphExpr out = e;
  switch (e.tag()) {
    case GraphExprTag::AggregateCall: {
      const auto* a = e.as<GraphExpr::AggregateCall>();
      // Only a plain `count(*)` may lack an argument: `count(DISTINCT *)` stops here, and the next
      // test stops any other function.
      if (!a->arg && a->distinct) return Err(invalid("graph pipeline aggregate DISTINCT requires an argument"));
      if (!a->arg && a->function != GraphAggregateFunction::Count) {
        return Err(invalid(
            fmt::format("graph pipeline {} aggregate requires an argument", aggregate_name(a->function))));
      }
      // Calls are not merged when equal, so `count(*) + count(*)` takes slots 0 and 1. The slot
      // name uses the index just filled, hence the push before the name is built.
      calls.push_back(*a);
      return GraphExpr::binding(agg_slot_name(calls.size() - 1));
    }
    case GraphExprTag::List:
      for (GraphExpr& x : out.as<GraphExpr::List>()->items) x = VS_TRY(rewrite_grouped_expr(x, keys, calls));
      break;
    case GraphExprTag::Map:
      for (auto& [k, x] : out.as<GraphExpr::Map>()->entries) x = VS_TRY(rewrite_grouped_expr(x, keys, calls));
      break;
    case GraphExprTag::Function:
      for (GraphExpr& x : out.as<GraphExpr::Function>()->args) x = VS_TRY(rewrite_grouped_expr(x, keys, calls));
      break;
    case GraphExprTag::Unary:
      out.as<GraphExpr::Unary>()->expr = VS_TRY(rewrite_box(e.as<GraphExpr::Unary>()->expr, keys, calls));
      break;
    case GraphExprTag::Binary: {
      auto* b = out.as<GraphExpr::Binary>();
      b->left = VS_TRY(rewrite_box(e.as<GraphExpr::Binary>()->left, keys, calls));
      b->right = VS_TRY(rewrite_box(e.as<GraphExpr::Binary>()->right, keys, calls));
      break;
    }
    case GraphExprTag::Case: {
      auto* c = out.as<GraphExpr::Case>();
      c->operand = VS_TRY(rewrite_box(c->operand, keys, calls));
      for (GraphCaseBranch& br : c->branches) {
        br.when = VS_TRY(rewrite_grouped_expr(br.when, keys, calls));
        br.then = VS_TRY(rewrite_grouped_expr(br.then, keys, calls));
      }
      c->else_expr = VS_TRY(rewrite_box(c->else_expr, keys, calls));
      break;
    }
    case GraphExprTag::IsNull:
      out.as<GraphExpr::IsNull>()->expr = VS_TRY(rewrite_box(e.as<GraphExpr::IsNull>()->expr, keys, calls));
      break;
    case GraphExprTag::IsNotNull:
      out.as<GraphExpr::IsNotNull>()->expr = VS_TRY(rewrite_box(e.as<GraphExpr::IsNotNull>()->expr, keys, calls));
      break;
    // Literals and the other tags without a case keep the copy made above unchanged.
    default: break;
  }
  return out;
}

// A call without an argument is shown with a star, as in `count(*)`; a distinct one puts the word
// before its argument, as in `sum(DISTINCT ...)`.
std::string aggregate_call_label(const GraphExpr::AggregateCall& a) {
  return fmt::format("{}({}{})", aggregate_name(a.function), a.distinct ? "DISTINCT " : "",
                     a.arg ? graph_debug_text(*a.arg) : std::string("*"));
}

// Works in a fixed order: collect all keys, give them slots, rewrite items and ORDER BY, give the
// gathered calls slots, then bind the rewritten expressions. `order` is taken by value because its
// expressions are replaced along the way.
Result<void> compile_aggregation(CompiledProjectStage& p, const GraphProjectStage& stage,
                                 const std::vector<GraphProjectItem>& items, std::vector<GraphOrderItem> order,
                                 const GraphPipelineQuery& q, uint64_t depth) {
  ProjectAggregation agg;
  KeyList keys;
  for (const GraphProjectItem& item : items) collect_group_keys(item.expr, keys);
  std::vector<std::string> names;
  for (const GraphProjectItem& item : items) names.push_back(VS_TRY(project_item_name(item)));
  // True for an ORDER BY item that is just the name of an output column. Such an item reads the
  // finished column, so it adds no key even if an input alias has the same name.
  const auto is_item_name = [&](const GraphExpr& e) {
    const auto* b = e.as<GraphExpr::Binding>();
    return b && std::find(names.begin(), names.end(), b->alias) != names.end();
  };
  // Sort expressions can add keys and so make the groups finer: `RETURN count(*) AS c ORDER BY
  // n.age` groups by `n.age`. An expression equal to an existing key adds nothing, as add_key
  // drops duplicates.
  for (const GraphOrderItem& o : order) {
    if (contains_aggregate(o.expr)) {
      collect_group_keys(o.expr, keys);
    } else if (!is_item_name(o.expr)) {
      add_key(keys, o.expr);
    }
  }
  // Key expressions are bound to the input schema because they are evaluated on input rows. Only
  // their results go into the grouping row, each in a nullable scalar slot.
  for (size_t i = 0; i < keys.size(); ++i) {
    VS_TRY(merge_needs(p.needs_to_fill().projection, keys[i], p.input_schema, GraphNeedGroup::Residual));
    const SlotRef slot =
        VS_TRY(add_binding_slot(agg.grouping_schema, group_slot_name(i), GraphBindingKind::Scalar, true));
    agg.group_keys.push_back(
        ProjectGroupKey{graph_debug_text(keys[i]), slot, VS_TRY(resolve_expr_bindings(p.input_schema, keys[i]))});
  }

  CallList calls;
  // Holds one expression per item, in item order, until the aggregate slots have been added and
  // the expressions can be bound.
  std::vector<GraphExpr> rewritten;
  for (size_t i = 0; i < items.size(); ++i) {
    const GraphProjectItem& item = items[i];
    rewritten.push_back(VS_TRY(rewrite_grouped_expr(item.expr, keys, calls)));
    ProjectColumn c;
    c.name = names[i];
    c.text = graph_debug_text(item.expr);
    c.projection = item.projection;
    SlotRef source{0, GraphBindingKind::NoSlot};
    // A bare input alias passes its kind and nullability on to the output column, so a node
    // projected as `m` is still a node. Its value nevertheless comes through the grouping row, by
    // way of `group_expr`. Any other item becomes a nullable scalar.
    if (const auto* b = item.expr.as<GraphExpr::Binding>()) source = lookup_binding_alias(p.input_schema, b->alias);
    if (source.kind != GraphBindingKind::NoSlot) {
      const GraphBindingSlot* entry = VS_TRY(source_entry(p.input_schema, source));
      c.slot = VS_TRY(add_projected_slot(p.output_schema, c.name, entry->kind, entry->nullable));
    } else {
      c.slot = VS_TRY(add_binding_slot(p.output_schema, c.name, GraphBindingKind::Scalar, true));
    }
    p.columns.push_back(std::move(c));
  }
  // An item equal to a projected expression is pointed at that column, so with `count(*) AS c`,
  // `ORDER BY count(*)` sorts by `c` and adds no second call. Other items are rewritten and may
  // append calls, which is why this loop comes before the slots for the calls are made.
  for (GraphOrderItem& o : order) {
    auto same = std::find_if(items.begin(), items.end(), [&](const GraphProjectItem& it) { return it.expr == o.expr; });
    if (same != items.end()) {
      o.expr = GraphExpr::binding(names[static_cast<size_t>(same - items.begin())]);
    } else if (!is_item_name(o.expr)) {
      o.expr = VS_TRY(rewrite_grouped_expr(o.expr, keys, calls));
    }
  }
  for (size_t j = 0; j < calls.size(); ++j) {
    ProjectAggregateCall call;
    call.label = aggregate_call_label(calls[j]);
    call.function = calls[j].function;
    call.distinct = calls[j].distinct;
    // Arguments are bound to the input schema, like the keys. For `count(*)` there is nothing to
    // bind and no property need to record.
    if (calls[j].arg) {
      VS_TRY(merge_needs(p.needs_to_fill().projection, *calls[j].arg, p.input_schema, GraphNeedGroup::Residual));
      call.arg = VS_TRY(resolve_expr_bindings(p.input_schema, *calls[j].arg));
    }
    call.slot = VS_TRY(add_binding_slot(agg.grouping_schema, agg_slot_name(j), GraphBindingKind::Scalar, true));
    agg.aggregate_calls.push_back(std::move(call));
  }
  // Binding waits until here because a rewritten item can name both key slots and aggregate slots,
  // and the grouping schema now holds all of them.
  for (size_t i = 0; i < p.columns.size(); ++i) {
    p.columns[i].group_expr = VS_TRY(resolve_expr_bindings(agg.grouping_schema, rewritten[i]));
  }
  // Placed before the hidden order columns are added, so the filter is bound while the output
  // schema does not yet contain them.
  VS_TRY(compile_where(p, stage, q, depth));
  for (size_t k = 0; k < order.size(); ++k) {
    // This is only a test of whether the output columns suffice; compile_order binds the item
    // again. Otherwise the item is computed from the grouping row into a hidden column and then
    // refers to that. The number is the item's position, so if only the second of two items needs
    // a column, it is `__gql_order_1`.
    if (resolve_expr_bindings(p.output_schema, order[k].expr)) continue;
    BoundGraphExpr bound = VS_TRY(resolve_expr_bindings(agg.grouping_schema, order[k].expr));
    std::string name = fmt::format("__gql_order_{}", k);
    const SlotRef slot = VS_TRY(add_binding_slot(p.output_schema, name, GraphBindingKind::Scalar, true));
    agg.aggregate_order_outputs.push_back(ProjectOrderOutput{std::move(bound), slot});
    order[k].expr = GraphExpr::binding(std::move(name));
  }
  VS_TRY(compile_order(p, order));
  if (find_pipeline_cursor_key(p.input_schema)) agg.cursor_key_slot = VS_TRY(ensure_pipeline_cursor_key(p.output_schema));
  p.aggregation = GraphBox<ProjectAggregation>(std::move(agg));
  return {};
}

}  // namespace

bool expr_contains_aggregate(const GraphExpr& e) { return contains_aggregate(e); }

// An alias wins when given. Without one, `n.name` gets a name from its own form, while `n.age + 1`
// is refused because no column name can be derived from it.
Result<std::string> project_item_name(const GraphProjectItem& item) {
  std::string name;
  if (item.alias) {
    name = *item.alias;
  } else {
    // A bare alias, property or field is named as a graph-row RETURN names
    // it ("n", "n.name", "e.valid_to").
    switch (item.expr.tag()) {
      case GraphExprTag::Binding:
      case GraphExprTag::Property:
      case GraphExprTag::NodeField:
      case GraphExprTag::EdgeField:
      case GraphExprTag::PathField: name = VS_TRY(return_column_name(item)); break;
      default: return Err(invalid("graph pipeline complex Project expressions require an alias"));
    }
  }
  // Sort key aliases skip the reserved-name check; every other name, given or derived, must pass
  // it.
  if (!is_gql_sort_key_alias(name)) VS_TRY(reject_reserved_alias(name, "projection alias"));
  return name;
}

Result<CompiledProjectStage> compile_project_stage(const GraphProjectStage& stage,
                                                   const GraphBindingSchema& input_schema,
                                                   const GraphPipelineQuery& query, uint64_t depth) {
  CompiledProjectStage p;
  p.input_schema = input_schema;
  // The output holds a slot per item and the cursor key (a star: at most
  // one per incoming slot).
  const size_t columns = stage.items.is_star() ? input_schema.slots.size() : stage.items.items.size();
  p.output_schema.slots.reserve(columns + 1);
  p.output_schema.alias_slots.reserve(columns);
  p.columns.reserve(columns);
  // The key takes its output slot before any column is added, and the carry pairs the incoming
  // slot with the new one. Without a key in the input, neither is set up.
  if (const std::optional<SlotRef> in_key = find_pipeline_cursor_key(input_schema)) {
    const SlotRef out_key = VS_TRY(ensure_pipeline_cursor_key(p.output_schema));
    p.carry.push_back(SlotCarry{*in_key, out_key});
  }

  // Each item is taken with its parameters substituted: one copy of the
  // request's expression, not two.
  std::vector<GraphProjectItem> items;
  const bool star = stage.items.is_star();
  if (!star) {
    if (stage.items.items.empty()) return Err(invalid("graph pipeline Project items must not be empty"));
    items.reserve(stage.items.items.size());
    for (const GraphProjectItem& item : stage.items.items) {
      items.push_back(GraphProjectItem{VS_TRY(validate_graph_expr(item.expr, query.params)), item.alias,
                                       item.projection});
    }
  } else {
    // Unnamed, hidden and reserved slots stay out of the star, so internal values do not turn into
    // columns. Each remaining slot becomes a bare binding with its own alias.
    for (const GraphBindingSlot& s : input_schema.slots) {
      if (!s.alias || s.kind == GraphBindingKind::Hidden || is_reserved_alias(*s.alias)) continue;
      items.push_back(GraphProjectItem{GraphExpr::binding(*s.alias), *s.alias, GraphItemProjection::auto_mode()});
    }
    // With no visible alias, only a `WITH * WHERE ...` that has no DISTINCT, ORDER BY, SKIP or
    // LIMIT is accepted. It then yields no columns and just filters rows.
    const bool pure_filter = stage.kind == GraphProjectKind::With && !stage.distinct && stage.where_ &&
                             stage.order_by.empty() && !stage.skip && !stage.limit;
    if (items.empty() && !pure_filter) return Err(invalid("graph pipeline WITH * requires at least one visible alias"));
    for (GraphProjectItem& item : items) item.expr = VS_TRY(validate_graph_expr(item.expr, query.params));
  }
  std::vector<GraphOrderItem> order;
  order.reserve(stage.order_by.size());
  for (const GraphOrderItem& o : stage.order_by) {
    order.push_back(GraphOrderItem{VS_TRY(validate_graph_expr(o.expr, query.params)), o.direction});
  }

  bool grouped = std::any_of(items.begin(), items.end(), [](const GraphProjectItem& i) { return contains_aggregate(i.expr); });
  if (!grouped) {
    // An aggregate in ORDER BY alone is enough to group, as in `RETURN n.name ORDER BY count(*)`.
    grouped = std::any_of(order.begin(), order.end(), [](const GraphOrderItem& o) { return contains_aggregate(o.expr); });
  }
  if (grouped) {
    if (star) return Err(invalid("graph pipeline * projections cannot be mixed with aggregate calls"));
    VS_TRY(compile_aggregation(p, stage, items, std::move(order), query, depth));
    VS_TRY(finish_stage(p, stage, query.params));
    return p;
  }

  for (const GraphProjectItem& item : items) {
    ProjectColumn c;
    c.name = VS_TRY(project_item_name(item));
    c.projection = item.projection;
    SlotRef source{0, GraphBindingKind::NoSlot};
    if (const auto* b = item.expr.as<GraphExpr::Binding>()) source = lookup_binding_alias(input_schema, b->alias);
    // A column gets either `source` or `row_expr`, not both. A bare input alias is passed through
    // with its kind and nullability and records no property needs; anything else is computed per
    // input row into a nullable scalar slot.
    if (source.kind != GraphBindingKind::NoSlot) {
      const GraphBindingSlot* entry = VS_TRY(source_entry(input_schema, source));
      c.slot = VS_TRY(add_projected_slot(p.output_schema, c.name, entry->kind, entry->nullable));
      c.source = source;
    } else {
      VS_TRY(merge_needs(p.needs_to_fill().projection, item.expr, input_schema, GraphNeedGroup::Residual));
      c.slot = VS_TRY(add_binding_slot(p.output_schema, c.name, GraphBindingKind::Scalar, true));
      c.row_expr = VS_TRY(resolve_expr_bindings(input_schema, item.expr));
      c.text = graph_debug_text(item.expr);
    }
    p.columns.push_back(std::move(c));
  }
  VS_TRY(compile_where(p, stage, query, depth));
  // No hidden columns are made on this path, so an ORDER BY item that cannot be bound to the
  // output columns fails the compilation.
  VS_TRY(compile_order(p, order));
  VS_TRY(finish_stage(p, stage, query.params));
  return p;
}

}  // namespace velstrand::query
