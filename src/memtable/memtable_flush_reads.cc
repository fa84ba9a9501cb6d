// The reads a flush makes of a frozen memtable.
#include "memtable/memtable_flush_reads.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "memtable/memtable_tables.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

// Sorts (id, entry) pairs, not records, then converts each newest version
// once (a decode costs a property map's allocations); the sort and the
// conversions run in parallel, under the caller's hold of the read lock.
template <typename Out, typename Convert>
std::vector<Out> live_newest_edges(const EdgeVersionMap& edges, size_t expected, Convert&& convert) {
  // The pointers lead into the map itself, so they hold only while the caller keeps the read lock.
  std::vector<std::pair<uint64_t, const EdgeVersions*>> live;
  // `expected` only sizes the reservation; a wrong value costs memory or a reallocation, not a
  // wrong result.
  live.reserve(expected);
  edges.for_each([&](EdgeId id, const EdgeVersions& entry) {
    if (entry.newest().live()) live.emplace_back(id, &entry);
  });
  par::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sized up front so that each task writes its own slots. No two tasks share an element, which is
  // why the writes need no lock and the id order survives the parallel run.
  std::vector<Out> out(live.size());
  par::for_each_range(0, live.size(), 4096, [&](size_t first, size_t last) {
    // Dereferencing the stored edge relies on the filter above: only entries whose newest version
    // is live were collected.
    for (size_t i = first; i < last; ++i) out[i] = convert(*live[i].second->newest().stored(live[i].first));
  });
  return out;
}

// The members of each label, ascending by label and by id.
std::vector<LabelMembers> label_groups(const LabelRunMap& runs) {
  std::vector<LabelMembers> out;
  for (const auto& [label, run] : runs) {
    LabelMembers group{label, {}};
    run.for_each([&](uint64_t id, const PresenceFlag& flag) {
      // Tests the flag's newest value, with no snapshot: an id that has left the label still has
      // an entry in the run but is not listed.
      if (flag.value()) group.ids.push_back(id);
    });
    // A label whose members are all gone yields no group.
    if (!group.ids.empty()) out.push_back(std::move(group));
  }
  std::sort(out.begin(), out.end(),
            [](const LabelMembers& a, const LabelMembers& b) { return a.label < b.label; });
  return out;
}

// As live_newest_edges, for nodes.
std::vector<NodeRecord> live_newest_nodes(const NodeVersionMap& nodes, size_t expected) {
  // Points at the stored form of the newest version, so the second pass need not look up the
  // record again.
  std::vector<std::pair<uint64_t, const StoredNode*>> live;
  live.reserve(expected);
  nodes.for_each([&](NodeId id, const Versioned<NodeVersion>& entry) {
    if (const StoredNode* r = live_record(entry.value)) live.emplace_back(id, r);
  });
  par::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NodeRecord> out(live.size());
  par::for_each_range(0, live.size(), 4096, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) out[i] = live[i].second->decode();
  });
  return out;
}

}  // namespace

std::vector<NodeRecord> memtable_live_nodes(const Memtable& m) {
  MemtableReadLock t(m);
  return live_newest_nodes(t->nodes, t->node_count);
}

std::vector<EdgeRecord> memtable_live_edges(const Memtable& m) {
  MemtableReadLock t(m);
  // Decodes to full records, properties included.
  return live_newest_edges<EdgeRecord>(t->edges, t->edge_count,
                                       [](const StoredEdge& s) { return s.decode(); });
}

std::vector<StoredEdge> memtable_live_flush_edges(const Memtable& m) {
  MemtableReadLock t(m);
  // Copies the stored form as it is, which spares the decode for a caller that can use it
  // directly.
  return live_newest_edges<StoredEdge>(t->edges, t->edge_count,
                                       [](const StoredEdge& s) { return s; });
}

std::vector<LabelMembers> memtable_node_label_groups(const Memtable& m) {
  MemtableReadLock t(m);
  return label_groups(t->node_label_runs);
}

std::vector<LabelMembers> memtable_edge_label_groups(const Memtable& m) {
  MemtableReadLock t(m);
  return label_groups(t->edge_label_runs);
}

std::vector<NodeTimestampEntry> memtable_node_timestamp_entries(const Memtable& m) {
  MemtableReadLock t(m);
  using Run = std::remove_cvref_t<decltype(t->node_time_runs)>::mapped_type;
  // Sorts pointers to the runs by label, so no run is copied. Within a label the entries keep the
  // run's own order.
  std::vector<std::pair<LabelId, const Run*>> runs;
  runs.reserve(t->node_time_runs.size());
  for (const auto& [label, run] : t->node_time_runs) runs.emplace_back(label, &run);
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NodeTimestampEntry> out;
  for (const auto& [label, run] : runs) {
    run->for_each([&](const NodeTimeKey& key, const PresenceFlag& flag) {
      if (flag.value()) out.push_back({label, key.updated_at, key.id});
    });
  }
  return out;
}

std::vector<LiveAdjacency> memtable_live_adjacency(const Memtable& m, EdgeDirection direction) {
  MemtableReadLock t(m);
  // Any direction other than Incoming reads the outgoing lists.
  const bool out_lists = direction != EdgeDirection::Incoming;
  const AdjacencyMap& map = out_lists ? t->out_adjacency : t->in_adjacency;
  // The highest sequence, used as the snapshot, so that no version is too new to be seen.
  constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();
  // The lists are read in id order, in parts that run in parallel: runs of
  // the nodes below the dense span, runs of its head blocks, runs of the
  // nodes above it.
  const std::vector<NodeId> sparse = map.sparse_lists();
  // The partition point needs all ids below the dense span to lead the list, which id order
  // ensures. It splits `sparse` into the part before the dense blocks and the part after them.
  const size_t below = static_cast<size_t>(
      std::partition_point(sparse.begin(), sparse.end(),
                           [&](NodeId n) { return map.below_dense_span(n); }) -
      sparse.begin());
  constexpr size_t kBlocksPerPart = 64;
  constexpr size_t kSparsePerPart = 8192;
  // Positions [first, last): block numbers when `dense` is set, otherwise positions in `sparse`.
  struct Range {
    size_t first = 0;
    size_t last = 0;
    bool dense = false;
  };
  std::vector<Range> ranges;
  auto sparse_ranges = [&](size_t first, size_t last) {
    // For 20000 sparse lists starting at 0 this gives 0-8192, 8192-16384 and 16384-20000. An empty
    // stretch adds no range.
    for (size_t at = first; at < last; at += kSparsePerPart) {
      ranges.push_back({at, std::min(last, at + kSparsePerPart), false});
    }
  };
  // The order of these three steps is the order of the result: below the span, the span, above it.
  sparse_ranges(0, below);
  for (size_t b = 0; b < AdjacencyMap::dense_blocks(); b += kBlocksPerPart) {
    ranges.push_back({b, std::min(AdjacencyMap::dense_blocks(), b + kBlocksPerPart), true});
  }
  sparse_ranges(below, sparse.size());

  // One part per range, at the same position, so the order does not depend on which task finishes
  // first. Each task fills only its own part.
  std::vector<LiveAdjacency> parts(ranges.size());
  auto fill = [&](size_t p) {
    LiveAdjacency& part = parts[p];
    auto take = [&](NodeId node, const AdjacencyList& list) {
      map.for_each_of_list(node, list, [&](const AdjacencyRef& ref) {
        // An adjacency entry that does not resolve to an edge at this snapshot is left out.
        if (auto e = resolve_adjacency(ref, node, out_lists, t->edges, kNewest)) {
          part.entries.push_back(*e);
        }
      });
      // `ends` holds running totals, so a node is recorded only if its list added entries. Lists
      // with 3, 0 and 2 live edges give two nodes and the ends 3 and 5; the entries of the second
      // node are those from 3 up to 5.
      if (part.entries.size() != (part.ends.empty() ? 0 : part.ends.back())) {
        part.nodes.push_back(node);
        part.ends.push_back(part.entries.size());
      }
    };
    const Range& r = ranges[p];
    if (r.dense) {
      map.for_each_dense_list(r.first, r.last, take);
    } else {
      // The ids came from this map under the same lock, so each find succeeds.
      for (size_t i = r.first; i < r.last; ++i) take(sparse[i], *map.find(sparse[i]));
    }
  };
  // Isolated, this thread runs no other work while it holds the read lock.
  par::isolate([&] { par::for_each_index(0, ranges.size(), fill); });
  // Drops parts without live edges; the remaining ones keep their order.
  std::erase_if(parts, [](const LiveAdjacency& part) { return part.nodes.empty(); });
  return parts;
}

EqualityEntries memtable_live_equality_entries(const Memtable& m, uint64_t index_id) {
  EqualityEntries out;
  MemtableReadLock t(m);
  auto it = t->eq_postings.find(index_id);
  if (it == t->eq_postings.end()) return out;
  for (const auto& [hash, by_id] : it->second) {
    std::vector<uint64_t> ids;
    for (const auto& [id, flag] : by_id) {
      if (flag.value()) ids.push_back(id);
    }
    // A hash whose postings are all unset gets no entry, so every list in the result has at least
    // one id.
    if (ids.empty()) continue;
    // Sorted here so that the result does not depend on the order in which the postings are
    // walked.
    std::sort(ids.begin(), ids.end());
    out.emplace(hash, std::move(ids));
  }
  return out;
}

namespace {

// The live (key, id) entries of one index's postings, in posting order.
template <typename Entry, typename Postings>
std::vector<Entry> live_posting_entries(const Postings& postings, uint64_t index_id) {
  std::vector<Entry> out;
  auto it = postings.find(index_id);
  if (it == postings.end()) return out;
  for (const auto& [key, flag] : it->second) {
    // Only postings whose newest value is set are taken; the key and the id are copied, so the
    // result outlives the lock.
    if (flag.value()) out.push_back({key.key, key.id});
  }
  return out;
}

}  // namespace

std::vector<RangeSidecarEntry> memtable_live_range_entries(const Memtable& m, uint64_t index_id) {
  // The lock is taken here because live_posting_entries walks the map without locking.
  MemtableReadLock t(m);
  return live_posting_entries<RangeSidecarEntry>(t->range_postings, index_id);
}

std::vector<CompoundSidecarEntry> memtable_live_field_entries(const Memtable& m, uint64_t index_id) {
  MemtableReadLock t(m);
  return live_posting_entries<CompoundSidecarEntry>(t->field_postings, index_id);
}

}  // namespace velstrand
