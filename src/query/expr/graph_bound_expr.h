// BoundGraphExpr: a graph expression bound to the slots of a binding schema,
// the form the graph-row evaluator runs over binding rows. Parameters are
// gone (replaced by literals before binding) and every alias is a slot
// reference: (index within the kind, kind), exactly as lookup_binding_alias
// answers it, so a row is read at (kind, index). Aggregates and EXISTS
// subqueries have no bound form: only the pipeline executor runs them.
//
// The variant order is the discriminant: the nine literals (Null 0 ... Map
// 8), Binding 9, Property 10, NodeField 11, EdgeField 12, PathField 13,
// Function 14, Unary 15, Binary 16, Case 17, IsNull 18, IsNotNull 19, then
// MapEntry 20 (key `key` of a map value, as in GraphExpr).
//
// A plain owned tree like GraphExpr. resolve_expr_bindings (graph_bind.h)
// builds it only from expressions within the nesting cap, so its copies and
// its destruction recurse at most that deep.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_box.h"
#include "query/expr/graph_expr.h"

namespace velstrand::query {

struct BoundGraphCaseBranch;

enum class BoundGraphExprTag : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  String = 5,
  Bytes = 6,
  List = 7,
  Map = 8,
  Binding = 9,
  Property = 10,
  NodeField = 11,
  EdgeField = 12,
  PathField = 13,
  Function = 14,
  Unary = 15,
  Binary = 16,
  Case = 17,
  IsNull = 18,
  IsNotNull = 19,
  MapEntry = 20,
};

struct BoundGraphExpr : ExprTreeAccess<BoundGraphExpr, BoundGraphExprTag> {
  using Shared = ExprTreeNodes<BoundGraphExpr, BoundGraphCaseBranch>;
  using Null = GraphExpr::Null;
  using Bool = GraphExpr::Bool;
  using Int = GraphExpr::Int;
  using UInt = GraphExpr::UInt;
  using Float = GraphExpr::Float;
  using String = GraphExpr::String;
  using Bytes = GraphExpr::Bytes;
  using List = Shared::List;
  using Map = Shared::Map;
  // The value in a slot of any kind (a Hidden slot is refused when read).
  struct Binding {
    SlotRef slot;
    bool operator==(const Binding&) const = default;
  };
  // A property of the node or edge in `slot` (kind Node or Edge).
  struct Property {
    SlotRef slot;
    std::string key;
    bool operator==(const Property&) const = default;
  };
  // A field of the node, edge or path in `slot` (of kind Node, Edge or
  // Path respectively).
  struct NodeField {
    SlotRef slot;
    GraphNodeField field = GraphNodeField::Id;
    bool operator==(const NodeField&) const = default;
  };
  struct EdgeField {
    SlotRef slot;
    GraphEdgeField field = GraphEdgeField::Id;
    bool operator==(const EdgeField&) const = default;
  };
  struct PathField {
    SlotRef slot;
    GraphPathField field = GraphPathField::Length;
    bool operator==(const PathField&) const = default;
  };
  using Function = Shared::Function;
  using Unary = Shared::Unary;
  using Binary = Shared::Binary;
  using Case = Shared::Case;
  using IsNull = Shared::IsNull;
  using IsNotNull = Shared::IsNotNull;
  using MapEntry = Shared::MapEntry;

  using Node = std::variant<Null, Bool, Int, UInt, Float, String, Bytes, List, Map, Binding, Property, NodeField,
                            EdgeField, PathField, Function, Unary, Binary, Case, IsNull, IsNotNull, MapEntry>;

  Node node;
  // The span of the expression it was bound from (GraphExpr::span).
  SourceSpan span;

  BoundGraphExpr() = default;
  template <typename T>
    requires std::is_constructible_v<Node, T&&> && (!std::is_same_v<std::decay_t<T>, BoundGraphExpr>)
  BoundGraphExpr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit from each variant

  // Structural equality (floats as doubles); recurses.
  bool operator==(const BoundGraphExpr& o) const { return node == o.node; }
};

struct BoundGraphCaseBranch {
  BoundGraphExpr when;
  BoundGraphExpr then;
  bool operator==(const BoundGraphCaseBranch&) const = default;
};

}  // namespace velstrand::query
