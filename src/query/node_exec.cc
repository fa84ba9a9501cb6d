// Node plan execution: streams of candidate ids per plan node, the id
// window of the query's cursor and its top-level id ranges, verification in
// chunks, the page cut and hydration; then the engine entry points that run
// normalization, planning and execution on one read.
#include "query/node_exec.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "engine/engine.h"
#include "engine/find/node_candidates.h"
#include "engine/read/read_point.h"
#include "engine/sources/source_list_batch.h"
#include "engine/sources/source_list_labels.h"
#include "query/node_planner.h"
#include "query/node_verify.h"

namespace velstrand::query {
namespace {

// Serves both as the greatest node id and as the candidate target when a query has no limit, so
// each `+ 1` on an id or limit below is guarded against it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Candidates verified per chunk; label and full scans with a limit take
// 4 x (limit + 1) ids, never more than kMaxScanChunk.
constexpr uint64_t kVerifyChunk = 256;
constexpr uint64_t kMaxScanChunk = 4096;

// An ascending id sequence that only moves forward.
class IdStream {
 public:
  virtual ~IdStream() = default;
  // The least id at or above `target`, or none.
  virtual Result<std::optional<NodeId>> seek(NodeId target) = 0;
};

// Walks a vector that must already be ascending, because seek() binary-searches it.
class ListStream final : public IdStream {
 public:
  explicit ListStream(std::shared_ptr<const std::vector<NodeId>> ids) : ids_(std::move(ids)) {}
  Result<std::optional<NodeId>> seek(NodeId target) override {
    // The search starts at pos_, so targets must not decrease between calls. Over [3, 7, 9],
    // seek(5) moves pos_ to 1 and returns 7; seek(7) then returns 7 again, because the returned id
    // is not consumed.
    auto it = std::lower_bound(ids_->begin() + pos_, ids_->end(), target);
    pos_ = static_cast<size_t>(it - ids_->begin());
    if (it == ids_->end()) return std::nullopt;
    return *it;
  }

 private:
  // Shared so that a list held by a plan leaf can be streamed without a copy and stays alive as
  // long as either side needs it.
  std::shared_ptr<const std::vector<NodeId>> ids_;
  size_t pos_ = 0;
};

// The label postings of every source for one or more labels, merged.
class PostingStream final : public IdStream {
 public:
  explicit PostingStream(std::vector<NodeLabelCursor> cursors) : cursors_(std::move(cursors)) {}

  Result<std::optional<NodeId>> seek(NodeId target) override {
    // The first read of each cursor waits for the first target, so a query that resumes at a high
    // id does not begin at the start of the postings.
    if (!primed_) {
      primed_ = true;
      for (size_t i = 0; i < cursors_.size(); ++i) VS_TRY(push(i, target));
    }
    // Only cursors whose head is below the target advance. If two sources both hold id 5, both
    // heads stay at 5 and seek(5) returns it once; seek(6) then pops both, which is how duplicates
    // across labels and sources disappear.
    while (!heap_.empty() && heap_.front().first < target) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      size_t i = heap_.back().second;
      heap_.pop_back();
      VS_TRY(push(i, target));
    }
    if (heap_.empty()) return std::nullopt;
    return heap_.front().first;
  }

 private:
  // Refills the heap with the next id of cursor i. The cursor takes an exclusive lower bound,
  // hence `target - 1`; for target 0 the bound stays unset, since the subtraction would wrap. A
  // cursor with nothing left is not pushed and so drops out of the merge.
  Result<void> push(size_t i, NodeId target) {
    std::optional<NodeId> after;
    if (target > 0) after = target - 1;
    if (auto id = VS_TRY(next_node_label_ids(cursors_[i], after))) {
      heap_.emplace_back(*id, i);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    return {};
  }

  std::vector<NodeLabelCursor> cursors_;
  // Min-heap on id through std::greater, with at most one entry per cursor: its current head and
  // its index in cursors_.
  std::vector<std::pair<NodeId, size_t>> heap_;
  bool primed_ = false;
};

// Ids present in every input. Needs at least one input, since the first one leads; open_node
// builds it only with two or more.
class IntersectStream final : public IdStream {
 public:
  explicit IntersectStream(std::vector<std::unique_ptr<IdStream>> inputs) : inputs_(std::move(inputs)) {}
  Result<std::optional<NodeId>> seek(NodeId target) override {
    NodeId x = target;
    // Input 0 proposes an id and the others must confirm it; one that lands higher sets the next
    // target. With [2, 5, 9] and [5, 9], seek(2) proposes 2, the second input answers 5, and the
    // next round agrees on 5. Targets only grow, as the inputs require.
    while (true) {
      auto y = VS_TRY(inputs_[0]->seek(x));
      if (!y) return std::nullopt;
      bool agreed = true;
      for (size_t i = 1; i < inputs_.size(); ++i) {
        auto z = VS_TRY(inputs_[i]->seek(*y));
        if (!z) return std::nullopt;
        if (*z != *y) {
          x = *z;
          agreed = false;
          break;
        }
      }
      if (agreed) return y;
    }
  }

 private:
  std::vector<std::unique_ptr<IdStream>> inputs_;
};

// Ids present in at least one input, each returned once however many inputs hold it.
class UnionStream final : public IdStream {
 public:
  explicit UnionStream(std::vector<std::unique_ptr<IdStream>> inputs) : inputs_(std::move(inputs)) {}
  Result<std::optional<NodeId>> seek(NodeId target) override {
    std::optional<NodeId> best;
    for (auto& in : inputs_) {
      // Every input is asked each time, which relies on seek() repeating an id that has not been
      // passed. With heads 4 and 6, seek(4) gives 4, and seek(5) gives 6 from the second input
      // again.
      auto y = VS_TRY(in->seek(target));
      if (y && (!best || *y < *best)) best = y;
    }
    return best;
  }

 private:
  std::vector<std::unique_ptr<IdStream>> inputs_;
};

// A null stream differs from an empty one: null makes open_node_query_stream try its next
// fallback, while an empty stream is a valid answer with no ids.
struct Opened {
  std::unique_ptr<IdStream> stream;  // null: no reader for this node
  bool scan = false;                 // label postings or a full scan
};

// Puts the cursors of all the labels into one merge, so a node carrying several of them still
// comes out once. An empty label list gives a stream without ids.
Result<std::unique_ptr<IdStream>> label_stream(const SourceList& sources, std::span<const LabelId> labels) {
  std::vector<NodeLabelCursor> all;
  for (LabelId l : labels) {
    auto scan = VS_TRY(open_node_label_scan(sources, l));
    all.insert(all.end(), scan.begin(), scan.end());
  }
  return std::unique_ptr<IdStream>(std::make_unique<PostingStream>(std::move(all)));
}

Result<std::vector<NodeId>> resolve_node_keys(const SourceList& sources, const NormalizedNodeQuery& q) {
  std::vector<NodeId> out;
  // Keys are looked up under one label. Without a single resolved label the list stays empty,
  // which opens as a stream matching nothing rather than as a missing reader.
  if (!q.single_label_id) return out;
  for (const std::string& key : q.keys) {
    auto r = VS_TRY(find_node_by_key(sources, *q.single_label_id, key));
    if (r) out.push_back(r->id);
  }
  // Ids arrive in key order, but ListStream needs them ascending; unique() also drops the repeat
  // when a key is listed twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Borrowed state for opening a plan. `reports` points into the result page, so that page must stay
// in place while nodes are being opened.
struct OpenContext {
  const ReadView* view = nullptr;
  const NormalizedNodeQuery* query = nullptr;
  std::optional<uint64_t> universe_count;
  std::vector<IndexHealthReport>* reports = nullptr;
};

// An index leaf read whole through the candidate readers, within its cap;
// null when the reader does not serve it.
Result<std::unique_ptr<IdStream>> index_leaf_stream(const OpenContext& cx, const NodePlanLeaf& leaf) {
  using M = NodeLeafMaterialization;
  // Carries the plan leaf over into the form the candidate readers take; the switch then adds the
  // payload and bounds that belong to its materialization.
  NodeCandidateLeaf c;
  c.estimate = leaf.estimate.count;
  c.estimate_basis = leaf.estimate.staleness;
  c.limit_widening_class = leaf.estimate.confidence;
  c.source_kind = leaf.source_kind;
  c.label_id = leaf.label;
  c.index_id = leaf.index_id;
  c.prop_key = leaf.prop_key;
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
    default: return std::unique_ptr<IdStream>();
  }
  NodeCandidateQuery cq;
  cq.limit = cx.query->limit;
  LeafCandidates read = VS_TRY(node_candidate_reader(*cx.view->sources, cq, cx.universe_count, c));
  // Taken over before the null check, so observations are kept even when the reader declines the
  // leaf and a fallback runs instead.
  for (IndexHealthReport& r : read.observations) cx.reports->push_back(std::move(r));
  if (!read.candidates) return std::unique_ptr<IdStream>();
  auto ids = std::make_shared<const std::vector<NodeId>>(std::move(*read.candidates));
  return std::unique_ptr<IdStream>(std::make_unique<ListStream>(std::move(ids)));
}

// Turns a plan node into a stream, recursively. The scan flag survives only from a label or
// full-scan leaf, directly or through BufferedIdSort; Intersect and Union report false, which
// keeps the fixed verification chunk.
Result<Opened> open_node(const OpenContext& cx, const NodePlanNode& n) {
  const ReadView& view = *cx.view;
  const NormalizedNodeQuery& q = *cx.query;
  const SourceList& sources = *view.sources;
  using Kind = NodePlanNode::Kind;
  using M = NodeLeafMaterialization;
  switch (n.kind) {
    case Kind::EmptyResult:
      return Opened{std::make_unique<ListStream>(std::make_shared<const std::vector<NodeId>>()), false};
    // Streams already yield ascending ids, so there is nothing left to sort here.
    case Kind::BufferedIdSort: return open_node(cx, n.children[0]);
    case Kind::Intersect: {
      std::vector<std::unique_ptr<IdStream>> inputs;
      for (const NodePlanNode& c : n.children) {
        Opened o = VS_TRY(open_node(cx, c));
        // An input without a reader can be left out: the intersection then lets more ids through,
        // and verification still tests them against the query.
        if (o.stream) inputs.push_back(std::move(o.stream));
      }
      if (inputs.empty()) return Opened{};
      if (inputs.size() == 1) return Opened{std::move(inputs[0]), false};
      return Opened{std::make_unique<IntersectStream>(std::move(inputs)), false};
    }
    case Kind::Union: {
      std::vector<std::unique_ptr<IdStream>> inputs;
      for (const NodePlanNode& c : n.children) {
        Opened o = VS_TRY(open_node(cx, c));
        // A union cannot skip a branch, because ids found only there would be lost without a
        // trace. One unreadable child makes the whole union unreadable.
        if (!o.stream) return Opened{};
        inputs.push_back(std::move(o.stream));
      }
      return Opened{std::make_unique<UnionStream>(std::move(inputs)), false};
    }
    case Kind::Leaf: break;
  }
  const NodePlanLeaf& leaf = n.leaf;
  switch (leaf.materialization) {
    case M::Ids: {
      // A missing list counts as empty here, unlike the compound leaves below, where it means
      // there is no reader and leads to a fallback.
      auto ids = leaf.ids ? leaf.ids : std::make_shared<const std::vector<NodeId>>();
      return Opened{std::make_unique<ListStream>(std::move(ids)), false};
    }
    case M::Keys: {
      auto ids = std::make_shared<const std::vector<NodeId>>(VS_TRY(resolve_node_keys(sources, q)));
      return Opened{std::make_unique<ListStream>(std::move(ids)), false};
    }
    case M::Label:
    case M::LabelScan: {
      LabelId one[1] = {leaf.label};
      return Opened{VS_TRY(label_stream(sources, one)), true};
    }
    case M::AnyLabel: return Opened{VS_TRY(label_stream(sources, leaf.labels.span())), true};
    case M::FullScan: {
      // Every node carries at least one label: the postings of every node
      // label token enumerate every node.
      std::vector<LabelId> labels;
      for (const auto& [name, id] : view.labels->node_by_name) labels.push_back(id);
      // The merge works with any label order; sorting fixes the order in which the scans are
      // opened.
      std::sort(labels.begin(), labels.end());
      return Opened{VS_TRY(label_stream(sources, labels)), true};
    }
    case M::CompoundEquality:
    case M::CompoundRange:
      // Read whole while planning.
      if (!leaf.ids) return Opened{};
      return Opened{std::make_unique<ListStream>(leaf.ids), false};
    default: return Opened{VS_TRY(index_leaf_stream(cx, leaf)), false};
  }
}

// Lower and upper id bounds (inclusive) from `after` and the IdRanges met
// through And nodes from the top; false when nothing can match.
bool narrow_node_id_window(const NodeFilter& f, NodeId& lo, NodeId& hi) {
  // Only And is descended, because each of its children binds every result. A range under Or or
  // Not does not, so it must not shrink the window.
  if (f.kind == NodeFilterKind::And) {
    for (const NodeFilter& c : f.children) {
      if (!narrow_node_id_window(c, lo, hi)) return false;
    }
    return true;
  }
  if (f.kind != NodeFilterKind::IdRange) return true;
  if (f.id_lower) {
    // No id lies above the greatest one, and `+ 1` would wrap to 0 and open the window fully. The
    // upper bound has the mirror case at 0.
    if (!f.lower_inclusive && *f.id_lower == kMax) return false;
    lo = std::max(lo, f.lower_inclusive ? *f.id_lower : *f.id_lower + 1);
  }
  if (f.id_upper) {
    if (!f.upper_inclusive && *f.id_upper == 0) return false;
    hi = std::min(hi, f.upper_inclusive ? *f.id_upper : *f.id_upper - 1);
  }
  // With a cursor after id 20, lo is 21; an inclusive upper bound of 20 then gives 21 <= 20,
  // false, and the query ends without opening a stream.
  return lo <= hi;
}

// Last resort when neither the plan nor its fallback leaf can be read: opens the best-scored
// driver leaf, or fails if the query offers none.
Result<Opened> open_universe(const OpenContext& cx) {
  std::vector<NodePlanNode> drivers = VS_TRY(driver_leaves(*cx.view, *cx.query, true));
  if (drivers.empty()) return std::unexpected(EngineError::invalid_operation(std::string(kUnanchoredNodeQuery)));
  sort_plan_nodes_by_score(drivers);
  return open_node(cx, drivers[0]);
}

}  // namespace

// Streams only propose candidates; verification decides which reach the page. Ids are visited in
// ascending order inside [lo, hi], and that order is what lets the last returned id serve as the
// cursor.
Result<NodeQueryPage> open_node_query_stream(const ReadView& view, const NormalizedNodeQuery& q,
                                             NodeQueryPlan plan, bool hydrate) {
  NodeQueryPage page;
  // Moved before the early returns, so planning reports reach the caller even with an empty page.
  page.index_health = std::move(plan.index_health);
  if (plan.root.kind == NodePlanNode::Kind::EmptyResult) return page;

  NodeId lo = 0;
  NodeId hi = kMax;
  if (q.after) {
    if (*q.after == kMax) return page;
    lo = *q.after + 1;
  }
  if (!narrow_node_id_window(q.filter, lo, hi)) return page;

  OpenContext cx{&view, &q, plan.universe_estimate ? plan.universe_estimate->count : std::nullopt,
                 &page.index_health};
  // Three attempts in order: the planned root, the planner's fallback leaf, then the best driver
  // leaf. Each runs only if the one before gave no stream.
  Opened opened = VS_TRY(open_node(cx, plan.root));
  if (!opened.stream && plan.fallback_leaf) opened = VS_TRY(open_node(cx, *plan.fallback_leaf));
  if (!opened.stream) opened = VS_TRY(open_universe(cx));
  if (!opened.stream) {
    return std::unexpected(EngineError::invalid_operation(std::string(kUnanchoredNodeQuery)));
  }

  const SourceList& sources = *view.sources;
  const bool limited = q.has_limit();
  // One id more than the limit shows whether another page exists: limit 10 looks for 11. The
  // greatest limit is kept as it is, since adding one would wrap to 0.
  const uint64_t target = limited ? (*q.limit == kMax ? kMax : *q.limit + 1) : kMax;
  uint64_t chunk = kVerifyChunk;
  if (opened.scan && limited) {
    uint64_t l1 = target == kMax ? kMax : target;
    // Limit 10 gives 11 x 4 = 44 ids per chunk; limit 2000 gives 8004, cut to 4096. The division
    // test comes first so that the multiplication cannot overflow.
    chunk = std::clamp<uint64_t>(l1 > kMax / 4 ? kMax : l1 * 4, 1, kMaxScanChunk);
  }
  VerifyInputs inputs = verify_inputs(sources, q);
  // Hydration keeps the records verification reads.
  std::vector<NodeRecord>* records = hydrate ? &page.records : nullptr;
  std::vector<NodeId> buffer;
  bool full = false;
  NodeId x = lo;
  while (!full) {
    auto y = VS_TRY(opened.stream->seek(x));
    if (!y || *y > hi) break;
    buffer.push_back(*y);
    if (buffer.size() >= chunk) {
      full = VS_TRY(verify_node_candidates(sources, q, inputs, buffer, target, page.ids, records));
      buffer.clear();
    }
    // Leaves before `*y + 1`, which would wrap to 0 when hi is the greatest id.
    if (*y == hi) break;
    x = *y + 1;
  }
  // Verifies the last, partly filled chunk; skipped when the target has already been met.
  if (!full && !buffer.empty()) {
    VS_TRY(verify_node_candidates(sources, q, inputs, buffer, target, page.ids, records));
  }

  // With limit 10, an eleventh id is cut off and the tenth becomes next_after, which the next
  // query passes as its exclusive `after`. Ten ids or fewer leave next_after unset, marking the
  // last page.
  if (limited && page.ids.size() > *q.limit) {
    page.ids.resize(*q.limit);
    if (page.records.size() > *q.limit) page.records.resize(*q.limit);
    page.next_after = page.ids.back();
  }
  return page;
}

namespace {

// Shared path of both entry points. `finish` runs while the read guard is held, so it may use the
// view, but its result must not refer to it.
template <typename Out, typename Fn>
Result<Out> run_node_query(DatabaseEngine& engine, const NodeQuery& query, bool hydrate, Fn finish) {
  std::vector<IndexHealthReport> reports;
  Out out;
  {
    ReadGuard guard = VS_TRY(begin_read(engine));
    const ReadView& view = guard.view();
    NormalizedNodeQuery q = VS_TRY(normalize_node_query(view, query));
    NodeQueryPlan plan = VS_TRY(plan_node_query(view, q));
    NodeQueryPage page = VS_TRY(open_node_query_stream(view, q, std::move(plan), hydrate));
    reports = std::move(page.index_health);
    out = VS_TRY(finish(view, std::move(page)));
  }
  // Outside the guard's scope, so reporting to the engine happens after the read has ended. A
  // failure in an earlier step returns before this point.
  for (IndexHealthReport& r : reports) report_index_health(engine, std::move(r));
  return out;
}

}  // namespace

Result<NodeIdPage> query_node_ids(DatabaseEngine& engine, const NodeQuery& query) {
  return run_node_query<NodeIdPage>(engine, query, false, [](const ReadView&, NodeQueryPage page) -> Result<NodeIdPage> {
    return NodeIdPage{std::move(page.ids), page.next_after};
  });
}

// Hydrates from the records kept during verification, so the views follow the order of the page's
// ids.
Result<NodeViewPage> query_nodes(DatabaseEngine& engine, const NodeQuery& query) {
  return run_node_query<NodeViewPage>(engine, query, true, [](const ReadView& view, NodeQueryPage page) -> Result<NodeViewPage> {
    const LabelCatalog& catalog = *view.labels;
    auto names = [&catalog](LabelId id) { return catalog.node_label_name(id); };
    NodeViewPage out;
    out.views.reserve(page.records.size());
    for (NodeRecord& r : page.records) out.views.push_back(VS_TRY(node_record_to_view(std::move(r), names)));
    out.next_cursor = page.next_after;
    return out;
  });
}

}  // namespace velstrand::query
