// Property range finds. With a Ready range declaration the index's ordered
// postings of every source are merged on (key, id, source position) and
// checked against the newest records batch by batch until limit + 1
// matches; a source that cannot serve ends the index read and the label
// scan answers instead (the partial index result is discarded, so nothing
// is counted twice). The scan checks every record of the label and keeps
// the smallest limit + 1 matches in a bounded heap.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/access/fetch_rows.h"
#include "engine/access/finds.h"
#include "engine/access/merged_id_stream.h"
#include "engine/access/newest_holder.h"
#include "engine/access/range_bounds.h"
#include "engine/access/range_sources.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "engine/prune/read_prune.h"
#include "engine/view/label_catalog.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kScanBatch = 256;

// A match in range order. `value` is the stored value when it was read;
// a match settled by its segment's sidecar carries only its key until the
// page needs it for the next cursor.
struct RangeMatch {
  NumericRangeSortKey key{};
  NodeId id = 0;
  std::optional<PropValue> value;
};

bool match_before(const RangeMatch& a, const RangeMatch& b) {
  return std::tie(a.key, a.id) < std::tie(b.key, b.id);
}

std::optional<std::vector<PruneCutoff>> view_cutoffs(const SourceList& sources) {
  const PrunePolicyMap* p = prune_policies(sources);
  if (p == nullptr || p->empty()) return std::nullopt;
  return compile_prune_cutoffs(*p, prune_now_millis());
}

// Whether a node's newest version matches: it carries the label, is not
// hidden, and holds a finite number within the bounds.
bool in_range(const NodeLabelSet& labels, int64_t updated_at, float weight, const PropValue* v, LabelId label,
              const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper,
              const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  if (v == nullptr || !node_label_set_contains(labels, label)) return false;
  if (cutoffs && matches_prune_cutoffs(*cutoffs, labels, updated_at, weight)) return false;
  return numeric_value_between(*v, lower, upper) == RangeCheck::Inside;
}

// The page of the first `limit` matches; the next cursor carries the last
// one's stored value, read now when the match did not bring it.
Result<RangeFindPage> cut_page(const SourceList& sources, std::string_view key, std::vector<RangeMatch> matches,
                               const RangePageRequest& page) {
  RangeFindPage out;
  const uint64_t limit = page.limit.value_or(0);
  const bool more = limit != 0 && matches.size() > limit;
  if (more) matches.resize(limit);
  out.ids.reserve(matches.size());
  for (const RangeMatch& m : matches) out.ids.push_back(m.id);
  if (!more) return out;
  RangeMatch& last = matches.back();
  if (!last.value) {
    const NodeId id = last.id;
    VS_TRY(visit_node_property(sources, std::span(&id, 1), key,
                               [&](size_t, const NodeLabelSet&, int64_t, float, const PropValue* v) {
                                 if (v != nullptr) last.value = *v;
                               }));
    if (!last.value || numeric_range_sort_key(*last.value) != last.key) {
      return Err(EngineError::corrupt_record(
          fmt::format("node {} range index entry does not match its stored value", id)));
    }
  }
  out.next = PropertyRangeResume{std::move(*last.value), last.id};
  return out;
}

// The index read: nothing when a source could not serve (with what it saw)
// or the memtables' postings changed under the read (`stale`).
struct IndexRead {
  std::optional<std::vector<RangeMatch>> matches;
  std::optional<EngineError> failure;
  bool stale = false;
};

// The merged postings' candidates checked batch by batch against the
// newest versions, the passing ones kept in range order up to `target`.
struct RangeVerifier {
  const SourceList& sources;
  LabelId label;
  std::string_view key;
  const std::optional<ValueBound>& lower;
  const std::optional<ValueBound>& upper;
  const std::optional<std::vector<PruneCutoff>>& cutoffs;
  uint64_t target;
  std::vector<RangeMatch> matches;
  // The batch: each candidate and the segment that proposed it.
  std::vector<RangeCandidate> pending;
  std::vector<uint32_t> proposer;
  std::vector<NodeId> ids, reread;

  Result<void> verify();
};

Result<void> RangeVerifier::verify() {
  if (pending.empty()) return {};
  ids.clear();
  for (const RangeCandidate& c : pending) ids.push_back(c.id);
  // A segment's entry for the id's newest version proves the label and the
  // exact value (the key is the value); without prune policies such a
  // candidate needs no read. Every other one is checked against the newest
  // version, and an entry under another key than the current value is
  // stale.
  std::vector<uint8_t> settled(pending.size(), 0);
  if (!cutoffs) settled = VS_TRY(settled_by_proposing_segment(sources, ids, proposer));
  reread.clear();
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!settled[i]) reread.push_back(ids[i]);
  }
  std::vector<std::optional<PropValue>> values(reread.size());
  VS_TRY(visit_node_property(sources, reread, key,
                             [&](size_t i, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                 const PropValue* v) {
                               if (in_range(labels, updated_at, weight, v, label, lower, upper, cutoffs)) values[i] = *v;
                             }));
  for (size_t i = 0, r = 0; i < pending.size() && matches.size() < target; ++i) {
    std::optional<PropValue> value;
    if (!settled[i]) {
      value = std::move(values[r++]);
      if (!value || numeric_range_sort_key(*value) != pending[i].key) continue;
    }
    matches.push_back(RangeMatch{pending[i].key, pending[i].id, std::move(value)});
  }
  pending.clear();
  proposer.clear();
  return {};
}

constexpr uint64_t kMaxVerifyBatch = 8192;

Result<RangeCursorSpec> index_cursor_spec(uint64_t index_id, const std::optional<ValueBound>& lower,
                                          const std::optional<ValueBound>& upper, const RangePageRequest& page) {
  const uint64_t limit = page.limit.value_or(0);
  RangeCursorSpec spec;
  spec.index_id = index_id;
  spec.lower = VS_TRY(encode_range_bounds(lower));
  spec.upper = VS_TRY(encode_range_bounds(upper));
  spec.batch_size = limit == 0 ? 512 : std::clamp<uint64_t>(saturating_add(limit, 2), 64, kMaxVerifyBatch);
  if (page.after) {
    spec.resume = RangeCandidate{VS_TRY(range_bound_key(page.after->value)), page.after->node_id};
  }
  return spec;
}

Result<IndexRead> range_index_read(const SourceList& sources, LabelId label, uint64_t index_id,
                                   std::string_view key, const std::optional<ValueBound>& lower,
                                   const std::optional<ValueBound>& upper, const RangePageRequest& page) {
  const uint64_t limit = page.limit.value_or(0);
  // Checked in rounds: the first just fills the page when every candidate
  // passes, later ones double (stale postings cost a few rounds at most).
  const uint64_t target = limit == 0 ? kMax : saturating_add(limit, 1);
  uint64_t batch_size = limit == 0 ? 512 : std::min(target, kMaxVerifyBatch);
  auto cutoffs = view_cutoffs(sources);
  const RangeCursorSpec spec = VS_TRY(index_cursor_spec(index_id, lower, upper, page));
  auto cursors = open_range_source_cursors(sources, spec);
  using Entry = std::pair<RangeCandidate, size_t>;
  constexpr auto order = std::greater<Entry>();
  std::vector<Entry> heap;
  IndexRead out;
  // Pushes the cursor's next candidate; false when the read must stop.
  auto refill = [&](size_t at) -> bool {
    auto step = cursors[at]->next();
    if (!step) {
      out.failure = step.error();
      return false;
    }
    if (step->kind == RangeStep::Kind::Unavailable) return false;
    if (step->kind == RangeStep::Kind::Candidate) {
      heap.emplace_back(step->candidate, at);
      std::push_heap(heap.begin(), heap.end(), order);
    }
    return true;
  };
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (!refill(i)) return out;
  }
  RangeVerifier v{sources, label, key, lower, upper, cutoffs, target, {}, {}, {}, {}, {}};
  // Postings come in (key, id) order, so two sources' postings of one id
  // under one key arrive one after the other: the later is dropped. Under
  // different keys at most one matches the node's newest value.
  std::optional<RangeCandidate> previous;
  const size_t first_segment = 1 + frozen_memtables(sources).size();
  while (!heap.empty() && v.matches.size() < target) {
    std::pop_heap(heap.begin(), heap.end(), order);
    const auto [candidate, at] = heap.back();
    heap.pop_back();
    if (!refill(at)) return out;
    if (previous && *previous == candidate) continue;
    previous = candidate;
    v.pending.push_back(candidate);
    v.proposer.push_back(at >= first_segment ? static_cast<uint32_t>(at - first_segment) : kNotFromSegment);
    if (v.pending.size() >= batch_size) {
      VS_TRY(v.verify());
      batch_size = std::min(saturating_mul(batch_size, 2), kMaxVerifyBatch);
    }
  }
  if (v.matches.size() < target) VS_TRY(v.verify());
  if (!memtable_postings_intact(sources)) {
    out.stale = true;
    return out;
  }
  out.matches = std::move(v.matches);
  return out;
}

}  // namespace

Result<RangeFindPage> find_nodes_range_scan(const SourceList& sources, LabelId label,
                                            std::string_view prop_key,
                                            const std::optional<ValueBound>& lower,
                                            const std::optional<ValueBound>& upper,
                                            const RangePageRequest& page) {
  auto cutoffs = view_cutoffs(sources);
  const uint64_t limit = page.limit.value_or(0);
  const uint64_t bound = limit == 0 ? kMax : saturating_add(limit, 1);
  MergedIdStream merged = VS_TRY(open_node_label_merge(sources, label));
  // Without a bound a plain list; with one a max-heap of the smallest
  // `bound` matches by (key, id).
  std::vector<RangeMatch> kept;
  std::vector<NodeId> batch;
  auto check = [&]() -> Result<void> {
    if (batch.empty()) return {};
    std::vector<std::optional<PropValue>> values(batch.size());
    VS_TRY(visit_node_property(sources, batch, prop_key,
                               [&](size_t i, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                   const PropValue* v) {
                                 if (in_range(labels, updated_at, weight, v, label, lower, upper, cutoffs)) values[i] = *v;
                               }));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!values[i]) continue;
      const PropValue& v = *values[i];
      if (page.after) {
        auto c = compare_numeric_values(v, page.after->value);
        if (!c || *c < 0 || (*c == 0 && batch[i] <= page.after->node_id)) continue;
      }
      auto k = numeric_range_sort_key(v);
      if (!k) continue;
      kept.push_back(RangeMatch{*k, batch[i], v});
      if (bound != kMax) {
        std::push_heap(kept.begin(), kept.end(), match_before);
        if (kept.size() > bound) {
          std::pop_heap(kept.begin(), kept.end(), match_before);
          kept.pop_back();
        }
      }
    }
    batch.clear();
    return {};
  };
  for (uint64_t target = 0;;) {
    auto id = VS_TRY(merge_node_id_streams(merged, target));
    if (!id) break;
    batch.push_back(*id);
    if (batch.size() >= kScanBatch) VS_TRY(check());
    if (*id == kMax) break;
    target = *id + 1;
  }
  VS_TRY(check());
  std::sort(kept.begin(), kept.end(), match_before);
  return cut_page(sources, prop_key, std::move(kept), page);
}

Result<RangeFindPage> find_nodes_range(const ReadView& view, std::string_view label,
                                       std::string_view prop_key,
                                       const std::optional<ValueBound>& lower,
                                       const std::optional<ValueBound>& upper,
                                       const RangePageRequest& page) {
  auto label_id = VS_TRY(lookup_node_label_id(*view.labels, label));
  const ValidatedRange range =
      VS_TRY(validate_range_bounds(lower, upper, page.after ? &page.after->value : nullptr));
  if (!label_id || range.empty) return RangeFindPage{};
  const SourceList& sources = *view.sources;
  std::optional<IndexHealthObservation> report;
  if (auto decl = ready_property_index(view, false, *label_id, prop_key, SecondaryIndexKind::Range)) {
    IndexRead read = VS_TRY(range_index_read(sources, *label_id, decl->index_id, prop_key, lower, upper, page));
    if (read.matches) return cut_page(sources, prop_key, std::move(*read.matches), page);
    if (!read.stale) report = observe_index_health(sources, decl->index_id, read.failure);
  }
  RangeFindPage out = VS_TRY(find_nodes_range_scan(sources, *label_id, prop_key, lower, upper, page));
  out.report = std::move(report);
  return out;
}

}  // namespace velstrand
