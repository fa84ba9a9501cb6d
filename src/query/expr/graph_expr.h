// GraphExpr: the expression tree of graph-row queries, graph pipelines and
// lowered GQL (WHERE predicates, ORDER BY and RETURN items, CASE arms,
// function arguments), with its field, function and operator enumerations,
// and GraphSubqueryStage, the nested pipeline of an EXISTS expression and of
// a Call stage.
//
// A plain owned value tree: every node owns its children (boxes, vectors,
// an ordered map), nothing is shared between two trees. Copies are deep and
// recurse: a tree built in C++ is checked against the nesting cap
// (graph_request_depth.h) before anything copies or walks it recursively.
// Destruction is iterative (graph_teardown.cc), so that even a tree far
// deeper than the cap is destroyed without deep recursion.
//
// The variant order is the discriminant every match and fingerprint relies
// on: the 23 request forms (Null 0 ... IsNotNull 22), then MapEntry 23, the
// access of one key of a map value that GQL lowering needs for `m.a` on a
// map-valued alias (the entry, or Null when the map lacks the key or the
// value is Null; any other value is an evaluation error).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "query/expr/function_table.h"
#include "query/expr/graph_box.h"
#include "util/engine_error.h"
#include "util/engine_error.h"

namespace velstrand::query {

struct GraphExpr;
struct GraphCaseBranch;
struct GraphPipelineQuery;

enum class GraphNodeField : uint8_t { Id = 0, Labels, Key, Weight, CreatedAt, UpdatedAt };

enum class GraphEdgeField : uint8_t {
  Id = 0,
  From,
  To,
  Label,
  Weight,
  CreatedAt,
  UpdatedAt,
  ValidFrom,
  ValidTo,
};

enum class GraphPathField : uint8_t { NodeIds = 0, EdgeIds, Length };

// A field's name as column names and debug texts spell it ("created_at");
// a code past the last field reads as the first.
std::string_view graph_node_field_name(GraphNodeField field);
std::string_view graph_edge_field_name(GraphEdgeField field);
std::string_view graph_path_field_name(GraphPathField field);

enum class GraphAggregateFunction : uint8_t { Count = 0, Sum, Avg, Min, Max, Collect };

enum class GraphUnaryOp : uint8_t { Not = 0, Neg };

enum class GraphBinaryOp : uint8_t {
  Or = 0,
  And,
  Eq,
  Neq,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  Add,
  Sub,
  Mul,
  Div,
  StartsWith,
  EndsWith,
  Contains,
};

// The Call stage of a pipeline and the payload of ExistsSubquery: a nested
// pipeline and the aliases of the outer row it may read. `query` is always
// set in a well-formed request; the special members live with
// GraphPipelineQuery (graph_pipeline.cc), which is incomplete here.
struct GraphSubqueryStage {
  GraphBox<GraphPipelineQuery> query;
  std::vector<std::string> import_aliases;

  GraphSubqueryStage();
  explicit GraphSubqueryStage(GraphPipelineQuery q, std::vector<std::string> imports = {});
  GraphSubqueryStage(const GraphSubqueryStage&);
  GraphSubqueryStage(GraphSubqueryStage&&) noexcept;
  GraphSubqueryStage& operator=(const GraphSubqueryStage&);
  GraphSubqueryStage& operator=(GraphSubqueryStage&&) noexcept;
  ~GraphSubqueryStage();
  bool operator==(const GraphSubqueryStage& o) const;
};

// Discriminants of GraphExpr::node, in variant order.
enum class GraphExprTag : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  String = 5,
  Bytes = 6,
  List = 7,
  Map = 8,
  Param = 9,
  Binding = 10,
  Property = 11,
  NodeField = 12,
  EdgeField = 13,
  PathField = 14,
  Function = 15,
  AggregateCall = 16,
  ExistsSubquery = 17,
  Unary = 18,
  Binary = 19,
  Case = 20,
  IsNull = 21,
  IsNotNull = 22,
  MapEntry = 23,
};

// The tag and the checked access of an expression tree's node (`Self::node`,
// whose variant order is `Tag`), the same for the request tree and its
// bound form: as<T>() is the alternative T, or null when the node holds
// another.
template <typename Self, typename Tag>
struct ExprTreeAccess {
  Tag tag() const { return static_cast<Tag>(self().node.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&self().node);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&static_cast<Self&>(*this).node);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// The nodes of an expression tree that hold only subtrees and words, the
// same in the request tree (GraphExpr) and its bound form (BoundGraphExpr):
// `Expr` is the tree, `Branch` its CASE branch.
template <typename Expr, typename Branch>
struct ExprTreeNodes {
  struct List {
    std::vector<Expr> items;
    bool operator==(const List&) const = default;
  };
  struct Map {
    // Ascending key order.
    std::map<std::string, Expr, std::less<>> entries;
    bool operator==(const Map&) const = default;
  };
  struct Function {
    FunctionId id = FunctionId::Id;
    std::vector<Expr> args;
    bool operator==(const Function&) const = default;
  };
  struct Unary {
    GraphUnaryOp op = GraphUnaryOp::Not;
    GraphBox<Expr> expr;
    bool operator==(const Unary&) const = default;
  };
  struct Binary {
    GraphBox<Expr> left;
    GraphBinaryOp op = GraphBinaryOp::Eq;
    GraphBox<Expr> right;
    bool operator==(const Binary&) const = default;
  };
  struct Case {
    GraphBox<Expr> operand;  // empty: CASE WHEN ... without operand
    std::vector<Branch> branches;
    GraphBox<Expr> else_expr;  // empty: no ELSE
    bool operator==(const Case&) const = default;
  };
  struct IsNull {
    GraphBox<Expr> expr;
    bool operator==(const IsNull&) const = default;
  };
  struct IsNotNull {
    GraphBox<Expr> expr;
    bool operator==(const IsNotNull&) const = default;
  };
  // Entry `key` of a map value.
  struct MapEntry {
    GraphBox<Expr> expr;
    std::string key;
    bool operator==(const MapEntry&) const = default;
  };
};

struct GraphExpr : ExprTreeAccess<GraphExpr, GraphExprTag> {
  using Shared = ExprTreeNodes<GraphExpr, GraphCaseBranch>;
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Int {
    int64_t value = 0;
    bool operator==(const Int&) const = default;
  };
  struct UInt {
    uint64_t value = 0;
    bool operator==(const UInt&) const = default;
  };
  struct Float {
    double value = 0.0;
    bool operator==(const Float&) const = default;
  };
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  struct Bytes {
    std::vector<uint8_t> value;
    bool operator==(const Bytes&) const = default;
  };
  using List = Shared::List;
  using Map = Shared::Map;
  struct Param {
    std::string name;
    bool operator==(const Param&) const = default;
  };
  // The bound node, edge, path or scalar value of an alias.
  struct Binding {
    std::string alias;
    bool operator==(const Binding&) const = default;
  };
  // A property of a bound node or edge.
  struct Property {
    std::string alias;
    std::string key;
    bool operator==(const Property&) const = default;
  };
  struct NodeField {
    std::string alias;
    GraphNodeField field = GraphNodeField::Id;
    bool operator==(const NodeField&) const = default;
  };
  struct EdgeField {
    std::string alias;
    GraphEdgeField field = GraphEdgeField::Id;
    bool operator==(const EdgeField&) const = default;
  };
  struct PathField {
    std::string alias;
    GraphPathField field = GraphPathField::Length;
    bool operator==(const PathField&) const = default;
  };
  using Function = Shared::Function;
  struct AggregateCall {
    GraphAggregateFunction function = GraphAggregateFunction::Count;
    bool distinct = false;
    GraphBox<GraphExpr> arg;  // empty: the aggregate takes no argument
    bool operator==(const AggregateCall&) const = default;
  };
  struct ExistsSubquery {
    GraphSubqueryStage subquery;
    bool operator==(const ExistsSubquery&) const = default;
  };
  using Unary = Shared::Unary;
  using Binary = Shared::Binary;
  using Case = Shared::Case;
  using IsNull = Shared::IsNull;
  using IsNotNull = Shared::IsNotNull;
  using MapEntry = Shared::MapEntry;

  using Node = std::variant<Null, Bool, Int, UInt, Float, String, Bytes, List, Map, Param, Binding,
                            Property, NodeField, EdgeField, PathField, Function, AggregateCall,
                            ExistsSubquery, Unary, Binary, Case, IsNull, IsNotNull, MapEntry>;

  Node node;
  // Where the expression stands in a GQL text, for refusals worded at it;
  // empty for a tree built otherwise. Not part of the expression: equality,
  // matches and fingerprints ignore it.
  SourceSpan span;

  GraphExpr() = default;
  template <typename T>
    requires std::is_constructible_v<Node, T&&> && (!std::is_same_v<std::decay_t<T>, GraphExpr>)
  GraphExpr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit from each variant
  GraphExpr(const GraphExpr&) = default;
  GraphExpr(GraphExpr&&) noexcept = default;
  GraphExpr& operator=(const GraphExpr&) = default;
  GraphExpr& operator=(GraphExpr&&) noexcept = default;
  ~GraphExpr();

  // Structural equality (floats as doubles); recurses.
  bool operator==(const GraphExpr& o) const { return node == o.node; }

  // Builders, one per variant.
  static GraphExpr null() { return Null{}; }
  static GraphExpr boolean(bool b) { return Bool{b}; }
  static GraphExpr int64(int64_t i) { return Int{i}; }
  static GraphExpr uint64(uint64_t u) { return UInt{u}; }
  static GraphExpr float64(double f) { return Float{f}; }
  static GraphExpr string(std::string s) { return String{std::move(s)}; }
  static GraphExpr bytes(std::vector<uint8_t> b) { return Bytes{std::move(b)}; }
  static GraphExpr list(std::vector<GraphExpr> items);
  static GraphExpr map(std::map<std::string, GraphExpr, std::less<>> entries);
  static GraphExpr param(std::string name) { return Param{std::move(name)}; }
  static GraphExpr binding(std::string alias) { return Binding{std::move(alias)}; }
  static GraphExpr property(std::string alias, std::string key) {
    return Property{std::move(alias), std::move(key)};
  }
  static GraphExpr node_field(std::string alias, GraphNodeField f) { return NodeField{std::move(alias), f}; }
  static GraphExpr edge_field(std::string alias, GraphEdgeField f) { return EdgeField{std::move(alias), f}; }
  static GraphExpr path_field(std::string alias, GraphPathField f) { return PathField{std::move(alias), f}; }
  static GraphExpr function(FunctionId id, std::vector<GraphExpr> args);
  // `arg` absent for an aggregate without argument (count(*)).
  static GraphExpr aggregate(GraphAggregateFunction fn, bool distinct, std::optional<GraphExpr> arg);
  static GraphExpr exists(GraphSubqueryStage subquery);
  static GraphExpr unary(GraphUnaryOp op, GraphExpr operand);
  static GraphExpr binary(GraphExpr left, GraphBinaryOp op, GraphExpr right);
  static GraphExpr case_of(std::optional<GraphExpr> operand, std::vector<GraphCaseBranch> branches,
                           std::optional<GraphExpr> else_expr);
  static GraphExpr is_null(GraphExpr operand);
  static GraphExpr is_not_null(GraphExpr operand);
  static GraphExpr map_entry(GraphExpr map, std::string key);
};

// One WHEN ... THEN ... branch of a Case.
struct GraphCaseBranch {
  GraphExpr when;
  GraphExpr then;
  bool operator==(const GraphCaseBranch&) const = default;
};

// Whether the variant has sub-expressions or a nested pipeline.
bool graph_expr_is_leaf(const GraphExpr& e);

// Null, Bool, Int, UInt, Float, String or Bytes: a literal value that holds
// no other expression.
inline bool graph_expr_is_scalar_literal(const GraphExpr& e) { return e.tag() <= GraphExprTag::Bytes; }

}  // namespace velstrand::query
