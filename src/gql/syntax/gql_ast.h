// The syntax tree of one GQL statement: a plain value tree in which every
// node owns its children (boxes for the recursive cases, vectors for lists).
// Aliases, labels, properties and types stay as written and expressions
// are unevaluated: the semantic analysis and the lowering resolve them. The
// parser resolves only the words that pick a construct: a function's name
// to its FunctionId in the function table (FunctionCall::function,
// GqlSetItem::Metadata::function_id; the name as written stays beside it
// for messages), an aggregate's to its GqlAggregateKind. Copying any record
// is a deep copy; the clone_* functions are the named forms the later
// stages call.
//
// Every construct that later stages report errors about carries a
// SourceSpan: from the start of its first token to the end of its last one,
// with the line and column of its first token. The parser bounds the
// tree's height (see gql_parser.h), so the recursive copies, destructors and
// walks of a tree never go deeper than that bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "gql/syntax/gql_box.h"
#include "query/expr/function_table.h"
#include "util/engine_error.h"

namespace velstrand::gql {

struct GqlExpr;
struct GqlSubquery;
struct GqlCaseBranch;

struct GqlIdent {
  std::string name;
  SourceSpan span;
};

// ---- expressions ----

enum class GqlBinaryOp : uint8_t {
  Or = 0, And, Add, Sub, Mul, Div, Eq, NotEq, Lt, Le, Gt, Ge, In, StartsWith, EndsWith, Contains,
};
enum class GqlUnaryOp : uint8_t { Not = 0, Neg = 1 };
enum class GqlAggregateKind : uint8_t { Count = 0, Sum, Avg, Min, Max, Collect };

struct GqlNull {
  bool operator==(const GqlNull&) const = default;
};
// Variant order: Null, Bool, Int, Float, String.
using GqlLiteral = std::variant<GqlNull, bool, int64_t, double, std::string>;

// A literal as a value of any type with the constructors null, boolean,
// int64, float64 and string (the stored value, the lowered expression).
template <typename V>
V gql_literal_as(const GqlLiteral& v) {
  return std::visit(
      [](const auto& x) -> V {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, GqlNull>) {
          return V::null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return V::boolean(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return V::int64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return V::float64(x);
        } else {
          return V::string(x);
        }
      },
      v);
}

struct GqlMapEntry;

struct GqlMapLiteral {
  std::vector<GqlMapEntry> entries;  // source order, duplicate keys kept
  SourceSpan span;                   // '{' through '}'
};

struct GqlExpr {
  struct Literal {
    GqlLiteral value;
  };
  struct Parameter {
    std::string name;  // without the '$'
  };
  struct Variable {
    std::string name;
  };
  struct Property {
    Box<GqlExpr> base;
    std::string key;
    SourceSpan key_span;
  };
  struct Unary {
    GqlUnaryOp op;
    Box<GqlExpr> operand;
  };
  struct Binary {
    GqlBinaryOp op;
    Box<GqlExpr> left;
    Box<GqlExpr> right;
  };
  struct IsNull {
    Box<GqlExpr> operand;
    bool negated = false;
  };
  struct FunctionCall {
    std::string name;  // as written
    SourceSpan name_span;
    std::vector<GqlExpr> args;
    // Resolved from `name` by the parser, which refuses a name the function
    // table lacks; a call built in code names its function by the id.
    query::FunctionId function = query::FunctionId::Id;
  };
  struct Aggregate {
    GqlAggregateKind kind;
    bool distinct = false;
    Box<GqlExpr> arg;  // empty only for count(*)
    SourceSpan name_span;
  };
  struct Exists {
    Box<GqlSubquery> body;
  };
  struct Case {
    Box<GqlExpr> operand;  // present for CASE x WHEN ...
    std::vector<GqlCaseBranch> branches;
    Box<GqlExpr> else_expr;
  };
  struct List {
    std::vector<GqlExpr> items;
  };
  struct Map {
    GqlMapLiteral map;
  };
  // Variant order is fixed.
  using Node = std::variant<Literal, Parameter, Variable, Property, Unary, Binary, IsNull,
                            FunctionCall, Aggregate, Exists, Case, List, Map>;

  Node node;
  SourceSpan span;
};

struct GqlCaseBranch {
  GqlExpr when;
  GqlExpr then;
};

struct GqlMapEntry {
  std::string key;  // as written
  SourceSpan key_span;
  GqlExpr value;
  SourceSpan span;  // key through value
};

// ---- patterns ----

enum class GqlDirection : uint8_t { Outgoing = 0, Incoming = 1, Undirected = 2 };

struct GqlHopRange {
  SourceSpan span;  // '*' through the last bound
  uint8_t min = 0;
  uint8_t max = 0;
};

struct GqlNodePattern {
  std::vector<GqlIdent> labels;
  std::optional<std::string> variable;
  SourceSpan variable_span;
  std::optional<std::vector<GqlMapEntry>> properties;  // present (maybe empty) when written
  SourceSpan properties_span;
  SourceSpan span;  // '(' through ')'
};

struct GqlRelationshipPattern {
  std::optional<GqlHopRange> hops;
  std::vector<GqlIdent> types;
  std::optional<std::string> variable;
  SourceSpan variable_span;
  std::optional<std::vector<GqlMapEntry>> properties;
  SourceSpan properties_span;
  SourceSpan span;  // first arrow token through the closing one
  GqlDirection direction = GqlDirection::Outgoing;
};

struct GqlPatternStep {
  GqlRelationshipPattern relationship;
  GqlNodePattern node;
  SourceSpan span;
};

struct GqlPathPattern {
  std::optional<std::string> variable;
  SourceSpan variable_span;
  GqlNodePattern start;
  std::vector<GqlPatternStep> steps;
  SourceSpan span;
};

struct GqlMatchClause {
  bool optional = false;
  std::vector<GqlPathPattern> patterns;  // at least one
  std::optional<GqlExpr> where;
  SourceSpan span;
};

struct GqlShortestPathClause {
  std::string alias;
  SourceSpan alias_span;
  GqlPathPattern pattern;  // one step, no path variable
  SourceSpan span;
  bool optional = false;
  bool all = false;
};

// ---- projections ----

struct GqlProjectionItem {
  std::optional<std::string> alias;
  SourceSpan alias_span;
  GqlExpr expr;
  SourceSpan span;
};

struct GqlProjectionItems {
  struct Star {
    SourceSpan star_span;
  };
  struct StarAndItems {
    std::vector<GqlProjectionItem> items;
    SourceSpan star_span;
  };
  struct Items {
    std::vector<GqlProjectionItem> items;
  };
  std::variant<Star, StarAndItems, Items> v;
};

struct GqlOrderItem {
  GqlExpr expr;
  SourceSpan span;
  bool descending = false;
};

struct GqlProjection {
  std::optional<SourceSpan> distinct_span;
  std::vector<GqlOrderItem> order_by;
  GqlProjectionItems items;
  std::optional<GqlExpr> where;  // WITH only
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
  bool is_return = false;
  bool distinct = false;
};

struct GqlReturnTail {
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  SourceSpan span;
  bool distinct = false;
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
};

// ---- clauses and queries ----

struct GqlClause {
  struct Match {
    std::vector<GqlMatchClause> clauses;  // never empty
  };
  struct Call {
    Box<GqlSubquery> subquery;
    SourceSpan span;  // CALL through '}'
  };
  // Variant order: Match, ShortestPathMatch, Call, Projection.
  std::variant<Match, GqlShortestPathClause, Call, GqlProjection> v;
};

struct GqlQueryPart {
  std::vector<GqlClause> clauses;  // the last is the part's RETURN
  SourceSpan span;
  SourceSpan union_span;
  bool all = false;
};

struct GqlSubquery {
  std::vector<GqlClause> clauses;
  std::vector<GqlQueryPart> unions;
  SourceSpan span;
};

struct GqlQuery {
  std::vector<GqlMatchClause> leading_matches;
  std::vector<GqlClause> clauses;
  std::vector<GqlQueryPart> unions;
  GqlReturnTail final_return;
  SourceSpan span;
};

// ---- mutations ----

// alias:Label in a SET or REMOVE item.
struct GqlLabelItem {
  std::string alias;
  SourceSpan alias_span;
  std::string label;
  SourceSpan label_span;
};

struct GqlSetItem {
  struct Property {
    std::string alias;
    SourceSpan alias_span;
    std::string key;
    SourceSpan key_span;
    GqlExpr value;
  };
  struct Metadata {
    std::string function;  // as written
    SourceSpan function_span;
    // Resolved from `function` by the parser; none when the function table
    // lacks the name, which the lowering refuses.
    std::optional<query::FunctionId> function_id;
    std::string alias;
    SourceSpan alias_span;
    GqlExpr value;
  };
  struct MergeMap {
    std::string alias;
    SourceSpan alias_span;
    GqlExpr value;
  };
  using Label = GqlLabelItem;
  std::variant<Property, Metadata, MergeMap, Label> v;
  SourceSpan span;
};

struct GqlRemoveItem {
  struct Property {
    std::string alias;
    SourceSpan alias_span;
    std::string key;
    SourceSpan key_span;
  };
  using Label = GqlLabelItem;
  std::variant<Property, Label> v;
  SourceSpan span;
};

struct GqlSetClause {
  std::vector<GqlSetItem> items;  // at least one
  SourceSpan span;
};

struct GqlWriteClause {
  struct Create {
    std::vector<GqlPathPattern> patterns;
  };
  struct Merge {
    GqlPathPattern pattern;
    std::optional<GqlSetClause> on_create;
    std::optional<GqlSetClause> on_match;
  };
  struct Set {
    GqlSetClause set;
  };
  struct Remove {
    std::vector<GqlRemoveItem> items;
  };
  struct Delete {
    bool detach = false;
    std::vector<GqlExpr> targets;
  };
  std::variant<Create, Merge, Set, Remove, Delete> v;
  SourceSpan span;
};

struct GqlMutationStatement {
  std::optional<GqlReturnTail> returning;
  std::vector<GqlMatchClause> leading_matches;
  std::vector<GqlWriteClause> writes;
  std::optional<GqlSubquery> read_prefix;
  SourceSpan span;
  // The statement's text, which the spans index: a RETURN's messages name
  // functions as the statement wrote them.
  std::string text;
};

// ---- schema statements ----

enum class GqlSchemaAction : uint8_t { Add = 0, Set = 1, Drop = 2 };
enum class GqlSchemaItemKind : uint8_t { Node = 0, Edge = 1 };

struct GqlMapOrParameter {
  struct Parameter {
    SourceSpan span;
    std::string name;
  };
  std::variant<GqlMapLiteral, Parameter> v;
};

struct GqlSchemaItem {
  GqlSchemaItemKind kind;
  SourceSpan span;
  GqlIdent label;
  GqlMapOrParameter value;
};

struct GqlSchemaDropItem {
  GqlSchemaItemKind kind;
  SourceSpan span;
  GqlIdent label;
};

struct GqlSchemaShowTarget {
  enum class Kind : uint8_t {
    CurrentGraphType = 0, NodeSchemas, EdgeSchemas, NodeSchema, EdgeSchema,
  };
  Kind kind = Kind::CurrentGraphType;
  GqlIdent label;  // NodeSchema and EdgeSchema only
};

struct GqlSchemaStatement {
  struct Alter {
    std::optional<GqlMapOrParameter> options;
    std::vector<GqlSchemaItem> items;
    std::vector<GqlSchemaDropItem> drop_items;
    SourceSpan span;
    GqlSchemaAction action;
  };
  struct DropGraphType {
    SourceSpan span;
  };
  struct Check {
    std::optional<GqlMapOrParameter> options;
    std::vector<GqlSchemaItem> items;
    SourceSpan span;
    GqlSchemaAction action;  // Add or Set
  };
  struct Show {
    GqlSchemaShowTarget target;
    SourceSpan span;
  };
  std::variant<Alter, DropGraphType, Check, Show> v;
};

// A call of `f` built in code, with no arguments yet and the name messages print.
GqlExpr::FunctionCall gql_function_call(query::FunctionId f, SourceSpan span);

// ---- property-index statements ----

enum class GqlMetadataField : uint8_t {
  Id = 0, ElementKey, Weight, CreatedAt, UpdatedAt, ValidFrom, ValidTo,
};
enum class GqlEndpoint : uint8_t { Start = 0, End = 1 };
enum class GqlIndexKind : uint8_t { Equality = 0, Range = 1 };
enum class GqlIndexTargetKind : uint8_t { Node = 0, Edge = 1 };
enum class GqlIndexShowFilter : uint8_t { All = 0, Node = 1, Edge = 2 };

struct GqlIndexTarget {
  GqlIndexTargetKind kind;
  GqlIdent variable;
  GqlIdent label;
  SourceSpan span;
};

struct GqlIndexField {
  struct Property {
    GqlIdent variable;
    GqlIdent key;
  };
  struct Metadata {
    GqlIdent variable;
    GqlMetadataField function;
  };
  struct Endpoint {
    GqlIdent variable;
    GqlEndpoint endpoint;
  };
  std::variant<Property, Metadata, Endpoint> v;
  SourceSpan span;
};

struct GqlIndexDefinition {
  GqlIndexTarget target;
  std::vector<GqlIndexField> fields;  // 1 to 8
  SourceSpan fields_span;
};

struct GqlIndexStatement {
  struct Create {
    GqlIndexDefinition definition;
    SourceSpan kind_span;
    SourceSpan span;
    GqlIndexKind kind;
  };
  // The same fields as Create; the span starts at DROP.
  struct Drop : Create {};
  struct Show {
    SourceSpan span;
    GqlIndexShowFilter filter;
  };
  std::variant<Create, Drop, Show> v;
};

// ---- the statement ----

// What a statement is; the order is the order of GqlStatement::body.
enum class GqlStatementKind : uint8_t { Query = 0, Mutation = 1, Schema = 2, Index = 3 };

struct GqlStatement {
  // Variant order: Query, Mutation, Schema, Index (the statement kind).
  std::variant<GqlQuery, GqlMutationStatement, GqlSchemaStatement, GqlIndexStatement> body;
  SourceSpan span;
  GqlStatementKind kind = GqlStatementKind::Query;
  // A bound on the tree's height (nesting levels and expression depth) as
  // the parser met it: the later walks of a deeper tree run on a large stack.
  uint64_t height = 0;
  // The pieces of the patterns the statement matches, as the parser counted
  // them, and the span of the pattern that took them past the cap.
  uint64_t pattern_pieces = 0;
  SourceSpan pattern_pieces_span{};
};

// "query", "mutation", "schema" or "index".
std::string_view gql_statement_kind_name(GqlStatementKind kind);

// ---- deep copies ----

GqlExpr clone_gql_expr(const GqlExpr& e);
std::vector<GqlClause> clone_gql_clauses(const std::vector<GqlClause>& clauses);
std::vector<GqlQueryPart> clone_gql_query_parts(const std::vector<GqlQueryPart>& parts);
std::vector<GqlMapEntry> clone_gql_map_entries(const std::vector<GqlMapEntry>& entries);
GqlNodePattern clone_gql_node_pattern(const GqlNodePattern& node);
std::vector<GqlPatternStep> clone_gql_pattern_steps(const std::vector<GqlPatternStep>& steps);
std::vector<GqlPathPattern> clone_gql_path_patterns(const std::vector<GqlPathPattern>& patterns);
GqlProjection clone_gql_projection(const GqlProjection& projection);
std::vector<GqlIdent> clone_gql_idents(const std::vector<GqlIdent>& idents);

// Whether two expressions are written alike, places aside: the same forms
// with the same names, operators, functions (by id) and literal values, in
// the same order. An EXISTS is like nothing, itself included.
bool same_gql_expr(const GqlExpr& a, const GqlExpr& b);

// ---- debug text ----

// A compact, deterministic s-expression of the tree (no spans), for tests
// and diagnostics: (query (match (node n :Person)) (return (item (var n)))).
std::string gql_debug_text(const GqlStatement& s);
std::string gql_expr_debug_text(const GqlExpr& e);

}  // namespace velstrand::gql
