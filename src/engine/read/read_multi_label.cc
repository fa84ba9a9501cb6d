// Listings and counts of nodes by several node labels: the node query with
// nothing but a label filter, paged by id.
#include "engine/read/read_multi_label.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "absl/functional/function_ref.h"
#include "engine/engine.h"
#include "engine/prune/read_prune.h"
#include "engine/read/label_count_estimate.h"
#include "engine/sources/source_list.h"
#include "engine/sources/source_list_batch.h"
#include "engine/sources/source_list_labels.h"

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

}  // namespace velstrand
