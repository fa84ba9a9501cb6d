// The pattern types of graph-row queries and pipeline Match stages: node
// patterns with their id, key, label and filter constraints, and the pieces
// that join node aliases (one-hop edges, variable-length paths, optional
// groups). The node and edge predicates are the filter tree of node and edge
// queries (query/expr/filter_expr.h) and the label filter that of label
// listings (engine/read/read_listings.h: labels, mode Any 0 / All 1).
//
// Plain owned values; copies are deep. A piece tree is destroyed
// iteratively (graph_teardown.cc), whatever its depth of optional groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records.h"
#include "engine/access/read_entries.h"
#include "engine/api/edge_direction.h"
#include "query/expr/filter_expr.h"
#include "query/expr/graph_expr.h"

namespace velstrand::query {

// The node whose key under `label` is `key`.
struct NodeKeyQuery {
  std::string label;
  std::string key;
  bool operator==(const NodeKeyQuery&) const = default;
};

// One node alias and its constraints; empty lists constrain nothing.
struct GraphNodePattern {
  std::string alias;
  std::optional<NodeLabelFilter> label_filter;
  std::vector<NodeId> ids;
  std::vector<NodeKeyQuery> keys;
  std::optional<NodeFilter> filter;
};

// One edge between two node aliases; `direction` is relative to
// `from_alias`; an empty `label_filter` allows every label.
struct GraphEdgePattern {
  std::optional<std::string> alias;
  std::string from_alias;
  std::string to_alias;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::vector<std::string> label_filter;
  std::optional<EdgeFilter> filter;
};

// A path of min_hops to max_hops edges; `edge_alias` names the single edge
// of a 1..1 pattern.
struct GraphVariableLengthPattern {
  std::optional<std::string> path_alias;
  std::optional<std::string> edge_alias;
  std::string from_alias;
  std::string to_alias;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::vector<std::string> label_filter;
  std::optional<EdgeFilter> filter;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
};

struct GraphPatternPiece;

// Pieces matched optionally (left-outer), with their own predicate.
struct GraphOptionalGroup {
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphExpr> where_;
};

enum class GraphPatternPieceTag : uint8_t { Edge = 0, Optional = 1, VariableLength = 2 };

struct GraphPatternPiece {
  // Alternatives in tag order.
  std::variant<GraphEdgePattern, GraphOptionalGroup, GraphVariableLengthPattern> v;

  GraphPatternPiece() = default;
  GraphPatternPiece(GraphEdgePattern e) : v(std::move(e)) {}             // NOLINT: implicit
  GraphPatternPiece(GraphOptionalGroup g) : v(std::move(g)) {}           // NOLINT: implicit
  GraphPatternPiece(GraphVariableLengthPattern p) : v(std::move(p)) {}   // NOLINT: implicit
  GraphPatternPiece(const GraphPatternPiece&) = default;
  GraphPatternPiece(GraphPatternPiece&&) noexcept = default;
  GraphPatternPiece& operator=(const GraphPatternPiece&) = default;
  GraphPatternPiece& operator=(GraphPatternPiece&&) noexcept = default;
  ~GraphPatternPiece();

  GraphPatternPieceTag tag() const { return static_cast<GraphPatternPieceTag>(v.index()); }
  const GraphEdgePattern* edge() const { return std::get_if<GraphEdgePattern>(&v); }
  const GraphOptionalGroup* optional() const { return std::get_if<GraphOptionalGroup>(&v); }
  const GraphVariableLengthPattern* variable_length() const {
    return std::get_if<GraphVariableLengthPattern>(&v);
  }
  GraphEdgePattern* edge() { return std::get_if<GraphEdgePattern>(&v); }
  GraphOptionalGroup* optional() { return std::get_if<GraphOptionalGroup>(&v); }
  GraphVariableLengthPattern* variable_length() { return std::get_if<GraphVariableLengthPattern>(&v); }
};

}  // namespace velstrand::query
