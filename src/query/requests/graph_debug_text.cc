// The debug text writer. Each recursive value (expression, piece, pipeline,
// filter, parameter or property value) is one task on an explicit stack:
// rendering it appends its own text and pushes its children as further
// tasks, so the depth of a tree never becomes the depth of the C++ stack.
// The records between two recursive values are rendered directly.
#include "query/requests/graph_debug_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace velstrand::query {

namespace {

void append_quoted(std::string& out, std::string_view text);

enum class RefKind : uint8_t { Expr, BoundExpr, Piece, Query, NodeFilter, EdgeFilter, Param, Prop };

struct Ref {
  RefKind kind;
  const void* p;
};

using Task = std::variant<std::string, Ref>;

// Text before the first child goes straight into `out` when the writer
// has one: the value being rendered is the next thing the output holds.
class Parts {
 public:
  Parts() = default;
  explicit Parts(std::string* out) : out_(out) {}

  // The string the next text goes into.
  std::string& target() {
    if (tasks.empty() && out_) return *out_;
    if (tasks.empty() || tasks.back().index() != 0) tasks.emplace_back(std::string());
    return std::get<std::string>(tasks.back());
  }
  void text(std::string_view s) { target().append(s); }
  void ref(RefKind k, const void* p) { tasks.emplace_back(Ref{k, p}); }

  std::vector<Task> tasks;

 private:
  std::string* out_ = nullptr;
};

// One record: Name { a: x, b: y }.
class Rec {
 public:
  Rec(Parts& w, std::string_view name) : w_(w) {
    w_.text(name);
    w_.text(" { ");
  }
  Parts& f(std::string_view name) {
    if (!first_) w_.text(", ");
    first_ = false;
    w_.text(name);
    w_.text(": ");
    return w_;
  }
  void end() { w_.text(" }"); }

 private:
  Parts& w_;
  bool first_ = true;
};

void expr(Parts& w, const GraphExpr& e) { w.ref(RefKind::Expr, &e); }
void expr(Parts& w, const BoundGraphExpr& e) { w.ref(RefKind::BoundExpr, &e); }
void piece(Parts& w, const GraphPatternPiece& p) { w.ref(RefKind::Piece, &p); }
void query(Parts& w, const GraphPipelineQuery& q) { w.ref(RefKind::Query, &q); }
void node_filter(Parts& w, const FilterExpr& f) { w.ref(RefKind::NodeFilter, &f); }
void edge_filter(Parts& w, const FilterExpr& f) { w.ref(RefKind::EdgeFilter, &f); }
void param(Parts& w, const GraphParamValue& v) { w.ref(RefKind::Param, &v); }
void prop(Parts& w, const PropValue& v) { w.ref(RefKind::Prop, &v); }

void str(Parts& w, std::string_view s) { append_quoted(w.target(), s); }
void boolean(Parts& w, bool b) { w.text(b ? "true" : "false"); }
template <typename T>
void num(Parts& w, T v) {
  w.text(fmt::format("{}", v));
}

template <typename T, typename Fn>
void opt(Parts& w, const std::optional<T>& v, Fn fn) {
  if (!v) {
    w.text("None");
    return;
  }
  w.text("Some(");
  fn(w, *v);
  w.text(")");
}

template <typename T, typename Fn>
void vec(Parts& w, const std::vector<T>& v, Fn fn) {
  w.text("[");
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.text(", ");
    fn(w, v[i]);
  }
  w.text("]");
}

void strs(Parts& w, const std::vector<std::string>& v) { vec(w, v, [](Parts& p, const std::string& s) { str(p, s); }); }
void opt_str(Parts& w, const std::optional<std::string>& s) { opt(w, s, [](Parts& p, const std::string& t) { str(p, t); }); }
void opt_expr(Parts& w, const std::optional<GraphExpr>& e) { opt(w, e, [](Parts& p, const GraphExpr& x) { expr(p, x); }); }
template <typename Tree>
void box_opt_expr(Parts& w, const GraphBox<Tree>& b) {
  if (!b) {
    w.text("None");
    return;
  }
  w.text("Some(");
  expr(w, *b);
  w.text(")");
}
// A required subtree; an empty box (a moved-from tree) is "None" in the
// request tree and nothing in the bound one.
template <typename Tree>
void box_expr(Parts& w, const GraphBox<Tree>& b) {
  if (b) {
    expr(w, *b);
  } else if constexpr (std::is_same_v<Tree, GraphExpr>) {
    w.text("None");
  }
}
template <typename T>
void opt_num(Parts& w, const std::optional<T>& v) {
  opt(w, v, [](Parts& p, T x) { num(p, x); });
}
void opt_float(Parts& w, const std::optional<float>& v) {
  opt(w, v, [](Parts& p, float x) { p.text(graph_debug_float(x)); });
}
void opt_double(Parts& w, const std::optional<double>& v) {
  opt(w, v, [](Parts& p, double x) { p.text(graph_debug_float(x)); });
}
void bytes(Parts& w, const std::vector<uint8_t>& b) {
  vec(w, b, [](Parts& p, uint8_t x) { num(p, static_cast<unsigned>(x)); });
}
template <typename E>
void name(Parts& w, E e) {
  w.text(graph_enum_name(e));
}

// ---- expressions ----

std::string_view slot_kind_name(GraphBindingKind k) {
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

void slot(Parts& w, const SlotRef& s) {
  w.text(fmt::format("SlotRef {{ index: {}, kind: {} }}", s.index, slot_kind_name(s.kind)));
}

// One node of the request tree or of its bound form: the literals and the
// nodes of ExprTreeNodes print alike in both, an alias of the request tree
// as the slot of the bound one.
template <typename Tree>
struct ExprNode {
  using X = Tree;
  Parts& w;
  void operator()(const GraphExpr::Null&) const { w.text("Null"); }
  void operator()(const GraphExpr::Bool& n) const { w.text(n.value ? "Bool(true)" : "Bool(false)"); }
  void operator()(const GraphExpr::Int& n) const { w.text(fmt::format("Int({})", n.value)); }
  void operator()(const GraphExpr::UInt& n) const { w.text(fmt::format("UInt({})", n.value)); }
  void operator()(const GraphExpr::Float& n) const { w.text("Float(" + graph_debug_float(n.value) + ")"); }
  void operator()(const GraphExpr::String& n) const {
    w.text("String(");
    str(w, n.value);
    w.text(")");
  }
  void operator()(const GraphExpr::Bytes& n) const {
    w.text("Bytes(");
    bytes(w, n.value);
    w.text(")");
  }
  void operator()(const typename X::List& n) const {
    w.text("List(");
    vec(w, n.items, [](Parts& p, const X& e) { expr(p, e); });
    w.text(")");
  }
  void operator()(const typename X::Map& n) const {
    w.text("Map({");
    bool first = true;
    for (const auto& [k, v] : n.entries) {
      if (!first) w.text(", ");
      first = false;
      str(w, k);
      w.text(": ");
      expr(w, v);
    }
    w.text("})");
  }
  void operator()(const GraphExpr::Param& n) const {
    w.text("Param(");
    str(w, n.name);
    w.text(")");
  }
  void operator()(const GraphExpr::Binding& n) const {
    w.text("Binding(");
    str(w, n.alias);
    w.text(")");
  }
  void operator()(const BoundGraphExpr::Binding& n) const {
    w.text("Binding(");
    slot(w, n.slot);
    w.text(")");
  }
  void operator()(const GraphExpr::Property& n) const {
    Rec r(w, "Property");
    str(r.f("alias"), n.alias);
    str(r.f("key"), n.key);
    r.end();
  }
  void operator()(const BoundGraphExpr::Property& n) const {
    Rec r(w, "Property");
    slot(r.f("slot"), n.slot);
    str(r.f("key"), n.key);
    r.end();
  }
  // A field of the element an alias (request tree) or a slot (bound) holds.
  template <typename Field>
  void field(std::string_view kind, const Field& n) const {
    Rec r(w, kind);
    if constexpr (requires { n.alias; }) {
      str(r.f("alias"), n.alias);
    } else {
      slot(r.f("slot"), n.slot);
    }
    name(r.f("field"), n.field);
    r.end();
  }
  void operator()(const typename X::NodeField& n) const { field("NodeField", n); }
  void operator()(const typename X::EdgeField& n) const { field("EdgeField", n); }
  void operator()(const typename X::PathField& n) const { field("PathField", n); }
  void operator()(const typename X::Function& n) const {
    Rec r(w, "Function");
    name(r.f("name"), n.name);
    vec(r.f("args"), n.args, [](Parts& p, const X& e) { expr(p, e); });
    r.end();
  }
  void operator()(const GraphExpr::AggregateCall& n) const {
    Rec r(w, "AggregateCall");
    name(r.f("function"), n.function);
    boolean(r.f("distinct"), n.distinct);
    box_opt_expr(r.f("arg"), n.arg);
    r.end();
  }
  void operator()(const GraphExpr::ExistsSubquery& n) const;
  void operator()(const typename X::Unary& n) const {
    Rec r(w, "Unary");
    name(r.f("op"), n.op);
    box_expr(r.f("expr"), n.expr);
    r.end();
  }
  void operator()(const typename X::Binary& n) const {
    Rec r(w, "Binary");
    box_expr(r.f("left"), n.left);
    name(r.f("op"), n.op);
    box_expr(r.f("right"), n.right);
    r.end();
  }
  void operator()(const typename X::Case& n) const;
  void operator()(const typename X::IsNull& n) const {
    w.text("IsNull(");
    box_expr(w, n.expr);
    w.text(")");
  }
  void operator()(const typename X::IsNotNull& n) const {
    w.text("IsNotNull(");
    box_expr(w, n.expr);
    w.text(")");
  }
  void operator()(const typename X::MapEntry& n) const {
    Rec r(w, "MapEntry");
    box_expr(r.f("expr"), n.expr);
    str(r.f("key"), n.key);
    r.end();
  }
};

template <typename Branch>
void put_case_branch(Parts& w, std::string_view kind, const Branch& b) {
  Rec r(w, kind);
  expr(r.f("when"), b.when);
  expr(r.f("then"), b.then);
  r.end();
}
void put(Parts& w, const GraphCaseBranch& b) { put_case_branch(w, "GraphCaseBranch", b); }
void put(Parts& w, const BoundGraphCaseBranch& b) { put_case_branch(w, "BoundGraphCaseBranch", b); }

template <typename Tree>
void ExprNode<Tree>::operator()(const typename X::Case& n) const {
  Rec r(w, "Case");
  box_opt_expr(r.f("operand"), n.operand);
  vec(r.f("branches"), n.branches, [](Parts& p, const auto& b) { put(p, b); });
  box_opt_expr(r.f("else_expr"), n.else_expr);
  r.end();
}

void put(Parts& w, const GraphSubqueryStage& s) {
  Rec r(w, "GraphSubqueryStage");
  Parts& q = r.f("query");
  if (s.query) {
    query(q, *s.query);
  } else {
    q.text("None");
  }
  strs(r.f("import_aliases"), s.import_aliases);
  r.end();
}

template <typename Tree>
void ExprNode<Tree>::operator()(const GraphExpr::ExistsSubquery& n) const {
  w.text("ExistsSubquery(");
  put(w, n.subquery);
  w.text(")");
}

// ---- values ----

// A parameter value or a property value: the same nine variants in the
// same order (a parameter's list is a property value's array).
template <typename V>
void put_value_node(Parts& w, const V& v) {
  constexpr bool kProp = std::is_same_v<V, PropValue>;
  const auto child = [](Parts& p, const V& x) {
    if constexpr (kProp) {
      prop(p, x);
    } else {
      param(p, x);
    }
  };
  switch (static_cast<int>(v.tag())) {
    case 0: w.text("Null"); return;
    case 1: w.text(v.as_bool() ? "Bool(true)" : "Bool(false)"); return;
    case 2: w.text(fmt::format("Int({})", v.as_int())); return;
    case 3: w.text(fmt::format("UInt({})", v.as_uint())); return;
    case 4: w.text("Float(" + graph_debug_float(v.as_float()) + ")"); return;
    case 5:
      w.text("String(");
      str(w, v.as_string());
      w.text(")");
      return;
    case 6:
      w.text("Bytes(");
      bytes(w, v.as_bytes());
      w.text(")");
      return;
    case 7:
      if constexpr (kProp) {
        w.text("Array(");
        vec(w, v.as_array(), child);
      } else {
        w.text("List(");
        vec(w, v.as_list(), child);
      }
      w.text(")");
      return;
    default: {
      w.text("Map({");
      bool first = true;
      for (const auto& [k, x] : v.as_map()) {
        if (!first) w.text(", ");
        first = false;
        str(w, k);
        w.text(": ");
        child(w, x);
      }
      w.text("})");
      return;
    }
  }
}

void put_params(Parts& w, const GraphParamMap& m) {
  w.text("{");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.text(", ");
    first = false;
    str(w, k);
    w.text(": ");
    param(w, v);
  }
  w.text("}");
}

// ---- filters ----

void put_debug_bound(Parts& w, const std::optional<ValueBound>& b) {
  opt(w, b, [](Parts& p, const ValueBound& x) {
    p.text(x.exclusive ? "Excluded(" : "Included(");
    prop(p, x.value);
    p.text(")");
  });
}

// The key and property filters.
void put_key_or_property_filter(Parts& w, const FilterExpr& f) {
  switch (f.kind) {
    case FilterKind::KeyEquals:
      w.text("KeyEquals(");
      str(w, f.key);
      w.text(")");
      return;
    case FilterKind::KeyIn:
      w.text("KeyIn(");
      strs(w, f.keys);
      w.text(")");
      return;
    case FilterKind::PropertyEquals: {
      Rec r(w, "PropertyEquals");
      str(r.f("key"), f.key);
      prop(r.f("value"), f.value);
      r.end();
      return;
    }
    case FilterKind::PropertyIn: {
      Rec r(w, "PropertyIn");
      str(r.f("key"), f.key);
      vec(r.f("values"), f.values, [](Parts& p, const PropValue& v) { prop(p, v); });
      r.end();
      return;
    }
    case FilterKind::PropertyRange: {
      Rec r(w, "PropertyRange");
      str(r.f("key"), f.key);
      put_debug_bound(r.f("lower"), f.lower);
      put_debug_bound(r.f("upper"), f.upper);
      r.end();
      return;
    }
    default: {
      Rec r(w, f.kind == FilterKind::PropertyExists ? "PropertyExists" : "PropertyMissing");
      str(r.f("key"), f.key);
      r.end();
      return;
    }
  }
}

// The id, weight and time filters; a node's weight range also shows its
// inclusive flags.
void put_range_filter(Parts& w, const FilterExpr& f, bool node_side) {
  const auto ms_range = [&](std::string_view kind) {
    Rec r(w, kind);
    opt_num(r.f("lower_ms"), f.ms_lower);
    opt_num(r.f("upper_ms"), f.ms_upper);
    r.end();
  };
  switch (f.kind) {
    case FilterKind::IdRange: {
      Rec r(w, "IdRange");
      opt_num(r.f("lower"), f.id_lower);
      opt_num(r.f("upper"), f.id_upper);
      boolean(r.f("lower_inclusive"), f.lower_inclusive);
      boolean(r.f("upper_inclusive"), f.upper_inclusive);
      r.end();
      return;
    }
    case FilterKind::UpdatedAtRange: ms_range("UpdatedAtRange"); return;
    case FilterKind::WeightRange: {
      Rec r(w, "WeightRange");
      opt_float(r.f("lower"), f.weight_lower);
      opt_float(r.f("upper"), f.weight_upper);
      if (node_side) {
        boolean(r.f("lower_inclusive"), f.lower_inclusive);
        boolean(r.f("upper_inclusive"), f.upper_inclusive);
      }
      r.end();
      return;
    }
    case FilterKind::CreatedAtRange: {
      Rec r(w, "CreatedAtRange");
      opt_num(r.f("lower"), f.ms_lower);
      opt_num(r.f("upper"), f.ms_upper);
      boolean(r.f("lower_inclusive"), f.lower_inclusive);
      boolean(r.f("upper_inclusive"), f.upper_inclusive);
      r.end();
      return;
    }
    case FilterKind::ValidAt: {
      Rec r(w, "ValidAt");
      num(r.f("epoch_ms"), f.epoch_ms);
      r.end();
      return;
    }
    case FilterKind::ValidFromRange: ms_range("ValidFromRange"); return;
    default: ms_range("ValidToRange"); return;
  }
}

void put_filter_node(Parts& w, const FilterExpr& f, bool node_side) {
  const auto child = [node_side](Parts& p, const FilterExpr& c) {
    if (node_side) {
      node_filter(p, c);
    } else {
      edge_filter(p, c);
    }
  };
  switch (f.kind) {
    case FilterKind::AlwaysTrue: w.text("True"); return;
    case FilterKind::AlwaysFalse: w.text("False"); return;
    case FilterKind::KeyEquals:
    case FilterKind::KeyIn:
    case FilterKind::PropertyEquals:
    case FilterKind::PropertyIn:
    case FilterKind::PropertyRange:
    case FilterKind::PropertyExists:
    case FilterKind::PropertyMissing: put_key_or_property_filter(w, f); return;
    case FilterKind::IdRange:
    case FilterKind::UpdatedAtRange:
    case FilterKind::WeightRange:
    case FilterKind::CreatedAtRange:
    case FilterKind::ValidAt:
    case FilterKind::ValidFromRange:
    case FilterKind::ValidToRange: put_range_filter(w, f, node_side); return;
    case FilterKind::And:
    case FilterKind::Or:
      w.text(f.kind == FilterKind::And ? "And(" : "Or(");
      vec(w, f.children, child);
      w.text(")");
      return;
    case FilterKind::Not:
      w.text("Not(");
      if (f.children.empty()) {
        w.text("None");
      } else {
        child(w, f.children[0]);
      }
      w.text(")");
      return;
  }
}

// ---- patterns ----

void put(Parts& w, const NodeKeyQuery& k) {
  Rec r(w, "NodeKeyQuery");
  str(r.f("label"), k.label);
  str(r.f("key"), k.key);
  r.end();
}

void put(Parts& w, const NodeLabelFilter& f) {
  Rec r(w, "NodeLabelFilter");
  strs(r.f("labels"), f.labels);
  name(r.f("mode"), f.mode);
  r.end();
}

void put(Parts& w, const GraphNodePattern& n) {
  Rec r(w, "GraphNodePattern");
  str(r.f("alias"), n.alias);
  opt(r.f("label_filter"), n.label_filter, [](Parts& p, const NodeLabelFilter& f) { put(p, f); });
  vec(r.f("ids"), n.ids, [](Parts& p, NodeId id) { num(p, id); });
  vec(r.f("keys"), n.keys, [](Parts& p, const NodeKeyQuery& k) { put(p, k); });
  opt(r.f("filter"), n.filter, [](Parts& p, const FilterExpr& f) { node_filter(p, f); });
  r.end();
}

void put(Parts& w, const GraphEdgePattern& e) {
  Rec r(w, "GraphEdgePattern");
  opt_str(r.f("alias"), e.alias);
  str(r.f("from_alias"), e.from_alias);
  str(r.f("to_alias"), e.to_alias);
  name(r.f("direction"), e.direction);
  strs(r.f("label_filter"), e.label_filter);
  opt(r.f("filter"), e.filter, [](Parts& p, const FilterExpr& f) { edge_filter(p, f); });
  r.end();
}

void put(Parts& w, const GraphVariableLengthPattern& v) {
  Rec r(w, "GraphVariableLengthPattern");
  opt_str(r.f("path_alias"), v.path_alias);
  opt_str(r.f("edge_alias"), v.edge_alias);
  str(r.f("from_alias"), v.from_alias);
  str(r.f("to_alias"), v.to_alias);
  name(r.f("direction"), v.direction);
  strs(r.f("label_filter"), v.label_filter);
  opt(r.f("filter"), v.filter, [](Parts& p, const FilterExpr& f) { edge_filter(p, f); });
  num(r.f("min_hops"), static_cast<unsigned>(v.min_hops));
  num(r.f("max_hops"), static_cast<unsigned>(v.max_hops));
  r.end();
}

void put(Parts& w, const GraphOptionalGroup& g) {
  Rec r(w, "GraphOptionalGroup");
  vec(r.f("pieces"), g.pieces, [](Parts& p, const GraphPatternPiece& x) { piece(p, x); });
  opt_expr(r.f("where_"), g.where_);
  r.end();
}

void put_piece_node(Parts& w, const GraphPatternPiece& p) {
  if (const auto* e = p.edge()) {
    w.text("Edge(");
    put(w, *e);
  } else if (const auto* g = p.optional()) {
    w.text("Optional(");
    put(w, *g);
  } else {
    w.text("VariableLength(");
    put(w, *p.variable_length());
  }
  w.text(")");
}

// ---- projections ----

void put(Parts& w, const PropertySelection& s) {
  switch (s.kind) {
    case PropertySelection::Kind::None: w.text("None"); return;
    case PropertySelection::Kind::Keys:
      w.text("Keys(");
      strs(w, s.keys);
      w.text(")");
      return;
    case PropertySelection::Kind::All: w.text("All"); return;
  }
}

void put(Parts& w, const GraphSelectedNodeProjection& n) {
  Rec r(w, "GraphSelectedNodeProjection");
  boolean(r.f("id"), n.id);
  boolean(r.f("labels"), n.labels);
  boolean(r.f("key"), n.key);
  put(r.f("props"), n.props);
  boolean(r.f("weight"), n.weight);
  boolean(r.f("created_at"), n.created_at);
  boolean(r.f("updated_at"), n.updated_at);
  name(r.f("vectors"), n.vectors);
  r.end();
}

void put(Parts& w, const GraphSelectedEdgeProjection& e) {
  Rec r(w, "GraphSelectedEdgeProjection");
  boolean(r.f("id"), e.id);
  boolean(r.f("from"), e.from);
  boolean(r.f("to"), e.to);
  boolean(r.f("label"), e.label);
  put(r.f("props"), e.props);
  boolean(r.f("weight"), e.weight);
  boolean(r.f("created_at"), e.created_at);
  boolean(r.f("updated_at"), e.updated_at);
  boolean(r.f("valid_from"), e.valid_from);
  boolean(r.f("valid_to"), e.valid_to);
  r.end();
}

void put(Parts& w, const GraphSelectedPathProjection& p) {
  Rec r(w, "GraphSelectedPathProjection");
  boolean(r.f("node_ids"), p.node_ids);
  boolean(r.f("edge_ids"), p.edge_ids);
  opt(r.f("nodes"), p.nodes, [](Parts& x, const GraphSelectedNodeProjection& n) { put(x, n); });
  opt(r.f("edges"), p.edges, [](Parts& x, const GraphSelectedEdgeProjection& e) { put(x, e); });
  r.end();
}

void put(Parts& w, const GraphSelectedProjection& s) {
  static constexpr std::array<std::string_view, 3> kNames = {"Node(", "Edge(", "Path("};
  w.text(kNames[s.index()]);
  std::visit([&](const auto& x) { put(w, x); }, s);
  w.text(")");
}

void put(Parts& w, const GraphItemProjection& p) {
  switch (p.kind()) {
    case GraphItemProjection::Kind::Auto: w.text("Auto"); return;
    case GraphItemProjection::Kind::IdOnly: w.text("IdOnly"); return;
    case GraphItemProjection::Kind::Element:
      w.text("Element(");
      name(w, std::get<GraphElementDetail>(p.v));
      w.text(")");
      return;
    case GraphItemProjection::Kind::Selected:
      w.text("Selected(");
      put(w, std::get<GraphSelectedProjection>(p.v));
      w.text(")");
      return;
  }
}

void put(Parts& w, const GraphOrderItem& i) {
  Rec r(w, "GraphOrderItem");
  expr(r.f("expr"), i.expr);
  name(r.f("direction"), i.direction);
  r.end();
}

void put(Parts& w, const GraphProjectItem& i) {
  Rec r(w, "GraphProjectItem");
  expr(r.f("expr"), i.expr);
  opt_str(r.f("alias"), i.alias);
  put(r.f("projection"), i.projection);
  r.end();
}

void put(Parts& w, const GraphReturn& ret) {
  if (ret.is_star()) {
    w.text("Star");
    return;
  }
  w.text("Items(");
  vec(w, ret.items, [](Parts& p, const GraphProjectItem& i) { put(p, i); });
  w.text(")");
}

// ---- pipelines ----

void put(Parts& w, const GraphPageRequest& p) {
  Rec r(w, "GraphPageRequest");
  num(r.f("skip"), p.skip);
  num(r.f("limit"), p.limit);
  opt_str(r.f("cursor"), p.cursor);
  r.end();
}

void put(Parts& w, const GraphOutputOptions& o) {
  Rec r(w, "GraphOutputOptions");
  name(r.f("mode"), o.mode);
  boolean(r.f("compact_rows"), o.compact_rows);
  boolean(r.f("include_vectors"), o.include_vectors);
  r.end();
}

void put(Parts& w, const GraphPipelineOptions& o) {
  Rec r(w, "GraphPipelineOptions");
  boolean(r.f("allow_full_scan"), o.allow_full_scan);
  num(r.f("max_rows"), o.max_rows);
  num(r.f("max_pipeline_rows"), o.max_pipeline_rows);
  num(r.f("max_groups"), o.max_groups);
  num(r.f("max_collect_items"), o.max_collect_items);
  num(r.f("max_union_branches"), o.max_union_branches);
  num(r.f("max_subquery_invocations"), o.max_subquery_invocations);
  num(r.f("max_subquery_depth"), o.max_subquery_depth);
  num(r.f("max_shortest_path_pairs"), o.max_shortest_path_pairs);
  num(r.f("max_intermediate_bindings"), o.max_intermediate_bindings);
  num(r.f("max_frontier"), o.max_frontier);
  num(r.f("max_path_hops"), static_cast<unsigned>(o.max_path_hops));
  num(r.f("max_paths_per_start"), o.max_paths_per_start);
  num(r.f("max_order_materialization"), o.max_order_materialization);
  num(r.f("max_skip"), o.max_skip);
  num(r.f("max_cursor_bytes"), o.max_cursor_bytes);
  num(r.f("max_query_bytes"), o.max_query_bytes);
  num(r.f("max_param_bytes"), o.max_param_bytes);
  num(r.f("max_ast_depth"), o.max_ast_depth);
  num(r.f("max_literal_items"), o.max_literal_items);
  boolean(r.f("include_plan"), o.include_plan);
  boolean(r.f("profile"), o.profile);
  r.end();
}

void put(Parts& w, const GraphPipelineMatchStage& s) {
  Rec r(w, "GraphPipelineMatchStage");
  boolean(r.f("optional"), s.optional);
  vec(r.f("nodes"), s.nodes, [](Parts& p, const GraphNodePattern& n) { put(p, n); });
  vec(r.f("pieces"), s.pieces, [](Parts& p, const GraphPatternPiece& x) { piece(p, x); });
  opt_expr(r.f("where_"), s.where_);
  opt_expr(r.f("optional_candidate_where"), s.optional_candidate_where);
  if (s.distinct_edges) boolean(r.f("distinct_edges"), true);
  r.end();
}

void put(Parts& w, const GraphProjectStage& s) {
  Rec r(w, "GraphProjectStage");
  name(r.f("kind"), s.kind);
  put(r.f("items"), s.items);
  boolean(r.f("distinct"), s.distinct);
  opt_expr(r.f("where_"), s.where_);
  vec(r.f("order_by"), s.order_by, [](Parts& p, const GraphOrderItem& i) { put(p, i); });
  opt_expr(r.f("skip"), s.skip);
  opt_expr(r.f("limit"), s.limit);
  r.end();
}

void put(Parts& w, const GraphShortestPathEndpoint& e) {
  switch (e.kind()) {
    case GraphShortestPathEndpoint::Kind::Alias:
      w.text("Alias(");
      str(w, std::get<std::string>(e.v));
      w.text(")");
      return;
    case GraphShortestPathEndpoint::Kind::NodeId:
      w.text(fmt::format("NodeId({})", std::get<uint64_t>(e.v)));
      return;
    case GraphShortestPathEndpoint::Kind::NodeKey: {
      const auto& k = std::get<GraphShortestPathEndpoint::NodeKey>(e.v);
      Rec r(w, "NodeKey");
      str(r.f("label"), k.label);
      str(r.f("key"), k.key);
      r.end();
      return;
    }
    case GraphShortestPathEndpoint::Kind::Expr:
      w.text("Expr(");
      expr(w, std::get<GraphExpr>(e.v));
      w.text(")");
      return;
  }
}

void put(Parts& w, const GraphShortestPathStage& s) {
  Rec r(w, "GraphShortestPathStage");
  boolean(r.f("optional"), s.optional);
  str(r.f("output_path_alias"), s.output_path_alias);
  name(r.f("mode"), s.mode);
  put(r.f("from"), s.from);
  put(r.f("to"), s.to);
  name(r.f("direction"), s.direction);
  strs(r.f("edge_label_filter"), s.edge_label_filter);
  num(r.f("min_hops"), static_cast<unsigned>(s.min_hops));
  num(r.f("max_hops"), static_cast<unsigned>(s.max_hops));
  opt_str(r.f("weight_field"), s.weight_field);
  opt_double(r.f("max_cost"), s.max_cost);
  opt_num(r.f("max_paths"), s.max_paths);
  r.end();
}

void put(Parts& w, const GraphUnionStage& s) {
  Rec r(w, "GraphUnionStage");
  vec(r.f("branches"), s.branches, [](Parts& p, const GraphPipelineQuery& q) { query(p, q); });
  boolean(r.f("all"), s.all);
  r.end();
}

void put(Parts& w, const GraphPipelineStage& s) {
  static constexpr std::array<std::string_view, 5> kNames = {"Match(", "Project(", "ShortestPath(", "Call(",
                                                             "Union("};
  w.text(kNames[s.v.index()]);
  std::visit([&](const auto& x) { put(w, x); }, s.v);
  w.text(")");
}

void put_query_node(Parts& w, const GraphPipelineQuery& q) {
  Rec r(w, "GraphPipelineQuery");
  vec(r.f("stages"), q.stages, [](Parts& p, const GraphPipelineStage& s) { put(p, s); });
  put_params(r.f("params"), q.params);
  opt_num(r.f("at_epoch"), q.at_epoch);
  put(r.f("page"), q.page);
  put(r.f("output"), q.output);
  put(r.f("options"), q.options);
  r.end();
}

// ---- graph rows ----

void put(Parts& w, const GraphRowOptions& o) {
  Rec r(w, "GraphRowOptions");
  boolean(r.f("allow_full_scan"), o.allow_full_scan);
  num(r.f("max_intermediate_bindings"), o.max_intermediate_bindings);
  num(r.f("max_frontier"), o.max_frontier);
  num(r.f("max_path_hops"), static_cast<unsigned>(o.max_path_hops));
  num(r.f("max_paths_per_start"), o.max_paths_per_start);
  num(r.f("max_page_limit"), o.max_page_limit);
  num(r.f("max_order_materialization"), o.max_order_materialization);
  num(r.f("max_cursor_bytes"), o.max_cursor_bytes);
  num(r.f("max_query_bytes"), o.max_query_bytes);
  boolean(r.f("include_plan"), o.include_plan);
  boolean(r.f("profile"), o.profile);
  r.end();
}

void put(Parts& w, const GraphRowQuery& q) {
  Rec r(w, "GraphRowQuery");
  vec(r.f("nodes"), q.nodes, [](Parts& p, const GraphNodePattern& n) { put(p, n); });
  vec(r.f("pieces"), q.pieces, [](Parts& p, const GraphPatternPiece& x) { piece(p, x); });
  opt_expr(r.f("where_"), q.where_);
  put(r.f("return_items"), q.return_items);
  vec(r.f("order_by"), q.order_by, [](Parts& p, const GraphOrderItem& i) { put(p, i); });
  put(r.f("page"), q.page);
  put(r.f("output"), q.output);
  put(r.f("options"), q.options);
  put_params(r.f("params"), q.params);
  opt_num(r.f("at_epoch"), q.at_epoch);
  r.end();
}

void put(Parts& w, const GraphFixedPathScope& s) {
  Rec r(w, "GraphFixedPathScope");
  vec(r.f("scope"), s.scope, [](Parts& p, uint64_t i) { num(p, i); });
  str(r.f("alias"), s.alias);
  strs(r.f("node_aliases"), s.node_aliases);
  vec(r.f("edge_pieces"), s.edge_pieces, [](Parts& p, uint64_t i) { num(p, i); });
  num(r.f("after_piece_index"), s.after_piece_index);
  r.end();
}

// ---- the driver ----

void render(Parts& w, const Ref& r) {
  switch (r.kind) {
    case RefKind::Expr:
      std::visit(ExprNode<GraphExpr>{w}, static_cast<const GraphExpr*>(r.p)->node);
      return;
    case RefKind::BoundExpr:
      std::visit(ExprNode<BoundGraphExpr>{w}, static_cast<const BoundGraphExpr*>(r.p)->node);
      return;
    case RefKind::Piece: put_piece_node(w, *static_cast<const GraphPatternPiece*>(r.p)); return;
    case RefKind::Query: put_query_node(w, *static_cast<const GraphPipelineQuery*>(r.p)); return;
    case RefKind::NodeFilter: put_filter_node(w, *static_cast<const FilterExpr*>(r.p), true); return;
    case RefKind::EdgeFilter: put_filter_node(w, *static_cast<const FilterExpr*>(r.p), false); return;
    case RefKind::Param: put_value_node(w, *static_cast<const GraphParamValue*>(r.p)); return;
    case RefKind::Prop: put_value_node(w, *static_cast<const PropValue*>(r.p)); return;
  }
}

std::string run(Parts first) {
  std::string out;
  std::vector<Task> stack = std::move(first.tasks);
  std::reverse(stack.begin(), stack.end());
  // One writer for every value: its task list keeps its capacity.
  Parts p(&out);
  while (!stack.empty()) {
    Task t = std::move(stack.back());
    stack.pop_back();
    if (auto* s = std::get_if<std::string>(&t)) {
      out += *s;
      continue;
    }
    p.tasks.clear();
    render(p, std::get<Ref>(t));
    for (auto it = p.tasks.rbegin(); it != p.tasks.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

template <typename T>
std::string text_of(const T& v) {
  Parts p;
  put(p, v);
  return run(std::move(p));
}

std::string ref_text(RefKind k, const void* v) {
  Parts p;
  p.ref(k, v);
  return run(std::move(p));
}

// Decodes one UTF-8 sequence at s[i]; 0 length for an invalid byte.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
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
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0x2028 || cp == 0x2029) return false;  // line and paragraph separators
  if (cp == 0xFEFF) return false;
  return true;
}

// Shortest round-trip digits of a finite non-zero value and its decimal
// exponent: value = 0.d1d2d3... x 10^(exp) with d1 != 0 is written here as
// d1.d2d3 x 10^exp.
template <typename T>
std::string float_text(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const double mag = std::fabs(static_cast<double>(v));
  char buf[128];
  if (mag >= 1e-4 && mag < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string ex = s.substr(e + 1);
  bool neg = false;
  size_t k = 0;
  if (k < ex.size() && (ex[k] == '+' || ex[k] == '-')) {
    neg = ex[k] == '-';
    ++k;
  }
  while (k + 1 < ex.size() && ex[k] == '0') ++k;
  return mant + "e" + (neg ? "-" : "") + ex.substr(k);
}

}  // namespace

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t n = utf8_decode(text, i, cp);
    if (n == 0) {
      // Not UTF-8: the byte itself, in a form no character takes.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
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

std::string graph_debug_text(const GraphExpr& e) { return ref_text(RefKind::Expr, &e); }
std::string graph_debug_text(const BoundGraphExpr& e) { return ref_text(RefKind::BoundExpr, &e); }
std::string graph_debug_text(const GraphCaseBranch& b) { return text_of(b); }
std::string graph_debug_text(const GraphParamValue& v) { return ref_text(RefKind::Param, &v); }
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
std::string graph_debug_text(const GraphPatternPiece& p) { return ref_text(RefKind::Piece, &p); }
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
std::string graph_debug_text(const GraphPipelineQuery& q) { return ref_text(RefKind::Query, &q); }
std::string graph_debug_text(const GraphRowOptions& o) { return text_of(o); }
std::string graph_debug_text(const GraphRowQuery& q) { return text_of(q); }
std::string graph_debug_text(const GraphFixedPathScope& s) { return text_of(s); }
std::string graph_node_filter_debug_text(const NodeFilter& f) { return ref_text(RefKind::NodeFilter, &f); }
std::string graph_edge_filter_debug_text(const EdgeFilter& f) { return ref_text(RefKind::EdgeFilter, &f); }
std::string graph_prop_value_debug_text(const PropValue& v) {
  // The scalars directly, as put_value_node writes them: lowering notes
  // print one per pushed constraint.
  switch (v.tag()) {
    case PropTag::Null: return "Null";
    case PropTag::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case PropTag::Int: return fmt::format("Int({})", v.as_int());
    case PropTag::UInt: return fmt::format("UInt({})", v.as_uint());
    case PropTag::Float: return "Float(" + graph_debug_float(v.as_float()) + ")";
    case PropTag::String: {
      std::string out = "String(";
      append_quoted(out, v.as_string());
      out += ')';
      return out;
    }
    default: return ref_text(RefKind::Prop, &v);
  }
}

// ---- enumeration names ----

namespace {
template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, size_t i) {
  return i < N ? names[i] : std::string_view("Unknown");
}
}  // namespace

std::string_view graph_enum_name(GraphNodeField f) {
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
  static constexpr std::array<std::string_view, 16> k = {"Or",  "And", "Eq",  "Neq", "Lt",         "Le",
                                                         "Gt",  "Ge",  "In",  "Add", "Sub",        "Mul",
                                                         "Div", "StartsWith", "EndsWith", "Contains"};
  return pick(k, static_cast<size_t>(op));
}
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
  static constexpr std::array<std::string_view, 4> n = {"Node", "Edge", "Path", "Scalar"};
  return pick(n, static_cast<size_t>(k));
}

}  // namespace velstrand::query
