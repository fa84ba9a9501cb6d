// The part of a mutation statement's plan that its executor runs: what each
// alias is bound to, the value expressions numbered into slots, and the
// write operations referring to slots. The GQL front end lowers a bound
// mutation statement into it (with the syntax-level half of its own beside
// it); nothing here refers to the syntax tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "util/engine_error.h"

namespace velstrand::query {

enum class GqlAliasOrigin : uint8_t { ReadPrefix = 0, Created = 1, Merged = 2 };

// What one alias of a mutation statement is bound to. `optional` is true
// for an alias of an OPTIONAL MATCH of the read prefix (null in some rows).
struct GqlMutationBinding {
  std::string name;
  SourceSpan span;
  bool optional = false;
  GqlAliasOrigin origin = GqlAliasOrigin::ReadPrefix;
  GqlAliasKind kind = GqlAliasKind::Node;
};

using GqlMutationBindings = std::map<std::string, GqlMutationBinding, std::less<>>;

// The binding of alias `name`; null when the statement has none.
inline const GqlMutationBinding* find_mutation_binding(const GqlMutationBindings& bindings, std::string_view name) {
  auto it = bindings.find(name);
  return it == bindings.end() ? nullptr : &it->second;
}
// Bound by a CREATE or MERGE of the statement, not by its read prefix.
inline bool is_statement_created(const GqlMutationBinding& b) { return b.origin != GqlAliasOrigin::ReadPrefix; }

// A metadata function a SET item assigns; the same order as the front
// end's metadata functions.
enum class MutationMetadataField : uint8_t { Id = 0, ElementKey, Weight, CreatedAt, UpdatedAt, ValidFrom, ValidTo };

// 0 "elementKey", 1 "weight", 2 "validFrom", 3 "validTo"; byte-wise and
// case-sensitive, so any other spelling is a plain property key.
std::optional<uint8_t> element_metadata_key(std::string_view key);

// One value expression of the write operations, numbered from 0 in
// statement order. `write_bound`: it names an alias this statement's CREATE
// or MERGE binds, so it can only be computed while the writes run; `names`
// are the bare names it mentions (the read-prefix elements among them are
// read before the first clause).
//
// A slot the executor computes itself (write-bound, or one naming no alias)
// carries `bound`: `lowered` with the parameters in place, bound to the
// plan's binding schema; or, when that binding failed, the failure, which
// the first evaluation reports (a statement that evaluates nothing does not
// fail).
//
// `reads` is what `bound` reads of the node and edge aliases, so that its
// evaluation converts no more of an element than that.
struct GqlElementReads {
  query::SlotRef slot;
  // The element as a value (it stands bare somewhere in the expression):
  // every property.
  bool whole = false;
  // Otherwise the properties read by key; ascending, distinct.
  std::vector<std::string> keys;
};

struct GqlExpressionSlot {
  uint64_t number = 0;
  query::GraphExpr lowered;  // over every alias of the statement
  SourceSpan span;
  bool write_bound = false;
  std::vector<std::string> names;
  std::optional<query::BoundGraphExpr> bound;
  std::optional<EngineError> bind_error;
  std::vector<GqlElementReads> reads;  // ascending slot
};

// The operations with every value expression replaced by its slot number.
struct GqlWriteOp {
  struct CreateNode {
    std::string alias;
    std::vector<std::string> labels;
    std::map<std::string, uint64_t> properties;  // key -> slot; a repeated key keeps its last slot
    bool create = true;
  };
  struct CreateRelationship {
    std::string from_alias;
    std::string to_alias;
    std::string label;
    std::map<std::string, uint64_t> properties;
    std::optional<std::string> alias;
  };
  struct CreatePattern {
    std::vector<CreateNode> nodes;
    std::vector<CreateRelationship> relationships;
  };
  struct SetItem {
    struct Property {
      std::string alias;
      std::string key;
      uint64_t slot = 0;
      GqlAliasKind kind = GqlAliasKind::Node;
    };
    // `function` is the metadata function's name as its refusals spell it.
    struct Metadata {
      std::string alias;
      uint64_t slot = 0;
      GqlAliasKind kind = GqlAliasKind::Node;
      MutationMetadataField field = MutationMetadataField::Weight;
      std::string_view function;
    };
    struct MergeMap {
      std::string alias;
      uint64_t slot = 0;
      GqlAliasKind kind = GqlAliasKind::Node;
    };
    struct Label {
      std::string alias;
      std::string label;
    };
    std::variant<Property, Metadata, MergeMap, Label> v;
  };
  struct RemoveItem {
    struct Label {
      std::string alias;
      std::string label;
    };
    struct Property {
      std::string alias;
      std::string key;
      GqlAliasKind kind = GqlAliasKind::Node;
    };
    std::variant<Label, Property> v;
  };
  struct DeleteTarget {
    std::string alias;
    GqlAliasKind kind = GqlAliasKind::Node;
  };
  struct Create {
    std::vector<CreatePattern> patterns;
  };
  struct MergeNode {
    std::string alias;
    std::string label;
    uint64_t identity_slot;
  };
  struct MergeRelationship {
    std::string alias;
    std::string from_alias;
    std::string to_alias;
    std::string label;
  };
  struct Merge {
    std::vector<SetItem> on_create;
    std::vector<SetItem> on_match;
    std::variant<MergeNode, MergeRelationship> target;
  };
  struct Set {
    std::vector<SetItem> items;
  };
  struct Remove {
    std::vector<RemoveItem> items;
  };
  struct Delete {
    bool detach = false;
    std::vector<DeleteTarget> targets;
  };
  std::variant<Create, Merge, Set, Remove, Delete> v;
};

// What the executor runs. Binding order of `bindings`: read-prefix aliases,
// then those CREATE and MERGE introduce; hidden aliases are not there.
struct MutationPlan {
  GqlMutationBindings bindings;
  // A slot per alias of `bindings`, each nullable: the rows the executor
  // evaluates slots over.
  query::GraphBindingSchema schema;
  std::vector<GqlExpressionSlot> expressions;
  std::vector<GqlWriteOp> write_ops;
};

}  // namespace velstrand::query
