// The edge index components of a large compaction output, streamed: each
// of the ten is written in turn from one sort of the surviving edges'
// metadata rows into its row order, the next one's sort filled while one is
// written, the two within the sort budget (spilling runs to the build
// directory past it), instead of from whole entry lists built for all of
// them at once. The bytes are those the in-memory lists give:
//   EdgeLabelIndex     (label, edge), counts per label first
//   EdgeTripleIndex    (from, to, label, edge)
//   AdjOut/InPostings  (node, label, edge), one walk writing the postings
//   AdjOut/InIndex     the group rows that walk noted (kept within the
//                      budget, spilled past it)
//   EdgeWeightIndex    (label, weight key, edge), NaN weights left out
//   time indexes       (label, time, edge)
// Every sort entry but the adjacency one carries what its rows need. An
// adjacency entry carries its group and its winner's index (16 bytes in
// place of a whole posting's 48, so that three times as many edges sort
// without a spill); its walks read the rest of the posting from the
// winner's row, prefetched a few entries ahead.
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <span>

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

// An adjacency sort entry: the posting's group and its winner, whose row
// gives the rest of the posting when it is written. Winners ascend by edge
// id, so the winner index orders a group's postings as their edge ids do.
struct AdjKey {
  NodeId node;
  LabelId label;
  uint32_t winner;
};
static_assert(sizeof(AdjKey) == 16);
struct AdjKeyLess {
  bool operator()(const AdjKey& a, const AdjKey& b) const {
    return std::tie(a.node, a.label, a.winner) < std::tie(b.node, b.label, b.winner);
  }
};

// One row of an adjacency index: a group and where its postings lie.
struct AdjIndexRow {
  NodeId node;
  uint64_t offset;
  LabelId label;
  uint32_t count;
};
static_assert(sizeof(AdjIndexRow) == 24);

// The adjacency index rows of one direction, noted while its postings are
// written (the index's count comes first, so the rows wait for the end of
// the postings): at most `budget_bytes` of them in memory, each full
// buffer appended to a spill file.
class AdjIndexRows {
 public:
  AdjIndexRows(Env& env, std::string path, size_t budget_bytes)
      : file_(env, std::move(path)),
        cap_(std::max<size_t>(budget_bytes / sizeof(AdjIndexRow), kMinSpillRun)) {}

  Result<void> add(const AdjIndexRow& row) {
    if (rows_.size() == cap_) {
      VS_TRY(file_.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rows_.data()),
                                                   rows_.size() * sizeof(AdjIndexRow))));
      rows_.clear();
    }
    if (rows_.size() == rows_.capacity()) {
      rows_.reserve(std::min(cap_, std::max<size_t>(4096, 2 * rows_.capacity())));
    }
    rows_.push_back(row);
    ++count_;
    return {};
  }

  uint64_t size() const { return count_; }

  // Every row in the order added: the spilled ones, then those in memory.
  Result<void> write(PackedFieldSink& sink) {
    auto put = [&](std::span<const AdjIndexRow> rows) {
      for (const AdjIndexRow& r : rows) put_adjacency_index_row(sink, r.node, r.label, r.offset, r.count);
      return sink.status();
    };
    if (file_.created()) {
      VS_TRY(file_.finish_writes());
      std::vector<AdjIndexRow> buf(std::max<size_t>(1, kSpillReadChunk / sizeof(AdjIndexRow)));
      const uint64_t spilled = file_.size() / sizeof(AdjIndexRow);
      for (uint64_t at = 0; at < spilled; at += buf.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), spilled - at));
        VS_TRY(file_.read_exact(at * sizeof(AdjIndexRow),
                                std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), n * sizeof(AdjIndexRow))));
        VS_TRY(put(std::span<const AdjIndexRow>(buf.data(), n)));
      }
    }
    return put(rows_);
  }

  Result<void> remove() { return file_.created() ? file_.remove() : Result<void>{}; }

 private:
  SpillFile file_;
  size_t cap_;
  std::vector<AdjIndexRow> rows_;
  uint64_t count_ = 0;
};

// A posting's row is prefetched this many keys before it is encoded: the
// rows are met in no useful order.
constexpr size_t kAdjRowsAhead = 16;
// The sorted keys are written in batches of kAdjPieces pieces of
// kAdjPieceKeys keys, each piece encoded on the CPU pool into a buffer of
// its own; the buffers are written in order.
constexpr size_t kAdjPieceKeys = 1024;
constexpr size_t kAdjPieces = 64;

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
        rows_path_(build_dir + "/" + std::string(kCompactionSpillFileName) + ".rows"),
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
      // A sort that stayed in memory holds its entries until its step goes.
      steps[i] = {};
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

  // The same with the winner's index: `entry(row, index)`.
  template <typename Sort, typename Entry>
  Result<void> add_each_indexed(Sort& sort, Entry&& entry) {
    return sort.add_all(edges_.size(), [&](uint64_t first, uint64_t last, auto* out) {
      auto it = edges_.iterator_at(first);
      for (uint64_t i = first; i < last; ++i, ++it) *out++ = entry((*it).meta, i);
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
    auto sort = sorter<AdjKey, AdjKeyLess>(path);
    auto prepare = [this, sort, out]() -> Result<void> {
      VS_TRY(add_each_indexed(*sort, [out](const EdgeMetadataRow& e, uint64_t i) {
        return AdjKey{out ? e.from : e.to, e.label_id, static_cast<uint32_t>(i)};
      }));
      return sort->finish();
    };
    auto emit = [this, sort, out]() -> Result<void> {
      VS_TRY(emit_adjacency(out, *sort));
      return sort->remove();
    };
    return {std::move(prepare), std::move(emit)};
  }

  AdjacencyPostingEntry adjacency_posting(bool out, const AdjKey& k) const {
    const EdgeMetadataRow e = edges_[k.winner].meta;
    return {e.edge_id, out ? e.to : e.from, e.valid_from, e.weight, e.valid_to};
  }

  // `batch(keys, before)` over the sorted keys in order, in batches of at
  // most kAdjPieceKeys * kAdjPieces, `before` the key ahead of the batch
  // (null for the first): spans of a sort held in memory, else copies of
  // the merged runs.
  template <typename Sort, typename Batch>
  static Result<void> adjacency_batches(const Sort& sort, Batch&& batch) {
    constexpr size_t kBatch = kAdjPieceKeys * kAdjPieces;
    if (!sort.spilled()) {
      const std::span<const AdjKey> keys = sort.in_memory();
      for (size_t w = 0; w < keys.size(); w += kBatch) {
        VS_TRY(batch(keys.subspan(w, std::min(kBatch, keys.size() - w)), w == 0 ? nullptr : &keys[w - 1]));
      }
      return {};
    }
    std::vector<AdjKey> buf, last(1);
    buf.reserve(kBatch);
    bool any = false;
    VS_TRY(sort.for_each([&](const AdjKey& k) -> Result<void> {
      buf.push_back(k);
      if (buf.size() < kBatch) return {};
      VS_TRY(batch(std::span<const AdjKey>(buf), any ? &last[0] : nullptr));
      last[0] = buf.back();
      any = true;
      buf.clear();
      return {};
    }));
    if (!buf.empty()) VS_TRY(batch(std::span<const AdjKey>(buf), any ? &last[0] : nullptr));
    return {};
  }

  // The postings, then the group rows: each batch of keys is cut into
  // pieces of kAdjPieceKeys encoded on the CPU pool, each into a buffer of
  // its own with the places where its groups start, and the pieces are
  // written in order, their group starts noted as index rows.
  template <typename Sort>
  Result<void> emit_adjacency(bool out, const Sort& sort) {
    struct Encoded {
      std::unique_ptr<uint8_t[]> bytes{new uint8_t[kAdjPieceKeys * kAdjacencyPostingMaxLen]};
      size_t len = 0;
      std::vector<std::pair<uint64_t, uint64_t>> starts;  // (key number, offset in the piece)
    };
    std::vector<Encoded> pieces(kAdjPieces);
    // Encodes the postings of keys [first, last) of a batch at `at`; their
    // bytes, and `group(i, offset in the piece)` for the first posting of
    // every group.
    auto encode = [&](std::span<const AdjKey> keys, const AdjKey* before, size_t first, size_t last, uint8_t* at,
                      auto&& group) {
      auto ahead = [&](size_t i) { return i == 0 ? before : &keys[i - 1]; };
      auto group_first = [&](size_t i) {
        const AdjKey* b = ahead(i);
        return b == nullptr || keys[i].node != b->node || keys[i].label != b->label;
      };
      size_t len = 0;
      EdgeId previous = group_first(first) ? 0 : edges_[ahead(first)->winner].meta.edge_id;
      for (size_t i = first; i < last; ++i) {
        if (i + kAdjRowsAhead < last) edges_.prefetch(keys[i + kAdjRowsAhead].winner);
        const AdjacencyPostingEntry p = adjacency_posting(out, keys[i]);
        if (group_first(i)) {
          group(i, len);
          previous = 0;
        }
        len += encode_adjacency_posting(at + len, previous, p);
        previous = p.edge;
      }
      return len;
    };
    AdjIndexRows rows(env_, rows_path_, budget_ / 4);
    // A group's row is noted once the next group's first posting (or the
    // end) gives its count.
    bool open = false;
    AdjKey group{};
    uint64_t group_key = 0, group_offset = 0, offset = 0, keys_seen = 0;
    auto close = [&](uint64_t next_key) -> Result<void> {
      if (!open) return {};
      return rows.add({group.node, group_offset, group.label, static_cast<uint32_t>(next_key - group_key)});
    };
    auto take = [&](PackedFieldSink& sink, const Encoded& e, std::span<const AdjKey> keys,
                    uint64_t batch_first) -> Result<void> {
      for (const auto& [i, at] : e.starts) {
        VS_TRY(close(batch_first + i));
        open = true;
        group = keys[i];
        group_key = batch_first + i;
        group_offset = offset + at;
      }
      offset += e.len;
      keys_seen = batch_first + keys.size();
      sink.bytes(std::span<const uint8_t>(e.bytes.get(), e.len));
      return sink.status();
    };
    VS_TRY(component(out ? AdjOutPostings : AdjInPostings, group1_, [&](PackedFieldSink& sink) -> Result<void> {
      uint64_t done = 0;
      return adjacency_batches(sort, [&](std::span<const AdjKey> keys, const AdjKey* before) -> Result<void> {
        const size_t count = (keys.size() + kAdjPieceKeys - 1) / kAdjPieceKeys;
        par::for_each_index(0, count, [&](size_t p) {
          const size_t first = p * kAdjPieceKeys;
          Encoded& e = pieces[p];
          e.starts.clear();
          e.len = encode(keys, before, first, std::min(keys.size(), first + kAdjPieceKeys), e.bytes.get(),
                         [&](size_t i, uint64_t at) { e.starts.emplace_back(i, at); });
        });
        for (size_t p = 0; p < count; ++p) VS_TRY(take(sink, pieces[p], keys, done));
        done += keys.size();
        return {};
      });
    }));
    pieces.clear();
    VS_TRY(close(keys_seen));
    VS_TRY(component(out ? AdjOutIndex : AdjInIndex, group1_, [&](PackedFieldSink& sink) -> Result<void> {
      sink.put<uint64_t>(rows.size());
      return rows.write(sink);
    }));
    return rows.remove();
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
  std::string rows_path_;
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
