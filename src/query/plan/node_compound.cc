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
#include "engine/access/read_entries.h"
#include "query/plan/compound_match.h"
#include "query/plan/edge_property_probes.h"
#include "query/plan/index_estimate_figures.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using K = FilterKind;


using FieldKey = CompoundFieldKey<NodeMetadataField>;

FieldKey key_of(const SecondaryIndexFieldManifest& f) {
  return compound_key_of(f, &SecondaryIndexFieldManifest::node_field);
}

using PredicateMap = std::map<FieldKey, CompoundFieldConstraints>;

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
    case K::PropertyIn: add_equal(map, {false, f.key}, compound_property_values(f)); break;
    case K::PropertyRange: add_range(map, {false, f.key}, compound_property_range(f)); break;
    case K::KeyEquals: add_equal(map, meta(NodeMetadataField::Key), {CompoundFieldValue::key(f.key)}); break;
    case K::KeyIn: {
      std::vector<CompoundFieldValue> values;
      for (const std::string& k : f.keys) values.push_back(CompoundFieldValue::key(k));
      add_equal(map, meta(NodeMetadataField::Key), std::move(values));
      break;
    }
    case K::IdRange: add_range(map, meta(NodeMetadataField::Id), compound_id_range(f)); break;
    case K::UpdatedAtRange:
      add_range(map, meta(NodeMetadataField::UpdatedAt),
                {CompoundFieldValue::int64(*f.ms_lower), true, CompoundFieldValue::int64(*f.ms_upper), true});
      break;
    case K::CreatedAtRange: add_range(map, meta(NodeMetadataField::CreatedAt), compound_created_at_range(f)); break;
    case K::WeightRange: add_range(map, meta(NodeMetadataField::Weight), compound_weight_range(f, true)); break;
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
  auto range_covers = [&](const FieldKey& k) { return take_compound_range_field(range_field, range_used, k); };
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

  const PlannerStatsSnapshot* stats = planner_stats(s);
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

// The Ready field-list declarations of the candidate labels, each with its
// label.
struct Declarations {
  std::vector<const SecondaryIndexManifestEntry*> decls;
  std::vector<LabelId> labels;
};

Declarations ready_declarations(const SecondaryIndexCatalog& catalog, const std::vector<LabelId>& labels) {
  Declarations out;
  for (LabelId l : labels) {
    for (const auto* m : {&catalog.node_field_equality, &catalog.node_field_range}) {
      auto it = m->find(l);
      if (it == m->end()) continue;
      for (const SecondaryIndexManifestEntry& d : it->second) {
        if (d.state != SecondaryIndexState::Ready) continue;
        out.decls.push_back(&d);
        out.labels.push_back(l);
      }
    }
  }
  return out;
}

// The query's ids and keys, then the filter's predicates.
PredicateMap query_predicates(const NormalizedNodeQuery& q, const NodeFilter& filter) {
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
  return map;
}

// One planning of the compound sources: the declarations, the predicates
// and, as a declaration whose sidecar cannot be probed stands in for it,
// each label's node count.
struct CompoundPlanning {
  EstimateContext& ctx;
  const NodeFilter& filter;
  std::vector<PlanWarning>& warnings;
  Declarations declarations;
  PredicateMap map;
  std::map<LabelId, uint64_t> label_counts;
  bool prefix_not_satisfied = false;

  // The leaf of declaration `di`, when it matches and is not too broad.
  std::optional<Candidate> match(size_t di) {
    const uint64_t label_count = label_counts[declarations.labels[di]];
    const SecondaryIndexManifestEntry& d = *declarations.decls[di];
    const std::vector<SecondaryIndexFieldManifest>& fields = d.target.fields;
    if (fields.empty()) return std::nullopt;
    const CompoundPrefix prefix = expand_compound_prefix(map, fields, key_of, false);
    if (prefix.too_broad) {
      add_warning(warnings, PlanWarning::IndexSkippedAsBroad);
      return std::nullopt;
    }
    const size_t n = prefix.matched;
    std::optional<CompoundFieldRange> range;
    if (d.kind == SecondaryIndexKind::Range && n < fields.size()) {
      auto it = map.find(key_of(fields[n]));
      if (it != map.end() && it->second.range) range = it->second.range;
    }
    if (n == 0 && !range) {
      prefix_not_satisfied = true;
      return std::nullopt;
    }
    // A bound the key order cannot express (not a number) leaves no usable
    // access.
    CompoundWalks ranges = compound_key_ranges(d, prefix.tuples, range);
    if (ranges.prefix_failed || (range && ranges.range_failed)) return std::nullopt;
    std::vector<CompoundKeyRange> walks = range ? std::move(ranges.range_walks) : ranges.prefix_ranges;
    const CompoundCount counted = count_compound_match(ctx, d, n, range, ranges.prefix_ranges, walks, label_count);
    const uint64_t count = counted.count;
    // Past the widest cap the match is no source, unless the universe is
    // unknown and nothing better may exist.
    const auto& u = ctx.universe;
    if (count > kMaxCandidateCap && u && u->count) {
      add_warning(warnings, PlanWarning::IndexSkippedAsBroad);
      return std::nullopt;
    }
    return Candidate{leaf_of(d, di, n, range, prefix.tuples.size(), counted, std::move(walks)),
                     {count, -static_cast<int64_t>(n), range ? 0 : 1, prefix.tuples.size(), coverage_rank(counted),
                      d.index_id}};
  }

  NodePlanNode leaf_of(const SecondaryIndexManifestEntry& d, size_t di, size_t n,
                       const std::optional<CompoundFieldRange>& range, size_t expansions, const CompoundCount& counted,
                       std::vector<CompoundKeyRange> walks) const {
    const std::vector<SecondaryIndexFieldManifest>& fields = d.target.fields;
    const LabelId label = declarations.labels[di];
    auto details = std::make_shared<CompoundIndexPlanDetails>();
    details->index_id = d.index_id;
    if (const std::string* name = ctx.view->labels->node_label_name(label)) details->label = *name;
    details->kind = d.kind;
    details->fields = fields;
    details->matched_prefix_len = n;
    if (range) details->range_field = fields[n];
    details->in_expansions = expansions;
    details->estimated_candidates = counted.count;
    details->coverage = std::string(coverage_text(counted));
    if (coverage_rank(counted) != 0) details->fallback_reason = std::string(kCompoundCoverageNote);
    bool range_used = false;
    std::optional<FieldKey> range_key;
    if (range) range_key = key_of(fields[n]);
    details->residual_predicates = residual_predicates(filter, fields, n, range_key, range_used);

    NodePlanLeaf leaf;
    leaf.estimate = counted.estimate;
    leaf.shape_key =
        fmt::format("{}:{}:{}:{}", range ? "compound_range" : "compound_prefix", d.index_id, n, expansions);
    leaf.materialization = range ? NodeLeafMaterialization::CompoundRange : NodeLeafMaterialization::CompoundEquality;
    leaf.source_kind = range || d.kind == SecondaryIndexKind::Range ? NodeSourceKind::CompoundRangeIndex
                                                                    : NodeSourceKind::CompoundEqualityIndex;
    leaf.label = label;
    leaf.index_id = d.index_id;
    auto access = std::make_shared<CompoundLeafAccess>();
    access->declaration = d;
    access->ranges = std::move(walks);
    leaf.compound_access = std::move(access);
    leaf.compound = std::move(details);
    return NodePlanNode::of_leaf(std::move(leaf));
  }

  // The best leaf over the declarations of `label` (of every label when
  // none is given).
  std::optional<Candidate> best_leaf(std::optional<LabelId> label) {
    std::optional<Candidate> best;
    for (size_t di = 0; di < declarations.decls.size(); ++di) {
      if (label && declarations.labels[di] != *label) continue;
      std::optional<Candidate> c = match(di);
      if (c && (!best || c->rank < best->rank)) best = std::move(c);
    }
    return best;
  }

  std::optional<NodePlanNode> none() {
    if (prefix_not_satisfied) add_warning(warnings, PlanWarning::CompoundIndexPrefixNotSatisfied);
    return std::nullopt;
  }
};

}  // namespace

Result<std::optional<NodePlanNode>> plan_compound_sources(EstimateContext& ctx, const NodeFilter& filter,
                                                          std::vector<PlanWarning>& warnings,
                                                          std::vector<IndexHealthReport>& /*health*/) {
  const NormalizedNodeQuery& q = *ctx.query;
  const SourceList& sources = *ctx.view->sources;
  std::vector<LabelId> labels = candidate_label_set(q);
  // In `any` mode each label's compound index serves its own nodes: the
  // union of one leaf per label covers the answer.
  const ResolvedNodeLabelFilter& resolution = q.label_resolution;
  const bool any_mode = labels.empty() && resolution.kind == ResolvedNodeLabelFilter::Kind::Labels &&
                        resolution.mode == NodeLabelFilterMode::Any;
  if (any_mode) labels.assign(resolution.labels.span().begin(), resolution.labels.span().end());
  if (labels.empty() || !sources.published || !sources.published->catalog) return std::nullopt;
  CompoundPlanning p{ctx, filter, warnings, ready_declarations(*sources.published->catalog, labels), {}, {}, false};
  if (p.declarations.decls.empty()) return std::nullopt;
  p.map = query_predicates(q, filter);
  if (p.map.empty()) return std::nullopt;
  for (LabelId l : p.declarations.labels) {
    if (p.label_counts.contains(l)) continue;
    LabelCountEstimate c = VS_TRY(label_posting_count_in_sources(sources, l));
    p.label_counts[l] = c.known ? c.count : kCompoundUnknownLabelCount;
  }

  if (!any_mode) {
    std::optional<Candidate> best = p.best_leaf(std::nullopt);
    if (!best) return p.none();
    return std::move(best->leaf);
  }
  std::vector<NodePlanNode> leaves;
  uint64_t total = 0;
  for (LabelId label : labels) {
    std::optional<Candidate> c = p.best_leaf(label);
    if (!c) return p.none();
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
