// Listings and counts over one memtable.
#include "memtable/memtable_listings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// The size of the run itself, with no snapshot involved; a count as of a snapshot comes from
// count_true instead. An unknown label counts as 0.
uint64_t label_run_size(const LabelRunMap& runs, LabelId label) {
  auto it = runs.find(label);
  return it == runs.end() ? 0 : it->second.size();
}

std::vector<uint64_t> visible_live_ids(const NodeVersionMap& map, EngineSeq snapshot) {
  std::vector<uint64_t> ids;
  map.for_each([&](NodeId id, const Versioned<NodeVersion>& entry) {
    const NodeVersion* v = entry.visible(snapshot);
    // Two separate exclusions: no version visible at the snapshot, or a visible version that is a
    // deletion.
    if (v != nullptr && live_record(*v) != nullptr) ids.push_back(id);
  });
  sort_ids(ids);
  return ids;
}

// The deletion an entry's newest version is, or none.
std::optional<DeletedVersion> newest_deletion(const Versioned<NodeVersion>& entry) {
  // Looks at the newest version regardless of snapshot. The two overloads hide the different
  // version layouts of nodes and edges from tombstone_marks.
  if (const auto* d = std::get_if<DeletedVersion>(&entry.value)) return *d;
  return std::nullopt;
}
std::optional<DeletedVersion> newest_deletion(const EdgeVersions& entry) { return entry.newest().deletion(); }

IdSet deleted_ids(const TombstoneMap& map, EngineSeq snapshot) {
  IdSet out;
  for (const auto& [id, flag] : map) {
    // The flag is versioned, so a tombstone set at sequence 5 and withdrawn at 9 is in the set for
    // snapshot 7 but not for snapshot 10.
    if (visible_true(flag, snapshot)) out.insert(id);
  }
  return out;
}

// Uses the newest state only. The flag says that an id is deleted, but the time and sequence come
// from the deletion version, so an id is left out when its flag is withdrawn, it has no version
// entry, or its newest version is not a deletion.
template <typename VersionMap>
TombstoneMarks tombstone_marks(const TombstoneMap& flags, const VersionMap& versions) {
  TombstoneMarks out;
  for (const auto& [id, flag] : flags) {
    if (!flag.value()) continue;
    const auto* entry = versions.find(id);
    if (entry == nullptr) continue;
    if (const std::optional<DeletedVersion> d = newest_deletion(*entry)) {
      out.emplace(id, DeletionMark{d->deleted_at, d->seq});
    }
  }
  return out;
}

// A missing bound is open on that side. With an exclusive lower bound of 10, 10 is rejected and 11
// passes; an inclusive one takes both. Every comparison with NaN is false, so NaN would pass any
// range, and callers with floating values must exclude it first.
template <typename T>
bool in_range(T value, const std::optional<RangeBound<T>>& lower,
              const std::optional<RangeBound<T>>& upper) {
  if (lower && (lower->inclusive ? value < lower->value : value <= lower->value)) return false;
  if (upper && (upper->inclusive ? value > upper->value : value >= upper->value)) return false;
  return true;
}

// Walks every edge Live at the snapshot with the label and counts those
// `accept` takes.
template <typename Accept>
uint64_t count_live_edges(const Memtable& m, std::optional<LabelId> label, EngineSeq snapshot,
                          Accept accept) {
  MemtableReadLock t(m);
  uint64_t count = 0;
  // Visits every edge entry even when a label is given, as the label only filters, and the read
  // lock is held for the whole walk.
  t->edges.for_each([&](EdgeId id, const EdgeVersions& entry) {
    const std::optional<StoredEdge> r = entry.visible(snapshot).stored(id);
    if (!r) return;
    if (label && r->label_id != *label) return;
    if (accept(*r)) count = saturating_add(count, 1);
  });
  return count;
}

}  // namespace

std::vector<NodeId> memtable_visible_node_ids(const Memtable& m, EngineSeq snapshot) {
  MemtableReadLock t(m);
  return visible_live_ids(t->nodes, snapshot);
}

// Wider than the visible ids: any version at the snapshot counts, a deletion included, and so does
// a tombstone with no version beside it. These are the ids this memtable has a say on.
std::vector<NodeId> memtable_held_node_ids(const Memtable& m, EngineSeq snapshot) {
  MemtableReadLock t(m);
  std::vector<NodeId> ids;
  t->nodes.for_each([&](NodeId id, const Versioned<NodeVersion>& entry) {
    if (entry.visible(snapshot) != nullptr) ids.push_back(id);
  });
  for (const auto& [id, flag] : t->node_tombstones) {
    if (visible_true(flag, snapshot)) ids.push_back(id);
  }
  // A deleted node can come from both loops. Sorting must precede the removal of duplicates, which
  // drops only adjacent equals.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// An upper bound for the held ids, found without a walk: an id in both maps counts twice and
// snapshots are ignored. Three node entries plus a tombstone for one of them give 4, where the
// list has 3.
uint64_t memtable_held_node_bound(const Memtable& m) {
  MemtableReadLock t(m);
  return t->nodes.size() + t->node_tombstones.size();
}

uint64_t memtable_visible_node_count(const Memtable& m, EngineSeq snapshot) {
  MemtableReadLock t(m);
  uint64_t count = 0;
  t->nodes.for_each([&](NodeId, const Versioned<NodeVersion>& entry) {
    const NodeVersion* v = entry.visible(snapshot);
    if (v != nullptr && live_record(*v) != nullptr) ++count;
  });
  return count;
}

bool memtable_has_visible_node(const Memtable& m, EngineSeq snapshot) {
  // Answers the empty case before taking the read lock.
  if (MemtableReadLock::holds_no_nodes(m)) return false;
  MemtableReadLock t(m);
  // Stops at the first live node, but walks the whole map when every visible version is a
  // deletion.
  return t->nodes.any_of([&](NodeId, const Versioned<NodeVersion>& entry) {
    const NodeVersion* v = entry.visible(snapshot);
    return v != nullptr && live_record(*v) != nullptr;
  });
}

uint64_t memtable_node_label_visible_count(const Memtable& m, LabelId label, EngineSeq snapshot) {
  MemtableReadLock t(m);
  auto it = t->node_label_runs.find(label);
  return it == t->node_label_runs.end() ? 0 : it->second.count_true(snapshot);
}

std::vector<NodeId> memtable_node_ids_by_label_filter(const Memtable& m, LabelId label,
                                                      EngineSeq snapshot) {
  MemtableReadLock t(m);
  return visible_label_members(t->node_label_runs, label, snapshot);
}

std::vector<EdgeId> memtable_edge_ids_by_label(const Memtable& m, LabelId label,
                                               EngineSeq snapshot) {
  MemtableReadLock t(m);
  return visible_label_members(t->edge_label_runs, label, snapshot);
}

uint64_t memtable_node_label_count(const Memtable& m, LabelId label) {
  MemtableReadLock t(m);
  return label_run_size(t->node_label_runs, label);
}

uint64_t memtable_edge_label_count(const Memtable& m, LabelId label) {
  MemtableReadLock t(m);
  return label_run_size(t->edge_label_runs, label);
}

// Reads a counter kept in the tables, without walking the edges or applying a snapshot.
uint64_t memtable_edge_count(const Memtable& m) {
  MemtableReadLock t(m);
  return t->edge_count;
}

IdSet memtable_deleted_node_ids(const Memtable& m, EngineSeq snapshot) {
  MemtableReadLock t(m);
  return deleted_ids(t->node_tombstones, snapshot);
}

IdSet memtable_deleted_edge_ids(const Memtable& m, EngineSeq snapshot) {
  MemtableReadLock t(m);
  return deleted_ids(t->edge_tombstones, snapshot);
}

// Tests whether entries exist, not their flags. True can therefore go together with an empty set
// of deleted ids, for instance at a snapshot older than the tombstones.
bool memtable_holds_tombstones(const Memtable& m) {
  MemtableReadLock t(m);
  return !t->node_tombstones.empty() || !t->edge_tombstones.empty();
}

bool memtable_holds_node_tombstones(const Memtable& m) {
  MemtableReadLock t(m);
  return !t->node_tombstones.empty();
}

// Entries whose versions are deletions count as well, so true does not promise a live edge.
bool memtable_holds_edges(const Memtable& m) {
  MemtableReadLock t(m);
  return !t->edges.empty();
}

bool memtable_holds_nodes(const Memtable& m) { return !MemtableReadLock::holds_no_nodes(m); }

TombstoneMarks memtable_node_tombstones(const Memtable& m) {
  MemtableReadLock t(m);
  return tombstone_marks(t->node_tombstones, t->nodes);
}

TombstoneMarks memtable_edge_tombstones(const Memtable& m) {
  MemtableReadLock t(m);
  return tombstone_marks(t->edge_tombstones, t->edges);
}

uint64_t memtable_count_edges_updated_in_range(const Memtable& m, std::optional<LabelId> label,
                                               const TimeRange& range, EngineSeq snapshot) {
  // Capturing the range by reference is fine because the walk ends before this call returns.
  return count_live_edges(m, label, snapshot, [&](const StoredEdge& r) {
    return in_range(r.updated_at, range.lower, range.upper);
  });
}

uint64_t memtable_count_edges_valid_from_in_range(const Memtable& m, std::optional<LabelId> label,
                                                  const TimeRange& range, EngineSeq snapshot) {
  return count_live_edges(m, label, snapshot, [&](const StoredEdge& r) {
    return in_range(r.valid_from, range.lower, range.upper);
  });
}

uint64_t memtable_count_edges_valid_to_in_range(const Memtable& m, std::optional<LabelId> label,
                                                const TimeRange& range, EngineSeq snapshot) {
  return count_live_edges(m, label, snapshot, [&](const StoredEdge& r) {
    // The stored value is compared as it is, with no special treatment of any valid_to.
    return in_range(r.valid_to, range.lower, range.upper);
  });
}

uint64_t memtable_count_edges_weight_in_range(const Memtable& m, std::optional<LabelId> label,
                                              const WeightRange& range, EngineSeq snapshot) {
  return count_live_edges(m, label, snapshot, [&](const StoredEdge& r) {
    // A NaN weight is never counted, not even when both bounds are missing.
    return !std::isnan(r.weight) && in_range(r.weight, range.lower, range.upper);
  });
}

}  // namespace velstrand
