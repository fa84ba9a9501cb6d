// The node candidate reader and the index readers behind it: the cap of a
// leaf, then the dispatch on its payload; explicit ids and keys are taken
// as they are, label leaves are left to the executor, index leaves read
// their declared index across every source and refuse past the cap or
// when a segment cannot serve the index.
#include "engine/access/node_candidates.h"

#include <algorithm>
#include <limits>

#include "engine/access/fetch_rows.h"
#include "engine/access/id_merge.h"
#include "engine/access/newest_holder.h"
#include "engine/access/range_sources.h"
#include "engine/access/segment_sidecars.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"
#include "util/id_sort.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kEqualityPageSize = 256;

Result<const SegmentReadSource*> read_source(const SegmentReaderHandle& s) { return segment_read_source(*s); }

std::vector<NodeId> sorted_unique(std::vector<NodeId> ids) {
  sort_unique_ids(ids);
  return ids;
}

// All or nothing: a list longer than the cap leaves `candidates` unset instead of being cut, so a
// partial list cannot pass for a complete one. Readers that stop early must therefore collect up
// to cap + 1 ids, or an overflow would look like an exact fit.
LeafCandidates served(std::vector<NodeId> ids, uint64_t cap) {
  LeafCandidates out;
  if (ids.size() <= cap) out.candidates = std::move(ids);
  return out;
}

// True when the memtable holds a version or a tombstone of the node at
// the snapshot.
bool memtable_holds_node(const Memtable& m, NodeId id, EngineSeq snapshot) {
  // A batch of one: position 0 matches the single slot. The request comes back when the memtable
  // knows nothing of the node, so an empty result covers live versions and tombstones alike.
  BatchRequest one{0, id};
  NodeMetaSlot slot;
  auto pending = memtable_node_metadata_batch(m, std::span(&one, 1), snapshot, std::span(&slot, 1));
  return pending.empty();
}

// Prune policies may hide a version an index proves: no proofs then.
bool has_prune_policies(const SourceList& sources) {
  const auto* policies = prune_policies(sources);
  return policies != nullptr && !policies->empty();
}

// The ids (ascending) whose proposing segment holds their newest version.
Result<std::vector<NodeId>> proven_by_proposer(const SourceList& sources, std::span<const NodeId> ids,
                                               std::span<const uint32_t> proposers) {
  // An empty result means that nothing is proven, not that the ids are wrong; they remain
  // candidates that still have to be checked.
  std::vector<NodeId> out;
  if (has_prune_policies(sources)) return out;
  std::vector<uint8_t> settled = VS_TRY(settled_by_proposing_segment(sources, ids, proposers));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (settled[i]) out.push_back(ids[i]);
  }
  return out;
}

}  // namespace

uint64_t leaf_candidate_cap(std::optional<uint64_t> estimate, uint8_t estimate_basis,
                            uint8_t limit_widening_class, bool value_index,
                            std::optional<uint64_t> page_limit,
                            std::optional<uint64_t> reference_estimate) {
  // The default is also the floor: the page limit and the estimate below can raise the cap but not
  // lower it. Without an estimate, or with one that reaches the reference estimate, nothing is
  // raised.
  uint64_t cap = kDefaultCandidateCap;
  if (!estimate) return cap;
  const uint64_t e = *estimate;
  if (reference_estimate && e >= *reference_estimate) return cap;
  if (estimate_basis == 2) return cap;
  if (limit_widening_class <= 1 && page_limit && *page_limit != 0) {
    // A page limit of 20 gives (20 + 1) * 64 = 1344 before the clamp. The saturating arithmetic
    // keeps a huge limit from wrapping round to a small cap.
    cap = std::clamp(saturating_mul(saturating_add(*page_limit, 1), 64), kDefaultCandidateCap, kMaxCandidateCap);
  }
  // A value index may read as many ids as its estimate foretells, up to kMaxCandidateCap; an
  // estimate below the cap reached so far changes nothing.
  if (value_index) cap = std::max(cap, std::min(e, kMaxCandidateCap));
  return cap;
}

uint64_t node_candidate_cap(const NodeCandidateQuery& query,
                            std::optional<uint64_t> plan_reference_estimate,
                            const NodeCandidateLeaf& leaf) {
  // The test below goes by the numeric value of the source kind, so renumbering the enumerators
  // changes which leaves count as value indexes and with that their caps.
  const auto kind = static_cast<uint8_t>(leaf.source_kind);
  return leaf_candidate_cap(leaf.estimate, leaf.estimate_basis, leaf.limit_widening_class,
                            kind >= 3 && kind <= 7, query.limit, plan_reference_estimate);
}

std::vector<uint64_t> hash_filter_value(const PropValue& value) { return {prop_value_hash(value)}; }

CappedMemtableIds capped_memtable_equality_ids(const Memtable& memtable, uint64_t index_id,
                                               const PropValue& value, EngineSeq snapshot,
                                               uint64_t limit) {
  CappedMemtableIds out;
  out.ids = memtable_property_equality_lookup(memtable, index_id, prop_value_hash(value), snapshot, limit);
  // Exactly `limit` ids already counts as reached, because the lookup may have stopped there with
  // more to come. The lookup is given the hash and not the value, so ids of another value with the
  // same hash can be among them.
  out.reached = out.ids.size() >= limit;
  return out;
}

// Walks the sources from newest to oldest without a cap and keeps one list per source, so that the
// caller can still tell which source proposed an id. `deleted` grows on the way and holds the
// deletions of the sources already passed.
Result<EqualityCandidatesRead> node_property_equality_candidates(const SourceList& sources,
                                                                 uint64_t index_id,
                                                                 std::string_view prop_key,
                                                                 const PropValue& value) {
  const EngineSeq snap = sources.snapshot_seq;
  const uint64_t hash = prop_value_hash(value);
  EqualitySourceLists lists;
  lists.active = memtable_property_equality_ids(*sources.active_memtable, index_id, prop_key, value, snap);
  IdSet deleted = memtable_deleted_node_ids(*sources.active_memtable, snap);
  // Captures `deleted` by reference, so each call filters with the deletions gathered up to that
  // moment.
  auto keep = [&deleted](std::vector<NodeId> ids) {
    if (!deleted.empty()) std::erase_if(ids, [&](NodeId id) { return deleted.contains(id); });
    return ids;
  };
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    lists.older.push_back(keep(memtable_property_equality_ids(*f.memtable, index_id, prop_key, value, snap)));
    // Added after this memtable's own list has been filtered: a deletion hides postings in older
    // sources, and the source's own lookup answers for itself.
    for (uint64_t id : memtable_deleted_node_ids(*f.memtable, snap)) deleted.insert(id);
  }
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    const SegmentReadSource* seg = VS_TRY(read_source(handle));
    // Start 0 and size kMax ask for the whole hash group as one page. A failed read and an
    // unavailable sidecar both end in a refusal rather than an error; the difference is whether an
    // error goes into the health observation.
    auto page = segment_equality_page(handle, index_id, false, hash, 0, kMax);
    if (!page) {
      return EqualityCandidatesRead(
          IndexRefusal{observe_equality_index_health(sources, index_id, page.error())});
    }
    if (!*page) {
      return EqualityCandidatesRead(IndexRefusal{observe_equality_index_health(sources, index_id, std::nullopt)});
    }
    lists.older.push_back(keep(std::move((*page)->ids)));
    for (const auto& [id, mark] : seg->node_tombstones()) deleted.insert(id);
  }
  // Tested once all lists are gathered; if it fails they are dropped whole, and the refusal
  // carries no observation about the index.
  if (!memtable_postings_intact(sources)) return EqualityCandidatesRead(IndexRefusal{});
  return EqualityCandidatesRead(std::move(lists));
}

// Counts postings as they are read, before deleted ids and repeats are taken out. The cap thus
// bounds the work done, and a leaf can be refused although its distinct surviving ids would have
// fitted.
Result<LeafCandidates> capped_node_property_equality_candidates(const SourceList& sources,
                                                                uint64_t index_id,
                                                                const PropValue& value,
                                                                uint64_t cap) {
  const EngineSeq snap = sources.snapshot_seq;
  // One above the cap, so that reading the full budget proves an overflow.
  const uint64_t budget = saturating_add(cap, 1);
  uint64_t count = 0;
  std::vector<NodeId> found;
  CappedMemtableIds active = capped_memtable_equality_ids(*sources.active_memtable, index_id, value, snap, budget);
  if (active.ids.size() > cap || active.reached) return leaf_not_served();
  count = active.ids.size();
  found = std::move(active.ids);
  IdSet deleted = memtable_deleted_node_ids(*sources.active_memtable, snap);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (count > cap) return leaf_not_served();
    // `count` is at most `cap` here, so at least one id may still be asked for. With a cap of 100
    // and 40 counted the limit is 61: 60 hits bring the count to 100 and the walk goes on, 61
    // refuse the leaf.
    CappedMemtableIds got = capped_memtable_equality_ids(*f.memtable, index_id, value, snap, budget - count);
    count = saturating_add(count, got.ids.size());
    if (count > cap || got.reached) return leaf_not_served();
    for (NodeId id : got.ids) {
      if (!deleted.contains(id)) found.push_back(id);
    }
    for (uint64_t id : memtable_deleted_node_ids(*f.memtable, snap)) deleted.insert(id);
  }
  const uint64_t hash = prop_value_hash(value);
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    const SegmentReadSource* seg = VS_TRY(read_source(handle));
    uint64_t start = 0;
    while (true) {
      if (count > cap) return leaf_not_served();
      // The last page shrinks to what the budget leaves: a cap of 300 allows a page of 256 and
      // then one of 45. The check above keeps the size from reaching zero.
      const uint64_t size = std::min<uint64_t>(kEqualityPageSize, budget - count);
      auto page = segment_equality_page(handle, index_id, false, hash, start, size);
      if (!page) return leaf_not_served(observe_equality_index_health(sources, index_id, page.error()));
      if (!*page) return leaf_not_served(observe_equality_index_health(sources, index_id, std::nullopt));
      count = saturating_add(count, (*page)->ids.size());
      for (NodeId id : (*page)->ids) {
        if (!deleted.contains(id)) found.push_back(id);
      }
      if ((*page)->exhausted) break;
      start = (*page)->end;
    }
    // Only now do this segment's tombstones join the set, since they apply to the segments after
    // it.
    for (const auto& [id, mark] : seg->node_tombstones()) deleted.insert(id);
  }
  // The cap is tested again because the last page of the last segment leaves the loop through
  // `exhausted`, past the check at its top.
  if (count > cap || !memtable_postings_intact(sources)) return leaf_not_served();
  return served(sorted_unique(std::move(found)), cap);
}

// Reads one cursor per source in read order and notes with each id the position of its cursor,
// from which the proposers are derived at the end. `limit` counts distinct ids, not postings.
Result<RangeCandidatesRead> node_property_range_candidates(const SourceList& sources,
                                                           uint64_t index_id,
                                                           const std::optional<ValueBound>& lower,
                                                           const std::optional<ValueBound>& upper,
                                                           uint64_t limit, std::vector<uint32_t>* proposers) {
  RangeCursorSpec spec;
  spec.index_id = index_id;
  spec.lower = VS_TRY(encode_range_bounds(lower));
  spec.upper = VS_TRY(encode_range_bounds(upper));
  spec.batch_size = std::clamp<uint64_t>(limit, 1, kDefaultCandidateCap);
  // Every segment is checked before any cursor is opened. Otherwise an unusable sidecar would go
  // unnoticed whenever newer sources filled the limit first, and the refusal would depend on the
  // data.
  for (const SegmentReaderHandle& s : segment_readers(sources)) {
    auto usable = segment_node_range_sidecar_usable(s, index_id);
    if (!usable) return RangeCandidatesRead(IndexRefusal{observe_index_health(sources, index_id, usable.error())});
    if (!*usable) return RangeCandidatesRead(IndexRefusal{observe_index_health(sources, index_id, std::nullopt)});
  }
  // Each posting with the read-order position of its cursor. Sorted, the
  // first of an id's postings is the one of the source read first: the one
  // a set of ids seen so far would have kept. Repeats are folded whenever
  // the list reaches `fold_at` (`limit`, then twice what a fold left), so
  // that the read stops at `limit` distinct ids.
  std::vector<std::pair<NodeId, uint32_t>> found;
  uint64_t fold_at = limit;
  auto fold = [&found] {
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                found.end());
  };
  // Cursor 0 is the active memtable, the frozen ones follow, then the segments. With two frozen
  // memtables the first segment is cursor 3, and cursor 4 stands for segment 1. This holds as long
  // as the cursors come one per source in that order.
  const size_t first_segment = 1 + frozen_memtables(sources).size();
  uint32_t at = 0;
  // A limit of zero counts as full at once, so no cursor is advanced.
  bool full = limit == 0;
  for (auto& cursor : open_range_source_cursors(sources, spec)) {
    while (!full) {
      auto step = cursor->next();
      if (!step) return RangeCandidatesRead(IndexRefusal{observe_index_health(sources, index_id, step.error())});
      if (step->kind == RangeStep::Kind::Unavailable) {
        return RangeCandidatesRead(IndexRefusal{observe_index_health(sources, index_id, std::nullopt)});
      }
      if (step->kind == RangeStep::Kind::Exhausted) break;
      found.emplace_back(step->candidate.id, at);
      if (found.size() >= fold_at) {
        fold();
        full = found.size() >= limit;
        // Doubling keeps the repeated sorting cheap when many postings repeat. With a limit of
        // 100, a fold that leaves 80 ids sets the next one at 160, and a fold that leaves 30 sets
        // it at 100.
        fold_at = std::max(limit, saturating_mul(found.size(), 2));
      }
    }
    if (full) break;
    ++at;
  }
  if (!memtable_postings_intact(sources)) return RangeCandidatesRead(IndexRefusal{});
  // The cursors may run out between two folds, so the tail is still unsorted and may hold repeats.
  // The list can also exceed the limit, since a later fold point lies above it; the cut below
  // keeps the smallest ids.
  fold();
  if (found.size() > limit) found.resize(limit);
  std::vector<NodeId> ids;
  ids.reserve(found.size());
  for (const auto& [id, source] : found) ids.push_back(id);
  if (proposers != nullptr) {
    proposers->clear();
    proposers->reserve(found.size());
    // Built from the same folded list as `ids`, so entry i of one belongs to entry i of the other.
    for (const auto& [id, source] : found) {
      proposers->push_back(source >= first_segment ? static_cast<uint32_t>(source - first_segment) : kNotFromSegment);
    }
  }
  return RangeCandidatesRead(std::move(ids));
}

Result<std::vector<NodeId>> node_timestamp_candidates(const SourceList& sources, LabelId label,
                                                      int64_t lower, int64_t upper,
                                                      uint64_t limit) {
  std::vector<NodeId> ids;
  if (upper < lower) return ids;
  const EngineSeq snap = sources.snapshot_seq;
  IdSet seen;
  // Skips ids already taken from a newer source, so repeats do not use up the limit, and stops in
  // the middle of a source once the limit is reached.
  auto take = [&](std::span<const NodeId> got) {
    for (NodeId id : got) {
      if (ids.size() >= limit) return;
      if (seen.insert(id).second) ids.push_back(id);
    }
  };
  take(memtable_node_ids_in_time_range(*sources.active_memtable, label, lower, upper, snap));
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (ids.size() >= limit) break;
    take(memtable_node_ids_in_time_range(*f.memtable, label, lower, upper, snap));
  }
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    if (ids.size() >= limit) break;
    const SegmentReadSource* s = VS_TRY(segment_read_source(*handle));
    take(VS_TRY(s->timestamp_range_ids(label, lower, upper)));
  }
  std::sort(ids.begin(), ids.end());
  // A full list goes back without the metadata check. node_candidate_reader passes cap + 1 as the
  // limit, so `served` turns such a list down by its length and checking it would be wasted work.
  if (ids.size() >= limit) return ids;
  auto meta = VS_TRY(get_node_metadata_batch(sources, ids));
  std::vector<NodeId> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeMetadataEntry& m = meta[i];
    // An older source may list a node under a timestamp or label it has since lost, or one deleted
    // later, so each id is judged by its merged metadata. Both time bounds are inclusive.
    if (m.state == NodeMetadataState::Live && node_label_set_contains(m.labels, label) &&
        m.updated_at >= lower && m.updated_at <= upper) {
      out.push_back(ids[i]);
    }
  }
  return out;
}

// Builds one list per lookup, newest source first, dropping ids that a newer memtable version or a
// tombstone overrides, and then unites the lists. It fills in candidates alone and proves none of
// them.
Result<LeafCandidates> node_field_index_candidates(const SourceList& sources,
                                                   const NodeCandidateLeaf& leaf, uint64_t cap,
                                                   const FieldIndexSegmentLookup& field_lookup) {
  const EngineSeq snap = sources.snapshot_seq;
  const bool range = leaf.declaration_kind == SecondaryIndexKind::Range;
  // Used when a segment cannot serve the index, which is worth an observation of its health.
  // Exceeding the cap says nothing about health and returns a plain leaf_not_served().
  auto refuse = [&](const std::optional<EngineError>& e) {
    return leaf_not_served(observe_index_health_for_kind(sources, leaf.index_id, e, range));
  };
  std::vector<std::vector<NodeId>> lists;
  auto frozen = frozen_memtables(sources);
  auto segments = segment_readers(sources);
  for (const FieldIndexLookup& lookup : leaf.field_lookups) {
    IdSet seen;
    std::vector<NodeId> list;
    auto read_memtable = [&](const Memtable& m) {
      if (const auto* eq = std::get_if<DeclaredEqualityProbe>(&lookup)) {
        return memtable_declared_equality_ids(m, leaf.index_id, *eq, snap);
      }
      return memtable_declared_range_ids(m, leaf.index_id, std::get<DeclaredRangeProbe>(lookup), snap);
    };
    for (NodeId id : read_memtable(*sources.active_memtable)) {
      if (seen.insert(id).second) list.push_back(id);
    }
    if (list.size() > cap) return leaf_not_served();
    for (size_t f = 0; f < frozen.size(); ++f) {
      for (NodeId id : read_memtable(*frozen[f].memtable)) {
        if (seen.contains(id)) continue;
        // Any newer version hides this posting, even a live one: had that version matched, its own
        // memtable would have listed the id and `seen` would hold it. The active memtable is asked
        // first, then the frozen ones before this one.
        bool shadowed = memtable_holds_node(*sources.active_memtable, id, snap);
        for (size_t n = 0; !shadowed && n < f; ++n) shadowed = memtable_holds_node(*frozen[n].memtable, id, snap);
        if (shadowed) continue;
        seen.insert(id);
        list.push_back(id);
      }
      if (list.size() > cap) return leaf_not_served();
    }
    for (size_t g = 0; g < segments.size(); ++g) {
      // Memtables need no callback, so a source list without segments is served even when
      // `field_lookup` is empty; the first segment makes it necessary.
      if (!field_lookup) return refuse(std::nullopt);
      const uint64_t left = saturating_add(cap, 1) > list.size() ? saturating_add(cap, 1) - list.size() : 0;
      auto got = field_lookup(segments[g], leaf.index_id, lookup, saturating_add(left, 1));
      if (!got) return refuse(got.error());
      if (!*got) return refuse(std::nullopt);
      for (NodeId id : **got) {
        if (seen.contains(id)) continue;
        bool shadowed = memtable_holds_node(*sources.active_memtable, id, snap);
        for (size_t n = 0; !shadowed && n < frozen.size(); ++n) {
          shadowed = memtable_holds_node(*frozen[n].memtable, id, snap);
        }
        // Newer segments are asked for their tombstones alone. An id that has a newer live version
        // in one of them stays in the list as a candidate.
        for (size_t n = 0; !shadowed && n < g; ++n) {
          const SegmentReadSource* newer = VS_TRY(read_source(segments[n]));
          shadowed = newer->node_tombstones().contains(id);
        }
        if (shadowed) continue;
        seen.insert(id);
        list.push_back(id);
      }
      if (list.size() > cap) return leaf_not_served();
    }
    lists.push_back(sorted_unique(std::move(list)));
  }
  if (!memtable_postings_intact(sources)) return leaf_not_served();
  std::vector<NodeId> merged;
  // An id that matches any one lookup is kept. Each list fits the cap by itself, but the union has
  // to pass it again: two lists of 70 ids with 50 in common give 90, while two disjoint ones give
  // 140 and fail a cap of 100.
  for (auto& l : lists) merged.insert(merged.end(), l.begin(), l.end());
  return served(sorted_unique(std::move(merged)), cap);
}

Result<LeafCandidates> node_candidate_reader(const SourceList& sources,
                                             const NodeCandidateQuery& query,
                                             std::optional<uint64_t> plan_reference_estimate,
                                             const NodeCandidateLeaf& leaf,
                                             const FieldIndexSegmentLookup& field_lookup) {
  const uint64_t cap = node_candidate_cap(query, plan_reference_estimate, leaf);
  switch (leaf.payload) {
    case NodeLeafPayload::ExplicitIds: {
      LeafCandidates out;
      // Without an id list the leaf is served with an empty set, which differs from an unset
      // `candidates`. The given ids are neither sorted nor held to the cap.
      out.candidates = leaf.ids ? *leaf.ids : std::vector<NodeId>{};
      return out;
    }
    case NodeLeafPayload::Keys: {
      std::vector<NodeKeyLookup> requests;
      requests.reserve(query.keys.size());
      for (const std::string& k : query.keys) requests.push_back(NodeKeyLookup{query.key_label, k});
      auto found = VS_TRY(resolve_node_keys_in_sources(sources, requests));
      std::vector<NodeId> ids;
      for (const auto& id : found) {
        // Keys that resolve to no node are dropped without an error; two keys may lead to one
        // node, hence the folding below.
        if (id) ids.push_back(*id);
      }
      LeafCandidates out;
      out.candidates = sorted_unique(std::move(ids));
      return out;
    }
    case NodeLeafPayload::OneLabel:
    case NodeLeafPayload::AnyLabels:
    case NodeLeafPayload::LabelScan:
      return LeafCandidates{};
    case NodeLeafPayload::PropertyEquality: {
      // The full read has no cap of its own, so it is chosen only when the estimate says that the
      // result fits. Every other case takes the capped read, which proves nothing.
      const bool full = leaf.estimate && *leaf.estimate <= cap && leaf.full_read;
      if (!full) return capped_node_property_equality_candidates(sources, leaf.index_id, leaf.value, cap);
      auto read = VS_TRY(node_property_equality_candidates(sources, leaf.index_id, leaf.prop_key, leaf.value));
      if (auto* refused = std::get_if<IndexRefusal>(&read)) return leaf_not_served(std::move(refused->observation));
      auto& lists = std::get<EqualitySourceLists>(read);
      // Copied before `lists.active` is moved into the merge below; taken afterwards, the set
      // could no longer be relied on to hold the active memtable's ids.
      const IdSet confirmed(lists.active.begin(), lists.active.end());
      // These spans borrow from `lists.older`, which must stay untouched until the verdicts have
      // been computed.
      std::vector<std::span<const uint64_t>> others(lists.older.begin(), lists.older.end());
      MergedIds merged = merge_source_id_lists(std::move(lists.active), others, IdSet{},
                                               IdPaging{std::nullopt, saturating_add(cap, 1)});
      LeafCandidates out = served(std::move(merged.ids), cap);
      if (out.candidates && !out.candidates->empty() && query.prove_equality && !has_prune_policies(sources)) {
        // The active memtable's matches are confirmed; a segment's hash
        // group proves the label, and its stored bytes the value.
        const std::vector<Bytes> forms = equal_value_forms(leaf.value);
        const std::vector<uint8_t> verdict =
            VS_TRY(equality_by_proposing_segment(sources, *out.candidates, confirmed, others,
                                                 frozen_memtables(sources).size(), leaf.prop_key, leaf.value, forms));
        for (size_t i = 0; i < out.candidates->size(); ++i) {
          const NodeId id = (*out.candidates)[i];
          // Ids in `confirmed` were passed as the skip set and so have verdict 2; the second test
          // adds them back. A match from a frozen memtable is in neither group and remains a
          // candidate to be verified.
          if (verdict[i] == 1 || confirmed.contains(id)) out.proven.push_back(id);
        }
      }
      return out;
    }
    case NodeLeafPayload::PropertyRange: {
      std::vector<uint32_t> proposers;
      auto read = VS_TRY(node_property_range_candidates(sources, leaf.index_id, leaf.lower, leaf.upper,
                                                        saturating_add(cap, 1), &proposers));
      if (auto* refused = std::get_if<IndexRefusal>(&read)) return leaf_not_served(std::move(refused->observation));
      LeafCandidates out = served(std::move(std::get<std::vector<NodeId>>(read)), cap);
      // Proposers line up with the ids only when the list was served uncut, and
      // settled_by_proposing_segment rejects lengths that differ.
      if (out.candidates) out.proven = VS_TRY(proven_by_proposer(sources, *out.candidates, proposers));
      return out;
    }
    case NodeLeafPayload::TimestampRange:
      // Asking for cap + 1 ids lets `served` tell a full leaf from an overflowing one: with a cap
      // of 100, 100 ids are served and 101 are not.
      return served(VS_TRY(node_timestamp_candidates(sources, leaf.label_id, leaf.time_lower,
                                                     leaf.time_upper, saturating_add(cap, 1))),
                    cap);
    case NodeLeafPayload::FieldIndexEquality:
    case NodeLeafPayload::FieldIndexRange:
      return node_field_index_candidates(sources, leaf, cap, field_lookup);
  }
  return LeafCandidates{};
}

}  // namespace velstrand
