// The debug text of bound expressions. It recurses: a bound tree is never
// deeper than the nesting cap (binding refuses deeper expressions).
#include "query/requests/graph_debug_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velstrand::query {

namespace {

// Renders a bound expression tree as one line of text, appended piece by piece to a single string.
// graph_debug_text makes a Writer, whose expr visits the node variant and lets the alternative's
// type pick a node overload. Overloads with children go back into expr, directly or through list,
// box and wrapped. The string only grows at its end, so an overload has to write its opening text,
// its children and its closing text in exactly the order they read.
std::string_view kind_name(GraphBindingKind k) {
  switch (k) {
    case GraphBindingKind::Node: return "Node";
    case GraphBindingKind::Edge: return "Edge";
    case GraphBindingKind::Path: return "Path";
    case GraphBindingKind::Scalar: return "Scalar";
    case GraphBindingKind::Hidden: return "Hidden";
    // Leaves the switch for the shared return below, which also serves a value outside the
    // enumeration.
    case GraphBindingKind::NoSlot: break;
  }
  return "NoSlot";
}

// Serves one rendering: out starts empty and collects the whole text, so a second expr call on the
// same Writer would append to the first result.
class Writer {
 public:
  std::string out;

  void expr(const BoundGraphExpr& e) {
    std::visit([this](const auto& n) { node(n); }, e.node);
  }

 private:
  using B = BoundGraphExpr;

  void slot(const SlotRef& s) { out += fmt::format("SlotRef {{ index: {}, kind: {} }}", s.index, kind_name(s.kind)); }
  // For children that may legitimately be absent, such as a CASE operand or its else: absence is
  // spelled None. Required children use wrapped or a plain null check, which leave the place
  // empty.
  void box(const GraphBox<B>& b) {
    if (!b) {
      out += "None";
      return;
    }
    out += "Some(";
    expr(*b);
    out += ")";
  }
  void list(const std::vector<B>& v) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      expr(v[i]);
    }
    out += "]";
  }
  void wrapped(std::string_view name, const GraphBox<B>& b) {
    out += name;
    out += "(";
    // An empty box writes nothing between the parentheses, so IsNull without its operand reads
    // IsNull().
    if (b) expr(*b);
    out += ")";
  }
  template <typename Field>
  void field(std::string_view name, const SlotRef& s, Field f) {
    // An id field of slot 2 holding a node reads NodeField { slot: SlotRef { index: 2, kind: Node
    // }, field: Id }.
    out += name;
    out += " { slot: ";
    slot(s);
    out += fmt::format(", field: {} }}", graph_enum_name(f));
  }

  void node(const B::Null&) { out += "Null"; }
  void node(const B::Bool& n) { out += n.value ? "Bool(true)" : "Bool(false)"; }
  void node(const B::Int& n) { out += fmt::format("Int({})", n.value); }
  void node(const B::UInt& n) { out += fmt::format("UInt({})", n.value); }
  void node(const B::Float& n) { out += "Float(" + graph_debug_float(n.value) + ")"; }
  void node(const B::String& n) { out += "String(" + graph_debug_quoted(n.value) + ")"; }
  void node(const B::Bytes& n) { out += fmt::format("Bytes([{}])", fmt::join(n.value, ", ")); }
  void node(const B::List& n) {
    out += "List(";
    list(n.items);
    out += ")";
  }
  void node(const B::Map& n) {
    out += "Map({";
    bool first = true;
    for (const auto& [k, v] : n.entries) {
      if (!first) out += ", ";
      first = false;
      out += graph_debug_quoted(k) + ": ";
      expr(v);
    }
    out += "})";
  }
  void node(const B::Binding& n) {
    out += "Binding(";
    slot(n.slot);
    out += ")";
  }
  void node(const B::Property& n) {
    out += "Property { slot: ";
    slot(n.slot);
    out += ", key: " + graph_debug_quoted(n.key) + " }";
  }
  void node(const B::NodeField& n) { field("NodeField", n.slot, n.field); }
  void node(const B::EdgeField& n) { field("EdgeField", n.slot, n.field); }
  void node(const B::PathField& n) { field("PathField", n.slot, n.field); }
  void node(const B::Function& n) {
    out += fmt::format("Function {{ name: {}, args: ", graph_enum_name(n.name));
    list(n.args);
    out += " }";
  }
  void node(const B::Unary& n) {
    out += fmt::format("Unary {{ op: {}, expr: ", graph_enum_name(n.op));
    // The check avoids dereferencing an empty box; the text after expr: is then simply blank.
    if (n.expr) expr(*n.expr);
    out += " }";
  }
  void node(const B::Binary& n) {
    out += "Binary { left: ";
    if (n.left) expr(*n.left);
    out += fmt::format(", op: {}, right: ", graph_enum_name(n.op));
    if (n.right) expr(*n.right);
    out += " }";
  }
  void node(const B::Case& n) {
    out += "Case { operand: ";
    box(n.operand);
    out += ", branches: [";
    for (size_t i = 0; i < n.branches.size(); ++i) {
      if (i > 0) out += ", ";
      out += "BoundGraphCaseBranch { when: ";
      expr(n.branches[i].when);
      out += ", then: ";
      expr(n.branches[i].then);
      out += " }";
    }
    out += "], else_expr: ";
    box(n.else_expr);
    out += " }";
  }
  void node(const B::IsNull& n) { wrapped("IsNull", n.expr); }
  void node(const B::IsNotNull& n) { wrapped("IsNotNull", n.expr); }
  void node(const B::MapEntry& n) {
    out += "MapEntry { expr: ";
    if (n.expr) expr(*n.expr);
    out += ", key: " + graph_debug_quoted(n.key) + " }";
  }
};

}  // namespace

std::string graph_debug_text(const BoundGraphExpr& e) {
  Writer w;
  w.expr(e);
  // Moves the text out, since w is local and a member is not moved by a plain return.
  return std::move(w.out);
}

}  // namespace velstrand::query
