// Reads of one memtable that answer for one id, key or triple, or a list of
// ids, as of a snapshot sequence.
#include "memtable/memtable_point_reads.h"

#include <algorithm>

#include "memtable/memtable_key_probe.h"
#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// The id's version visible at the snapshot, or none.
EdgeVersionRef visible_version(const EdgeVersionMap& map, uint64_t id, EngineSeq snapshot) {
  // Callers chain stored(id) or deletion() straight onto the result, so an empty ref has to answer
  // both with nothing, just as it tests false.
  const EdgeVersions* slot = map.find(id);
  return slot == nullptr ? EdgeVersionRef() : slot->visible(snapshot);
}

// The pointer leads to a version kept by the map, so it is used only while the caller still holds
// the read lock. Null means that no version is visible, which is not the same as a deleted one.
const NodeVersion* visible_version(const NodeVersionMap& map, uint64_t id, EngineSeq snapshot) {
  const Versioned<NodeVersion>* slot = map.find(id);
  return slot == nullptr ? nullptr : slot->visible(snapshot);
}

// Deleted and Absent are kept apart because a delete settles the id here, while an absent id is
// handed back to the caller as unresolved.
enum class Outcome : uint8_t { Live, Deleted, Absent };

// What the id's version visible at the snapshot is; a Live one's decoded
// form goes to `live`, for the builders of the batch reads.
template <typename Live>
Outcome visit_visible(const NodeVersionMap& map, uint64_t id, EngineSeq snapshot, Live&& live) {
  // `live` runs at most once, and only when the answer is Live, so a builder that writes a slot
  // leaves it alone for Deleted and Absent.
  const NodeVersion* v = visible_version(map, id, snapshot);
  if (v == nullptr) return Outcome::Absent;
  const StoredNode* r = live_record(*v);
  if (r == nullptr) return Outcome::Deleted;
  live(r->decode());
  return Outcome::Live;
}

template <typename Live>
Outcome visit_visible(const EdgeVersionMap& map, uint64_t id, EngineSeq snapshot, Live&& live) {
  const EdgeVersionRef v = visible_version(map, id, snapshot);
  if (!v) return Outcome::Absent;
  if (v.deleted()) return Outcome::Deleted;
  // The result of stored(id) is dereferenced untested: the empty ref and the deleted one have both
  // returned above.
  live(v.stored(id)->decode());
  return Outcome::Live;
}

// Null stands for both "no version" and "the version is Live", so callers can pass the result of a
// lookup without telling the two apart.
std::optional<DeletionMark> deletion_mark(const DeletedVersion* d) {
  if (d == nullptr) return std::nullopt;
  return DeletionMark{d->deleted_at, d->seq};
}

NodeRow build_node_row(const NodeRecord& r, const NodeRowNeeds& needs) {
  NodeRow row;
  if (needs.include_created_at) row.created_at = r.created_at;
  if (needs.include_key) row.key = r.key;
  // `vectors` picks what is copied: 1 the dense vector, 2 the sparse one, 3 both, any other value
  // neither. With 3 and a record that has only a sparse vector, row.dense_vector keeps its
  // default.
  if ((needs.vectors == 1 || needs.vectors == 3) && r.dense_vector) row.dense_vector = r.dense_vector;
  if ((needs.vectors == 2 || needs.vectors == 3) && r.sparse_vector) {
    row.sparse_vector = r.sparse_vector;
  }
  // From here on the fields are filled whatever `needs` says; only the properties are still cut
  // down to the wanted ones.
  row.id = r.id;
  row.updated_at = r.updated_at;
  row.labels = r.labels;
  row.weight = r.weight;
  row.props = project_record_properties(r.props, needs.props);
  return row;
}

EdgeRow build_edge_row(const EdgeRecord& r, const EdgeRowNeeds& needs) {
  EdgeRow row;
  // The meta part is taken in one assignment. created_at and the properties come after it, since
  // they depend on `needs`.
  row.meta() = r;
  if (needs.include_created_at) row.created_at = r.created_at;
  row.props = project_record_properties(r.props, needs.props);
  return row;
}

// Guards the unchecked span indexing of the batch reads. A position equal to the slot count is
// already outside: with 4 slots, 0 to 3 pass.
void check_position(uint64_t position, size_t slot_count) {
  if (position >= slot_count) memtable_invariant_failure("memtable batch position outside the slot list");
}

// The record-batch family: `build` turns a visible Live record into a slot
// value. Only Live results are copied; duplicates of a Live id copy the
// slot of the first occurrence.
template <typename VersionMap, typename Slot, typename Build>
std::vector<BatchRequest> record_batch(const VersionMap& map, std::span<const BatchRequest> requests,
                                       EngineSeq snapshot, std::span<std::optional<Slot>> slots,
                                       Build build) {
  // What the first request for an id found. first_position is read back only for a Live outcome,
  // where it names the slot to copy from.
  struct Seen {
    Outcome outcome;
    uint64_t first_position;
  };
  // Makes each distinct id cost one version lookup and at most one decode, however often it is
  // requested.
  absl::flat_hash_map<uint64_t, Seen, IdHash> seen;
  seen.reserve(requests.size());
  std::vector<BatchRequest> unresolved;
  unresolved.reserve(requests.size());
  for (const BatchRequest& req : requests) {
    check_position(req.position, slots.size());
    // A new entry starts zeroed, which reads as Live at position 0, so it must be overwritten with
    // the real outcome before the next request is looked at.
    auto [it, inserted] = seen.try_emplace(req.id);
    if (!inserted) {
      const Seen& s = it->second;
      if (s.outcome == Outcome::Live) {
        check_position(s.first_position, slots.size());
        // Requests (id 7, position 0) and (id 7, position 2) decode once: the second copies
        // slots[0] to slots[2]. Different ids need different positions, as the copy takes whatever
        // the first slot holds by then. The test skips copying a slot onto itself.
        if (s.first_position != req.position) slots[req.position] = slots[s.first_position];
      } else if (s.outcome == Outcome::Absent) {
        // Each duplicate of an absent id is passed on with its own position, so that a later
        // source can fill all of their slots.
        unresolved.push_back(req);
      }
      continue;
    }
    const Outcome outcome =
        visit_visible(map, req.id, snapshot, [&](const auto& rec) { slots[req.position] = build(rec); });
    // `it` is still valid here because nothing was inserted into `seen` since try_emplace; an
    // insertion could rehash the map and invalidate it.
    it->second = Seen{outcome, req.position};
    // A Deleted id is neither written nor returned: its slot stays as the caller passed it, and
    // its absence from the result tells the caller not to look for it in older sources.
    if (outcome == Outcome::Absent) unresolved.push_back(req);
  }
  return unresolved;
}

}  // namespace

// Reduces a property map to what a row asks for. None gives an empty map, All a full copy, and
// Keys the named ones that exist.
PropMap project_record_properties(const PropMap& props, const PropertyNeeds& needs) {
  switch (needs.kind) {
    case PropertyNeeds::Kind::None:
      return {};
    case PropertyNeeds::Kind::All:
      return props;
    case PropertyNeeds::Kind::Keys:
      break;
  }
  PropMap out;
  // Walks the wanted names rather than the properties. A name the record lacks is skipped, and a
  // name listed twice adds nothing the second time, since try_emplace keeps the first entry.
  for (const std::string& name : needs.keys) {
    auto it = props.find(name);
    if (it != props.end()) out.try_emplace(it->first, it->second);
  }
  return out;
}

// A deleted node and an unknown one both give nullopt; memtable_node_at is the read that tells
// them apart.
std::optional<NodeRecord> memtable_get_node_at(const Memtable& m, NodeId id, EngineSeq snapshot) {
  MemtableReadLock t(m);
  // A "no" here is final and spares the hash lookup. A "yes" only means that the map has to be
  // asked.
  if (!t->may_hold_node(id)) return std::nullopt;
  const NodeVersion* v = visible_version(t->nodes, id, snapshot);
  if (v == nullptr) return std::nullopt;
  if (const StoredNode* r = live_record(*v)) return r->decode();
  return std::nullopt;
}

NodeMetaState memtable_node_at(const Memtable& m, NodeId id, EngineSeq snapshot,
                               std::optional<NodeRecord>& out) {
  MemtableReadLock t(m);
  if (!t->may_hold_node(id)) return NodeMetaState::Absent;
  const NodeVersion* v = visible_version(t->nodes, id, snapshot);
  if (v != nullptr) {
    if (const StoredNode* r = live_record(*v)) {
      out = r->decode();
      return NodeMetaState::Live;
    }
  }
  // Reached when no Live version is visible, including when the visible version is a delete. The
  // tombstone table then decides between Deleted and Absent, and `out` has not been touched.
  return tombstoned_at(t->node_tombstones, id, snapshot) ? NodeMetaState::Deleted
                                                        : NodeMetaState::Absent;
}

NodeMetaState memtable_node_at_borrowing_props(const Memtable& m, NodeId id, EngineSeq snapshot,
                                               NodeRecord& out, std::span<const uint8_t>& props) {
  // Asked before the lock is taken, so a memtable without nodes costs the reader no atomic update
  // of the lock word.
  if (MemtableReadLock::holds_no_nodes(m)) return NodeMetaState::Absent;
  MemtableReadLock t(m);
  if (!t->may_hold_node(id)) return NodeMetaState::Absent;
  if (const NodeVersion* v = visible_version(t->nodes, id, snapshot)) {
    if (const StoredNode* r = live_record(*v)) {
      r->decode_into(out, false);
      // A view, not a copy: the read lock is released on return, so the caller may use the span
      // only as long as the memtable's stored bytes stay in place. The bytes are still encoded;
      // decode_memtable_node_props turns them into a map.
      props = r->props_bytes();
      return NodeMetaState::Live;
    }
  }
  return tombstoned_at(t->node_tombstones, id, snapshot) ? NodeMetaState::Deleted
                                                        : NodeMetaState::Absent;
}

// The second step of the borrowing reads, for callers that do need the properties. It works on the
// bytes alone and takes no lock, so the span must still be valid.
PropMap decode_memtable_node_props(std::span<const uint8_t> props) { return decode_memtable_props(props); }

std::optional<EdgeRecord> memtable_get_edge_at(const Memtable& m, EdgeId id, EngineSeq snapshot) {
  MemtableReadLock t(m);
  // An id without a visible version and one whose visible version is a delete both end up without
  // a stored edge, so one test covers them.
  const std::optional<StoredEdge> r = visible_version(t->edges, id, snapshot).stored(id);
  if (!r) return std::nullopt;
  return r->decode();
}

std::optional<DeletionMark> memtable_node_deletion_at(const Memtable& m, NodeId id,
                                                      EngineSeq snapshot) {
  MemtableReadLock t(m);
  const NodeVersion* v = visible_version(t->nodes, id, snapshot);
  // std::get_if gives null when the version is not a delete, so a Live node yields no mark. The
  // mark is read from the version map, not from the tombstone table.
  return v == nullptr ? std::nullopt : deletion_mark(std::get_if<DeletedVersion>(v));
}

std::optional<DeletionMark> memtable_edge_deletion_at(const Memtable& m, EdgeId id,
                                                      EngineSeq snapshot) {
  MemtableReadLock t(m);
  const std::optional<DeletedVersion> d = visible_version(t->edges, id, snapshot).deletion();
  // The pointer refers to the local `d`, which is enough because deletion_mark copies the two
  // fields out before returning.
  return deletion_mark(d ? &*d : nullptr);
}

MemtableEdgeState memtable_edge_state_at(const Memtable& m, EdgeId id, EngineSeq snapshot) {
  MemtableReadLock t(m);
  // A visible version decides alone, whether Live or Deleted. The tombstone table is asked only
  // when the version map shows nothing at this snapshot.
  if (const EdgeVersionRef v = visible_version(t->edges, id, snapshot)) {
    return v.live() ? MemtableEdgeState::Live : MemtableEdgeState::Deleted;
  }
  return tombstoned_at(t->edge_tombstones, id, snapshot) ? MemtableEdgeState::Deleted
                                                         : MemtableEdgeState::Absent;
}

void memtable_mark_edges_held_at(const Memtable& m, std::span<const EdgeId> ids,
                                 EngineSeq snapshot, std::span<uint8_t> held) {
  MemtableReadLock t(m);
  // Stops at the shorter of the two spans: with 3 ids and 2 flags the third id is not looked at.
  for (size_t i = 0; i < ids.size() && i < held.size(); ++i) {
    // Flags only go from 0 to 1, so a caller can pass the same array to one memtable after
    // another, and ids already found cost no further lookup.
    if (held[i] != 0) continue;
    if (visible_version(t->edges, ids[i], snapshot) ||
        tombstoned_at(t->edge_tombstones, ids[i], snapshot)) {
      held[i] = 1;
    }
  }
}

std::optional<EdgeMeta> memtable_edge_metadata_at(const Memtable& m, EdgeId id,
                                                  EngineSeq snapshot) {
  MemtableReadLock t(m);
  const std::optional<StoredEdge> r = visible_version(t->edges, id, snapshot).stored(id);
  if (!r) return std::nullopt;
  // Built straight from the stored form, without the decode() that the full edge reads go through.
  return EdgeMeta(*r);
}

std::optional<EdgeDegreeState> memtable_edge_state(const Memtable& m, EdgeId id) {
  MemtableReadLock t(m);
  const EdgeVersions* slot = t->edges.find(id);
  if (slot == nullptr) return std::nullopt;
  // Takes the newest version, with no snapshot. If that is a delete the answer is nullopt, the
  // same as for an id without versions here.
  const std::optional<StoredEdge> r = slot->newest().stored(id);
  if (!r) return std::nullopt;
  return edge_degree_state(*r);
}

bool memtable_node_deleted_at(const Memtable& m, NodeId id, EngineSeq snapshot) {
  if (MemtableReadLock::holds_no_nodes(m)) return false;
  MemtableReadLock t(m);
  if (!t->may_hold_node(id)) return false;
  // False covers a live node as well as an unknown one; a caller that must tell these apart needs
  // memtable_node_at.
  return tombstoned_at(t->node_tombstones, id, snapshot);
}

bool memtable_edge_deleted_at(const Memtable& m, EdgeId id, EngineSeq snapshot) {
  MemtableReadLock t(m);
  return tombstoned_at(t->edge_tombstones, id, snapshot);
}

namespace {

// Steps shared by the key lookups: the Live version the key entry names at
// the snapshot, or null bytes.
StoredNode node_by_key(const MemtableTables& t, LabelId label, std::string_view key,
                       EngineSeq snapshot) {
  // A memtable without key entries, or whose keys all lie on one side of
  // `key`, answers without hashing: memtables written one after another by
  // a growing database mostly hold disjoint key ranges, and a read walks
  // them all until one holds the key.
  if (!t.may_hold_node_key(key)) return {};
  // The index has two levels, label first and then key, so the same key under two labels has two
  // separate entries.
  auto lit = t.node_key_index.find(label);
  if (lit == t.node_key_index.end()) return {};
  const KeyEntryMap& keys = lit->second;
  // The control bytes and the slot of the key's first probe load side by
  // side rather than one after the other: in a full memtable each is a
  // cache miss.
  const PrehashedKey hashed{key, node_key_hash(key)};
  // The key is hashed once, and the prefetch and the find below both use that hash.
  keys.prefetch(hashed);
  auto kit = keys.find(hashed);
  if (kit == keys.end()) return {};
  // An index entry alone does not prove that a node holds the key at this snapshot, so it is
  // resolved against the node versions, and the result may still be null bytes.
  return key_holder_at(kit->second, t.nodes, snapshot);
}

}  // namespace

std::optional<NodeRecord> memtable_get_node_by_key_at(const Memtable& m, LabelId label,
                                                      std::string_view key, EngineSeq snapshot) {
  MemtableReadLock t(m);
  const StoredNode r = node_by_key(*t, label, key, snapshot);
  if (r.bytes == nullptr) return std::nullopt;
  return r.decode();
}

bool memtable_get_node_by_key_borrowing_props(const Memtable& m, LabelId label, std::string_view key,
                                              EngineSeq snapshot, NodeRecord& out,
                                              std::span<const uint8_t>& props) {
  // On every false return `out` and `props` keep what the caller passed in.
  if (MemtableReadLock::holds_no_nodes(m)) return false;
  MemtableReadLock t(m);
  const StoredNode r = node_by_key(*t, label, key, snapshot);
  if (r.bytes == nullptr) return false;
  r.decode_into(out, false);
  props = r.props_bytes();
  return true;
}

std::optional<NodeId> memtable_node_id_by_key_at(const Memtable& m, LabelId label, std::string_view key,
                                                 EngineSeq snapshot) {
  if (MemtableReadLock::holds_no_nodes(m)) return std::nullopt;
  MemtableReadLock t(m);
  const StoredNode r = node_by_key(*t, label, key, snapshot);
  if (r.bytes == nullptr) return std::nullopt;
  // Only the record's head is read, so finding an id does not pay for decoding the record.
  return r.head().id;
}

std::optional<NodeId> memtable_lookup_node_key(const Memtable& m, LabelId label,
                                               std::string_view key, EngineSeq snapshot) {
  MemtableReadLock t(m);
  const StoredNode r = node_by_key(*t, label, key, snapshot);
  // Stricter than memtable_node_id_by_key_at: the record found through the index must itself carry
  // the key and, below, the label.
  if (r.bytes == nullptr || r.key() != key) return std::nullopt;
  const NodeLabelSet labels = r.labels();
  // The binary search relies on the record's labels being in ascending order: in {2, 5, 9} label 5
  // is found, and in {2, 9} it is not.
  if (!std::binary_search(labels.begin(), labels.end(), label)) return std::nullopt;
  return r.head().id;
}

namespace {

// Key entries of a batch read are fetched this many keys ahead.
constexpr size_t kKeysAhead = 8;
// Uses the same node_key_hash as the single-key lookup, so batch and single reads probe the index
// with equal hashes.
PrehashedKey hashed_key_ref(const MemtableKeyRef& k) { return PrehashedKey{k.key, node_key_hash(k.key)}; }

}  // namespace

void memtable_get_nodes_by_keys_at(const Memtable& m, std::span<const MemtableKeyRef> keys,
                                   std::span<const uint64_t> which, EngineSeq snapshot,
                                   std::span<std::optional<NodeRecord>> results) {
  // Results are written only from the callback; a key it is not called for leaves its slot as the
  // caller passed it.
  for_each_live_key_holder(m, keys, which, snapshot, results.size(), kKeysAhead, hashed_key_ref,
                           [&](uint64_t i, const StoredNode& r) { results[i] = r.decode(); });
}

void memtable_node_ids_by_keys_at(const Memtable& m, std::span<const MemtableKeyRef> keys,
                                  std::span<const uint64_t> which, EngineSeq snapshot,
                                  std::span<std::optional<NodeId>> results) {
  // The same walk as above, but it copies only the id from the record's head instead of decoding
  // the record.
  for_each_live_key_holder(m, keys, which, snapshot, results.size(), kKeysAhead, hashed_key_ref,
                           [&](uint64_t i, const StoredNode& r) { results[i] = r.head().id; });
}

std::optional<EdgeRecord> memtable_find_edge_by_triple(const Memtable& m, NodeId from_id,
                                                       NodeId to_id, LabelId label,
                                                       EngineSeq snapshot) {
  MemtableReadLock t(m);
  // The edge map and the snapshot go in with the triple, because the index has to find the edge
  // that holds it as of that snapshot.
  const std::optional<StoredEdge> r =
      t->edge_triple_index.holder_at(EdgeTriple{from_id, to_id, label}, t->edges, snapshot);
  if (!r) return std::nullopt;
  return r->decode();
}

std::vector<BatchRequest> memtable_get_nodes_at(const Memtable& m,
                                                std::span<const BatchRequest> requests,
                                                EngineSeq snapshot,
                                                std::span<std::optional<NodeRecord>> slots) {
  MemtableReadLock t(m);
  return record_batch(t->nodes, requests, snapshot, slots, [](NodeRecord r) { return r; });
}

std::vector<BatchRequest> memtable_get_edges_at(const Memtable& m,
                                                std::span<const BatchRequest> requests,
                                                EngineSeq snapshot,
                                                std::span<std::optional<EdgeRecord>> slots) {
  MemtableReadLock t(m);
  return record_batch(t->edges, requests, snapshot, slots,
                      [](const EdgeRecord& r) { return r; });
}

std::vector<BatchRequest> memtable_fetch_nodes_batch(const Memtable& m,
                                                     std::span<const BatchRequest> requests,
                                                     EngineSeq snapshot, const NodeRowNeeds& needs,
                                                     std::span<std::optional<NodeRow>> slots) {
  MemtableReadLock t(m);
  // The row is built once per distinct id, and duplicates copy the finished row. That is sound
  // because one `needs` applies to the whole batch.
  return record_batch(t->nodes, requests, snapshot, slots,
                      [&](const NodeRecord& r) { return build_node_row(r, needs); });
}

std::vector<BatchRequest> memtable_fetch_edges_batch(const Memtable& m,
                                                     std::span<const BatchRequest> requests,
                                                     EngineSeq snapshot, const EdgeRowNeeds& needs,
                                                     std::span<std::optional<EdgeRow>> slots) {
  MemtableReadLock t(m);
  return record_batch(t->edges, requests, snapshot, slots,
                      [&](const EdgeRecord& r) { return build_edge_row(r, needs); });
}

std::vector<BatchRequest> memtable_node_metadata_batch(const Memtable& m,
                                                       std::span<const BatchRequest> requests,
                                                       EngineSeq snapshot,
                                                       std::span<NodeMetaSlot> slots) {
  // All positions are checked before the early return below, so a bad one is caught even when this
  // memtable holds no nodes.
  for (const BatchRequest& req : requests) check_position(req.position, slots.size());
  // A memtable without nodes, or an id outside its range, decides nothing:
  // a label count over segments passes most candidates through here.
  if (MemtableReadLock::holds_no_nodes(m)) return {requests.begin(), requests.end()};
  MemtableReadLock t(m);
  absl::flat_hash_map<uint64_t, NodeMetaSlot, IdHash> seen;
  std::vector<BatchRequest> unresolved;
  unresolved.reserve(requests.size());
  for (const BatchRequest& req : requests) {
    // Skips `seen` too: repeating this test for a duplicate is cheaper than remembering the id.
    if (!t->may_hold_node(req.id)) {
      unresolved.push_back(req);
      continue;
    }
    // The map keeps the finished slot value itself, so a duplicate is answered from here and not
    // from the slot of the first request, as record_batch does it.
    auto [it, inserted] = seen.try_emplace(req.id);
    if (inserted) {
      NodeMetaSlot& cached = it->second;
      cached.state = NodeMetaState::Absent;
      if (const NodeVersion* v = visible_version(t->nodes, req.id, snapshot)) {
        if (const StoredNode* r = live_record(*v)) {
          const StoredNodeHead head = r->head();
          cached.state = NodeMetaState::Live;
          cached.updated_at = head.updated_at;
          cached.labels = r->labels();
          cached.weight = head.weight;
        } else {
          // A visible delete is enough by itself; the tombstone table is consulted only when no
          // version is visible.
          cached.state = NodeMetaState::Deleted;
        }
      } else if (tombstoned_at(t->node_tombstones, req.id, snapshot)) {
        cached.state = NodeMetaState::Deleted;
      }
    }
    const NodeMetaSlot& outcome = it->second;
    switch (outcome.state) {
      case NodeMetaState::Live:
        slots[req.position] = outcome;
        break;
      case NodeMetaState::Deleted:
        // Unlike record_batch, a delete is written to the slot, so the caller can read the state
        // there. The other fields are reset and carry no meaning.
        slots[req.position] = NodeMetaSlot{NodeMetaState::Deleted, 0, {}, 0.0f};
        break;
      case NodeMetaState::Absent:
        unresolved.push_back(req);
        break;
    }
  }
  return unresolved;
}

}  // namespace velstrand
