// Conflict detection of a transaction commit: first committer wins.
//
// A record changed after the transaction began when the newest version or
// tombstone the commit view holds for it carries an EngineSeq strictly
// greater than the snapshot sequence. A record that was live in the
// snapshot but that no source knows any more (its tombstone was compacted
// away) changed as well: treating it as unknown would let the commit bring
// it back.

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/access/source_list_triples.h"
#include "engine/txn/txn_commit_state.h"
#include "memtable/memtable_point_reads.h"

namespace velstrand {

namespace {

// Decides whether the nodes, edges, node keys and edge triples a commit relies on still stand as
// they did at state.snapshot_seq, and answers with a txn_conflict error when one does not. The
// checks by id take the newest write found in state.current and turn to state.snapshot when there
// is none. The checks by key and by triple compare the holder now with the holder then, and hand
// the latter to the check by id. Their lookups go through the maps in state.cache, so an answer
// once read is reused for as long as that cache lives.
EngineError conflict(std::string message) { return EngineError::txn_conflict(std::move(message)); }

// Walks the active memtable, the frozen memtables and then the segments, and stops at the first
// that knows the id. The answer is the newest write only while the walk goes from newer to older
// sources, so a reordering here changes results. An id that no source knows gives a LastWrite
// without seq, which the checks treat differently from an old write.
template <bool kNode>
Result<LastWrite> last_write(const SourceList& current, uint64_t id) {
  // This is the read bound of the commit view, not state.snapshot_seq: memtable reads bounded by
  // the latter would hide the very writes the checks look for.
  const EngineSeq seq = current.snapshot_seq;
  auto ask_memtable = [&](const Memtable& m) -> std::optional<LastWrite> {
    if constexpr (kNode) {
      if (auto r = memtable_get_node_at(m, id, seq)) return LastWrite{r->write_seq, true};
      if (auto d = memtable_node_deletion_at(m, id, seq)) return LastWrite{d->seq, false};
    } else {
      if (auto r = memtable_get_edge_at(m, id, seq)) return LastWrite{r->write_seq, true};
      if (auto d = memtable_edge_deletion_at(m, id, seq)) return LastWrite{d->seq, false};
    }
    return std::nullopt;
  };
  if (auto w = ask_memtable(*current.active_memtable)) return *w;
  for (const ImmutableMemtable& frozen : frozen_memtables(current)) {
    if (auto w = ask_memtable(*frozen.memtable)) return *w;
  }
  for (const SegmentReaderHandle& reader : segment_readers(current)) {
    const SegmentReadSource* segment = VS_TRY(segment_read_source(*reader));
    const TombstoneMarks& tombstones =
        kNode ? segment->node_tombstones() : segment->edge_tombstones();
    // Within a segment the tombstone is asked before the record, so an id found both ways is
    // reported as deleted, with the tombstone's sequence.
    if (auto t = tombstones.find(id); t != tombstones.end()) return LastWrite{t->second.seq, false};
    if constexpr (kNode) {
      if (auto r = VS_TRY(segment->get_segment_node(id))) return LastWrite{r->write_seq, true};
    } else {
      if (auto r = VS_TRY(segment->get_segment_edge(id))) return LastWrite{r->write_seq, true};
    }
  }
  return LastWrite{};
}

// The comparison is strict: with a snapshot at 40, a write at 40 belongs to the snapshot and a
// write at 41 is a change. A missing seq gives false here, so callers must handle that case
// themselves.
bool changed_after(const LastWrite& w, EngineSeq snapshot_seq) {
  return w.seq && *w.seq > snapshot_seq;
}

// Gives a pointer to the value inside the map, loading it on the first request. A failed load
// returns before the emplace, so errors are not cached and the next call loads again; an empty
// optional is a value like any other and is cached. The pointer lasts no longer than the map keeps
// its entry in place, so take care when adding to the same map while holding one.
template <typename Map, typename Key, typename Load>
auto memoised(Map& map, const Key& key, Load load)
    -> Result<const typename Map::mapped_type*> {
  if (auto it = map.find(key); it != map.end()) return &it->second;
  auto value = VS_TRY(load());
  return &map.emplace(key, std::move(value)).first->second;
}

}  // namespace

Result<LastWrite> node_last_write(const SourceList& current, NodeId id) {
  return last_write<true>(current, id);
}

Result<LastWrite> edge_last_write(const SourceList& current, EdgeId id) {
  return last_write<false>(current, id);
}

Result<std::optional<EngineSeq>> node_last_write_seq(const SourceList& current, NodeId id) {
  // Drops the flag that tells a live record from a tombstone; an empty result means that neither
  // was found.
  return VS_TRY(node_last_write(current, id)).seq;
}

Result<std::optional<EngineSeq>> edge_last_write_seq(const SourceList& current, EdgeId id) {
  return VS_TRY(edge_last_write(current, id)).seq;
}

Result<LastWrite> cached_node_last_write(TxnCommitState& state, NodeId id) {
  return *VS_TRY(memoised(state.cache.node_last_writes, id,
                          [&] { return node_last_write(state.current, id); }));
}

Result<LastWrite> cached_edge_last_write(TxnCommitState& state, EdgeId id) {
  return *VS_TRY(memoised(state.cache.edge_last_writes, id,
                          [&] { return edge_last_write(state.current, id); }));
}

Result<void> check_node_unchanged(TxnCommitState& state, NodeId id) {
  LastWrite w = VS_TRY(cached_node_last_write(state, id));
  // With a snapshot at 40, a last write at 41 is a conflict and one at 38 passes. Without any
  // write the snapshot decides below: a node it still finds has changed, and one it does not find
  // either passes.
  bool changed = changed_after(w, state.snapshot_seq);
  // A node this commit created has no version in the snapshot.
  const bool created_here = id >= state.first_fresh_node_id && id < state.next_node_id;
  if (!w.seq && !created_here) {
    changed = VS_TRY(load_nodes_for_commit(state, id))->has_value();
  }
  if (changed) return Err(conflict(fmt::format("node {} changed after transaction begin", id)));
  return {};
}

Result<void> check_edge_unchanged(TxnCommitState& state, EdgeId id) {
  LastWrite w = VS_TRY(cached_edge_last_write(state, id));
  bool changed = changed_after(w, state.snapshot_seq);
  // There is no exemption for fresh ids as there is for nodes: an edge without any write costs a
  // snapshot lookup, and passes when the snapshot has no such edge.
  if (!w.seq) changed = VS_TRY(snapshot_edge_lookup(state, id))->has_value();
  if (changed) return Err(conflict(fmt::format("edge {} changed after transaction begin", id)));
  return {};
}

namespace {

// The holder of a node key or an edge triple, `key`, is unchanged since the
// snapshot: the one the snapshot saw still holds it unchanged, or none did
// and none does now. `current` and `snapshot` look the holder up now and
// at the snapshot, `unchanged` checks the one the snapshot saw, and
// `what()` names the key in the conflicts.
template <typename Key, typename Record, typename Unchanged, typename What>
Result<void> check_holder_unchanged(
    TxnCommitState& state, const Key& key,
    Result<const std::optional<Record>*> (*current)(TxnCommitState&, const Key&),
    Result<const std::optional<Record>*> (*snapshot)(TxnCommitState&, const Key&),
    Unchanged&& unchanged, What&& what) {
  const std::optional<Record>* now = VS_TRY(current(state, key));
  // A holder last written at or before the snapshot already held the key then, which settles the
  // matter without a snapshot lookup.
  if (*now && (*now)->write_seq <= state.snapshot_seq) return {};
  const std::optional<Record>* then = VS_TRY(snapshot(state, key));
  if (*then) {
    const uint64_t held = (*then)->id;
    // Checked before the holders are compared, so a holder that was itself rewritten or deleted is
    // reported by its own id rather than by the key.
    VS_TRY(unchanged(state, held));
    if (*now && (*now)->id == held) return {};
    return Err(conflict(fmt::format("{} changed after transaction begin", what())));
  }
  // Nothing held the key at the snapshot. With a snapshot at 40, a holder written at 43 is a
  // conflict, while a key that is still free passes.
  if (*now && (*now)->write_seq > state.snapshot_seq) {
    return Err(conflict(fmt::format("{} appeared after transaction begin", what())));
  }
  return {};
}

}  // namespace

Result<void> check_node_key_unchanged(TxnCommitState& state, LabelId label,
                                      const std::string& key) {
  // The name of the key is built in a lambda because only a conflict needs it.
  return check_holder_unchanged(state, KeyMembership{label, key}, &current_key_lookup,
                                &snapshot_key_lookup, &check_node_unchanged,
                                [&] { return fmt::format("node key ({}, {})", label, key); });
}

Result<void> check_edge_triple_unchanged(TxnCommitState& state, const EdgeTripleKey& triple) {
  return check_holder_unchanged(state, triple, &current_triple_lookup, &snapshot_triple_lookup,
                                &check_edge_unchanged, [&] {
                                  return fmt::format("edge triple ({}, {}, {})", triple.from_id,
                                                     triple.to_id, triple.label_id);
                                });
}

Result<void> run_deferred_triple_checks(TxnCommitState& state) {
  // Taking the list out leaves it empty, so a second call checks only what was deferred in
  // between.
  std::vector<EdgeTripleKey> checks = std::exchange(state.deferred_triple_checks, {});
  if (checks.empty()) return {};
  // Fills the cache for the triples it lacks, each asked once.
  auto load = [](const SourceList& sources, auto& cache,
                 const std::vector<EdgeTripleKey>& wanted) -> Result<void> {
    std::vector<EdgeTripleKey> missing;
    absl::flat_hash_set<EdgeTripleKey, KeyedHash> asked;
    for (const EdgeTripleKey& t : wanted) {
      // Skips triples already cached and repeats within the list: for A, B, A with B cached, only
      // A is requested, once.
      if (!cache.contains(t) && asked.insert(t).second) missing.push_back(t);
    }
    if (missing.empty()) return {};
    auto found = VS_TRY(find_edges_by_triples(sources, missing));
    // Results are matched to triples by position, so the batch lookup has to keep the order of the
    // request.
    for (size_t i = 0; i < missing.size(); ++i) cache.emplace(missing[i], std::move(found[i]));
    return {};
  };
  VS_TRY(load(state.current, state.cache.current_triples, checks));
  std::vector<EdgeTripleKey> changed;
  for (const EdgeTripleKey& t : checks) {
    // The load above put every checked triple into this cache, so find cannot miss.
    const std::optional<EdgeRecord>& now = state.cache.current_triples.find(t)->second;
    // Only these triples get past the early return of check_holder_unchanged and need their
    // snapshot holder, so the second batch is limited to them.
    if (!now || now->write_seq > state.snapshot_seq) changed.push_back(t);
  }
  VS_TRY(load(state.snapshot, state.cache.snapshot_triples, changed));
  // Both triple lookups are now answered from the cache. The checks run in deferral order and the
  // first conflict ends them.
  for (const EdgeTripleKey& t : checks) VS_TRY(check_edge_triple_unchanged(state, t));
  return {};
}

// --- memoised lookups ---

namespace {

Result<std::optional<NodeRecord>> key_lookup(const SourceList& sources,
                                             const KeyMembership& membership) {
  NodeKeyRequest request{membership.label, membership.key};
  auto found = VS_TRY(lookup_nodes_by_keys(sources, std::span(&request, 1)));
  return std::move(found.at(0));
}

template <typename Record, typename Batch>
Result<std::optional<Record>> one_of_batch(const SourceList& sources, uint64_t id, Batch batch) {
  auto found = VS_TRY(batch(sources, std::span<const uint64_t>(&id, 1)));
  return std::move(found.at(0));
}

}  // namespace

// The pointer itself is never null on success; the optional behind it is empty when no node holds
// the key.
Result<const std::optional<NodeRecord>*> current_key_lookup(TxnCommitState& state,
                                                            const KeyMembership& membership) {
  return memoised(state.cache.current_keys, membership,
                  [&] { return key_lookup(state.current, membership); });
}

Result<const std::optional<NodeRecord>*> snapshot_key_lookup(TxnCommitState& state,
                                                             const KeyMembership& membership) {
  return memoised(state.cache.snapshot_keys, membership,
                  [&] { return key_lookup(state.snapshot, membership); });
}

Result<const std::optional<EdgeRecord>*> current_triple_lookup(TxnCommitState& state,
                                                               const EdgeTripleKey& t) {
  // Shares its map with run_deferred_triple_checks, which is how the batches there spare the
  // single lookups here.
  return memoised(state.cache.current_triples, t, [&] {
    return find_edge_by_triple(state.current, t.from_id, t.to_id, t.label_id);
  });
}

Result<const std::optional<EdgeRecord>*> snapshot_triple_lookup(TxnCommitState& state,
                                                                const EdgeTripleKey& t) {
  return memoised(state.cache.snapshot_triples, t, [&] {
    return find_edge_by_triple(state.snapshot, t.from_id, t.to_id, t.label_id);
  });
}

// Despite its name this loads a single node, and from the snapshot rather than from the current
// sources.
Result<const std::optional<NodeRecord>*> load_nodes_for_commit(TxnCommitState& state, NodeId id) {
  return memoised(state.cache.snapshot_nodes, id, [&] {
    return one_of_batch<NodeRecord>(state.snapshot, id, [](const SourceList& s, auto ids) {
      return get_nodes_batch(s, ids);
    });
  });
}

Result<const std::optional<EdgeRecord>*> snapshot_edge_lookup(TxnCommitState& state, EdgeId id) {
  return memoised(state.cache.snapshot_edges, id, [&] {
    return one_of_batch<EdgeRecord>(state.snapshot, id, [](const SourceList& s, auto ids) {
      return get_edges_batch(s, ids);
    });
  });
}

// Kept in a map apart from snapshot_edge_lookup, since the same id may have different records in
// the two views.
Result<const std::optional<EdgeRecord>*> current_edge_lookup(TxnCommitState& state, EdgeId id) {
  return memoised(state.cache.current_edges, id, [&] {
    return one_of_batch<EdgeRecord>(state.current, id, [](const SourceList& s, auto ids) {
      return get_edges_batch(s, ids);
    });
  });
}

}  // namespace velstrand
