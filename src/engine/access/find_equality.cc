// Equality and time-range finds. The equality find reads a Ready
// declaration's candidates from every source (node_candidates.h), merges
// them after `after` pass by pass and verifies each pass against the
// newest records; without a usable index it merges the label's postings
// and checks every record. The time find merges the timestamp indexes of
// every source and checks candidates against node metadata.
#include <algorithm>
#include <limits>

#include "engine/access/fetch_rows.h"
#include "engine/access/finds.h"
#include "engine/access/id_merge.h"
#include "engine/access/merged_id_stream.h"
#include "engine/access/newest_holder.h"
#include "engine/access/node_candidates.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_deleted.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "engine/prune/read_prune.h"
#include "engine/view/label_catalog.h"
#include "memtable/memtable_property_reads.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kScanBatch = 256;

uint64_t page_limit(const IdPageRequest& r) { return r.limit.value_or(0); }
// The seek target after `id`: nothing past the largest id.
std::optional<uint64_t> next_id(uint64_t id) { return id == kMax ? std::nullopt : std::optional<uint64_t>(id + 1); }

// Candidates are checked in rounds: the first holds just enough for a full
// page when every candidate passes (the usual case with a ready index),
// later ones double, so stale postings cost a few extra rounds at most.
constexpr uint64_t kMaxVerifyBatch = 8192;
uint64_t first_verify_batch(uint64_t limit) { return std::min(saturating_add(limit, 1), kMaxVerifyBatch); }
uint64_t next_verify_batch(uint64_t batch) { return std::min(saturating_mul(batch, 2), kMaxVerifyBatch); }

bool has_policies(const SourceList& sources) {
  const PrunePolicyMap* p = prune_policies(sources);
  return p != nullptr && !p->empty();
}

using Cutoffs = std::optional<std::vector<PruneCutoff>>;

Cutoffs view_cutoffs(const SourceList& sources) {
  if (!has_policies(sources)) return std::nullopt;
  return compile_prune_cutoffs(*prune_policies(sources), prune_now_millis());
}

// The ids of `batch` (ascending) that pass, in batch order: confirmed ids
// (the active memtable's matches) without a read unless a prune policy
// needs their metadata; an id whose newest version is in the segment whose
// sidecar proposed it by its stored value in that segment alone (the
// sidecar proves the label, its hash not the value); every other one by
// its newest row across the sources.
Result<std::vector<NodeId>> verify_equality_candidates(const SourceList& sources, std::span<const NodeId> batch,
                                                       const IdSet& confirmed,
                                                       std::span<const std::span<const uint64_t>> older,
                                                       LabelId label, std::string_view key, const PropValue& value,
                                                       std::span<const Bytes> forms, const Cutoffs& cutoffs) {
  std::vector<NodeId> read;
  for (NodeId id : batch) {
    if (cutoffs || !confirmed.contains(id)) read.push_back(id);
  }
  std::vector<uint8_t> pass(read.size(), 0);
  std::vector<uint8_t> settled(read.size(), 0);
  if (!cutoffs && !read.empty()) {
    std::vector<uint8_t> verdict = VS_TRY(equality_by_proposing_segment(
        sources, read, confirmed, older, frozen_memtables(sources).size(), key, value, forms));
    for (size_t i = 0; i < read.size(); ++i) {
      // An id the sidecar names but the segment lacks is read the long way.
      settled[i] = verdict[i] != 2;
      pass[i] = verdict[i] == 1;
    }
  }
  auto matches = [&](const NodeLabelSet& labels, const PropValue* v) {
    return node_label_set_contains(labels, label) && v != nullptr && prop_values_equal(*v, value);
  };
  std::vector<NodeId> rest;
  std::vector<size_t> rest_at;
  for (size_t i = 0; i < read.size(); ++i) {
    if (settled[i]) continue;
    rest.push_back(read[i]);
    rest_at.push_back(i);
  }
  VS_TRY(visit_node_property(sources, rest, key,
                             [&](size_t i, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                 const PropValue* v) {
                               if (cutoffs && matches_prune_cutoffs(*cutoffs, labels, updated_at, weight)) return;
                               pass[rest_at[i]] = confirmed.contains(rest[i]) || matches(labels, v);
                             }));
  std::vector<NodeId> out;
  size_t r = 0;
  for (NodeId id : batch) {
    if (r < read.size() && read[r] == id) {
      if (pass[r]) out.push_back(id);
      ++r;
    } else {
      out.push_back(id);  // confirmed, no prune policy
    }
  }
  return out;
}

}  // namespace

Result<IndexedFind> find_nodes_indexed(const SourceList& sources, LabelId label,
                                       uint64_t index_id, std::string_view prop_key,
                                       const PropValue& value, const IdPageRequest& page) {
  auto read = VS_TRY(node_property_equality_candidates(sources, index_id, prop_key, value));
  if (auto* refused = std::get_if<IndexRefusal>(&read)) return IndexedFind{std::nullopt, refused->observation};
  auto& lists = std::get<EqualitySourceLists>(read);
  IdSet confirmed(lists.active.begin(), lists.active.end());
  const Cutoffs cutoffs = view_cutoffs(sources);
  const std::vector<Bytes> forms = equal_value_forms(value);
  std::vector<std::span<const uint64_t>> older(lists.older.begin(), lists.older.end());
  const IdSet none;
  NodeFindPage out;
  const uint64_t limit = page_limit(page);
  if (limit == 0) {
    MergedIds merged = merge_source_id_lists(lists.active, older, none, IdPaging{page.after, std::nullopt});
    out.ids = VS_TRY(
        verify_equality_candidates(sources, merged.ids, confirmed, older, label, prop_key, value, forms, cutoffs));
    return IndexedFind{std::move(out), std::nullopt};
  }
  uint64_t batch = first_verify_batch(limit);
  std::optional<uint64_t> start = page.after;
  while (true) {
    MergedIds merged = merge_source_id_lists(lists.active, older, none, IdPaging{start, batch});
    if (merged.ids.empty()) break;
    auto passed =
        VS_TRY(verify_equality_candidates(sources, merged.ids, confirmed, older, label, prop_key, value, forms, cutoffs));
    for (NodeId id : passed) {
      out.ids.push_back(id);
      if (out.ids.size() > limit) {
        out.ids.resize(limit);
        out.next_cursor = out.ids.back();
        return IndexedFind{std::move(out), std::nullopt};
      }
    }
    if (!merged.continuation) break;
    start = merged.continuation;
    batch = next_verify_batch(batch);
  }
  return IndexedFind{std::move(out), std::nullopt};
}

Result<NodeFindPage> find_nodes_scan(const SourceList& sources, LabelId label,
                                     std::string_view prop_key, const PropValue& value,
                                     const IdPageRequest& page) {
  const Cutoffs cutoffs = view_cutoffs(sources);
  const uint64_t limit = page_limit(page);
  const uint64_t batch_size = limit == 0 ? kScanBatch : std::max<uint64_t>(saturating_mul(limit, 4), 1);
  MergedIdStream merged = VS_TRY(open_node_label_merge(sources, label));
  NodeFindPage out;
  std::vector<NodeId> batch;
  // Checks the batch; true once the page holds limit + 1 ids.
  auto check = [&]() -> Result<bool> {
    if (batch.empty()) return false;
    std::vector<uint8_t> kept(batch.size(), 0);
    VS_TRY(visit_node_property(sources, batch, prop_key,
                               [&](size_t i, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                   const PropValue* v) {
                                 kept[i] = node_label_set_contains(labels, label) && v != nullptr &&
                                           prop_values_equal(*v, value) &&
                                           !(cutoffs && matches_prune_cutoffs(*cutoffs, labels, updated_at, weight));
                               }));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!kept[i]) continue;
      out.ids.push_back(batch[i]);
      if (limit != 0 && out.ids.size() > limit) return true;
    }
    batch.clear();
    return false;
  };
  std::optional<uint64_t> target = page.after ? next_id(*page.after) : std::optional<uint64_t>(0);
  while (target) {
    auto id = VS_TRY(merge_node_id_streams(merged, *target));
    if (!id) break;
    target = next_id(*id);
    batch.push_back(*id);
    if (batch.size() >= batch_size && VS_TRY(check())) break;
  }
  if (limit == 0 || out.ids.size() <= limit) VS_TRY(check());
  if (limit != 0 && out.ids.size() > limit) {
    out.ids.resize(limit);
    out.next_cursor = out.ids.back();
  }
  return out;
}

Result<NodeFindPage> find_nodes(const ReadView& view, std::string_view label,
                                std::string_view prop_key, const PropValue& value,
                                const IdPageRequest& page) {
  auto label_id = VS_TRY(lookup_node_label_id(*view.labels, label));
  if (!label_id) return NodeFindPage{};
  const SourceList& sources = *view.sources;
  std::optional<IndexHealthObservation> report;
  if (auto decl = ready_property_index(view, false, *label_id, prop_key, SecondaryIndexKind::Equality)) {
    IndexedFind found = VS_TRY(find_nodes_indexed(sources, *label_id, decl->index_id, prop_key, value, page));
    if (found.page) {
      found.page->report = std::move(found.report);
      return std::move(*found.page);
    }
    report = std::move(found.report);
  }
  NodeFindPage out = VS_TRY(find_nodes_scan(sources, *label_id, prop_key, value, page));
  out.report = std::move(report);
  return out;
}

Result<IdPage> find_nodes_by_time_range(const SourceList& sources, LabelId label, int64_t from_ms,
                                        int64_t to_ms, const IdPageRequest& page) {
  IdPage out;
  if (to_ms < from_ms) return out;
  const EngineSeq snap = sources.snapshot_seq;
  IdSet deleted = VS_TRY(gather_deleted_node_ids(sources));
  std::vector<NodeId> active = memtable_node_ids_in_time_range(*sources.active_memtable, label, from_ms, to_ms, snap);
  std::vector<std::vector<NodeId>> lists;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    lists.push_back(memtable_node_ids_in_time_range(*f.memtable, label, from_ms, to_ms, snap));
  }
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*handle));
    std::vector<NodeId> ids = VS_TRY(s->timestamp_range_ids(label, from_ms, to_ms));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    lists.push_back(std::move(ids));
  }
  std::vector<std::span<const uint64_t>> others(lists.begin(), lists.end());
  // The merged ids that pass: newest metadata live, carrying the label,
  // updated in the window, not hidden by a prune policy.
  auto verify = [&](const std::vector<NodeId>& merged) -> Result<std::vector<NodeId>> {
    std::vector<NodeId> passed;
    if (merged.empty()) return passed;
    auto meta = VS_TRY(get_node_metadata_batch(sources, merged));
    for (size_t i = 0; i < merged.size(); ++i) {
      const NodeMetadataEntry& m = meta[i];
      if (m.state == NodeMetadataState::Live && node_label_set_contains(m.labels, label) &&
          m.updated_at >= from_ms && m.updated_at <= to_ms) {
        passed.push_back(merged[i]);
      }
    }
    if (has_policies(sources) && !passed.empty()) {
      IdSet hidden = VS_TRY(filter_visible_node_ids(sources, passed));
      if (!hidden.empty()) std::erase_if(passed, [&](NodeId id) { return hidden.contains(id); });
    }
    return passed;
  };
  const uint64_t limit = page_limit(page);
  if (limit == 0) {
    MergedIds merged = merge_source_id_lists(std::move(active), others, deleted, IdPaging{page.after, std::nullopt});
    out.ids = VS_TRY(verify(merged.ids));
    return out;
  }
  uint64_t batch = first_verify_batch(limit);
  std::optional<uint64_t> start = page.after;
  while (true) {
    MergedIds merged = merge_source_id_lists(active, others, deleted, IdPaging{start, batch});
    if (merged.ids.empty()) break;
    for (NodeId id : VS_TRY(verify(merged.ids))) {
      out.ids.push_back(id);
      if (out.ids.size() > limit) {
        out.ids.resize(limit);
        out.next_cursor = out.ids.back();
        return out;
      }
    }
    if (!merged.continuation) break;
    start = merged.continuation;
    batch = next_verify_batch(batch);
  }
  return out;
}

}  // namespace velstrand
