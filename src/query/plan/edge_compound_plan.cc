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

#include <fmt/format.h>

#include "engine/access/compound_stats_estimate.h"
#include "engine/access/memtable_counts.h"
#include "engine/access/estimate_walks.h"
#include "engine/indexes/compound_lookup.h"
#include "query/plan/edge_filter_plan.h"
#include "query/plan/edge_property_probes.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using K = FilterKind;
using EF = EdgeMetadataField;


// A field as a map key: property fields by name, edge metadata fields
// after them by field number.
struct EdgeFieldKey {
  bool metadata = false;
  std::string key;
  EF field = EF::Id;
  auto operator<=>(const EdgeFieldKey&) const = default;
};

EdgeFieldKey edge_key_of(const SecondaryIndexFieldManifest& f) {
  if (f.is_property()) return {false, f.key, EF::Id};
  return {true, {}, f.edge_field};
}
EdgeFieldKey edge_meta(EF f) { return {true, {}, f}; }


struct FieldConstraints {
  std::optional<std::vector<CompoundFieldValue>> equal;
  std::optional<CompoundFieldRange> range;
};

using Constraints = std::map<EdgeFieldKey, FieldConstraints>;

bool same_value(const CompoundFieldValue& a, const CompoundFieldValue& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == CompoundFieldValue::Tag::Property) {
    const auto& x = std::get<std::optional<PropValue>>(a.v);
    const auto& y = std::get<std::optional<PropValue>>(b.v);
    if (!x || !y) return !x && !y;
    return prop_values_equal(*x, *y);
  }
  switch (a.tag()) {
    case CompoundFieldValue::Tag::Key: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    case CompoundFieldValue::Tag::Int: return std::get<int64_t>(a.v) == std::get<int64_t>(b.v);
    case CompoundFieldValue::Tag::UInt: return std::get<uint64_t>(a.v) == std::get<uint64_t>(b.v);
    default: return std::get<double>(a.v) == std::get<double>(b.v);
  }
}

void add_edge_equal(Constraints& map, EdgeFieldKey field, const std::vector<CompoundFieldValue>& values) {
  std::vector<CompoundFieldValue> firsts;
  for (const CompoundFieldValue& v : values) {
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

void add_edge_range(Constraints& map, EdgeFieldKey field, CompoundFieldRange range) { map[std::move(field)].range = std::move(range); }

template <typename T, typename Make>
CompoundFieldRange range_of(const std::optional<T>& lo, bool lo_inc, const std::optional<T>& hi, bool hi_inc, Make make) {
  CompoundFieldRange r;
  if (lo) r.lower = make(*lo);
  if (hi) r.upper = make(*hi);
  r.lower_inclusive = lo_inc;
  r.upper_inclusive = hi_inc;
  return r;
}

void collect_compound_constraints(const EdgeFilter& f, Constraints& map) {
  auto i64 = [](int64_t x) { return CompoundFieldValue::int64(x); };
  switch (f.kind) {
    case K::And:
      for (const EdgeFilter& c : f.children) collect_compound_constraints(c, map);
      break;
    case K::PropertyEquals: add_edge_equal(map, {false, f.key}, {CompoundFieldValue::property(f.value)}); break;
    case K::PropertyIn: {
      std::vector<CompoundFieldValue> values;
      for (const PropValue& v : f.values) values.push_back(CompoundFieldValue::property(v));
      add_edge_equal(map, {false, f.key}, values);
      break;
    }
    case K::PropertyRange: {
      CompoundFieldRange r;
      if (f.lower) {
        r.lower = CompoundFieldValue::property(f.lower->value);
        r.lower_inclusive = !f.lower->exclusive;
      }
      if (f.upper) {
        r.upper = CompoundFieldValue::property(f.upper->value);
        r.upper_inclusive = !f.upper->exclusive;
      }
      add_edge_range(map, {false, f.key}, std::move(r));
      break;
    }
    case K::IdRange:
      add_edge_range(map, edge_meta(EF::Id), range_of(f.id_lower, f.lower_inclusive, f.id_upper, f.upper_inclusive,
                                            [](uint64_t x) { return CompoundFieldValue::uint64(x); }));
      break;
    case K::CreatedAtRange:
      add_edge_range(map, edge_meta(EF::CreatedAt), range_of(f.ms_lower, f.lower_inclusive, f.ms_upper, f.upper_inclusive, i64));
      break;
    case K::UpdatedAtRange: add_edge_range(map, edge_meta(EF::UpdatedAt), range_of(f.ms_lower, true, f.ms_upper, true, i64)); break;
    case K::ValidFromRange: add_edge_range(map, edge_meta(EF::ValidFrom), range_of(f.ms_lower, true, f.ms_upper, true, i64)); break;
    case K::ValidToRange: add_edge_range(map, edge_meta(EF::ValidTo), range_of(f.ms_lower, true, f.ms_upper, true, i64)); break;
    case K::WeightRange:
      add_edge_range(map, edge_meta(EF::Weight), range_of(f.weight_lower, true, f.weight_upper, true,
                                                [](float x) { return CompoundFieldValue::float64(x); }));
      break;
    case K::ValidAt: {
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
    case K::Not: {
      const EdgeFilter* p = &f;
      while (p->kind == K::Not && !p->children.empty()) p = &p->children[0];
      if (p->kind == K::And || p->kind == K::Or) return std::max<uint64_t>(1, residual_weight(*p));
      return 1;
    }
    default: return 1;
  }
}

uint64_t count_compound_residual_predicates(const EdgeFilter& f, const std::vector<SecondaryIndexFieldManifest>& fields,
                                            size_t p, const std::optional<EdgeFieldKey>& range_field, bool& consumed) {
  auto in_prefix = [&](const std::string& key) {
    for (size_t i = 0; i < p && i < fields.size(); ++i) {
      if (fields[i].is_property() && fields[i].key == key) return true;
    }
    return false;
  };
  auto take = [&](const EdgeFieldKey& k) {
    if (!range_field || consumed || !(*range_field == k)) return false;
    consumed = true;
    return true;
  };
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
      if (range_field && (*range_field == edge_meta(EF::ValidFrom) || *range_field == edge_meta(EF::ValidTo))) consumed = true;
      return 1;
    default: return residual_weight(f);
  }
}

struct EdgeCompoundCandidate {
  EdgeLegalSource source;
  std::tuple<uint64_t, int64_t, int, uint64_t, int, uint64_t> rank;
};

}  // namespace

Result<std::optional<EdgePlanNode>> plan_edge_compound_source(EdgePlanContext& ctx, const EdgeFilter& filter) {
  const NormalizedEdgeQuery& q = *ctx.query;
  const ReadView& view = *ctx.view;
  const SourceList& s = *view.sources;
  if (!q.label_id || !s.published || !s.published->catalog) return std::optional<EdgePlanNode>();
  const SecondaryIndexCatalog& catalog = *s.published->catalog;
  std::vector<const SecondaryIndexManifestEntry*> decls;
  for (const auto* m : {&catalog.edge_field_equality, &catalog.edge_field_range}) {
    auto it = m->find(*q.label_id);
    if (it == m->end()) continue;
    for (const SecondaryIndexManifestEntry& d : it->second) decls.push_back(&d);
  }
  if (decls.empty()) return std::optional<EdgePlanNode>();

  Constraints map;
  auto id_list = [&](EF field, const auto& ids) {
    if (ids.empty()) return;
    std::vector<CompoundFieldValue> values;
    for (uint64_t id : ids) values.push_back(CompoundFieldValue::uint64(id));
    add_edge_equal(map, edge_meta(field), values);
  };
  id_list(EF::Id, q.ids);
  id_list(EF::From, q.from_ids);
  id_list(EF::To, q.to_ids);
  collect_compound_constraints(filter, map);

  const uint64_t per_segment_fallback = estimate_edge_label_count(view, *q.label_id).count.value_or(kCompoundUnknownLabelCount);
  const PlannerStatsSnapshot* stats = s.published->planner_stats.get();
  const SourceShape shape = source_shape(s);
  const bool active_empty = shape.active_empty;
  const bool frozen = shape.has_frozen();
  const bool prune = shape.prune;

  std::optional<EdgeCompoundCandidate> best;
  bool prefix_not_satisfied = false;
  for (const SecondaryIndexManifestEntry* dp : decls) {
    const SecondaryIndexManifestEntry& d = *dp;
    if (d.state != SecondaryIndexState::Ready) continue;
    if (d.target.tag != SecondaryIndexTargetTag::EdgeFieldIndex) continue;
    const std::vector<SecondaryIndexFieldManifest> fields = index_target_fields(d.target);
    if (fields.empty()) continue;
    std::vector<std::vector<CompoundFieldValue>> tuples(1);
    size_t matched = 0;
    bool skip = false, too_broad = false;
    for (; matched < fields.size(); ++matched) {
      auto it = map.find(edge_key_of(fields[matched]));
      if (it == map.end() || !it->second.equal) break;
      const auto& values = *it->second.equal;
      if (values.empty()) {
        skip = true;
        break;
      }
      if (tuples.size() * values.size() > kCompoundMaxExpansions) {
        too_broad = true;
        break;
      }
      std::vector<std::vector<CompoundFieldValue>> next;
      for (const auto& t : tuples) {
        for (const CompoundFieldValue& v : values) {
          auto e = t;
          e.push_back(v);
          next.push_back(std::move(e));
        }
      }
      tuples = std::move(next);
    }
    if (too_broad) {
      ctx.warn(PlanWarning::IndexSkippedAsBroad);
      continue;
    }
    if (skip) continue;
    std::optional<CompoundFieldRange> range;
    if (matched < fields.size()) {
      auto it = map.find(edge_key_of(fields[matched]));
      const bool has_range = it != map.end() && it->second.range;
      if (matched == 0) {
        prefix_not_satisfied = true;
        continue;
      }
      if (has_range && d.kind == SecondaryIndexKind::Range && !(fields[matched].is_metadata() &&
                                                                fields[matched].edge_field == EF::Weight)) {
        range = it->second.range;
      }
    }
    // Key ranges per tuple; a range bound the key order cannot express
    // leaves the equality prefix.
    std::vector<CompoundKeyRange> prefix_ranges, scans;
    bool bad = false;
    for (const auto& t : tuples) {
      CompoundLookup prefix_lookup;
      prefix_lookup.prefix = t;
      auto pr = compound_lookup_key_range(d, prefix_lookup);
      if (!pr) {
        bad = true;
        break;
      }
      prefix_ranges.push_back(std::move(*pr));
      if (range) {
        CompoundLookup lookup = prefix_lookup;
        lookup.lower = range->lower;
        lookup.lower_inclusive = range->lower_inclusive;
        lookup.upper = range->upper;
        lookup.upper_inclusive = range->upper_inclusive;
        auto rr = compound_lookup_key_range(d, lookup);
        if (!rr) {
          range.reset();
          scans.clear();
        } else {
          scans.push_back(std::move(*rr));
        }
      }
    }
    if (bad) continue;
    const bool is_range = range.has_value();
    const std::vector<CompoundKeyRange>& walks = is_range ? scans : prefix_ranges;

    // Memtables.
    uint64_t estimate = memtables_compound_count(s, d.index_id, walks, is_range);
    std::vector<FieldIndexLookup> lookups;
    for (const CompoundKeyRange& r : walks) {
      if (is_range) {
        lookups.emplace_back(DeclaredRangeProbe{r.upper, r.lower, r.lower_exclusive});
      } else {
        lookups.emplace_back(DeclaredEqualityProbe{r.lower.value_or(Bytes{}), r.upper});
      }
    }

    // Statistics, then the sidecars of the segments they miss.
    const CompoundSegmentsCount seg = count_compound_segments(s, stats, d, prefix_ranges,
                                                              walks, matched, range, per_segment_fallback);
    estimate = saturating_add(estimate, seg.count);
    const bool stats_used = seg.stats_used, probed = seg.probed, stats_exact = seg.stats_exact;
    std::string coverage;
    int incompleteness = 0;
    if (stats_used && probed) {
      coverage = "partial";
      incompleteness = 1;
    } else if (stats_used) {
      coverage = "complete";
    } else if (probed) {
      coverage = "fallback";
      incompleteness = 2;
    } else {
      coverage = "memtable-only";
    }

    EdgeCandidateEstimate est{estimate, 0, 0, 3, 3, 2};
    if (stats_used && !probed) {
      if (stats_exact && active_empty && !frozen && shape.single_clean_segment && !prune) {
        est = {estimate, 0, 0, 0, 1, 0};
      } else if (!active_empty || frozen) {
        est = prune ? EdgeCandidateEstimate{estimate, 0, 0, 2, 2, 3} : EdgeCandidateEstimate{estimate, 0, 0, 1, 2, 2};
      } else {
        est = prune ? EdgeCandidateEstimate{estimate, 0, 0, 2, 2, 3}
                    : EdgeCandidateEstimate{estimate, 0, 0, stats->worst_segment_grade, 2, 1};
      }
    }
    if (estimate > kEdgeMaxCandidateCap && ctx.basic_estimate && ctx.basic_estimate->count) {
      ctx.warn(PlanWarning::IndexSkippedAsBroad);
      continue;
    }

    auto anchor = std::make_shared<EdgeCompoundAnchor>();
    anchor->index_id = d.index_id;
    anchor->declaration = d;
    anchor->field_lookups = std::move(lookups);
    CompoundIndexPlanDetails& det = anchor->details;
    det.index_id = d.index_id;
    det.edge = true;
    if (const std::string* name = view.labels ? view.labels->edge_label_name(*q.label_id) : nullptr) det.label = *name;
    det.kind = d.kind;
    det.fields = fields;
    det.compound = true;
    det.matched_prefix_len = matched;
    if (is_range) det.range_field = fields[matched];
    det.in_expansions = tuples.size();
    det.estimated_candidates = estimate;
    det.coverage = coverage;
    bool consumed = false;
    std::optional<EdgeFieldKey> range_key;
    if (is_range) range_key = edge_key_of(fields[matched]);
    det.residual_predicates = count_compound_residual_predicates(filter, fields, matched, range_key, consumed);
    det.final_verification = true;
    if (incompleteness != 0) det.fallback_reason = std::string(kCompoundCoverageNote);

    EdgeLegalSource src;
    src.estimate = est;
    src.name = fmt::format("{}:{}:{}:{}", is_range ? "edge_compound_range" : "edge_compound_prefix", d.index_id, matched,
                           tuples.size());
    src.anchor.tag = is_range ? EdgeAnchorTag::CompoundRange : EdgeAnchorTag::CompoundEquality;
    src.anchor.label = q.label_id;
    src.anchor.index_id = d.index_id;
    src.anchor.compound = std::move(anchor);
    src.kind = d.kind == SecondaryIndexKind::Range ? EdgeLegalSourceKind::CompoundRangeIndex
                                                   : EdgeLegalSourceKind::CompoundEqualityIndex;
    EdgeCompoundCandidate c{std::move(src), {estimate, -static_cast<int64_t>(matched), is_range ? 0 : 1, tuples.size(),
                                 incompleteness, d.index_id}};
    if (!best || c.rank < best->rank) best = std::move(c);
  }
  if (!best) {
    if (prefix_not_satisfied && !map.empty()) ctx.warn(PlanWarning::CompoundIndexPrefixNotSatisfied);
    return std::optional<EdgePlanNode>();
  }
  return std::optional<EdgePlanNode>(EdgePlanNode::of_source(std::move(best->source)));
}

}  // namespace velstrand::query
