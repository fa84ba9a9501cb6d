// apply_op_to_memtable: the only writer of the record, tombstone, key,
// label, time, triple and adjacency maps and of the live counts.
//
// Apply compares a write only with the newest version of the same id in
// this memtable. Postings that older memtables or segments hold for earlier
// versions are not withdrawn here: readers hide them through newest-source
// wins and by verifying candidates against the record they return.

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/prop_codec.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_index_postings.h"
#include "memtable/memtable_key_probe.h"
#include "memtable/memtable_tables.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

// --- put routines: the put rule of Versioned plus each map's accounting ---

// The newest version's share of the size estimate, for either kind of
// entry.
uint64_t newest_version_size(const Versioned<NodeVersion>& e) { return node_version_size(e.value); }
uint64_t newest_version_size(const EdgeVersions& e) { return edge_version_size(e.newest()); }

// `e` is the id's entry in its map; `inserted` when the caller's probe
// created it and no version is stored yet. `size` is a version's share of
// the size estimate (a template argument, so the call stays direct).
template <typename Entry, typename Version, uint64_t (*size)(const Version&)>
void put_version(MemtableTables& t, Entry& e, bool inserted, Version v, EngineSeq seq) {
  if (inserted) {
    t.add_bytes(size(v));
    e.assign(std::move(v), seq);
    return;
  }
  // Size of all versions after minus before: a new sequence keeps the old
  // value (now in the history) and adds the new one; the same sequence
  // replaces the newest value.
  if (e.seq == seq) {
    t.add_bytes_delta(static_cast<int64_t>(size(v)) - static_cast<int64_t>(newest_version_size(e)));
  } else {
    t.add_bytes(size(v));
  }
  e.put(std::move(v), seq);
}

void put_node_version(MemtableTables& t, Versioned<NodeVersion>& e, bool inserted, NodeVersion v,
                      EngineSeq seq) {
  put_version<Versioned<NodeVersion>, NodeVersion, node_version_size>(t, e, inserted, std::move(v), seq);
}

void put_edge_version(MemtableTables& t, EdgeVersions& e, bool inserted, EdgeVersion v, EngineSeq seq) {
  put_version<EdgeVersions, EdgeVersion, edge_version_size>(t, e, inserted, std::move(v), seq);
}

void put_node_version(MemtableTables& t, NodeId id, NodeVersion v, EngineSeq seq) {
  auto [slot, inserted] = t.nodes.try_emplace(id);
  if (inserted) t.note_node_id(id);
  put_node_version(t, *slot, inserted, v, seq);
}

// Tombstones cost nothing in the estimate.
void put_tombstone(TombstoneMap& map, uint64_t id, bool deleted, EngineSeq seq) {
  put_versioned(map, id, deleted, seq);
}

// The maps a node write puts into for one label. They live in the outer
// per-label maps, which move them when a new label is added, so a write
// holds one label's maps at a time.
struct NodeLabelMaps {
  KeyEntryMap* keys = nullptr;
  IdRun<bool>* members = nullptr;
  NodeTimeRun* times = nullptr;
};

// The maps of the last label asked for: a batch mostly names one label, so
// most writes find them without a probe of the outer maps. Asking for
// another label replaces them.
class NodeLabelMapCache {
 public:
  NodeLabelMaps& of(MemtableTables& t, LabelId label) {
    if (!known_ || label != label_) {
      maps_ = NodeLabelMaps{&t.node_key_index[label], &t.node_label_runs[label],
                            &t.node_time_runs[label]};
      label_ = label;
      known_ = true;
    }
    return maps_;
  }

 private:
  NodeLabelMaps maps_;
  LabelId label_ = 0;
  bool known_ = false;
};

// The key as `keys` holds it: inline, or its bytes copied into `arena`.
NodeKeyText held_key(ByteArena& arena, std::string_view key) {
  if (key.size() <= NodeKeyText::kInlineBytes) return NodeKeyText::held_inline(key);
  uint8_t* at = arena.allocate(key.size());
  std::memcpy(at, key.data(), key.size());
  return NodeKeyText::held_at(reinterpret_cast<const char*>(at), static_cast<uint32_t>(key.size()));
}

// `holder` is the bytes of the version that holds the key as of `seq`, null
// when the key is released; `hash` is node_key_hash(key). Long keys of new
// entries are copied into `key_bytes`. Returns the bytes the put charges.
uint64_t put_key_entry_charge(KeyEntryMap& inner, ByteArena& key_bytes, std::string_view key,
                              size_t hash, const uint8_t* holder, EngineSeq seq) {
  bool inserted = false;
  // The constructor below must not throw (the map has claimed the slot by
  // then), so the room a held copy of the key takes is had first.
  if (key.size() > NodeKeyText::kInlineBytes) key_bytes.reserve(key.size());
  // One probe: the key is copied only when the entry is new.
  auto it = inner.lazy_emplace(PrehashedKey{key, hash}, [&](const KeyEntryMap::constructor& ctor) {
    inserted = true;
    ctor(held_key(key_bytes, key), KeyEntry(holder, seq));
  });
  if (inserted) return key.size() + kKeyEntryBytes;
  return it->second.put(holder, seq) == PutOutcome::NewSequence ? kKeyEntryBytes : 0;
}

void put_key_entry(MemtableTables& t, KeyEntryMap& inner, std::string_view key, size_t hash,
                   const uint8_t* holder, EngineSeq seq) {
  t.note_node_keys(key, key);
  t.add_bytes(put_key_entry_charge(inner, t.node_key_bytes, key, hash, holder, seq));
}

void put_key_entry(MemtableTables& t, LabelId label, std::string_view key, const uint8_t* holder,
                   EngineSeq seq) {
  put_key_entry(t, t.node_key_index[label], key, node_key_hash(key), holder, seq);
}

// One put into a label's node run, the label's (label, id) postings: 16
// per new id or new sequence.
void put_node_membership(MemtableTables& t, IdRun<bool>& run, NodeId id, bool present,
                         EngineSeq seq) {
  if (run.put(id, present, seq) != PutOutcome::SameSequence) t.add_bytes(kPostingEntryBytes);
}

void put_node_membership(MemtableTables& t, LabelId label, NodeId id, bool present,
                         EngineSeq seq) {
  put_node_membership(t, t.node_label_runs[label], id, present, seq);
}

// One put into a label's time postings: 16 per new key or new sequence.
void put_node_time(MemtableTables& t, NodeTimeRun& run, int64_t updated_at, NodeId id,
                   bool present, EngineSeq seq) {
  if (run.put(NodeTimeKey{updated_at, id}, present, seq) != PutOutcome::SameSequence) {
    t.add_bytes(kPostingEntryBytes);
  }
}

void put_node_time(MemtableTables& t, LabelId label, int64_t updated_at, NodeId id, bool present,
                   EngineSeq seq) {
  put_node_time(t, t.node_time_runs[label], updated_at, id, present, seq);
}

void put_triple_entry(MemtableTables& t, const EdgeTriple& triple, std::optional<EdgeId> edge,
                      EngineSeq seq) {
  if (t.edge_triple_index.put(triple, edge, seq, t.edges) != PutOutcome::SameSequence) {
    t.add_bytes(kTripleEntryBytes);
  }
}

// The edge that keeps `triple` in this memtable once `leaving` gives it up:
// without edge uniqueness several edges may share a triple, and the index
// must not go empty while one of them still holds it here. Among several,
// the most recently written one takes it.
std::optional<EdgeId> remaining_triple_holder(const MemtableTables& t, const EdgeTriple& triple,
                                              EdgeId leaving) {
  constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();
  std::optional<EdgeId> holder;
  EngineSeq holder_seq = 0;
  t.out_adjacency.for_each(triple.from_id, [&](const AdjacencyRef& ref) {
    if (ref.edge_id == leaving) return;
    std::optional<AdjacencyEntry> e = resolve_adjacency(ref, triple.from_id, true, t.edges, kNewest);
    if (!e || e->other_id != triple.to_id || e->label_id != triple.label_id) return;
    if (!holder || ref.seq > holder_seq) {
      holder = ref.edge_id;
      holder_seq = ref.seq;
    }
  });
  return holder;
}

// Withdraws `leaving` from the triple it held, handing the triple on to
// another edge of this memtable that still holds it.
void release_triple(MemtableTables& t, const EdgeTriple& triple, EdgeId leaving, EngineSeq seq) {
  if (t.edge_triple_index.newest_holder(triple, t.edges) != leaving) return;
  put_triple_entry(t, triple, remaining_triple_holder(t, triple, leaving), seq);
}

// One put into the label's edge run. The run stands for the label's member
// map and its (label, id) postings, which always received the same puts;
// each is charged.
void put_edge_membership(MemtableTables& t, LabelId label, EdgeId id, bool present,
                         EngineSeq seq) {
  if (t.edge_label_runs[label].put(id, present, seq) != PutOutcome::SameSequence) {
    t.add_bytes(2 * kPostingEntryBytes);
  }
}

// The charge of an edge-id entry, which the estimate counts for every upsert
// and every deletion of a live edge. No read needs an ordered list of edge
// ids (each reader keys by id or walks the edge versions), so only the
// charge remains: a put at a new sequence costs an entry, a second put at
// the same sequence does not. `prior_seq` is the sequence of the edge's
// newest version before this write, if it had one.
void charge_edge_id_entry(MemtableTables& t, std::optional<EngineSeq> prior_seq, EngineSeq seq) {
  if (prior_seq != seq) t.add_bytes(kPostingEntryBytes);
}

// One put into a direction's hash and ordered adjacency maps. Both maps
// always see the same puts and are stored as one; each is charged.
void put_adjacency(MemtableTables& t, AdjacencyMap& map, NodeId node, EdgeId edge,
                   std::optional<AdjacencyEntry> entry, EngineSeq seq) {
  if (map.put(node, edge, entry, seq) != PutOutcome::SameSequence) {
    t.add_bytes(2 * kAdjacencyEntryBytes);
  }
}

bool labels_contain(const NodeLabelSet& set, LabelId label) {
  return std::binary_search(set.begin(), set.end(), label);
}

// True while no declared index covers nodes: their postings then need no
// properties of the version a write replaces.
bool node_registries_empty(const MemtableTables& t) {
  return t.node_eq_index_ids.empty() && t.node_range_index_ids.empty() &&
         t.node_field_index_ids.empty();
}

// The same for edges.
bool edge_registries_empty(const MemtableTables& t) {
  return t.edge_eq_index_ids.empty() && t.edge_range_index_ids.empty() &&
         t.edge_field_index_ids.empty();
}

void check_label_count(const NodeLabelSet& set) {
  if (set.len > kMaxNodeLabels) memtable_invariant_failure("node label set holds more than ten labels");
}

// --- the four record operations ---

// What apply_node_upsert needs of a new version: a NodeRecord, or an
// encoded upsert whose properties are already in stored form.
struct RecordUpsert {
  const NodeRecord& r;

  const NodeRecord& head() const { return r; }
  const NodeRecord* record() const { return &r; }
  size_t key_hash() const { return node_key_hash(r.key); }
  StoredNode store(MemtableTables& t, EngineSeq seq) const {
    return t.node_bytes.store(r, seq, node_record_size(r));
  }
};

// Only while no declared index covers nodes: their postings would need the
// decoded properties (see apply_encoded_node).
struct EncodedUpsert {
  const EncodedNodeUpsert& n;

  const EncodedNodeUpsert& head() const { return n; }
  const NodeRecord* record() const { return nullptr; }
  size_t key_hash() const { return n.key_hash; }
  StoredNode store(MemtableTables& t, EngineSeq) const {
    return t.node_bytes.store(n, node_encoded_size(n.key.size(), n.prop_count));
  }
};

// The new version is borrowed: the stored version is its encoding.
template <typename Upsert>
void apply_node_upsert(MemtableTables& t, NodeLabelMapCache& label_maps, const Upsert& v,
                       EngineSeq seq) {
  const auto& head = v.head();
  const NodeLabelSet& labels = head.labels;
  const NodeId id = head.id;
  const std::string_view key = head.key;
  const int64_t updated_at = head.updated_at;
  check_label_count(labels);
  // One probe of `nodes` serves the old version, the key entries and the put;
  // a new entry holds no version until the put at the end.
  auto [slot, node_inserted] = t.nodes.try_emplace(id);
  if (node_inserted) t.note_node_id(id);
  Versioned<NodeVersion>& entry = *slot;
  const StoredNode* stored_old = node_inserted ? nullptr : live_record(entry.value);
  // The old version's properties are read only by declared-index postings.
  std::optional<NodeRecord> old_record;
  if (stored_old != nullptr) old_record = stored_old->decode(!node_registries_empty(t));
  const NodeRecord* old = old_record ? &*old_record : nullptr;
  bool tombstoned = false;
  if (!node_inserted) {
    if (auto it = t.node_tombstones.find(id); it != t.node_tombstones.end()) {
      tombstoned = it->second.value();
    }
  }

  // Withdraw what the old version put, label by label.
  if (old != nullptr) {
    check_label_count(old->labels);
    const size_t old_hash = node_key_hash(old->key);
    for (LabelId label : old->labels) {
      bool common = labels_contain(labels, label);
      NodeLabelMaps& maps = label_maps.of(t, label);
      if (!(common && key == old->key)) {
        put_key_entry(t, *maps.keys, old->key, old_hash, nullptr, seq);
      }
      if (!common) {
        put_node_membership(t, *maps.members, id, false, seq);
        put_node_time(t, *maps.times, old->updated_at, id, false, seq);
      } else if (old->updated_at != updated_at) {
        put_node_time(t, *maps.times, old->updated_at, id, false, seq);
      }
    }
  }

  // Every label of the new version gains a version in each map, changed or
  // not; its key entries name the bytes of the version stored here.
  const StoredNode stored = v.store(t, seq);
  const size_t hash = v.key_hash();
  for (LabelId label : labels) {
    NodeLabelMaps& maps = label_maps.of(t, label);
    put_key_entry(t, *maps.keys, key, hash, stored.bytes, seq);
    put_node_membership(t, *maps.members, id, true, seq);
    put_node_time(t, *maps.times, updated_at, id, true, seq);
  }

  // Declared-index postings, before the version itself is stored.
  if (const NodeRecord* r = v.record()) {
    index_postings_node_upsert(t, old, *r, seq);
  } else if (!node_registries_empty(t)) {
    memtable_invariant_failure("encoded node upsert applied under a declared node index");
  }

  if (tombstoned) put_tombstone(t.node_tombstones, id, false, seq);
  put_node_version(t, entry, node_inserted, stored, seq);
  if (old == nullptr && t.node_count != std::numeric_limits<uint64_t>::max()) ++t.node_count;
}

// --- a run of fresh encoded node upserts ---
//
// Upserts of ids above every id here (ids this write handed out) have no
// old version to withdraw and no tombstone, so their puts split into two
// streams: one into the key maps, one for the rest (the version, the label
// members and time postings, the live count). Each keeps the upserts' order
// and does exactly the puts apply_node_upsert does into its maps; the key
// stream counts its bytes apart, the other adds to t.approx_bytes. The
// streams run one after the other on the applying thread: each touches
// cache lines of its own, and a batch of the usual size applies faster so
// than with one stream handed to a worker, quiet or loaded (on a loaded
// machine that hand-off is a wait for a free core).

// Below this many upserts taking their places ahead costs more than it saves.
constexpr size_t kFreshNodeRun = 512;
// At most this many fresh upserts go in under one hold of the write lock
// (readers wait for it): a batch of the usual size in one step.
constexpr size_t kFreshRunPerHold = 16384;

// The length of the run of fresh upserts at the start of `nodes`.
size_t fresh_node_run(const MemtableTables& t, std::span<const EncodedNodeUpsert> nodes) {
  NodeId above = t.node_id_hi;
  size_t i = 0;
  for (; i < nodes.size() && nodes[i].id > above; ++i) above = nodes[i].id;
  return i;
}

// The per-label map of the last label asked for (a run mostly names one);
// every label of the run has its entry in `maps` before the streams start,
// so a stream only reads the outer map.
template <typename Map>
class RunLabelMap {
 public:
  explicit RunLabelMap(Map& maps) : maps_(maps) {}
  auto& of(LabelId label) {
    if (inner_ == nullptr || label != label_) {
      auto it = maps_.find(label);
      if (it == maps_.end()) memtable_invariant_failure("fresh node run names a label without maps");
      inner_ = &it->second;
      label_ = label;
    }
    return *inner_;
  }

 private:
  Map& maps_;
  typename Map::mapped_type* inner_ = nullptr;
  LabelId label_ = 0;
};

// Where a fresh upsert's version goes: its entry in `nodes` and the room
// in the arena for its bytes, both taken before the streams start, so that
// the key stream can name the bytes the other stream writes.
struct FreshNodePlace {
  Versioned<NodeVersion>* slot;
  uint8_t* bytes;
};

uint64_t put_run_keys(MemtableTables& t, std::span<const EncodedNodeUpsert> nodes,
                      std::span<const FreshNodePlace> places) {
  constexpr size_t kAhead = 16;
  RunLabelMap keys(t.node_key_index);
  auto prefetch = [&](const EncodedNodeUpsert& n) {
    for (LabelId label : n.labels) keys.of(label).prefetch(PrehashedKey{n.key, n.key_hash});
  };
  for (size_t i = 0; i < std::min(kAhead, nodes.size()); ++i) prefetch(nodes[i]);
  uint64_t bytes = 0;
  // The run's least and greatest key, noted once at its end; only this
  // stream touches the bounds.
  std::string_view lo = nodes.empty() ? std::string_view() : nodes.front().key;
  std::string_view hi = lo;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i + kAhead < nodes.size()) prefetch(nodes[i + kAhead]);
    const EncodedNodeUpsert& n = nodes[i];
    for (LabelId label : n.labels) {
      bytes += put_key_entry_charge(keys.of(label), t.node_key_bytes, n.key, n.key_hash, places[i].bytes,
                                    n.seq);
    }
    if (n.key > hi) {
      hi = n.key;
    } else if (n.key < lo) {
      lo = n.key;
    }
  }
  if (!nodes.empty()) t.note_node_keys(lo, hi);
  return bytes;
}

void put_run_versions(MemtableTables& t, std::span<const EncodedNodeUpsert> nodes,
                      std::span<const FreshNodePlace> places) {
  RunLabelMap members(t.node_label_runs);
  RunLabelMap times(t.node_time_runs);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const EncodedNodeUpsert& n = nodes[i];
    for (LabelId label : n.labels) {
      put_node_membership(t, members.of(label), n.id, true, n.seq);
      put_node_time(t, times.of(label), n.updated_at, n.id, true, n.seq);
    }
    const uint64_t charge = node_encoded_size(n.key.size(), n.prop_count);
    put_node_version(t, *places[i].slot, true, NodeArena::write_at(places[i].bytes, n, charge), n.seq);
    if (t.node_count != std::numeric_limits<uint64_t>::max()) ++t.node_count;
  }
}

// `nodes` is a fresh run (fresh_node_run) applied while no declared index
// covers nodes.
void apply_fresh_node_run(MemtableTables& t, std::span<const EncodedNodeUpsert> nodes) {
  std::vector<FreshNodePlace> places;
  places.reserve(nodes.size());
  LabelId last_label = 0;
  bool any_label = false;
  for (const EncodedNodeUpsert& n : nodes) {
    check_label_count(n.labels);
    auto [slot, inserted] = t.nodes.try_emplace(n.id);
    if (!inserted) memtable_invariant_failure("fresh node already has a version");
    t.note_node_id(n.id);
    places.push_back(FreshNodePlace{slot, t.node_bytes.place(n)});
    for (LabelId label : n.labels) {
      if (any_label && label == last_label) continue;
      t.node_key_index[label];
      t.node_label_runs[label];
      t.node_time_runs[label];
      last_label = label;
      any_label = true;
    }
  }
  const uint64_t key_bytes = put_run_keys(t, nodes, places);
  put_run_versions(t, nodes, places);
  t.add_bytes(key_bytes);
}

void apply_upsert_node(MemtableTables& t, const NodeRecord& r, EngineSeq seq) {
  NodeLabelMapCache label_maps;
  apply_node_upsert(t, label_maps, RecordUpsert{r}, seq);
}

// Under a declared node index the postings need the properties decoded, so
// the upsert goes the NodeRecord way.
void apply_encoded_node(MemtableTables& t, NodeLabelMapCache& label_maps,
                        const EncodedNodeUpsert& n) {
  if (node_registries_empty(t)) {
    apply_node_upsert(t, label_maps, EncodedUpsert{n}, n.seq);
    return;
  }
  NodeRecord r;
  r.id = n.id;
  r.labels = n.labels;
  r.key = std::string(n.key);
  r.created_at = n.created_at;
  r.updated_at = n.updated_at;
  r.weight = n.weight;
  r.props = decode_stored_node_props(n.props);
  apply_node_upsert(t, label_maps, RecordUpsert{r}, n.seq);
}

void apply_delete_node(MemtableTables& t, NodeId id, int64_t deleted_at, EngineSeq seq) {
  std::optional<NodeRecord> old;
  if (const Versioned<NodeVersion>* slot = t.nodes.find(id)) {
    if (const StoredNode* stored = live_record(slot->value)) {
      old = stored->decode(!node_registries_empty(t));
    }
  }
  if (old) {
    check_label_count(old->labels);
    for (LabelId label : old->labels) {
      put_key_entry(t, label, old->key, nullptr, seq);
      put_node_membership(t, label, id, false, seq);
      put_node_time(t, label, old->updated_at, id, false, seq);
    }
    index_postings_node_delete(t, *old, seq);
    if (t.node_count > 0) --t.node_count;
  }
  put_node_version(t, id, NodeVersion(DeletedVersion{deleted_at, seq}), seq);
  put_tombstone(t.node_tombstones, id, true, seq);
}

// The stored version of an upsert: an EdgeRecord's fields and the encoding
// of its properties, or an encoded upsert's fields and a copy of its bytes.
StoredEdge store_edge(MemtableTables& t, const EdgeRecord& r, EngineSeq seq) {
  return t.edge_props.store(r, seq);
}

// An encoded upsert's fields, without properties, under its own sequence.
StoredEdge store_edge_fields(const EncodedEdgeUpsert& e) {
  StoredEdge s;
  s.meta() = e;
  s.created_at = e.created_at;
  s.write_seq = e.seq;
  return s;
}

StoredEdge store_edge(MemtableTables& t, const EncodedEdgeUpsert& e, EngineSeq seq) {
  StoredEdge s = store_edge_fields(e);
  s.write_seq = seq;
  return t.edge_props.store(s, e.props, e.prop_count);
}

// Declared-index postings of an upsert; an encoded one is applied only
// while no declared index covers edges (see apply_encoded_edges_to_memtable).
void edge_index_postings(MemtableTables& t, const StoredEdge* old, const EdgeRecord& r,
                         EngineSeq seq) {
  // Postings of the old version need its properties.
  std::optional<EdgeRecord> old_record;
  if (old != nullptr) old_record = old->decode();
  index_postings_edge_upsert(t, old_record ? &*old_record : nullptr, r, seq);
}

void edge_index_postings(MemtableTables&, const StoredEdge*, const EncodedEdgeUpsert&, EngineSeq) {
  memtable_invariant_failure("encoded edge upsert applied under a declared edge index");
}

// The new version is borrowed: the stored version is its fields and the
// encoding of its properties. `Edge` is EdgeRecord or EncodedEdgeUpsert.
template <typename Edge>
void apply_upsert_edge(MemtableTables& t, const Edge& r, EngineSeq seq) {
  // One probe of `edges` serves the old version and the put; a new entry
  // holds no version until the put at the end.
  auto [slot, edge_inserted] = t.edges.try_emplace(r.id);
  if (edge_inserted) t.edge_id_hi = std::max(t.edge_id_hi, r.id);
  EdgeVersions& entry = *slot;
  const std::optional<StoredEdge> old = edge_inserted ? std::nullopt : entry.newest().stored(r.id);
  const std::optional<EngineSeq> prior_seq =
      edge_inserted ? std::nullopt : std::optional<EngineSeq>(entry.seq);
  bool tombstoned = false;
  if (!edge_inserted) {
    if (auto it = t.edge_tombstones.find(r.id); it != t.edge_tombstones.end()) {
      tombstoned = it->second.value();
    }
  }
  const EdgeTriple triple{r.from_id, r.to_id, r.label_id};

  if (old) {
    const EdgeTriple old_triple{old->from_id, old->to_id, old->label_id};
    if (old_triple != triple) release_triple(t, old_triple, r.id, seq);
    if (old->label_id != r.label_id) put_edge_membership(t, old->label_id, r.id, false, seq);
    if (old->from_id != r.from_id || old->to_id != r.to_id) {
      put_adjacency(t, t.out_adjacency, old->from_id, r.id, std::nullopt, seq);
      put_adjacency(t, t.in_adjacency, old->to_id, r.id, std::nullopt, seq);
    }
  }

  // An edge that already held this triple and kept it leaves the triple to
  // another edge that has taken it since; a new or moving edge takes it over.
  if (old && EdgeTriple{old->from_id, old->to_id, old->label_id} == triple) {
    const std::optional<PutOutcome> put =
        t.edge_triple_index.put_unless_taken(triple, r.id, seq, t.edges);
    if (put && *put != PutOutcome::SameSequence) t.add_bytes(kTripleEntryBytes);
  } else {
    put_triple_entry(t, triple, r.id, seq);
  }

  put_adjacency(t, t.out_adjacency, r.from_id, r.id, adjacency_entry(r, true), seq);
  put_adjacency(t, t.in_adjacency, r.to_id, r.id, adjacency_entry(r, false), seq);

  put_edge_membership(t, r.label_id, r.id, true, seq);
  charge_edge_id_entry(t, prior_seq, seq);

  if (!edge_registries_empty(t)) edge_index_postings(t, old ? &*old : nullptr, r, seq);

  if (tombstoned) put_tombstone(t.edge_tombstones, r.id, false, seq);
  const bool was_live = old.has_value();
  put_edge_version(t, entry, edge_inserted, EdgeVersion(store_edge(t, r, seq)), seq);
  if (!was_live && t.edge_count != std::numeric_limits<uint64_t>::max()) ++t.edge_count;
}

void apply_delete_edge(MemtableTables& t, EdgeId id, int64_t deleted_at, EngineSeq seq) {
  auto [slot, edge_inserted] = t.edges.try_emplace(id);
  if (edge_inserted) t.edge_id_hi = std::max(t.edge_id_hi, id);
  EdgeVersions& entry = *slot;
  const std::optional<StoredEdge> old = edge_inserted ? std::nullopt : entry.newest().stored(id);
  if (old) {
    release_triple(t, EdgeTriple{old->from_id, old->to_id, old->label_id}, id, seq);
    put_edge_membership(t, old->label_id, id, false, seq);
    put_adjacency(t, t.out_adjacency, old->from_id, id, std::nullopt, seq);
    put_adjacency(t, t.in_adjacency, old->to_id, id, std::nullopt, seq);
    charge_edge_id_entry(t, entry.seq, seq);
    if (!edge_registries_empty(t)) index_postings_edge_delete(t, old->decode(), seq);
    if (t.edge_count > 0) --t.edge_count;
  }
  put_edge_version(t, entry, edge_inserted, EdgeVersion(DeletedVersion{deleted_at, seq}), seq);
  put_tombstone(t.edge_tombstones, id, true, seq);
}

// Starts fetching what applying `op` will touch first: the hash slots of
// its edge version, its triple and both adjacency heads.
void prefetch_edge_apply(const MemtableTables& t, const WalOp& op) {
  const auto* r = std::get_if<EdgeRecord>(&op);
  if (r == nullptr) return;
  t.edges.prefetch(r->id);
  t.edge_triple_index.prefetch(EdgeTriple{r->from_id, r->to_id, r->label_id});
  t.out_adjacency.prefetch_head(r->from_id);
  t.in_adjacency.prefetch_head(r->to_id);
}

// Key entries hash to random slots and are the usual cache misses of a
// node write: starts fetching the op's entries and its version slot.
void prefetch_node_apply(const MemtableTables& t, const WalOp& op) {
  const auto* r = std::get_if<NodeRecord>(&op);
  if (r == nullptr) return;
  for (LabelId label : r->labels) {
    if (auto it = t.node_key_index.find(label); it != t.node_key_index.end()) {
      it->second.prefetch(std::string_view(r->key));
    }
  }
  t.nodes.prefetch(r->id);
}

// The adjacency runs' tails, where the op's entries will be appended. Reads
// the heads, so it runs a few ops after prefetch_edge_apply.
void prefetch_edge_runs(const MemtableTables& t, const WalOp& op) {
  const auto* r = std::get_if<EdgeRecord>(&op);
  if (r == nullptr) return;
  t.out_adjacency.prefetch_tail(r->from_id);
  t.in_adjacency.prefetch_tail(r->to_id);
}

// --- a run of fresh edge upserts, applied in parallel ---
//
// Upserts of edges that have no version in this memtable yet (ids above
// every id here, ascending) find no old version, tombstone or previous
// triple of their own to undo, so their puts split into independent
// streams: one per shard of the out-lists (with the same shard of the triple
// index, which is split by the source too), one per shard of the in-lists,
// and one for everything keyed by the edge (its version, label run and
// postings). Each stream keeps the ops' order and its own byte count;
// together they do exactly the puts that apply_upsert_edge does.

// Below this many ops the streams cost more to start than they save.
constexpr size_t kParallelEdgeRun = 512;
// The ops whose streams' positions one task finds.
constexpr size_t kFreshRunPiece = 2048;

// A run is a span of logged ops (edge upserts) or of encoded upserts.
const EdgeRecord& fresh_run_edge(const SequencedOpRef& s) { return std::get<EdgeRecord>(*s.op); }
const EncodedEdgeUpsert& fresh_run_edge(const EncodedEdgeUpsert& e) { return e; }
EngineSeq fresh_run_seq(const SequencedOpRef& s) { return s.seq; }
EngineSeq fresh_run_seq(const EncodedEdgeUpsert& e) { return e.seq; }
// Starts fetching the record's endpoint fields.
void prefetch_run_record(const SequencedOpRef& s) { __builtin_prefetch(s.op); }
void prefetch_run_record(const EncodedEdgeUpsert& e) { __builtin_prefetch(&e.from_id); }
template <typename Edge>
EdgeTriple triple_of(const Edge& r) {
  return EdgeTriple{r.from_id, r.to_id, r.label_id};
}

// The length of the run of fresh edge upserts that starts at `first`.
size_t fresh_edge_run(const MemtableTables& t, size_t first, size_t last,
                      absl::FunctionRef<SequencedOpRef(size_t)> op_at) {
  EdgeId above = t.edge_id_hi;
  size_t i = first;
  for (; i < last; ++i) {
    const auto* r = std::get_if<EdgeRecord>(op_at(i).op);
    if (r == nullptr || r->id <= above) break;
    above = r->id;
  }
  return i - first;
}

// The puts of the run's ops at `mine` (ascending positions in `ops`) into
// one shard of a direction's lists, and for the out-lists into the same
// shard of the triple index (both split by the source); reads only the
// records' id fields.
template <typename Item>
uint64_t put_run_adjacency(MemtableTables& t, size_t shard, bool out, std::span<const Item> ops,
                           std::span<const uint32_t> mine) {
  AdjacencyMap& map = out ? t.out_adjacency : t.in_adjacency;
  // Each step reads only what an earlier one fetched: the stream's records
  // (about every eighth of the run, too sparse for the hardware to follow),
  // then the heads' references and triple slots, the heads, the tail
  // chunks, and the entries' places.
  constexpr size_t kRecordAhead = 32;
  constexpr size_t kAhead = 16;
  constexpr size_t kHeadAhead = 12;
  constexpr size_t kTailAhead = 8;
  constexpr size_t kEntryAhead = 3;
  auto record = [&](size_t i) -> const auto& { return fresh_run_edge(ops[mine[i]]); };
  auto node_of = [&](const auto& r) { return out ? r.from_id : r.to_id; };
  auto prefetch = [&](size_t i) {
    const auto& r = record(i);
    map.prefetch_head(node_of(r));
    if (out) t.edge_triple_index.prefetch(triple_of(r));
  };
  uint64_t bytes = 0;
  const size_t n = mine.size();
  for (size_t i = 0; i < std::min(kRecordAhead, n); ++i) prefetch_run_record(ops[mine[i]]);
  for (size_t i = 0; i < std::min(kAhead, n); ++i) prefetch(i);
  for (size_t i = 0; i < std::min(kHeadAhead, n); ++i) map.prefetch_head_entry(node_of(record(i)));
  for (size_t i = 0; i < std::min(kTailAhead, n); ++i) map.prefetch_tail_chunk(node_of(record(i)));
  for (size_t i = 0; i < n; ++i) {
    if (i + kRecordAhead < n) prefetch_run_record(ops[mine[i + kRecordAhead]]);
    if (i + kAhead < n) prefetch(i + kAhead);
    if (i + kHeadAhead < n) map.prefetch_head_entry(node_of(record(i + kHeadAhead)));
    if (i + kTailAhead < n) map.prefetch_tail_chunk(node_of(record(i + kTailAhead)));
    if (i + kEntryAhead < n) map.prefetch_tail_entry(node_of(record(i + kEntryAhead)));
    const auto& r = record(i);
    const EngineSeq seq = fresh_run_seq(ops[mine[i]]);
    if (map.put(node_of(r), r.id, adjacency_entry(r, out), seq) != PutOutcome::SameSequence) {
      bytes += 2 * kAdjacencyEntryBytes;
    }
    if (out && t.edge_triple_index.put_fresh(shard, triple_of(r), r.id, seq)) {
      bytes += kTripleEntryBytes;
    }
  }
  return bytes;
}

// The edge-keyed puts of the run, on the tables themselves: their byte
// count goes to t.approx_bytes, which the other streams do not touch.
template <typename Item>
void put_run_records(MemtableTables& t, std::span<const Item> ops) {
  constexpr size_t kAhead = 16;
  auto prefetch = [&](const auto& r) { t.edges.prefetch(r.id); };
  for (size_t i = 0; i < std::min(kAhead, ops.size()); ++i) prefetch(fresh_run_edge(ops[i]));
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i + kAhead < ops.size()) prefetch(fresh_run_edge(ops[i + kAhead]));
    const auto& r = fresh_run_edge(ops[i]);
    const EngineSeq seq = fresh_run_seq(ops[i]);
    put_edge_membership(t, r.label_id, r.id, true, seq);
    charge_edge_id_entry(t, std::nullopt, seq);
    if constexpr (std::is_same_v<Item, SequencedOpRef>) index_postings_edge_upsert(t, nullptr, r, seq);
    auto [slot, inserted] = t.edges.try_emplace(r.id);
    if (!inserted) memtable_invariant_failure("fresh edge already has a version");
    t.edge_id_hi = std::max(t.edge_id_hi, r.id);
    put_edge_version(t, *slot, true, EdgeVersion(store_edge(t, r, seq)), seq);
    if (t.edge_count != std::numeric_limits<uint64_t>::max()) ++t.edge_count;
  }
}

template <typename Item>
void apply_fresh_edge_run(MemtableTables& t, std::span<const Item> ops) {
  constexpr size_t kShards = AdjacencyMap::kShards;
  // Per stream of the two directions' shards: out-lists first.
  std::array<uint64_t, 2 * kShards> bytes{};
  // The positions of each stream's ops, found in pieces of the run (in
  // parallel) so that no stream reads the others' records; each stream
  // joins its pieces' positions, in order, before its puts.
  using Positions = std::array<std::vector<uint32_t>, 2 * kShards>;
  const size_t pieces = (ops.size() + kFreshRunPiece - 1) / kFreshRunPiece;
  std::vector<Positions> found(pieces);
  Positions mine;
  // The coordinator waits here for its own pieces and streams only.
  par::isolate([&] {
    par::for_each_index(0, pieces, [&](size_t p) {
      const size_t first = p * kFreshRunPiece;
      const size_t last = std::min(ops.size(), first + kFreshRunPiece);
      Positions& at = found[p];
      for (auto& m : at) m.reserve(2 * (last - first) / kShards + 16);
      for (size_t i = first; i < last; ++i) {
        const auto& r = fresh_run_edge(ops[i]);
        at[AdjacencyMap::shard_of(r.from_id)].push_back(static_cast<uint32_t>(i));
        at[kShards + AdjacencyMap::shard_of(r.to_id)].push_back(static_cast<uint32_t>(i));
      }
    });
  });
  auto join_positions = [&](size_t s) {
    size_t total = 0;
    for (const Positions& at : found) total += at[s].size();
    mine[s].reserve(total);
    for (const Positions& at : found) mine[s].insert(mine[s].end(), at[s].begin(), at[s].end());
  };
  par::isolate([&] {
    // The edge-keyed puts are the longest stream: the caller starts them at
    // once (the last task of an invoke is the caller's), the workers the
    // lists'.
    par::invoke(
        [&] {
          par::for_each_index(0, 2 * kShards, [&](size_t s) {
            join_positions(s);
            const bool out = s < kShards;
            bytes[s] = put_run_adjacency<Item>(t, s % kShards, out, ops, mine[s]);
          });
        },
        [&] { put_run_records<Item>(t, ops); });
  });
  for (uint64_t b : bytes) t.add_bytes(b);
  // The triple puts that met an entry already there, now that every
  // version of the run is stored.
  t.add_bytes(t.edge_triple_index.finish_fresh(t.edges) * kTripleEntryBytes);
}

void apply_locked(MemtableTables& t, const WalOp& op, EngineSeq seq) {
  switch (wal_op_kind(op)) {
    case WalOpKind::UpsertNode:
      apply_upsert_node(t, std::get<NodeRecord>(op), seq);
      break;
    case WalOpKind::UpsertEdge:
      apply_upsert_edge(t, std::get<EdgeRecord>(op), seq);
      break;
    case WalOpKind::DeleteNode: {
      const auto& d = std::get<WalDeleteNode>(op);
      apply_delete_node(t, d.id, d.deleted_at, seq);
      break;
    }
    case WalOpKind::DeleteEdge: {
      const auto& d = std::get<WalDeleteEdge>(op);
      apply_delete_edge(t, d.id, d.deleted_at, seq);
      break;
    }
    case WalOpKind::EnsureNodeLabel:
    case WalOpKind::EnsureEdgeLabel:
    case WalOpKind::BeginAtomicBatch:
    case WalOpKind::CommitAtomicBatch:
      // Label tokens and batch bounds are engine state; the memtable is unchanged.
      break;
  }
}

}  // namespace

void apply_op_to_memtable(Memtable& memtable, const WalOp& op, EngineSeq seq) {
  // Every version is encoded from the borrowed record: no copy.
  MemtableWriteLock t(memtable);
  apply_locked(*t, op, seq);
}

namespace {

// The write path's keys come hashed; their entries are fetched this many
// keys ahead.
constexpr size_t kHashedKeysAhead = 16;
PrehashedKey hashed_key(const HashedNodeKey& k) { return PrehashedKey{k.key, k.hash}; }

}  // namespace

void memtable_probe_node_keys_for_write(const Memtable& m, std::span<const HashedNodeKey> keys,
                                        std::span<const uint64_t> which, EngineSeq snapshot,
                                        std::vector<NodeKeyHit>& hits) {
  for_each_live_key_holder(m, keys, which, snapshot, keys.size(), kHashedKeysAhead, hashed_key,
                           [&](uint64_t i, const StoredNode& r) { hits.push_back(NodeKeyHit{i, r.decode()}); });
}

void memtable_probe_node_ids_for_write(const Memtable& m, std::span<const HashedNodeKey> keys,
                                       std::span<const uint64_t> which, EngineSeq snapshot,
                                       std::span<std::optional<NodeId>> results) {
  for_each_live_key_holder(m, keys, which, snapshot, results.size(), kHashedKeysAhead, hashed_key,
                           [&](uint64_t i, const StoredNode& r) { results[i] = r.head().id; });
}

void apply_encoded_nodes_to_memtable(Memtable& memtable, std::span<const EncodedNodeUpsert> nodes) {
  // As apply_ops_to_memtable: slots fetched this many ahead, the lock let go
  // after this many upserts.
  constexpr size_t kAhead = 16;
  constexpr size_t kOpsPerHold = 1024;
  if (nodes.empty()) return;
  {
    // Each key map grows once for the batch rather than on one of its puts.
    MemtableWriteLock t(memtable);
    LabelId run_label = nodes.front().labels.size() == 0 ? 0 : *nodes.front().labels.begin();
    size_t run = 0;
    auto reserve_run = [&] {
      if (run == 0) return;
      KeyEntryMap& keys = t->node_key_index[run_label];
      keys.reserve(keys.size() + run);
    };
    for (const EncodedNodeUpsert& n : nodes) {
      for (LabelId label : n.labels) {
        if (label != run_label) {
          reserve_run();
          run_label = label;
          run = 0;
        }
        ++run;
      }
    }
    reserve_run();
  }
  for (size_t first = 0; first < nodes.size();) {
    MemtableWriteLock t(memtable);
    // A run of fresh upserts goes in as one step of up to kFreshRunPerHold
    // upserts.
    if (node_registries_empty(*t)) {
      const size_t n = fresh_node_run(
          *t, nodes.subspan(first, std::min(nodes.size() - first, kFreshRunPerHold)));
      if (n >= kFreshNodeRun) {
        apply_fresh_node_run(*t, nodes.subspan(first, n));
        first += n;
        continue;
      }
    }
    const size_t last = std::min(nodes.size(), first + kOpsPerHold);
    // The key map of the label last prefetched for (a batch mostly names
    // one). It stays where it is until a label's map is added.
    LabelId prefetch_label = 0;
    const KeyEntryMap* prefetch_map = nullptr;
    size_t prefetch_maps = 0;
    bool prefetch_known = false;
    auto prefetch = [&](const EncodedNodeUpsert& n) {
      if (t->node_key_index.size() != prefetch_maps) prefetch_known = false;
      for (LabelId label : n.labels) {
        if (!prefetch_known || label != prefetch_label) {
          prefetch_maps = t->node_key_index.size();
          auto it = t->node_key_index.find(label);
          prefetch_map = it == t->node_key_index.end() ? nullptr : &it->second;
          prefetch_label = label;
          prefetch_known = true;
        }
        if (prefetch_map != nullptr) prefetch_map->prefetch(PrehashedKey{n.key, n.key_hash});
      }
      t->nodes.prefetch(n.id);
    };
    NodeLabelMapCache label_maps;
    for (size_t i = first; i < std::min(last, first + kAhead); ++i) prefetch(nodes[i]);
    for (size_t i = first; i < last; ++i) {
      if (i + kAhead < last) prefetch(nodes[i + kAhead]);
      apply_encoded_node(*t, label_maps, nodes[i]);
    }
    first = last;
  }
}

void apply_ops_to_memtable(Memtable& memtable, size_t count,
                           absl::FunctionRef<SequencedOpRef(size_t)> op_at) {
  // Hash slots are fetched this many ops ahead, run tails half as far.
  constexpr size_t kAhead = 16;
  constexpr size_t kTailAhead = 8;
  // Readers wait for at most this many ops at a time.
  constexpr size_t kOpsPerHold = 1024;
  std::vector<SequencedOpRef> run;
  for (size_t first = 0; first < count; first += kOpsPerHold) {
    const size_t last = std::min(count, first + kOpsPerHold);
    MemtableWriteLock t(memtable);
    size_t start = first;
    if (const size_t n = fresh_edge_run(*t, first, last, op_at); n >= kParallelEdgeRun) {
      run.clear();
      for (size_t i = first; i < first + n; ++i) run.push_back(op_at(i));
      apply_fresh_edge_run<SequencedOpRef>(*t, run);
      start = first + n;
    }
    for (size_t i = start; i < std::min(last, start + kAhead); ++i) {
      prefetch_edge_apply(*t, *op_at(i).op);
      prefetch_node_apply(*t, *op_at(i).op);
    }
    for (size_t i = start; i < last; ++i) {
      if (i + kAhead < last) {
        prefetch_edge_apply(*t, *op_at(i + kAhead).op);
        prefetch_node_apply(*t, *op_at(i + kAhead).op);
      }
      if (i + kTailAhead < last) prefetch_edge_runs(*t, *op_at(i + kTailAhead).op);
      SequencedOpRef s = op_at(i);
      apply_locked(*t, *s.op, s.seq);
    }
  }
}

void apply_encoded_edges_to_memtable(Memtable& memtable, std::span<const EncodedEdgeUpsert> edges) {
  // As apply_ops_to_memtable: slots fetched this many ahead, run tails half
  // as far, the lock let go after this many upserts.
  constexpr size_t kAhead = 16;
  constexpr size_t kTailAhead = 8;
  constexpr size_t kOpsPerHold = 1024;
  auto prefetch = [](const MemtableTables& t, const EncodedEdgeUpsert& e) {
    t.edges.prefetch(e.id);
    t.edge_triple_index.prefetch(triple_of(e));
    t.out_adjacency.prefetch_head(e.from_id);
    t.in_adjacency.prefetch_head(e.to_id);
  };
  auto prefetch_runs = [](const MemtableTables& t, const EncodedEdgeUpsert& e) {
    t.out_adjacency.prefetch_tail(e.from_id);
    t.in_adjacency.prefetch_tail(e.to_id);
  };
  // Each stream of a fresh run puts about an eighth of its upserts, so a
  // hold may cover eight times as many of them for about as long a wait of
  // readers: fewer holds, each starting the streams once.
  constexpr size_t kFreshOpsPerHold = kOpsPerHold * AdjacencyMap::kShards;
  // A rest of a fresh run this much shorter than a hold joins the hold
  // before it: its streams would each have too few puts to pay for their
  // start.
  constexpr size_t kFreshRestJoins = kFreshOpsPerHold / 4;
  for (size_t first = 0; first < edges.size();) {
    size_t last = std::min(edges.size(), first + kOpsPerHold);
    MemtableWriteLock t(memtable);
    if (!edge_registries_empty(*t)) {
      // Declared-index postings need the properties decoded: the upserts go
      // the EdgeRecord way.
      for (size_t i = first; i < last; ++i) {
        const EncodedEdgeUpsert& e = edges[i];
        StoredEdge fields = store_edge_fields(e);
        EdgeRecord r = fields.decode(false);
        if (e.prop_count != 0) {
          auto props = decode_props_msgpack(e.props);
          if (!props) memtable_invariant_failure("encoded edge properties do not decode");
          r.props = std::move(*props);
        }
        apply_upsert_edge(*t, r, e.seq);
      }
      first = last;
      continue;
    }
    size_t start = first;
    EdgeId above = t->edge_id_hi;
    size_t fresh = first;
    size_t fresh_limit = std::min(edges.size(), first + kFreshOpsPerHold);
    if (edges.size() - fresh_limit <= kFreshRestJoins) fresh_limit = edges.size();
    for (; fresh < fresh_limit && edges[fresh].id > above; ++fresh) above = edges[fresh].id;
    if (fresh - first >= kParallelEdgeRun) {
      apply_fresh_edge_run<EncodedEdgeUpsert>(*t, edges.subspan(first, fresh - first));
      start = fresh;
      last = std::max(last, fresh);
    }
    for (size_t i = start; i < std::min(last, start + kAhead); ++i) prefetch(*t, edges[i]);
    for (size_t i = start; i < last; ++i) {
      if (i + kAhead < last) prefetch(*t, edges[i + kAhead]);
      if (i + kTailAhead < last) prefetch_runs(*t, edges[i + kTailAhead]);
      apply_upsert_edge(*t, edges[i], edges[i].seq);
    }
    first = last;
  }
}

}  // namespace velstrand
