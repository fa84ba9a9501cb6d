// run_match_aggregate: resolve and plan the Match's query as its stage
// does (plan_match_stage); run it, keeping per binding only the node ids
// of the slots the keys and arguments read (the ids of the ends the run's
// last step hands over, for a binding it makes no row of); check the caps
// the two stages check; read the named properties of each slot's distinct
// nodes; then feed the groups binding by binding.
#include "query/exec/stages/pipeline_match_aggregate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/access/fetch_rows.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/stages/pipeline_match.h"
#include "query/expr/element_access.h"
#include "query/expr/row_value_conversions.h"
#include "query/expr/plan_warning.h"
#include "util/id_sort.h"

namespace velstrand::query {

namespace {

// A node slot of the Match's schema that the keys and arguments read, with
// the properties they read of it.
struct ReadSlot {
  SlotRef slot;  // in the Match's schema
  std::vector<std::string> keys;
  // After the run: its bound nodes, sorted and distinct, and per node and
  // key the value read (seen: whether the node had a visible record).
  std::vector<NodeId> ids;
  std::vector<std::vector<RowValue>> values;
  std::vector<uint8_t> seen;
};

// Where a key or an argument reads: property `key` of read slot `slot`,
// or (kWholeNode) the node itself, which only a count without keys reads.
constexpr size_t kWholeNode = static_cast<size_t>(-1);
struct ReadAt {
  size_t slot = 0;
  size_t key = 0;
};

// One read slot of one binding: its node, or Null.
struct Cell {
  NodeId id = 0;
  bool null = false;
};

// The Match-schema slot the Project reads at `input` (its input schema),
// through the Match's output carry.
std::optional<SlotRef> match_slot_of(const CompiledMatchStage& match, SlotRef input) {
  for (const SlotCarry& c : match.output_carry) {
    if (c.to == input) return c.from;
  }
  return std::nullopt;
}

// The nodes a binding handed over by the run's last step binds at that
// step's from and to slots, which its row does not hold. None (NoSlot,
// matching no read slot) for a binding that comes as a whole row.
struct HandedEnds {
  SlotRef from_slot;
  NodeId from = 0;
  SlotRef to_slot;
  NodeId to = 0;
};

// Appends a binding's cell of each read slot: the handed-over node where
// the slot is an end, else the row's node or Null. False where a read slot
// is neither bound nor Null (its cell is then left empty).
bool append_cells(const std::vector<ReadSlot>& reads, const GraphBindingRow& row, const HandedEnds& ends,
                  std::vector<Cell>& cells) {
  bool usable = true;
  for (const ReadSlot& r : reads) {
    if (r.slot == ends.from_slot) {
      cells.push_back({ends.from, false});
    } else if (r.slot == ends.to_slot) {
      cells.push_back({ends.to, false});
    } else if (r.slot.index < row.node_slots.size() && row.node_slots.state(r.slot.index) != SlotState::Unbound) {
      cells.push_back({row.node_slots.id(r.slot.index), row.node_slots.state(r.slot.index) == SlotState::Null});
    } else {
      usable = false;
      cells.push_back({});
    }
  }
  return usable;
}

Result<void> read_slot_values(const ReadView& view, ReadSlot& r) {
  sort_unique_ids(r.ids);
  r.values.assign(r.keys.size(), std::vector<RowValue>(r.ids.size(), RowValue::null()));
  r.seen.assign(r.ids.size(), 0);
  // A slot read as whole nodes only needs no record: the run bound them.
  if (r.ids.empty() || r.keys.empty()) return {};
  return visit_node_properties(*view.sources, r.ids, r.keys,
                               [&](size_t i, const NodeLabelSet&, int64_t, float,
                                   std::span<const PropValue* const> values) {
                                 r.seen[i] = 1;
                                 for (size_t k = 0; k < values.size(); ++k) {
                                   if (values[k] != nullptr) r.values[k][i] = prop_value_to_row_value(*values[k]);
                                 }
                               });
}

}  // namespace

namespace {

// The node binding of the Match that `e` reads whole, when it is one.
std::optional<SlotRef> whole_node_slot(const CompiledMatchStage& match, const BoundGraphExpr& e) {
  const auto* b = e.as<BoundGraphExpr::Binding>();
  if (b == nullptr || b->slot.kind != GraphBindingKind::Node) return std::nullopt;
  return match_slot_of(match, b->slot);
}

// A call that counts whole nodes: count(b) or count(DISTINCT b) of a
// Match node, fed by number (no node value is built) where there are no
// keys.
bool counts_whole_nodes(const CompiledMatchStage& match, const ProjectAggregation& agg,
                        const ProjectAggregateCall& c) {
  return agg.group_keys.empty() && c.function == GraphAggregateFunction::Count && c.arg &&
         whole_node_slot(match, *c.arg).has_value();
}

}  // namespace

bool match_aggregate_applies(const CompiledMatchStage& match, const CompiledProjectStage& project) {
  if (!fusable_match_aggregate(match, project)) return false;
  const ProjectAggregation& agg = *project.aggregation;
  const auto reads_property = [&](const BoundGraphExpr& e) {
    const BoundGraphExpr::Property* p = aggregate_node_property(e);
    return p != nullptr && match_slot_of(match, p->slot).has_value();
  };
  for (const ProjectGroupKey& k : agg.group_keys) {
    if (!reads_property(k.expr)) return false;
  }
  for (const ProjectAggregateCall& c : agg.aggregate_calls) {
    if (c.arg && !reads_property(*c.arg) && !counts_whole_nodes(match, agg, c)) return false;
  }
  return true;
}

namespace {

// The read slots the keys and arguments read, and where each of them reads.
struct AggregateReads {
  std::vector<ReadSlot> slots;
  std::vector<ReadAt> keys;
  std::vector<std::optional<ReadAt>> args;  // none for count(*)
};

AggregateReads collect_aggregate_reads(const CompiledMatchStage& match, const ProjectAggregation& agg) {
  AggregateReads out;
  std::vector<ReadSlot>& reads = out.slots;
  const auto read_at = [&](const BoundGraphExpr& e) {
    const BoundGraphExpr::Property* p = aggregate_node_property(e);
    const SlotRef slot = p != nullptr ? *match_slot_of(match, p->slot) : *whole_node_slot(match, e);
    auto r = std::find_if(reads.begin(), reads.end(), [&](const ReadSlot& x) { return x.slot == slot; });
    if (r == reads.end()) r = reads.insert(reads.end(), ReadSlot{slot, {}, {}, {}, {}});
    if (p == nullptr) return ReadAt{static_cast<size_t>(r - reads.begin()), kWholeNode};
    auto k = std::find(r->keys.begin(), r->keys.end(), p->key);
    if (k == r->keys.end()) k = r->keys.insert(r->keys.end(), p->key);
    return ReadAt{static_cast<size_t>(r - reads.begin()), static_cast<size_t>(k - r->keys.begin())};
  };
  for (const ProjectGroupKey& k : agg.group_keys) out.keys.push_back(read_at(k.expr));
  for (const ProjectAggregateCall& c : agg.aggregate_calls) {
    out.args.push_back(c.arg ? std::optional<ReadAt>(read_at(*c.arg)) : std::nullopt);
  }
  return out;
}

// The read slots' cells of every binding the run makes, binding after
// binding; none when a read slot is neither bound nor Null in one of them.
// Weighted, a run of consecutive bindings with equal cells is one entry of
// `weights` (an expansion's bindings of one start node, when the keys read
// that node alone), which only calls that count rows may take.
struct MatchCells {
  std::vector<Cell> cells;
  uint64_t bindings = 0;
  std::vector<uint64_t> weights;
  bool weighted = false;

  uint64_t entries() const { return weighted ? weights.size() : bindings; }
  uint64_t weight(size_t entry) const { return weighted ? weights[entry] : 1; }
};

// Appends a binding's cells, or adds it to the last entry when weighted
// and its cells equal that entry's.
bool append_binding(const std::vector<ReadSlot>& reads, const GraphBindingRow& row, const HandedEnds& ends,
                    MatchCells& out) {
  const size_t width = reads.size();
  const bool usable = append_cells(reads, row, ends, out.cells);
  if (!out.weighted) return usable;
  const size_t n = out.weights.size();
  const auto same = [](const Cell& a, const Cell& b) { return a.null == b.null && a.id == b.id; };
  if (usable && n > 0 &&
      std::equal(out.cells.end() - width, out.cells.end(), out.cells.end() - 2 * width, same)) {
    out.cells.resize(out.cells.size() - width);
    ++out.weights.back();
  } else {
    out.weights.push_back(1);
  }
  return usable;
}

Result<std::optional<MatchCells>> run_for_cells(const GraphRowRunContext& cx, const PlannedMatchStage& planned,
                                                const std::vector<ReadSlot>& reads, bool weighted) {
  MatchCells out;
  out.weighted = weighted;
  bool unusable = false;
  const auto take = [&](const GraphBindingRow& row, SlotRef from_slot, NodeId from, SlotRef to_slot,
                        NodeId to) -> Result<void> {
    if (!append_binding(reads, row, HandedEnds{from_slot, from, to_slot, to}, out)) unusable = true;
    return {};
  };
  GraphRowBindingSink sink{take};
  sink.counts_only = reads.empty();
  std::vector<GraphBindingRow> rows =
      VS_TRY(run_graph_row_plan(cx, planned.resolved, planned.plan, std::nullopt, false, &sink));
  out.bindings = rows.size() + sink.taken;
  for (const GraphBindingRow& row : rows) {
    if (!append_binding(reads, row, HandedEnds{}, out)) unusable = true;
  }
  if (unusable) return std::optional<MatchCells>{};
  return std::optional<MatchCells>(std::move(out));
}

// Whether the bindings may come weighted (MatchCells): there are keys, and
// every call is a count(*), which reads nothing of a binding but that it
// is one.
bool weighted_cells_apply(const ProjectAggregation& agg) {
  return !agg.group_keys.empty() &&
         std::all_of(agg.aggregate_calls.begin(), agg.aggregate_calls.end(), [](const ProjectAggregateCall& c) {
           return !c.arg && !c.distinct && c.function == GraphAggregateFunction::Count;
         });
}

// The two stages' caps on the bindings, and the Match stage's figures.
Result<void> check_match_bindings(const NormalizedGraphRowQuery& q, const ResolvedGraphRowQuery& resolved,
                                  const GraphPipelineOptions& options, uint64_t bindings,
                                  GraphRowRunCounters& counters, LabelAggregateRun& out) {
  counters.intermediate_bindings_peak = std::max<uint64_t>(counters.intermediate_bindings_peak, bindings);
  if (bindings > q.options.max_intermediate_bindings) {
    return Err(bindings_cap_exceeded_error(q.options));
  }
  out.matched_rows = bindings;
  out.intermediate_peak = counters.intermediate_bindings_peak;
  for (PlanWarning w : resolved.warnings) out.warnings.emplace_back(plan_warning_name(w));
  if (bindings > options.max_pipeline_rows) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded max_pipeline_rows {}", options.max_pipeline_rows)));
  }
  return {};
}

// The properties, slot by slot as hydration fetches them; then each cell's
// position among its slot's nodes.
Result<std::vector<uint32_t>> read_cell_values(const ReadView& view, std::vector<ReadSlot>& reads,
                                               const MatchCells& m) {
  const size_t width = reads.size();
  for (size_t s = 0; s < width; ++s) {
    ReadSlot& r = reads[s];
    for (size_t b = 0; b < m.entries(); ++b) {
      if (!m.cells[b * width + s].null) r.ids.push_back(m.cells[b * width + s].id);
    }
    VS_TRY(read_slot_values(view, r));
  }
  std::vector<uint32_t> position(m.cells.size(), 0);
  for (size_t c = 0; c < m.cells.size(); ++c) {
    // A slot read as whole nodes is counted by its distinct ids alone.
    if (m.cells[c].null || reads[c % width].keys.empty()) continue;
    const std::vector<NodeId>& ids = reads[c % width].ids;
    position[c] = static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.end(), m.cells[c].id) - ids.begin());
  }
  return position;
}

// A count of the whole nodes of read slot `r` (column `column` of the
// cells): its distinct nodes for count(DISTINCT), else its non-null cells.
Result<void> feed_whole_node_count(const ProjectAggregateCall& call, const ReadSlot& r, const MatchCells& m,
                                   size_t column, size_t width, size_t c, GroupEntry& group, GroupTable& table) {
  if (call.distinct) return table.add_distinct_count(group, c, r.ids.size());
  IntegerAggregatePart non_null;
  non_null.rows = m.bindings;
  for (size_t b = 0; b < m.bindings; ++b) {
    if (!m.cells[b * width + column].null) non_null.add_non_null();
  }
  if (!group.accumulators[c].absorb(non_null)) {
    return Err(EngineError::invalid_operation("graph pipeline count overflow"));
  }
  return {};
}

// Feeds the groups binding by binding.
Result<void> feed_groups(const ProjectAggregation& agg, const AggregateReads& reads, const MatchCells& m,
                         const std::vector<uint32_t>& position, GroupTable& table) {
  PlainKeyGroups groups(table);
  const size_t width = reads.slots.size();
  const RowValue null_value = RowValue::null();
  std::vector<const RowValue*> key_values(reads.keys.size());
  // The value a key or argument reads for binding `b`: Null for a Null
  // slot, the missing-field error for a node without a visible record, as
  // the evaluator reads them on a hydrated row.
  const auto value_at = [&](size_t b, ReadAt at) -> Result<const RowValue*> {
    const size_t c = b * width + at.slot;
    if (m.cells[c].null) return &null_value;
    const ReadSlot& r = reads.slots[at.slot];
    if (!r.seen[position[c]]) return Err(missing_loaded_field_error("node", "bound node", "props"));
    return &r.values[at.key][position[c]];
  };
  // Without keys every binding feeds the one group, and a call without
  // argument (count(*)) takes all of them at once where that cannot differ
  // from feeding them one by one; the other calls are fed row by row.
  std::vector<uint8_t> fed(reads.args.size(), 0);
  GroupEntry* only = nullptr;
  if (reads.keys.empty() && m.bindings > 0) {
    only = VS_TRY(groups.find_or_add(key_values));
    IntegerAggregatePart every_row;
    every_row.rows = m.bindings;
    for (size_t c = 0; c < reads.args.size(); ++c) {
      if (reads.args[c] && reads.args[c]->key == kWholeNode) {
        VS_TRY(feed_whole_node_count(agg.aggregate_calls[c], reads.slots[reads.args[c]->slot], m,
                                     reads.args[c]->slot, width, c, *only, table));
        fed[c] = 1;
        continue;
      }
      fed[c] = !reads.args[c] && agg.aggregate_calls[c].function == GraphAggregateFunction::Count &&
               only->accumulators[c].absorb(every_row);
    }
  }
  if (std::find(fed.begin(), fed.end(), 0) == fed.end()) return {};
  // Keys that all read one slot give every binding of a node the group of
  // its first binding: found once per node (the values read are the
  // node's), in the order the bindings meet the nodes, so groups are made
  // and their errors met at the same bindings as one lookup per binding.
  // The last entry stands for a Null cell.
  std::optional<size_t> key_slot;
  if (only == nullptr && !reads.keys.empty() && std::all_of(reads.keys.begin(), reads.keys.end(),
                                     [&](ReadAt k) { return k.slot == reads.keys.front().slot; })) {
    key_slot = reads.keys.front().slot;
  }
  std::vector<GroupEntry*> group_of_node(key_slot ? reads.slots[*key_slot].ids.size() + 1 : 0, nullptr);
  const auto group_at = [&](size_t b) -> Result<GroupEntry*> {
    GroupEntry** known = nullptr;
    if (key_slot) {
      const size_t c = b * width + *key_slot;
      known = &group_of_node[m.cells[c].null ? group_of_node.size() - 1 : position[c]];
      if (*known != nullptr) return *known;
    }
    for (size_t k = 0; k < reads.keys.size(); ++k) key_values[k] = VS_TRY(value_at(b, reads.keys[k]));
    GroupEntry* group = VS_TRY(groups.find_or_add(key_values));
    if (known != nullptr) *known = group;
    return group;
  };
  for (size_t b = 0; b < m.entries(); ++b) {
    GroupEntry* group = only != nullptr ? only : VS_TRY(group_at(b));
    if (m.weighted) {
      // Every call counts rows (weighted_cells_apply) and is fed by number
      // alone, so a run of bindings is taken at once.
      IntegerAggregatePart run;
      run.rows = m.weight(b);
      for (size_t c = 0; c < reads.args.size(); ++c) {
        if (!group->accumulators[c].absorb(run)) {
          return Err(EngineError::invalid_operation("graph pipeline count overflow"));
        }
      }
      continue;
    }
    for (size_t c = 0; c < reads.args.size(); ++c) {
      if (fed[c]) continue;
      VS_TRY(table.add(*group, c, reads.args[c] ? *VS_TRY(value_at(b, *reads.args[c])) : RowValue::null()));
    }
  }
  return {};
}

}  // namespace

Result<std::optional<LabelAggregateRun>> run_match_aggregate(const ReadView& view, const CompiledMatchStage& match,
                                                             const CompiledProjectStage& project, int64_t epoch,
                                                             const GraphPipelineOptions& options) {
  const ProjectAggregation& agg = *project.aggregation;
  AggregateReads reads = collect_aggregate_reads(match, agg);
  // What the stage plans when run alone: a fused run has no plan to show.
  const PlannedMatchStage planned = VS_TRY(plan_match_stage(view, match, epoch, false));
  LabelAggregateRun out;
  GraphRowRunCounters counters;
  const GraphRowRunContext cx = graph_row_run_context(view, match.query, epoch, &out.index_health, &counters);
  std::optional<MatchCells> cells = VS_TRY(run_for_cells(cx, planned, reads.slots, weighted_cells_apply(agg)));
  if (!cells) return std::nullopt;
  VS_TRY(check_match_bindings(match.query, planned.resolved, options, cells->bindings, counters, out));
  const std::vector<uint32_t> position = VS_TRY(read_cell_values(view, reads.slots, *cells));
  GroupTable table(agg, options);
  VS_TRY(feed_groups(agg, reads, *cells, position, table));
  out.grouped = VS_TRY(grouped_output(project, agg, std::move(table), options));
  return out;
}

}  // namespace velstrand::query
