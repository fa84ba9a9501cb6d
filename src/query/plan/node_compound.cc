// plan_compound_sources: the predicate map, the match of each declaration,
// the count of each match (memtables, statistics, sidecar probes) with its
// coverage and grades, the cap, the ranking, and the leaf with its details.
#include "query/plan/node_compound.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/access/compound_stats_estimate.h"
#include "engine/access/memtable_counts.h"
#include "engine/access/estimate_walks.h"
#include "engine/indexes/compound_lookup.h"
#include "engine/read/label_count_estimate.h"
#include "query/plan/edge_property_probes.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using K = FilterKind;


// A field as an ordered map key: property fields by name, metadata fields
// after them by field.
struct FieldKey {
  bool metadata = false;
  std::string key;
  NodeMetadataField field = NodeMetadataField::Id;
  auto operator<=>(const FieldKey&) const = default;
};

FieldKey key_of(const SecondaryIndexFieldManifest& f) {
  if (f.is_property()) return {false, f.key, NodeMetadataField::Id};
  return {true, {}, f.node_field};
}


struct FieldPredicates {
  std::optional<std::vector<CompoundFieldValue>> equal;
  std::optional<CompoundFieldRange> range;
};

using PredicateMap = std::map<FieldKey, FieldPredicates>;

// The first entry of a kind for a field stands; later ones are verified.
void add_equal(PredicateMap& map, FieldKey field, std::vector<CompoundFieldValue> values) {
  auto& slot = map[std::move(field)];
  if (!slot.equal) slot.equal = std::move(values);
}
void add_range(PredicateMap& map, FieldKey field, CompoundFieldRange range) {
  auto& slot = map[std::move(field)];
  if (!slot.range) slot.range = std::move(range);
}

FieldKey meta(NodeMetadataField f) { return {true, {}, f}; }

void collect(const NodeFilter& f, PredicateMap& map) {
  switch (f.kind) {
    case K::PropertyEquals: add_equal(map, {false, f.key}, {CompoundFieldValue::property(f.value)}); break;
    case K::PropertyIn: {
      std::vector<CompoundFieldValue> values;
      for (const PropValue& v : f.values) values.push_back(CompoundFieldValue::property(v));
      add_equal(map, {false, f.key}, std::move(values));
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
      add_range(map, {false, f.key}, std::move(r));
      break;
    }
    case K::KeyEquals: add_equal(map, meta(NodeMetadataField::Key), {CompoundFieldValue::key(f.key)}); break;
    case K::KeyIn: {
      std::vector<CompoundFieldValue> values;
      for (const std::string& k : f.keys) values.push_back(CompoundFieldValue::key(k));
      add_equal(map, meta(NodeMetadataField::Key), std::move(values));
      break;
    }
    case K::IdRange: {
      CompoundFieldRange r;
      if (f.id_lower) r.lower = CompoundFieldValue::uint64(*f.id_lower);
      if (f.id_upper) r.upper = CompoundFieldValue::uint64(*f.id_upper);
      r.lower_inclusive = f.lower_inclusive;
      r.upper_inclusive = f.upper_inclusive;
      add_range(map, meta(NodeMetadataField::Id), std::move(r));
      break;
    }
    case K::UpdatedAtRange:
      add_range(map, meta(NodeMetadataField::UpdatedAt),
                {CompoundFieldValue::int64(*f.ms_lower), true, CompoundFieldValue::int64(*f.ms_upper), true});
      break;
    case K::CreatedAtRange: {
      CompoundFieldRange r;
      if (f.ms_lower) r.lower = CompoundFieldValue::int64(*f.ms_lower);
      if (f.ms_upper) r.upper = CompoundFieldValue::int64(*f.ms_upper);
      r.lower_inclusive = f.lower_inclusive;
      r.upper_inclusive = f.upper_inclusive;
      add_range(map, meta(NodeMetadataField::CreatedAt), std::move(r));
      break;
    }
    case K::WeightRange: {
      CompoundFieldRange r;
      if (f.weight_lower) r.lower = CompoundFieldValue::float64(*f.weight_lower);
      if (f.weight_upper) r.upper = CompoundFieldValue::float64(*f.weight_upper);
      r.lower_inclusive = f.lower_inclusive;
      r.upper_inclusive = f.upper_inclusive;
      add_range(map, meta(NodeMetadataField::Weight), std::move(r));
      break;
    }
    case K::And:
      for (const NodeFilter& c : f.children) collect(c, map);
      break;
    default: break;
  }
}

// Predicates of the filter a match of `n` fields (and the range field)
// does not cover.
uint64_t residual_predicates(const NodeFilter& f, std::span<const SecondaryIndexFieldManifest> fields,
                             size_t n, const std::optional<FieldKey>& range_field, bool& range_used) {
  auto in_prefix = [&](const FieldKey& k) {
    for (size_t i = 0; i < n; ++i) {
      if (key_of(fields[i]) == k) return true;
    }
    return false;
  };
  auto range_covers = [&](const FieldKey& k) {
    if (!range_field || range_used || !(*range_field == k)) return false;
    range_used = true;
    return true;
  };
  switch (f.kind) {
    case K::AlwaysTrue:
    case K::AlwaysFalse: return 0;
    case K::KeyEquals:
    case K::KeyIn: return in_prefix(meta(NodeMetadataField::Key)) ? 0 : 1;
    case K::PropertyEquals:
    case K::PropertyIn: return in_prefix({false, f.key}) ? 0 : 1;
    case K::PropertyRange: return range_covers({false, f.key}) ? 0 : 1;
    case K::IdRange: return range_covers(meta(NodeMetadataField::Id)) ? 0 : 1;
    case K::WeightRange: return range_covers(meta(NodeMetadataField::Weight)) ? 0 : 1;
    case K::CreatedAtRange: return range_covers(meta(NodeMetadataField::CreatedAt)) ? 0 : 1;
    case K::UpdatedAtRange: return range_covers(meta(NodeMetadataField::UpdatedAt)) ? 0 : 1;
    case K::And: {
      uint64_t total = 0;
      for (const NodeFilter& c : f.children) total += residual_predicates(c, fields, n, range_field, range_used);
      return total;
    }
    default: return count_filter_predicates(f);
  }
}

// What the count of one match drew on, and its graded estimate.
struct CompoundCount {
  uint64_t count = 0;
  bool stats_used = false;
  bool probed = false;
  CandidateEstimate estimate;
};

std::string_view coverage_text(const CompoundCount& c) {
  if (c.stats_used) return c.probed ? "partial" : "complete";
  return c.probed ? "fallback" : "memtable-only";
}

int coverage_rank(const CompoundCount& c) {
  if (c.stats_used) return c.probed ? 1 : 0;
  return c.probed ? 2 : 0;
}

// The count of one match: the memtables' postings of every tuple, the
// statistics' estimate for the segments they cover, and capped probes of
// the compound sidecars of the segments they do not (a segment whose
// sidecar cannot serve counts as the whole label); then the grades.
CompoundCount count_compound_match(const EstimateContext& ctx, const SecondaryIndexManifestEntry& d, size_t n,
                                   const std::optional<CompoundFieldRange>& range,
                                   const std::vector<CompoundKeyRange>& prefix_ranges,
                                   const std::vector<CompoundKeyRange>& walks, uint64_t label_count) {
  const SourceList& s = *ctx.view->sources;
  const bool is_range = range.has_value();
  CompoundCount out;
  uint64_t total = memtables_compound_count(s, d.index_id, walks, is_range);

  const PlannerStatsSnapshot* stats = s.published ? s.published->planner_stats.get() : nullptr;
  const CompoundSegmentsCount seg = count_compound_segments(s, stats, d, prefix_ranges, walks, n, range, label_count);
  total = saturating_add(total, seg.count);
  const bool exact = seg.stats_exact;
  out.stats_used = seg.stats_used;
  out.probed = seg.probed;
  out.count = total;

  const SourceShape shape = source_shape(s);
  const bool active_empty = shape.active_empty;
  const bool frozen = shape.has_frozen();
  const bool prune = shape.prune;
  // {count, proven empty, staleness, estimate kind, confidence}
  if (!out.stats_used || out.probed) {
    out.estimate = {total, false, 3, 3, 2};
  } else if (exact && active_empty && !frozen && shape.single_clean_segment && !prune) {
    out.estimate = {total, false, 0, 1, 0};
  } else if (active_empty && !frozen && !prune) {
    out.estimate = {total, false, stats->worst_segment_grade, 2, 1};
  } else if (active_empty && !frozen) {
    out.estimate = {total, false, 2, 2, 3};
  } else {
    out.estimate = {total, false, static_cast<uint8_t>(prune ? 2 : 1), 2, static_cast<uint8_t>(prune ? 3 : 2)};
  }
  return out;
}

struct Candidate {
  NodePlanNode leaf;
  // Ranking: count, longer prefix, range before prefix, fewer expansions,
  // coverage rank, index id.
  std::tuple<uint64_t, int64_t, int, size_t, int, uint64_t> rank;
};

}  // namespace

Result<std::optional<NodePlanNode>> plan_compound_sources(EstimateContext& ctx, const NodeFilter& filter,
                                                          std::vector<PlanWarning>& warnings,
                                                          std::vector<IndexHealthReport>& /*health*/) {
  const ReadView& view = *ctx.view;
  const NormalizedNodeQuery& q = *ctx.query;
  const SourceList& sources = *view.sources;
  std::vector<LabelId> labels = candidate_label_set(q);
  // In `any` mode each label's compound index serves its own nodes: the
  // union of one leaf per label covers the answer.
  const ResolvedNodeLabelFilter& resolution = q.label_resolution;
  const bool any_mode = labels.empty() && resolution.kind == ResolvedNodeLabelFilter::Kind::Labels &&
                        resolution.mode == NodeLabelFilterMode::Any;
  if (any_mode) labels.assign(resolution.labels.span().begin(), resolution.labels.span().end());
  if (labels.empty() || !sources.published || !sources.published->catalog) return std::nullopt;
  const SecondaryIndexCatalog& catalog = *sources.published->catalog;
  std::vector<const SecondaryIndexManifestEntry*> decls;
  std::vector<LabelId> decl_labels;
  for (LabelId l : labels) {
    for (const auto* m : {&catalog.node_field_equality, &catalog.node_field_range}) {
      auto it = m->find(l);
      if (it == m->end()) continue;
      for (const SecondaryIndexManifestEntry& d : it->second) {
        if (d.state != SecondaryIndexState::Ready) continue;
        decls.push_back(&d);
        decl_labels.push_back(l);
      }
    }
  }
  if (decls.empty()) return std::nullopt;

  PredicateMap map;
  if (!q.ids.empty()) {
    std::vector<CompoundFieldValue> ids;
    for (NodeId id : q.ids) ids.push_back(CompoundFieldValue::uint64(id));
    add_equal(map, meta(NodeMetadataField::Id), std::move(ids));
  }
  if (!q.keys.empty()) {
    std::vector<CompoundFieldValue> keys;
    for (const std::string& k : q.keys) keys.push_back(CompoundFieldValue::key(k));
    add_equal(map, meta(NodeMetadataField::Key), std::move(keys));
  }
  collect(filter, map);
  if (map.empty()) return std::nullopt;

  bool prefix_not_satisfied = false;
  // The label's node count stands in for a segment whose sidecar cannot
  // be probed.
  std::map<LabelId, uint64_t> label_counts;
  for (LabelId l : decl_labels) {
    if (label_counts.contains(l)) continue;
    LabelCountEstimate c = VS_TRY(label_posting_count_in_sources(sources, l));
    label_counts[l] = c.known ? c.count : kCompoundUnknownLabelCount;
  }
  // The best leaf over the declarations of `label` (of every label when
  // none is given).
  auto best_leaf = [&](std::optional<LabelId> label) -> Result<std::optional<Candidate>> {
    std::optional<Candidate> best;
    for (size_t di = 0; di < decls.size(); ++di) {
      if (label && decl_labels[di] != *label) continue;
      const uint64_t label_count = label_counts[decl_labels[di]];
      const SecondaryIndexManifestEntry& d = *decls[di];
      const std::vector<SecondaryIndexFieldManifest>& fields = d.target.fields;
      if (fields.empty()) continue;
      // Prefix tuples: every combination of the equal values of the leading
      // fields.
      std::vector<std::vector<CompoundFieldValue>> tuples(1);
      size_t n = 0;
      bool too_broad = false;
      for (; n < fields.size(); ++n) {
        auto it = map.find(key_of(fields[n]));
        if (it == map.end() || !it->second.equal) break;
        const auto& values = *it->second.equal;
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
        add_warning(warnings, PlanWarning::IndexSkippedAsBroad);
        continue;
      }
      std::optional<CompoundFieldRange> range;
      if (d.kind == SecondaryIndexKind::Range && n < fields.size()) {
        auto it = map.find(key_of(fields[n]));
        if (it != map.end() && it->second.range) range = it->second.range;
      }
      if (n == 0 && !range) {
        prefix_not_satisfied = true;
        continue;
      }
      // Key ranges per tuple; a bound the key order cannot express (not a
      // number) leaves no usable access.
      std::vector<CompoundKeyRange> prefix_ranges, walks;
      bool bad = false;
      for (const auto& t : tuples) {
        CompoundLookup lookup;
        lookup.prefix = t;
        auto pr = compound_lookup_key_range(d, lookup);
        if (!pr) {
          bad = true;
          break;
        }
        prefix_ranges.push_back(*pr);
        if (!range) {
          walks.push_back(std::move(*pr));
          continue;
        }
        lookup.lower = range->lower;
        lookup.lower_inclusive = range->lower_inclusive;
        lookup.upper = range->upper;
        lookup.upper_inclusive = range->upper_inclusive;
        auto rr = compound_lookup_key_range(d, lookup);
        if (!rr) {
          bad = true;
          break;
        }
        walks.push_back(std::move(*rr));
      }
      if (bad) continue;
      const CompoundCount counted = count_compound_match(ctx, d, n, range, prefix_ranges, walks, label_count);
      const uint64_t count = counted.count;
      // Past the widest cap the match is no source, unless the universe is
      // unknown and nothing better may exist.
      const auto& u = ctx.universe;
      if (count > kMaxCandidateCap && u && u->count) {
        add_warning(warnings, PlanWarning::IndexSkippedAsBroad);
        continue;
      }

      auto details = std::make_shared<CompoundIndexPlanDetails>();
      details->index_id = d.index_id;
      if (const std::string* name = view.labels->node_label_name(decl_labels[di])) details->label = *name;
      details->kind = d.kind;
      details->fields = fields;
      details->matched_prefix_len = n;
      if (range) details->range_field = fields[n];
      details->in_expansions = tuples.size();
      details->estimated_candidates = count;
      details->coverage = std::string(coverage_text(counted));
      if (coverage_rank(counted) != 0) details->fallback_reason = std::string(kCompoundCoverageNote);
      bool range_used = false;
      std::optional<FieldKey> range_key;
      if (range) range_key = key_of(fields[n]);
      details->residual_predicates = residual_predicates(filter, fields, n, range_key, range_used);

      NodePlanLeaf leaf;
      leaf.estimate = counted.estimate;
      leaf.shape_key = fmt::format("{}:{}:{}:{}", range ? "compound_range" : "compound_prefix", d.index_id, n,
                                   tuples.size());
      leaf.materialization = range ? NodeLeafMaterialization::CompoundRange : NodeLeafMaterialization::CompoundEquality;
      leaf.source_kind = range || d.kind == SecondaryIndexKind::Range ? NodeSourceKind::CompoundRangeIndex
                                                                      : NodeSourceKind::CompoundEqualityIndex;
      leaf.label = decl_labels[di];
      leaf.index_id = d.index_id;
      auto access = std::make_shared<CompoundLeafAccess>();
      access->declaration = d;
      access->ranges = std::move(walks);
      leaf.compound_access = std::move(access);
      leaf.compound = std::move(details);
      Candidate c{NodePlanNode::of_leaf(std::move(leaf)),
                  {count, -static_cast<int64_t>(n), range ? 0 : 1, tuples.size(), coverage_rank(counted), d.index_id}};
      if (!best || c.rank < best->rank) best = std::move(c);
    }
    return best;
  };

  if (!any_mode) {
    std::optional<Candidate> best = VS_TRY(best_leaf(std::nullopt));
    if (!best) {
      if (prefix_not_satisfied) add_warning(warnings, PlanWarning::CompoundIndexPrefixNotSatisfied);
      return std::nullopt;
    }
    return std::move(best->leaf);
  }
  std::vector<NodePlanNode> leaves;
  uint64_t total = 0;
  for (LabelId label : labels) {
    std::optional<Candidate> c = VS_TRY(best_leaf(label));
    if (!c) {
      if (prefix_not_satisfied) add_warning(warnings, PlanWarning::CompoundIndexPrefixNotSatisfied);
      return std::nullopt;
    }
    total = saturating_add(total, *c->leaf.leaf.estimate.count);
    leaves.push_back(std::move(c->leaf));
  }
  // The label postings may still be the smaller source.
  LabelCountEstimate counted = VS_TRY(count_label_postings(sources, resolution.labels, NodeLabelFilterMode::Any));
  if (counted.known && counted.count < total) return std::nullopt;
  const auto& u = ctx.universe;
  if ((u && u->count && total >= *u->count) || total > kMaxCandidateCap) {
    add_warning(warnings, PlanWarning::IndexSkippedAsBroad);
    return std::nullopt;
  }
  return union_node_plans(std::move(leaves));
}

}  // namespace velstrand::query
