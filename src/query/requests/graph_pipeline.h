// The graph pipeline request as it exists before compilation:
// GraphPipelineQuery, its limits GraphPipelineOptions (their own header,
// with their defaults), the stage union GraphPipelineStage (Match 0,
// Project 1, ShortestPath 2, Call 3, Union 4) with its stage records. Two producers
// build it: the Python reader of query_graph_pipeline and the GQL lowering
// of multi-step reads. Plain owned values; copies are deep; a query tree is
// destroyed iteratively (graph_teardown.cc), whatever its nesting of Call,
// Union and EXISTS bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/api/edge_direction.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "core/prop_value.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_pipeline_options.h"

namespace velstrand::query {

// Match graph patterns against each incoming row.
struct GraphPipelineMatchStage {
  bool optional = false;
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphExpr> where_;
  std::optional<GraphExpr> optional_candidate_where;  // only with `optional`
  // No row binds the same edge in two of `pieces` (one GQL MATCH clause);
  // set by the GQL lowering only, never by a request dict.
  bool distinct_edges = false;
  // The patterns may fall into parts that share no node, whose rows join
  // as their product; set by the GQL lowering only, never by a request
  // dict, whose patterns must be connected.
  bool product_of_parts = false;
};

enum class GraphProjectKind : uint8_t { With = 0, Return = 1 };

// The WITH and RETURN step.
struct GraphProjectStage {
  GraphProjectKind kind = GraphProjectKind::Return;
  GraphReturn items;
  bool distinct = false;
  std::optional<GraphExpr> where_;
  std::vector<GraphOrderItem> order_by;
  std::optional<GraphExpr> skip;
  std::optional<GraphExpr> limit;
};

enum class GraphShortestPathMode : uint8_t { One = 0, All = 1 };

// Alias 0 (a node alias of an earlier stage), NodeId 1, NodeKey 2, Expr 3.
struct GraphShortestPathEndpoint {
  enum class Kind : uint8_t { Alias = 0, NodeId = 1, NodeKey = 2, Expr = 3 };
  struct NodeKey {
    std::string label;
    std::string key;
  };
  // Alternatives in Kind order.
  std::variant<std::string, uint64_t, NodeKey, GraphExpr> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

struct GraphShortestPathStage {
  bool optional = false;
  std::string output_path_alias;
  GraphShortestPathMode mode = GraphShortestPathMode::One;
  GraphShortestPathEndpoint from;
  GraphShortestPathEndpoint to;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::vector<std::string> edge_label_filter;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
  std::optional<std::string> weight_field;
  std::optional<double> max_cost;
  std::optional<uint64_t> max_paths;
};

struct GraphPipelineQuery;

struct GraphUnionStage {
  std::vector<GraphPipelineQuery> branches;
  bool all = false;  // UNION ALL keeps duplicates
};

enum class GraphPipelineStageTag : uint8_t { Match = 0, Project = 1, ShortestPath = 2, Call = 3, Union = 4 };

struct GraphPipelineStage {
  // Alternatives in tag order; Call holds a GraphSubqueryStage.
  std::variant<GraphPipelineMatchStage, GraphProjectStage, GraphShortestPathStage, GraphSubqueryStage,
               GraphUnionStage>
      v;

  GraphPipelineStageTag tag() const { return static_cast<GraphPipelineStageTag>(v.index()); }
};

struct GraphPipelineQuery {
  std::vector<GraphPipelineStage> stages;
  PropMap params;
  std::optional<int64_t> at_epoch;  // ms since the Unix epoch
  GraphPageRequest page;
  GraphOutputOptions output;
  GraphPipelineOptions options;

  GraphPipelineQuery() = default;
  GraphPipelineQuery(const GraphPipelineQuery&) = default;
  GraphPipelineQuery(GraphPipelineQuery&&) noexcept = default;
  GraphPipelineQuery& operator=(const GraphPipelineQuery&) = default;
  GraphPipelineQuery& operator=(GraphPipelineQuery&&) noexcept = default;
  ~GraphPipelineQuery();
};

}  // namespace velstrand::query
