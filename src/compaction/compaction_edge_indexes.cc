// The edge index components of a large compaction output, streamed: each
// of the ten is written in turn from one sort of the surviving edges'
// metadata rows into its row order, the next one's sort filled while one is
// written, the two within the sort budget (spilling runs to the build
// directory past it), instead of from whole entry lists built for all of
// them at once. The bytes are those the in-memory lists give:
//   EdgeLabelIndex     (label, edge), counts per label first
//   EdgeTripleIndex    (from, to, label, edge)
//   AdjOut/InPostings  (node, label, edge), one walk writing the postings
//   AdjOut/InIndex     a second walk of the same sort for the group rows
//   EdgeWeightIndex    (label, weight key, edge), NaN weights left out
//   time indexes       (label, time, edge)
// Every sort entry carries what its rows need (an adjacency entry its whole
// posting), so that no walk goes back to the rows.
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "compaction/compaction_build.h"
#include "compaction/compaction_spill_sort.h"
#include "segment/format/segment_layout.h"
#include "segment/write/index_component_writer.h"
#include "segment/write/packed_component_body.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kDefaultSortBudget = size_t{64} << 20;

std::atomic<size_t> g_sort_budget{kDefaultSortBudget};

struct LabelEdge {
  EdgeId edge;
  LabelId label;
};
struct LabelEdgeLess {
  bool operator()(const LabelEdge& a, const LabelEdge& b) const {
    return std::tie(a.label, a.edge) < std::tie(b.label, b.edge);
  }
};

struct TripleLess {
  bool operator()(const EdgeTripleEntry& a, const EdgeTripleEntry& b) const {
    return std::tie(a.from, a.to, a.label, a.edge) < std::tie(b.from, b.to, b.label, b.edge);
  }
};

// One posting with its group, so that the walk of the sorted postings reads
// nothing else.
struct AdjEntry {
  NodeId node;
  EdgeId edge;
  NodeId neighbour;
  int64_t valid_from;
  int64_t valid_to;
  LabelId label;
  float weight;

  AdjacencyPosting posting() const { return {edge, neighbour, valid_from, weight, valid_to}; }
};
static_assert(sizeof(AdjEntry) == 48);
struct AdjEntryLess {
  bool operator()(const AdjEntry& a, const AdjEntry& b) const {
    return std::tie(a.node, a.label, a.edge) < std::tie(b.node, b.label, b.edge);
  }
};

struct WeightLess {
  bool operator()(const EdgeWeightEntry& a, const EdgeWeightEntry& b) const {
    return std::tie(a.label, a.key, a.edge) < std::tie(b.label, b.key, b.edge);
  }
};

struct TimeLess {
  bool operator()(const EdgeTimeEntry& a, const EdgeTimeEntry& b) const {
    return std::tie(a.label, a.time, a.edge) < std::tie(b.label, b.time, b.edge);
  }
};

// One component step: `prepare` fills and sorts its entries, `emit` writes
// its components from them (in segment.core's order) and removes its spill
// file. Each step holds its own state, so the next step's prepare can run
// while this one emits.
struct IndexStep {
  std::function<Result<void>()> prepare;
  std::function<Result<void>()> emit;
};

class StreamedEdgeIndexes {
 public:
  // The two sorts alive at once (one emitting, the next preparing) share
  // `budget` and use two spill files.
  StreamedEdgeIndexes(Env& env, const std::string& build_dir, PackedSegmentWriter& writer,
                      const SegmentSourceDigests& digests, const CompactionEdgeWinners& edges,
                      size_t budget)
      : env_(env),
        spill_paths_{build_dir + "/" + std::string(kCompactionSpillFileName),
                     build_dir + "/" + std::string(kCompactionSpillFileName) + ".1"},
        writer_(writer),
        group1_(digests.dependency(1)),
        group4_(digests.dependency(4)),
        edges_(edges),
        budget_(std::max<size_t>(budget / 2, 1)) {}

  // The steps in component order; step i + 1 prepares on the CPU pool
  // while step i emits. The first error in step order is returned, once
  // the step beside it has ended.
  Result<void> write() {
    std::vector<IndexStep> steps;
    steps.push_back(label_index(spill_path(steps.size())));
    steps.push_back(triple_index(spill_path(steps.size())));
    steps.push_back(adjacency(true, spill_path(steps.size())));
    steps.push_back(adjacency(false, spill_path(steps.size())));
    steps.push_back(weight_index(spill_path(steps.size())));
    for (int field = 0; field < 3; ++field) steps.push_back(time_index(field, spill_path(steps.size())));
    VS_TRY(steps[0].prepare());
    for (size_t i = 0; i < steps.size(); ++i) {
      Result<void> next;
      par::TaskGroup group;
      if (i + 1 < steps.size()) group.run([&] { next = steps[i + 1].prepare(); });
      Result<void> emitted = steps[i].emit();
      group.wait();
      VS_TRY(emitted);
      VS_TRY(next);
    }
    return {};
  }

 private:
  const std::string& spill_path(size_t step) const { return spill_paths_[step % 2]; }

  template <typename T, typename Less>
  std::shared_ptr<SpillSort<T, Less>> sorter(const std::string& path) {
    return std::make_shared<SpillSort<T, Less>>(env_, path, budget_);
  }

  // Adds `entry(winner)` of every winner, in pieces on the CPU pool.
  template <typename Sort, typename Entry>
  Result<void> add_each(Sort& sort, Entry&& entry) {
    return sort.add_all(edges_.size(), [&](uint64_t first, uint64_t last, auto* out) {
      auto it = edges_.iterator_at(first);
      for (uint64_t i = first; i < last; ++i, ++it) *out++ = entry((*it).meta);
    });
  }

  template <typename Body>
  Result<void> component(ComponentKindCode kind, const SourceGroupDependency& dep, Body&& body) {
    VS_TRY(write_packed_component(writer_, kind, {dep}, std::forward<Body>(body)));
    return {};
  }

  IndexStep label_index(const std::string& path) {
    struct State {
      std::vector<std::pair<LabelId, uint64_t>> groups;
      std::optional<SpillSort<LabelEdge, LabelEdgeLess>> sort;
    };
    auto st = std::make_shared<State>();
    auto prepare = [this, st, &path]() -> Result<void> {
      absl::flat_hash_map<LabelId, uint64_t> counts;
      for (const EdgeMergeWinner& w : edges_) ++counts[w.meta.label_id];
      st->groups.assign(counts.begin(), counts.end());
      std::sort(st->groups.begin(), st->groups.end());
      for (const auto& [label, count] : st->groups) {
        if (count > kU32Max) return Err(stored_width_error("label posting count", count, kU32Max));
      }
      // Rows ascend by edge id: one label's rows in row order are its
      // postings, and a single label needs no sort.
      if (st->groups.size() > 1) {
        st->sort.emplace(env_, path, budget_);
        VS_TRY(add_each(*st->sort, [](const EdgeMetadataRow& e) { return LabelEdge{e.edge_id, e.label_id}; }));
        VS_TRY(st->sort->finish());
      }
      return {};
    };
    auto emit = [this, st]() -> Result<void> {
      VS_TRY(component(EdgeLabelIndex, group1_, [&](PackedFieldSink& sink) -> Result<void> {
        sink.put<uint64_t>(st->groups.size());
        uint64_t offset = 8 + kLabelGroupRowLen * st->groups.size();
        for (const auto& [label, count] : st->groups) {
          put_label_group_row(sink, label, offset, count);
          offset += 8 * count;
        }
        if (!st->sort) {
          for (const EdgeMergeWinner& w : edges_) sink.put<uint64_t>(w.meta.edge_id);
          return sink.status();
        }
        if (!sink.status()) return sink.status();
        return st->sort->for_each([&](const LabelEdge& e) {
          sink.put<uint64_t>(e.edge);
          return sink.status();
        });
      }));
      Result<void> removed = st->sort ? st->sort->remove() : Result<void>{};
      st->sort.reset();
      return removed;
    };
    return {std::move(prepare), std::move(emit)};
  }

  // A component of a u64 row count and the rows `fill(sort)` adds, in
  // sorted order, each written by `put(sink, row)`.
  template <typename T, typename Less, typename Fill, typename Put>
  IndexStep sorted_rows(ComponentKindCode kind, const SourceGroupDependency& dep, const std::string& path,
                        Fill fill, Put put) {
    auto sort = sorter<T, Less>(path);
    auto prepare = [sort, fill]() -> Result<void> {
      VS_TRY(fill(*sort));
      return sort->finish();
    };
    auto emit = [this, sort, kind, &dep, put]() -> Result<void> {
      auto body = [&](PackedFieldSink& sink) -> Result<void> {
        sink.put<uint64_t>(sort->size());
        return sort->for_each([&](const T& row) {
          put(sink, row);
          return sink.status();
        });
      };
      VS_TRY(component(kind, dep, body));
      return sort->remove();
    };
    return {std::move(prepare), std::move(emit)};
  }

  IndexStep triple_index(const std::string& path) {
    return sorted_rows<EdgeTripleEntry, TripleLess>(
        EdgeTripleIndex, group1_, path,
        [this](auto& sort) {
          return add_each(sort, [](const EdgeMetadataRow& e) {
            return EdgeTripleEntry{e.from, e.to, e.label_id, e.edge_id};
          });
        },
        put_edge_triple_row);
  }

  IndexStep adjacency(bool out, const std::string& path) {
    auto sort = sorter<AdjEntry, AdjEntryLess>(path);
    auto prepare = [this, sort, out]() -> Result<void> {
      VS_TRY(add_each(*sort, [out](const EdgeMetadataRow& e) {
        return AdjEntry{out ? e.from : e.to, e.edge_id,      out ? e.to : e.from, e.valid_from,
                        e.valid_to,          e.label_id,     e.weight};
      }));
      return sort->finish();
    };
    auto emit = [this, sort, out]() -> Result<void> {
      // Walks the postings in order: `f(entry, previous edge id, first of
      // its group)`.
      auto walk = [&](auto&& f) {
        bool any = false;
        AdjEntry last{};
        return sort->for_each([&](const AdjEntry& k) -> Result<void> {
          const bool first = !any || k.node != last.node || k.label != last.label;
          VS_TRY(f(k, first ? EdgeId{0} : last.edge, first));
          any = true;
          last = k;
          return {};
        });
      };
      uint64_t group_count = 0;
      VS_TRY(component(out ? AdjOutPostings : AdjInPostings, group1_, [&](PackedFieldSink& sink) {
        return walk([&](const AdjEntry& k, EdgeId previous, bool first) {
          group_count += first;
          put_adjacency_posting(sink, previous, k.posting());
          return sink.status();
        });
      }));
      VS_TRY(component(out ? AdjOutIndex : AdjInIndex, group1_, [&](PackedFieldSink& sink) -> Result<void> {
        sink.put<uint64_t>(group_count);
        bool open = false;
        AdjEntry group{};
        uint64_t group_offset = 0, count = 0, offset = 0;
        auto close = [&] {
          if (open) put_adjacency_index_row(sink, group.node, group.label, group_offset, count);
        };
        Result<void> walked = walk([&](const AdjEntry& k, EdgeId previous, bool first) {
          if (first) {
            close();
            open = true;
            group = k;
            group_offset = offset;
            count = 0;
          }
          ++count;
          const AdjacencyPosting p = k.posting();
          offset += adjacency_posting_len(p.edge - previous, p.neighbour, p.valid_from, p.valid_to);
          return sink.status();
        });
        if (!walked) return walked;
        close();
        return sink.status();
      }));
      return sort->remove();
    };
    return {std::move(prepare), std::move(emit)};
  }

  IndexStep weight_index(const std::string& path) {
    return sorted_rows<EdgeWeightEntry, WeightLess>(
        EdgeWeightIndex, group4_, path,
        [this](auto& sort) -> Result<void> {
          for (const EdgeMergeWinner& w : edges_) {
            if (!std::isnan(w.meta.weight)) {
              VS_TRY(sort.add({w.meta.label_id, weight_order_key(w.meta.weight), w.meta.edge_id}));
            }
          }
          return {};
        },
        put_edge_weight_row);
  }

  // 0 updated_at, 1 valid_from, 2 valid_to.
  IndexStep time_index(int field, const std::string& path) {
    auto time_of = [field](const EdgeMetadataRow& e) {
      return field == 0 ? e.updated_at : field == 1 ? e.valid_from : e.valid_to;
    };
    const ComponentKindCode kind =
        field == 0 ? EdgeUpdatedAtIndex : field == 1 ? EdgeValidFromIndex : EdgeValidToIndex;
    return sorted_rows<EdgeTimeEntry, TimeLess>(
        kind, group4_, path,
        [this, time_of](auto& sort) {
          return add_each(sort, [&](const EdgeMetadataRow& e) {
            return EdgeTimeEntry{time_of(e), e.label_id, e.edge_id};
          });
        },
        put_edge_time_row);
  }

  Env& env_;
  std::string spill_paths_[2];
  PackedSegmentWriter& writer_;
  SourceGroupDependency group1_;
  SourceGroupDependency group4_;
  const CompactionEdgeWinners& edges_;
  size_t budget_;
};

}  // namespace

size_t compaction_sort_budget_bytes() { return g_sort_budget.load(std::memory_order_relaxed); }

void set_compaction_sort_budget_bytes(size_t bytes) {
  g_sort_budget.store(bytes == 0 ? kDefaultSortBudget : bytes, std::memory_order_relaxed);
}

bool compaction_streams_edge_indexes(const CompactionEdgeWinners& edges, size_t budget) {
  if (edges.size() >= (uint64_t{1} << 32)) return false;
  if (edges.size() * kEdgeIndexListBytesPerEdge <= budget) return false;
  // The fast merge makes runs only of rows that ascend.
  if (edges.from_runs()) return true;
  const std::span<const EdgeMergeWinner> list = edges.list();
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1].meta.edge_id >= list[i].meta.edge_id) return false;
  }
  return true;
}

Result<void> write_streamed_edge_index_components(Env& env, const std::string& build_dir,
                                                  PackedSegmentWriter& writer,
                                                  const SegmentSourceDigests& digests,
                                                  const CompactionEdgeWinners& edges,
                                                  size_t budget) {
  return StreamedEdgeIndexes(env, build_dir, writer, digests, edges, budget).write();
}

}  // namespace velstrand
