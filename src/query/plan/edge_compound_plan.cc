// plan_edge_compound_source: the query's constraints gathered per field,
// matched against every Ready field-list declaration of the query's label
// (a prefix of equal values, for a range declaration a numeric range on the
// next field), each match estimated from memtable postings, the planner
// statistics and, for segments the statistics miss, the compound sidecars,
// and the best match kept as a leaf with its explain details. Nothing here
// fails: an unusable declaration is skipped.
#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/access/compound_stats_estimate.h"
#include "engine/access/memtable_counts.h"
#include "engine/access/estimate_walks.h"
#include "engine/indexes/compound_lookup.h"
#include "query/plan/compound_match.h"
#include "query/plan/edge_filter_plan.h"
#include "query/plan/edge_property_probes.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using K = FilterKind;
using EF = EdgeMetadataField;


using EdgeFieldKey = CompoundFieldKey<EF>;

EdgeFieldKey edge_key_of(const SecondaryIndexFieldManifest& f) {
  return compound_key_of(f, &SecondaryIndexFieldManifest::edge_field);
}
// Leaves the name empty, just as compound_key_of does for a metadata field, so that a key built
// from the query compares equal to one built from a declaration.
EdgeFieldKey edge_meta(EF f) { return {true, {}, f}; }


using Constraints = std::map<EdgeFieldKey, CompoundFieldConstraints>;

// Equality within one tag; values of different tags are never equal, so an Int 5 and a UInt 5 stay
// apart.
bool same_value(const CompoundFieldValue& a, const CompoundFieldValue& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == CompoundFieldValue::Tag::Property) {
    const auto& x = std::get<std::optional<PropValue>>(a.v);
    const auto& y = std::get<std::optional<PropValue>>(b.v);
    // Two absent property values are equal to each other, and an absent one differs from a present
    // one.
    if (!x || !y) return !x && !y;
    return prop_values_equal(*x, *y);
  }
  switch (a.tag()) {
    case CompoundFieldValue::Tag::Key: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    case CompoundFieldValue::Tag::Int: return std::get<int64_t>(a.v) == std::get<int64_t>(b.v);
    case CompoundFieldValue::Tag::UInt: return std::get<uint64_t>(a.v) == std::get<uint64_t>(b.v);
    // Every tag not named above has to hold a double, or std::get throws. NaN is unequal to itself
    // here, so repeated NaNs are not merged.
    default: return std::get<double>(a.v) == std::get<double>(b.v);
  }
}

// Narrows the field's equal list. The first call stores the distinct values in their given order;
// a later call keeps those that both lists hold, because the constraints are joined by And. For
// example `a IN [1,2,2]` stores 1, 2, and a following `a = 2` leaves 2. Disjoint lists leave an
// empty but present list, which match() treats as no usable prefix.
void add_edge_equal(Constraints& map, EdgeFieldKey field, const std::vector<CompoundFieldValue>& values) {
  std::vector<CompoundFieldValue> firsts;
  for (const CompoundFieldValue& v : values) {
    // A repeated value would multiply the prefix tuples and make the same key range be walked and
    // counted twice.
    if (std::none_of(firsts.begin(), firsts.end(), [&](const CompoundFieldValue& f) { return same_value(f, v); })) {
      firsts.push_back(v);
    }
  }
  auto& slot = map[std::move(field)];
  if (!slot.equal) {
    slot.equal = std::move(firsts);
    return;
  }
  std::vector<CompoundFieldValue> kept;
  for (const CompoundFieldValue& v : *slot.equal) {
    if (std::any_of(firsts.begin(), firsts.end(), [&](const CompoundFieldValue& f) { return same_value(f, v); })) {
      kept.push_back(v);
    }
  }
  slot.equal = std::move(kept);
}

// A second range on the same field replaces the first and is not intersected with it. Equal values
// already held for the field stay beside the range.
void add_edge_range(Constraints& map, EdgeFieldKey field, CompoundFieldRange range) { map[std::move(field)].range = std::move(range); }

// Descends through And only. A predicate below Or or Not need not hold for every matching edge, so
// it must not narrow an index walk; such subtrees fall to the default case and add nothing.
void collect_compound_constraints(const EdgeFilter& f, Constraints& map) {
  auto i64 = [](int64_t x) { return CompoundFieldValue::int64(x); };
  switch (f.kind) {
    case K::And:
      for (const EdgeFilter& c : f.children) collect_compound_constraints(c, map);
      break;
    case K::PropertyEquals: add_edge_equal(map, {false, f.key}, {CompoundFieldValue::property(f.value)}); break;
    case K::PropertyIn: add_edge_equal(map, {false, f.key}, compound_property_values(f)); break;
    case K::PropertyRange: add_edge_range(map, {false, f.key}, compound_property_range(f)); break;
    case K::IdRange: add_edge_range(map, edge_meta(EF::Id), compound_id_range(f)); break;
    case K::CreatedAtRange: add_edge_range(map, edge_meta(EF::CreatedAt), compound_created_at_range(f)); break;
    case K::UpdatedAtRange: add_edge_range(map, edge_meta(EF::UpdatedAt), compound_range_of(f.ms_lower, true, f.ms_upper, true, i64)); break;
    case K::ValidFromRange: add_edge_range(map, edge_meta(EF::ValidFrom), compound_range_of(f.ms_lower, true, f.ms_upper, true, i64)); break;
    case K::ValidToRange: add_edge_range(map, edge_meta(EF::ValidTo), compound_range_of(f.ms_lower, true, f.ms_upper, true, i64)); break;
    case K::WeightRange: add_edge_range(map, edge_meta(EF::Weight), compound_weight_range(f, false)); break;
    case K::ValidAt: {
      // An instant becomes two one-sided ranges on different fields: the start no later than the
      // instant and the end strictly after it. With epoch_ms 100, an edge whose valid_to is 100 is
      // already out and one with 101 is in.
      CompoundFieldRange from;
      from.upper = i64(f.epoch_ms);
      add_edge_range(map, edge_meta(EF::ValidFrom), std::move(from));
      CompoundFieldRange to;
      to.lower = i64(f.epoch_ms);
      to.lower_inclusive = false;
      add_edge_range(map, edge_meta(EF::ValidTo), std::move(to));
      break;
    }
    default: break;
  }
}

// The leaf weight of a subtree the access path cannot answer.
uint64_t residual_weight(const EdgeFilter& f) {
  switch (f.kind) {
    case K::AlwaysTrue:
    case K::AlwaysFalse: return 0;
    case K::And:
    case K::Or: {
      uint64_t total = 0;
      for (const EdgeFilter& c : f.children) total += residual_weight(c);
      return total;
    }
    // Nested negations are peeled down to the first node that is not a Not, and a group below
    // counts its own leaves: Not(Not(Or(a, b))) weighs 2. The minimum of 1 keeps a negated group
    // of constants or an empty group from vanishing from the count.
    case K::Not: {
      const EdgeFilter* p = &f;
      while (p->kind == K::Not && !p->children.empty()) p = &p->children[0];
      if (p->kind == K::And || p->kind == K::Or) return std::max<uint64_t>(1, residual_weight(*p));
      return 1;
    }
    default: return 1;
  }
}

// Counts the filter predicates that still have to be checked after the index walk, where `p` is
// the number of leading fields matched by equality. With fields (a, b), p = 1 and a range on b,
// the filter `a = 1 AND b > 5 AND c = 3` gives 0 + 0 + 1 = 1. `consumed` is shared by the whole
// recursion, so start it at false for each count.
uint64_t count_compound_residual_predicates(const EdgeFilter& f, const std::vector<SecondaryIndexFieldManifest>& fields,
                                            size_t p, const std::optional<EdgeFieldKey>& range_field, bool& consumed) {
  auto in_prefix = [&](const std::string& key) {
    for (size_t i = 0; i < p && i < fields.size(); ++i) {
      if (fields[i].is_property() && fields[i].key == key) return true;
    }
    return false;
  };
  auto take = [&](const EdgeFieldKey& k) { return take_compound_range_field(range_field, consumed, k); };
  switch (f.kind) {
    case K::AlwaysTrue:
    case K::AlwaysFalse: return 0;
    case K::And: {
      uint64_t total = 0;
      for (const EdgeFilter& c : f.children) total += count_compound_residual_predicates(c, fields, p, range_field, consumed);
      return total;
    }
    case K::PropertyEquals:
    case K::PropertyIn: return p > 0 && in_prefix(f.key) ? 0 : 1;
    case K::PropertyRange:
      // Written out with EF::Id because a property key carries a value-initialized field, and the
      // comparison covers every member. The keys can match only while EF::Id is the zero
      // enumerator.
      if (range_field && *range_field == EdgeFieldKey{false, f.key, EF::Id}) {
        consumed = true;
        return 0;
      }
      return 1;
    case K::IdRange: return take(edge_meta(EF::Id)) ? 0 : 1;
    case K::WeightRange: return take(edge_meta(EF::Weight)) ? 0 : 1;
    case K::CreatedAtRange: return take(edge_meta(EF::CreatedAt)) ? 0 : 1;
    case K::UpdatedAtRange: return take(edge_meta(EF::UpdatedAt)) ? 0 : 1;
    case K::ValidFromRange: return take(edge_meta(EF::ValidFrom)) ? 0 : 1;
    case K::ValidToRange: return take(edge_meta(EF::ValidTo)) ? 0 : 1;
    case K::ValidAt:
      // A walk has one range field and so answers at most one half of the instant test; the
      // predicate therefore stays residual. The field is still marked as taken, so a later
      // metadata range on it counts as residual too.
      if (range_field && (*range_field == edge_meta(EF::ValidFrom) || *range_field == edge_meta(EF::ValidTo))) consumed = true;
      return 1;
    // Or and Not arrive here and are weighed whole, even when they mention a matched field,
    // because collect_compound_constraints took nothing from them.
    default: return residual_weight(f);
  }
}

struct EdgeCompoundCandidate {
  EdgeLegalSource source;
  // Compared left to right, smallest wins: estimate, negated matched length, range before plain
  // prefix, fewer expansions, better coverage, lower index id. At 40 candidates each, a match on
  // two fields (-2) beats a match on one (-1). The index id at the end makes the choice between
  // otherwise equal indexes repeatable.
  std::tuple<uint64_t, int64_t, int, uint64_t, int, uint64_t> rank;
};

// The declarations (equality, then range) of the label.
std::vector<const SecondaryIndexManifestEntry*> label_declarations(const SecondaryIndexCatalog& catalog,
                                                                   LabelId label) {
  // The pointers lead into the catalog's own entries, so the published catalog has to outlive the
  // list.
  std::vector<const SecondaryIndexManifestEntry*> decls;
  for (const auto* m : {&catalog.edge_field_equality, &catalog.edge_field_range}) {
    auto it = m->find(label);
    if (it == m->end()) continue;
    for (const SecondaryIndexManifestEntry& d : it->second) decls.push_back(&d);
  }
  return decls;
}

// The query's ids and endpoints, then the filter's constraints.
Constraints query_constraints(const NormalizedEdgeQuery& q, const EdgeFilter& filter) {
  Constraints map;
  auto id_list = [&](EF field, const auto& ids) {
    // An empty id list means the query does not restrict that field. Storing it would create an
    // empty equal list, which stops the prefix as a contradiction.
    if (ids.empty()) return;
    std::vector<CompoundFieldValue> values;
    for (uint64_t id : ids) values.push_back(CompoundFieldValue::uint64(id));
    add_edge_equal(map, edge_meta(field), values);
  };
  id_list(EF::Id, q.ids);
  id_list(EF::From, q.from_ids);
  id_list(EF::To, q.to_ids);
  // The filter comes second but the order does not change which values survive: both sides meet in
  // add_edge_equal, which intersects them.
  collect_compound_constraints(filter, map);
  return map;
}

// The sources' state every match's count and grades read.
struct SourceState {
  uint64_t per_segment_fallback = 0;
  const PlannerStatsSnapshot* stats = nullptr;
  SourceShape shape;
};

// "complete", "partial", "fallback" or "memtable-only", with its rank.
std::pair<std::string, int> coverage_of(bool stats_used, bool probed) {
  if (stats_used && probed) return {"partial", 1};
  if (stats_used) return {"complete", 0};
  if (probed) return {"fallback", 2};
  // Nothing was missed by the statistics here, so this shares rank 0 with "complete": it loses no
  // tie in the candidate rank and gets no fallback reason.
  return {"memtable-only", 0};
}

EdgeCandidateEstimate graded_estimate(const SourceState& st, uint64_t estimate, const CompoundSegmentsCount& seg) {
  // Estimates without statistics, or with some segments probed, leave here with fixed grades. Past
  // this line st.stats is dereferenced, so stats_used may be set only when a snapshot exists.
  if (!seg.stats_used || seg.probed) return {estimate, 0, 0, 3, 3, 2};
  const SourceShape& sh = st.shape;
  // The strongest grades need every condition at once: exact statistics, no data in active or
  // frozen memtables, a single clean segment and no pruning. Losing one of them drops to the
  // weaker grades below.
  if (seg.stats_exact && sh.active_empty && !sh.has_frozen() && sh.single_clean_segment && !sh.prune) {
    return {estimate, 0, 0, 0, 1, 0};
  }
  if (!sh.active_empty || sh.has_frozen()) {
    return sh.prune ? EdgeCandidateEstimate{estimate, 0, 0, 2, 2, 3} : EdgeCandidateEstimate{estimate, 0, 0, 1, 2, 2};
  }
  return sh.prune ? EdgeCandidateEstimate{estimate, 0, 0, 2, 2, 3}
                  : EdgeCandidateEstimate{estimate, 0, 0, st.stats->worst_segment_grade, 2, 1};
}

// One planning: the query's constraints over the label's declarations.
struct EdgeCompoundPlanning {
  EdgePlanContext& ctx;
  const EdgeFilter& filter;
  const Constraints& map;
  const SourceState& st;
  // Set by any declaration whose first field has no equal values and never cleared. The caller
  // reads it only after trying all declarations, and only when none matched.
  bool prefix_not_satisfied = false;

  // The source of a Ready field-list declaration the constraints match.
  std::optional<EdgeCompoundCandidate> match(const SecondaryIndexManifestEntry& d) {
    if (d.state != SecondaryIndexState::Ready) return std::nullopt;
    if (d.target.tag != SecondaryIndexTargetTag::EdgeFieldIndex) return std::nullopt;
    const std::vector<SecondaryIndexFieldManifest> fields = index_target_fields(d.target);
    if (fields.empty()) return std::nullopt;
    // With fields (a, b, c), `a IN [1,2]` and `b = 5`, the tuples are [1,5] and [2,5] and matched
    // is 2, so c is the field that may take a range.
    const CompoundPrefix prefix = expand_compound_prefix(map, fields, edge_key_of, true);
    if (prefix.too_broad) {
      ctx.warn(PlanWarning::IndexSkippedAsBroad);
      return std::nullopt;
    }
    if (prefix.empty_values) return std::nullopt;
    const size_t matched = prefix.matched;
    std::optional<CompoundFieldRange> range;
    if (matched < fields.size()) {
      auto it = map.find(edge_key_of(fields[matched]));
      const bool has_range = it != map.end() && it->second.range;
      // A range on the first field is not enough. The tuples still hold just their one empty
      // starting tuple, which fixes nothing; past this check at least one field is matched by
      // equality.
      if (matched == 0) {
        prefix_not_satisfied = true;
        return std::nullopt;
      }
      // Only a Range declaration can walk a range, and never on the weight field. In the other
      // cases the equality prefix is walked alone, and the range predicate is counted as residual.
      if (has_range && d.kind == SecondaryIndexKind::Range &&
          !(fields[matched].is_metadata() && fields[matched].edge_field == EF::Weight)) {
        range = it->second.range;
      }
    }
    // A range bound the key order cannot express leaves the equality
    // prefix.
    CompoundWalks ranges = compound_key_ranges(d, prefix.tuples, range);
    if (ranges.prefix_failed) return std::nullopt;
    // Has to come before is_range is read. compound_key_ranges emptied range_walks on this
    // failure, so leaving the range set would select an empty list of walks and estimate nothing.
    if (ranges.range_failed) range.reset();
    const bool is_range = range.has_value();
    const std::vector<CompoundKeyRange>& walks = is_range ? ranges.range_walks : ranges.prefix_ranges;

    const SourceList& s = *ctx.view->sources;
    uint64_t estimate = memtables_compound_count(s, d.index_id, walks, is_range);
    // Statistics, then the sidecars of the segments they miss.
    const CompoundSegmentsCount seg = count_compound_segments(s, st.stats, d, ranges.prefix_ranges, walks, matched,
                                                              range, st.per_segment_fallback);
    // Saturating, because a sum that wrapped round to a small number would win the rank.
    estimate = saturating_add(estimate, seg.count);
    // A match above the cap is dropped only when the basic sources already gave a counted
    // estimate, so there is something else to plan with. Without one, even a broad match is kept.
    if (estimate > kEdgeMaxCandidateCap && ctx.basic_estimate && ctx.basic_estimate->count) {
      ctx.warn(PlanWarning::IndexSkippedAsBroad);
      return std::nullopt;
    }
    const auto [coverage, incompleteness] = coverage_of(seg.stats_used, seg.probed);
    EdgeLegalSource src = source_of(d, fields, matched, is_range, prefix.tuples.size(), estimate, coverage,
                                    incompleteness, walks);
    src.estimate = graded_estimate(st, estimate, seg);
    return EdgeCompoundCandidate{std::move(src), {estimate, -static_cast<int64_t>(matched), is_range ? 0 : 1,
                                                  prefix.tuples.size(), incompleteness, d.index_id}};
  }

  EdgeLegalSource source_of(const SecondaryIndexManifestEntry& d, const std::vector<SecondaryIndexFieldManifest>& fields,
                            size_t matched, bool is_range, size_t expansions, uint64_t estimate,
                            const std::string& coverage, int incompleteness,
                            const std::vector<CompoundKeyRange>& walks) const {
    // The label is dereferenced further down without a test; plan_edge_compound_source returns
    // early when the query has none.
    const NormalizedEdgeQuery& q = *ctx.query;
    std::vector<FieldIndexLookup> lookups;
    for (const CompoundKeyRange& r : walks) {
      if (is_range) {
        lookups.emplace_back(DeclaredRangeProbe{r.upper, r.lower, r.lower_exclusive});
      } else {
        // The equality probe takes a plain lower key, so an absent bound is passed as empty Bytes.
        lookups.emplace_back(DeclaredEqualityProbe{r.lower.value_or(Bytes{}), r.upper});
      }
    }
    auto anchor = std::make_shared<EdgeCompoundAnchor>();
    anchor->index_id = d.index_id;
    anchor->declaration = d;
    anchor->field_lookups = std::move(lookups);
    CompoundIndexPlanDetails& det = anchor->details;
    det.index_id = d.index_id;
    det.edge = true;
    const ReadView& view = *ctx.view;
    if (const std::string* name = view.labels ? view.labels->edge_label_name(*q.label_id) : nullptr) det.label = *name;
    det.kind = d.kind;
    det.fields = fields;
    det.compound = true;
    det.matched_prefix_len = matched;
    // In bounds because is_range can be true only when match() found a field after the prefix.
    if (is_range) det.range_field = fields[matched];
    det.in_expansions = expansions;
    det.estimated_candidates = estimate;
    det.coverage = coverage;
    bool consumed = false;
    std::optional<EdgeFieldKey> range_key;
    if (is_range) range_key = edge_key_of(fields[matched]);
    det.residual_predicates = count_compound_residual_predicates(filter, fields, matched, range_key, consumed);
    det.final_verification = true;
    if (incompleteness != 0) det.fallback_reason = std::string(kCompoundCoverageNote);

    EdgeLegalSource src;
    // A range walk on index 7 with two matched fields and four tuples is named
    // "edge_compound_range:7:2:4".
    src.name = fmt::format("{}:{}:{}:{}", is_range ? "edge_compound_range" : "edge_compound_prefix", d.index_id, matched,
                           expansions);
    src.anchor.tag = is_range ? EdgeAnchorTag::CompoundRange : EdgeAnchorTag::CompoundEquality;
    src.anchor.label = q.label_id;
    src.anchor.index_id = d.index_id;
    src.anchor.compound = std::move(anchor);
    // The kind follows the declaration, while the tag and the name follow the walk. A Range
    // declaration matched by its prefix alone is therefore a CompoundRangeIndex with a
    // CompoundEquality anchor.
    src.kind = d.kind == SecondaryIndexKind::Range ? EdgeLegalSourceKind::CompoundRangeIndex
                                                   : EdgeLegalSourceKind::CompoundEqualityIndex;
    return src;
  }
};

}  // namespace

Result<std::optional<EdgePlanNode>> plan_edge_compound_source(EdgePlanContext& ctx, const EdgeFilter& filter) {
  const NormalizedEdgeQuery& q = *ctx.query;
  const ReadView& view = *ctx.view;
  const SourceList& s = *view.sources;
  // Without a label or a published catalog there are no declarations to match. An empty optional,
  // not an error, tells the caller that no compound source exists.
  if (!q.label_id || !s.published || !s.published->catalog) return std::optional<EdgePlanNode>();
  const std::vector<const SecondaryIndexManifestEntry*> decls = label_declarations(*s.published->catalog, *q.label_id);
  if (decls.empty()) return std::optional<EdgePlanNode>();
  const Constraints map = query_constraints(q, filter);

  SourceState st;
  // Falls back to a fixed count when the label estimate carries none, so the segment count always
  // has a number to use.
  st.per_segment_fallback = estimate_edge_label_count(view, *q.label_id).count.value_or(kCompoundUnknownLabelCount);
  st.stats = s.published->planner_stats.get();
  st.shape = source_shape(s);

  EdgeCompoundPlanning p{ctx, filter, map, st, false};
  std::optional<EdgeCompoundCandidate> best;
  for (const SecondaryIndexManifestEntry* d : decls) {
    std::optional<EdgeCompoundCandidate> c = p.match(*d);
    // The strict comparison keeps the earlier declaration on a full tie, and label_declarations
    // lists equality before range.
    if (c && (!best || c->rank < best->rank)) best = std::move(c);
  }
  if (!best) {
    // The warning is held back when some declaration matched, or when the query constrains no
    // field and so had no prefix to offer.
    if (p.prefix_not_satisfied && !map.empty()) ctx.warn(PlanWarning::CompoundIndexPrefixNotSatisfied);
    return std::optional<EdgePlanNode>();
  }
  return std::optional<EdgePlanNode>(EdgePlanNode::of_source(std::move(best->source)));
}

}  // namespace velstrand::query
