// Node plan execution: a leaf paged by its own reader, a tree materialized
// within its caps, or a streamed plan pulled in id order (leapfrogging its
// inputs); a root that cannot be read within its caps falls back to the
// plan's fallback leaf, then to the query's best driver. Every candidate is
// verified in chunks until the page holds limit + 1 accepted ids; then the
// page is cut. The engine entry points run normalization, planning and
// execution on one read.
#include "query/exec/ids/node_exec.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "engine/access/memtable_counts.h"
#include "engine/access/merged_id_stream.h"
#include "engine/access/node_candidates.h"
#include "engine/access/source_list.h"
#include "engine/engine.h"
#include "engine/indexes/compound_lookup.h"
#include "engine/access/read_entries.h"
#include "query/exec/ids/id_cursor.h"
#include "query/exec/ids/node_verify.h"
#include "query/exec/ids/query_read.h"
#include "query/plan/node_planner.h"
#include "query/plan/prepared_requests.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using NodePlanKind = NodePlanNode::Kind;
using M = NodeLeafMaterialization;
using S = NodeSourceKind;

// Candidates verified per chunk; label and full scans with a limit take
// 4 x (limit + 1) ids, never more than kMaxScanChunk.
constexpr uint64_t kNodeExecVerifyChunk = 256;
constexpr uint64_t kMaxScanChunk = 4096;

SourceIdStream sorted_source(std::vector<NodeId> ids) {
  return SourceIdStream(SortedIds{std::make_shared<const std::vector<uint64_t>>(std::move(ids)), 0});
}

std::unique_ptr<MergedIdCursor> one_list_stream(std::vector<NodeId> ids) {
  std::vector<SourceIdStream> c;
  c.push_back(sorted_source(std::move(ids)));
  return std::make_unique<MergedIdCursor>(std::move(c));
}

struct ExecContext {
  const ReadView* view = nullptr;
  const NormalizedNodeQuery* query = nullptr;
  const NodeQueryPlan* plan = nullptr;
  bool hydrate = false;
  std::vector<IndexHealthReport>* reports = nullptr;
  // The plan's membership filters that opened; pulled beside the
  // candidates of the one page read.
  std::vector<std::unique_ptr<IdCursor>> membership;
  // The candidates the first index leaf read proved, for verification to
  // skip what the index already decided (the proof of an id holds whichever
  // plan node hands it over).
  std::optional<ProvenCandidates>* proven = nullptr;

  std::optional<uint64_t> universe_count() const {
    return plan->universe_estimate ? plan->universe_estimate->count : std::nullopt;
  }
};

Result<std::vector<NodeId>> resolve_node_keys(const SourceList& sources, const NormalizedNodeQuery& q) {
  std::vector<NodeId> out;
  if (!q.single_label_id) return out;
  for (const std::string& key : q.keys) {
    auto r = VS_TRY(find_node_by_key(sources, *q.single_label_id, key));
    if (r) out.push_back(r->id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- leaf streams ---

struct NodeStreamOutcome {
  enum class Kind : uint8_t { Stream, Skipped, NotStreamable };
  Kind kind = Kind::NotStreamable;
  std::unique_ptr<MergedIdCursor> stream;

  static NodeStreamOutcome of(std::unique_ptr<MergedIdCursor> s) { return {Kind::Stream, std::move(s)}; }
  static NodeStreamOutcome skipped() { return {Kind::Skipped, nullptr}; }
  static NodeStreamOutcome not_streamable() { return {Kind::NotStreamable, nullptr}; }
};

void note_unavailable(const ExecContext& cx, uint64_t index_id, const std::optional<EngineError>& error,
                      bool range) {
  if (auto obs = observe_index_health_for_kind(*cx.view->sources, index_id, error, range)) {
    cx.reports->push_back(std::move(*obs));
  }
}

// The memtables' ids under the value's hash and each segment's sidecar
// posting of it; skipped when some segment cannot serve the index.
//
// With `memtable_cap`, a memtable posting more ids than that also skips the
// stream instead of being copied whole.
Result<NodeStreamOutcome> property_equality_stream(const ExecContext& cx, const NodePlanLeaf& leaf,
                                               std::optional<uint64_t> memtable_cap = std::nullopt) {
  const SourceList& s = *cx.view->sources;
  auto memtable_ids = memtables_node_equality_ids(s, leaf.index_id, leaf.value_hash, memtable_cap);
  if (!memtable_ids) return NodeStreamOutcome::skipped();
  std::vector<SourceIdStream> cursors;
  for (std::vector<NodeId>& ids : *memtable_ids) cursors.push_back(sorted_source(std::move(ids)));
  // Postings taken out under the read would leave memtable rows out.
  if (!memtable_postings_intact(s)) return NodeStreamOutcome::skipped();
  SegmentEqualityStreams opened = open_segment_equality_streams(s, leaf.index_id, false, leaf.value_hash);
  if (!opened.available) {
    note_unavailable(cx, leaf.index_id, opened.error, false);
    return NodeStreamOutcome::skipped();
  }
  for (SourceIdStream& stream : opened.streams) cursors.push_back(std::move(stream));
  return NodeStreamOutcome::of(std::make_unique<MergedIdCursor>(std::move(cursors)));
}

NodeCandidateLeaf node_candidate_leaf(const NodePlanLeaf& leaf) {
  NodeCandidateLeaf c;
  c.estimate = leaf.estimate.count;
  c.estimate_basis = leaf.estimate.staleness;
  c.limit_widening_class = leaf.estimate.confidence;
  c.source_kind = leaf.source_kind;
  c.label_id = leaf.label;
  c.index_id = leaf.index_id;
  c.prop_key = leaf.prop_key;
  c.ids = leaf.ids;
  switch (leaf.materialization) {
    case M::PropertyEquality:
      c.payload = NodeLeafPayload::PropertyEquality;
      c.full_read = true;
      c.value = leaf.value;
      break;
    case M::PropertyRange:
      c.payload = NodeLeafPayload::PropertyRange;
      c.declaration_kind = SecondaryIndexKind::Range;
      c.lower = leaf.lower;
      c.upper = leaf.upper;
      break;
    case M::TimestampRange:
      c.payload = NodeLeafPayload::TimestampRange;
      c.time_lower = leaf.from_ms;
      c.time_upper = leaf.to_ms;
      break;
    default: c.payload = NodeLeafPayload::ExplicitIds; break;
  }
  return c;
}

// A compound leaf's ids over every tuple, within the widest cap; none past
// it. The lookups confirm each id against its visible version.
Result<std::optional<std::vector<NodeId>>> compound_candidates(const ExecContext& cx, const NodePlanLeaf& leaf) {
  if (!leaf.compound_access) return std::nullopt;
  const uint64_t limit = kMaxCandidateCap + 1;
  std::vector<NodeId> ids;
  for (const CompoundKeyRange& r : leaf.compound_access->ranges) {
    CompoundLookupResult found =
        VS_TRY(compound_index_ids(*cx.view->sources, leaf.compound_access->declaration, r, limit));
    for (IndexHealthReport& h : found.health) cx.reports->push_back(std::move(h));
    ids.insert(ids.end(), found.ids.begin(), found.ids.end());
    if (ids.size() >= limit) return std::nullopt;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxCandidateCap) return std::nullopt;
  return ids;
}

// The candidate list of a leaf within its cap, or none when the leaf
// cannot be listed (over its cap, an index some segment cannot serve, a
// label leaf).
Result<std::optional<std::vector<NodeId>>> leaf_candidates(const ExecContext& cx, const NodePlanLeaf& leaf) {
  const SourceList& s = *cx.view->sources;
  switch (leaf.materialization) {
    case M::Ids: return leaf.ids ? *leaf.ids : std::vector<NodeId>();
    case M::Keys: return VS_TRY(resolve_node_keys(s, *cx.query));
    case M::CompoundEquality:
    case M::CompoundRange: return compound_candidates(cx, leaf);
    case M::PropertyEquality:
    case M::PropertyRange:
    case M::TimestampRange: break;
    default: return std::nullopt;
  }
  NodeCandidateQuery cq;
  cq.limit = cx.query->limit;
  // Hydration reads every record anyway.
  cq.prove_equality = !cx.hydrate;
  LeafCandidates read = VS_TRY(node_candidate_reader(s, cq, cx.universe_count(), node_candidate_leaf(leaf)));
  for (IndexHealthReport& r : read.observations) cx.reports->push_back(std::move(r));
  if (cx.proven != nullptr && !*cx.proven && !read.proven.empty()) {
    NodeFilter predicate;
    predicate.kind = leaf.materialization == M::PropertyRange ? FilterKind::PropertyRange : FilterKind::PropertyEquals;
    predicate.key = leaf.prop_key;
    predicate.value = leaf.value;
    predicate.lower = leaf.lower;
    predicate.upper = leaf.upper;
    *cx.proven = prove_candidates(s, *cx.query, leaf.label, predicate, std::move(read.proven));
  }
  return std::move(read.candidates);
}

// A range leaf read whole within its cap and sorted.
Result<NodeStreamOutcome> buffered_stream(const ExecContext& cx, const NodePlanNode& n) {
  const NodePlanNode* at = &n;
  while (at->kind == NodePlanKind::BufferedIdSort) at = &at->children[0];
  if (at->kind != NodePlanKind::Leaf) return NodeStreamOutcome::not_streamable();
  auto m = at->leaf.materialization;
  if (m != M::PropertyRange && m != M::TimestampRange) return NodeStreamOutcome::not_streamable();
  auto ids = VS_TRY(leaf_candidates(cx, at->leaf));
  if (!ids) return NodeStreamOutcome::skipped();
  return NodeStreamOutcome::of(one_list_stream(std::move(*ids)));
}

Result<NodeStreamOutcome> open_plan_stream(const ExecContext& cx, const NodePlanNode& n);

// The children's cursors merged into one flat stream; skipped as soon as
// one child does not stream.
Result<NodeStreamOutcome> union_stream(const ExecContext& cx, const std::vector<NodePlanNode>& children) {
  std::vector<SourceIdStream> cursors;
  for (const NodePlanNode& c : children) {
    NodeStreamOutcome o = c.kind == NodePlanKind::Union ? VS_TRY(union_stream(cx, c.children)) : VS_TRY(open_plan_stream(cx, c));
    if (o.kind != NodeStreamOutcome::Kind::Stream) return NodeStreamOutcome::skipped();
    for (SourceIdStream& s : o.stream->take_streams()) cursors.push_back(std::move(s));
  }
  return NodeStreamOutcome::of(std::make_unique<MergedIdCursor>(std::move(cursors)));
}

Result<NodeStreamOutcome> open_plan_stream(const ExecContext& cx, const NodePlanNode& n) {
  const SourceList& s = *cx.view->sources;
  switch (n.kind) {
    case NodePlanKind::EmptyResult: return NodeStreamOutcome::of(std::make_unique<MergedIdCursor>(std::vector<SourceIdStream>{}));
    case NodePlanKind::BufferedIdSort: return buffered_stream(cx, n);
    case NodePlanKind::Intersect: return NodeStreamOutcome::not_streamable();
    case NodePlanKind::Union: return union_stream(cx, n.children);
    case NodePlanKind::Leaf: break;
  }
  const NodePlanLeaf& leaf = n.leaf;
  switch (leaf.materialization) {
    case M::Ids: return NodeStreamOutcome::of(one_list_stream(leaf.ids ? *leaf.ids : std::vector<NodeId>()));
    case M::Keys: return NodeStreamOutcome::of(one_list_stream(VS_TRY(resolve_node_keys(s, *cx.query))));
    case M::Label:
    case M::LabelScan: {
      LabelId one[1] = {leaf.label};
      return NodeStreamOutcome::of(std::make_unique<MergedIdCursor>(VS_TRY(node_label_streams(s, one))));
    }
    case M::AnyLabel:
      return NodeStreamOutcome::of(std::make_unique<MergedIdCursor>(VS_TRY(node_label_streams(s, leaf.labels.span()))));
    case M::PropertyEquality: return property_equality_stream(cx, leaf);
    case M::PropertyRange:
    case M::TimestampRange: return buffered_stream(cx, n);
    default: return NodeStreamOutcome::not_streamable();
  }
}

// --- materialized candidates ---

std::vector<NodeId> intersect_sorted(const std::vector<NodeId>& a, const std::vector<NodeId>& b) {
  std::vector<NodeId> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<NodeId> merge_sorted(const std::vector<NodeId>& a, const std::vector<NodeId>& b) {
  std::vector<NodeId> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

uint64_t union_cap(const ExecContext& cx, const NodePlanNode& n) {
  uint64_t base = kCandidateCap;
  CandidateEstimate e = estimate_node_plan_candidates(n);
  auto u = cx.universe_count();
  if (e.count && node_plan_all_value_index_leaves(n) && (!u || *e.count < *u)) {
    base = std::max(kCandidateCap, std::min(*e.count, kMaxCandidateCap));
  }
  return std::min(2 * base, kMaxCandidateCap);
}

Result<std::optional<std::vector<NodeId>>> materialize_nodes(const ExecContext& cx, const NodePlanNode& n) {
  switch (n.kind) {
    case NodePlanKind::EmptyResult: return std::vector<NodeId>();
    case NodePlanKind::BufferedIdSort: return materialize_nodes(cx, n.children[0]);
    case NodePlanKind::Leaf: return leaf_candidates(cx, n.leaf);
    case NodePlanKind::Intersect: {
      std::optional<std::vector<NodeId>> acc;
      for (const NodePlanNode& c : n.children) {
        auto ids = VS_TRY(materialize_nodes(cx, c));
        if (!ids) return std::nullopt;
        acc = acc ? intersect_sorted(*acc, *ids) : std::move(*ids);
      }
      return acc ? std::move(*acc) : std::vector<NodeId>();
    }
    case NodePlanKind::Union: {
      const uint64_t cap = union_cap(cx, n);
      uint64_t total = 0;
      std::vector<std::vector<NodeId>> lists;
      for (const NodePlanNode& c : n.children) {
        auto ids = VS_TRY(materialize_nodes(cx, c));
        if (!ids) return std::nullopt;
        total = saturating_add(total, ids->size());
        if (total > cap) return std::nullopt;
        lists.push_back(std::move(*ids));
      }
      std::vector<NodeId> acc;
      for (const std::vector<NodeId>& l : lists) acc = merge_sorted(acc, l);
      if (acc.size() > cap) return std::nullopt;
      return acc;
    }
  }
  return std::nullopt;
}

// --- pages ---

// Lower and upper id bounds (inclusive) from `after` and the IdRanges met
// through And nodes from the top; false when nothing can match.
bool narrow_node_id_window(const NodeFilter& f, NodeId& lo, NodeId& hi) {
  if (f.kind == FilterKind::And) {
    for (const NodeFilter& c : f.children) {
      if (!narrow_node_id_window(c, lo, hi)) return false;
    }
    return true;
  }
  if (f.kind != FilterKind::IdRange) return true;
  if (f.id_lower) {
    if (!f.lower_inclusive && *f.id_lower == UINT64_MAX) return false;
    lo = std::max(lo, f.lower_inclusive ? *f.id_lower : *f.id_lower + 1);
  }
  if (f.id_upper) {
    if (!f.upper_inclusive && *f.id_upper == 0) return false;
    hi = std::min(hi, f.upper_inclusive ? *f.id_upper : *f.id_upper - 1);
  }
  return lo <= hi;
}

uint64_t page_target(const NormalizedNodeQuery& q) {
  if (!q.has_limit()) return UINT64_MAX;
  return *q.limit == UINT64_MAX ? UINT64_MAX : *q.limit + 1;
}

void truncate_node_page(const NormalizedNodeQuery& q, NodeQueryPage& page) {
  if (q.has_limit() && page.ids.size() > *q.limit) {
    page.ids.resize(*q.limit);
    if (page.records.size() > *q.limit) page.records.resize(*q.limit);
    page.next_after = page.ids.back();
  }
}

// Pulls candidates from `stream` within [lo, hi] and verifies them in
// chunks until the page holds its target; then cuts the page.
Result<void> page_stream(const ExecContext& cx, IdCursor& stream, NodeId lo, NodeId hi, uint64_t chunk,
                         NodeQueryPage& page) {
  const SourceList& sources = *cx.view->sources;
  const NormalizedNodeQuery& q = *cx.query;
  const uint64_t target = page_target(q);
  VerifyInputs inputs = verify_inputs(sources, q);
  // Hydration keeps the records verification reads.
  std::vector<StoredNodeRecord>* records = cx.hydrate ? &page.records : nullptr;
  std::vector<NodeId> buffer;
  bool full = false;
  NodeId x = lo;
  // Candidates missing from a membership filter's postings cannot answer:
  // they are skipped before verification reads them.
  std::optional<LeapfrogCursor> filtered;
  if (!cx.membership.empty()) {
    std::vector<IdCursor*> cursors{&stream};
    for (const auto& m : cx.membership) cursors.push_back(m.get());
    filtered.emplace(std::move(cursors));
  }
  IdCursor& source = filtered ? static_cast<IdCursor&>(*filtered) : stream;
  const ProvenCandidates* proven = cx.proven != nullptr && *cx.proven ? &**cx.proven : nullptr;
  while (!full) {
    auto y = VS_TRY(source.seek(x));
    if (!y || *y > hi) break;
    buffer.push_back(*y);
    if (buffer.size() >= chunk) {
      full = VS_TRY(verify_node_candidates(sources, q, inputs, buffer, target, page.ids, records, proven));
      buffer.clear();
    }
    if (*y == hi) break;
    x = *y + 1;
  }
  if (!full && !buffer.empty()) {
    VS_TRY(verify_node_candidates(sources, q, inputs, buffer, target, page.ids, records, proven));
  }
  truncate_node_page(q, page);
  return {};
}

// The window of the query's cursor and top-level id ranges; false when it
// is empty.
bool query_window(const NormalizedNodeQuery& q, NodeId& lo, NodeId& hi) {
  lo = 0;
  hi = UINT64_MAX;
  if (q.after) {
    if (*q.after == UINT64_MAX) return false;
    lo = *q.after + 1;
  }
  return narrow_node_id_window(q.filter, lo, hi);
}

// An ascending candidate list verified in chunks.
Result<void> page_node_candidates(const ExecContext& cx, std::vector<NodeId> ids, NodeQueryPage& page) {
  NodeId lo = 0, hi = UINT64_MAX;
  if (!query_window(*cx.query, lo, hi)) return {};
  if (cx.membership.empty()) {
    // Nothing to leapfrog: the list's window is verified chunk by chunk
    // as it is.
    const SourceList& sources = *cx.view->sources;
    const NormalizedNodeQuery& q = *cx.query;
    const uint64_t target = page_target(q);
    VerifyInputs inputs = verify_inputs(sources, q);
    std::vector<StoredNodeRecord>* records = cx.hydrate ? &page.records : nullptr;
    const ProvenCandidates* proven = cx.proven != nullptr && *cx.proven ? &**cx.proven : nullptr;
    auto at = std::lower_bound(ids.begin(), ids.end(), lo);
    const auto end = std::upper_bound(at, ids.end(), hi);
    while (at != end) {
      const auto next = end - at > static_cast<std::ptrdiff_t>(kNodeExecVerifyChunk) ? at + kNodeExecVerifyChunk : end;
      if (VS_TRY(verify_node_candidates(sources, q, inputs, std::span<const NodeId>(at, next), target, page.ids,
                                        records, proven))) {
        break;
      }
      at = next;
    }
    truncate_node_page(q, page);
    return {};
  }
  std::vector<SourceIdStream> c;
  c.push_back(sorted_source(std::move(ids)));
  MergedIdCursor list(std::move(c));
  return page_stream(cx, list, lo, hi, kNodeExecVerifyChunk, page);
}

uint64_t scan_chunk(const NormalizedNodeQuery& q) {
  if (!q.has_limit()) return kNodeExecVerifyChunk;
  uint64_t l1 = page_target(q);
  return std::clamp<uint64_t>(l1 > UINT64_MAX / 4 ? UINT64_MAX : l1 * 4, 1, kMaxScanChunk);
}

Result<void> read_node_universe_page(const ExecContext& cx, NodeQueryPage& page);

// One leaf paged by its own reader; a leaf that cannot be listed within
// its cap hands over to `other`, then to the query's universe.
Result<void> read_node_leaf_page(const ExecContext& cx, const NodePlanNode& leaf_node, const NodePlanNode* other,
                            NodeQueryPage& page) {
  const NodePlanLeaf& leaf = leaf_node.leaf;
  const SourceList& s = *cx.view->sources;
  NodeId lo = 0, hi = UINT64_MAX;
  if (leaf.source_kind == S::NodeLabelIndex || leaf.source_kind == S::FallbackNodeLabelScan ||
      leaf.source_kind == S::FallbackFullNodeScan) {
    if (!query_window(*cx.query, lo, hi)) return {};
    std::vector<SourceIdStream> cursors;
    if (leaf.materialization == M::Label || leaf.materialization == M::LabelScan) {
      LabelId one[1] = {leaf.label};
      cursors = VS_TRY(node_label_streams(s, one));
    } else if (leaf.materialization == M::AnyLabel) {
      cursors = VS_TRY(node_label_streams(s, leaf.labels.span()));
    } else if (leaf.materialization == M::FullScan) {
      // Every node carries at least one label: the postings of every node
      // label token enumerate every node.
      std::vector<LabelId> labels;
      for (const auto& [name, id] : cx.view->labels->node_by_name) labels.push_back(id);
      std::sort(labels.begin(), labels.end());
      cursors = VS_TRY(node_label_streams(s, labels));
    } else {
      return std::unexpected(EngineError::invalid_operation("node label source must carry label materialization"));
    }
    MergedIdCursor stream(std::move(cursors));
    return page_stream(cx, stream, lo, hi, scan_chunk(*cx.query), page);
  }
  auto ids = VS_TRY(leaf_candidates(cx, leaf));
  if (ids) return page_node_candidates(cx, std::move(*ids), page);
  if (other != nullptr) return read_node_leaf_page(cx, *other, nullptr, page);
  return read_node_universe_page(cx, page);
}

Result<void> read_node_universe_page(const ExecContext& cx, NodeQueryPage& page) {
  std::vector<NodePlanNode> drivers = VS_TRY(driver_leaves(*cx.view, *cx.query, true));
  if (drivers.empty()) return std::unexpected(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredNodeQuery)));
  sort_plan_nodes_by_score(drivers);
  if (drivers[0].kind != NodePlanKind::Leaf) {
    return std::unexpected(EngineError::invalid_operation("legal universe plans are source drivers"));
  }
  // A driver leaf is always listed (ids, keys) or scanned (labels, full).
  return read_node_leaf_page(cx, drivers[0], nullptr, page);
}

Result<void> read_node_fallback_page(const ExecContext& cx, NodeQueryPage& page) {
  if (cx.plan->fallback_leaf) return read_node_leaf_page(cx, *cx.plan->fallback_leaf, nullptr, page);
  return read_node_universe_page(cx, page);
}

// The streamed plan: its inputs opened as streams and leapfrogged; false
// when it cannot be streamed (then the caller falls back).
Result<bool> read_streamed_page(const ExecContext& cx, NodeQueryPage& page) {
  NodeId lo = 0, hi = UINT64_MAX;
  if (!query_window(*cx.query, lo, hi)) return true;
  const NodePlanNode& root = cx.plan->root;
  std::unique_ptr<IdCursor> stream;
  if (root.kind == NodePlanKind::Intersect) {
    std::vector<std::unique_ptr<IdCursor>> inputs;
    for (const NodePlanNode& c : root.children) {
      NodeStreamOutcome o = VS_TRY(open_plan_stream(cx, c));
      if (o.kind == NodeStreamOutcome::Kind::NotStreamable) return false;
      // A skipped input is left out; verification still enforces it.
      if (o.kind == NodeStreamOutcome::Kind::Stream) inputs.push_back(std::move(o.stream));
    }
    if (inputs.empty()) return false;
    if (inputs.size() == 1) {
      stream = std::move(inputs[0]);
    } else {
      stream = std::make_unique<IntersectCursor>(std::move(inputs));
    }
  } else {
    NodeStreamOutcome o = VS_TRY(open_plan_stream(cx, root));
    if (o.kind != NodeStreamOutcome::Kind::Stream) return false;
    stream = std::move(o.stream);
  }
  VS_TRY(page_stream(cx, *stream, lo, hi, kNodeExecVerifyChunk, page));
  return true;
}

}  // namespace

Result<NodeQueryPage> open_node_query_stream(const ReadView& view, const NormalizedNodeQuery& q,
                                             const NodeQueryPlan& plan, bool hydrate) {
  NodeQueryPage page;
  page.index_health = plan.index_health;
  if (plan.root.kind == NodePlanKind::EmptyResult) return page;
  std::optional<ProvenCandidates> proven;
  ExecContext cx{&view, &q, &plan, hydrate, &page.index_health, {}, &proven};
  // A filter that cannot open is simply not used: its predicate is
  // verified anyway, and the planner already reported the index's health.
  std::vector<IndexHealthReport> unused;
  ExecContext opener{&view, &q, &plan, hydrate, &unused, {}};
  for (const NodePlanNode& f : plan.membership_filters) {
    // A filter whose memtable postings pass the candidate cap would cost
    // more to copy than the records it saves.
    NodeStreamOutcome o = VS_TRY(property_equality_stream(opener, f.leaf, kCandidateCap));
    if (o.kind == NodeStreamOutcome::Kind::Stream) cx.membership.push_back(std::move(o.stream));
  }
  if (plan.streamed) {
    if (VS_TRY(read_streamed_page(cx, page))) return page;
    VS_TRY(read_node_fallback_page(cx, page));
    return page;
  }
  if (plan.root.kind == NodePlanKind::Leaf) {
    const NodePlanNode* other = plan.fallback_leaf ? &*plan.fallback_leaf : nullptr;
    VS_TRY(read_node_leaf_page(cx, plan.root, other, page));
    return page;
  }
  auto ids = VS_TRY(materialize_nodes(cx, plan.root));
  if (ids) {
    VS_TRY(page_node_candidates(cx, std::move(*ids), page));
  } else {
    VS_TRY(read_node_fallback_page(cx, page));
  }
  return page;
}

namespace {

// The query's first page over `view`, hydrated or not. A request's first
// call only marks its shape among the prepared requests, as keeping a form
// and plan costs copies a request made once never repays; from its second
// call over a view the kept ones serve.
Result<NodeQueryPage> planned_node_query_page(DatabaseEngine& engine, const ReadView& view, const NodeQuery& query,
                                      bool hydrate) {
  const std::shared_ptr<PreparedRequestCache> cache = prepared_request_cache(engine);
  std::optional<std::string> shape = cache || engine.in_owner_process() ? node_query_request_shape(query) : std::nullopt;
  const std::shared_ptr<const PreparedNodeQuery> prepared = cache && shape ? cache->find_node_query(*shape) : nullptr;
  if (prepared) {
    if (const auto kept = prepared->kept_for(view)) {
      NodeQueryPage page = VS_TRY(open_node_query_stream(view, kept->form, kept->plan, hydrate));
      if (!page.index_health.empty()) prepared->forget();
      return page;
    }
  }
  NormalizedNodeQuery q = VS_TRY(normalize_node_query(view, query));
  NodeQueryPlan plan = VS_TRY(plan_node_query(view, q));
  if (prepared) {
    if (const auto kept = prepared->keep(view, std::move(q), std::move(plan))) {
      return open_node_query_stream(view, kept->form, kept->plan, hydrate);
    }
  } else if (shape) {
    ensure_prepared_request_cache(engine)->add_node_query(std::move(*shape), std::make_shared<const PreparedNodeQuery>());
  }
  return open_node_query_stream(view, q, plan, hydrate);
}

auto node_query_read(DatabaseEngine& engine, const NodeQuery& query, bool hydrate) {
  return [&engine, &query, hydrate](const ReadView& view) { return planned_node_query_page(engine, view, query, hydrate); };
}

}  // namespace

Result<NodeIdPage> query_node_ids(DatabaseEngine& engine, const NodeQuery& query) {
  return run_query_page<NodeIdPage>(engine, node_query_read(engine, query, false), id_page_of<NodeIdPage, NodeQueryPage>);
}

Result<NodeViewPage> query_nodes(DatabaseEngine& engine, const NodeQuery& query) {
  return run_query_page<NodeViewPage>(engine, node_query_read(engine, query, true), [](const ReadView& view, NodeQueryPage page) {
    return view_page_of<NodeViewPage>(page.records, page.next_after,
                                      [&view](StoredNodeRecord r) { return node_view_parts(std::move(r), view); });
  });
}

}  // namespace velstrand::query
