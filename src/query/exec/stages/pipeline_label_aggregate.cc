// run_label_aggregate: resolve and plan the Match's query as its stage
// does; then the scan route where it applies (below), else read the
// anchor's candidates, check the caps, then batch by batch read the named
// properties and feed the groups.
//
// The scan route reads the label's nodes range by range on the CPU pool
// (engine/access/node_property_scan.h), their values in place; each thread
// folds the ranges it reads into groups of its own, keyed by the bytes of
// the plain key values, with integer parts per aggregate call
// (IntegerAggregatePart, Int and UInt arguments alike). The threads'
// groups of equal bytes are then folded together and taken in the order of
// the smallest id each one holds, which is the order the id-order route
// meets them in, into one GroupTable, their parts absorbed. It gives up,
// for the id-order route to answer, on anything it cannot prove that route
// would answer alike: a read error (that route reports the first one in
// its own order), a cap passed, a key or argument value other than a plain
// scalar, an argument other than an integer for sum, avg, min and max,
// sums past the bounds that keep them exact, DISTINCT and collect.
#include "query/exec/stages/pipeline_label_aggregate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "engine/access/fetch_rows.h"
#include "engine/access/node_property_scan.h"
#include "engine/access/source_list.h"
#include "engine/access/read_entries.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/expr/element_access.h"
#include "query/expr/row_value_conversions.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/plan/node_planner.h"
#include "query/expr/plan_warning.h"
#include "util/parallel.h"

namespace velstrand::query {

const BoundGraphExpr::Property* aggregate_node_property(const BoundGraphExpr& e) {
  const auto* p = e.as<BoundGraphExpr::Property>();
  return p != nullptr && p->slot.kind == GraphBindingKind::Node ? p : nullptr;
}

namespace {

const BoundGraphExpr::Property* node_property(const BoundGraphExpr& e) { return aggregate_node_property(e); }

// Ids per property read: large enough that a read's fixed cost fades,
// small enough that the batch's values stay in cache.
constexpr size_t kBatch = 4096;
// Batches read side by side.
constexpr size_t kWave = 16;
constexpr size_t kNoColumn = static_cast<size_t>(-1);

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

// --- the scan route ---

// Id ranges per scan: enough that the CPU pool's threads stay busy while
// the ranges differ in cost.
constexpr size_t kScanRanges = 256;

// The bytes append_plain_key gives the RowValue of a stored scalar (an
// absent property reads as Null); false for anything else.
bool append_plain_prop_key(std::string& out, const PlainPropValue& v) {
  auto put = [&](char tag, const void* p, size_t n) {
    out.push_back(tag);
    out.append(static_cast<const char*>(p), n);
  };
  switch (v.tag) {
    case PropTag::Null: out.push_back('n'); return true;
    case PropTag::Bool: out.push_back(v.b ? 't' : 'f'); return true;
    case PropTag::Int: put('i', &v.i, 8); return true;
    case PropTag::UInt: put('u', &v.u, 8); return true;
    case PropTag::Float: put('d', &v.f, 8); return true;
    case PropTag::String: {
      const uint64_t n = v.s.size();
      put('s', &n, 8);
      out.append(v.s);
      return true;
    }
    default: return false;
  }
}

// How a call folds its argument on the scan route: count(*) counts rows,
// count(x) non-null values; sum and avg add integers, min and max keep
// their ends as well.
enum class ScanFold : uint8_t { Rows, NonNull, Sum, Ends };

struct ScanGroup {
  NodeId first = std::numeric_limits<NodeId>::max();
  std::vector<PropValue> key;
  // Inline for the usual one or two calls: a row's fold then reads no
  // further pointer after its group's.
  absl::InlinedVector<IntegerAggregatePart, 2> parts;
};

// The first and last 8 bytes of a string of 8 to 16 bytes (all of them,
// overlapping), the first and last 4 of 4 to 7, three of 1 to 3; the
// length tells the forms apart. Group keys are mostly that short.
struct ShortBytes {
  uint64_t a = 0;
  uint64_t b = 0;
  [[gnu::always_inline]] explicit ShortBytes(std::string_view s) {
    const size_t n = s.size();
    if (n >= 8) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x = 0, y = 0;
      std::memcpy(&x, s.data(), 4);
      std::memcpy(&y, s.data() + n - 4, 4);
      a = x;
      b = y;
    } else if (n > 0) {
      a = static_cast<uint8_t>(s[0]) | uint64_t{static_cast<uint8_t>(s[n / 2])} << 8 |
          uint64_t{static_cast<uint8_t>(s[n - 1])} << 16;
    }
  }
};

// The hash of a string of up to 16 bytes by its ShortBytes and length.
[[gnu::always_inline]] inline uint64_t short_bytes_hash(const ShortBytes& w, size_t n, uint64_t seed) {
  const unsigned __int128 m =
      static_cast<unsigned __int128>(w.a ^ seed) * (w.b ^ 0xc2b2ae3d27d4eb4fULL ^ (uint64_t{n} << 56));
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

// Seeded per process (absl's seed), so that stored keys cannot be chosen
// to collide.
uint64_t string_key_seed() {
  static const uint64_t seed = absl::Hash<uint64_t>{}(0x9e3779b97f4a7c15ULL);
  return seed;
}

// The hash and equality of string group keys, inline for short ones;
// longer ones take absl's.
struct StringKeyHash {
  using is_transparent = void;
  uint64_t seed = string_key_seed();
  [[gnu::always_inline]] size_t operator()(std::string_view s) const {
    if (s.size() > 16) return absl::Hash<std::string_view>{}(s);
    return static_cast<size_t>(short_bytes_hash(ShortBytes(s), s.size(), seed));
  }
};
struct StringKeyEq {
  using is_transparent = void;
  [[gnu::always_inline]] bool operator()(std::string_view x, std::string_view y) const {
    if (x.size() != y.size()) return false;
    if (x.size() > 16) return x == y;
    const ShortBytes u(x), v(y);
    return u.a == v.a && u.b == v.b;
  }
};
using StringGroupIndex = absl::flat_hash_map<std::string, uint32_t, StringKeyHash, StringKeyEq>;

// The groups of short string keys met last, one per slot by the key's
// hash: group keys mostly take few values, so most rows find theirs here,
// by three compares, and only the rest ask the map.
class RecentShortStrings {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // The group of `s` (at most 16 bytes) when a slot holds it; kNone
  // otherwise, with `slot` where remember() puts it.
  [[gnu::always_inline]] uint32_t find(std::string_view s, size_t& slot) const {
    const ShortBytes w(s);
    slot = static_cast<size_t>(short_bytes_hash(w, s.size(), seed_) >> (64 - kSlotBits));
    const Slot& e = slots_[slot];
    return e.group != kNone && e.len == s.size() && e.a == w.a && e.b == w.b ? e.group : kNone;
  }
  void remember(std::string_view s, size_t slot, uint32_t group) {
    const ShortBytes w(s);
    slots_[slot] = Slot{w.a, w.b, static_cast<uint32_t>(s.size()), group};
  }

 private:
  static constexpr unsigned kSlotBits = 8;
  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
    uint32_t len = 0;
    uint32_t group = kNone;
  };
  uint64_t seed_ = string_key_seed();
  std::array<Slot, size_t{1} << kSlotBits> slots_{};
};

// The groups one thread folded, over every range it read.
struct ScanGroups {
  absl::flat_hash_map<std::string, uint32_t> index;
  // A single key's string values by their bytes alone: the common case
  // spared the tagged key.
  StringGroupIndex strings;
  RecentShortStrings recent;
  std::vector<ScanGroup> groups;
  uint64_t rows = 0;
};

struct ScanShape {
  std::vector<size_t> key_columns;
  std::vector<size_t> arg_columns;
  std::vector<ScanFold> folds;
  // Per call: the largest sum of argument magnitudes whose row-by-row sum
  // stays exact (none for count, min and max).
  std::vector<std::optional<__int128>> exact_bound;
};

// Folds range `r` into `out`; false when the route gives up on it (a read
// error or a value it does not take).
bool scan_one_range(const SourceList& sources, const NodePropertyScan& scan, const ScanShape& shape, size_t r,
                    ScanGroups& out) {
  std::string key;
  auto new_group = [&](std::span<const PlainPropValue> values) {
    ScanGroup& g = out.groups.emplace_back();
    for (size_t k : shape.key_columns) g.key.push_back(plain_prop_value(values[k]));
    g.parts.resize(shape.folds.size());
    return static_cast<uint32_t>(out.groups.size() - 1);
  };
  // The per-row figures in locals and in types the folds' integer stores
  // cannot alias, so that no row reloads them.
  const bool one_key = shape.key_columns.size() == 1;
  const size_t key0 = shape.key_columns.empty() ? 0 : shape.key_columns[0];
  struct CallFold {
    ScanFold fold;
    uint32_t column;
  };
  absl::InlinedVector<CallFold, 4> calls;
  for (size_t c = 0; c < shape.folds.size(); ++c) {
    calls.push_back({shape.folds[c], static_cast<uint32_t>(shape.arg_columns[c])});
  }
  uint64_t rows = 0;
  bool taken = true;
  Result<void> read = scan_node_plain_values_range(
      sources, scan, r, [&](NodeId id, std::span<const PlainPropValue> values) {
        uint32_t at = 0;
        if (one_key && values[key0].tag == PropTag::String) {
          const std::string_view s = values[key0].s;
          size_t slot = 0;
          at = s.size() <= 16 ? out.recent.find(s, slot) : RecentShortStrings::kNone;
          if (at == RecentShortStrings::kNone) {
            auto it = out.strings.find(s);
            at = it != out.strings.end() ? it->second
                                         : out.strings.emplace(std::string(s), new_group(values)).first->second;
            if (s.size() <= 16) out.recent.remember(s, slot, at);
          }
        } else {
          key.clear();
          for (size_t k : shape.key_columns) {
            if (!append_plain_prop_key(key, values[k])) return taken = false;
          }
          auto it = out.index.find(key);
          at = it != out.index.end() ? it->second : out.index.emplace(key, new_group(values)).first->second;
        }
        ScanGroup& g = out.groups[at];
        g.first = std::min(g.first, id);
        ++rows;
        for (size_t c = 0; c < calls.size(); ++c) {
          IntegerAggregatePart& part = g.parts[c];
          part.add_row();
          const ScanFold fold = calls[c].fold;
          if (fold == ScanFold::Rows) continue;
          const PlainPropValue& v = values[calls[c].column];
          if (v.tag == PropTag::Null) continue;
          if (fold == ScanFold::NonNull) {
            part.add_non_null();
          } else if (v.tag != PropTag::Int && v.tag != PropTag::UInt) {
            return taken = false;
          } else if (fold == ScanFold::Sum) {
            part.add_summed(v.tag == PropTag::Int ? __int128{v.i} : __int128{v.u});
          } else if (v.tag == PropTag::Int) {
            part.add_int(v.i, id);
          } else {
            part.add_uint(v.u, id);
          }
        }
        return true;
      });
  out.rows += rows;
  return read && taken;
}

// The scan route; nothing when it gives up (see the lead comment).
Result<std::optional<GroupedRows>> scan_label_aggregate(const ReadView& view, const NormalizedNodeQuery& q,
                                                        uint64_t cap, const ProjectAggregation& agg,
                                                        const CompiledProjectStage& project,
                                                        const GraphPipelineOptions& options, uint64_t& matched) {
  if (!q.ids.empty() || !q.keys.empty() || q.filter.kind != FilterKind::AlwaysTrue) return std::nullopt;
  // The planner's verdict (a refused full scan, say) is the other route's.
  Result<NodeQueryPlan> plan = plan_node_query(view, q);
  if (!plan || !plan->index_health.empty() || plan->root.kind == NodePlanNode::Kind::EmptyResult) {
    return std::nullopt;
  }
  ScanShape shape;
  std::vector<std::string> keys;
  auto column_of = [&](const std::string& name) {
    const auto it = std::find(keys.begin(), keys.end(), name);
    if (it != keys.end()) return static_cast<size_t>(it - keys.begin());
    keys.push_back(name);
    return keys.size() - 1;
  };
  for (const ProjectGroupKey& k : agg.group_keys) shape.key_columns.push_back(column_of(node_property(k.expr)->key));
  for (const ProjectAggregateCall& c : agg.aggregate_calls) {
    if (c.distinct || c.function == GraphAggregateFunction::Collect) return std::nullopt;
    shape.arg_columns.push_back(c.arg ? column_of(node_property(*c.arg)->key) : kNoColumn);
    const bool ends = c.function == GraphAggregateFunction::Min || c.function == GraphAggregateFunction::Max;
    shape.folds.push_back(!c.arg ? ScanFold::Rows
                          : c.function == GraphAggregateFunction::Count ? ScanFold::NonNull
                          : ends                                         ? ScanFold::Ends
                                                                         : ScanFold::Sum);
    shape.exact_bound.emplace_back();
    if (c.function == GraphAggregateFunction::Sum) shape.exact_bound.back() = std::numeric_limits<int64_t>::max();
    if (c.function == GraphAggregateFunction::Avg) shape.exact_bound.back() = static_cast<__int128>(1) << 53;
  }
  const SourceList& sources = *view.sources;
  PruneCutoffs cutoffs;
  if (const PrunePolicyMap* policies = prune_policies(sources); policies != nullptr && !policies->empty()) {
    cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  }
  Result<NodePropertyScan> scan =
      plan_node_property_scan(sources, q.label_resolution, std::move(cutoffs), std::move(keys), kScanRanges);
  if (!scan) return std::nullopt;
  // Each thread folds the ranges it reads into groups of its own, which
  // stay in its cache; the threads' groups are folded together once.
  par::PerThread<ScanGroups> per_thread;
  std::atomic<bool> gave_up = false;
  par::isolate([&] {
    par::for_each_index(0, scan->lows.size(), [&](size_t r) {
      if (gave_up.load(std::memory_order_relaxed)) return;
      if (!scan_one_range(sources, *scan, shape, r, per_thread.local())) gave_up.store(true);
    });
  });
  if (gave_up.load()) return std::nullopt;
  // The threads' groups of equal key bytes are one group of the table:
  // folded together first, with the smallest first id among them, so that
  // the table meets each key once and in the same order.
  matched = 0;
  std::vector<ScanGroup> merged;
  absl::flat_hash_map<std::string, uint32_t> merged_index;
  StringGroupIndex merged_strings;
  auto fold = [&](auto& into, const std::string& key, ScanGroup& group) {
    const auto [it, added] = into.try_emplace(key, static_cast<uint32_t>(merged.size()));
    if (added) {
      merged.push_back(std::move(group));
      return;
    }
    ScanGroup& m = merged[it->second];
    m.first = std::min(m.first, group.first);
    for (size_t c = 0; c < m.parts.size(); ++c) m.parts[c].merge(group.parts[c]);
  };
  per_thread.each([&](ScanGroups& t) {
    matched += t.rows;
    for (auto& [key, at] : t.strings) fold(merged_strings, key, t.groups[at]);
    for (auto& [key, at] : t.index) fold(merged_index, key, t.groups[at]);
  });
  // The caps are checked where the id-order route reads its candidates,
  // before any group: a count past one is its error to report.
  if (matched > cap || matched > options.max_pipeline_rows) return std::nullopt;
  // One bound over every group of a call keeps each group's running sum
  // within it, whatever the order of its parts.
  std::vector<__int128> magnitude(shape.folds.size(), 0);
  for (const ScanGroup& g : merged) {
    for (size_t c = 0; c < g.parts.size(); ++c) magnitude[c] += g.parts[c].magnitude;
  }
  for (size_t c = 0; c < shape.folds.size(); ++c) {
    if (shape.exact_bound[c] && magnitude[c] > *shape.exact_bound[c]) return std::nullopt;
  }
  std::vector<std::pair<NodeId, uint32_t>> order;
  order.reserve(merged.size());
  for (size_t g = 0; g < merged.size(); ++g) order.emplace_back(merged[g].first, static_cast<uint32_t>(g));
  std::sort(order.begin(), order.end());
  GroupTable table(agg, options);
  for (const auto& [first, g] : order) {
    ScanGroup& group = merged[g];
    std::vector<RowValue> key_values;
    key_values.reserve(group.key.size());
    for (const PropValue& v : group.key) key_values.push_back(prop_value_to_row_value(v));
    GroupEntry* entry = VS_TRY(table.find_or_add(std::move(key_values)));
    for (size_t c = 0; c < group.parts.size(); ++c) {
      if (!entry->accumulators[c].absorb(group.parts[c])) return std::nullopt;
    }
  }
  return VS_TRY(grouped_output(project, agg, std::move(table), options));
}

}  // namespace

bool fusable_match_aggregate(const CompiledMatchStage& match, const CompiledProjectStage& project) {
  const NormalizedGraphRowQuery& q = match.query;
  if (match.optional || match.optional_candidate_filter || q.bound_where || !project.aggregation) return false;
  for (const GraphPropertyNeeds& needs : q.property_needs) {
    if (!needs.empty()) return false;
  }
  return true;
}

bool label_aggregate_applies(const CompiledMatchStage& match, const CompiledProjectStage& project) {
  if (!fusable_match_aggregate(match, project) || !match.query.pieces.empty()) return false;
  std::optional<SlotRef> slot;
  return aggregate_inputs_all(*project.aggregation, [&](const BoundGraphExpr& e) {
    const BoundGraphExpr::Property* p = node_property(e);
    if (p == nullptr || (slot && !(*slot == p->slot))) return false;
    slot = p->slot;
    return true;
  });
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
  if (!aggregate_inputs_all(agg, [&](const BoundGraphExpr& e) { return node_property(e)->slot == carry->to; })) {
    return std::nullopt;
  }

  LabelAggregateRun out;
  for (PlanWarning w : resolved.warnings) out.warnings.emplace_back(plan_warning_name(w));
  if (anchored) {
    NormalizedNodeQuery nq = pattern.query;
    nq.after.reset();
    const uint64_t cap = q.options.max_intermediate_bindings;
    nq.limit = cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1;
    uint64_t matched = 0;
    std::optional<GroupedRows> grouped = VS_TRY(scan_label_aggregate(view, nq, cap, agg, project, options, matched));
    if (grouped) {
      out.matched_rows = out.intermediate_peak = matched;
      out.grouped = std::move(*grouped);
      out.scanned = true;
      return out;
    }
  }
  GraphRowRunCounters counters;
  const GraphRowRunContext cx = graph_row_run_context(view, q, epoch, &out.index_health, &counters);
  const uint64_t cap = q.options.max_intermediate_bindings;
  const std::vector<NodeId> ids = VS_TRY(read_node_anchor_candidates(cx, cap, pattern, false));
  counters.intermediate_bindings_peak = std::max<uint64_t>(counters.intermediate_bindings_peak, ids.size());
  if (ids.size() > cap) return Err(bindings_cap_exceeded_error(q.options));
  out.matched_rows = ids.size();
  out.intermediate_peak = counters.intermediate_bindings_peak;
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
  PlainKeyGroups groups(table);
  std::vector<const RowValue*> key_values(key_columns.size());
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
        for (size_t k = 0; k < key_columns.size(); ++k) key_values[k] = &cols.values[key_columns[k]][i];
        GroupEntry* group = VS_TRY(groups.find_or_add(key_values));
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
