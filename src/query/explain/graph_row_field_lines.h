// The "selected field" lines of a GQL graph-row explain: which record
// fields a set of property needs, a property selection or one return
// expression reads. They only append to `lines`, in the order of their
// input; nothing is sorted or de-duplicated here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_property_needs.h"

namespace velstrand::query {

// None adds nothing; All "{label}: {alias}.props[*]"; Keys one
// "{label}: {alias}.{key}" per key in list order.
void render_props_lines(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                        const PropertySelection& selection);
// The same under the label "output selected field".
void render_output_props_lines(std::vector<std::string>& lines, std::string_view alias,
                               const PropertySelection& selection);

// Map by map, each in key order: nodes (key, created_at, props, vectors and,
// with `include_vectors`, the whole-element line), edges (created_at,
// props), paths (node_ids, edge_ids), hidden edges, hidden paths. The
// start, end, nodes and edges parts of a path need add no line.
void render_property_needs_lines(std::vector<std::string>& lines, std::string_view label,
                                 const GraphPropertyNeeds& needs, bool include_vectors);

// The fields `expr` reads directly: node, edge and path fields, and the
// entity functions (id, labels, type, length, startNode, endNode, nodes,
// relationships) of a bare binding; the walk goes through lists, maps,
// aggregates, operators and CASE, but not into other function calls.
void render_expr_selected_fields(std::vector<std::string>& lines, const GraphExpr& expr);

// The output fields of one return item: those its expression reads
// directly, then, for a selected projection of a bare binding, one
// "output selected field: {alias}.{field}" per selected field in record
// order, and, for a bare binding output whole, its element line by the
// alias's kind in `schema`: "node element {} (vectors included|omitted)",
// "edge element {}" or "path element {}"; a scalar, hidden or unknown alias
// gets none.
void render_binding_field_lines(std::vector<std::string>& lines, const GraphBindingSchema& schema,
                                const GraphProjectItem& item, bool include_vectors);

}  // namespace velstrand::query
