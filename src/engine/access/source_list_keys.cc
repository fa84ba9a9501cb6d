// Node lookups by (label, key) across the sources.
#include "engine/access/source_list_keys.h"

#include <algorithm>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_point_reads.h"
#include "util/invariant.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

struct KeyCandidate {
  uint64_t position;
  NodeId node_id;
};

// True when the active memtable or a frozen memtable newer than
// `frozen_index` marks the node deleted at the snapshot.
bool node_deleted_in_newer_memtables(const SourceList& sources, NodeId id, size_t frozen_index) {
  const EngineSeq snapshot = sources.snapshot_seq;
  if (memtable_node_deleted_at(*sources.active_memtable, id, snapshot)) return true;
  auto frozen = frozen_memtables(sources);
  for (size_t i = 0; i < frozen_index; ++i) {
    if (memtable_node_deleted_at(*frozen[i].memtable, id, snapshot)) return true;
  }
  return false;
}

// Turns candidates into answers: the node must be live, still carry the
// label and hold exactly the requested key in its newest record.
// `Request` has a label and a key; found(position, record) takes each
// answer.
template <typename Request, typename Found>
Result<void> confirm_key_candidates(const SourceList& sources, std::span<const Request> requests,
                                    std::span<const KeyCandidate> candidates, Found found) {
  if (candidates.empty()) return {};
  if (candidates.size() == 1) {
    // One candidate: its newest record answers both questions at once.
    const KeyCandidate& c = candidates[0];
    const Request& req = requests[c.position];
    auto record = VS_TRY(lookup_node_in_sources(sources, sources.snapshot_seq, c.node_id));
    if (record && node_label_set_contains(record->labels, req.label) && record->key == req.key) {
      found(c.position, std::move(*record));
    }
    return {};
  }
  std::vector<NodeId> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.node_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto index_of = [](std::span<const NodeId> sorted, NodeId id) {
    return static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin());
  };

  auto meta = VS_TRY(get_node_metadata_batch(sources, ids));
  std::vector<uint8_t> keep(ids.size(), 0);
  for (const auto& c : candidates) {
    size_t i = index_of(ids, c.node_id);
    const NodeMetadataEntry& m = meta[i];
    if (m.state == NodeMetadataState::Live &&
        node_label_set_contains(m.labels, requests[c.position].label)) {
      keep[i] = 1;
    }
  }
  std::vector<NodeId> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (keep[i]) kept.push_back(ids[i]);
  }
  if (kept.empty()) return {};

  auto records = VS_TRY(get_nodes_batch(sources, kept));
  for (const auto& c : candidates) {
    size_t i = index_of(kept, c.node_id);
    if (i == kept.size() || kept[i] != c.node_id || !records[i]) continue;
    const NodeRecord& r = *records[i];
    const Request& req = requests[c.position];
    if (node_label_set_contains(r.labels, req.label) && r.key == req.key) found(c.position, NodeRecord(r));
  }
  return {};
}

}  // namespace

namespace {

// The candidates that the frozen memtables and the segments name for the
// requests at `pending` (the active memtable had none for them), in the
// order found. probe_frozen(memtable, pending, holders) fills holders[p]
// for each p of `pending`.
template <typename Request, typename ProbeFrozen>
Result<std::vector<KeyCandidate>> older_key_candidates(const SourceList& sources,
                                                       std::span<const Request> requests,
                                                       std::vector<uint64_t> pending,
                                                       ProbeFrozen probe_frozen) {
  std::vector<KeyCandidate> candidates;
  auto frozen = frozen_memtables(sources);
  std::vector<std::optional<NodeId>> holders;
  if (!frozen.empty() && !pending.empty()) holders.resize(requests.size());
  for (size_t f = 0; f < frozen.size() && !pending.empty(); ++f) {
    probe_frozen(*frozen[f].memtable, pending, holders);
    std::vector<uint64_t> left;
    for (uint64_t p : pending) {
      if (!holders[p]) {
        left.push_back(p);
      } else if (!node_deleted_in_newer_memtables(sources, *holders[p], f)) {
        candidates.push_back({p, *holders[p]});
      }
    }
    pending = std::move(left);
  }

  auto segments = segment_readers(sources);
  if (segments.empty() || pending.empty()) return candidates;

  // Segments take the pending list sorted like their key index; a bulk load
  // in key order already is.
  auto key_less = [&](uint64_t a, uint64_t b) {
    if (requests[a].label != requests[b].label) return requests[a].label < requests[b].label;
    return std::string_view(requests[a].key) < std::string_view(requests[b].key);
  };
  if (!std::is_sorted(pending.begin(), pending.end(), key_less)) {
    std::stable_sort(pending.begin(), pending.end(), key_less);
  }
  // The batch is built once; a segment's hits leave it for the next ones.
  std::vector<KeyLookupRequest> batch;
  batch.reserve(pending.size());
  for (uint64_t p : pending) batch.push_back({p, requests[p].label, requests[p].key});
  std::vector<uint8_t> hit(requests.size(), 0);
  for (const SegmentReaderHandle& seg : segments) {
    if (batch.empty()) break;
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    auto found = VS_TRY(s->lookup_key_index(batch));
    if (found.empty()) continue;
    for (const auto& [p, node_id] : found) {
      candidates.push_back({p, node_id});
      hit[p] = 1;
    }
    std::erase_if(batch, [&](const KeyLookupRequest& r) { return hit[r.position] != 0; });
  }
  return candidates;
}

}  // namespace

Result<std::vector<std::optional<NodeRecord>>> lookup_nodes_by_keys(
    const SourceList& sources, std::span<const NodeKeyRequest> requests) {
  std::vector<std::optional<NodeRecord>> results(requests.size());
  if (requests.empty()) return results;
  const EngineSeq snapshot = sources.snapshot_seq;

  std::vector<MemtableKeyRef> keys;
  std::vector<uint64_t> pending;
  pending.reserve(requests.size());
  keys.reserve(requests.size());
  for (uint64_t i = 0; i < requests.size(); ++i) {
    keys.push_back({requests[i].label, requests[i].key});
    pending.push_back(i);
  }
  memtable_get_nodes_by_keys_at(*sources.active_memtable, keys, pending, snapshot, results);
  std::erase_if(pending, [&](uint64_t i) { return results[i].has_value(); });

  const std::vector<KeyCandidate> candidates = VS_TRY(older_key_candidates(
      sources, requests, std::move(pending),
      [&](const Memtable& m, std::span<const uint64_t> which,
          std::span<std::optional<NodeId>> holders) {
        memtable_node_ids_by_keys_at(m, keys, which, snapshot, holders);
      }));
  VS_TRY(confirm_key_candidates(sources, requests, std::span<const KeyCandidate>(candidates),
                                [&](uint64_t p, NodeRecord&& r) { results[p] = std::move(r); }));
  return results;
}

namespace {

// A write's key probes into the memtables: a long list runs in pieces on
// the pool (each piece takes the memtable's read lock for its own keys),
// since every probe of a full memtable is a cache miss or two.
constexpr size_t kParallelKeyProbes = 4096;
constexpr size_t kKeyProbePiece = 1024;

size_t key_probe_pieces(size_t n) {
  return n < kParallelKeyProbes ? 1 : (n + kKeyProbePiece - 1) / kKeyProbePiece;
}

// probe(piece of `which`, piece number) for each piece. The coordinator
// waits for them, as foreground work, and takes no other work meanwhile.
template <typename Probe>
void probe_in_pieces(std::span<const uint64_t> which, Probe probe) {
  const size_t pieces = key_probe_pieces(which.size());
  if (pieces == 1) {
    probe(which, size_t{0});
    return;
  }
  par::foreground_isolated([&] {
    par::for_each_index(0, pieces, [&](size_t p) {
      const size_t lo = p * kKeyProbePiece;
      probe(which.subspan(lo, std::min(which.size() - lo, kKeyProbePiece)), p);
    });
  });
}

}  // namespace

Result<std::vector<NodeKeyHit>> lookup_node_key_hits_for_write(const SourceList& sources,
                                                               std::span<const HashedNodeKey> keys) {
  std::vector<NodeKeyHit> hits;
  if (keys.empty()) return hits;
  const EngineSeq snapshot = sources.snapshot_seq;
  std::vector<uint64_t> pending(keys.size());
  for (uint64_t i = 0; i < keys.size(); ++i) pending[i] = i;
  {
    // Each piece's hits, in request order; joined in piece order.
    std::vector<std::vector<NodeKeyHit>> piece_hits(key_probe_pieces(pending.size()));
    probe_in_pieces(pending, [&](std::span<const uint64_t> which, size_t p) {
      memtable_probe_node_keys_for_write(*sources.active_memtable, keys, which, snapshot,
                                         piece_hits[p]);
    });
    hits = std::move(piece_hits[0]);
    for (size_t p = 1; p < piece_hits.size(); ++p) {
      for (NodeKeyHit& hit : piece_hits[p]) hits.push_back(std::move(hit));
    }
  }
  if (!hits.empty()) {
    // The hits came in request order.
    size_t next = 0;
    std::erase_if(pending, [&](uint64_t i) {
      if (next < hits.size() && hits[next].position == i) {
        ++next;
        return true;
      }
      return false;
    });
  }

  const std::vector<KeyCandidate> candidates = VS_TRY(older_key_candidates(
      sources, keys, std::move(pending),
      [&](const Memtable& m, std::span<const uint64_t> which,
          std::span<std::optional<NodeId>> holders) {
        // Each piece writes the holders of its own positions.
        probe_in_pieces(which, [&](std::span<const uint64_t> piece, size_t) {
          memtable_probe_node_ids_for_write(m, keys, piece, snapshot, holders);
        });
      }));
  VS_TRY(confirm_key_candidates(sources, keys, std::span<const KeyCandidate>(candidates),
                                [&](uint64_t p, NodeRecord&& r) {
                                  hits.push_back(NodeKeyHit{p, std::move(r)});
                                }));
  return hits;
}

Result<std::optional<NodeRecord>> lookup_node_by_key(const SourceList& sources, LabelId label,
                                                     std::string_view key) {
  auto candidate = VS_TRY(find_node_key_candidate(sources, label, key));
  if (!candidate) return std::nullopt;
  if (candidate->active) return std::move(candidate->active);
  auto record = VS_TRY(lookup_node_in_sources(sources, sources.snapshot_seq, candidate->id));
  if (!record || !node_label_set_contains(record->labels, label) || record->key != key) {
    return std::nullopt;
  }
  return record;
}

Result<std::optional<NodeKeyCandidate>> find_node_key_candidate(const SourceList& sources, LabelId label,
                                                                std::string_view key,
                                                                std::optional<Bytes>* active_props,
                                                                NodeRecordHint* hint) {
  const EngineSeq snapshot = sources.snapshot_seq;
  std::optional<NodeRecord> hit;
  if (active_props != nullptr) {
    active_props->reset();
    NodeRecord record;
    std::span<const uint8_t> props;
    if (memtable_get_node_by_key_borrowing_props(*sources.active_memtable, label, key, snapshot, record, props)) {
      hit = std::move(record);
      active_props->emplace(props.begin(), props.end());
    }
  } else {
    hit = memtable_get_node_by_key_at(*sources.active_memtable, label, key, snapshot);
  }
  if (hit) {
    const NodeId id = hit->id;
    return NodeKeyCandidate{std::move(hit), id};
  }
  const std::optional<NodeId> candidate = VS_TRY(find_older_node_key_candidate(sources, label, key, hint));
  if (!candidate) return std::nullopt;
  return NodeKeyCandidate{std::nullopt, *candidate};
}

Result<std::optional<NodeId>> find_older_node_key_candidate(const SourceList& sources, LabelId label,
                                                            std::string_view key, NodeRecordHint* hint) {
  const EngineSeq snapshot = sources.snapshot_seq;
  // The first older source with an entry for the key names the one
  // candidate; a stale entry there answers "absent" without asking older
  // sources, as in the batch.
  auto frozen = frozen_memtables(sources);
  for (size_t f = 0; f < frozen.size(); ++f) {
    const std::optional<NodeId> hit = memtable_node_id_by_key_at(*frozen[f].memtable, label, key, snapshot);
    if (!hit) continue;
    if (node_deleted_in_newer_memtables(sources, *hit, f)) return std::nullopt;
    return hit;
  }
  const KeyLookupRequest request{0, label, key};
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    if (!seg->holds_node_entries()) continue;
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    const std::optional<KeyIndexHit> candidate = VS_TRY(s->lookup_key(request));
    if (!candidate) continue;
    if (hint != nullptr && candidate->record_offset) {
      // The record is loading already: the read goes straight to it.
      *hint = NodeRecordHint{loaded_segment_of(*seg), *candidate->record_offset, candidate->plain_props};
    } else {
      // The caller reads this node next, newest source first: the
      // record's index row loads while the newer sources are asked.
      s->prefetch_node_record(candidate->id);
    }
    return candidate->id;
  }
  return std::nullopt;
}

Result<std::optional<KeyedNodeIdentity>> lookup_node_id_by_key_for_write(
    const SourceList& sources, LabelId label, std::string_view key) {
  auto found = VS_TRY(lookup_node_by_key(sources, label, key));
  if (!found) return std::nullopt;
  return KeyedNodeIdentity{found->id, found->created_at};
}

Result<bool> edge_deleted_in_newer_sources(const SourceList& sources, EdgeId id,
                                           uint64_t segment_position) {
  const EngineSeq snapshot = sources.snapshot_seq;
  if (memtable_edge_deleted_at(*sources.active_memtable, id, snapshot)) return true;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (memtable_edge_deleted_at(*f.memtable, id, snapshot)) return true;
  }
  auto segments = segment_readers(sources);
  for (uint64_t j = 0; j < segment_position && j < segments.size(); ++j) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*segments[j]));
    if (s->edge_tombstones().contains(id)) return true;
  }
  return false;
}

}  // namespace velstrand
