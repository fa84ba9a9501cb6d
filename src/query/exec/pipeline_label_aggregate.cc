// run_label_aggregate: resolve and plan the Match's query as its stage
// does, read the anchor's candidates, check the caps, then batch by batch
// read the named properties and feed the groups.
#include "query/exec/pipeline_label_aggregate.h"

#include <algorithm>
#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/access/fetch_rows.h"
#include "query/exec/edge_exec.h"
#include "query/exec/graph_row_caps.h"
#include "query/exec/graph_row_run.h"
#include "query/expr/element_access.h"
#include "query/expr/row_value_conversions.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/plan/plan_warning.h"
#include "util/parallel.h"

namespace velstrand::query {

namespace {

// Ids per property read: large enough that a read's fixed cost fades,
// small enough that the batch's values stay in cache.
constexpr size_t kBatch = 4096;
// Batches read side by side.
constexpr size_t kWave = 16;
constexpr size_t kNoColumn = static_cast<size_t>(-1);

const BoundGraphExpr::Property* node_property(const BoundGraphExpr& e) {
  const auto* p = e.as<BoundGraphExpr::Property>();
  return p != nullptr && p->slot.kind == GraphBindingKind::Node ? p : nullptr;
}

// The bytes of a plain scalar, after a tag that keeps variants apart; false
// for anything else (those rows find their group by canonical key alone).
// Equal bytes mean equal values and so one group; values that differ here
// but share a canonical key (1 and 1.0) meet in the group table.
bool append_plain_key(std::string& out, const RowValue& v) {
  auto put = [&](char tag, const void* p, size_t n) {
    out.push_back(tag);
    out.append(static_cast<const char*>(p), n);
  };
  switch (v.kind()) {
    case RowValueKind::Null: out.push_back('n'); return true;
    case RowValueKind::Bool: out.push_back(std::get<bool>(v.v) ? 't' : 'f'); return true;
    case RowValueKind::Int: put('i', &std::get<int64_t>(v.v), 8); return true;
    case RowValueKind::UInt: put('u', &std::get<uint64_t>(v.v), 8); return true;
    case RowValueKind::Float: put('d', &std::get<double>(v.v), 8); return true;
    case RowValueKind::String: {
      const std::string& s = std::get<std::string>(v.v);
      const uint64_t n = s.size();
      put('s', &n, 8);
      out.append(s);
      return true;
    }
    default: return false;
  }
}

// The properties the keys and arguments read, of every node of a batch:
// values[k][i] is key k of node i.
struct Columns {
  std::vector<std::string> keys;
  std::vector<std::vector<RowValue>> values;
  std::vector<uint8_t> seen;

  size_t column_of(const std::string& key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) return static_cast<size_t>(it - keys.begin());
    keys.push_back(key);
    values.emplace_back();
    return keys.size() - 1;
  }
};

Result<void> read_columns(const ReadView& view, std::span<const NodeId> ids, Columns& columns) {
  for (std::vector<RowValue>& c : columns.values) c.assign(ids.size(), RowValue::null());
  columns.seen.assign(ids.size(), 0);
  if (columns.keys.empty()) {
    // count(*) alone reads no property; the candidates are verified rows.
    columns.seen.assign(ids.size(), 1);
    return {};
  }
  VS_TRY(visit_node_properties(*view.sources, ids, columns.keys,
                               [&](size_t i, const NodeLabelSet&, int64_t, float,
                                   std::span<const PropValue* const> values) {
                                 columns.seen[i] = 1;
                                 for (size_t k = 0; k < values.size(); ++k) {
                                   if (values[k] == nullptr) continue;
                                   columns.values[k][i] = prop_value_to_row_value(*values[k]);
                                 }
                               }));
  // A verified candidate always has a visible record; a row without one
  // fails as the row's own property read would.
  if (std::find(columns.seen.begin(), columns.seen.end(), 0) != columns.seen.end()) {
    return Err(missing_loaded_field_error("node", "bound node", "props"));
  }
  return {};
}

}  // namespace

bool label_aggregate_applies(const CompiledMatchStage& match, const CompiledProjectStage& project) {
  const NormalizedGraphRowQuery& q = match.query;
  if (match.optional || match.optional_candidate_filter || q.bound_where || !project.aggregation) return false;
  for (const GraphPropertyNeeds& needs : q.property_needs) {
    if (!needs.empty()) return false;
  }
  std::optional<SlotRef> slot;
  auto reads_one_node = [&](const BoundGraphExpr& e) {
    const BoundGraphExpr::Property* p = node_property(e);
    if (p == nullptr || (slot && !(*slot == p->slot))) return false;
    slot = p->slot;
    return true;
  };
  for (const ProjectGroupKey& k : project.aggregation->group_keys) {
    if (!reads_one_node(k.expr)) return false;
  }
  for (const ProjectAggregateCall& c : project.aggregation->aggregate_calls) {
    if (c.arg && !reads_one_node(*c.arg)) return false;
  }
  return true;
}

Result<std::optional<LabelAggregateRun>> run_label_aggregate(const ReadView& view, const CompiledMatchStage& match,
                                                             const CompiledProjectStage& project, int64_t epoch,
                                                             const GraphPipelineOptions& options) {
  const NormalizedGraphRowQuery& q = match.query;
  const ResolvedGraphRowQuery resolved = VS_TRY(resolve_graph_row_query(view, q));
  if (resolved.nodes.size() != 1 || !resolved.pieces.empty() || !resolved.edges.empty()) return std::nullopt;
  const GraphRowPhysicalPlan plan = VS_TRY(plan_graph_row_anchor(view, q.options, epoch, resolved, false));
  const GraphRowInitialDriver& driver = plan.initial_driver;
  const bool anchored = driver.tag == GraphRowInitialDriver::Tag::NodeAnchor && driver.index == 0;
  if (!anchored && driver.tag != GraphRowInitialDriver::Tag::EmptyBindingRow) return std::nullopt;
  const ResolvedNodePattern& pattern = resolved.nodes[0];
  // The Project reads the node where the Match's output carries it.
  const auto carry = std::find_if(match.output_carry.begin(), match.output_carry.end(),
                                  [&](const SlotCarry& c) {
                                    return c.from.index == pattern.slot.index && c.from.kind == pattern.slot.kind;
                                  });
  if (carry == match.output_carry.end()) return std::nullopt;
  const ProjectAggregation& agg = *project.aggregation;
  for (const ProjectGroupKey& k : agg.group_keys) {
    if (!(node_property(k.expr)->slot == carry->to)) return std::nullopt;
  }
  for (const ProjectAggregateCall& c : agg.aggregate_calls) {
    if (c.arg && !(node_property(*c.arg)->slot == carry->to)) return std::nullopt;
  }

  LabelAggregateRun out;
  GraphRowRunCounters counters;
  const GraphRowRunContext cx = graph_row_run_context(view, q, epoch, &out.index_health, &counters);
  const uint64_t cap = q.options.max_intermediate_bindings;
  const std::vector<NodeId> ids = VS_TRY(read_node_anchor_candidates(cx, cap, pattern, false));
  counters.intermediate_bindings_peak = std::max<uint64_t>(counters.intermediate_bindings_peak, ids.size());
  if (ids.size() > cap) return Err(graph_row_cap_exceeded_error("max_intermediate_bindings", cap));
  out.matched_rows = ids.size();
  out.intermediate_peak = counters.intermediate_bindings_peak;
  for (PlanWarning w : resolved.warnings) out.warnings.emplace_back(plan_warning_name(w));
  if (ids.size() > options.max_pipeline_rows) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded max_pipeline_rows {}", options.max_pipeline_rows)));
  }

  Columns columns;
  std::vector<size_t> key_columns;
  for (const ProjectGroupKey& k : agg.group_keys) {
    key_columns.push_back(columns.column_of(node_property(k.expr)->key));
  }
  std::vector<size_t> arg_columns;
  for (const ProjectAggregateCall& c : agg.aggregate_calls) {
    arg_columns.push_back(c.arg ? columns.column_of(node_property(*c.arg)->key) : kNoColumn);
  }
  GroupTable table(agg, options);
  absl::flat_hash_map<std::string, GroupEntry*> by_plain_key;
  std::string plain;
  // The batches of a wave are read on the CPU pool, then grouped here one
  // after another in id order, a batch's read error reported where the
  // serial loop would meet it: after the groups of the batches before it.
  std::vector<Columns> wave(kWave, columns);
  std::vector<Result<void>> read(kWave);
  for (size_t wave_start = 0; wave_start < ids.size(); wave_start += kWave * kBatch) {
    const size_t batches = std::min(kWave, (ids.size() - wave_start + kBatch - 1) / kBatch);
    auto batch_of = [&](size_t j) {
      const size_t start = wave_start + j * kBatch;
      return std::span<const NodeId>(ids.data() + start, std::min(kBatch, ids.size() - start));
    };
    par::isolate([&] {
      par::for_each_index(0, batches, [&](size_t j) { read[j] = read_columns(view, batch_of(j), wave[j]); });
    });
    for (size_t j = 0; j < batches; ++j) {
      VS_TRY(std::move(read[j]));
      const Columns& cols = wave[j];
      const size_t rows = batch_of(j).size();
      for (size_t i = 0; i < rows; ++i) {
        plain.clear();
        bool is_plain = true;
        for (size_t k : key_columns) is_plain = is_plain && append_plain_key(plain, cols.values[k][i]);
        GroupEntry* group = nullptr;
        if (is_plain) {
          if (auto it = by_plain_key.find(plain); it != by_plain_key.end()) group = it->second;
        }
        if (group == nullptr) {
          std::vector<RowValue> key_values;
          key_values.reserve(key_columns.size());
          for (size_t k : key_columns) key_values.push_back(cols.values[k][i]);
          group = VS_TRY(table.find_or_add(std::move(key_values)));
          if (is_plain) by_plain_key.emplace(plain, group);
        }
        for (size_t c = 0; c < arg_columns.size(); ++c) {
          RowValue v = arg_columns[c] == kNoColumn ? RowValue::null() : cols.values[arg_columns[c]][i];
          VS_TRY(table.add(*group, c, std::move(v)));
        }
      }
    }
  }
  out.grouped = VS_TRY(grouped_output(project, agg, std::move(table), options));
  return out;
}

}  // namespace velstrand::query
