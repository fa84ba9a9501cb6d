// The one-line debug text of every graph request type: pipeline requests,
// patterns and their node and edge filters, expressions, projections,
// graph-row requests. It reaches users (GQL mutation explain prints
// expressions with it; aggregate labels are built from it), so its form is
// fixed:
//   Binary { left: Property { alias: "n", key: "age" }, op: Gt, right: Param("min") }
// A record or a variant with named fields prints as its name and
// { name: value, ... }; a tuple variant as Name(payload); a variant without
// payload as its name. Strings are double-quoted with backslash escapes
// (\", \\, \n, \r, \t, \0, other control characters as \u{hex}); floats in
// the shortest form that reads back (1.0, 0.25, 1e16, 2.5e-7, NaN, inf);
// optional values as Some(v) or None; vectors as [a, b]; maps as {k: v} in
// key order. Property values print by the same rules (Int(5), Array([..])).
//
// The writer keeps an explicit stack instead of recursing, so any depth of
// tree prints (one line, however long).
#pragma once

#include <string>
#include <string_view>

#include "core/prop_value.h"
#include "query/expr/filter_expr.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_row_query.h"

namespace velstrand::query {

std::string graph_debug_text(const GraphExpr& e);
std::string graph_debug_text(const GraphCaseBranch& b);
std::string graph_debug_text(const GraphOrderItem& i);
std::string graph_debug_text(const GraphProjectItem& i);
std::string graph_debug_text(const GraphReturn& r);
std::string graph_debug_text(const GraphItemProjection& p);
std::string graph_debug_text(const GraphSelectedProjection& p);
std::string graph_debug_text(const GraphSelectedNodeProjection& p);
std::string graph_debug_text(const GraphSelectedEdgeProjection& p);
std::string graph_debug_text(const GraphSelectedPathProjection& p);
std::string graph_debug_text(const PropertySelection& s);
std::string graph_debug_text(const NodeKeyQuery& k);
std::string graph_debug_text(const NodeLabelFilter& f);
std::string graph_debug_text(const GraphNodePattern& n);
std::string graph_debug_text(const GraphEdgePattern& e);
std::string graph_debug_text(const GraphVariableLengthPattern& p);
std::string graph_debug_text(const GraphOptionalGroup& g);
std::string graph_debug_text(const GraphPatternPiece& p);
std::string graph_debug_text(const GraphPageRequest& p);
std::string graph_debug_text(const GraphOutputOptions& o);
std::string graph_debug_text(const GraphPipelineOptions& o);
std::string graph_debug_text(const GraphPipelineMatchStage& s);
std::string graph_debug_text(const GraphProjectStage& s);
std::string graph_debug_text(const GraphShortestPathEndpoint& e);
std::string graph_debug_text(const GraphShortestPathStage& s);
std::string graph_debug_text(const GraphSubqueryStage& s);
std::string graph_debug_text(const GraphUnionStage& s);
std::string graph_debug_text(const GraphPipelineStage& s);
std::string graph_debug_text(const GraphPipelineQuery& q);
std::string graph_debug_text(const GraphRowOptions& o);
std::string graph_debug_text(const GraphRowQuery& q);
std::string graph_debug_text(const GraphFixedPathScope& s);
// A bound expression, in the same form with slots in place of aliases:
//   Binary { left: Property { slot: SlotRef { index: 0, kind: Node }, key: "age" }, op: Gt, right: Int(3) }
std::string graph_debug_text(const BoundGraphExpr& e);

// A filter tree in the variant form of its side: the node tree has the key
// leaves and a four-field WeightRange, the edge tree the validity leaves and
// a two-field WeightRange.
std::string graph_node_filter_debug_text(const NodeFilter& f);
std::string graph_edge_filter_debug_text(const EdgeFilter& f);
std::string graph_prop_value_debug_text(const PropValue& v);
// A request parameter's value: as a property value, but an array prints as
// List([...]), at every level.
std::string graph_param_debug_text(const PropValue& v);

// The variant names of the enumerations ("Gt", "StartNode", "Outgoing").
std::string_view graph_enum_name(GraphNodeField f);
std::string_view graph_enum_name(GraphEdgeField f);
std::string_view graph_enum_name(GraphPathField f);
std::string_view graph_enum_name(FunctionId f);
std::string_view graph_enum_name(GraphAggregateFunction f);
std::string_view graph_enum_name(GraphUnaryOp op);
std::string_view graph_enum_name(GraphBinaryOp op);
std::string_view graph_enum_name(GraphOrderDirection d);
std::string_view graph_enum_name(GraphElementDetail d);
std::string_view graph_enum_name(GraphVectorSelection v);
std::string_view graph_enum_name(GraphOutputMode m);
std::string_view graph_enum_name(GraphProjectKind k);
std::string_view graph_enum_name(GraphShortestPathMode m);
std::string_view graph_enum_name(EdgeDirection d);
std::string_view graph_enum_name(NodeLabelFilterMode m);
std::string_view graph_enum_name(GqlAliasKind k);

// The pieces of the form, for other debug texts that follow it.
std::string graph_debug_quoted(std::string_view text);
std::string graph_debug_float(double d);
std::string graph_debug_float(float f);

}  // namespace velstrand::query
