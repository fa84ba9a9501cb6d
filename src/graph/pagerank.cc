// Personalized PageRank. Preparation (options, labels, seeds) is shared;
// the exact algorithm reads the reachable subgraph layer by layer, builds
// its transitions as in-lists in ascending source order (so pulling each
// node's new score adds the same terms in the same order as pushing from
// every node in ascending order would) and iterates on the CPU pool; the
// approximate one pushes residual mass sweep by sweep.
#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/access/source_list_batch.h"
#include "graph/analytics_common.h"
#include "graph/graph_sources.h"
#include "graph/node_selection.h"
#include "graph/parallel_walk.h"
#include "util/parallel.h"

namespace velstrand::graph {
namespace {

// The out-edges of a batch of nodes: node k's entries are
// [offsets[k], offsets[k + 1]) of `targets` and `weights`, in walk order.
struct OutLists {
  std::vector<size_t> offsets;
  std::vector<NodeId> targets;
  std::vector<float> weights;
};

// Holds references, so the sources and the label filter must outlive the reader. Whether prune
// policies exist is looked up once, at construction, and the answer serves every later batch.
class OutEdgeReader {
 public:
  OutEdgeReader(const GraphSources& g, const ResolvedEdgeLabels& labels)
      : g_(g), labels_(labels), pruned_(has_prune_policies(g.list())) {}

  // Chunks come back in batch order, so appending them front to back groups the edges by node;
  // counting per node and summing the counts is then enough to give each node its range, with no
  // reordering.
  Result<OutLists> read(std::span<const NodeId> batch) const {
    OutLists out;
    // Filled before the early return, so an empty label match still gives each node of the batch a
    // valid empty range that callers can index.
    out.offsets.assign(batch.size() + 1, 0);
    if (labels_.none_known() || batch.empty()) return out;
    // A node's batch position is stored in 32 bits below.
    if (batch.size() >= UINT32_MAX) {
      return Err(EngineError::invalid_operation("personalized PageRank reached too many nodes in one layer"));
    }
    struct Entry {
      NodeId target;
      uint32_t node;
      float weight;
    };
    // Each batch reads the clock for edge validity.
    const std::vector<std::vector<Entry>> chunks = VS_TRY(walk_nodes_in_chunks<std::vector<Entry>>(
        g_, batch, EdgeDirection::Outgoing, labels_.ids(), read_epoch(std::nullopt),
        [](std::vector<Entry>& s, size_t i, const NeighborRecord& r) {
          // The walk passes the position in the whole batch, not in the chunk, so entries of
          // different chunks need no rebasing.
          s.push_back(Entry{r.node_id, static_cast<uint32_t>(i), r.weight});
        }));
    IdSet hidden;
    if (pruned_) {
      std::vector<NodeId> all;
      for (const auto& c : chunks) {
        for (const Entry& e : c) all.push_back(e.target);
      }
      // One lookup covers the targets of the whole batch, rather than one per edge.
      hidden = VS_TRY(hidden_neighbor_ids(g_.list(), std::move(all)));
    }
    for (const auto& c : chunks) {
      for (const Entry& e : c) {
        // Skipped before it is counted, so a hidden neighbour's weight also stays out of the
        // node's out-weight and the remaining edges share the full probability.
        if (!hidden.empty() && hidden.contains(e.target)) continue;
        ++out.offsets[e.node + 1];
        out.targets.push_back(e.target);
        out.weights.push_back(e.weight);
      }
    }
    // Turns counts into range ends: two nodes with 2 and 3 edges leave {0, 2, 3}, which becomes
    // {0, 2, 5}.
    for (size_t k = 0; k < batch.size(); ++k) out.offsets[k + 1] += out.offsets[k];
    return out;
  }

 private:
  const GraphSources& g_;
  const ResolvedEdgeLabels& labels_;
  bool pruned_;
};

// Sum of the weights widened to 64 bits, in list order.
double out_weight(const float* w, size_t n) {
  // Floating-point addition depends on order, so the sum follows the list; both algorithms take
  // their out-weights from here.
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(w[i]);
  return sum;
}

bool moves(double weight) { return weight > 0.0; }  // false for NaN

// Reachable nodes in discovery order, each with its out-edges: node f's
// are [offsets[f], offsets[f + 1]) of `targets` and `weights`.
struct ReachedGraph {
  std::vector<NodeId> found;
  // The leading 0 gives n nodes n + 1 entries, so the last node's range has an end like the
  // others.
  std::vector<size_t> offsets{0};
  std::vector<NodeId> targets;
  std::vector<float> weights;
};

// Breadth-first by layers: what one layer appends to `found` becomes the next batch, until a layer
// adds nothing. The seeds must be distinct, since they enter `found` unchecked and a repeat would
// have its edges read and stored twice.
Result<ReachedGraph> read_reachable(const OutEdgeReader& reader, std::span<const NodeId> seeds) {
  ReachedGraph g;
  g.found.assign(seeds.begin(), seeds.end());
  absl::flat_hash_set<NodeId, IdHash> reached(seeds.begin(), seeds.end());
  size_t batch_begin = 0;
  while (batch_begin < g.found.size()) {
    const size_t batch_end = g.found.size();
    // A copy, because the loop below appends to `found` and may move its buffer.
    const std::vector<NodeId> batch(g.found.begin() + batch_begin, g.found.begin() + batch_end);
    const OutLists lists = VS_TRY(reader.read(batch));
    for (size_t k = 0; k < batch.size(); ++k) {
      for (size_t e = lists.offsets[k]; e < lists.offsets[k + 1]; ++e) {
        g.targets.push_back(lists.targets[e]);
        g.weights.push_back(lists.weights[e]);
        // A target joins `found` on first sight only, while its edges are all kept: two parallel
        // edges 1 to 2 store two targets but discover node 2 once.
        if (reached.insert(lists.targets[e]).second) g.found.push_back(lists.targets[e]);
      }
      // Added even for a node without edges, which keeps `offsets` in step with `found`.
      g.offsets.push_back(g.targets.size());
    }
    batch_begin = batch_end;
  }
  return g;
}

// For each node j, its in-list of (source, probability) by ascending
// source: [offsets[j], offsets[j + 1]) of `sources` and `probs`.
struct InLists {
  std::vector<size_t> offsets;
  std::vector<uint32_t> sources;
  std::vector<double> probs;
};

// The reached nodes in ascending id order (`table`) and their in-lists; a
// node without moving out-weight is dangling.
struct Transitions {
  std::vector<NodeId> table;
  std::optional<NodeIndex> index;
  std::vector<uint8_t> dangling;
  InLists in;
};

// Turns out-lists in discovery order into in-lists by table position, as a counting sort: count
// the entries per target, sum them into range starts, then place each edge.
Result<Transitions> build_transitions(ReachedGraph g) {
  const size_t n = g.found.size();
  Transitions t;
  t.table = g.found;
  par::sort(t.table.begin(), t.table.end());
  t.index.emplace(VS_TRY(NodeIndex::build(t.table)));
  const NodeIndex& index = *t.index;
  std::vector<uint32_t> found_at(n);  // table position -> discovery position
  for (size_t d = 0; d < n; ++d) found_at[index.find(g.found[d])] = static_cast<uint32_t>(d);

  // Positions of the targets, and each node's out-weight, in discovery order.
  std::vector<uint32_t> target_at(g.targets.size());
  // Each task writes its own slots and the index is read-only. Every target was put in `found`
  // during the walk, so the lookup cannot yield kNone here.
  par::for_each_range(0, g.targets.size(), 1 << 14, [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) target_at[k] = index.find(g.targets[k]);
  });
  g.targets = {};
  const std::vector<size_t>& offsets = g.offsets;
  std::vector<double> totals(n);
  par::for_each_range(0, n, 1 << 12, [&](size_t first, size_t last) {
    for (size_t f = first; f < last; ++f) {
      totals[f] = out_weight(g.weights.data() + offsets[f], offsets[f + 1] - offsets[f]);
    }
  });

  // Nodes start as dangling and lose the mark once a positive out-weight is seen; the filling pass
  // relies on the same mark, so both passes cover the same edges.
  t.dangling.assign(n, 1);
  t.in.offsets.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t f = found_at[i];
    if (offsets[f] == offsets[f + 1] || !moves(totals[f])) continue;
    t.dangling[i] = 0;
    for (size_t k = offsets[f]; k < offsets[f + 1]; ++k) ++t.in.offsets[target_at[k] + 1];
  }
  for (size_t j = 0; j < n; ++j) t.in.offsets[j + 1] += t.in.offsets[j];
  t.in.sources.resize(t.in.offsets[n]);
  t.in.probs.resize(t.in.offsets[n]);
  // Next free slot per target; a copy, because the range starts in `offsets` must survive the
  // filling.
  std::vector<size_t> fill(t.in.offsets.begin(), t.in.offsets.end() - 1);
  // Visiting sources by ascending position is what leaves each in-list sorted by source. It runs
  // on one thread because sources share the cursors of `fill`.
  for (size_t i = 0; i < n; ++i) {
    if (t.dangling[i]) continue;
    const size_t f = found_at[i];
    for (size_t k = offsets[f]; k < offsets[f + 1]; ++k) {
      const size_t slot = fill[target_at[k]]++;
      t.in.sources[slot] = static_cast<uint32_t>(i);
      // Out-weights 1 and 3 give probabilities 0.25 and 0.75; parallel edges keep separate
      // entries.
      t.in.probs[slot] = static_cast<double>(g.weights[k]) / totals[f];
    }
  }
  return t;
}

// `x` holds the current scores and `y` the next ones. With max_iterations 0 the loop is skipped
// and the starting distribution over the seeds is returned, not converged.
PprResult iterate_scores(const Transitions& t, std::span<const NodeId> seeds, const PprOptions& o) {
  const size_t n = t.table.size();
  std::vector<uint32_t> seed_at;
  for (NodeId s : seeds) seed_at.push_back(t.index->find(s));
  const double d = o.damping_factor;
  const double count = static_cast<double>(seeds.size());
  std::vector<double> x(n, 0.0), y(n, 0.0), scaled(n, 0.0);
  for (uint32_t s : seed_at) x[s] = 1.0 / count;
  PprResult out;
  // The field defaults to true, so it has to be cleared before the iterations start.
  out.converged = false;
  for (uint32_t k = 1; k <= o.max_iterations; ++k) {
    double dangling_mass = 0.0;
    for (size_t i = 0; i < n; ++i) {
      scaled[i] = x[i] * d;
      if (t.dangling[i] && x[i] != 0.0) dangling_mass += x[i];
    }
    // A task writes y[j] for its own range and reads shared data, so the scores do not depend on
    // how the range is split among threads.
    par::for_each_range(0, n, 2048, [&](size_t first, size_t last) {
      for (size_t j = first; j < last; ++j) {
        double acc = 0.0;
        for (size_t e = t.in.offsets[j]; e < t.in.offsets[j + 1]; ++e) {
          // Zero mass adds nothing (the push form skips such sources).
          const double m = scaled[t.in.sources[e]];
          if (m != 0.0) acc += t.in.probs[e] * m;
        }
        // Assigned, not added, which also overwrites the older scores that the swap left in `y`.
        y[j] = acc;
      }
    });
    // Must follow the pull, which overwrites `y`. With d = 0.85, two seeds and dangling mass 0.2,
    // each seed gains 0.085 + 0.075 = 0.16.
    for (uint32_t s : seed_at) y[s] += (dangling_mass * d) / count + (1.0 - d) / count;
    double change = 0.0;
    for (size_t i = 0; i < n; ++i) change += std::abs(x[i] - y[i]);
    // Swapped before the test, so `x` holds the newest scores however the loop ends.
    std::swap(x, y);
    out.iterations = k;
    // Strict, so an epsilon of 0 or below is never met and the iteration cap ends the loop.
    if (change < o.epsilon) {
      out.converged = true;
      break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (x[i] > 0.0) out.scores.emplace_back(t.table[i], x[i]);
  }
  return out;
}

Result<PprResult> exact(const OutEdgeReader& reader, std::span<const NodeId> seeds, const PprOptions& o) {
  const Transitions t = VS_TRY(build_transitions(VS_TRY(read_reachable(reader, seeds))));
  return iterate_scores(t, seeds, o);
}

// Mass waits in `residual` until a push settles a (1 - d) share in `estimate` and passes the rest
// on. `weight_of` and `transitions` are filled together when a node is first swept, so its edges
// are read once.
Result<PprResult> approximate(const OutEdgeReader& reader, std::span<const NodeId> seeds,
                              const PprOptions& o) {
  const double d = o.damping_factor;
  const double t = o.approx_residual_tolerance;
  const double count = static_cast<double>(seeds.size());
  absl::flat_hash_map<NodeId, double, IdHash> residual, estimate, weight_of;
  absl::flat_hash_map<NodeId, std::vector<std::pair<NodeId, double>>, IdHash> transitions;
  absl::flat_hash_set<NodeId, IdHash> frontier;
  // Residual per unit of out-weight: 0.5 over weight 4 tests as 0.125. A dangling node has weight
  // 0 and is tested on the residual itself.
  auto test_value = [&](double r, double w) { return w > 0.0 ? r / w : r; };
  for (NodeId s : seeds) {
    residual[s] = 1.0 / count;
    frontier.insert(s);
  }
  PprResult out;
  out.algorithm = PprAlgorithm::Approx;
  uint64_t pushes = 0;
  uint64_t sweeps = 0;
  while (!frontier.empty()) {
    // The count is compared before it is raised, so exactly kMaxPushSweeps sweeps run before
    // giving up.
    if (sweeps++ == kMaxPushSweeps) {
      out.converged = false;
      break;
    }
    std::vector<NodeId> sweep(frontier.begin(), frontier.end());
    frontier.clear();
    // Hash set order is unspecified; sorting fixes the order in which the sums below add their
    // terms.
    std::sort(sweep.begin(), sweep.end());
    std::vector<NodeId> unread;
    for (NodeId u : sweep) {
      if (!weight_of.contains(u)) unread.push_back(u);
    }
    if (!unread.empty()) {
      const OutLists lists = VS_TRY(reader.read(unread));
      for (size_t k = 0; k < unread.size(); ++k) {
        const size_t b = lists.offsets[k], e = lists.offsets[k + 1];
        const double w = out_weight(lists.weights.data() + b, e - b);
        std::vector<std::pair<NodeId, double>> list;
        if (e > b && moves(w)) {
          list.reserve(e - b);
          for (size_t i = b; i < e; ++i) list.emplace_back(lists.targets[i], static_cast<double>(lists.weights[i]) / w);
        }
        // Weight 0 and an empty list go together and mark the node as dangling for the later
        // sweeps.
        weight_of[unread[k]] = list.empty() ? 0.0 : w;
        transitions[unread[k]] = std::move(list);
      }
    }
    // Mass pushed in this sweep is collected here and joins the residuals afterwards, so nodes
    // later in the same sweep do not see it.
    absl::flat_hash_map<NodeId, double, IdHash> delta;
    double dangling_mass = 0.0;
    for (NodeId u : sweep) {
      auto it = residual.find(u);
      const double r = it == residual.end() ? 0.0 : it->second;
      // Nodes of unknown weight enter the frontier untested, so the test is made here, once the
      // weight is read. A node that fails it keeps its residual.
      if (r == 0.0 || !(test_value(r, weight_of[u]) > t)) continue;
      // Cleared before the new mass is merged, so what a self-loop sends back is kept.
      it->second = 0.0;
      // With d = 0.85, a residual of 0.5 settles 0.075 here and moves 0.425 on.
      estimate[u] += (1.0 - d) * r;
      ++pushes;
      const double m = r * d;
      const auto& list = transitions[u];
      if (list.empty()) {
        // Already divided by the seed count: this is the share that each seed receives after the
        // loop.
        dangling_mass += m / count;
      } else {
        for (const auto& [v, p] : list) delta[v] += p * m;
      }
    }
    if (dangling_mass != 0.0) {
      for (NodeId s : seeds) delta[s] += dangling_mass;
    }
    for (const auto& [v, dv] : delta) {
      double& r = residual[v];
      r += dv;
      if (r == 0.0) continue;
      auto w = weight_of.find(v);
      // Without a weight the tolerance cannot be tested, so the node is queued and its edges are
      // read in the next sweep.
      if (w == weight_of.end() || test_value(r, w->second) > t) frontier.insert(v);
    }
  }
  double remaining = 0.0;
  // Starts from 0, so negative residuals do not show in the reported maximum.
  for (const auto& [v, r] : residual) remaining = std::max(remaining, r);  // NaN never wins
  out.approx = PprApproxMeta{t, pushes, remaining};
  for (const auto& [v, score] : estimate) {
    if (score > 0.0) out.scores.emplace_back(v, score);
  }
  return out;
}

PprResult empty_result(const PprOptions& o) {
  PprResult out;
  out.algorithm = o.algorithm;
  if (o.algorithm == PprAlgorithm::Approx) out.approx = PprApproxMeta{o.approx_residual_tolerance, 0, 0.0};
  return out;
}

}  // namespace

// Both algorithms need distinct, live seeds, since each seed gets an equal share of the starting
// mass; the list is sorted, deduplicated and filtered before either runs.
Result<PprResult> compute_personalized_pagerank(const ReadView& view, std::span<const NodeId> seeds,
                                                const PprOptions& o) {
  if (seeds.empty()) return empty_result(o);
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (!(o.damping_factor > 0.0 && o.damping_factor < 1.0)) {
    return Err(EngineError::invalid_operation("damping_factor must be in (0.0, 1.0)"));
  }
  if (o.algorithm == PprAlgorithm::Exact && std::isnan(o.epsilon)) {
    return Err(EngineError::invalid_operation("epsilon must not be NaN"));
  }
  if (o.algorithm == PprAlgorithm::Approx) {
    if (!(o.approx_residual_tolerance > 0.0)) {
      return Err(EngineError::invalid_operation("approx_residual_tolerance must be > 0.0"));
    }
    if (std::isinf(o.approx_residual_tolerance)) {
      return Err(EngineError::invalid_operation("approx_residual_tolerance must be finite"));
    }
  }
  const ResolvedEdgeLabels labels = VS_TRY(resolve_edge_labels(view, o.edge_labels));
  std::vector<NodeId> kept(seeds.begin(), seeds.end());
  std::sort(kept.begin(), kept.end());
  // Seeds {7, 3, 7} become {3, 7}, each starting with 0.5.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  const SourceList& sources = *view.sources;
  const std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, kept));
  size_t live = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    // Compacts in place: `live` never passes `i`, so no seed is overwritten before it is examined,
    // and the order stays ascending.
    if (meta[i].state == NodeMetadataState::Live) kept[live++] = kept[i];
  }
  kept.resize(live);
  if (kept.empty()) return empty_result(o);

  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const OutEdgeReader reader(g, labels);
  PprResult out = o.algorithm == PprAlgorithm::Exact ? VS_TRY(exact(reader, kept, o))
                                                     : VS_TRY(approximate(reader, kept, o));
  // Scores reaching this point are above 0, so NaN cannot upset the ordering, and the id breaks
  // ties to make the result order definite.
  auto before = [](const std::pair<NodeId, double>& a, const std::pair<NodeId, double>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  // Only the kept head needs sorting when the list is cut; a limit of 0 leaves no scores.
  if (o.max_results && *o.max_results < out.scores.size()) {
    const auto cut = out.scores.begin() + static_cast<ptrdiff_t>(*o.max_results);
    std::partial_sort(out.scores.begin(), cut, out.scores.end(), before);
    out.scores.erase(cut, out.scores.end());
  } else {
    par::sort(out.scores.begin(), out.scores.end(), before);
  }
  return out;
}

}  // namespace velstrand::graph
