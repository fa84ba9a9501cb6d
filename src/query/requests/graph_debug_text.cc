// The debug text writer. Each recursive value (expression, piece, pipeline,
// filter, parameter or property value) is one task on an explicit stack:
// rendering it appends its own text and pushes its children as further
// tasks, so the depth of a tree never becomes the depth of the C++ stack.
// The records between two recursive values are rendered directly.
//
// Every value prints by its type through one overload set, `show`: a
// record is its name and a list of named fields, each shown by its own
// type (a bool, a number, a quoted string, an option, a vector, a map, an
// enumeration name, a nested record or a recursive value), so no record
// spells out how its fields print.
#include "query/requests/graph_debug_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <map>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace velstrand::query {

namespace {

// Turns query trees, expressions and their parts into one line of debug text. The text functions
// hand a value to text_of, where show splits it into strings and Refs held by a Parts; run then
// pops these tasks in print order, appends the strings and has render expand a Ref into further
// tasks. Refs are bare addresses, so the printed value must stay alive and unchanged until run
// returns. Strings pass through append_quoted, floating-point numbers through float_text, and
// enumerators through graph_enum_name, whose tables are mostly indexed by enumerator value.
void append_quoted(std::string& out, std::string_view text);

// The kind alone tells render which type the untyped address has, so a kind pushed with the wrong
// pointer is undefined behaviour the compiler cannot catch. NodeFilter and EdgeFilter both point
// to a FilterExpr, Param and Prop both to a PropValue; there the kind carries how the value
// prints, which the value itself does not record.
enum class RefKind : uint8_t { Expr, BoundExpr, Piece, Query, NodeFilter, EdgeFilter, Param, Prop };

struct Ref {
  RefKind kind;
  // Not owned. It has to address the tree's own value, never a view such as ParamValue or
  // SideFilter: those are temporaries, gone by the time render reads the pointer.
  const void* p;
};

using Task = std::variant<std::string, Ref>;

// Text before the first child goes straight into `out` when the writer
// has one: the value being rendered is the next thing the output holds.
class Parts {
 public:
  // Without an output string the leading text becomes a task as well; text_of starts this way and
  // leaves the joining to run.
  Parts() = default;
  explicit Parts(std::string* out) : out_(out) {}

  // The string the next text goes into.
  std::string& target() {
    // Writing straight to the output is right only while no task is queued. Once a child is
    // queued, later text has to follow that child, so it goes to the tail of the task list
    // instead.
    if (tasks.empty() && out_) return *out_;
    // Index 0 is the string alternative, so neighbouring texts merge into one task and only an
    // empty list or a Ref at the tail opens a new one. An addition queues four tasks: the left
    // Ref, the text ", op: Add, right: ", the right Ref and " }", its opening having gone to the
    // output.
    if (tasks.empty() || tasks.back().index() != 0) tasks.emplace_back(std::string());
    // The reference points into the task vector and dangles after the next emplace_back, so
    // callers append at once and do not keep it.
    return std::get<std::string>(tasks.back());
  }
  void text(std::string_view s) { target().append(s); }
  // Queues a child without looking at it. This is where the walk stops descending: the child is
  // expanded later, by render, from the loop in run.
  void ref(RefKind k, const void* p) { tasks.emplace_back(Ref{k, p}); }

  // Kept in print order; run reverses them when it moves them to its stack.
  std::vector<Task> tasks;

 private:
  std::string* out_ = nullptr;
};

// One record: Name { a: x, b: y }.
class Rec {
 public:
  // Writes the name and the opening brace at once, so a Rec has to be created at the point where
  // the record belongs in the text.
  Rec(Parts& w, std::string_view name) : w_(w) {
    w_.text(name);
    w_.text(" { ");
  }
  // Writes the separator and the field's name, then returns the writer so that the caller can show
  // the value right behind it. The separator goes before all fields but the first, which keeps a
  // record with skipped fields free of stray commas.
  Parts& f(std::string_view name) {
    if (!first_) w_.text(", ");
    first_ = false;
    w_.text(name);
    w_.text(": ");
    return w_;
  }
  // Has to be called by hand after the last field; there is no destructor that closes the brace.
  void end() { w_.text(" }"); }

 private:
  Parts& w_;
  bool first_ = true;
};

// A named field of a record, shown by the type of its value.
template <typename T>
struct Field {
  std::string_view name;
  // Held by reference, so a Field must not outlive its argument. A temporary such as
  // SideFilterOption lives to the end of the full expression, which covers the record call it is
  // passed to; storing the Field in a variable first would leave it dangling.
  const T& value;
};
template <typename T>
Field<T> fld(std::string_view name, const T& value) {
  return {name, value};
}

// A filter with the side it filters: node and edge filters print apart.
struct SideFilter {
  const FilterExpr& filter;
  // Passed down through And, Or and Not, because a FilterExpr does not say which side it belongs
  // to, and a weight range prints differently for each.
  bool node_side;
};
struct SideFilters {
  const std::vector<FilterExpr>& filters;
  bool node_side;
};
struct SideFilterOption {
  const std::optional<FilterExpr>& filter;
  bool node_side;
};
// A subtree that may be absent: Some(x) or None.
template <typename Tree>
struct BoxOption {
  // A type of its own, because a bare GraphBox already prints as a required subtree, without the
  // Some( ) around it.
  const GraphBox<Tree>& box;
};
template <typename Tree>
BoxOption<Tree> box_option(const GraphBox<Tree>& b) {
  return {b};
}

// ---- scalars and containers ----

void show(Parts& w, bool b) { w.text(b ? "true" : "false"); }
// Writes through target() so that the quoted text lands directly where the next text belongs, with
// no string in between.
void show(Parts& w, const std::string& s) { append_quoted(w.target(), s); }
template <std::integral T>
  requires(!std::is_same_v<T, bool>)
void show(Parts& w, T v) {
  // fmt prints a char as a character, so one-byte integers are widened first: a byte of 65 gives
  // 65, not A. This is also how the items of a Bytes value come out as numbers.
  if constexpr (sizeof(T) == 1) {
    w.text(fmt::format("{}", static_cast<unsigned>(v)));
  } else {
    w.text(fmt::format("{}", v));
  }
}
template <std::floating_point T>
void show(Parts& w, T v) {
  // Passes v in its own type, so a float reaches the float overload and keeps its short digits
  // instead of those of the widened double.
  w.text(graph_debug_float(v));
}
template <typename E>
  requires std::is_enum_v<E>
void show(Parts& w, E e) {
  // Resolved by the enumeration's own graph_enum_name overload; a new enumeration used as a field
  // needs one before it can be shown.
  w.text(graph_enum_name(e));
}

// An optional string "a" prints Some("a"), while an unset one prints None without quotes, so the
// two cannot be confused with a string that holds the word None.
template <typename T>
void show(Parts& w, const std::optional<T>& v) {
  if (!v) {
    w.text("None");
    return;
  }
  w.text("Some(");
  show(w, *v);
  w.text(")");
}

// The show of an element may be declared further down. Parts lives in this unnamed namespace, so
// argument-dependent lookup still finds that overload when the template is instantiated.
template <typename T>
void show(Parts& w, const std::vector<T>& v) {
  w.text("[");
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.text(", ");
    show(w, v[i]);
  }
  w.text("]");
}

// The comparator is a parameter of the template so that maps with a transparent std::less<>, such
// as the result of param_entries, match too. Entries print in the map's order, which makes the
// text independent of insertion order.
template <typename V, typename C>
void show(Parts& w, const std::map<std::string, V, C>& m) {
  w.text("{");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.text(", ");
    first = false;
    show(w, k);
    w.text(": ");
    show(w, v);
  }
  w.text("}");
}

template <typename... T>
void record(Parts& w, std::string_view name, const Field<T>&... fields) {
  // The comma fold below evaluates left to right, so fields print in the order of the arguments.
  // For each one f has to run first, as it writes the name that the value follows.
  Rec r(w, name);
  (show(r.f(fields.name), fields.value), ...);
  r.end();
}

// Name(payload).
template <typename T>
void tagged(Parts& w, std::string_view name, const T& payload) {
  w.text(name);
  w.text("(");
  show(w, payload);
  w.text(")");
}

// A variant whose alternative `i` prints as names[i](payload); an empty
// name leaves the payload to print its own name (a record).
template <size_t N, typename... A>
void show_variant(Parts& w, const std::array<std::string_view, N>& names, const std::variant<A...>& v) {
  // Checks only the count of names. Their order has to follow the variant's alternatives, and
  // reordering those compiles while printing wrong names.
  static_assert(N == sizeof...(A));
  std::visit(
      [&](const auto& x) {
        const std::string_view name = names[v.index()];
        // A payload with its own record name would otherwise be wrapped twice, as in
        // NodeKey(NodeKey { ... }).
        if (name.empty()) {
          show(w, x);
        } else {
          tagged(w, name, x);
        }
      },
      v);
}

// The names of the nine alternatives the parameter and property values
// and the literals of both expression trees share, in their order (a
// property value's list is an Array).
constexpr std::array<std::string_view, 9> kValueNames = {"Null",   "Bool",  "Int", "UInt", "Float",
                                                         "String", "Bytes", "List", "Map"};

// ---- the recursive values: each a task of its own ----

void show(Parts& w, const GraphExpr& e) { w.ref(RefKind::Expr, &e); }
// These overloads queue the address and return, so showing a value never descends into it here. A
// recursive type given an ordinary record printer instead would tie the C++ stack to the depth of
// the tree again.
void show(Parts& w, const BoundGraphExpr& e) { w.ref(RefKind::BoundExpr, &e); }
void show(Parts& w, const GraphPatternPiece& p) { w.ref(RefKind::Piece, &p); }
void show(Parts& w, const GraphPipelineQuery& q) { w.ref(RefKind::Query, &q); }
void show(Parts& w, const PropValue& v) { w.ref(RefKind::Prop, &v); }
// A request parameter: a property value that prints its array as a List.
struct ParamValue {
  // Refers to the caller's value. The wrapper exists only to select another show overload and can
  // be dropped as soon as that has run.
  const PropValue& v;
};
// Queues the address of the wrapped value, not of the wrapper, which is why vectors and maps of
// ParamValue may die before run reaches their items.
void show(Parts& w, const ParamValue& p) { w.ref(RefKind::Param, &p.v); }
// Views of an array's items and a map's entries as parameters, for the
// vector and map printers.
std::vector<ParamValue> param_items(const PropArray& items) {
  // Only references are collected, so no value is copied; the returned vector must not outlive
  // items.
  std::vector<ParamValue> out;
  out.reserve(items.size());
  for (const PropValue& v : items) out.push_back(ParamValue{v});
  return out;
}
std::map<std::string, ParamValue, std::less<>> param_entries(const PropMap& entries) {
  std::map<std::string, ParamValue, std::less<>> out;
  // The end hint only saves lookups while keys arrive in ascending order; it cannot change the
  // resulting order.
  for (const auto& [k, v] : entries) out.emplace_hint(out.end(), k, ParamValue{v});
  return out;
}
void show(Parts& w, const SideFilter& f) {
  // Turns the flag into the kind of the task, the only place where the side survives until render
  // turns it back into a bool.
  w.ref(f.node_side ? RefKind::NodeFilter : RefKind::EdgeFilter, &f.filter);
}
// A loop of its own rather than the vector printer, since the elements are plain FilterExpr values
// and each one has to be paired with the side on its way down.
void show(Parts& w, const SideFilters& f) {
  w.text("[");
  for (size_t i = 0; i < f.filters.size(); ++i) {
    if (i) w.text(", ");
    show(w, SideFilter{f.filters[i], f.node_side});
  }
  w.text("]");
}
void show(Parts& w, const SideFilterOption& f) {
  if (!f.filter) {
    w.text("None");
    return;
  }
  // The SideFilter is a temporary, but what gets queued is the address of the filter inside the
  // optional.
  tagged(w, "Some", SideFilter{*f.filter, f.node_side});
}

// A required subtree; an empty box (a moved-from tree or query) is "None"
// in the request tree and nothing in the bound one.
template <typename Tree>
void show(Parts& w, const GraphBox<Tree>& b) {
  if (b) {
    show(w, *b);
  } else if constexpr (!std::is_same_v<Tree, BoundGraphExpr>) {
    w.text("None");
  }
}
template <typename Tree>
void show(Parts& w, const BoxOption<Tree>& b) {
  // An absent CASE operand prints operand: None, a present one operand: Some(...).
  if (!b.box) {
    w.text("None");
    return;
  }
  tagged(w, "Some", *b.box);
}

// ---- expressions ----

std::string_view slot_kind_name(GraphBindingKind k) {
  // Without a default label, a compiler that checks switches over enumerations can point out a
  // kind added later. NoSlot and values outside the enumeration reach the return below.
  switch (k) {
    case GraphBindingKind::Node: return "Node";
    case GraphBindingKind::Edge: return "Edge";
    case GraphBindingKind::Path: return "Path";
    case GraphBindingKind::Scalar: return "Scalar";
    case GraphBindingKind::Hidden: return "Hidden";
    case GraphBindingKind::NoSlot: break;
  }
  return "NoSlot";
}

void show(Parts& w, const SlotRef& s) {
  // Doubled braces are fmt's escape for a literal one: slot 3 holding an edge prints SlotRef {
  // index: 3, kind: Edge }.
  w.text(fmt::format("SlotRef {{ index: {}, kind: {} }}", s.index, slot_kind_name(s.kind)));
}

void show(Parts& w, const GraphSubqueryStage& s) {
  record(w, "GraphSubqueryStage", fld("query", s.query), fld("import_aliases", s.import_aliases));
}
void show(Parts& w, const GraphCaseBranch& b) {
  record(w, "GraphCaseBranch", fld("when", b.when), fld("then", b.then));
}
void show(Parts& w, const BoundGraphCaseBranch& b) {
  record(w, "BoundGraphCaseBranch", fld("when", b.when), fld("then", b.then));
}

// One node of the request tree or of its bound form: the literals and the
// nodes of ExprTreeNodes print alike in both, an alias of the request tree
// as the slot of the bound one.
template <typename Tree>
struct ExprNode {
  using X = Tree;
  // A reference, so the visitor is cheap to build for each node and writes into the same Parts
  // that render was given.
  Parts& w;
  size_t index;  // of the node's alternative
  void operator()(const GraphExpr::Null&) const { w.text("Null"); }
  // Bool ... Bytes: the literals, which stand first in both trees, in the
  // order of the value alternatives.
  template <typename Literal>
    requires requires(const Literal& n) { n.value; }
  // Chosen for an alternative that has a value member, and named by its position: index 2 gives
  // Int, so the integer 5 prints Int(5). A node with a value member placed outside the shared
  // leading order would get a wrong name or read past the nine entries.
  void operator()(const Literal& n) const {
    tagged(w, kValueNames[index], n.value);
  }
  void operator()(const typename X::List& n) const { tagged(w, "List", n.items); }
  void operator()(const typename X::Map& n) const { tagged(w, "Map", n.entries); }
  void operator()(const GraphExpr::Param& n) const { tagged(w, "Param", n.name); }
  // Operators that name GraphExpr or BoundGraphExpr serve that one tree, while those written with
  // X follow the tree the struct is instantiated for. The visit picks by the alternative's type,
  // so an alias and a slot never compete.
  void operator()(const GraphExpr::Binding& n) const { tagged(w, "Binding", n.alias); }
  void operator()(const BoundGraphExpr::Binding& n) const { tagged(w, "Binding", n.slot); }
  void operator()(const GraphExpr::ExistsSubquery& n) const { tagged(w, "ExistsSubquery", n.subquery); }
  void operator()(const typename X::IsNull& n) const { tagged(w, "IsNull", n.expr); }
  void operator()(const typename X::IsNotNull& n) const { tagged(w, "IsNotNull", n.expr); }
  void operator()(const GraphExpr::Property& n) const {
    record(w, "Property", fld("alias", n.alias), fld("key", n.key));
  }
  void operator()(const BoundGraphExpr::Property& n) const {
    record(w, "Property", fld("slot", n.slot), fld("key", n.key));
  }
  // A field of the element an alias (request tree) or a slot (bound) holds.
  template <typename ElementField>
  void field(std::string_view kind, const ElementField& n) const {
    // Decided at compile time from the members of the type, so the branch for the other tree is
    // discarded and need not compile.
    if constexpr (requires { n.alias; }) {
      record(w, kind, fld("alias", n.alias), fld("field", n.field));
    } else {
      record(w, kind, fld("slot", n.slot), fld("field", n.field));
    }
  }
  void operator()(const typename X::NodeField& n) const { field("NodeField", n); }
  void operator()(const typename X::EdgeField& n) const { field("EdgeField", n); }
  void operator()(const typename X::PathField& n) const { field("PathField", n); }
  void operator()(const typename X::Function& n) const {
    // The printed field is called name although the member is id; its text comes from
    // graph_enum_name(FunctionId).
    record(w, "Function", fld("name", n.id), fld("args", n.args));
  }
  void operator()(const GraphExpr::AggregateCall& n) const {
    // The argument goes through box_option, so an aggregate without one prints arg: None.
    record(w, "AggregateCall", fld("function", n.function), fld("distinct", n.distinct),
           fld("arg", box_option(n.arg)));
  }
  void operator()(const typename X::Unary& n) const { record(w, "Unary", fld("op", n.op), fld("expr", n.expr)); }
  void operator()(const typename X::Binary& n) const {
    record(w, "Binary", fld("left", n.left), fld("op", n.op), fld("right", n.right));
  }
  void operator()(const typename X::Case& n) const {
    // Operand and else are optional and print as Some or None, while when and then in each branch
    // are required expressions. The branches vector is walked here, and its expressions are queued
    // one by one.
    record(w, "Case", fld("operand", box_option(n.operand)), fld("branches", n.branches),
           fld("else_expr", box_option(n.else_expr)));
  }
  void operator()(const typename X::MapEntry& n) const {
    record(w, "MapEntry", fld("expr", n.expr), fld("key", n.key));
  }
};

// ---- values ----

// A parameter value or a property value: the same nine alternatives in the
// same order (a parameter's array prints as a List).
template <bool kParam>
void show_value_node(Parts& w, const PropValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // The position in the variant picks the name, so kValueNames and the alternatives of
        // PropValue have to stay in the same order.
        const size_t i = v.v.index();
        // Null is recognised as the alternative without state. It prints as a bare word, without
        // the parentheses that tagged would add.
        if constexpr (std::is_empty_v<X>) {
          w.text("Null");
        } else if constexpr (kParam && std::is_same_v<X, PropArray>) {
          // The items are wrapped again so that nested arrays also print as List. Shown plainly
          // they would queue as Prop, and the inner level would turn into Array.
          tagged(w, kValueNames[i], param_items(x));
        } else if constexpr (kParam && std::is_same_v<X, PropMap>) {
          tagged(w, kValueNames[i], param_entries(x));
        } else {
          // Index 7 is the list alternative. Only a property value gets here with it, since a
          // parameter's array is handled above, so the same data prints Array([Int(1)]) as a
          // property and List([Int(1)]) as a parameter.
          tagged(w, !kParam && i == 7 ? std::string_view("Array") : kValueNames[i], x);
        }
      },
      v.v);
}

// ---- filters ----

void show(Parts& w, const ValueBound& b) { tagged(w, b.exclusive ? "Excluded" : "Included", b.value); }

// The key and property filters.
void show_key_or_property_filter(Parts& w, const FilterExpr& f) {
  // FilterExpr is one struct for all kinds, so the kind decides which members are read; members
  // that do not belong to it are left out of the text.
  switch (f.kind) {
    case FilterKind::KeyEquals: tagged(w, "KeyEquals", f.key); return;
    case FilterKind::KeyIn: tagged(w, "KeyIn", f.keys); return;
    case FilterKind::PropertyEquals:
      record(w, "PropertyEquals", fld("key", f.key), fld("value", f.value));
      return;
    case FilterKind::PropertyIn: record(w, "PropertyIn", fld("key", f.key), fld("values", f.values)); return;
    case FilterKind::PropertyRange:
      record(w, "PropertyRange", fld("key", f.key), fld("lower", f.lower), fld("upper", f.upper));
      return;
    // Stands for PropertyExists and PropertyMissing, the two kinds left over from those
    // show_filter_node sends here. A new kind routed to this function without its own case would
    // print as PropertyMissing.
    default:
      record(w, f.kind == FilterKind::PropertyExists ? "PropertyExists" : "PropertyMissing", fld("key", f.key));
      return;
  }
}

// The id, weight and time filters; a node's weight range also shows its
// inclusive flags.
void show_range_filter(Parts& w, const FilterExpr& f, bool node_side) {
  // The time ranges share ms_lower and ms_upper. This form leaves the inclusive flags out, unlike
  // CreatedAtRange, which reads the same two members but goes through inclusive_range.
  const auto ms_range = [&](std::string_view kind) {
    record(w, kind, fld("lower_ms", f.ms_lower), fld("upper_ms", f.ms_upper));
  };
  // The bounds are generic because ids, weights and times differ in type; the two flags are read
  // from f, as they are common to those filters.
  const auto inclusive_range = [&](std::string_view kind, const auto& lower, const auto& upper) {
    record(w, kind, fld("lower", lower), fld("upper", upper), fld("lower_inclusive", f.lower_inclusive),
           fld("upper_inclusive", f.upper_inclusive));
  };
  switch (f.kind) {
    case FilterKind::IdRange: inclusive_range("IdRange", f.id_lower, f.id_upper); return;
    case FilterKind::UpdatedAtRange: ms_range("UpdatedAtRange"); return;
    case FilterKind::WeightRange:
      // The one place where node_side changes the text: an edge's weight range shows only its
      // bounds.
      if (node_side) {
        inclusive_range("WeightRange", f.weight_lower, f.weight_upper);
      } else {
        record(w, "WeightRange", fld("lower", f.weight_lower), fld("upper", f.weight_upper));
      }
      return;
    case FilterKind::CreatedAtRange: inclusive_range("CreatedAtRange", f.ms_lower, f.ms_upper); return;
    case FilterKind::ValidAt: record(w, "ValidAt", fld("epoch_ms", f.epoch_ms)); return;
    case FilterKind::ValidFromRange: ms_range("ValidFromRange"); return;
    // ValidToRange is the only kind routed here that has no case above; any other kind falling
    // through would take its name.
    default: ms_range("ValidToRange"); return;
  }
}

// Splits the work by kind: constants and the logical kinds print here, the rest goes to one of two
// helpers. The helpers rely on this routing, because each has a default that assumes the remaining
// kinds.
void show_filter_node(Parts& w, const FilterExpr& f, bool node_side) {
  switch (f.kind) {
    case FilterKind::AlwaysTrue: w.text("True"); return;
    case FilterKind::AlwaysFalse: w.text("False"); return;
    case FilterKind::KeyEquals:
    case FilterKind::KeyIn:
    case FilterKind::PropertyEquals:
    case FilterKind::PropertyIn:
    case FilterKind::PropertyRange:
    case FilterKind::PropertyExists:
    case FilterKind::PropertyMissing: show_key_or_property_filter(w, f); return;
    case FilterKind::IdRange:
    case FilterKind::UpdatedAtRange:
    case FilterKind::WeightRange:
    case FilterKind::CreatedAtRange:
    case FilterKind::ValidAt:
    case FilterKind::ValidFromRange:
    case FilterKind::ValidToRange: show_range_filter(w, f, node_side); return;
    case FilterKind::And:
    // The children are queued rather than printed, so a long chain of nested And and Or costs
    // tasks on the heap, not C++ frames. An And without children prints And([]).
    case FilterKind::Or: tagged(w, f.kind == FilterKind::And ? "And" : "Or", SideFilters{f.children, node_side}); return;
    case FilterKind::Not:
      w.text("Not(");
      // A Not keeps its operand as the first child. The check guards that access, and an empty
      // list prints Not(None).
      if (f.children.empty()) {
        w.text("None");
      } else {
        show(w, SideFilter{f.children[0], node_side});
      }
      w.text(")");
      return;
  }
}

// ---- patterns ----

void show(Parts& w, const NodeKeyQuery& k) { record(w, "NodeKeyQuery", fld("label", k.label), fld("key", k.key)); }

void show(Parts& w, const NodeLabelFilter& f) {
  record(w, "NodeLabelFilter", fld("labels", f.labels), fld("mode", f.mode));
}

void show(Parts& w, const GraphNodePattern& n) {
  record(w, "GraphNodePattern", fld("alias", n.alias), fld("label_filter", n.label_filter), fld("ids", n.ids),
         fld("keys", n.keys), fld("filter", SideFilterOption{n.filter, true}));
}

void show(Parts& w, const GraphEdgePattern& e) {
  record(w, "GraphEdgePattern", fld("alias", e.alias), fld("from_alias", e.from_alias),
         fld("to_alias", e.to_alias), fld("direction", e.direction), fld("label_filter", e.label_filter),
         fld("filter", SideFilterOption{e.filter, false}));
}

void show(Parts& w, const GraphVariableLengthPattern& v) {
  record(w, "GraphVariableLengthPattern", fld("path_alias", v.path_alias), fld("edge_alias", v.edge_alias),
         fld("from_alias", v.from_alias), fld("to_alias", v.to_alias), fld("direction", v.direction),
         fld("label_filter", v.label_filter), fld("filter", SideFilterOption{v.filter, false}),
         fld("min_hops", v.min_hops), fld("max_hops", v.max_hops));
}

void show(Parts& w, const GraphOptionalGroup& g) {
  // Pieces are recursive values, so groups nested inside one another are queued as Piece tasks
  // instead of being walked here.
  record(w, "GraphOptionalGroup", fld("pieces", g.pieces), fld("where_", g.where_));
}

void show_piece_node(Parts& w, const GraphPatternPiece& p) {
  // In the order of the variant's alternatives. The static_assert in show_variant notices a
  // missing name, not a swapped one.
  static constexpr std::array<std::string_view, 3> kNames = {"Edge", "Optional", "VariableLength"};
  show_variant(w, kNames, p.v);
}

// ---- projections ----

void show(Parts& w, const PropertySelection& s) {
  switch (s.kind) {
    case PropertySelection::Kind::None: w.text("None"); return;
    // Only this kind reads keys; under the other two, whatever the vector holds stays out of the
    // text.
    case PropertySelection::Kind::Keys: tagged(w, "Keys", s.keys); return;
    case PropertySelection::Kind::All: w.text("All"); return;
  }
}

void show(Parts& w, const GraphSelectedNodeProjection& n) {
  record(w, "GraphSelectedNodeProjection", fld("id", n.id), fld("labels", n.labels), fld("key", n.key),
         fld("props", n.props), fld("weight", n.weight), fld("created_at", n.created_at),
         fld("updated_at", n.updated_at), fld("vectors", n.vectors));
}

void show(Parts& w, const GraphSelectedEdgeProjection& e) {
  record(w, "GraphSelectedEdgeProjection", fld("id", e.id), fld("from", e.from), fld("to", e.to),
         fld("label", e.label), fld("props", e.props), fld("weight", e.weight), fld("created_at", e.created_at),
         fld("updated_at", e.updated_at), fld("valid_from", e.valid_from), fld("valid_to", e.valid_to));
}

void show(Parts& w, const GraphSelectedPathProjection& p) {
  record(w, "GraphSelectedPathProjection", fld("node_ids", p.node_ids), fld("edge_ids", p.edge_ids),
         fld("nodes", p.nodes), fld("edges", p.edges));
}

void show(Parts& w, const GraphSelectedProjection& s) {
  static constexpr std::array<std::string_view, 3> kNames = {"Node", "Edge", "Path"};
  show_variant(w, kNames, s);
}

void show(Parts& w, const GraphItemProjection::Auto&) { w.text("Auto"); }
void show(Parts& w, const GraphItemProjection::IdOnly&) { w.text("IdOnly"); }
void show(Parts& w, const GraphItemProjection& p) {
  // The two empty names belong to Auto and IdOnly, whose overloads above write the bare word, so
  // no parentheses follow them.
  static constexpr std::array<std::string_view, 4> kNames = {"", "", "Element", "Selected"};
  show_variant(w, kNames, p.v);
}

void show(Parts& w, const GraphOrderItem& i) {
  record(w, "GraphOrderItem", fld("expr", i.expr), fld("direction", i.direction));
}

void show(Parts& w, const GraphProjectItem& i) {
  record(w, "GraphProjectItem", fld("expr", i.expr), fld("alias", i.alias), fld("projection", i.projection));
}

void show(Parts& w, const GraphReturn& ret) {
  // Asked before items is looked at, so a star prints as one word whatever items holds.
  if (ret.is_star()) {
    w.text("Star");
    return;
  }
  tagged(w, "Items", ret.items);
}

// ---- pipelines ----

void show(Parts& w, const GraphPageRequest& p) {
  record(w, "GraphPageRequest", fld("skip", p.skip), fld("limit", p.limit), fld("cursor", p.cursor));
}

void show(Parts& w, const GraphOutputOptions& o) {
  record(w, "GraphOutputOptions", fld("mode", o.mode), fld("compact_rows", o.compact_rows),
         fld("include_vectors", o.include_vectors));
}

void show(Parts& w, const GraphPipelineOptions& o) {
  record(w, "GraphPipelineOptions", fld("allow_full_scan", o.allow_full_scan), fld("max_rows", o.max_rows),
         fld("max_pipeline_rows", o.max_pipeline_rows), fld("max_groups", o.max_groups),
         fld("max_collect_items", o.max_collect_items), fld("max_union_branches", o.max_union_branches),
         fld("max_subquery_invocations", o.max_subquery_invocations),
         fld("max_subquery_depth", o.max_subquery_depth), fld("max_shortest_path_pairs", o.max_shortest_path_pairs),
         fld("max_intermediate_bindings", o.max_intermediate_bindings), fld("max_frontier", o.max_frontier),
         fld("max_path_hops", o.max_path_hops), fld("max_paths_per_start", o.max_paths_per_start),
         fld("max_order_materialization", o.max_order_materialization), fld("max_skip", o.max_skip),
         fld("max_cursor_bytes", o.max_cursor_bytes), fld("max_query_bytes", o.max_query_bytes),
         fld("max_param_bytes", o.max_param_bytes), fld("max_ast_depth", o.max_ast_depth),
         fld("max_literal_items", o.max_literal_items), fld("include_plan", o.include_plan),
         fld("profile", o.profile));
}

void show(Parts& w, const GraphPipelineMatchStage& s) {
  // Uses Rec by hand because record prints all the fields it is given, while the last two here
  // depend on their value.
  Rec r(w, "GraphPipelineMatchStage");
  show(r.f("optional"), s.optional);
  show(r.f("nodes"), s.nodes);
  show(r.f("pieces"), s.pieces);
  show(r.f("where_"), s.where_);
  show(r.f("optional_candidate_where"), s.optional_candidate_where);
  // Shown only when set, so that the text of other matches stays as it was.
  if (s.distinct_edges) show(r.f("distinct_edges"), true);
  if (s.product_of_parts) show(r.f("product_of_parts"), true);
  r.end();
}

void show(Parts& w, const GraphProjectStage& s) {
  record(w, "GraphProjectStage", fld("kind", s.kind), fld("items", s.items), fld("distinct", s.distinct),
         fld("where_", s.where_), fld("order_by", s.order_by), fld("skip", s.skip), fld("limit", s.limit));
}

void show(Parts& w, const GraphShortestPathEndpoint::NodeKey& k) {
  record(w, "NodeKey", fld("label", k.label), fld("key", k.key));
}
void show(Parts& w, const GraphShortestPathEndpoint& e) {
  // The third alternative is NodeKey, which prints as a record with its own name and therefore has
  // an empty entry here.
  static constexpr std::array<std::string_view, 4> kNames = {"Alias", "NodeId", "", "Expr"};
  show_variant(w, kNames, e.v);
}

void show(Parts& w, const GraphShortestPathStage& s) {
  record(w, "GraphShortestPathStage", fld("optional", s.optional), fld("output_path_alias", s.output_path_alias),
         fld("mode", s.mode), fld("from", s.from), fld("to", s.to), fld("direction", s.direction),
         fld("edge_label_filter", s.edge_label_filter), fld("min_hops", s.min_hops), fld("max_hops", s.max_hops),
         fld("weight_field", s.weight_field), fld("max_cost", s.max_cost), fld("max_paths", s.max_paths));
}

void show(Parts& w, const GraphUnionStage& s) {
  record(w, "GraphUnionStage", fld("branches", s.branches), fld("all", s.all));
}

void show(Parts& w, const GraphPipelineStage& s) {
  static constexpr std::array<std::string_view, 5> kNames = {"Match", "Project", "ShortestPath", "Call", "Union"};
  show_variant(w, kNames, s.v);
}

void show_query_node(Parts& w, const GraphPipelineQuery& q) {
  // The params are wrapped so that arrays print as List. The temporary map lives until record
  // returns, and the tasks queued from it address the values in q.params, so nothing dangles
  // afterwards.
  record(w, "GraphPipelineQuery", fld("stages", q.stages), fld("params", param_entries(q.params)), fld("at_epoch", q.at_epoch),
         fld("page", q.page), fld("output", q.output), fld("options", q.options));
}

// ---- graph rows ----

void show(Parts& w, const GraphRowOptions& o) {
  record(w, "GraphRowOptions", fld("allow_full_scan", o.allow_full_scan),
         fld("max_intermediate_bindings", o.max_intermediate_bindings), fld("max_frontier", o.max_frontier),
         fld("max_path_hops", o.max_path_hops), fld("max_paths_per_start", o.max_paths_per_start),
         fld("max_page_limit", o.max_page_limit), fld("max_order_materialization", o.max_order_materialization),
         fld("max_cursor_bytes", o.max_cursor_bytes), fld("max_query_bytes", o.max_query_bytes),
         fld("include_plan", o.include_plan), fld("profile", o.profile));
}

void show(Parts& w, const GraphRowQuery& q) {
  // Shares the params treatment with the pipeline query. Node patterns, options and page are
  // written directly, while the pieces and the expressions inside the items are queued.
  record(w, "GraphRowQuery", fld("nodes", q.nodes), fld("pieces", q.pieces), fld("where_", q.where_),
         fld("return_items", q.return_items), fld("order_by", q.order_by), fld("page", q.page),
         fld("output", q.output), fld("options", q.options), fld("params", param_entries(q.params)), fld("at_epoch", q.at_epoch));
}

void show(Parts& w, const GraphFixedPathScope& s) {
  record(w, "GraphFixedPathScope", fld("scope", s.scope), fld("alias", s.alias), fld("node_aliases", s.node_aliases),
         fld("edge_pieces", s.edge_pieces), fld("after_piece_index", s.after_piece_index));
}

// ---- the driver ----

void render(Parts& w, const Ref& r) {
  // Casts the address back to the type its kind stands for and writes one level of that value into
  // w. It never calls itself: children end up as tasks in w, and run comes back for them.
  switch (r.kind) {
    case RefKind::Expr: {
      const auto* e = static_cast<const GraphExpr*>(r.p);
      // The index travels with the visitor because a literal overload sees only the payload and
      // needs the position to find its name.
      std::visit(ExprNode<GraphExpr>{w, e->node.index()}, e->node);
      return;
    }
    case RefKind::BoundExpr: {
      const auto* b = static_cast<const BoundGraphExpr*>(r.p);
      std::visit(ExprNode<BoundGraphExpr>{w, b->node.index()}, b->node);
      return;
    }
    case RefKind::Piece: show_piece_node(w, *static_cast<const GraphPatternPiece*>(r.p)); return;
    case RefKind::Query: show_query_node(w, *static_cast<const GraphPipelineQuery*>(r.p)); return;
    // The same FilterExpr type as for the edge kind; the constant restores the side that
    // show(SideFilter) had folded into the kind.
    case RefKind::NodeFilter: show_filter_node(w, *static_cast<const FilterExpr*>(r.p), true); return;
    case RefKind::EdgeFilter: show_filter_node(w, *static_cast<const FilterExpr*>(r.p), false); return;
    case RefKind::Param: show_value_node<true>(w, *static_cast<const PropValue*>(r.p)); return;
    case RefKind::Prop: show_value_node<false>(w, *static_cast<const PropValue*>(r.p)); return;
  }
}

// Pops tasks until none is left, appending strings and expanding Refs in place. For NOT true the
// Ref writes "Unary { op: Not, expr: " to out and leaves a Ref and " }". The Ref is popped next
// and adds Bool(true), then the closing text follows.
std::string run(Parts first) {
  std::string out;
  std::vector<Task> stack = std::move(first.tasks);
  // The back of the vector is the top of the stack, so the first task to print has to come last.
  std::reverse(stack.begin(), stack.end());
  // One writer for every value: its task list keeps its capacity.
  Parts p(&out);
  while (!stack.empty()) {
    // Moved out before pop_back destroys the element; pushing the children may also reallocate the
    // stack.
    Task t = std::move(stack.back());
    stack.pop_back();
    if (auto* s = std::get_if<std::string>(&t)) {
      out += *s;
      continue;
    }
    // Has to happen before each render: an empty task list is what lets Parts write the leading
    // text straight into out. Leftover tasks would send it to the wrong place and be pushed twice.
    p.tasks.clear();
    render(p, std::get<Ref>(t));
    // Pushed from last to first, so the first child ends on top and is finished, with all its
    // descendants, before the text that follows it.
    for (auto it = p.tasks.rbegin(); it != p.tasks.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

// The common path of the text functions. It is synchronous, so v only needs to live for the
// duration of the call, although the queued tasks hold addresses inside it.
template <typename T>
std::string text_of(const T& v) {
  Parts p;
  show(p, v);
  return run(std::move(p));
}

// Decodes one UTF-8 sequence at s[i]; 0 length for an invalid byte.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  // A single byte below 0x80 is the character itself and is the only sequence of length 1.
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // The high bits of the first byte give the length, and the bits below them are the top of the
  // code point. A stray continuation byte such as 0x80 matches none of the patterns and ends in
  // the 0 below.
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop from
  // reading past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives 0xE9. When
    // a later check fails cp holds a partial value, so callers must look at the length first.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. A smaller one is an overlong form: C0 80
  // decodes to 0, which is below 0x80, and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Also refuses values above the Unicode range and the surrogates, so ED A0 80, which decodes to
  // 0xD800, is invalid although its byte pattern fits.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Decides what append_quoted may copy unchanged. It rejects characters that would break the line
// or vanish in it, not everything without a glyph; the rest passes through as is.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0x2028 || cp == 0x2029) return false;  // line and paragraph separators
  // The byte order mark is invisible, so two strings differing only by it would otherwise look the
  // same.
  if (cp == 0xFEFF) return false;
  return true;
}

// Shortest round-trip digits of a finite non-zero value and its decimal
// exponent: value = 0.d1d2d3... x 10^(exp) with d1 != 0 is written here as
// d1.d2d3 x 10^exp.
template <typename T>
std::string float_text(T v) {
  // The special values go first: NaN compares false with everything, and infinity and zero do not
  // fit the two ranges below. The sign of a negative zero is kept, giving -0.0.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Only the choice of form uses the widened magnitude; the digits still come from v in its own
  // type, so 0.1f prints 0.1.
  const double mag = std::fabs(static_cast<double>(v));
  char buf[128];
  // The lower limit is inclusive and the upper one is not: the double 0.0001 prints 0.0001, while
  // 1e16 already takes the exponent form. Within these limits the fixed form stays far below the
  // size of buf.
  if (mag >= 1e-4 && mag < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // to_chars writes 1.0 as 1. The suffix keeps a whole number recognisable as a floating-point
    // value.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // to_chars gives the exponent a sign and at least two digits, as in 1e-05 or 1e+16. The steps
  // below cut that down to 1e-5 and 1e16.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string ex = s.substr(e + 1);
  bool neg = false;
  size_t k = 0;
  // Takes the sign off before zeros are skipped; the skipping stops at the last digit, so an
  // exponent is never left empty. For -05, neg is set and k ends at the 5.
  if (k < ex.size() && (ex[k] == '+' || ex[k] == '-')) {
    neg = ex[k] == '-';
    ++k;
  }
  while (k + 1 < ex.size() && ex[k] == '0') ++k;
  // A plus sign is dropped and a minus put back. The mantissa stays as it came, without an added
  // .0.
  return mant + "e" + (neg ? "-" : "") + ex.substr(k);
}

}  // namespace

namespace {

// Appends text in double quotes, escaping what would be unreadable or ambiguous. It walks by
// decoded character, so multi-byte characters are copied whole, and since backslashes are escaped
// too, an escape in the output cannot be mistaken for literal text.
void append_quoted(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes take more and let the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t n = utf8_decode(text, i, cp);
    if (n == 0) {
      // Not UTF-8: the byte itself, in a form no character takes.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      // Advances by one byte only, so a valid character right after a broken one is still decoded.
      // The bytes FF 41 give \x{ff}A.
      ++i;
      continue;
    }
    // These cases come before the printable check because a quote or backslash is printable and
    // would otherwise be copied unescaped.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, n));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        }
    }
    // n is at least 1 here, as 0 was handled above, so the loop always moves on.
    i += n;
  }
  out.push_back('"');
}

}  // namespace

std::string graph_debug_quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string graph_debug_float(double d) { return float_text(d); }
std::string graph_debug_float(float f) { return float_text(f); }

std::string graph_debug_text(const GraphExpr& e) { return text_of(e); }
std::string graph_debug_text(const BoundGraphExpr& e) { return text_of(e); }
std::string graph_debug_text(const GraphCaseBranch& b) { return text_of(b); }
// Wraps the value so that arrays print as List at all levels; graph_prop_value_debug_text prints
// the same type with Array.
std::string graph_param_debug_text(const PropValue& v) { return text_of(ParamValue{v}); }
std::string graph_debug_text(const GraphOrderItem& i) { return text_of(i); }
std::string graph_debug_text(const GraphProjectItem& i) { return text_of(i); }
std::string graph_debug_text(const GraphReturn& r) { return text_of(r); }
std::string graph_debug_text(const GraphItemProjection& p) { return text_of(p); }
std::string graph_debug_text(const GraphSelectedProjection& p) { return text_of(p); }
std::string graph_debug_text(const GraphSelectedNodeProjection& p) { return text_of(p); }
std::string graph_debug_text(const GraphSelectedEdgeProjection& p) { return text_of(p); }
std::string graph_debug_text(const GraphSelectedPathProjection& p) { return text_of(p); }
std::string graph_debug_text(const PropertySelection& s) { return text_of(s); }
std::string graph_debug_text(const NodeKeyQuery& k) { return text_of(k); }
std::string graph_debug_text(const NodeLabelFilter& f) { return text_of(f); }
std::string graph_debug_text(const GraphNodePattern& n) { return text_of(n); }
std::string graph_debug_text(const GraphEdgePattern& e) { return text_of(e); }
std::string graph_debug_text(const GraphVariableLengthPattern& p) { return text_of(p); }
std::string graph_debug_text(const GraphOptionalGroup& g) { return text_of(g); }
std::string graph_debug_text(const GraphPatternPiece& p) { return text_of(p); }
std::string graph_debug_text(const GraphPageRequest& p) { return text_of(p); }
std::string graph_debug_text(const GraphOutputOptions& o) { return text_of(o); }
std::string graph_debug_text(const GraphPipelineOptions& o) { return text_of(o); }
std::string graph_debug_text(const GraphPipelineMatchStage& s) { return text_of(s); }
std::string graph_debug_text(const GraphProjectStage& s) { return text_of(s); }
std::string graph_debug_text(const GraphShortestPathEndpoint& e) { return text_of(e); }
std::string graph_debug_text(const GraphShortestPathStage& s) { return text_of(s); }
std::string graph_debug_text(const GraphSubqueryStage& s) { return text_of(s); }
std::string graph_debug_text(const GraphUnionStage& s) { return text_of(s); }
std::string graph_debug_text(const GraphPipelineStage& s) { return text_of(s); }
std::string graph_debug_text(const GraphPipelineQuery& q) { return text_of(q); }
std::string graph_debug_text(const GraphRowOptions& o) { return text_of(o); }
std::string graph_debug_text(const GraphRowQuery& q) { return text_of(q); }
std::string graph_debug_text(const GraphFixedPathScope& s) { return text_of(s); }
// A filter does not know its side, so the caller chooses it by function name; this one shows the
// inclusive flags of a weight range, and the edge variant below leaves them out.
std::string graph_node_filter_debug_text(const NodeFilter& f) { return text_of(SideFilter{f, true}); }
std::string graph_edge_filter_debug_text(const EdgeFilter& f) { return text_of(SideFilter{f, false}); }
std::string graph_prop_value_debug_text(const PropValue& v) {
  // A scalar is written straight into the result, with no task stack:
  // lowering notes print one per pushed constraint.
  std::string out;
  Parts p(&out);
  show_value_node<false>(p, v);
  // Only a list or map with children has tasks left. Its opening is already in out, so the rest is
  // appended: for a one-item list out holds Array([ and run supplies the item and the closing ]).
  if (!p.tasks.empty()) out += run(std::move(p));
  return out;
}

// ---- enumeration names ----

namespace {
template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, size_t i) {
  // An enumerator beyond the table, for instance from a cast integer, yields Unknown instead of a
  // read past the end.
  return i < N ? names[i] : std::string_view("Unknown");
}
}  // namespace

std::string_view graph_enum_name(GraphNodeField f) {
  // Indexed by the enumerator's numeric value, here and in the tables below, so the names have to
  // follow the enumeration's order. A value inserted in the middle shifts the names after it
  // without any error.
  static constexpr std::array<std::string_view, 6> k = {"Id", "Labels", "Key", "Weight", "CreatedAt", "UpdatedAt"};
  return pick(k, static_cast<size_t>(f));
}
std::string_view graph_enum_name(GraphEdgeField f) {
  static constexpr std::array<std::string_view, 9> k = {"Id",        "From",      "To",        "Label",  "Weight",
                                                        "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};
  return pick(k, static_cast<size_t>(f));
}
std::string_view graph_enum_name(GraphPathField f) {
  static constexpr std::array<std::string_view, 3> k = {"NodeIds", "EdgeIds", "Length"};
  return pick(k, static_cast<size_t>(f));
}
std::string_view graph_enum_name(FunctionId f) {
  // The id is checked before function_info is asked, so an unknown one becomes a name instead of a
  // lookup.
  return is_known_function(f) ? function_info(f).variant_name : std::string_view("Unknown");
}
std::string_view graph_enum_name(GraphAggregateFunction f) {
  static constexpr std::array<std::string_view, 6> k = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
  return pick(k, static_cast<size_t>(f));
}
std::string_view graph_enum_name(GraphUnaryOp op) {
  static constexpr std::array<std::string_view, 2> k = {"Not", "Neg"};
  return pick(k, static_cast<size_t>(op));
}
std::string_view graph_enum_name(GraphBinaryOp op) {
  // The sixteen names are matched to operators by position alone; a longer enumeration would print
  // its surplus operators as Unknown.
  static constexpr std::array<std::string_view, 16> k = {"Or",  "And", "Eq",  "Neq", "Lt",         "Le",
                                                         "Gt",  "Ge",  "In",  "Add", "Sub",        "Mul",
                                                         "Div", "StartsWith", "EndsWith", "Contains"};
  return pick(k, static_cast<size_t>(op));
}
// A two-way test without a table: any value other than Asc prints Desc, never Unknown. The project
// kind, shortest-path mode and label filter mode below work alike.
std::string_view graph_enum_name(GraphOrderDirection d) { return d == GraphOrderDirection::Asc ? "Asc" : "Desc"; }
std::string_view graph_enum_name(GraphElementDetail d) {
  static constexpr std::array<std::string_view, 3> k = {"IdOnly", "Compact", "Full"};
  return pick(k, static_cast<size_t>(d));
}
std::string_view graph_enum_name(GraphVectorSelection v) {
  static constexpr std::array<std::string_view, 4> k = {"None", "Dense", "Sparse", "Both"};
  return pick(k, static_cast<size_t>(v));
}
std::string_view graph_enum_name(GraphOutputMode m) {
  static constexpr std::array<std::string_view, 3> k = {"Ids", "Elements", "Projected"};
  return pick(k, static_cast<size_t>(m));
}
std::string_view graph_enum_name(GraphProjectKind k) { return k == GraphProjectKind::With ? "With" : "Return"; }
std::string_view graph_enum_name(GraphShortestPathMode m) { return m == GraphShortestPathMode::One ? "One" : "All"; }
std::string_view graph_enum_name(EdgeDirection d) {
  static constexpr std::array<std::string_view, 3> k = {"Outgoing", "Incoming", "Both"};
  return pick(k, static_cast<size_t>(d));
}
std::string_view graph_enum_name(NodeLabelFilterMode m) { return m == NodeLabelFilterMode::Any ? "Any" : "All"; }
std::string_view graph_enum_name(GqlAliasKind k) {
  // The table is called n here because the parameter already takes the name k.
  static constexpr std::array<std::string_view, 4> n = {"Node", "Edge", "Path", "Scalar"};
  return pick(n, static_cast<size_t>(k));
}

}  // namespace velstrand::query
