// ResolvedGraphRowQuery: a normalized graph-row query bound to one read
// view, the form that graph-row planning, execution and explain share. Node
// patterns carry their normalized node queries; every fixed edge piece is a
// ResolvedEdgePattern with its label ids, normalized filter and binding
// slots; the execution order of a piece list is a list of runtime pieces
// (barriers of required edge segments, fixed path compositions, optional
// groups with their own lowered query, variable-length paths).
//
// Plain owned values built once per resolution (graph_row_lowering.h);
// nothing in them refers to the view. An optional group owns its lowered
// query, so a copy is deep; groups nest at most kMaxRequestNesting levels,
// which bounds the recursion of copies and destruction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/labels.h"
#include "core/records.h"
#include "engine/api/edge_direction.h"
#include "query/expr/filter_expr.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_box.h"
#include "query/expr/plan_warning.h"
#include "query/requests/graph_property_needs.h"
#include "query/requests/node_query.h"

namespace velstrand::query {

// One slot of the query's binding schema: its index within its kind and
// its kind. Ordered by kind, then index; every set and sorted list of slots
// below uses that order.
using BindingSlotRef = SlotRef;

// Node alias to its position in ResolvedGraphRowQuery::nodes.
using GraphNodeIndex = std::map<std::string, uint64_t, std::less<>>;

// Piece index (within one piece list) to the position of its record in
// ResolvedGraphRowQuery::edges.
using GraphPieceEdgeIndex = std::map<uint64_t, uint64_t>;

struct ResolvedNodePattern {
  NormalizedNodeQuery query;
  std::string alias;
  BindingSlotRef slot;  // kind Node
};

// One fixed edge piece ready for planning. Exactly one of `edge_slot` (an
// aliased edge) and `hidden_slot` (an anonymous one) is present.
struct ResolvedEdgePattern {
  EdgeFilter filter;  // normalized; AlwaysTrue without a piece filter
  std::string from_alias;
  std::string to_alias;
  std::vector<EdgeId> edge_ids;  // bound to the alias; ascending, unique
  std::vector<PlanWarning> warnings;  // of the label resolution
  std::optional<std::string> alias;
  // Absent: any label. Present and empty: no label is known, no edge
  // matches. Otherwise the known ids, ascending, unique.
  std::optional<std::vector<LabelId>> label_ids;
  BindingSlotRef from_slot;
  BindingSlotRef to_slot;
  std::optional<BindingSlotRef> edge_slot;
  std::optional<BindingSlotRef> hidden_slot;
  EdgeDirection direction = EdgeDirection::Outgoing;
};

// The kind of a piece lowered between two segments.
enum class GraphPrecedingPieceKind : uint8_t { Optional = 0, VariableLength = 1 };

struct GraphPrecedingPiece {
  uint64_t piece_index = 0;
  GraphPrecedingPieceKind kind = GraphPrecedingPieceKind::Optional;
  bool operator==(const GraphPrecedingPiece&) const = default;
};

// A run of consecutive fixed edges of one piece list; for a product of parts
// (NormalizedGraphRowQuery::product_of_parts), one part of a top-level run.
struct RequiredEdgeSegment {
  std::vector<uint64_t> edges;  // positions in `edges`, piece order; never empty
  // The optional and variable-length pieces lowered after the previous
  // segment closed and before this one's first edge, in piece order.
  std::vector<GraphPrecedingPiece> preceding_pieces;
};

struct RequiredSegmentBarrier {
  uint64_t segment = 0;  // position in `required_segments`
};

// An edge slot of a fixed path: the edge's alias slot (hidden false) or its
// hidden occurrence slot (hidden true).
struct FixedPathEdgeSlot {
  bool hidden = false;
  BindingSlotRef slot;
  bool operator==(const FixedPathEdgeSlot&) const = default;
};

struct FixedPathComposeRuntime {
  std::string path_alias;
  std::vector<BindingSlotRef> node_slots;  // path order
  std::vector<FixedPathEdgeSlot> edge_slots;  // path order
  BindingSlotRef path_slot;
};

struct VariableLengthPathRuntime {
  EdgeFilter filter;  // normalized; AlwaysTrue without a piece filter
  std::string from_alias;
  std::string to_alias;
  std::vector<EdgeId> edge_ids;  // bound to edge_alias; ascending, unique
  std::vector<PlanWarning> warnings;
  std::optional<std::string> path_alias;
  std::optional<std::string> edge_alias;
  std::optional<std::vector<LabelId>> label_ids;  // as for ResolvedEdgePattern
  BindingSlotRef from_slot;
  BindingSlotRef to_slot;
  std::optional<BindingSlotRef> path_slot;
  std::optional<BindingSlotRef> edge_slot;
  std::optional<BindingSlotRef> hidden_slot;  // with neither alias only
  uint64_t piece_index = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
  // Each distinct end is bound once, with the first trail to it, found by a
  // reachability walk instead of every trail (graph_row_lowering.h says
  // when).
  bool distinct_ends = false;
};

struct ResolvedGraphRowQuery;

struct OptionalApplyRuntime {
  std::vector<BindingSlotRef> introduced_slots;  // bound inside, not before; sorted
  std::vector<BindingSlotRef> correlated_slots;  // bound before and referenced; sorted
  std::vector<BindingSlotRef> outer_bound_slots;  // bound when the group is reached; sorted
  std::optional<BoundGraphExpr> predicate;
  GraphBox<ResolvedGraphRowQuery> group;  // always set
  uint64_t piece_index = 0;
  uint64_t group_piece_count = 0;
  GraphPropertyNeeds predicate_needs;  // residual group; empty without predicate
  bool has_predicate = false;
};

enum class GraphRowRuntimePieceTag : uint8_t {
  RequiredSegmentBarrier = 0,
  FixedPathCompose = 1,
  OptionalApply = 2,
  VariableLengthPath = 3,
};

struct GraphRowRuntimePiece {
  // Alternatives in tag order.
  std::variant<RequiredSegmentBarrier, FixedPathComposeRuntime, OptionalApplyRuntime, VariableLengthPathRuntime> v;

  GraphRowRuntimePieceTag tag() const { return static_cast<GraphRowRuntimePieceTag>(v.index()); }
  const RequiredSegmentBarrier* barrier() const { return std::get_if<RequiredSegmentBarrier>(&v); }
  const FixedPathComposeRuntime* fixed_path() const { return std::get_if<FixedPathComposeRuntime>(&v); }
  const OptionalApplyRuntime* optional() const { return std::get_if<OptionalApplyRuntime>(&v); }
  const VariableLengthPathRuntime* variable_length() const { return std::get_if<VariableLengthPathRuntime>(&v); }
};

// The lowered form of one piece list: the query's top level or one
// optional group (which holds its own copies of `nodes` and `node_index`).
struct ResolvedGraphRowQuery {
  std::vector<ResolvedNodePattern> nodes;  // every node pattern of the query
  std::vector<ResolvedEdgePattern> edges;  // the Edge pieces of this list, piece order
  std::vector<RequiredEdgeSegment> required_segments;
  std::vector<GraphRowRuntimePiece> pieces;  // execution order
  std::vector<PlanWarning> warnings;  // each once, in order of first appearance
  GraphNodeIndex node_index;
  // The node patterns (positions in `nodes`, ascending) whose slots every
  // incoming row of this list binds already: the query's incoming slots,
  // or the dependency slots of a correlated group, whose seed rows carry
  // them. Such an alias anchors a segment by the ids the rows hold.
  std::vector<uint64_t> seeded_nodes;
  // One entry per edge-distinct group of this list: the slots its pieces
  // bind their edges in (an edge, path or hidden occurrence slot each).
  std::vector<std::vector<BindingSlotRef>> distinct_edge_slots;

  bool seeded(uint64_t node) const {
    return std::binary_search(seeded_nodes.begin(), seeded_nodes.end(), node);
  }
};

}  // namespace velstrand::query
