// Neighbour reads. Each read: resolve the label names (none known: empty
// result), check decay_lambda, open the sources, walk the node's visible
// edges, drop neighbours that prune policies hide, then order and cut. A
// page without decay reads each source from its cursor on, in edge id
// order, and stops once it holds the page and the entry after it.
#include "graph/neighbors.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include <fmt/format.h>

#include "engine/view/label_catalog.h"
#include "graph/analytics_common.h"
#include "util/thread_storage.h"

namespace velstrand::graph {
namespace {

bool decays(const NeighborOptions& o) { return o.decay_lambda && *o.decay_lambda > 0.0f; }

Result<void> check_decay(const NeighborOptions& o) {
  if (o.decay_lambda && *o.decay_lambda < 0.0f) {
    return Err(EngineError::invalid_operation("decay_lambda must be non-negative"));
  }
  return {};
}

// The node's visible edges in walk order.
Result<std::vector<NeighborRecord>> collect(const GraphSources& g, NodeId node,
                                            EdgeDirection direction, const ResolvedEdgeLabels& labels,
                                            int64_t epoch, EdgeIdSet& seen,
                                            std::vector<NeighborRecord>& scratch) {
  std::vector<NeighborRecord> out;
  seen.clear();
  VS_TRY(walk_node_edges(g, node, direction, labels.ids(), epoch, seen, scratch,
                         [&](size_t, const NeighborRecord& r) -> Result<void> {
                           // Every source is gathered before the first
                           // visit: the result holds at most that many.
                           if (out.empty()) out.reserve(scratch.size());
                           out.push_back(r);
                           return {};
                         }));
  return out;
}

// The calling thread's gathering buffer, kept between reads so that a read
// of a few edges does not allocate one; one grown by a large node is let go.
std::vector<NeighborRecord>& thread_scratch() {
  constexpr size_t kKeptCapacity = 1024;
  thread_local ThreadScratch<std::vector<NeighborRecord>> kept;
  std::vector<NeighborRecord>& scratch = kept.get();
  if (scratch.capacity() > kKeptCapacity) std::vector<NeighborRecord>().swap(scratch);
  return scratch;
}

// The node's visible edges with an id above a bound, ascending by id: one
// cursor per source, merged by edge id; the newest source holding an id
// decides it, as walk_node_edges decides. A node deleted in the view reads
// no source.
class PagedEdges {
 public:
  static Result<PagedEdges> open(const GraphSources& g, NodeId node, EdgeDirection direction,
                                 const EdgeLabelIds& labels, int64_t epoch, std::optional<EdgeId> after,
                                 size_t first_run) {
    PagedEdges e(g, epoch);
    if (g.node_deleted(node)) return e;
    for (size_t p = 0; p < g.size(); ++p) {
      e.cursors_.push_back(VS_TRY(g.edge_cursor(p, node, direction, labels, after, first_run)));
    }
    return e;
  }

  // The next visible edge, or nothing once every source is read.
  Result<std::optional<NeighborRecord>> next() {
    for (;;) {
      size_t newest = cursors_.size();
      EdgeId lowest = 0;
      for (size_t p = 0; p < cursors_.size(); ++p) {
        const NeighborRecord* r = cursors_[p].current();
        if (r != nullptr && (newest == cursors_.size() || r->edge_id < lowest)) {
          newest = p;
          lowest = r->edge_id;
        }
      }
      if (newest == cursors_.size()) return std::optional<NeighborRecord>{};
      const NeighborRecord r = *cursors_[newest].current();
      for (size_t p = newest; p < cursors_.size(); ++p) {
        const NeighborRecord* c = cursors_[p].current();
        if (c != nullptr && c->edge_id == lowest) VS_TRY(cursors_[p].advance());
      }
      if ((newest > 0 && g_->edge_hidden_at(r.edge_id, newest)) || g_->node_deleted(r.node_id)) continue;
      if (!valid_at(r, epoch_)) continue;
      return std::optional<NeighborRecord>{r};
    }
  }

 private:
  PagedEdges(const GraphSources& g, int64_t epoch) : g_(&g), epoch_(epoch) {}

  const GraphSources* g_;
  int64_t epoch_;
  absl::InlinedVector<SourceEdgeCursor, 4> cursors_;
};

Result<void> drop_pruned(const SourceList& sources, std::vector<NeighborRecord>& records) {
  if (!has_prune_policies(sources) || records.empty()) return {};
  std::vector<NodeId> ids;
  ids.reserve(records.size());
  for (const NeighborRecord& r : records) ids.push_back(r.node_id);
  IdSet hidden = VS_TRY(hidden_neighbor_ids(sources, std::move(ids)));
  if (hidden.empty()) return {};
  std::erase_if(records, [&](const NeighborRecord& r) { return hidden.contains(r.node_id); });
  return {};
}

void apply_decay(std::span<NeighborRecord> records, int64_t epoch, float lambda) {
  for (NeighborRecord& r : records) r.weight = decay_factor_f32(epoch, r.valid_from, lambda) * r.weight;
  std::stable_sort(records.begin(), records.end(), [](const NeighborRecord& a, const NeighborRecord& b) {
    return score_before(a.weight, b.weight);
  });
}

Result<std::vector<NeighborEntry>> to_entries(const ReadView& view,
                                              const std::vector<NeighborRecord>& records) {
  std::vector<NeighborEntry> out;
  out.reserve(records.size());
  // A node's edges mostly share a few labels: the last name found is kept.
  LabelId last_id = 0;
  const std::string* name = nullptr;
  for (const NeighborRecord& r : records) {
    if (name == nullptr || r.label_id != last_id) {
      name = view.labels->edge_label_name(r.label_id);
      last_id = r.label_id;
    }
    if (name == nullptr) {
      return Err(EngineError::invalid_operation(fmt::format(
          "neighbor edge {} references missing edge-label label_id {}", r.edge_id, r.label_id)));
    }
    out.push_back(NeighborEntry{r.node_id, r.edge_id, *name, r.weight, r.valid_from, r.valid_to});
  }
  return out;
}

// The names of the labels `records` use, ascending by id.
Result<void> name_labels(const ReadView& view, std::span<const NeighborRecord> records,
                         LabelNames& names) {
  // The labels the records use, ascending, each once.
  absl::InlinedVector<LabelId, 8> ids;
  for (const NeighborRecord& r : records) {
    if (ids.empty() || ids.back() != r.label_id) ids.push_back(r.label_id);
  }
  if (ids.size() > 1) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  names.reserve(ids.size());
  for (LabelId id : ids) {
    const std::string* name = view.labels->edge_label_name(id);
    if (name == nullptr) {
      const auto r = std::find_if(records.begin(), records.end(),
                                  [&](const NeighborRecord& x) { return x.label_id == id; });
      return Err(EngineError::invalid_operation(fmt::format(
          "neighbor edge {} references missing edge-label label_id {}", r->edge_id, id)));
    }
    names.emplace_back(id, *name);
  }
  return {};
}

void cut(std::vector<NeighborRecord>& records, uint64_t limit) {
  if (limit != 0 && records.size() > limit) records.resize(limit);
}

}  // namespace

float decay_factor_f32(int64_t epoch, int64_t valid_from, float lambda) {
  if (valid_from >= epoch) return 1.0f;
  const double age_ms = static_cast<double>(epoch) - static_cast<double>(valid_from);
  const float age = static_cast<float>(age_ms) < 1.0f ? 0.0f : static_cast<float>(age_ms);
  return std::exp((age / 3600000.0f) * (-lambda));
}

bool score_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

Result<std::vector<NeighborEntry>> read_neighbors(const ReadView& view, NodeId node,
                                                  const NeighborOptions& options) {
  const NeighborRecordList list = VS_TRY(read_neighbor_records(view, node, options));
  std::vector<NeighborEntry> out;
  out.reserve(list.records.size());
  for (const NeighborRecord& r : list.records) {
    out.push_back(
        NeighborEntry{r.node_id, r.edge_id, list.label_name(r.label_id), r.weight, r.valid_from, r.valid_to});
  }
  return out;
}

const std::string& label_name(const LabelNames& label_names, LabelId id) {
  auto it = std::lower_bound(label_names.begin(), label_names.end(), id,
                             [](const auto& n, LabelId x) { return n.first < x; });
  static const std::string kNone;
  return it != label_names.end() && it->first == id ? it->second : kNone;
}

// What one node's neighbour read works on: the resolved labels, the
// sources and the instant.
struct NeighborScope {
  ResolvedEdgeLabels labels;
  const GraphSources* g = nullptr;
  int64_t epoch = 0;
};

// None when names were given and none is a known edge label. `owned` holds
// the sources when the thread's kept ones do not serve.
Result<std::optional<NeighborScope>> open_neighbor_scope(const ReadView& view, const NeighborOptions& options,
                                                         std::optional<GraphSources>& owned) {
  ResolvedEdgeLabels labels = VS_TRY(resolve_edge_labels(view, options.edge_labels));
  if (labels.none_known()) return std::optional<NeighborScope>();
  VS_TRY(check_decay(options));
  const GraphSources* g = VS_TRY(GraphSources::open_reused(view.sources, owned));
  return std::optional<NeighborScope>(NeighborScope{std::move(labels), g, read_epoch(options.at_epoch)});
}

// Every visible neighbour at once, decayed when asked, cut to the limit.
Result<std::vector<NeighborRecord>> all_neighbor_records(const ReadView& view, NodeId node,
                                                         const NeighborOptions& options, const NeighborScope& s) {
  EdgeIdSet seen;
  std::vector<NeighborRecord>& scratch = thread_scratch();
  std::vector<NeighborRecord> records =
      VS_TRY(collect(*s.g, node, options.direction, s.labels, s.epoch, seen, scratch));
  if (decays(options)) apply_decay(records, s.epoch, *options.decay_lambda);
  VS_TRY(drop_pruned(*view.sources, records));
  cut(records, options.limit);
  return records;
}

Result<NeighborRecordList> read_neighbor_records(const ReadView& view, NodeId node,
                                                 const NeighborOptions& options) {
  NeighborRecordList out;
  std::optional<GraphSources> owned;
  const std::optional<NeighborScope> scope = VS_TRY(open_neighbor_scope(view, options, owned));
  if (!scope) return out;
  std::vector<NeighborRecord> records = VS_TRY(all_neighbor_records(view, node, options, *scope));
  VS_TRY(name_labels(view, records, out.label_names));
  out.records = std::move(records);
  return out;
}

Result<NeighborPage> read_neighbors_paged(const ReadView& view, NodeId node,
                                          const NeighborOptions& options,
                                          std::optional<EdgeId> after) {
  std::optional<GraphSources> owned;
  const std::optional<NeighborScope> scope = VS_TRY(open_neighbor_scope(view, options, owned));
  if (!scope) return NeighborPage{};
  const SourceList& sources = *view.sources;
  NeighborPage page;
  if (decays(options)) {
    const std::vector<NeighborRecord> records = VS_TRY(all_neighbor_records(view, node, options, *scope));
    page.items = VS_TRY(to_entries(view, records));
    return page;
  }
  // The page and the one entry after it, which decides the cursor.
  const uint64_t limit = options.limit;
  const uint64_t wanted = limit == 0 || limit == UINT64_MAX ? UINT64_MAX : limit + 1;
  PagedEdges edges = VS_TRY(PagedEdges::open(*scope->g, node, options.direction, scope->labels.ids(), scope->epoch,
                                             after, static_cast<size_t>(std::min<uint64_t>(wanted, 1024))));
  std::vector<NeighborRecord> records;
  // Room for a small page at once; a larger one grows with what it finds.
  records.reserve(static_cast<size_t>(std::min<uint64_t>(wanted, 32)));
  if (!has_prune_policies(sources)) {
    while (records.size() < wanted) {
      const std::optional<NeighborRecord> r = VS_TRY(edges.next());
      if (!r) break;
      records.push_back(*r);
    }
  } else {
    // Hidden neighbours are dropped a batch at a time; a batch that loses
    // some is followed by a larger one.
    uint64_t batch = 0;
    bool done = false;
    while (records.size() < wanted && !done) {
      const uint64_t missing = wanted - records.size();
      batch = std::max(missing, std::min<uint64_t>(batch * 2, 1 << 16));
      std::vector<NeighborRecord> more;
      while (more.size() < batch) {
        const std::optional<NeighborRecord> r = VS_TRY(edges.next());
        if (!r) {
          done = true;
          break;
        }
        more.push_back(*r);
      }
      VS_TRY(drop_pruned(sources, more));
      records.insert(records.end(), more.begin(), more.end());
    }
  }
  if (limit != 0 && records.size() > limit) {
    records.resize(limit);
    page.next_cursor = records.back().edge_id;
  }
  page.items = VS_TRY(to_entries(view, records));
  return page;
}

Result<NeighborBatch> read_neighbors_batch(const ReadView& view, std::span<const NodeId> nodes,
                                           const NeighborOptions& options) {
  NeighborBatch out;
  const ResolvedEdgeLabels labels = VS_TRY(resolve_edge_labels(view, options.edge_labels));
  if (labels.none_known() || nodes.empty()) return out;
  VS_TRY(check_decay(options));
  std::vector<NodeId> ids(nodes.begin(), nodes.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const SourceList& sources = *view.sources;
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const int64_t epoch = read_epoch(options.at_epoch);
  EdgeIdSet seen;
  std::vector<NeighborRecord>& scratch = thread_scratch();
  std::vector<NeighborRecord>& records = out.records;
  for (NodeId node : ids) {
    const size_t begin = records.size();
    seen.clear();
    VS_TRY(walk_node_edges(g, node, options.direction, labels.ids(), epoch, seen, scratch,
                           [&](size_t, const NeighborRecord& r) -> Result<void> {
                             records.push_back(r);
                             return {};
                           }));
    if (records.size() == begin) continue;
    if (decays(options)) {
      apply_decay(std::span<NeighborRecord>(records).subspan(begin), epoch, *options.decay_lambda);
    }
    out.nodes.push_back(node);
    out.ends.push_back(records.size());
  }
  if (has_prune_policies(sources) && !records.empty()) {
    // Prune visibility is asked once for every neighbour of the call.
    std::vector<NodeId> neighbors;
    neighbors.reserve(records.size());
    for (const NeighborRecord& r : records) neighbors.push_back(r.node_id);
    const IdSet hidden = VS_TRY(hidden_neighbor_ids(sources, std::move(neighbors)));
    if (!hidden.empty()) {
      size_t keep = 0;
      size_t kept_nodes = 0;
      size_t begin = 0;
      for (size_t i = 0; i < out.nodes.size(); ++i) {
        const size_t first = keep;
        for (size_t j = begin; j < out.ends[i]; ++j) {
          if (!hidden.contains(records[j].node_id)) records[keep++] = records[j];
        }
        begin = out.ends[i];
        if (keep == first) continue;
        out.nodes[kept_nodes] = out.nodes[i];
        out.ends[kept_nodes] = keep;
        ++kept_nodes;
      }
      records.resize(keep);
      out.nodes.resize(kept_nodes);
      out.ends.resize(kept_nodes);
    }
  }
  VS_TRY(name_labels(view, records, out.label_names));
  return out;
}

Result<std::vector<NeighborEntry>> top_k_neighbors(const ReadView& view, NodeId node, uint64_t k,
                                                   NeighborScoring scoring,
                                                   const NeighborOptions& options) {
  const ResolvedEdgeLabels labels = VS_TRY(resolve_edge_labels(view, options.edge_labels));
  if (labels.none_known() || k == 0) return std::vector<NeighborEntry>{};
  const SourceList& sources = *view.sources;
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const int64_t epoch = read_epoch(options.at_epoch);
  EdgeIdSet seen;
  std::vector<NeighborRecord>& scratch = thread_scratch();
  std::vector<NeighborRecord> records =
      VS_TRY(collect(g, node, options.direction, labels, epoch, seen, scratch));
  VS_TRY(drop_pruned(sources, records));

  const double lambda = options.decay_lambda ? double{*options.decay_lambda} : 0.0;
  struct Scored {
    double score;
    size_t index;  // walk order: an earlier record wins a tie
  };
  // Better first: the heap's top is the worst held entry.
  auto better = [](const Scored& a, const Scored& b) {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.index < b.index;
  };
  std::priority_queue<Scored, std::vector<Scored>, decltype(better)> heap(better);
  for (size_t i = 0; i < records.size(); ++i) {
    NeighborRecord& r = records[i];
    double score = r.weight;
    if (scoring == NeighborScoring::Recency) {
      score = static_cast<double>(r.valid_from);
    } else if (scoring == NeighborScoring::Decay) {
      const double age = r.valid_from >= epoch
                             ? 0.0
                             : static_cast<double>(epoch) - static_cast<double>(r.valid_from);
      score = std::exp((age / 3600000.0) * (-lambda)) * double{r.weight};
      r.weight = static_cast<float>(score);
    }
    const Scored s{score, i};
    if (heap.size() < k) {
      heap.push(s);
    } else if (better(s, heap.top())) {
      heap.pop();
      heap.push(s);
    }
  }
  std::vector<Scored> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  std::reverse(kept.begin(), kept.end());
  std::vector<NeighborRecord> selected;
  selected.reserve(kept.size());
  for (const Scored& s : kept) selected.push_back(records[s.index]);
  return to_entries(view, selected);
}

}  // namespace velstrand::graph
