// Listings and counts of nodes by several node labels: the node query with
// nothing but a label filter, paged by id.
#include "engine/read/read_multi_label.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

#include "absl/functional/function_ref.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_labels.h"
#include "engine/engine.h"
#include "engine/prune/read_prune.h"
#include "engine/read/label_count_estimate.h"
#include "memtable/memtable_listings.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/segment_reader.h"

namespace velstrand {
namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// Candidates verified per metadata batch.
constexpr uint64_t kVerifyBatch = 4096;

// The postings of one or more labels across the sources, merged into one
// ascending stream: the head is the smallest id any cursor holds. Seeking
// moves only the cursors whose head lies below the target.
class PostingMerge {
 public:
  explicit PostingMerge(std::vector<NodeLabelCursor> cursors) : cursors_(std::move(cursors)) {}

  Result<void> start(std::optional<NodeId> after) {
    heap_.clear();
    for (size_t i = 0; i < cursors_.size(); ++i) {
      if (auto id = VS_TRY(next_node_label_ids(cursors_[i], after))) heap_.emplace_back(*id, i);
    }
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
    return {};
  }

  std::optional<NodeId> head() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().first;
  }

  // Every head below `target` moves to its source's first id >= target.
  Result<void> seek(NodeId target) {
    while (!heap_.empty() && heap_.front().first < target) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      size_t i = heap_.back().second;
      heap_.pop_back();
      if (auto id = VS_TRY(next_node_label_ids(cursors_[i], target - 1))) {
        heap_.emplace_back(*id, i);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      }
    }
    return {};
  }

  Result<void> skip_past(NodeId id) {
    if (id == std::numeric_limits<NodeId>::max()) {
      heap_.clear();
      return {};
    }
    return seek(id + 1);
  }

 private:
  std::vector<NodeLabelCursor> cursors_;
  std::vector<std::pair<NodeId, size_t>> heap_;  // (head, cursor), smallest first
};

// Candidate ids for a label filter: in mode All the ids every label's
// postings hold (found by leapfrogging the per-label streams), in mode Any
// the ids any of them holds.
class CandidateStream {
 public:
  static Result<CandidateStream> open(const SourceList& sources,
                                      const ResolvedNodeLabelFilter& filter,
                                      std::optional<NodeId> after) {
    CandidateStream s;
    if (filter.mode == NodeLabelFilterMode::All) {
      for (LabelId label : filter.labels) {
        s.parts_.emplace_back(VS_TRY(open_node_label_scan(sources, label)));
      }
    } else {
      std::vector<NodeLabelCursor> all;
      for (LabelId label : filter.labels) {
        auto scan = VS_TRY(open_node_label_scan(sources, label));
        all.insert(all.end(), scan.begin(), scan.end());
      }
      s.parts_.emplace_back(std::move(all));
    }
    for (PostingMerge& p : s.parts_) VS_TRY(p.start(after));
    return s;
  }

  // The next candidate, consumed; none when the postings are exhausted.
  Result<std::optional<NodeId>> next() {
    if (parts_.empty()) return std::nullopt;
    while (true) {
      NodeId target = 0;
      for (const PostingMerge& p : parts_) {
        auto h = p.head();
        if (!h) return std::nullopt;
        target = std::max(target, *h);
      }
      bool agreed = true;
      for (PostingMerge& p : parts_) {
        VS_TRY(p.seek(target));
        auto h = p.head();
        if (!h) return std::nullopt;
        if (*h != target) {
          agreed = false;
          break;
        }
      }
      if (agreed) {
        for (PostingMerge& p : parts_) VS_TRY(p.skip_past(target));
        return target;
      }
    }
  }

 private:
  std::vector<PostingMerge> parts_;
};

// Streams the verified matches of `filter` above `after`, ascending, to
// `sink` until `want` have been given or the candidates run out. With
// `scan_label` (mode All only) the candidates are that label's postings
// alone and every candidate is verified against the whole filter.
Result<void> scan_matching(const SourceList& sources, const ResolvedNodeLabelFilter& filter,
                           std::optional<NodeId> after, uint64_t want,
                           absl::FunctionRef<void(NodeId)> sink,
                           std::optional<LabelId> scan_label = std::nullopt) {
  if (filter.kind != ResolvedNodeLabelFilter::Kind::Labels || want == 0) return {};
  const PrunePolicyMap* policies = prune_policies(sources);
  std::vector<PruneCutoff> cutoffs;
  if (policies != nullptr && !policies->empty()) {
    cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  }
  // With the active memtable alone, its membership at the snapshot is exact
  // and the candidates need no metadata, unless policies must be tested.
  const bool exact = cutoffs.empty() && frozen_memtables(sources).empty() &&
                     segment_readers(sources).empty() && !scan_label;

  ResolvedNodeLabelFilter candidates = filter;
  if (scan_label) {
    candidates.labels = NodeLabelSet{};
    candidates.labels.ids[0] = *scan_label;
    candidates.labels.len = 1;
  }
  CandidateStream stream = VS_TRY(CandidateStream::open(sources, candidates, after));
  uint64_t given = 0;
  std::vector<NodeId> batch;
  // The first batch asks for no more than the caller wants, so a small page
  // reads little; later batches take the full size.
  uint64_t this_batch = std::min(want, kVerifyBatch);
  auto verify = [&]() -> Result<void> {
    if (exact) {
      for (NodeId id : batch) {
        if (given == want) break;
        sink(id);
        ++given;
      }
    } else {
      auto meta = VS_TRY(get_node_metadata_batch(sources, batch));
      for (size_t i = 0; i < batch.size() && given < want; ++i) {
        const NodeMetadataEntry& m = meta[i];
        if (m.state != NodeMetadataState::Live || !label_filter_matches(filter, m.labels)) continue;
        if (!cutoffs.empty() && matches_prune_cutoffs(cutoffs, m.labels, m.updated_at, m.weight)) {
          continue;
        }
        sink(batch[i]);
        ++given;
      }
    }
    batch.clear();
    this_batch = kVerifyBatch;
    return {};
  };
  while (given < want) {
    auto id = VS_TRY(stream.next());
    if (!id) break;
    batch.push_back(*id);
    if (batch.size() >= this_batch) VS_TRY(verify());
  }
  if (!batch.empty() && given < want) VS_TRY(verify());
  return {};
}

Result<IdPage> page_matching(const SourceList& sources, const ResolvedNodeLabelFilter& filter,
                             const IdPageRequest& request) {
  const uint64_t limit = request.limit.value_or(0);
  // One more than the page tells whether a next page exists.
  const uint64_t want = limit == 0 || limit == kUnlimited ? kUnlimited : limit + 1;
  IdPage page;
  VS_TRY(scan_matching(sources, filter, request.after, want,
                       [&page](NodeId id) { page.ids.push_back(id); }));
  if (limit != 0 && page.ids.size() > limit) {
    page.ids.resize(limit);
    page.next_cursor = page.ids.back();
  }
  return page;
}

Result<IdPage> page_for_query(const ReadView& view, const NodeLabelQuery& query) {
  ResolvedNodeLabelFilter filter = VS_TRY(resolve_node_label_filter(
      *view.labels, NodeLabelFilter{query.labels, NodeLabelFilterMode::All}));
  return page_matching(*view.sources, filter, query.page);
}

// The node ids a segment answers for, its records' and its deletes',
// ascending. The records index lists its rows (id, offset) by ascending id.
Result<std::vector<NodeId>> segment_held_node_ids(const LoadedSegment& seg) {
  const PayloadBytes records = VS_TRY(seg.bytes(ComponentKindCode::NodeRecords));
  const uint64_t rows = leading_count(records);
  if (rows > records.size() / 16) return Err(EngineError::corrupt_record("node records index shorter than its row count"));
  std::vector<NodeId> ids;
  ids.reserve(rows + seg.node_tombstones().size());
  for (uint64_t i = 0; i < rows; ++i) ids.push_back(VS_TRY(read_u64_at(records, 8 + 16 * i)));
  if (!std::is_sorted(ids.begin(), ids.end())) {
    return Err(EngineError::corrupt_record("node records index is not in id order"));
  }
  const size_t recorded = ids.size();
  for (const auto& [id, mark] : seg.node_tombstones()) ids.push_back(id);
  std::sort(ids.begin() + static_cast<ptrdiff_t>(recorded), ids.end());
  std::inplace_merge(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(recorded), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The lowest and highest of those ids; nothing when there are none.
Result<std::optional<std::pair<NodeId, NodeId>>> segment_node_id_span(const LoadedSegment& seg) {
  std::optional<std::pair<NodeId, NodeId>> span;
  auto widen = [&span](NodeId id) {
    if (!span) {
      span.emplace(id, id);
    } else {
      span->first = std::min(span->first, id);
      span->second = std::max(span->second, id);
    }
  };
  const PayloadBytes records = VS_TRY(seg.bytes(ComponentKindCode::NodeRecords));
  if (const uint64_t rows = leading_count(records); rows > 0) {
    const uint64_t last = VS_TRY(checked_mul(rows - 1, 16, "node records row offset overflow"));
    const uint64_t last_at = VS_TRY(checked_add(last, 8, "node records row offset overflow"));
    const NodeId first_id = VS_TRY(read_u64_at(records, 8));
    const NodeId last_id = VS_TRY(read_u64_at(records, last_at));
    if (first_id > last_id) return Err(EngineError::corrupt_record("node records index is not in id order"));
    widen(first_id);
    widen(last_id);
  }
  for (const auto& [id, mark] : seg.node_tombstones()) widen(id);
  return span;
}

// The posting members of `cursor` among `held` (both ascending).
Result<uint64_t> held_posting_members(const NodeLabelCursor& cursor, const std::vector<NodeId>& held) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < held.size()) {
    const std::optional<NodeId> after = held[i] == 0 ? std::nullopt : std::optional<NodeId>(held[i] - 1);
    const std::optional<NodeId> next = VS_TRY(next_node_label_ids(cursor, after));
    if (!next) break;
    if (*next == held[i]) {
      ++n;
      ++i;
    } else {
      i = static_cast<size_t>(std::lower_bound(held.begin() + i, held.end(), *next) - held.begin());
    }
  }
  return n;
}

// The label a count may take from the posting lengths
// (count_one_label_from_postings): one label, and no prune policy, under
// which a member's visibility depends on more than its sources. Nothing
// otherwise, and the count scans.
std::optional<LabelId> label_counted_from_postings(const SourceList& sources, const ResolvedNodeLabelFilter& filter) {
  if (filter.kind != ResolvedNodeLabelFilter::Kind::Labels || filter.labels.len != 1) return std::nullopt;
  const PrunePolicyMap* policies = prune_policies(sources);
  if (policies != nullptr && !policies->empty()) return std::nullopt;
  return filter.labels.ids[0];
}

// A one-label count from what the sources hold, without reading the
// metadata of every member: the active memtable's members (its membership
// at the snapshot is the newest), the frozen memtables' other members whose
// newest version is live and carries the label, and each segment's posting
// length less its members that a newer source answers for. A newer
// segment's ids are listed for that only when its id span meets an older
// segment's. Nothing when listing the ids would cost more than the scan:
// they are many times more than the segments' postings of the label. Only
// for a filter label_counted_from_postings accepts.
Result<std::optional<uint64_t>> count_one_label_from_postings(const SourceList& sources,
                                                              const ResolvedNodeLabelFilter& filter) {
  // Ids listed per segment posting entry before the scan is the cheaper: a
  // listed id costs a few ns, a verified one about 1 µs.
  constexpr uint64_t kHeldPerPosting = 64;
  const LabelId label = filter.labels.ids[0];

  struct SegmentPart {
    const LoadedSegment* loaded = nullptr;
    std::optional<std::pair<NodeId, NodeId>> span;
    std::optional<NodeLabelCursor> cursor;
    bool hides_older = false;
  };
  const auto segments = segment_readers(sources);
  std::vector<SegmentPart> parts(segments.size());
  uint64_t posted = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentPart& part = parts[i];
    part.loaded = loaded_segment_of(*segments[i]);
    if (part.loaded == nullptr) return std::nullopt;
    part.span = VS_TRY(segment_node_id_span(*part.loaded));
    const SegmentReadSource* source = VS_TRY(segment_read_source(*segments[i]));
    if (auto range = VS_TRY(source->find_label_posting_range(LabelSpace::Node, label))) {
      part.cursor = NodeLabelCursor(SegmentLabelCursor{source, *range});
      posted += range->count;
    }
  }
  const auto frozen = frozen_memtables(sources);
  std::vector<NodeId> held;
  if (posted > 0) {
    uint64_t bound = memtable_held_node_bound(*sources.active_memtable);
    for (const ImmutableMemtable& f : frozen) bound += memtable_held_node_bound(*f.memtable);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].span) continue;
      for (size_t j = i + 1; j < parts.size() && !parts[i].hides_older; ++j) {
        parts[i].hides_older = parts[j].span && parts[j].span->first <= parts[i].span->second &&
                               parts[i].span->first <= parts[j].span->second;
      }
      if (parts[i].hides_older) {
        bound += parts[i].loaded->node_count() +
                 parts[i].loaded->node_tombstones().size();
      }
    }
    if (bound / kHeldPerPosting > posted) return std::nullopt;
    held = memtable_held_node_ids(*sources.active_memtable, sources.snapshot_seq);
    for (const ImmutableMemtable& f : frozen) {
      std::vector<NodeId> h = memtable_held_node_ids(*f.memtable, sources.snapshot_seq);
      held.insert(held.end(), h.begin(), h.end());
    }
    if (!frozen.empty()) {
      std::sort(held.begin(), held.end());
      held.erase(std::unique(held.begin(), held.end()), held.end());
    }
  }

  const std::vector<NodeId> active = memtable_node_ids_by_label_filter(*sources.active_memtable, label, sources.snapshot_seq);
  uint64_t count = active.size();
  // A frozen memtable's member that the active one does not list may have
  // lost the label or been deleted in a newer memtable.
  std::vector<NodeId> older;
  for (const ImmutableMemtable& f : frozen) {
    std::vector<NodeId> l = memtable_node_ids_by_label_filter(*f.memtable, label, sources.snapshot_seq);
    older.insert(older.end(), l.begin(), l.end());
  }
  std::sort(older.begin(), older.end());
  older.erase(std::unique(older.begin(), older.end()), older.end());
  std::erase_if(older, [&active](NodeId id) { return std::binary_search(active.begin(), active.end(), id); });
  for (size_t start = 0; start < older.size(); start += kVerifyBatch) {
    const std::span<const NodeId> batch(older.data() + start, std::min<size_t>(kVerifyBatch, older.size() - start));
    const auto meta = VS_TRY(get_node_metadata_batch(sources, batch));
    for (const NodeMetadataEntry& m : meta) {
      if (m.state == NodeMetadataState::Live && label_filter_matches(filter, m.labels)) ++count;
    }
  }

  // Newest segment first: a member is counted unless a newer source
  // answers for it.
  for (const SegmentPart& part : parts) {
    if (part.cursor) {
      const uint64_t length = std::get<SegmentLabelCursor>(*part.cursor).posting.count;
      const uint64_t hidden = VS_TRY(held_posting_members(*part.cursor, held));
      if (hidden > length) return Err(EngineError::corrupt_record("node label posting count below its members"));
      count += length - hidden;
    }
    if (posted > 0 && part.hides_older) {
      const std::vector<NodeId> ids = VS_TRY(segment_held_node_ids(*part.loaded));
      std::vector<NodeId> merged;
      merged.reserve(held.size() + ids.size());
      std::set_union(held.begin(), held.end(), ids.begin(), ids.end(), std::back_inserter(merged));
      held = std::move(merged);
    }
  }
  return count;
}

}  // namespace

Result<IdPage> node_ids_by_label_set(const SourceList& sources, const NodeLabelSet& labels,
                                     const IdPageRequest& page) {
  ResolvedNodeLabelFilter filter;
  filter.kind = ResolvedNodeLabelFilter::Kind::Labels;
  filter.labels = labels;
  filter.mode = NodeLabelFilterMode::All;
  return page_matching(sources, filter, page);
}

Result<IdPage> query_node_ids_by_labels(DatabaseEngine& engine, const NodeLabelQuery& query) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  return page_for_query(guard.view(), query);
}

Result<RecordPage<NodeView>> query_nodes_by_labels(DatabaseEngine& engine,
                                                   const NodeLabelQuery& query) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  IdPage ids = VS_TRY(page_for_query(view, query));
  auto records = VS_TRY(get_nodes_batch(*view.sources, ids.ids));
  const LabelCatalog& catalog = *view.labels;
  auto names = [&catalog](LabelId id) { return catalog.node_label_name(id); };
  RecordPage<NodeView> out;
  out.records.reserve(records.size());
  // Verified in this view, so every record is present.
  for (auto& r : records) {
    if (r) out.records.push_back(VS_TRY(node_record_to_view(std::move(*r), names)));
  }
  out.next_cursor = ids.next_cursor;
  return out;
}

Result<uint64_t> count_nodes_by_labels(const ReadView& view, const ResolvedNodeLabelFilter& filter) {
  if (filter.kind == ResolvedNodeLabelFilter::Kind::Unfiltered) {
    return Err(EngineError::invalid_operation("node label count requires at least one label"));
  }
  if (label_counted_from_postings(*view.sources, filter)) {
    if (auto counted = VS_TRY(count_one_label_from_postings(*view.sources, filter))) return *counted;
  }
  // Mode All over several labels scans only the label with the smallest
  // estimate (the first label when none is known) and tests the others on
  // each candidate's label set.
  std::optional<LabelId> scan_label;
  if (filter.kind == ResolvedNodeLabelFilter::Kind::Labels && filter.mode == NodeLabelFilterMode::All &&
      filter.labels.len > 1) {
    LabelCountEstimate e = VS_TRY(count_label_postings(*view.sources, filter.labels, NodeLabelFilterMode::All));
    scan_label = e.chosen_label.value_or(filter.labels.ids[0]);
  }
  uint64_t count = 0;
  VS_TRY(scan_matching(*view.sources, filter, std::nullopt, kUnlimited,
                       [&count](NodeId) { ++count; }, scan_label));
  return count;
}

std::optional<uint64_t> label_count_memtable_steps(const SourceList& sources,
                                                   const ResolvedNodeLabelFilter& filter) {
  const std::optional<LabelId> counted = label_counted_from_postings(sources, filter);
  if (!counted) return std::nullopt;
  auto steps = [label = *counted](const Memtable& m) {
    return memtable_held_node_bound(m) + memtable_node_label_count(m, label);
  };
  uint64_t total = steps(*sources.active_memtable);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) total += steps(*f.memtable);
  return total;
}

}  // namespace velstrand
