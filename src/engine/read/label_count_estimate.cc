// Cheap estimates of how many nodes carry a node label.
#include "engine/read/label_count_estimate.h"

#include <algorithm>

#include "engine/access/source_list.h"
#include "engine/prune/read_prune.h"
#include "memtable/memtable_listings.h"
#include "segment/read/segment_reader.h"
#include "segment/read/source_list_segment.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Estimates how many nodes carry a label by adding counts from the memtables, the planner
// statistics and the posting ranges of segments those statistics do not cover. Each source is
// counted on its own, so a node present in two of them can count twice. The result carries ranks
// that say how far to rely on it, with zeros for the exact case. Queries over several labels
// combine the estimates of the single labels.
uint64_t memtable_label_count(const Memtable& m, LabelId label, EngineSeq snapshot) {
  return memtable_node_label_visible_count(m, label, snapshot);
}

bool clean_segment(const SegmentReader& seg) {
  // Edge tombstones can be checked only when a loaded segment is behind the reader; otherwise the
  // node tombstones alone decide.
  if (!seg.tombstoned_node_ids().empty()) return false;
  const LoadedSegment* loaded = loaded_segment_of(seg);
  return loaded == nullptr || loaded->edge_tombstones().empty();
}

LabelCountEstimate no_estimate() { return {}; }

}  // namespace

Result<LabelCountEstimate> label_posting_count_in_sources(const SourceList& sources, LabelId label) {
  const auto frozen = frozen_memtables(sources);
  const auto segments = segment_readers(sources);
  const PrunePolicyMap* policies = prune_policies(sources);
  const bool pruned = policies != nullptr && !policies->empty();
  // Asks for any visible node, not just one with this label: a node rewritten here without the
  // label may still be counted from an older segment.
  const bool active_empty = !memtable_has_visible_node(*sources.active_memtable, sources.snapshot_seq);

  uint64_t c = memtable_label_count(*sources.active_memtable, label, sources.snapshot_seq);
  for (const ImmutableMemtable& f : frozen) c = saturating_add(c, memtable_label_count(*f.memtable, label, sources.snapshot_seq));

  LabelCountEstimate e;
  e.known = true;
  // With the active memtable as the only source and no policies, the count is exact, and only here
  // can known_empty be set from a zero.
  if (frozen.empty() && segments.empty() && !pruned) {
    e.count = c;
    e.known_empty = c == 0;
    e.staleness_rank = e.estimate_kind = e.confidence_rank = 0;
    return e;
  }
  const PlannerStatsSnapshot* stats = sources.published ? sources.published->planner_stats.get() : nullptr;
  std::span<const uint64_t> covered;
  bool incomplete = stats == nullptr;
  if (stats) {
    if (auto it = stats->node_label_stats.find(label); it != stats->node_label_stats.end()) {
      c = saturating_add(c, it->second.node_count);
    }
    const SegmentCoverage& cov = stats->node_label_coverage;
    covered = cov.covered_segments;
    incomplete = !cov.unknown_segments.empty() || !cov.uncovered_segments.empty();
  }
  for (const SegmentReaderHandle& seg : segments) {
    // The binary search needs covered_segments in ascending order. Covered segments are skipped
    // because node_count already includes them: with segments 3, 5 and 7 and coverage {3, 5}, only
    // the postings of 7 are added, and the estimate becomes incomplete.
    if (std::binary_search(covered.begin(), covered.end(), seg->segment_id())) continue;
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (auto range = VS_TRY(s->find_label_posting_range(LabelSpace::Node, label))) c = saturating_add(c, range->count);
    incomplete = true;
  }
  // This also applies when there are no segments at all, so a count from frozen memtables alone
  // gets the incomplete codes.
  if (covered.empty()) incomplete = true;
  e.count = c;
  auto codes = [&](uint8_t s, uint8_t k, uint8_t conf) {
    e.staleness_rank = s;
    e.estimate_kind = k;
    e.confidence_rank = conf;
  };
  if (incomplete) {
    codes(3, 3, 2);
  } else if (!pruned && active_empty && frozen.empty() && segments.size() == 1 && clean_segment(*segments[0])) {
    codes(0, 1, 0);
  } else if (!pruned && active_empty && frozen.empty()) {
    // stats cannot be null here, since a null one set incomplete and took the first branch.
    codes(stats->worst_segment_grade, 2, 1);
  } else if (!pruned) {
    codes(1, 2, 2);
  } else {
    // Nodes hidden by policies are not subtracted, so the count may exceed what reads return.
    codes(2, 2, 3);
  }
  return e;
}

Result<LabelCountEstimate> count_label_postings(const SourceList& sources, const NodeLabelSet& labels,
                                                NodeLabelFilterMode mode) {
  if (labels.len == 1) {
    LabelCountEstimate e = VS_TRY(label_posting_count_in_sources(sources, labels.ids[0]));
    e.chosen_label = labels.ids[0];
    return e;
  }
  std::vector<LabelId> ids(labels.begin(), labels.end());
  // Ascending order with the strict comparison below makes the smallest id win a tie. For counts
  // 10, 3 and 3 on labels 4, 7 and 9, All chooses label 7 with count 3, while Any sums to 16.
  std::sort(ids.begin(), ids.end());
  uint8_t staleness = 0, confidence = 0;
  LabelCountEstimate out;
  bool any_known = false, any_unknown = false;
  uint64_t sum = 0;
  for (LabelId l : ids) {
    LabelCountEstimate e = VS_TRY(label_posting_count_in_sources(sources, l));
    // The ranks are merged before the known test, so the worst rank of any label carries over.
    staleness = std::max(staleness, e.staleness_rank);
    confidence = std::max(confidence, e.confidence_rank);
    if (!e.known) {
      any_unknown = true;
      continue;
    }
    sum = saturating_add(sum, e.count);
    if (mode == NodeLabelFilterMode::All && (!any_known || e.count < out.count)) {
      out.count = e.count;
      out.chosen_label = l;
    }
    any_known = true;
  }
  // All needs just one known label, as any single count bounds the intersection; Any needs every
  // one, or the sum would leave nodes out.
  if (mode == NodeLabelFilterMode::All ? !any_known : any_unknown) return no_estimate();
  out.known = true;
  if (mode == NodeLabelFilterMode::Any) out.count = sum;
  out.staleness_rank = staleness;
  out.estimate_kind = 3;
  out.confidence_rank = confidence;
  return out;
}

}  // namespace velstrand
