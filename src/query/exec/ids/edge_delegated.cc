// The delegated edge readers: for each bucket and label branch, build the
// edge query, plan it as the step states it, open its stream on a copy that
// also demands validity at the read time, and merge the verified rows into
// one run, checking the frontier cap after every merge.
#include "query/exec/ids/edge_delegated.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "query/plan/edge_planner.h"

namespace velstrand::query {
namespace {

// Works on a copy and sorts it first, because std::unique drops only neighbouring repeats: {7, 3,
// 7} becomes {3, 7}.
std::vector<NodeId> sorted_unique_nodes(std::span<const NodeId> ids) {
  std::vector<NodeId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Modes are appended once per query, so two streamed plans and an eager one end up as "eager",
// "streamed".
void sort_delegated_texts(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// One group of bound endpoints. The buckets built below fill one id list at most, and "unbound"
// fills none. The name is a view, so it must refer to text that outlives the bucket, such as the
// literals used here.
struct DelegatedBucket {
  std::string_view name;
  std::vector<NodeId> from_ids;
  std::vector<NodeId> to_ids;
  std::vector<NodeId> endpoint_ids;
};

// One query per bucket and branch. `unanchored` turns an InvalidOperation
// of planning into the no-legal-source answer.
Result<std::optional<DelegatedEdgeQueryRead>> run_buckets(const ReadView& view, uint64_t max_frontier,
                                                          bool allow_full_scan, const ResolvedEdgePattern& step,
                                                          std::span<const DelegatedBucket> buckets, bool unanchored,
                                                          int64_t at_epoch, const EdgePruneCutoffs& cutoffs,
                                                          uint64_t& frontier_peak, bool texts,
                                                          const std::optional<GraphRowCapContext>& cap_context) {
  // Each bucket runs once per branch: two buckets and three label ids make six queries, while
  // label_branches stays 3.
  const std::vector<std::optional<LabelId>> branches = edge_label_branches(step);
  const NormalizedEdgeFilter stream_filter = VS_TRY(with_valid_at_filter(step.filter, at_epoch));
  DelegatedEdgeQueryRead out;
  DelegatedEdgeDescription& told = out.description;
  told.label_branches = branches.size();
  for (const DelegatedBucket& bucket : buckets) {
    told.buckets.emplace_back(bucket.name);
    for (const std::optional<LabelId>& label : branches) {
      NormalizedEdgeQuery q = delegated_branch_query(step, label, max_frontier, allow_full_scan);
      // The unbound read anchors on the step's explicit ids; its bucket has no endpoint lists to
      // copy.
      if (unanchored) {
        q.ids = step.edge_ids;
      } else {
        q.from_ids = bucket.from_ids;
        q.to_ids = bucket.to_ids;
        q.endpoint_ids = bucket.endpoint_ids;
      }
      Result<EdgeQueryPlan> plan = plan_edge_query(view, q);
      if (!plan) {
        // Only a planning refusal is turned into "nothing"; a failing stream or cap check is still
        // an error. Whatever earlier branches had read is dropped along with it.
        if (unanchored && plan.error().is(EngineErrorKind::InvalidOperation)) {
          return std::optional<DelegatedEdgeQueryRead>();
        }
        return Err(std::move(plan).error());
      }
      told.queries += 1;
      // The root is copied and the mode read before the plan is moved into the stream call.
      if (texts) {
        told.drivers.push_back(plan->root);
        told.planned_modes.emplace_back(plan->streamed ? "streamed" : "eager");
        for (PlanWarning w : plan->warnings) told.planned_warnings.emplace_back(plan_warning_code(w));
      }
      // Swapped in only after planning, so the plan and its description rest on the step's own
      // filter while the rows are also checked against at_epoch.
      q.filter = stream_filter;
      EdgeQueryPage page = VS_TRY(open_edge_query_stream(view, q, std::move(*plan), cutoffs));
      for (IndexHealthReport& r : page.index_health) out.followups.push_back(std::move(r));
      // An edge between two bound nodes can turn up in more than one bucket. Merging by id before
      // the cap check makes it count once: {1, 2} and {2, 3} count as three.
      out.run = merge_edge_candidate_runs(std::move(out.run), std::move(page.rows));
      VS_TRY(check_frontier_cap(frontier_peak, out.run.size(), max_frontier, cap_context));
    }
  }
  sort_delegated_texts(told.planned_modes);
  sort_delegated_texts(told.planned_warnings);
  return std::optional<DelegatedEdgeQueryRead>(std::move(out));
}

}  // namespace

// Absent label ids give one branch without a label, so a query still runs. A present but empty
// list gives no branch, hence no query and an empty run.
std::vector<std::optional<LabelId>> edge_label_branches(const ResolvedEdgePattern& step) {
  std::vector<std::optional<LabelId>> out;
  if (!step.label_ids) {
    out.push_back(std::nullopt);
  } else {
    out.assign(step.label_ids->begin(), step.label_ids->end());
  }
  return out;
}

NormalizedEdgeQuery delegated_branch_query(const ResolvedEdgePattern& step, std::optional<LabelId> label,
                                           uint64_t max_frontier, bool allow_full_scan) {
  NormalizedEdgeQuery q;
  // With a cap of 100 the query may return 101 ids; the extra one is what lets the cap check
  // notice an overflow.
  q.limit = frontier_read_limit(max_frontier);
  q.filter = step.filter;
  q.label_id = label;
  q.allow_full_scan = allow_full_scan;
  return q;
}

void append_delegated_description(DelegatedEdgeDescription& to, DelegatedEdgeDescription from) {
  for (std::string& b : from.buckets) to.buckets.push_back(std::move(b));
  // Both reads belong to one step, so the larger branch count is kept while the queries add up:
  // reads of 3 branches with 6 and 3 queries give 3 branches and 9 queries.
  to.label_branches = std::max(to.label_branches, from.label_branches);
  to.queries += from.queries;
  for (EdgePlanNode& d : from.drivers) to.drivers.push_back(std::move(d));
  for (std::string& m : from.planned_modes) to.planned_modes.push_back(std::move(m));
  for (std::string& w : from.planned_warnings) to.planned_warnings.push_back(std::move(w));
  sort_delegated_texts(to.planned_modes);
  sort_delegated_texts(to.planned_warnings);
}

Result<DelegatedEdgeQueryRead> run_endpoint_anchored_edge_queries(
    const ReadView& view, uint64_t max_frontier, bool allow_full_scan, const ResolvedEdgePattern& step,
    std::span<const NodeId> outgoing_ids, std::span<const NodeId> incoming_ids, std::span<const NodeId> both_ids,
    int64_t at_epoch, const EdgePruneCutoffs& cutoffs, uint64_t& frontier_peak, bool texts,
    const std::optional<GraphRowCapContext>& cap_context) {
  std::vector<DelegatedBucket> buckets;
  // The three lists are positional: from_ids, to_ids, endpoint_ids. If all inputs are empty there
  // is no bucket, and the read succeeds with an empty run and no queries.
  if (!outgoing_ids.empty()) buckets.push_back({"outgoing", sorted_unique_nodes(outgoing_ids), {}, {}});
  if (!incoming_ids.empty()) buckets.push_back({"incoming", {}, sorted_unique_nodes(incoming_ids), {}});
  if (!both_ids.empty()) buckets.push_back({"both", {}, {}, sorted_unique_nodes(both_ids)});
  std::optional<DelegatedEdgeQueryRead> read =
      VS_TRY(run_buckets(view, max_frontier, allow_full_scan, step, buckets, false, at_epoch, cutoffs,
                         frontier_peak, texts, cap_context));
  if (!read) return DelegatedEdgeQueryRead{};  // not reached: anchored planning fails loudly
  return std::move(*read);
}

Result<std::optional<DelegatedEdgeQueryRead>> run_delegated_edge_query(
    const ReadView& view, uint64_t max_frontier, bool allow_full_scan, const ResolvedEdgePattern& step,
    int64_t at_epoch, const EdgePruneCutoffs& cutoffs, uint64_t& frontier_peak, bool texts,
    const std::optional<GraphRowCapContext>& cap_context) {
  // The single bucket makes the loop run once per branch. The span over this local is good for the
  // whole call, which finishes before the bucket goes away.
  const DelegatedBucket unbound{"unbound", {}, {}, {}};
  return run_buckets(view, max_frontier, allow_full_scan, step, std::span(&unbound, 1), true, at_epoch, cutoffs,
                     frontier_peak, texts, cap_context);
}

// Both runs must be ascending by id with no repeats of their own; the result then is too. For
// example {1, 4} and {4, 9} give {1, 4, 9}, with 4 taken from `first`.
std::vector<EdgeCandidate> merge_edge_candidate_runs(std::vector<EdgeCandidate> first,
                                                     std::vector<EdgeCandidate> second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  std::vector<EdgeCandidate> out;
  out.reserve(first.size() + second.size());
  size_t i = 0;
  size_t j = 0;
  while (i < first.size() && j < second.size()) {
    if (first[i].id < second[j].id) {
      out.push_back(first[i++]);
    } else if (second[j].id < first[i].id) {
      out.push_back(second[j++]);
    } else {
      // Both positions move on, otherwise the second record of the same id would be appended
      // later.
      out.push_back(first[i++]);
      ++j;
    }
  }
  // The loop ends when one side is used up, so at most one of these two inserts adds anything.
  out.insert(out.end(), first.begin() + i, first.end());
  out.insert(out.end(), second.begin() + j, second.end());
  return out;
}

Result<NormalizedEdgeFilter> with_valid_at_filter(const NormalizedEdgeFilter& filter, int64_t at_epoch) {
  // Nothing can match this filter, so a time condition would change nothing.
  if (filter.kind == FilterKind::AlwaysFalse) return filter;
  FilterExpr valid_at;
  valid_at.kind = FilterKind::ValidAt;
  valid_at.epoch_ms = at_epoch;
  FilterExpr conj;
  conj.kind = FilterKind::And;
  // An And is extended in place of being nested: And(A, B) becomes And(A, B, ValidAt). A single
  // predicate becomes And(A, ValidAt), and AlwaysTrue contributes no child, leaving And(ValidAt)
  // for the normalization below to settle.
  if (filter.kind == FilterKind::And) {
    conj = filter;
  } else if (filter.kind != FilterKind::AlwaysTrue) {
    conj.children.push_back(filter);
  }
  conj.children.push_back(std::move(valid_at));
  return normalize_edge_filter(conj);
}

}  // namespace velstrand::query
