// Edge plan execution: the leaf readers behind each plan source, the
// materialized candidates of trees within their caps, streamed trees as
// seekable id streams with the id window of the cursor and the filter's
// top-level id ranges, the fallbacks, the record fetch of a page; then the
// engine entry points that run normalization, planning and execution on
// one read.
#include "query/exec/ids/edge_exec.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "engine/access/source_list.h"
#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_batch.h"
#include "engine/engine.h"
#include "engine/access/read_entries.h"
#include "query/exec/ids/edge_pagers.h"
#include "query/exec/ids/id_cursor.h"
#include "query/exec/ids/query_read.h"
#include "query/plan/edge_planner.h"

namespace velstrand::query {
namespace {

// A materialized Intersect stops reading index children once a list is this short.
constexpr size_t kIntersectShortList = 64;

using Kind = EdgePlanNode::Kind;

// What the readers of one run share. All but `universe` is held by reference, so the view, query,
// plan and cutoffs must outlive it. `universe` is the count of the plan's basic estimate, absent
// when the plan has none; the leaf reader and the cap of a Union take it into account.
struct Ctx {
  const ReadView& view;
  const SourceList& sources;
  const NormalizedEdgeQuery& q;
  const EdgeQueryPlan& plan;
  const EdgePruneCutoffs& cutoffs;
  std::optional<uint64_t> universe;
};

// The reader's access of each anchor, in EdgeAnchorTag order.
constexpr std::array kLeafAccess = {
    EdgeLeafAccess::ExplicitIds,      EdgeLeafAccess::Label,            EdgeLeafAccess::Triple,
    EdgeLeafAccess::FromEndpoints,    EdgeLeafAccess::ToEndpoints,      EdgeLeafAccess::AnyEndpoints,
    EdgeLeafAccess::WeightRange,      EdgeLeafAccess::UpdatedAtRange,   EdgeLeafAccess::ValidFromRange,
    EdgeLeafAccess::ValidToRange,     EdgeLeafAccess::PropertyEquality, EdgeLeafAccess::PropertyRange,
    EdgeLeafAccess::CompoundEquality, EdgeLeafAccess::CompoundRange,    EdgeLeafAccess::FallbackScan};
// candidate_leaf uses the tag's value as the index, so a tag added before Scan without an entry
// here stops the build. Only the size is checked: the order of the entries has to be kept in step
// with the enum by hand.
static_assert(kLeafAccess.size() == static_cast<size_t>(EdgeAnchorTag::Scan) + 1);

// The reader's form of a plan source; nothing for a compound source
// without its probes.
std::optional<EdgeCandidateLeaf> candidate_leaf(const EdgeLegalSource& s) {
  EdgeCandidateLeaf leaf;
  leaf.estimate = s.estimate.count;
  leaf.estimate_basis = s.estimate.basis;
  leaf.limit_widening_class = s.estimate.confidence;
  leaf.source_kind = s.kind;
  const EdgeSourceAnchor& a = s.anchor;
  if (a.label) {
    leaf.label_id = *a.label;
    leaf.has_label = true;
  }
  const auto tag = static_cast<size_t>(a.tag);
  leaf.access = tag < kLeafAccess.size() ? kLeafAccess[tag] : EdgeLeafAccess::ExplicitIds;
  switch (a.tag) {
    // A missing list becomes an empty one, so the leaf carries a non-null pointer here and for the
    // endpoints below.
    case EdgeAnchorTag::Ids: leaf.ids = a.ids ? a.ids : std::make_shared<const std::vector<EdgeId>>(); break;
    case EdgeAnchorTag::Triple:
      leaf.from_id = a.from;
      leaf.to_id = a.to;
      break;
    case EdgeAnchorTag::FromEndpoints:
    case EdgeAnchorTag::ToEndpoints:
    case EdgeAnchorTag::AnyEndpoints:
      leaf.endpoints = a.nodes ? a.nodes : std::make_shared<const std::vector<NodeId>>();
      leaf.endpoint_labels = a.edge_labels;
      break;
    case EdgeAnchorTag::WeightRange: leaf.weight_bounds = a.weight; break;
    case EdgeAnchorTag::UpdatedAtRange:
    case EdgeAnchorTag::ValidFromRange:
    case EdgeAnchorTag::ValidToRange: leaf.time_bounds = a.time; break;
    case EdgeAnchorTag::PropertyEquals:
      leaf.index_id = a.index_id;
      leaf.value_hashes = a.value_hashes;
      break;
    case EdgeAnchorTag::PropertyRange:
      leaf.index_id = a.index_id;
      leaf.lower = a.lower;
      leaf.upper = a.upper;
      break;
    case EdgeAnchorTag::CompoundEquality:
    case EdgeAnchorTag::CompoundRange:
      // leaf_list turns this into "not served", which sends the callers to another source.
      if (!a.compound) return std::nullopt;
      leaf.index_id = a.compound->index_id;
      leaf.declaration_kind = a.compound->declaration.kind;
      leaf.field_lookups = a.compound->field_lookups;
      break;
    default: break;  // Label and Scan read nothing more
  }
  return leaf;
}

// The difference between absent and empty ids matters to every caller: an empty list proves that
// there are no candidates, while an absent one says nothing about them and calls for a fallback.
// Reports are passed on in both cases.
struct Listed {
  std::optional<std::vector<EdgeId>> ids;  // absent: not served
  std::vector<IndexHealthReport> reports;
};

Result<Listed> leaf_list(const Ctx& c, const EdgeLegalSource& s) {
  Listed out;
  std::optional<EdgeCandidateLeaf> leaf = candidate_leaf(s);
  if (!leaf) return out;
  LeafCandidates got = VS_TRY(edge_candidate_reader(c.sources, c.q.limit, c.universe, *leaf));
  out.ids = std::move(got.candidates);
  out.reports = std::move(got.observations);
  return out;
}

void append_reports(std::vector<IndexHealthReport>& to, std::vector<IndexHealthReport> from) {
  for (IndexHealthReport& r : from) to.push_back(std::move(r));
}

// Needs at least one list, and each list ascending, as std::set_intersection requires. Starting
// with the shortest keeps the working list small: sizes 5000, 3 and 200 are met in the order 3,
// 200, 5000, and the loop stops once nothing is left.
std::vector<EdgeId> intersect_lists(std::vector<std::vector<EdgeId>> lists) {
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<EdgeId> acc = std::move(lists[0]);
  for (size_t i = 1; i < lists.size() && !acc.empty(); ++i) {
    std::vector<EdgeId> next;
    std::set_intersection(acc.begin(), acc.end(), lists[i].begin(), lists[i].end(), std::back_inserter(next));
    acc = std::move(next);
  }
  return acc;
}

// Sorts after joining, so the inputs may come in any order and overlap: {2, 5} and {1, 5} give {1,
// 2, 5}.
std::vector<EdgeId> merge_lists(const std::vector<std::vector<EdgeId>>& lists) {
  std::vector<EdgeId> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Tells whether an Intersect may leave this child unread. Explicit ids, a full scan and an empty
// result answer false: the last must be read because it empties the whole intersection.
bool all_index_leaves(const EdgePlanNode& n) {
  switch (n.kind) {
    case Kind::EmptyResult: return false;
    case Kind::Source:
      return n.source.kind != EdgeLegalSourceKind::ExplicitEdgeIds &&
             n.source.kind != EdgeLegalSourceKind::FallbackFullEdgeScan;
    default:
      return std::all_of(n.inputs.begin(), n.inputs.end(), all_index_leaves);
  }
}

// Peels off nested sort nodes, since the lists and cursors built here are already in id order. A
// sort node without inputs is returned itself, and materialize treats it as an empty result.
const EdgePlanNode& look_through(const EdgePlanNode& n) {
  const EdgePlanNode* p = &n;
  while (p->kind == Kind::BufferedIdSort && !p->inputs.empty()) p = &p->inputs[0];
  return *p;
}

Result<Listed> materialize(const Ctx& c, const EdgePlanNode& node) {
  const EdgePlanNode& n = look_through(node);
  Listed out;
  switch (n.kind) {
    case Kind::EmptyResult:
    case Kind::BufferedIdSort: out.ids.emplace(); return out;
    case Kind::Source: return leaf_list(c, n.source);
    case Kind::Intersect: {
      std::vector<std::vector<EdgeId>> lists;
      size_t shortest = std::numeric_limits<size_t>::max();
      for (const EdgePlanNode& child : n.inputs) {
        // Leaving a child out only widens the list, and the extra ids fall out when the candidates
        // are verified against the query. With lists of 5000 and 40 ids in hand, `shortest` is 40,
        // so a further index child costs more to read than it saves in checks.
        if (!lists.empty() && shortest <= kIntersectShortList && all_index_leaves(child)) continue;
        Listed got = VS_TRY(materialize(c, child));
        append_reports(out.reports, std::move(got.reports));
        // A child that is not served is left out for the same reason. If no child is served, ids
        // stays absent and the caller falls back.
        if (!got.ids) continue;
        // One empty child settles the intersection, so the remaining children are not read; the
        // reports collected so far are kept.
        if (got.ids->empty()) {
          out.ids.emplace();
          return out;
        }
        shortest = std::min(shortest, got.ids->size());
        lists.push_back(std::move(*got.ids));
      }
      if (!lists.empty()) out.ids = intersect_lists(std::move(lists));
      return out;
    }
    case Kind::Union: {
      // The usual cap is raised to the estimate only when all leaves are value indexes and the
      // universe is unknown or larger than the estimate; otherwise reading the universe would be
      // no worse. The base is then doubled within the maximum. If the usual and maximum caps were
      // 100 and 1000, an estimate of 300 would give 600, and one of 800 would give 1000.
      uint64_t base = kEdgeCandidateCap;
      EdgeCandidateEstimate est = estimate_edge_plan_candidates(n);
      if (est.count && edge_plan_all_value_index_leaves(n) && (!c.universe || *c.universe > *est.count)) {
        base = std::max(kEdgeCandidateCap, std::min(*est.count, kEdgeMaxCandidateCap));
      }
      uint64_t cap = std::min(base * 2, kEdgeMaxCandidateCap);
      std::vector<std::vector<EdgeId>> lists;
      uint64_t total = 0;
      bool ok = true;
      for (const EdgePlanNode& child : n.inputs) {
        Listed got = VS_TRY(materialize(c, child));
        append_reports(out.reports, std::move(got.reports));
        // Unlike an Intersect, a Union cannot do without a child: the ids found only there would
        // be lost. One unserved child leaves the whole Union unserved.
        if (!got.ids) {
          ok = false;
          break;
        }
        // Counts repeats across children, so it can pass the cap although the merged list would
        // fit. This bounds the memory used and stops before further children are read.
        total += got.ids->size();
        if (total > cap) {
          ok = false;
          break;
        }
        lists.push_back(std::move(*got.ids));
      }
      if (ok) {
        std::vector<EdgeId> merged = merge_lists(lists);
        if (merged.size() <= cap) out.ids = std::move(merged);
      }
      return out;
    }
  }
  return out;
}

// Declared ahead because read_leaf_page ends in it.
Result<EdgeQueryPage> read_universe_page(const Ctx& c);

// Every tag other than the two one-sided ones gives Both, so callers must have checked that the
// tag is an endpoint tag.
EdgeDirection adjacency_direction(EdgeAnchorTag tag) {
  if (tag == EdgeAnchorTag::FromEndpoints) return EdgeDirection::Outgoing;
  if (tag == EdgeAnchorTag::ToEndpoints) return EdgeDirection::Incoming;
  return EdgeDirection::Both;
}

// Pages straight from the adjacency lists in place of collecting all candidates first.
// Verification goes in as a callback, so the reader can turn batches of ids into accepted records
// as it walks.
Result<EdgeQueryPage> read_adjacency_page(const Ctx& c, const EdgeLegalSource& s) {
  EdgeAdjacencyRequest req;
  req.endpoints = s.anchor.nodes ? s.anchor.nodes : std::make_shared<const std::vector<NodeId>>();
  req.direction = adjacency_direction(s.anchor.tag);
  req.labels = s.anchor.edge_labels;
  req.limit = c.q.has_limit() ? c.q.limit : std::nullopt;
  req.after = c.q.after;
  const SourceList& sources = c.sources;
  const NormalizedEdgeQuery& q = c.q;
  const EdgePruneCutoffs& cutoffs = c.cutoffs;
  // Captures locals by reference and so must not be kept beyond the call below.
  EdgeBatchVerifier verify = [&](std::span<const EdgeId> batch, VisibilityCache& cache,
                                 std::vector<EdgeMetadataRecord>& out, uint64_t target) -> Result<bool> {
    return verify_edge_candidates(sources, batch, q, cutoffs, cache, out, target);
  };
  EdgeAdjacencyPage got = VS_TRY(edge_adjacency_candidates(sources, req, verify));
  EdgeQueryPage page;
  page.rows = std::move(got.records);
  // The position is passed on only when the reader says that more follows, so a last page does not
  // point to another one.
  page.next_after = got.has_more ? got.next_after : std::nullopt;
  cut_edge_page(q, page);
  return page;
}

// Labels, scans and endpoints have paged readers of their own; other anchors are listed in full
// and then verified. `other` is the source to try when the list is not served.
Result<EdgeQueryPage> read_leaf_page(const Ctx& c, const EdgeLegalSource& s, const EdgeLegalSource* other) {
  switch (s.anchor.tag) {
    case EdgeAnchorTag::Label:
      if (s.anchor.label) return read_edge_label_page(c.sources, *s.anchor.label, c.q, c.cutoffs);
      break;
    case EdgeAnchorTag::Scan: return read_edge_scan_page(c.sources, c.q, c.cutoffs);
    case EdgeAnchorTag::FromEndpoints:
    case EdgeAnchorTag::ToEndpoints:
    case EdgeAnchorTag::AnyEndpoints: return read_adjacency_page(c, s);
    default: break;
  }
  Listed got = VS_TRY(leaf_list(c, s));
  if (got.ids) {
    EdgeQueryPage page = VS_TRY(page_edge_candidates(c.sources, *got.ids, c.q, c.cutoffs));
    page.index_health = std::move(got.reports);
    return page;
  }
  // The second try passes no further alternative, so the chain is at most this source, then
  // `other`, then the query's universe. The reports of the failed try come before those of the
  // page that replaces it.
  EdgeQueryPage page = other ? VS_TRY(read_leaf_page(c, *other, nullptr)) : VS_TRY(read_universe_page(c));
  std::vector<IndexHealthReport> reports = std::move(got.reports);
  append_reports(reports, std::move(page.index_health));
  page.index_health = std::move(reports);
  return page;
}

// The query's own universe: its ids, its label, a metadata scan or the
// allowed full scan, the cheapest first.
Result<EdgeQueryPage> read_universe_page(const Ctx& c) {
  if (!c.q.ids.empty()) return page_edge_candidates(c.sources, c.q.ids, c.q, c.cutoffs);
  if (c.q.label_id) return read_edge_label_page(c.sources, *c.q.label_id, c.q, c.cutoffs);
  // A metadata range in the filter permits the scan even without allow_full_scan. With no ids,
  // label, range or permission the query is refused, so an unbounded read does not start unasked.
  if (edge_filter_has_metadata_range(c.q.filter) || c.q.allow_full_scan) {
    return read_edge_scan_page(c.sources, c.q, c.cutoffs);
  }
  return std::unexpected(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredEdgePlan)));
}

// The last resort once the plan's own tree was not served or could not be streamed.
Result<EdgeQueryPage> read_fallback_page(const Ctx& c) {
  if (c.plan.best_basic_source) return read_leaf_page(c, *c.plan.best_basic_source, nullptr);
  return read_universe_page(c);
}

// --- streaming ---

struct StreamOutcome {
  // Stream is the only outcome that carries a cursor. Skipped means that this input cannot take
  // part, which an Intersect root can live with; NotStreamable makes such a root give up streaming
  // altogether. It is the default, so a bare early return in open_stream means NotStreamable.
  enum class Tag : uint8_t { Stream, Skipped, NotStreamable };
  Tag tag = Tag::NotStreamable;
  std::unique_ptr<IdCursor> stream;
  std::vector<IndexHealthReport> reports;
};

Result<StreamOutcome> open_stream(const Ctx& c, const EdgePlanNode& node) {
  StreamOutcome out;
  switch (node.kind) {
    case Kind::EmptyResult:
      out.tag = StreamOutcome::Tag::Stream;
      // An empty cursor, not Skipped: it has to take part so that it ends an intersection at once.
      out.stream = std::make_unique<SortedIdCursor>(std::vector<EdgeId>{});
      return out;
    // Only an Intersect at the root is streamed, by run_streamed. One below a Union makes that
    // Union Skipped.
    case Kind::Intersect: return out;
    case Kind::BufferedIdSort:
    case Kind::Source: {
      const EdgePlanNode& n = look_through(node);
      if (n.kind != Kind::Source) return out;
      const EdgeLegalSource& s = n.source;
      if (s.anchor.tag == EdgeAnchorTag::Label && s.anchor.label) {
        out.tag = StreamOutcome::Tag::Stream;
        out.stream = std::make_unique<MergedIdCursor>(VS_TRY(open_edge_label_merge(c.sources, *s.anchor.label)));
        return out;
      }
      if (s.anchor.tag == EdgeAnchorTag::Scan || s.anchor.tag == EdgeAnchorTag::CompoundEquality ||
          s.anchor.tag == EdgeAnchorTag::CompoundRange) {
        return out;
      }
      bool adjacency = s.anchor.tag == EdgeAnchorTag::FromEndpoints || s.anchor.tag == EdgeAnchorTag::ToEndpoints ||
                       s.anchor.tag == EdgeAnchorTag::AnyEndpoints;
      if (adjacency) {
        const auto& labels = s.anchor.edge_labels;
        // No label filter or a single label goes on to the streams, two or more are refused, and
        // an empty label list matches nothing and gives an empty cursor.
        if (labels && labels->size() >= 2) return out;
        out.tag = StreamOutcome::Tag::Stream;
        if (labels && labels->empty()) {
          out.stream = std::make_unique<SortedIdCursor>(std::vector<EdgeId>{});
          return out;
        }
        std::vector<NodeId> nodes = s.anchor.nodes ? *s.anchor.nodes : std::vector<NodeId>{};
        // A repeated node would open the same adjacency streams twice.
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        // The filter only points into `owned`, so the cursor is given the vector along with the
        // streams. Moving a vector keeps its buffer, so the span still points at the labels.
        std::vector<LabelId> owned = labels ? *labels : std::vector<LabelId>{};
        AdjacencyLabelFilter filter;
        if (labels) filter = std::span<const LabelId>(owned);
        auto streams = VS_TRY(open_adjacency_edge_streams(c.sources, nodes, adjacency_direction(s.anchor.tag),
                                                          filter, std::nullopt));
        out.stream = std::make_unique<AdjacencyIdCursor>(std::move(streams), std::move(owned));
        return out;
      }
      // The remaining anchors have no lazy form here: their ids are read in full and wrapped in a
      // cursor.
      Listed got = VS_TRY(leaf_list(c, s));
      out.reports = std::move(got.reports);
      if (!got.ids) {
        out.tag = StreamOutcome::Tag::Skipped;
        return out;
      }
      out.tag = StreamOutcome::Tag::Stream;
      out.stream = std::make_unique<SortedIdCursor>(std::move(*got.ids));
      return out;
    }
    case Kind::Union: {
      std::vector<std::unique_ptr<IdCursor>> in;
      for (const EdgePlanNode& child : node.inputs) {
        StreamOutcome o = VS_TRY(open_stream(c, child));
        append_reports(out.reports, std::move(o.reports));
        // Leaving out just this child would lose its ids, so the whole Union is given up.
        // NotStreamable becomes Skipped here, which lets an Intersect root go on with its other
        // inputs.
        if (o.tag != StreamOutcome::Tag::Stream) {
          out.tag = StreamOutcome::Tag::Skipped;
          return out;
        }
        in.push_back(std::move(o.stream));
      }
      out.tag = StreamOutcome::Tag::Stream;
      out.stream = std::make_unique<UnionCursor>(std::move(in));
      return out;
    }
  }
  return out;
}

// Raises lo and lowers hi by the IdRange leaves reached through And from
// the top; false when the window is empty.
bool narrow_window(const EdgeFilter& f, uint64_t& lo, uint64_t& hi) {
  if (f.kind == FilterKind::And) {
    for (const EdgeFilter& child : f.children) {
      if (!narrow_window(child, lo, hi)) return false;
    }
    return lo <= hi;
  }
  // Other kinds leave the window as it is; they are left to verification.
  if (f.kind != FilterKind::IdRange) return lo <= hi;
  if (f.id_lower) {
    if (f.lower_inclusive) {
      lo = std::max(lo, *f.id_lower);
    } else {
      // Exclusive bounds are turned into inclusive ones: id > 10 raises lo to 11. Nothing lies
      // above UINT64_MAX, and adding one would wrap to 0 and open the window again.
      if (*f.id_lower == UINT64_MAX) return false;
      lo = std::max(lo, *f.id_lower + 1);
    }
  }
  if (f.id_upper) {
    if (f.upper_inclusive) {
      hi = std::min(hi, *f.id_upper);
    } else {
      // The mirror case: id < 10 lowers hi to 9, while id < 0 matches nothing and would wrap to
      // UINT64_MAX.
      if (*f.id_upper == 0) return false;
      hi = std::min(hi, *f.id_upper - 1);
    }
  }
  return lo <= hi;
}

// Nothing when the plan cannot be streamed (the caller falls back).
Result<std::optional<EdgeQueryPage>> run_streamed(const Ctx& c) {
  EdgeQueryPage page;
  // `after` is exclusive, so no id can follow the largest one, and adding one below would wrap.
  // The answer is an empty page, not "nothing", because the caller must not fall back.
  if (c.q.after && *c.q.after == UINT64_MAX) return std::optional<EdgeQueryPage>(std::move(page));
  uint64_t lo = c.q.after ? *c.q.after + 1 : 0;
  uint64_t hi = UINT64_MAX;
  if (!narrow_window(c.q.filter, lo, hi)) return std::optional<EdgeQueryPage>(std::move(page));

  std::vector<std::unique_ptr<IdCursor>> inputs;
  const EdgePlanNode& root = c.plan.root;
  if (root.kind == Kind::Intersect) {
    for (const EdgePlanNode& child : root.inputs) {
      StreamOutcome o = VS_TRY(open_stream(c, child));
      append_reports(page.index_health, std::move(o.reports));
      if (o.tag == StreamOutcome::Tag::NotStreamable) return std::optional<EdgeQueryPage>();
      if (o.tag == StreamOutcome::Tag::Stream) inputs.push_back(std::move(o.stream));
    }
  } else {
    StreamOutcome o = VS_TRY(open_stream(c, root));
    append_reports(page.index_health, std::move(o.reports));
    if (o.tag == StreamOutcome::Tag::Stream) inputs.push_back(std::move(o.stream));
  }
  // Every input was skipped, or the root itself cannot be streamed. The loop below relies on
  // inputs[0].
  if (inputs.empty()) return std::optional<EdgeQueryPage>();

  uint64_t target = edge_page_target(c.q);
  VisibilityCache cache;
  std::vector<EdgeId> buffer;
  bool full = false;
  uint64_t x = lo;
  // Moves all cursors to their next common id; x never goes down. With {3, 8, 12} and {5, 8, 20}
  // from 0, the first finds 3 and the second 5, so x becomes 5; then both find 8, which is
  // buffered. From 9 they find 12 and 20, x becomes 20, the first cursor has ended, and so has the
  // loop.
  while (!full) {
    auto y = VS_TRY(inputs[0]->seek(x));
    if (!y || *y > hi) break;
    bool agreed = true;
    for (size_t i = 1; i < inputs.size(); ++i) {
      auto z = VS_TRY(inputs[i]->seek(*y));
      // One exhausted input means no further common id. Clearing y carries that out of the inner
      // loop.
      if (!z) {
        y.reset();
        break;
      }
      if (*z != *y) {
        x = *z;
        agreed = false;
        break;
      }
    }
    if (!y) break;
    if (!agreed) continue;
    buffer.push_back(*y);
    // Ids are verified in chunks with one visibility cache for the whole run; `full` ends the walk
    // once verification reports that the page has its rows.
    if (buffer.size() >= kEdgeVerifyChunk) {
      full = VS_TRY(verify_edge_candidates(c.sources, buffer, c.q, c.cutoffs, cache, page.rows, target));
      buffer.clear();
    }
    // hi may be UINT64_MAX, where the step to the next id would wrap to 0 and start over.
    if (*y == hi) break;
    x = *y + 1;
  }
  // The walk can end with a part-filled chunk. Once the page is full there is nothing left to
  // verify.
  if (!full && !buffer.empty()) {
    VS_TRY(verify_edge_candidates(c.sources, buffer, c.q, c.cutoffs, cache, page.rows, target));
  }
  cut_edge_page(c.q, page);
  return std::optional<EdgeQueryPage>(std::move(page));
}

// Keeps the reports in the order they arose: those of planning or of a failed try first, then the
// page's own.
void prepend_reports(std::vector<IndexHealthReport> first, EdgeQueryPage& page) {
  append_reports(first, std::move(page.index_health));
  page.index_health = std::move(first);
}

}  // namespace

// Runs the plan in one of three ways: a single source as a page, a tree as a materialized list, or
// a streamed tree. A tree that yields no list or stream drops to the fallback page. The plan is
// taken by value and must stay in place while `c` refers to it.
Result<EdgeQueryPage> open_edge_query_stream(const ReadView& view, const NormalizedEdgeQuery& query,
                                             EdgeQueryPlan plan, const EdgePruneCutoffs& cutoffs) {
  std::optional<uint64_t> universe;
  if (plan.basic_estimate) universe = plan.basic_estimate->count;
  Ctx c{view, *view.sources, query, plan, cutoffs, universe};
  std::vector<IndexHealthReport> plan_reports = plan.index_observations;
  if (!plan.streamed) {
    if (plan.root.kind == Kind::Source) {
      // A single source handles its own fallback inside read_leaf_page and so always returns here.
      const EdgeLegalSource* other = plan.best_basic_source ? &*plan.best_basic_source : nullptr;
      EdgeQueryPage page = VS_TRY(read_leaf_page(c, plan.root.source, other));
      prepend_reports(std::move(plan_reports), page);
      return page;
    }
    Listed got = VS_TRY(materialize(c, plan.root));
    // Added before the outcome is known, so the reports of a tree that was not served still reach
    // the fallback page.
    append_reports(plan_reports, std::move(got.reports));
    if (got.ids) {
      EdgeQueryPage page = VS_TRY(page_edge_candidates(c.sources, *got.ids, query, cutoffs));
      prepend_reports(std::move(plan_reports), page);
      return page;
    }
  } else {
    std::optional<EdgeQueryPage> page = VS_TRY(run_streamed(c));
    if (page) {
      prepend_reports(std::move(plan_reports), *page);
      return std::move(*page);
    }
  }
  EdgeQueryPage page = VS_TRY(read_fallback_page(c));
  prepend_reports(std::move(plan_reports), page);
  return page;
}

Result<EdgeQueryResult> execute_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                           EdgeQueryPlan plan, bool with_records, const EdgePruneCutoffs& cutoffs) {
  EdgeQueryPage page = VS_TRY(open_edge_query_stream(view, query, std::move(plan), cutoffs));
  EdgeQueryResult out;
  out.next_after = page.next_after;
  out.ids.reserve(page.rows.size());
  for (const EdgeMetadataRecord& r : page.rows) out.ids.push_back(r.id);
  out.index_health = std::move(page.index_health);
  if (!with_records || out.ids.empty()) return out;
  auto records = VS_TRY(get_edges_batch(*view.sources, out.ids));
  // An id without a record is passed over, so `records` can be shorter than `ids`; next_after
  // still comes from the page of ids.
  for (auto& r : records) {
    if (r) out.records.push_back(std::move(*r));
  }
  return out;
}

// Returns candidates of the plan before any verification, so they may include edges that the query
// would reject. Absent ids mean either that the plan was not served or that more than `limit` were
// found; the limit is applied after the list is built and does not shorten the work.
Result<EdgePlanProbe> probe_edge_plan_candidates(const ReadView& view, const NormalizedEdgeQuery& query,
                                                 const EdgeQueryPlan& plan, uint64_t limit) {
  std::optional<uint64_t> universe;
  if (plan.basic_estimate) universe = plan.basic_estimate->count;
  const EdgePruneCutoffs unused;  // nothing is verified
  const Ctx c{view, *view.sources, query, plan, unused, universe};
  EdgePlanProbe out;
  out.followups = plan.index_observations;
  Listed got = VS_TRY(materialize(c, plan.root));
  append_reports(out.followups, std::move(got.reports));
  if (got.ids && got.ids->size() <= limit) out.ids = std::move(got.ids);
  return out;
}

// No policies means no cutoffs at all. Otherwise the clock is read once here, so all rows of a
// read are judged against the same moment.
EdgePruneCutoffs edge_query_prune_cutoffs(const ReadView& view) {
  const auto* policies = prune_policies(*view.sources);
  if (policies == nullptr || policies->empty()) return std::nullopt;
  return compile_prune_cutoffs(*policies, prune_now_millis());
}

namespace {

// The query's first page, with its records or without.
auto edge_query_page(const EdgeQuery& query, bool with_records) {
  // The query is captured by reference, so the returned function must run while the caller's query
  // is alive. Normalizing, planning, cutoffs and execution all use the one view it is given.
  return [&query, with_records](const ReadView& view) -> Result<EdgeQueryResult> {
    NormalizedEdgeQuery q = VS_TRY(normalize_edge_query(view, query));
    EdgeQueryPlan plan = VS_TRY(plan_edge_query(view, q, true));
    EdgePruneCutoffs cutoffs = edge_query_prune_cutoffs(view);
    return execute_edge_query(view, q, std::move(plan), with_records, cutoffs);
  };
}

}  // namespace

Result<EdgeIdPage> query_edge_ids(DatabaseEngine& engine, const EdgeQuery& query) {
  // Asks for no records, which saves the batch fetch in execute_edge_query.
  return run_query_page<EdgeIdPage>(engine, edge_query_page(query, false), id_page_of<EdgeIdPage, EdgeQueryResult>);
}

Result<EdgeViewPage> query_edges(DatabaseEngine& engine, const EdgeQuery& query) {
  return run_query_page<EdgeViewPage>(engine, edge_query_page(query, true), [](const ReadView& view, EdgeQueryResult r) {
    // The names come from the catalog of the same view that served the edges, and are looked up
    // while that view is still open.
    const LabelCatalog& catalog = *view.labels;
    auto names = [&catalog](LabelId id) { return catalog.edge_label_name(id); };
    return view_page_of<EdgeViewPage>(r.records, r.next_after,
                                      [&names](EdgeRecord rec) { return edge_record_to_view(std::move(rec), names); });
  });
}

}  // namespace velstrand::query
