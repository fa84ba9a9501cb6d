// The plan of one GQL mutation statement (CREATE, MERGE, SET, REMOVE,
// DELETE, optionally after a read prefix and before a RETURN tail), built
// before anything is read or written.
//
// prepare_gql_mutation builds it in three steps and stops at the first
// error: lower_gql_mutation checks the statement and lowers each write
// clause against the statement's alias bindings; the parameter limits are
// held against the parameters the plan references; then the executable
// half is added: every value expression numbered into an expression slot,
// the operations rewritten to refer to slots, and the internal read (the
// read prefix ending in a RETURN of hidden columns that carry the ids of the
// aliases the writes need and the values of slots computed per row).
//
// Preparing reads no data, allocates no label tokens and has no side
// effect. Every refusal is GqlUnsupported, GqlSemantic or GqlParameter with
// the span of the offending piece of the statement (InvalidOperation only
// for faults of the lowering itself).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gql/bind/gql_mutation_scope.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "query/exec/mutate/mutation_plan.h"
#include "query/expr/graph_expr.h"
#include "util/result.h"

namespace velstrand::gql {

// The executor's half of the plan (query/exec/mutate/mutation_plan.h).
using query::element_metadata_key;
using query::GqlElementReads;
using query::GqlExpressionSlot;
using query::GqlWriteOp;
using query::MutationMetadataField;
using query::MutationPlan;

// ---- lowered write clauses ----

// A node element of a CREATE pattern: a new node (`create`), or a bare
// reference to a node already bound to `alias` (no labels, no map). An
// anonymous new node gets a hidden alias "__gql_create_node_{n}" that no
// later clause can name.
struct GqlCreateNode {
  std::string alias;
  std::vector<GqlIdent> labels;
  std::optional<std::vector<GqlMapEntry>> properties;
  SourceSpan properties_span;
  SourceSpan span;
  bool create = true;
};

// Relationship i of a pattern joins nodes i and i + 1, from and to as the
// arrow points.
struct GqlCreateRelationship {
  std::string from_alias;
  std::string to_alias;
  std::string label;
  SourceSpan label_span;
  std::optional<std::string> alias;
  std::optional<std::vector<GqlMapEntry>> properties;
  SourceSpan properties_span;
  SourceSpan span;
};

struct GqlCreatePattern {
  std::vector<GqlCreateNode> nodes;
  std::vector<GqlCreateRelationship> relationships;
  SourceSpan span;
};

// One SET item or MERGE action. The target's kind is Node or Edge.
struct GqlSetOp {
  struct Property {
    std::string alias;
    SourceSpan alias_span;
    std::string key;
    SourceSpan key_span;
    GqlAliasKind kind = GqlAliasKind::Node;
    GqlExpr value;
  };
  // weight(a), validFrom(a) or validTo(a) = value.
  struct Metadata {
    std::string alias;
    SourceSpan alias_span;
    GqlMetadataField field = GqlMetadataField::Weight;
    SourceSpan function_span;
    GqlAliasKind kind = GqlAliasKind::Node;
    GqlExpr value;
  };
  // a += value.
  struct MergeMap {
    std::string alias;
    SourceSpan alias_span;
    GqlAliasKind kind = GqlAliasKind::Node;
    GqlExpr value;
  };
  using Label = GqlLabelItem;
  std::variant<Property, Metadata, MergeMap, Label> v;
  SourceSpan span;
};

struct GqlRemoveOp {
  struct Property {
    std::string alias;
    SourceSpan alias_span;
    std::string key;
    SourceSpan key_span;
    GqlAliasKind kind = GqlAliasKind::Node;
  };
  using Label = GqlLabelItem;
  std::variant<Property, Label> v;
  SourceSpan span;
};

struct GqlDeleteTarget {
  std::string alias;
  SourceSpan span;
  GqlAliasKind kind = GqlAliasKind::Node;
};

// MERGE (alias:label {elementKey: identity}).
struct GqlMergeNodeTarget {
  std::string alias;
  SourceSpan alias_span;
  std::string label;
  SourceSpan label_span;
  GqlExpr identity;
  SourceSpan identity_span;  // the elementKey entry
  SourceSpan span;
};

// MERGE (from)-[alias:label]->(to), endpoints bound node aliases.
struct GqlMergeRelationshipTarget {
  std::string alias;
  SourceSpan alias_span;
  std::string from_alias;
  std::string to_alias;
  std::string label;
  SourceSpan label_span;
  SourceSpan span;
};

struct GqlMergeOp {
  std::variant<GqlMergeNodeTarget, GqlMergeRelationshipTarget> target;
  std::vector<GqlSetOp> on_create;
  std::vector<GqlSetOp> on_match;
};

// One lowered write clause; the variant order follows GqlWriteClause.
struct GqlMutationOp {
  struct Create {
    std::vector<GqlCreatePattern> patterns;
    SourceSpan span;
  };
  struct Merge {
    GqlMergeOp merge;
  };
  struct Set {
    std::vector<GqlSetOp> items;
    SourceSpan span;
  };
  struct Remove {
    std::vector<GqlRemoveOp> items;
    SourceSpan span;
  };
  struct Delete {
    std::vector<GqlDeleteTarget> targets;
    bool detach = false;
    SourceSpan span;
  };
  std::variant<Create, Merge, Set, Remove, Delete> v;
};

// ---- the RETURN tail ----

struct GqlMutationReturnItem {
  std::string column;                // the AS alias, else the expression's text
  std::optional<std::string> alias;  // present for every item * produced
  GqlExpr expression;
  SourceSpan span;
  SourceSpan alias_span;
  SourceSpan expression_span;
};

struct GqlMutationReturn {
  struct None {};
  // RETURN *: the statement's aliases after all write clauses.
  struct Star {
    std::vector<std::string> aliases;
    SourceSpan star_span;
  };
  struct Items {
    std::vector<GqlMutationReturnItem> items;
  };
  std::variant<None, Star, Items> v;
};

// ---- the executable half ----

// A column group of the internal read. ElementId: "_gql_mut_id_{alias}"
// (id(alias)); PathIds: "_gql_mut_path_nodes_{alias}" and
// "_gql_mut_path_edges_{alias}" (nodeIds, edgeIds); Scalar:
// "_gql_mut_scalar_{alias}" (the alias itself); Slot: "_gql_mut_expr_{n}"
// (the slot's expression, computed by the read for each row).
struct GqlHiddenColumn {
  enum class Kind : uint8_t { ElementId = 0, PathIds = 1, Scalar = 2, Slot = 3 };
  Kind kind = Kind::ElementId;
  std::string alias;  // empty for Slot
  GqlAliasKind binding_kind = GqlAliasKind::Node;
  uint64_t slot = 0;  // Slot only
  std::vector<std::string> columns;
};

// The read a mutation runs first: the read prefix with its RETURN of the
// hidden columns (or of "_gql_mut_row", the literal 1, when none is
// needed), analysed and lowered like a read statement without a cursor and
// with the row cap max_mutation_rows + 1 (so that one row too many is
// seen). A graph-row target's query is also kept as a copy of its own.
struct GqlMutationRead {
  Box<GqlLoweredRead> lowered;
  std::optional<query::GraphRowQuery> graph_rows;
  std::vector<GqlHiddenColumn> hidden_columns;
  uint64_t max_rows = 0;
};

// The executable half (bindings, slots, write operations) is the query
// plan the executor runs; the rest is what the front end keeps for the
// internal read, RETURN and explain.
struct GqlMutationPlan : MutationPlan {
  GqlMutationStatement statement;
  std::optional<GqlAnalyzedQuery> read_prefix;
  // Binding order: read-prefix aliases, then those CREATE and MERGE
  // introduce, in clause order. Hidden aliases are not here.
  std::vector<std::string> aliases;
  std::vector<GqlMutationOp> operations;
  std::vector<std::string> parameter_names;  // ascending bytes, no duplicates
  GqlMutationReturn return_columns;
  GqlParamSpans parameter_spans;  // first reference of each parameter

  // Added by the read-prefix lowering: the syntax tree of each expression
  // slot, by slot number.
  std::vector<GqlExpr> expression_sources;
  std::optional<GqlMutationRead> read_target;
  std::vector<std::string> warnings;  // sorted, no duplicates
  // The result column names of the RETURN tail (empty without one).
  std::vector<std::string> result_columns;
};

// The three steps above. `statement` is moved into the plan.
Result<GqlMutationPlan> prepare_gql_mutation(GqlMutationStatement statement, const GqlParamMap& params,
                                             const GqlOptions& options);

// The first step: checks and lowers the write clauses and the RETURN tail
// and analyses the read prefix; the executable half stays empty.
Result<GqlMutationPlan> lower_gql_mutation(GqlMutationStatement statement, const GqlParamMap& params);

// The third step: slots, write_ops, the internal read, warnings and result
// columns.
Result<GqlMutationPlan> lower_gql_with_pipeline(GqlMutationPlan plan, const GqlParamMap& params,
                                                const GqlOptions& options);

// Every bare name an expression mentions, however deeply nested; EXISTS
// bodies are not looked into.
GqlNameSet gql_expr_names(const GqlExpr& e);

// A compact, deterministic text of a plan, one section per line:
// "aliases: ...", "bindings: ...", "ops: ...", "slots: ...", "graph: ...",
// "hidden: ...", "read: ...", "return: ...", "params: ...". For tests and
// diagnostics.
std::string gql_mutation_plan_debug_text(const GqlMutationPlan& plan);

}  // namespace velstrand::gql
