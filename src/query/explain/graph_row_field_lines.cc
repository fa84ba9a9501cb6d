/*
 * Turns property needs, property selections and return expressions into explain text lines that
 * name what is read. render_property_needs_lines walks per-alias maps under a label given by the
 * caller, while render_binding_field_lines walks a return item's expression first and then, for a
 * bare binding, its projection. Both paths print property selections through render_props_lines.
 * They share nothing but the caller's `lines`, which is only appended to, so the order of the
 * calls is the order of the output.
 */
#include "query/explain/graph_row_field_lines.h"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace velstrand::query {

namespace {

// Vectors are a bit set, so a need with both bits adds both vector lines. The order is fixed: key,
// created_at, properties, dense, sparse, and last the whole-element line.
void render_node_need(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                      const GraphNodeNeed& need, bool include_vectors) {
  if (need.key) lines.push_back(fmt::format("{}: {}.key", label, alias));
  if (need.created_at) lines.push_back(fmt::format("{}: {}.created_at", label, alias));
  render_props_lines(lines, label, alias, need.props);
  const auto v = static_cast<uint8_t>(need.vectors);
  if (v & static_cast<uint8_t>(GraphVectorSelection::Dense)) {
    lines.push_back(fmt::format("{}: {}.dense_vector", label, alias));
  }
  if (v & static_cast<uint8_t>(GraphVectorSelection::Sparse)) {
    lines.push_back(fmt::format("{}: {}.sparse_vector", label, alias));
  }
  // Needs both a selected vector and the caller's flag. With `include_vectors` false the dense and
  // sparse lines above still appear.
  if (v != 0 && include_vectors) lines.push_back(fmt::format("{}: node element {} (vectors included)", label, alias));
}

// The line of an entity function over a bare binding, or nullptr.
const char* entity_function_field(FunctionId f) {
  // Type prints as "label", so type(e) is reported as reading e.label. The nullptr of the default
  // case makes the caller add no line.
  switch (f) {
    case FunctionId::Id: return "id";
    case FunctionId::Labels: return "labels";
    case FunctionId::Type: return "label";
    case FunctionId::Length: return "length";
    case FunctionId::StartNode: return "start_node";
    case FunctionId::EndNode: return "end_node";
    case FunctionId::Nodes: return "nodes";
    case FunctionId::Relationships: return "relationships";
    default: return nullptr;
  }
}

// render_expr_selected_fields spells the same text out in its own format strings, so a change of
// wording here has to be made there too.
constexpr std::string_view kOutputField = "output selected field";

using FieldList = std::initializer_list<std::pair<bool, std::string_view>>;

// One "output selected field: {alias}.{name}" per selected field, in order.
void push_fields(std::vector<std::string>& lines, std::string_view alias, FieldList fields) {
  // The list is read during the call and must not be kept: its backing array is a temporary of the
  // caller's expression.
  for (const auto& [selected, name] : fields) {
    if (selected) lines.push_back(fmt::format("{}: {}.{}", kOutputField, alias, name));
  }
}

void render_selected_node(std::vector<std::string>& lines, std::string_view alias,
                          const GraphSelectedNodeProjection& p) {
  // The fields go out in two batches because the property lines belong between key and weight.
  // With id, all properties and weight selected for n, the fields come out as n.id, n.props[*],
  // n.weight.
  push_fields(lines, alias, {{p.id, "id"}, {p.labels, "labels"}, {p.key, "key"}});
  render_output_props_lines(lines, alias, p.props);
  const auto v = static_cast<uint8_t>(p.vectors);
  push_fields(lines, alias,
              {{p.weight, "weight"},
               {p.created_at, "created_at"},
               {p.updated_at, "updated_at"},
               {(v & static_cast<uint8_t>(GraphVectorSelection::Dense)) != 0, "dense_vector"},
               {(v & static_cast<uint8_t>(GraphVectorSelection::Sparse)) != 0, "sparse_vector"}});
}

void render_selected_edge(std::vector<std::string>& lines, std::string_view alias,
                          const GraphSelectedEdgeProjection& p) {
  push_fields(lines, alias, {{p.id, "id"}, {p.from, "from"}, {p.to, "to"}, {p.label, "label"}});
  render_output_props_lines(lines, alias, p.props);
  push_fields(lines, alias,
              {{p.weight, "weight"},
               {p.created_at, "created_at"},
               {p.updated_at, "updated_at"},
               {p.valid_from, "valid_from"},
               {p.valid_to, "valid_to"}});
}

void render_selected_path(std::vector<std::string>& lines, std::string_view alias,
                          const GraphSelectedPathProjection& p) {
  // nodes and edges are optional sub-projections: only their presence is reported, not what is
  // selected inside them, and edges goes by the name "relationships".
  push_fields(lines, alias,
              {{p.node_ids, "node_ids"},
               {p.edge_ids, "edge_ids"},
               {p.nodes.has_value(), "nodes"},
               {p.edges.has_value(), "relationships"}});
}

void render_element_line(std::vector<std::string>& lines, const GraphBindingSchema& schema, std::string_view alias,
                         bool include_vectors) {
  // The alias's kind is looked up in the schema, and `include_vectors` changes the wording for
  // nodes only.
  switch (lookup_binding_alias(schema, alias).kind) {
    case GraphBindingKind::Node:
      lines.push_back(fmt::format("{}: node element {} ({})", kOutputField, alias,
                                  include_vectors ? "vectors included" : "vectors omitted"));
      return;
    case GraphBindingKind::Edge: lines.push_back(fmt::format("{}: edge element {}", kOutputField, alias)); return;
    case GraphBindingKind::Path: lines.push_back(fmt::format("{}: path element {}", kOutputField, alias)); return;
    default: return;
  }
}

}  // namespace

void render_binding_field_lines(std::vector<std::string>& lines, const GraphBindingSchema& schema,
                                const GraphProjectItem& item, bool include_vectors) {
  // Runs for every item, before the test for a bare binding. A bare binding gets no line from this
  // walk, so the lines added below do not repeat it.
  render_expr_selected_fields(lines, item.expr);
  const GraphExpr::Binding* binding = item.expr.as<GraphExpr::Binding>();
  if (binding == nullptr) return;
  const std::string& alias = binding->alias;
  switch (item.projection.kind()) {
    case GraphItemProjection::Kind::Auto:
    case GraphItemProjection::Kind::Element: render_element_line(lines, schema, alias, include_vectors); return;
    case GraphItemProjection::Kind::Selected:
      // std::get throws if the projection does not hold the selected form, so kind() has to agree
      // with the variant. Every alternative other than node and edge lands in the last branch,
      // which compiles only while it can be passed as a path projection.
      std::visit(
          [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, GraphSelectedNodeProjection>) {
              render_selected_node(lines, alias, p);
            } else if constexpr (std::is_same_v<T, GraphSelectedEdgeProjection>) {
              render_selected_edge(lines, alias, p);
            } else {
              render_selected_path(lines, alias, p);
            }
          },
          std::get<GraphSelectedProjection>(item.projection.v));
      return;
    case GraphItemProjection::Kind::IdOnly: return;
  }
}

void render_props_lines(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                        const PropertySelection& selection) {
  switch (selection.kind) {
    case PropertySelection::Kind::None: return;
    case PropertySelection::Kind::All: lines.push_back(fmt::format("{}: {}.props[*]", label, alias)); return;
    case PropertySelection::Kind::Keys:
      // Keys are printed as they stand, without quoting: key "a.b" of alias n gives "n.a.b". An
      // empty key list adds nothing.
      for (const std::string& k : selection.keys) lines.push_back(fmt::format("{}: {}.{}", label, alias, k));
      return;
  }
}

void render_output_props_lines(std::vector<std::string>& lines, std::string_view alias,
                               const PropertySelection& selection) {
  render_props_lines(lines, kOutputField, alias, selection);
}

void render_property_needs_lines(std::vector<std::string>& lines, std::string_view label,
                                 const GraphPropertyNeeds& needs, bool include_vectors) {
  for (const auto& [alias, need] : needs.nodes) render_node_need(lines, label, alias, need, include_vectors);
  for (const auto& [alias, need] : needs.edges) {
    if (need.created_at) lines.push_back(fmt::format("{}: {}.created_at", label, alias));
    render_props_lines(lines, label, alias, need.props);
  }
  for (const auto& [alias, need] : needs.paths) {
    if (need.node_ids) lines.push_back(fmt::format("{}: {}.node_ids", label, alias));
    if (need.edge_ids) lines.push_back(fmt::format("{}: {}.edge_ids", label, alias));
  }
  // Hidden edges have no alias, so one is made from the map's index: a selected key "since" at
  // index 2 prints as hidden_edge[2].since. The formatted string lives until the call returns,
  // which is long enough for the string_view parameter.
  for (const auto& [index, need] : needs.hidden_edges) {
    if (need.created_at) lines.push_back(fmt::format("{}: hidden_edge[{}].created_at", label, index));
    render_props_lines(lines, label, fmt::format("hidden_edge[{}]", index), need.props);
  }
  for (const auto& [index, need] : needs.hidden_paths) {
    if (need.node_ids) lines.push_back(fmt::format("{}: hidden_path[{}].node_ids", label, index));
    if (need.edge_ids) lines.push_back(fmt::format("{}: hidden_path[{}].edge_ids", label, index));
  }
}

void render_expr_selected_fields(std::vector<std::string>& lines, const GraphExpr& expr) {
  // An expression kind without a branch, a bare binding among them, adds no line and raises no
  // compile error. A new kind that holds sub-expressions needs its own branch before their fields
  // show up.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GraphExpr::NodeField>) {
          lines.push_back(fmt::format("output selected field: {}.{}", n.alias, graph_node_field_name(n.field)));
        } else if constexpr (std::is_same_v<T, GraphExpr::EdgeField>) {
          lines.push_back(fmt::format("output selected field: {}.{}", n.alias, graph_edge_field_name(n.field)));
        } else if constexpr (std::is_same_v<T, GraphExpr::PathField>) {
          lines.push_back(fmt::format("output selected field: {}.{}", n.alias, graph_path_field_name(n.field)));
        } else if constexpr (std::is_same_v<T, GraphExpr::Function>) {
          const char* field = entity_function_field(n.id);
          // The emptiness test guards front(), and only the first argument is looked at. The
          // `template` keyword is needed because the type of `n` depends on the lambda's
          // parameter.
          const GraphExpr::Binding* b = n.args.empty() ? nullptr : n.args.front().template as<GraphExpr::Binding>();
          if (field != nullptr && b != nullptr) {
            lines.push_back(fmt::format("output selected field: {}.{}", b->alias, field));
          }
        } else if constexpr (std::is_same_v<T, GraphExpr::List>) {
          for (const GraphExpr& item : n.items) render_expr_selected_fields(lines, item);
        } else if constexpr (std::is_same_v<T, GraphExpr::Map>) {
          for (const auto& [key, value] : n.entries) render_expr_selected_fields(lines, value);
        } else if constexpr (std::is_same_v<T, GraphExpr::AggregateCall>) {
          // The argument may be absent, in which case the call adds nothing.
          if (n.arg) render_expr_selected_fields(lines, *n.arg);
        } else if constexpr (std::is_same_v<T, GraphExpr::Unary> || std::is_same_v<T, GraphExpr::IsNull> ||
                             std::is_same_v<T, GraphExpr::IsNotNull>) {
          // These operands, and both sides of a binary below, are dereferenced untested, so an
          // expression must have them set.
          render_expr_selected_fields(lines, *n.expr);
        } else if constexpr (std::is_same_v<T, GraphExpr::Binary>) {
          render_expr_selected_fields(lines, *n.left);
          render_expr_selected_fields(lines, *n.right);
        } else if constexpr (std::is_same_v<T, GraphExpr::Case>) {
          // Follows the written order of CASE: operand, each when with its then, and else. Only
          // the operand and the else part may be absent.
          if (n.operand) render_expr_selected_fields(lines, *n.operand);
          for (const GraphCaseBranch& b : n.branches) {
            render_expr_selected_fields(lines, b.when);
            render_expr_selected_fields(lines, b.then);
          }
          if (n.else_expr) render_expr_selected_fields(lines, *n.else_expr);
        }
      },
      expr.node);
}

}  // namespace velstrand::query
