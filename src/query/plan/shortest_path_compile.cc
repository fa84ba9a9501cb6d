// ShortestPath stage compilation: the output alias and the hop bounds,
// the path cap of mode All, the path slot added to a copy of the incoming
// schema, then both endpoints resolved against the incoming schema (so the
// stage's own path alias is not an endpoint) and the pipeline parameters.
#include <algorithm>

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "query/plan/pipeline_stages.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::query {

namespace {

// Reduces an endpoint to a constant node ID, a label and key lookup, or a slot read from each
// incoming row. Whether a constant node exists is not checked here.
Result<CompiledShortestPathEndpoint> compile_endpoint(const GraphShortestPathEndpoint& endpoint,
                                                      const GraphBindingSchema& current, const PropMap& params) {
  using Endpoint = CompiledShortestPathEndpoint;
  switch (endpoint.kind()) {
    case GraphShortestPathEndpoint::Kind::NodeId: return Endpoint{std::get<uint64_t>(endpoint.v)};
    case GraphShortestPathEndpoint::Kind::NodeKey: {
      const auto& k = std::get<GraphShortestPathEndpoint::NodeKey>(endpoint.v);
      if (k.label.empty() || k.key.empty()) {
        return Err(invalid("GraphShortestPathStage NodeKey endpoints require non-empty label and key"));
      }
      return Endpoint{NodeKeyQuery{k.label, k.key}};
    }
    case GraphShortestPathEndpoint::Kind::Expr: {
      const GraphExpr v = VS_TRY(validate_graph_expr(std::get<GraphExpr>(endpoint.v), params));
      // A parameter holding 7 gives node ID 7. A negative integer fails this test, is not unsigned
      // either, and so ends in the error below, as do strings and other values.
      if (const auto* i = v.as<GraphExpr::Int>(); i && i->value >= 0) {
        return Endpoint{static_cast<uint64_t>(i->value)};
      }
      if (const auto* u = v.as<GraphExpr::UInt>()) return Endpoint{u->value};
      return Err(invalid("GraphShortestPathStage expression endpoints must resolve to constant node IDs"));
    }
    // Handled after the switch. It is the only kind that gets there, which is what makes the
    // string access below valid.
    case GraphShortestPathEndpoint::Kind::Alias: break;
  }
  const std::string& alias = std::get<std::string>(endpoint.v);
  VS_TRY(reject_reserved_alias(alias, "shortest-path endpoint alias"));
  const SlotRef ref = lookup_binding_alias(current, alias);
  if (ref.kind == GraphBindingKind::NoSlot) {
    return Err(invalid(
        fmt::format("GraphShortestPathStage endpoint alias '{}' is not available in pipeline scope", alias)));
  }
  const GraphBindingSlot* entry = binding_entry_for_slot(current, ref);
  if (!entry) return Err(invalid(fmt::format("GraphShortestPathStage endpoint alias '{}' slot is missing", alias)));
  // The alias must be bound to a node. A scalar slot is refused even if it holds a number that
  // could be a node ID.
  if (entry->kind != GraphBindingKind::Node) {
    return Err(invalid(fmt::format("GraphShortestPathStage endpoint alias '{}' must be a node alias", alias)));
  }
  return Endpoint{Endpoint::Slot{alias, ref}};
}

}  // namespace

Result<CompiledShortestPathStage> compile_shortest_path_stage(const GraphShortestPathStage& stage,
                                                              const GraphBindingSchema& current,
                                                              const GraphPipelineQuery& query) {
  const GraphPipelineOptions& o = query.options;
  VS_TRY(reject_reserved_alias(stage.output_path_alias, "shortest-path alias"));
  // Equal bounds are allowed and ask for one exact length, such as 3 to 3 hops.
  if (stage.min_hops > stage.max_hops) {
    return Err(invalid(
        fmt::format("GraphShortestPathStage min_hops {} exceeds max_hops {}", stage.min_hops, stage.max_hops)));
  }
  if (stage.max_hops > o.max_path_hops) {
    return Err(invalid(
        fmt::format("GraphShortestPathStage max_hops {} exceeds max_path_hops {}", stage.max_hops, o.max_path_hops)));
  }
  // The stage's own cap takes precedence over the query option, so an explicit 0 is refused even
  // when the option is positive. An unset cap is refused only when the option is 0. Other modes
  // skip this test.
  if (stage.mode == GraphShortestPathMode::All && stage.max_paths.value_or(o.max_paths_per_start) == 0) {
    return Err(invalid("GraphShortestPathStage max_paths must be greater than zero"));
  }
  CompiledShortestPathStage c;
  c.output_schema = current;
  // Added to the copy, leaving `current` unchanged for the endpoint lookups below. An optional
  // stage makes the path slot nullable.
  c.path_slot = VS_TRY(add_binding_slot(c.output_schema, stage.output_path_alias, GraphBindingKind::Path,
                                        stage.optional));
  // Built after the path slot is added, since it maps the incoming slots onto the complete output
  // schema.
  c.carry = VS_TRY(build_slot_carry(current, c.output_schema));
  c.from = VS_TRY(compile_endpoint(stage.from, current, query.params));
  c.to = VS_TRY(compile_endpoint(stage.to, current, query.params));
  c.edge_label_filter = stage.edge_label_filter;
  // Sorting comes first because `std::unique` drops only neighbouring duplicates: B, A, B becomes
  // A, B, B and then A, B.
  std::sort(c.edge_label_filter.begin(), c.edge_label_filter.end());
  c.edge_label_filter.erase(std::unique(c.edge_label_filter.begin(), c.edge_label_filter.end()),
                            c.edge_label_filter.end());
  c.direction = stage.direction;
  c.min_hops = stage.min_hops;
  c.max_hops = stage.max_hops;
  c.weight_field = stage.weight_field;
  c.max_cost = stage.max_cost;
  c.mode = stage.mode;
  // Copied as given, so an unset cap stays unset; the query option used in the check above is not
  // filled in.
  c.max_paths = stage.max_paths;
  c.optional = stage.optional;
  c.output_path_alias = stage.output_path_alias;
  return c;
}

}  // namespace velstrand::query
