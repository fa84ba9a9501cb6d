// run_shortest_path_stage: the endpoints resolved once, the pairs of the
// rows (with the pair cap checked before any search), one search per
// distinct pair, then the rows joined with their paths.
#include "query/exec/stages/pipeline_shortest_path.h"

#include <map>

#include <fmt/format.h>

#include "engine/access/read_entries.h"
#include "graph/shortest_path.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/stages/pipeline_rows.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// A slot of each row, or one id (none: no node) for every row.
struct ResolvedEndpoint {
  // When set, endpoint_of reads the node from this slot of each row and ignores `id`.
  std::optional<SlotRef> slot;
  std::optional<NodeId> id;
};

// Runs once per endpoint before the rows are walked, so a key endpoint costs one lookup however
// many rows come in.
Result<ResolvedEndpoint> resolve_shortest_path_endpoint(const ReadView& view, const CompiledShortestPathEndpoint& e) {
  if (const auto* s = std::get_if<CompiledShortestPathEndpoint::Slot>(&e.v)) return ResolvedEndpoint{s->slot, {}};
  if (const auto* id = std::get_if<uint64_t>(&e.v)) return ResolvedEndpoint{std::nullopt, *id};
  const NodeKeyQuery& k = std::get<NodeKeyQuery>(e.v);
  // Unknown labels, absent keys and pruned nodes read as nothing.
  std::optional<NodeView> node = VS_TRY(get_node_by_key(view, k.label, k.key));
  // With neither member set, endpoint_of answers "no node" for each row, so an unknown key leads
  // to rows without a path and not to an error.
  if (!node) return ResolvedEndpoint{};
  return ResolvedEndpoint{std::nullopt, node->id};
}

// An empty optional means the row has no node here. A slot of the wrong kind or beyond the row's
// node slots is an error instead.
Result<std::optional<NodeId>> endpoint_of(const GraphBindingRow& row, const ResolvedEndpoint& e) {
  if (!e.slot) return e.id;
  if (e.slot->kind != GraphBindingKind::Node) return Err(slot_kind_error(e.slot->kind, GraphBindingKind::Node));
  if (e.slot->index >= row.node_slots.size()) return Err(slot_out_of_bounds_error("node", e.slot->index));
  // An unbound or Null node slot counts as no node, so the row takes the no-path way.
  if (row.node_slots.state(e.slot->index) != SlotState::Bound) return std::optional<NodeId>{};
  return std::optional<NodeId>(row.node_slots.id(e.slot->index));
}

// Callers pass the size the output is about to reach, so the limit itself is allowed: with limit 3
// the third row passes and the fourth fails before it is built.
Result<void> check_pipeline_row_cap(uint64_t rows, uint64_t limit) {
  if (rows > limit) {
    return Err(EngineError::invalid_operation(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", limit)));
  }
  return {};
}

// Fills only the carried slots. The caller still has to bind the path slot, to Null or to a path.
Result<GraphBindingRow> carry_shortest_path_row(const GraphBindingRow& row, const CompiledShortestPathStage& stage) {
  GraphBindingRow out = new_binding_row(stage.output_schema);
  for (const SlotCarry& c : stage.carry) {
    VS_TRY(bind_value_to_slot(out, c.to, VS_TRY(binding_value_at(row, c.from.index, c.from.kind))));
  }
  return out;
}

}  // namespace

Result<ShortestPathStageResult> run_shortest_path_stage(const ReadView& view, const CompiledShortestPathStage& stage,
                                                        std::vector<GraphBindingRow> rows, int64_t epoch,
                                                        const GraphPipelineOptions& options) {
  // The stage's own cap wins over the option, even when it is larger. Only the all-paths search
  // below reads it.
  const uint64_t path_cap = stage.max_paths ? *stage.max_paths : options.max_paths_per_start;
  const ResolvedEndpoint from = VS_TRY(resolve_shortest_path_endpoint(view, stage.from));
  const ResolvedEndpoint to = VS_TRY(resolve_shortest_path_endpoint(view, stage.to));

  ShortestPathStageResult out;
  using Pair = std::pair<NodeId, NodeId>;
  // Filled with empty lists first and searched later, which lets the pair cap count distinct pairs
  // up front.
  std::map<Pair, std::vector<graph::ShortestPath>> pairs;
  // Holds one entry for each row at the same index, because the join loop below looks up row i by
  // position.
  std::vector<std::optional<Pair>> row_pairs;
  row_pairs.reserve(rows.size());
  for (const GraphBindingRow& row : rows) {
    const std::optional<NodeId> a = VS_TRY(endpoint_of(row, from));
    const std::optional<NodeId> b = VS_TRY(endpoint_of(row, to));
    if (!a || !b) {
      // The empty entry keeps the indexes aligned. Such a row adds no pair to the cap and no cache
      // hit.
      row_pairs.emplace_back();
      continue;
    }
    const Pair key{*a, *b};
    // A failed insert means an earlier row had the same pair. Rows (1,2), (1,2), (3,4) give two
    // pairs and one hit.
    if (!pairs.try_emplace(key).second) out.cache_hits = saturating_add(out.cache_hits, 1);
    row_pairs.emplace_back(key);
  }
  if (pairs.size() > options.max_shortest_path_pairs) {
    return Err(EngineError::invalid_operation(fmt::format(
        "graph pipeline shortest-path stage resolved {} distinct endpoint pair(s), exceeding max_shortest_path_pairs {}",
        pairs.size(), options.max_shortest_path_pairs)));
  }

  graph::ShortestPathOptions search;
  search.direction = stage.direction;
  // An empty filter leaves the search's own default in place instead of handing it an empty list.
  if (!stage.edge_label_filter.empty()) search.edge_labels = stage.edge_label_filter;
  search.weight_field = stage.weight_field;
  search.at_epoch = epoch;
  search.max_depth = stage.max_hops;
  search.max_cost = stage.max_cost;
  for (auto& [pair, paths] : pairs) {
    ++out.distinct_pair_count;
    if (stage.mode == GraphShortestPathMode::One) {
      std::optional<graph::ShortestPath> p = VS_TRY(graph::find_shortest_path(view, pair.first, pair.second, search));
      // The hop minimum is applied to the path found: with min_hops 2, a shortest path of one edge
      // leaves the pair without a path, and no longer one is looked for.
      if (p && p->edges.size() >= stage.min_hops) paths.push_back(std::move(*p));
    } else {
      paths = VS_TRY(graph::find_all_shortest_paths(view, pair.first, pair.second, search, path_cap));
      std::erase_if(paths, [&](const graph::ShortestPath& p) { return p.edges.size() < stage.min_hops; });
    }
  }

  const uint64_t cap = options.max_pipeline_rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The lookup cannot miss, since each stored pair was inserted above. Paths are read through a
    // const pointer and not moved out, because several rows may share one pair.
    const std::vector<graph::ShortestPath>* paths = row_pairs[i] ? &pairs.at(*row_pairs[i]) : nullptr;
    if (paths == nullptr || paths->empty()) {
      // Counts rows, not pairs, and includes the rows that a non-optional stage drops.
      ++out.no_path_count;
      if (!stage.optional) continue;
      VS_TRY(check_pipeline_row_cap(out.rows.size() + 1, cap));
      GraphBindingRow row = VS_TRY(carry_shortest_path_row(rows[i], stage));
      VS_TRY(bind_null_slot(row, stage.output_schema, stage.path_slot.index, stage.path_slot.kind));
      out.rows.push_back(std::move(row));
      continue;
    }
    for (const graph::ShortestPath& p : *paths) {
      // Checked before each row is built, since one input row can fan out into many: 10 rows with
      // 100 paths each would make 1000.
      VS_TRY(check_pipeline_row_cap(out.rows.size() + 1, cap));
      GraphBindingRow row = VS_TRY(carry_shortest_path_row(rows[i], stage));
      RowPathValue path = VS_TRY(validate_path_ids(p.nodes, p.edges));
      VS_TRY(bind_path_slot(row.path_slots, stage.path_slot.index, stage.path_slot.kind, std::move(path)));
      out.rows.push_back(std::move(row));
      ++out.emitted_path_count;
    }
  }
  return out;
}

}  // namespace velstrand::query
