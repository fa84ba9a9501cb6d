// Visible node sets: the label-postings path (a filter), the all-sources
// path (no filter, with cutoffs) and the per-label path (neither); and the
// label page reader of node queries over the same merge of label cursors.
#include "engine/access/visible_nodes.h"

#include <algorithm>
#include <limits>

#include "engine/access/segment_sidecars.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_labels.h"
#include "engine/read/label_count_estimate.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Builds ascending sets of node ids by gathering candidates from every source and testing them in
// batches against the nodes' newest metadata. Label filters draw candidates from a heap merge of
// posting cursors, which yields each id once. Without a filter, candidates are all stored ids when
// cutoffs apply, or else the nodes of each known label. The page reader runs the same merge but
// leaves verification to its caller and stops as soon as enough ids have passed.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using Entry = std::pair<NodeId, size_t>;
// Turns the standard heap, which keeps the largest entry in front, into one with the smallest id
// in front. Equal ids come out by cursor index.
constexpr auto kOrder = std::greater<Entry>();

// The lazy merge of label cursors after `after`: `take(id)` for each id
// once, ascending, until it answers false.
template <typename Take>
Result<void> merge_label_cursors(const std::vector<NodeLabelCursor>& cursors, std::optional<NodeId> after,
                                 Take take) {
  std::vector<Entry> heap;
  for (size_t i = 0; i < cursors.size(); ++i) {
    // The heap holds at most one entry per cursor, its next unread id; a cursor with nothing after
    // `after` never enters.
    auto id = VS_TRY(next_node_label_ids(cursors[i], after));
    if (id) heap.emplace_back(*id, i);
  }
  std::make_heap(heap.begin(), heap.end(), kOrder);
  std::optional<NodeId> last;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), kOrder);
    auto [id, at] = heap.back();
    heap.pop_back();
    // The cursor moves on before the repeat test, so one that only repeats an id still advances.
    // Cursors over 3, 7 and 3, 5 pop 3, 3, 5, 7, and `take` sees 3, 5, 7.
    auto next = VS_TRY(next_node_label_ids(cursors[at], id));
    if (next) {
      heap.emplace_back(*next, at);
      std::push_heap(heap.begin(), heap.end(), kOrder);
    }
    // Equal ids leave the heap one after the other, so remembering the last one is enough to skip
    // repeats.
    if (last && *last == id) continue;
    last = id;
    if (!VS_TRY(take(id))) break;
  }
  return {};
}

}  // namespace

Result<void> filter_visible_node_batch(const SourceList& sources, std::span<const NodeId> batch,
                                       const ResolvedNodeLabelFilter& filter,
                                       const PruneCutoffs& cutoffs, std::vector<NodeId>& out) {
  if (batch.empty()) return {};
  auto meta = VS_TRY(get_node_metadata_batch(sources, batch));
  for (size_t i = 0; i < batch.size(); ++i) {
    const NodeMetadataEntry& m = meta[i];
    // Answers are matched to the batch by index. A node that is not live is dropped before its
    // labels, update time or weight are looked at.
    if (m.state != NodeMetadataState::Live) continue;
    if (cutoffs && matches_prune_cutoffs(*cutoffs, m.labels, m.updated_at, m.weight)) continue;
    if (label_filter_matches(filter, m.labels)) out.push_back(batch[i]);
  }
  return {};
}

Result<std::vector<NodeId>> visible_node_set(const SourceList& sources, std::span<const NodeId> ids,
                                             const ResolvedNodeLabelFilter& filter,
                                             const PruneCutoffs& cutoffs) {
  std::vector<NodeId> out;
  if (ids.empty() || filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) return out;
  std::vector<NodeId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // Removing repeats needs the sorted order, and both together give the batches the ascending,
  // unique ids they require.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (size_t at = 0; at < sorted.size(); at += kVisibleBatchSize) {
    // The last batch takes what is left: 600 ids are read as 256, 256 and 88.
    const size_t n = std::min(kVisibleBatchSize, sorted.size() - at);
    VS_TRY(filter_visible_node_batch(sources, std::span(sorted).subspan(at, n), filter, cutoffs, out));
  }
  return out;
}

Result<std::shared_ptr<const std::vector<NodeId>>> collect_segment_node_ids(
    const SegmentReaderHandle& segment) {
  return read_segment_node_ids(segment);
}

Result<std::vector<NodeId>> collect_visible_node_ids(const SourceList& sources,
                                                     const ResolvedNodeLabelFilter& filter,
                                                     const PruneCutoffs& cutoffs) {
  using Kind = ResolvedNodeLabelFilter::Kind;
  std::vector<NodeId> out;
  if (filter.kind == Kind::MatchNothing) return out;
  const EngineSeq snap = sources.snapshot_seq;
  if (filter.kind == Kind::Labels) {
    std::vector<LabelId> chosen(filter.labels.ids.begin(), filter.labels.ids.begin() + filter.labels.size());
    // A node with all the labels appears in the postings of each one, so scanning a single label
    // finds every candidate, and the batch filter tests the others. In the other mode every label
    // has to be scanned.
    if (filter.mode == NodeLabelFilterMode::All && chosen.size() > 1) {
      auto estimate = VS_TRY(count_label_postings(sources, filter.labels, NodeLabelFilterMode::All));
      chosen = {estimate.chosen_label.value_or(chosen.front())};
    }
    std::vector<NodeLabelCursor> cursors;
    for (LabelId l : chosen) {
      auto more = VS_TRY(open_node_label_scan(sources, l));
      cursors.insert(cursors.end(), more.begin(), more.end());
    }
    std::vector<NodeId> batch;
    auto take = [&](NodeId id) -> Result<bool> {
      batch.push_back(id);
      if (batch.size() >= kVisibleBatchSize) {
        VS_TRY(filter_visible_node_batch(sources, batch, filter, cutoffs, out));
        batch.clear();
      }
      return true;
    };
    VS_TRY(merge_label_cursors(cursors, std::nullopt, take));
    // Handles the remainder that never filled a batch; an empty one returns at once.
    VS_TRY(filter_visible_node_batch(sources, batch, filter, cutoffs, out));
    return out;
  }
  if (cutoffs) {
    // Gathers ids without regard to whether a newer source deleted the node or changed it. The set
    // removes ids stored in several sources, and visible_node_set does the verification and
    // applies the cutoffs.
    IdSet all;
    for (NodeId id : memtable_visible_node_ids(*sources.active_memtable, snap)) all.insert(id);
    for (const ImmutableMemtable& f : frozen_memtables(sources)) {
      for (NodeId id : memtable_visible_node_ids(*f.memtable, snap)) all.insert(id);
    }
    for (const SegmentReaderHandle& s : segment_readers(sources)) {
      auto ids = VS_TRY(collect_segment_node_ids(s));
      all.insert(ids->begin(), ids->end());
    }
    std::vector<NodeId> sorted(all.begin(), all.end());
    std::sort(sorted.begin(), sorted.end());
    return visible_node_set(sources, sorted, filter, cutoffs);
  }
  // A label may occur in just one source, so the labels of all of them are joined before any
  // lookup.
  absl::flat_hash_set<LabelId> labels;
  for (LabelId l : memtable_present_node_labels(*sources.active_memtable, snap)) labels.insert(l);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    for (LabelId l : memtable_present_node_labels(*f.memtable, snap)) labels.insert(l);
  }
  for (const SegmentReaderHandle& s : segment_readers(sources)) {
    for (LabelId l : VS_TRY(segment_node_label_ids(s))) labels.insert(l);
  }
  // A node with several labels is returned once for each of them; the set keeps one.
  IdSet all;
  for (LabelId l : labels) {
    for (NodeId id : VS_TRY(nodes_by_labels(sources, l))) all.insert(id);
  }
  out.assign(all.begin(), all.end());
  std::sort(out.begin(), out.end());
  return out;
}

Result<IdPage> node_label_page_reader(const SourceList& sources, std::span<const LabelId> labels,
                                      const IdPageRequest& request, const NodeBatchVerifier& verify) {
  // A missing limit and a limit of 0 both mean no limit.
  const uint64_t limit = request.limit.value_or(0);
  // Asks for one id more than the page holds, to learn whether another page follows. A limit of 10
  // gives a target of 11 and batches of 44. Saturating keeps the largest limit from wrapping to a
  // target of 0.
  const uint64_t target = limit == 0 ? kMax : saturating_add(limit, 1);
  const uint64_t batch_size = limit == 0 ? kVisibleBatchSize : saturating_mul(saturating_add(limit, 1), 4);
  std::vector<NodeLabelCursor> cursors;
  for (LabelId l : labels) {
    auto more = VS_TRY(open_node_label_scan(sources, l));
    cursors.insert(cursors.end(), more.begin(), more.end());
  }
  IdPage page;
  std::vector<NodeId> batch;
  bool full = false;
  auto take = [&](NodeId id) -> Result<bool> {
    batch.push_back(id);
    if (batch.size() < batch_size) return true;
    full = VS_TRY(verify(batch, page.ids, target));
    batch.clear();
    // Answering false ends the merge, so the postings beyond a full page are not read.
    return !full;
  };
  VS_TRY(merge_label_cursors(cursors, request.after, take));
  // When the postings run out before a batch fills, the rest still has to be verified.
  if (!full && !batch.empty()) VS_TRY(verify(batch, page.ids, target));
  if (limit != 0 && page.ids.size() > limit) {
    page.ids.resize(limit);
    // The cursor is the last id kept, not the extra one, because the next page starts strictly
    // above it. With 11 ids passed and a limit of 10 it is the tenth, and the eleventh opens the
    // next page.
    page.next_cursor = page.ids.back();
  }
  return page;
}

}  // namespace velstrand
