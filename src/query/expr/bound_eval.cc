// The bound evaluator: the forms that read slots (Binding, Property, the
// field forms, the entity functions on a slot) are here; the shared value
// rules and their evaluation order are expr_eval_core.h's.
#include "query/expr/bound_eval.h"

#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "query/expr/element_access.h"
#include "query/expr/expr_eval_core.h"
#include "query/expr/row_value_conversions.h"
#include "query/expr/shared_helpers.h"

namespace velstrand::query {
namespace {

using B = BoundGraphExpr;

// The property `key` of a loaded map, Null when absent; the missing-field
// error when the element was loaded without its map.
template <typename Record>
Result<RowValue> loaded_property(const Record* record, std::string_view element, std::string_view subject,
                                 const std::string& key) {
  // A record that was never loaded and a record loaded without its property map both fail here,
  // while a loaded map that lacks the key answers Null below. The difference matters: Null says
  // the element has no such property, the error says nobody can tell from what was read.
  // stored_property makes the same checks for WHERE, so the two must change together.
  if (record == nullptr || !record->props) return Err(missing_loaded_field_error(element, subject, "props"));
  const auto it = record->props->find(key);
  if (it == record->props->end()) return RowValue::null();
  return graph_value_copy_to_row_value(it->second);
}

// ---- the MutationReturn dialect's value rules ----

// Whether `v` is or holds a node, edge or path (walked without recursing).
bool dialect_holds_element(const RowValue& v) {
  // A value that is not a container is answered from its kind alone, so the common scalar operand
  // does not pay for the work list below.
  if (v.kind() != RowValueKind::List && v.kind() != RowValueKind::Map) {
    return v.kind() == RowValueKind::Node || v.kind() == RowValueKind::Edge || v.kind() == RowValueKind::Path;
  }
  // The work list holds pointers into `v`, which stays unchanged for the whole walk, so growth of
  // the vector does not disturb them. For [1, {a: node}] the list is popped first, then the map,
  // then the node, which ends the walk with true before the 1 is looked at.
  std::vector<const RowValue*> todo{&v};
  while (!todo.empty()) {
    const RowValue* x = todo.back();
    todo.pop_back();
    switch (x->kind()) {
      case RowValueKind::Node:
      case RowValueKind::Edge:
      case RowValueKind::Path: return true;
      case RowValueKind::List:
        for (const RowValue& item : x->as_list()) todo.push_back(&item);
        break;
      case RowValueKind::Map:
        for (const auto& entry : x->as_map()) todo.push_back(&entry.second);
        break;
      default: break;
    }
  }
  return false;
}

// NaN and the infinities are left out, so dialect_equal_step sends only finite numbers to the
// numeric comparison.
bool dialect_finite_number(const RowValue& v) {
  return v.kind() == RowValueKind::Int || v.kind() == RowValueKind::UInt ||
         (v.kind() == RowValueKind::Float && std::isfinite(v.as_float()));
}

// A created element before the commit has a record without an id.
std::optional<NodeId> dialect_node_id(const NodeEntry& n) { return n.node ? n.node->id : std::optional<NodeId>(n.id); }
// A loaded record's id takes precedence over the entry's own, even when the record's is absent;
// the entry's id counts only when no record is there.
std::optional<EdgeId> dialect_edge_id(const EdgeEntry& e) { return e.edge ? e.edge->id : std::optional<EdgeId>(e.id); }

using DialectPairs = std::vector<std::pair<const RowValue*, const RowValue*>>;

bool dialect_equal_step(const RowValue& a, const RowValue& b, DialectPairs& todo) {
  // This has to come before the kind check, which would call an Int and a UInt of the same value
  // different. A failed comparison, or one without an order, counts as not equal.
  if (dialect_finite_number(a) && dialect_finite_number(b)) {
    const Result<std::optional<int>> order = compare_numeric_values(a, b);
    return order && order->has_value() && **order == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case RowValueKind::Int:
    case RowValueKind::UInt:
    case RowValueKind::Float: return false;  // a NaN or an infinity
    case RowValueKind::List: {
      const RowValue::List& x = a.as_list();
      const RowValue::List& y = b.as_list();
      // The length check also guards the loop, which indexes `y` by the positions of `x`.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
      return true;
    }
    case RowValueKind::Map: {
      const RowValue::Map& x = a.as_map();
      const RowValue::Map& y = b.as_map();
      // With equal sizes, finding each key of `x` in `y` proves that the key sets are the same, so
      // no second pass over `y` is needed. {a: 1, b: 2} against {a: 1, c: 2} passes the size check
      // and fails on the missing b.
      if (x.size() != y.size()) return false;
      for (const auto& [key, item] : x) {
        const auto it = y.find(key);
        if (it == y.end()) return false;
        todo.emplace_back(&item, &it->second);
      }
      return true;
    }
    case RowValueKind::Node: return dialect_node_id(a.as_node()) == dialect_node_id(b.as_node());
    case RowValueKind::Edge: return dialect_edge_id(a.as_edge()) == dialect_edge_id(b.as_edge());
    case RowValueKind::Path:
      // Paths are equal by their id sequences alone; whether either side has its node and edge
      // records loaded makes no difference.
      return a.as_path().node_ids == b.as_path().node_ids && a.as_path().edge_ids == b.as_path().edge_ids;
    default: {  // Null, Bool, String, Bytes: as Read compares them
      // An error from the shared rule is read as not equal, which is what lets
      // dialect_element_comparison promise that it does not fail.
      const Result<bool> same = values_equal(a, b);
      return same && *same;
    }
  }
}

// Works through the pairs on the heap, so deeply nested lists and maps do not use up the call
// stack. The order in which pairs are taken does not affect the answer, since one difference
// anywhere decides it.
bool dialect_values_equal(const RowValue& a, const RowValue& b) {
  DialectPairs todo{{&a, &b}};
  while (!todo.empty()) {
    // The two pointers are copied out of the back element, not bound by reference: the pop, and
    // the pushes of the step that follows, would leave a reference dangling.
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (!dialect_equal_step(*x, *y, todo)) return false;
  }
  return true;
}

// A comparison or IN with a graph element on a side; never fails.
RowValue dialect_element_comparison(GraphBinaryOp op, const RowValue& l, const RowValue& r) {
  // Null on either side decides before the operator is looked at, so Neq with a Null is Null too,
  // not true.
  if (l.is_null() || r.is_null()) return RowValue::null();
  switch (op) {
    case GraphBinaryOp::Eq: return RowValue::boolean(dialect_values_equal(l, r));
    case GraphBinaryOp::Neq: return RowValue::boolean(!dialect_values_equal(l, r));
    case GraphBinaryOp::In: {
      // IN over something that is not a list has the answer Null in this dialect, not an error.
      if (r.kind() != RowValueKind::List) return RowValue::null();
      // A match outranks a null item wherever it stands: n IN [null, n] is true, n IN [null, m] is
      // Null because the null might have been n, and n IN [m] is false. Only nulls that are items
      // of the list itself count; one inside a nested list is left to dialect_values_equal.
      bool saw_null = false;
      for (const RowValue& item : r.as_list()) {
        if (item.is_null()) {
          saw_null = true;
        } else if (dialect_values_equal(l, item)) {
          return RowValue::boolean(true);
        }
      }
      return saw_null ? RowValue::null() : RowValue::boolean(false);
    }
    default: return RowValue::null();  // elements have no order
  }
}

// TruthEvaluator::comparison relies on this exact set: its switch names five of the operators and
// takes Ge as the default. An operator added here would be answered there as Ge unless it gets a
// case of its own.
bool is_comparison(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Eq:
    case GraphBinaryOp::Neq:
    case GraphBinaryOp::Lt:
    case GraphBinaryOp::Le:
    case GraphBinaryOp::Gt:
    case GraphBinaryOp::Ge: return true;
    default: return false;
  }
}

// A node or edge the statement's sources did not hold, read where its
// record is needed.
EngineError dialect_not_hydrated(std::string_view element, uint64_t id) {
  return EngineError::invalid_operation(fmt::format("GQL mutation RETURN {} {} was not hydrated", element, id));
}

// Fails at the first member of `p` without a record among those read,
// nodes first.
Result<void> dialect_path_records(const RowPathValue& p, bool nodes, bool edges) {
  // The entry list may be shorter than the id list, as in a path that carries ids only, so the
  // index is checked against the entries before one is read. A missing entry and an entry without
  // a record give the same error, with the id taken from the id list.
  if (nodes) {
    for (size_t i = 0; i < p.node_ids.size(); ++i) {
      if (i >= p.nodes.size() || !p.nodes[i].node) return Err(dialect_not_hydrated("node", p.node_ids[i]));
    }
  }
  if (edges) {
    for (size_t i = 0; i < p.edge_ids.size(); ++i) {
      if (i >= p.edges.size() || !p.edges[i].edge) return Err(dialect_not_hydrated("edge", p.edge_ids[i]));
    }
  }
  return {};
}

EngineError dialect_error(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

// Evaluates one tree against one row. The core supplies the value rules and calls back into eval
// for subexpressions and into the public hooks where dialects differ. The row, and the
// PositionedEval when there is one, are held without ownership and must outlive the evaluator.
class BoundEvaluator : public expr_eval::ExprEvalCore<BoundEvaluator, BoundGraphExpr> {
 public:
  explicit BoundEvaluator(const GraphBindingRow& row, const PositionedEval* positioned = nullptr)
      : row_(row),
        positioned_(positioned),
        mutation_(positioned != nullptr && positioned->dialect == EvalDialect::MutationReturn) {}

  // Without a PositionedEval the error is the shared one, with no source position. With one it
  // points at the operand, and this holds for each dialect, not just MutationReturn.
  EngineError non_boolean_operand_error(const BoundGraphExpr& operand) const {
    if (positioned_ == nullptr) return boolean_operands_error();
    return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                     "boolean operators require boolean or null operands", operand.span);
  }

  // The error code comes from the PositionedEval here, unlike the fixed code of the boolean
  // operand error, so the caller decides how a bad property access is classified.
  EngineError non_map_entry_error(const BoundGraphExpr& access, RowValueKind kind) const {
    if (positioned_ == nullptr) return expr_eval::map_entry_kind_error(kind);
    return EngineError::gql_semantic(positioned_->property_access_code, "property access requires a map or bound alias",
                                     access.span);
  }

  // ---- the hooks of the core (expr_eval_core.h) where dialects differ ----

  Result<void> check_unary_operand(const BoundGraphExpr& operand, const RowValue& v) const {
    // An element buried in a list or map is refused like a bare one, because element_operand looks
    // inside containers.
    if (!element_operand(v)) return {};
    return Err(dialect_error("unary scalar expression requires scalar or null input", operand.span));
  }

  // The dialect is tested first, so evaluation outside MutationReturn does not walk its lists and
  // maps looking for elements.
  bool element_operand(const RowValue& v) const { return mutation_ && dialect_holds_element(v); }

  // Comparisons and IN get the dialect's own answer; any other operator on an element is an error.
  // The error carries the left operand's span whichever side held the element.
  Result<RowValue> element_binary(const BoundGraphExpr& left, GraphBinaryOp op, const RowValue& l,
                                  const RowValue& r) const {
    if (is_comparison(op) || op == GraphBinaryOp::In) return dialect_element_comparison(op, l, r);
    return Err(dialect_error("scalar operator requires scalar, list, map, or null operands", left.span));
  }

  // Decides whether a CASE branch matches its subject. Outside the mutation dialect a Null on
  // either side matches nothing, so CASE null WHEN null does not take the branch. In the mutation
  // dialect the Eq result is used, and whatever is not a true Bool, Null included, is no match.
  Result<bool> case_matches(const RowValue& subject, const RowValue& when) const {
    if (!mutation_) {
      if (subject.is_null() || when.is_null()) return false;
      return values_equal(subject, when);
    }
    const RowValue eq = element_operand(subject) || element_operand(when)
                            ? dialect_element_comparison(GraphBinaryOp::Eq, subject, when)
                            : VS_TRY(apply_binary_operator(GraphBinaryOp::Eq, subject, when));
    return eq.kind() == RowValueKind::Bool && eq.as_bool();
  }

  // `operand` is what the entry read `access` reads.
  Result<RowValue> non_map_entry(const BoundGraphExpr& access, const BoundGraphExpr& operand,
                                 RowValueKind kind) const {
    if (mutation_) {
      // The choice depends on the form of the operand, not on its value: an entry read straight
      // from a scalar alias, such as x.k where x holds 5, is Null, while the same read from a
      // computed value still fails.
      if (const auto* b = operand.as<B::Binding>(); b != nullptr && b->slot.kind == GraphBindingKind::Scalar) {
        return RowValue::null();
      }
    }
    return Err(non_map_entry_error(access, kind));
  }

  Result<void> check_arity(const BoundGraphExpr& call, FunctionId f, size_t count) const {
    // Both branches accept by the function table; the mutation dialect differs in its message,
    // which names the function as the statement spelled it and carries the span of the call.
    if (!mutation_) return check_function_arity(f, count);
    const FunctionArity arity = function_info(f).arity;
    if (accepts_argument_count(arity, count)) return {};
    return Err(dialect_error(fmt::format("function '{}' expects {}", written_name(call, f), arity_phrase(arity)),
                             call.span));
  }

  // The `call` passed in must be a Function node, since its id is read without a check once an
  // element is found. The span reported is the argument's, not the call's.
  Result<void> checked_argument(const BoundGraphExpr& call, const BoundGraphExpr& arg, const RowValue& v) const {
    if (!element_operand(v)) return {};
    const std::string_view name = written_name(call, call.as<B::Function>()->id);
    return Err(dialect_error(fmt::format("function '{}' expects scalar, list, map, or null input", name), arg.span));
  }

  // The public entry points start at depth 1, so kMaxRequestNesting levels are evaluated and the
  // next one fails before its node is read. This bounds the recursion: each form that descends has
  // to pass its depth on, or a deep tree could exhaust the stack.
  Result<RowValue> eval(const BoundGraphExpr& e, size_t depth) {
    if (depth > kMaxRequestNesting) return Err(expr_eval::expression_too_deep_error());
    switch (e.tag()) {
      case BoundGraphExprTag::Null: return RowValue::null();
      case BoundGraphExprTag::Bool: return expr_eval::literal(*e.as<B::Bool>());
      case BoundGraphExprTag::Int: return expr_eval::literal(*e.as<B::Int>());
      case BoundGraphExprTag::UInt: return expr_eval::literal(*e.as<B::UInt>());
      case BoundGraphExprTag::Float: return expr_eval::literal(*e.as<B::Float>());
      case BoundGraphExprTag::String: return expr_eval::literal(*e.as<B::String>());
      case BoundGraphExprTag::Bytes: return expr_eval::literal(*e.as<B::Bytes>());
      case BoundGraphExprTag::List: return list(e.as<B::List>()->items, depth);
      case BoundGraphExprTag::Map: return map(e.as<B::Map>()->entries, depth);
      case BoundGraphExprTag::Binding: {
        const SlotRef s = e.as<B::Binding>()->slot;
        // The mutation dialect needs its own path because a bound element without a record is an
        // error there, which binding_value_at alone does not check.
        if (mutation_) return dialect_binding(s);
        return binding_value_at(row_, s.index, s.kind);
      }
      case BoundGraphExprTag::Property: return property(*e.as<B::Property>());
      case BoundGraphExprTag::NodeField: return node_field(*e.as<B::NodeField>());
      case BoundGraphExprTag::EdgeField: return edge_field(*e.as<B::EdgeField>());
      case BoundGraphExprTag::PathField: return path_field(*e.as<B::PathField>());
      case BoundGraphExprTag::Function: return function(e, *e.as<B::Function>(), depth);
      case BoundGraphExprTag::Unary: {
        const auto* u = e.as<B::Unary>();
        return unary(u->op, *u->expr, depth);
      }
      case BoundGraphExprTag::Binary: {
        const auto* b = e.as<B::Binary>();
        return binary(*b->left, b->op, *b->right, depth, e.span);
      }
      case BoundGraphExprTag::Case: return case_expr(*e.as<B::Case>(), depth);
      case BoundGraphExprTag::IsNull: return is_null(*e.as<B::IsNull>()->expr, true, depth);
      case BoundGraphExprTag::IsNotNull: return is_null(*e.as<B::IsNotNull>()->expr, false, depth);
      case BoundGraphExprTag::MapEntry: {
        const auto* m = e.as<B::MapEntry>();
        return map_entry(e, *m->expr, m->key, depth);
      }
    }
    return RowValue::null();
  }

 private:
  // Kept out of line, like the other slot readers, so that its locals do not enlarge the stack
  // frame of eval, which is repeated for each nesting level. A Null slot answers Null before any
  // record is asked for.
  [[gnu::noinline]] Result<RowValue> property(const B::Property& p) {
    switch (p.slot.kind) {
      case GraphBindingKind::Node: {
        const std::optional<NodeRef> n = VS_TRY(lookup_node_slot(row_, p.slot.index, p.slot.kind));
        if (!n) return RowValue::null();
        if (mutation_) {
          // The mutation dialect splits what loaded_property treats as one error: a missing record
          // fails as not hydrated, but a record without a property map is read as having no such
          // property and gives Null. Both tests must stay ahead of loaded_property, which would
          // fail in either case.
          if (n->node == nullptr) return Err(dialect_not_hydrated("node", n->id));
          if (!n->node->props) return RowValue::null();
        }
        return loaded_property(n->node, "node", "bound node", p.key);
      }
      case GraphBindingKind::Edge: {
        const std::optional<EdgeRef> ed = VS_TRY(lookup_edge_slot(row_, p.slot.index, p.slot.kind));
        if (!ed) return RowValue::null();
        if (mutation_) {
          // The same split as for nodes: no record is an error, a record without a map is Null.
          if (ed->edge == nullptr) return Err(dialect_not_hydrated("edge", ed->id));
          if (!ed->edge->props) return RowValue::null();
        }
        return loaded_property(ed->edge, "edge", "bound edge", p.key);
      }
      case GraphBindingKind::Path: return Err(invalid("graph row property expression cannot reference path bindings"));
      default: return Err(invalid("graph row property expression requires a node or edge binding"));
    }
  }

  [[gnu::noinline]] Result<RowValue> node_field(const B::NodeField& f) {
    const std::optional<NodeRef> n = VS_TRY(lookup_node_slot(row_, f.slot.index, f.slot.kind));
    if (!n) return RowValue::null();
    // The dialect differs only once the slot is known to hold a node; an out of range or unbound
    // slot has already failed in the lookup, with the same error in both dialects.
    if (mutation_) return dialect_node_field(*n, f.field, "bound node");
    return node_field_value("bound node", *n, f.field);
  }

  [[gnu::noinline]] Result<RowValue> edge_field(const B::EdgeField& f) {
    const std::optional<EdgeRef> ed = VS_TRY(lookup_edge_slot(row_, f.slot.index, f.slot.kind));
    if (!ed) return RowValue::null();
    if (mutation_) return dialect_edge_field(*ed, f.field, "bound edge");
    return edge_field_value("bound edge", *ed, f.field);
  }

  [[gnu::noinline]] Result<RowValue> path_field(const B::PathField& f) {
    const RowPathValue* p = VS_TRY(lookup_path_slot(row_, f.slot.index, f.slot.kind));
    if (p == nullptr) return RowValue::null();
    // Length is answered from the edge ids as a signed integer, by the same code that serves the
    // length function, so both spellings agree. The other path fields need no dialect rule.
    if (mutation_ && f.field == GraphPathField::Length) return dialect_path_function(FunctionId::Length, *p);
    return path_field_value(*p, f.field);
  }

  [[gnu::noinline]] Result<RowValue> function(const BoundGraphExpr& call, const B::Function& f, size_t depth) {
    // Functions that do not concern elements go to the core, which evaluates their arguments. The
    // element functions are handled here because they may read a slot without building its value
    // first.
    if (!is_element_function(f.id)) return scalar_call(call, f.id, f.args, depth);
    if (mutation_) return dialect_entity_function(call, f);
    // This check protects the front() below, which is undefined on an empty argument list. The
    // mutation dialect has branched off before it and guards its own access.
    if (f.args.size() != 1) {
      return Err(invalid(fmt::format("graph row function {} expects exactly one argument", graph_function_name(f.id))));
    }
    const BoundGraphExpr& arg = f.args.front();
    // Read in place: the slot's kind, not the value's, decides what is taken.
    if (const auto* b = arg.as<B::Binding>()) return apply_entity_function_to_slot(f.id, b->slot.index, b->slot.kind, row_);
    // labels(startNode(p)) and labels(endNode(p)) on a bare path slot are read from the row
    // directly, without building the end node as a value in between. A non-null result from
    // end_node_of_path_slot also proves that the argument is a Function, so its id can be read
    // unchecked.
    if (f.id == FunctionId::Labels) {
      if (const SlotRef* path = end_node_of_path_slot(arg)) {
        return labels_of_path_end(row_, *path, arg.as<B::Function>()->id);
      }
    }
    // The argument is one level further down, so it counts against the nesting limit; the in-place
    // reads above do not recurse.
    const RowValue v = VS_TRY(eval(arg, depth + 1));
    return apply_entity_function(f.id, v);
  }

  // The path slot of startNode(p) or endNode(p) for a bare path slot p.
  static const SlotRef* end_node_of_path_slot(const BoundGraphExpr& e) {
    // The pointer returned leads into the expression tree and lives as long as the tree does.
    // Unlike endpoint_of_slot, this accepts Path slots only, so startNode of an edge alias takes
    // the general route.
    const auto* inner = e.as<B::Function>();
    if (inner == nullptr || inner->args.size() != 1) return nullptr;
    if (inner->id != FunctionId::StartNode && inner->id != FunctionId::EndNode) return nullptr;
    const auto* b = inner->args.front().as<B::Binding>();
    if (b == nullptr || b->slot.kind != GraphBindingKind::Path) return nullptr;
    return &b->slot;
  }

  // The name of the function `call` as the statement wrote it: its text up
  // to the opening parenthesis.
  std::string_view written_name(const BoundGraphExpr& call, FunctionId f) const {
    // Needs a PositionedEval, so only code of the mutation dialect may call it. With the text
    // "RETURN Size (n)" and a call at offset 7, the span begins "Size (n)", the cut at the
    // parenthesis leaves "Size " and the trim gives "Size". An offset past the text, or an empty
    // result, falls back to the function's standard name. The view returned may point into the
    // source text.
    const std::string_view text = positioned_->source_text;
    if (call.span.offset < text.size()) {
      std::string_view name = text.substr(call.span.offset, call.span.length);
      name = name.substr(0, name.find('('));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.remove_suffix(1);
      if (!name.empty()) return name;
    }
    return graph_function_name(f);
  }

  // ---- the forms that read slots, in the MutationReturn dialect ----

  // A slot as a value, whose records must all be there.
  [[gnu::noinline]] Result<RowValue> dialect_binding(SlotRef s) {
    if (s.kind == GraphBindingKind::Path) {
      const RowPathValue* p = VS_TRY(lookup_path_slot(row_, s.index, s.kind));
      if (p == nullptr) return RowValue::null();
      // When elements are wanted as ids, the path is rebuilt from its two id lists with no
      // entries, so missing records do not matter and the record check is skipped.
      if (positioned_->elements_as_ids) return RowValue::path(RowPathValue{p->node_ids, p->edge_ids, {}, {}});
      VS_TRY(dialect_path_records(*p, true, true));
    } else if (const std::optional<uint64_t> id = bound_without_record(s)) {
      return Err(dialect_not_hydrated(s.kind == GraphBindingKind::Node ? "node" : "edge", *id));
    }
    // Slots that are Null, unbound, out of bounds or of another kind also arrive here, because
    // bound_without_record passes over them; binding_value_at then gives the value or the proper
    // error.
    return binding_value_at(row_, s.index, s.kind);
  }

  // An entity function as the mutation RETURN's aliases answer it.
  [[gnu::noinline]] Result<RowValue> dialect_entity_function(const BoundGraphExpr& call, const B::Function& f) {
    // id(startNode(r)) for an edge alias r is answered from the edge's From field, and
    // id(endNode(r)) from its To, so the end node itself need not be loaded. For an alias of
    // another kind the same form is Null. This must run before the test below, which rejects any
    // first argument that is not a bare alias.
    if (f.id == FunctionId::Id && f.args.size() == 1) {
      if (const SlotRef* end = endpoint_of_slot(f.args.front())) {
        if (end->kind != GraphBindingKind::Edge) return RowValue::null();
        const std::optional<EdgeRef> ed = VS_TRY(lookup_edge_slot(row_, end->index, end->kind));
        if (!ed) return RowValue::null();
        const bool start = f.args.front().as<B::Function>()->id == FunctionId::StartNode;
        return dialect_edge_field(*ed, start ? GraphEdgeField::From : GraphEdgeField::To, "bound edge");
      }
    }
    const auto* b = f.args.empty() ? nullptr : f.args.front().as<B::Binding>();
    if (b == nullptr) {
      return Err(dialect_error(fmt::format("function '{}' expects a bound alias argument", written_name(call, f.id)),
                               call.span));
    }
    const SlotRef s = b->slot;
    switch (s.kind) {
      case GraphBindingKind::Node:
      case GraphBindingKind::Edge: {
        // Each kind has one function of its own besides id: labels for a node, type for an edge.
        // The rest, such as type(n) on a node or length(r) on an edge, answer Null without looking
        // at the slot.
        const FunctionId own = s.kind == GraphBindingKind::Node ? FunctionId::Labels : FunctionId::Type;
        if (f.id != FunctionId::Id && f.id != own) return RowValue::null();
        // Id is exempt because the slot itself holds it; labels and type can only come from a
        // record, so a bound element without one fails first.
        if (f.id != FunctionId::Id) {
          if (const std::optional<uint64_t> id = bound_without_record(s)) {
            return Err(dialect_not_hydrated(s.kind == GraphBindingKind::Node ? "node" : "edge", *id));
          }
        }
        Result<RowValue> v = apply_entity_function_to_slot(f.id, s.index, s.kind, row_);
        // With a record loaded, the one way the reader fails is a field the
        // record lacks.
        if (v || !slot_has_record(s)) return v;
        // Only Id, Labels and Type can get this far. A record without labels reads as an empty
        // list, matching dialect_node_field, while a missing type or a missing id, as on a created
        // element before the commit, is Null.
        return f.id == FunctionId::Labels ? RowValue::list({}) : RowValue::null();
      }
      case GraphBindingKind::Path: {
        const RowPathValue* p = VS_TRY(lookup_path_slot(row_, b->slot.index, b->slot.kind));
        if (p == nullptr) return RowValue::null();
        return dialect_path_function(f.id, *p);
      }
      default: return RowValue::null();
    }
  }

  // Shared by the path functions and the Length field. Length and the id form work from the id
  // lists alone; the other answers need loaded records, and only those they return: startNode does
  // not fail over a missing record further along the path.
  Result<RowValue> dialect_path_function(FunctionId f, const RowPathValue& p) const {
    const bool ids = positioned_->elements_as_ids;
    switch (f) {
      case FunctionId::Length: return RowValue::int64(static_cast<int64_t>(p.edge_ids.size()));
      case FunctionId::StartNode:
      case FunctionId::EndNode: {
        // Without this check the end position of an empty path would wrap around, size_t having no
        // -1.
        if (p.node_ids.empty()) return RowValue::null();
        const bool start = f == FunctionId::StartNode;
        // For node ids [4, 9, 7] the start is position 0 with id 4 and the end is position 2 with
        // id 7. The same position then selects the entry, as entries run parallel to the ids.
        const size_t at = start ? 0 : p.node_ids.size() - 1;
        if (ids) return RowValue::uint64(p.node_ids[at]);
        if (at >= p.nodes.size() || !p.nodes[at].node) return Err(dialect_not_hydrated("node", p.node_ids[at]));
        return RowValue::node(p.nodes[at]);
      }
      case FunctionId::Nodes:
        if (ids) return path_field_value(p, GraphPathField::NodeIds);
        // Only the nodes are checked, so a path with an unloaded edge still answers nodes(p);
        // relationships(p) below checks only the edges.
        VS_TRY(dialect_path_records(p, true, false));
        return path_nodes_as_values(p);
      case FunctionId::Relationships:
        if (ids) return path_field_value(p, GraphPathField::EdgeIds);
        VS_TRY(dialect_path_records(p, false, true));
        return path_edges_as_values(p);
      default: return RowValue::null();
    }
  }

  // The id in the node or edge slot `s` when it is Bound without a record.
  std::optional<uint64_t> bound_without_record(SlotRef s) const {
    if (s.kind == GraphBindingKind::Node) {
      const NodeSlotList& slots = row_.node_slots;
      // The bounds test must come first, since state() indexes the packed words unchecked. An
      // empty result covers several cases: out of range, Unbound, Null, or Bound with its record.
      // Callers may read it only as "nothing to complain about here", not as "loaded".
      if (s.index >= slots.size() || slots.state(s.index) != SlotState::Bound || slots.node(s.index)) return {};
      return slots.id(s.index);
    }
    if (s.kind != GraphBindingKind::Edge) return {};
    const EdgeSlotList& slots = row_.edge_slots;
    if (s.index >= slots.size() || slots.state(s.index) != SlotState::Bound || slots.edge(s.index)) return {};
    return slots.id(s.index);
  }

  // Whether the node or edge slot `s` holds a loaded record.
  bool slot_has_record(SlotRef s) const {
    // Any kind other than Node is treated as Edge, so callers must pass one of these two. The slot
    // state needs no test, because a slot that becomes Null or Unbound loses its side content.
    if (s.kind == GraphBindingKind::Node) return s.index < row_.node_slots.size() && row_.node_slots.node(s.index);
    return s.index < row_.edge_slots.size() && row_.edge_slots.edge(s.index);
  }

  // The slot of x in startNode(x) or endNode(x), x any bound alias.
  static const SlotRef* endpoint_of_slot(const BoundGraphExpr& e) {
    // Does not look at the slot's kind; the caller does, and answers Null for anything but an
    // edge.
    const auto* inner = e.as<B::Function>();
    if (inner == nullptr || inner->args.size() != 1) return nullptr;
    if (inner->id != FunctionId::StartNode && inner->id != FunctionId::EndNode) return nullptr;
    const auto* b = inner->args.front().as<B::Binding>();
    return b == nullptr ? nullptr : &b->slot;
  }

  // A field as Read reads it (`subject` as Read names it), but Null where
  // the loaded record lacks it (labels an empty list): with a record, that
  // is the one way the reader fails.
  static Result<RowValue> dialect_node_field(NodeRef n, GraphNodeField field, std::string_view subject) {
    // The id is the one field a bare entry can answer, since NodeRef carries it beside the record
    // pointer.
    if (n.node == nullptr && field != GraphNodeField::Id) return Err(dialect_not_hydrated("node", n.id));
    Result<RowValue> v = node_field_value(subject, n, field);
    // Without a record only Id reaches this point, and its result is passed on as it is. With a
    // record, a failure is turned into the Null or empty list of a missing field.
    if (v || n.node == nullptr) return v;
    return field == GraphNodeField::Labels ? RowValue::list({}) : RowValue::null();
  }

  static Result<RowValue> dialect_edge_field(EdgeRef e, GraphEdgeField field, std::string_view subject) {
    if (e.edge == nullptr && field != GraphEdgeField::Id) return Err(dialect_not_hydrated("edge", e.id));
    Result<RowValue> v = edge_field_value(subject, e, field);
    // The edge form has no list-valued exception: each field the record lacks is Null.
    if (v || e.edge == nullptr) return v;
    return RowValue::null();
  }

  const GraphBindingRow& row_;
  const PositionedEval* positioned_;
  // True only when positioned_ is set, by the way the constructor computes it. The dialect
  // functions depend on this and dereference positioned_ without a check, so they may be entered
  // only behind this flag.
  bool mutation_;
};

// WHERE without building row values where it can: the truth of And, Or,
// Not, the comparisons, IN over a literal list and the null tests is taken
// from operands read in place (a literal of the tree, a property of a loaded
// record). Whatever is not one of those forms, or mixes kinds, goes through
// the evaluator above and the shared operator rules, so the answers and the
// errors are the evaluator's; only fewer values are built and dropped.
enum class BoolTruth : uint8_t { False, True, Null, NotBool, Failed };

// A scalar read in place, or a value the evaluator built (kept by the
// evaluator, `owned` its index), so that operands copy as plain words.
struct Operand {
  // The kind says which of the fields below counts; the others may hold leftovers. String means
  // borrowed text, pointing into the expression tree or a record of the row, whereas a string the
  // evaluator built is Owned, as are bytes, lists, maps and elements.
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Owned };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  const std::string* s = nullptr;
  // An index and not a pointer, because the vector of owned values may move its contents when a
  // second operand is added.
  size_t owned = 0;
};

// NotBool is kept apart from Failed because the same value leads to different errors: the
// operators report their operand, WHERE reports its result.
BoolTruth truth_of(const RowValue& v) {
  if (v.is_null()) return BoolTruth::Null;
  if (v.kind() != RowValueKind::Bool) return BoolTruth::NotBool;
  return v.as_bool() ? BoolTruth::True : BoolTruth::False;
}

BoolTruth truth_of(bool b) { return b ? BoolTruth::True : BoolTruth::False; }

// -1, 0 or 1 for two values of one plain kind (Bool, Int, UInt, finite
// Float, String) or an Int and a UInt, as the comparison rules order them
// (numbers by their exact values); kNotPlain for anything else. (An int,
// not an optional: the pair returned in a register, not stored and
// reloaded.)
constexpr int kNotPlain = 2;

// An Int against a UInt by their exact values.
int int_uint_order(int64_t i, uint64_t u) {
  // A negative Int is below any UInt. The test has to precede the cast, which would turn -1 into
  // 18446744073709551615 and order it above nearly everything. For 5 against 7 the last line gives
  // 0 - 1 = -1.
  if (i < 0) return -1;
  const auto v = static_cast<uint64_t>(i);
  return (v > u) - (v < u);
}

int plain_order(const Operand& l, const Operand& r) {
  if (l.kind == Operand::Kind::Int && r.kind == Operand::Kind::UInt) return int_uint_order(l.i, r.u);
  // The helper takes the Int first, so the swapped pair negates its answer: UInt 7 against Int 5
  // gives -(-1) = 1. The helper stays within -1 to 1, so the negation cannot collide with
  // kNotPlain.
  if (l.kind == Operand::Kind::UInt && r.kind == Operand::Kind::Int) return -int_uint_order(r.i, l.u);
  // Other mixed pairs, such as an Int with a Float, are left to the shared operator rules instead
  // of being converted here, where a large integer could lose digits.
  if (l.kind != r.kind) return kNotPlain;
  switch (l.kind) {
    case Operand::Kind::Bool: return static_cast<int>(l.b) - static_cast<int>(r.b);
    case Operand::Kind::Int: return (l.i > r.i) - (l.i < r.i);
    case Operand::Kind::UInt: return (l.u > r.u) - (l.u < r.u);
    case Operand::Kind::Float:
      // NaN would come out of the subtraction below as 0, that is, as equal to any number, so
      // values that are not finite go to the shared rules.
      if (!std::isfinite(l.f) || !std::isfinite(r.f)) return kNotPlain;
      return (l.f > r.f) - (l.f < r.f);
    case Operand::Kind::String: {
      // compare() may return any positive or negative int, and a plain 2 would be mistaken for
      // kNotPlain; the next line reduces it to its sign.
      const int c = std::string_view(*l.s).compare(*r.s);
      return (c > 0) - (c < 0);
    }
    default: return kNotPlain;
  }
}

// Failures travel as BoolTruth::Failed (or a false from operand()) with the
// error kept in the evaluator: the answers stay in registers instead of
// large results written and read back through memory.
class TruthEvaluator {
 public:
  // The inner evaluator reads the same row without a PositionedEval, so WHERE has the plain value
  // rules and errors without source positions.
  explicit TruthEvaluator(const GraphBindingRow& row) : row_(row), general_(row) {}

  Result<bool> where(const BoundGraphExpr& e) {
    // A row passes only on True; False and Null both reject it, and a value that is not a boolean
    // is an error, not a rejection.
    switch (truth(e, 1)) {
      case BoolTruth::True: return true;
      case BoolTruth::False:
      case BoolTruth::Null: return false;
      case BoolTruth::NotBool: return Err(invalid("graph row WHERE expressions must evaluate to a boolean or null"));
      case BoolTruth::Failed: break;
    }
    // Each Failed starts in fail(), which stores the error first, so the optional is filled
    // whenever this line is reached.
    return Err(std::move(*error_));
  }

 private:
  // Handles the forms whose truth can be found in place and hands the rest to the evaluator. Cases
  // that turn out not to fit leave the switch by break and end up at the general call below it.
  BoolTruth truth(const BoundGraphExpr& e, size_t depth) {
    if (depth > kMaxRequestNesting) return fail(expr_eval::expression_too_deep_error());
    switch (e.tag()) {
      case BoundGraphExprTag::Null: return BoolTruth::Null;
      case BoundGraphExprTag::Bool: return truth_of(e.as<B::Bool>()->value);
      case BoundGraphExprTag::Binary: {
        const auto* b = e.as<B::Binary>();
        if (b->op == GraphBinaryOp::And || b->op == GraphBinaryOp::Or) return logical(*b, depth);
        if (is_comparison(b->op)) return comparison(*b, depth, e.span);
        // Only a list written out as scalar literals is taken here; if one item is anything else,
        // say a property, the whole IN goes to the evaluator.
        if (b->op == GraphBinaryOp::In && b->right->tag() == BoundGraphExprTag::List) {
          if (const auto* items = literal_items(*b->right)) return in_list(*b->left, *items, depth);
        }
        break;
      }
      case BoundGraphExprTag::Unary: {
        const auto* u = e.as<B::Unary>();
        if (u->op != GraphUnaryOp::Not) break;
        const BoolTruth t = truth(*u->expr, depth + 1);
        if (t == BoolTruth::Failed) return t;
        if (t == BoolTruth::NotBool) return fail(boolean_operands_error());
        // Three-valued negation: NOT Null stays Null, and otherwise the result is true exactly
        // when the operand was False.
        return t == BoolTruth::Null ? BoolTruth::Null : truth_of(t == BoolTruth::False);
      }
      case BoundGraphExprTag::IsNull:
      case BoundGraphExprTag::IsNotNull: {
        const BoundGraphExpr& inner =
            e.tag() == BoundGraphExprTag::IsNull ? *e.as<B::IsNull>()->expr : *e.as<B::IsNotNull>()->expr;
        Operand o;
        if (!operand(inner, depth + 1, o)) return BoolTruth::Failed;
        // Both sides are booleans, so one comparison serves both tests. For a Null operand, IS
        // NULL compares true with true and gives true, and IS NOT NULL compares true with false
        // and gives false.
        return truth_of((o.kind == Operand::Kind::Null) == (e.tag() == BoundGraphExprTag::IsNull));
      }
      default: break;
    }
    // The depth is passed on without adding one, because `e` is the same node this call was given;
    // its level must not be counted twice.
    Result<RowValue> v = general_.eval(e, depth);
    if (!v) return fail(std::move(v.error()));
    return truth_of(*v);
  }

  BoolTruth fail(EngineError e) {
    error_ = std::move(e);
    return BoolTruth::Failed;
  }

  BoolTruth logical(const B::Binary& b, size_t depth) {
    const bool is_or = b.op == GraphBinaryOp::Or;
    const BoolTruth l = truth(*b.left, depth + 1);
    if (l == BoolTruth::Failed) return l;
    if (l == BoolTruth::NotBool) return fail(boolean_operands_error());
    // truth_of(is_or) is the value that settles the operator: True for Or, False for And. The
    // right side is then not evaluated at all, so an error or a non-boolean there goes unnoticed.
    // A Null on the left settles nothing, and the right side is still read.
    if (l == truth_of(is_or)) return l;
    const BoolTruth r = truth(*b.right, depth + 1);
    if (r == BoolTruth::Failed) return r;
    if (r == BoolTruth::NotBool) return fail(boolean_operands_error());
    // The left has not decided, so a Null on the right leaves the result open: true AND null and
    // false OR null are both Null.
    if (r == BoolTruth::Null) return BoolTruth::Null;
    // The left is Null or the value that does not decide.
    if (is_or) return r == BoolTruth::True ? BoolTruth::True : l;
    // For And the left is True or Null here. Null AND true gives the left's Null, while Null AND
    // false is False, because a false side decides whatever the other one is.
    return r == BoolTruth::True ? l : BoolTruth::False;
  }

  BoolTruth comparison(const B::Binary& b, size_t depth, SourceSpan at) {
    Operand l;
    Operand r;
    // The left is read first, so its error is the one reported when both would fail. The right is
    // read even if the left is Null, so an error on the right is not hidden by it.
    if (!operand(*b.left, depth + 1, l) || !operand(*b.right, depth + 1, r)) return BoolTruth::Failed;
    if (l.kind == Operand::Kind::Null || r.kind == Operand::Kind::Null) return BoolTruth::Null;
    if (const int c = plain_order(l, r); c != kNotPlain) {
      switch (b.op) {
        case GraphBinaryOp::Eq: return truth_of(c == 0);
        case GraphBinaryOp::Neq: return truth_of(c != 0);
        case GraphBinaryOp::Lt: return truth_of(c < 0);
        case GraphBinaryOp::Le: return truth_of(c <= 0);
        case GraphBinaryOp::Gt: return truth_of(c > 0);
        default: return truth_of(c >= 0);
      }
    }
    // Pairs without a plain order, such as two lists or an Int with a Float, are rebuilt as row
    // values and judged by the shared operator, which may also fail.
    Result<RowValue> v = apply_binary_operator(b.op, value_of(l), value_of(r), at);
    if (!v) return fail(std::move(v.error()));
    return truth_of(*v);
  }

  // IN over a list literal of scalar literals, as the evaluator's
  // in_literal_list answers it.
  BoolTruth in_list(const BoundGraphExpr& left, const std::vector<BoundGraphExpr>& items, size_t depth) {
    Operand l;
    if (!operand(left, depth + 1, l)) return BoolTruth::Failed;
    // A Null on the left answers Null before the items are looked at, so this also holds for an
    // empty list.
    if (l.kind == Operand::Kind::Null) return BoolTruth::Null;
    bool saw_null = false;
    std::optional<RowValue> lv;
    for (const BoundGraphExpr& item : items) {
      Operand v;
      literal_operand(item, v);
      if (v.kind == Operand::Kind::Null) {
        saw_null = true;
        continue;
      }
      // Items are tried in order and the first match ends the search: 3 IN [1, null, 3] is true, 3
      // IN [1, null] is Null and 3 IN [1, 2] is false. An item of a comparable kind that differs
      // needs no second test by the shared rule.
      if (const int c = plain_order(l, v); c != kNotPlain) {
        if (c == 0) return BoolTruth::True;
        continue;
      }
      // The left side is built as a row value at the first item that needs the shared rule and
      // reused for later ones, so a list of plain matches builds none.
      if (!lv) lv = value_of(l);
      Result<bool> eq = values_equal(*lv, value_of(v));
      if (!eq) return fail(std::move(eq.error()));
      if (*eq) return BoolTruth::True;
    }
    return saw_null ? BoolTruth::Null : BoolTruth::False;
  }

  static const std::vector<BoundGraphExpr>* literal_items(const BoundGraphExpr& e) {
    const auto* list = e.as<B::List>();
    for (const BoundGraphExpr& item : list->items) {
      // Depends on the order of BoundGraphExprTag: the tags from Null to Bytes must be the scalar
      // literals and come before the others. operand() makes the same assumption.
      if (item.tag() > BoundGraphExprTag::Bytes) return nullptr;
    }
    return &list->items;
  }

  // Operands are filled field by field in place, never returned or copied
  // whole: a whole copy reads back in wide loads what was just written in
  // narrow stores, which stalls.
  void keep(RowValue v, Operand& o) {
    // Starting from Null covers the Null case below and makes sure that an operand does not keep
    // an earlier kind.
    o.kind = Operand::Kind::Null;
    switch (v.kind()) {
      case RowValueKind::Null: break;
      case RowValueKind::Bool: o.kind = Operand::Kind::Bool, o.b = v.as_bool(); break;
      case RowValueKind::Int: o.kind = Operand::Kind::Int, o.i = v.as_int(); break;
      case RowValueKind::UInt: o.kind = Operand::Kind::UInt, o.u = v.as_uint(); break;
      case RowValueKind::Float: o.kind = Operand::Kind::Float, o.f = v.as_float(); break;
      default:
        // Strings land here too: `v` ends with this call, so a String operand pointing into it
        // would dangle. The index is read before the push, when the vector's size is the position
        // the new value will get.
        o.kind = Operand::Kind::Owned, o.owned = owned_.size();
        owned_.push_back(std::move(v));
        break;
    }
  }

  // Gives a fresh value and leaves the operand and the owned list as they were, so in_list can ask
  // for the same operand again.
  RowValue value_of(const Operand& o) const {
    switch (o.kind) {
      case Operand::Kind::Null: return RowValue::null();
      case Operand::Kind::Bool: return RowValue::boolean(o.b);
      case Operand::Kind::Int: return RowValue::int64(o.i);
      case Operand::Kind::UInt: return RowValue::uint64(o.u);
      case Operand::Kind::Float: return RowValue::float64(o.f);
      case Operand::Kind::String: return RowValue::string(*o.s);
      case Operand::Kind::Owned: return owned_[o.owned];
    }
    return RowValue::null();
  }

  // A scalar literal of the tree (Null to Bytes).
  void literal_operand(const BoundGraphExpr& e, Operand& o) {
    o.kind = Operand::Kind::Null;
    switch (e.tag()) {
      case BoundGraphExprTag::Bool: o.kind = Operand::Kind::Bool, o.b = e.as<B::Bool>()->value; break;
      case BoundGraphExprTag::Int: o.kind = Operand::Kind::Int, o.i = e.as<B::Int>()->value; break;
      case BoundGraphExprTag::Float: o.kind = Operand::Kind::Float, o.f = e.as<B::Float>()->value; break;
      // Borrows the text from the tree, which outlives the evaluation, so a string literal is
      // compared without being copied.
      case BoundGraphExprTag::String: o.kind = Operand::Kind::String, o.s = &e.as<B::String>()->value; break;
      // UInt and Bytes literals pass through the same conversion that eval uses, so the operand
      // has the kind the evaluator would have given it.
      case BoundGraphExprTag::UInt: keep(expr_eval::literal(*e.as<B::UInt>()), o); break;
      case BoundGraphExprTag::Bytes: keep(expr_eval::literal(*e.as<B::Bytes>()), o); break;
      default: break;
    }
  }

  // Fills `out`; false with the error kept when reading it failed.
  bool operand(const BoundGraphExpr& e, size_t depth, Operand& out) {
    // The comma drops the Failed that fail() returns and yields false, once the error has been
    // stored.
    if (depth > kMaxRequestNesting) return fail(expr_eval::expression_too_deep_error()), false;
    if (e.tag() <= BoundGraphExprTag::Bytes) {
      literal_operand(e, out);
      return true;
    }
    if (const auto* p = e.as<B::Property>()) {
      // A property of any other slot kind falls through to the evaluator, which has the error
      // texts for paths and the rest.
      if (p->slot.kind == GraphBindingKind::Node || p->slot.kind == GraphBindingKind::Edge) {
        Result<const GraphValue*> v = property_in_place(*p);
        if (!v) return fail(std::move(v.error())), false;
        if (*v == nullptr) {
          out.kind = Operand::Kind::Null;
          return true;
        }
        return stored_operand(**v, out);
      }
    }
    Result<RowValue> v = general_.eval(e, depth);
    if (!v) return fail(std::move(v.error())), false;
    keep(std::move(*v), out);
    return true;
  }

  bool stored_operand(const GraphValue& v, Operand& out) {
    out.kind = Operand::Kind::Null;
    switch (v.kind()) {
      case GraphValueKind::Null: return true;
      case GraphValueKind::Bool: out.kind = Operand::Kind::Bool, out.b = v.as_bool(); return true;
      case GraphValueKind::Int: out.kind = Operand::Kind::Int, out.i = v.as_int(); return true;
      case GraphValueKind::UInt: out.kind = Operand::Kind::UInt, out.u = v.as_uint(); return true;
      case GraphValueKind::Float: out.kind = Operand::Kind::Float, out.f = v.as_float(); return true;
      // The pointer leads into the record held by the row, so the row must not change while an
      // operand made from it is in use.
      case GraphValueKind::String: out.kind = Operand::Kind::String, out.s = &v.as_string(); return true;
      default: break;
    }
    // What remains has no plain form and is copied into a row value, which keep() then takes over.
    Result<RowValue> copy = graph_value_copy_to_row_value(v);
    if (!copy) return fail(std::move(copy.error())), false;
    keep(std::move(*copy), out);
    return true;
  }

  // The stored value a node or edge Property reads, null when it reads Null
  // (a Null slot, an absent key); the evaluator's errors otherwise.
  Result<const GraphValue*> property_in_place(const B::Property& p) {
    // operand() lets only Node and Edge properties through, so whatever is not a Node is read as
    // an Edge here.
    if (p.slot.kind == GraphBindingKind::Node) {
      const std::optional<NodeRef> n = VS_TRY(lookup_node_slot(row_, p.slot.index, p.slot.kind));
      if (!n) return static_cast<const GraphValue*>(nullptr);
      return stored_property(n->node, "node", "bound node", p.key);
    }
    const std::optional<EdgeRef> ed = VS_TRY(lookup_edge_slot(row_, p.slot.index, p.slot.kind));
    if (!ed) return static_cast<const GraphValue*>(nullptr);
    return stored_property(ed->edge, "edge", "bound edge", p.key);
  }

  template <typename Record>
  static Result<const GraphValue*> stored_property(const Record* record, std::string_view element,
                                                   std::string_view subject, const std::string& key) {
    // Must fail under the same conditions and with the same text as loaded_property, or a property
    // would behave differently in WHERE than elsewhere.
    if (record == nullptr || !record->props) return Err(missing_loaded_field_error(element, subject, "props"));
    const auto it = record->props->find(key);
    if (it == record->props->end()) return static_cast<const GraphValue*>(nullptr);
    return &it->second;
  }

  const GraphBindingRow& row_;
  BoundEvaluator general_;
  // Grows while the predicate is evaluated and is not cleared in between, so indexes stay valid;
  // it goes with the evaluator, which lives for one predicate on one row.
  std::vector<RowValue> owned_;  // the values operands built, by index
  std::optional<EngineError> error_;
};

}  // namespace

Result<RowValue> eval_graph_expr(const BoundGraphExpr& expr, const GraphBindingRow& row) {
  BoundEvaluator evaluator(row);
  return evaluator.eval(expr, 1);
}

Result<RowValue> eval_graph_expr_positioned(const BoundGraphExpr& expr, const GraphBindingRow& row,
                                            const PositionedEval& positioned) {
  BoundEvaluator evaluator(row, &positioned);
  return evaluator.eval(expr, 1);
}

Result<bool> eval_where_predicate(const BoundGraphExpr& expr, const GraphBindingRow& row) {
  return TruthEvaluator(row).where(expr);
}

Result<SortAtomList> eval_order_key_atoms(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                          const GraphBindingRow& row) {
  SortAtomList atoms;
  // If an item fails, the atoms gathered so far are dropped with the local list and the caller
  // sees only the error.
  VS_TRY(eval_order_key_atoms_into(items, row, atoms));
  return atoms;
}

Result<void> eval_order_key_atoms_into(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                       const GraphBindingRow& row, SortAtomList& out) {
  // clear() keeps the storage, so a caller that passes the same list for row after row avoids an
  // allocation each time. After a failure the list holds the atoms of the items before the failing
  // one.
  out.clear();
  out.reserve(items.size());
  BoundEvaluator evaluator(row);
  for (const auto& item : items) {
    // A bound node or edge orders by its id: its atom, without a copy of
    // what the slot loaded.
    if (item.first.tag() == BoundGraphExprTag::Binding) {
      const SlotRef s = item.first.as<B::Binding>()->slot;
      // The bounds and the Bound state are checked before id() is read, because a Null slot would
      // show the id 0. Slots that do not qualify go on to the evaluator, which gives Null or the
      // proper error.
      if (s.kind == GraphBindingKind::Node && s.index < row.node_slots.size() &&
          row.node_slots.state(s.index) == SlotState::Bound) {
        out.push_back(CursorSortAtom::node_id(row.node_slots.id(s.index)));
        continue;
      }
      if (s.kind == GraphBindingKind::Edge && s.index < row.edge_slots.size() &&
          row.edge_slots.state(s.index) == SlotState::Bound) {
        out.push_back(CursorSortAtom::edge_id(row.edge_slots.id(s.index)));
        continue;
      }
    }
    const RowValue v = VS_TRY(evaluator.eval(item.first, 1));
    out.push_back(VS_TRY(row_value_order_atom(v)));
  }
  return {};
}

namespace expr_eval {

EngineError map_entry_kind_error(RowValueKind kind) {
  return invalid(fmt::format("graph row map entry access expects a map, got {}", row_value_kind_name(kind)));
}

// Takes the map by value because the entry is moved out of it; a caller that still needs the map
// must pass a copy. Null input and an absent key both give Null, and any other kind that is not a
// map is an error.
Result<RowValue> map_entry_of(RowValue value, const std::string& key) {
  if (value.is_null()) return RowValue::null();
  if (value.kind() != RowValueKind::Map) return Err(map_entry_kind_error(value.kind()));
  RowValue::Map& m = value.as_map();
  const auto it = m.find(key);
  if (it == m.end()) return RowValue::null();
  return std::move(it->second);
}

}  // namespace expr_eval
}  // namespace velstrand::query
