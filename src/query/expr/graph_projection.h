// The projection types of graph-row queries and pipeline Project stages:
// which columns a RETURN or WITH step produces (GraphReturn of
// GraphProjectItem), how node, edge and path values are materialized
// (GraphItemProjection and the selected projections), the ordering items,
// and PropertySelection, which also records the property needs of an alias
// during normalization. Plain owned values; deep copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/expr/graph_expr.h"

namespace velstrand::query {

enum class GraphOrderDirection : uint8_t { Asc = 0, Desc = 1 };
// The graph-row records call the direction by this name.
using GraphSortDirection = GraphOrderDirection;

struct GraphOrderItem {
  GraphExpr expr;
  GraphOrderDirection direction = GraphOrderDirection::Asc;
  bool operator==(const GraphOrderItem&) const = default;
};

struct PropertySelection {
  enum class Kind : uint8_t { None = 0, Keys = 1, All = 2 };
  Kind kind = Kind::None;
  std::vector<std::string> keys;  // Keys only

  static PropertySelection none() { return {}; }
  static PropertySelection of_keys(std::vector<std::string> k) { return {Kind::Keys, std::move(k)}; }
  static PropertySelection all() { return {Kind::All, {}}; }
  bool operator==(const PropertySelection&) const = default;
};

// Which vectors of a node are output (a two-bit set: Dense 1, Sparse 2).
enum class GraphVectorSelection : uint8_t { None = 0, Dense = 1, Sparse = 2, Both = 3 };

struct GraphSelectedNodeProjection {
  bool id = false;
  bool labels = false;
  bool key = false;
  PropertySelection props;
  bool weight = false;
  bool created_at = false;
  bool updated_at = false;
  GraphVectorSelection vectors = GraphVectorSelection::None;
  bool operator==(const GraphSelectedNodeProjection&) const = default;
};

struct GraphSelectedEdgeProjection {
  bool id = false;
  bool from = false;
  bool to = false;
  bool label = false;
  PropertySelection props;
  bool weight = false;
  bool created_at = false;
  bool updated_at = false;
  bool valid_from = false;
  bool valid_to = false;
  bool operator==(const GraphSelectedEdgeProjection&) const = default;
};

struct GraphSelectedPathProjection {
  bool node_ids = false;
  bool edge_ids = false;
  std::optional<GraphSelectedNodeProjection> nodes;  // applied to every node of the path
  std::optional<GraphSelectedEdgeProjection> edges;  // applied to every edge
  bool operator==(const GraphSelectedPathProjection&) const = default;
};

// Variants Node 0, Edge 1, Path 2.
using GraphSelectedProjection =
    std::variant<GraphSelectedNodeProjection, GraphSelectedEdgeProjection, GraphSelectedPathProjection>;

enum class GraphElementDetail : uint8_t { IdOnly = 0, Compact = 1, Full = 2 };
// The graph-row records call the detail by this name.
using GraphElementMode = GraphElementDetail;

struct GraphItemProjection {
  enum class Kind : uint8_t { Auto = 0, IdOnly = 1, Element = 2, Selected = 3 };
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct IdOnly {
    bool operator==(const IdOnly&) const = default;
  };
  // Alternatives in Kind order.
  std::variant<Auto, IdOnly, GraphElementDetail, GraphSelectedProjection> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  static GraphItemProjection auto_mode() { return {}; }
  static GraphItemProjection id_only() { return {IdOnly{}}; }
  static GraphItemProjection element(GraphElementDetail d) { return {d}; }
  static GraphItemProjection selected(GraphSelectedProjection p) { return {std::move(p)}; }
  bool operator==(const GraphItemProjection&) const = default;
};

// One output column.
struct GraphProjectItem {
  GraphExpr expr;
  std::optional<std::string> alias;  // the column name
  GraphItemProjection projection;
  bool operator==(const GraphProjectItem&) const = default;
};

// Star: every visible alias. Items: the listed columns.
struct GraphReturn {
  enum class Kind : uint8_t { Star = 0, Items = 1 };
  Kind kind = Kind::Star;
  std::vector<GraphProjectItem> items;  // Items only

  static GraphReturn star() { return {}; }
  static GraphReturn of_items(std::vector<GraphProjectItem> items) { return {Kind::Items, std::move(items)}; }
  bool is_star() const { return kind == Kind::Star; }
  bool operator==(const GraphReturn&) const = default;
};

// The kind of an alias in GQL analysis and mutations; its debug text is
// the bare variant name ("Node").
enum class GqlAliasKind : uint8_t { Node = 0, Edge = 1, Path = 2, Scalar = 3 };

}  // namespace velstrand::query
