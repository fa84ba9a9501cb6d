// The checks of a decoded SegmentPlannerStatsV1 against its segment (id, node
// and edge counts) and against itself (sums, bounds, orders, uniqueness, cross-
// references).
#include "stats/planner_stats_validate.h"

#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace velstrand {
namespace {

using Check = std::optional<std::string>;

// Passes a failed check straight up: the enclosing function must itself return Check, and it
// leaves with the inner text at the first check that yields one. The expression is evaluated once,
// and the do/while wrapper makes the macro a single statement, so it can stand under an if or in a
// loop body. An empty Check means success and execution continues.
#define CHECK_OK(expr)             \
  do {                             \
    if (Check c_ = (expr)) return c_; \
  } while (0)

// Returns false when the addition does not fit in 64 bits. The builtin still stores the wrapped
// result in sum, so a caller must leave at once on false and not read sum again.
bool add(uint64_t& sum, uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

std::string overflow(std::string_view subject) { return fmt::format("planner stats {} overflow", subject); }
std::string inconsistent(std::string_view subject) {
  return fmt::format("planner stats {} are inconsistent", subject);
}

// Both bounds must be present or both absent. Absent bounds pass, a lone one fails, and equal
// bounds pass, as for a single value.
template <typename T>
bool bounds_ok(const std::optional<T>& lo, const std::optional<T>& hi) {
  if (lo.has_value() != hi.has_value()) return false;
  return !lo || *lo <= *hi;
}

// Checks a list of most frequent values against the number of items it was drawn from. The sum may
// stay below total, since the list need not name every value: counts 5 and 3 pass for a total of
// 10 but fail for a total of 7. An empty list passes.
Check check_frequency_list(const std::vector<ValueFrequency>& list, uint64_t total,
                           std::string_view subject) {
  if (list.size() > 32) return fmt::format("planner stats {} exceed cap", subject);
  for (size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    // Order is by falling count, with ties broken by rising hash, so that equal data gives one
    // order. Hashes 3 and 9, both with count 5, must come as 3, 9; the order 9, 3 is rejected.
    if (a.count < b.count || (a.count == b.count && a.value_hash > b.value_hash)) {
      return fmt::format("planner stats {} are not deterministically sorted", subject);
    }
  }
  uint64_t sum = 0;
  for (const auto& f : list) {
    if (!add(sum, f.count)) return overflow(subject);
  }
  if (sum > total) return fmt::format("planner stats {} sum to {}, exceeds {}", subject, sum, total);
  return {};
}

Check check_range_buckets(uint64_t total, const std::vector<RangeBucket>& buckets) {
  // No buckets means there is no histogram to check, so this passes even when total is not zero.
  if (buckets.empty()) return {};
  for (size_t i = 1; i < buckets.size(); ++i) {
    // Neighbours may share an upper key; only a step down is an error.
    if (buckets[i].upper_key < buckets[i - 1].upper_key) return std::string("planner stats range buckets are not sorted");
  }
  uint64_t sum = 0;
  for (const auto& b : buckets) {
    if (!add(sum, b.count)) return overflow("range bucket counts");
  }
  // Unlike a frequency list, buckets must account for every entry: counts 4 and 6 pass for a total
  // of 10, while 4 and 5 fail.
  if (sum != total) return fmt::format("planner stats range buckets sum to {}, expected {}", sum, total);
  return {};
}

using LabelTable = std::map<uint32_t, uint64_t>;

// Checks the label entries and fills labels with each label's node count as it goes. The
// timestamp, property and index checks take their limits from that table, so this has to run
// before them.
Check check_node_label_stats(const SegmentPlannerStatsV1& r, LabelTable& labels) {
  uint64_t sum = 0;
  for (const auto& e : r.node_label_stats) {
    if (e.node_count == 0) return fmt::format("planner stats label {} has zero node count", e.label_id);
    if (e.node_count > r.node_count) {
      return fmt::format("planner stats label {} node count {} exceeds segment node count {}", e.label_id,
                         e.node_count, r.node_count);
    }
    // emplace leaves an existing entry alone and returns false, which is how a repeated label
    // shows up.
    if (!labels.emplace(e.label_id, e.node_count).second) {
      return fmt::format("planner stats label {} appears more than once", e.label_id);
    }
    if (!add(sum, e.node_count)) return overflow("node label counts");
    if (!bounds_ok(e.min_node_id, e.max_node_id)) return inconsistent("node label id bounds");
    if (!bounds_ok(e.min_updated_at_ms, e.max_updated_at_ms)) return inconsistent("node label updated-at bounds");
  }
  // With one label the sum must match the segment exactly, and with none the sum is 0, so an empty
  // list passes only for a segment without nodes.
  if (r.node_label_stats.size() <= 1 && sum != r.node_count) {
    return fmt::format("planner stats label counts sum to {}, expected {} for single-label stats", sum,
                       r.node_count);
  }
  uint64_t bound = 0;
  // The upper limit is computed with a checked multiplication, because a wrapped product would be
  // a small number and turn the range test below into nonsense.
  if (__builtin_mul_overflow(r.node_count, uint64_t{10}, &bound)) {
    return std::string("planner stats label count bound overflow");
  }
  // A node can count under several labels, so with two or more entries the sum may exceed the node
  // count. For 100 nodes, labels of 60 and 70 give 130, which lies within 100 to 1000; labels of
  // 40 and 50 give 90 and fail.
  if (sum < r.node_count || sum > bound) {
    return fmt::format("planner stats label counts sum to {}, expected between {} and {}", sum,
                       r.node_count, bound);
  }
  return {};
}

Check check_timestamp_stats(const std::vector<TimestampPlannerStats>& list, const LabelTable& labels) {
  std::set<uint32_t> seen;
  for (const auto& t : list) {
    auto it = labels.find(t.label_id);
    if (it == labels.end()) {
      return fmt::format("planner stats timestamp section references unknown label {}", t.label_id);
    }
    if (!seen.insert(t.label_id).second) {
      return fmt::format("planner stats timestamp section repeats label {}", t.label_id);
    }
    // The count must equal the label's node count, not merely stay within it. The buckets are then
    // held to the same number below.
    if (t.count != it->second) {
      return fmt::format("planner stats timestamp count for label {} is {}, expected {}", t.label_id,
                         t.count, it->second);
    }
    if (t.min_ms > t.max_ms) return std::string("planner stats timestamp bounds are reversed");
    if (t.buckets.empty()) return std::string("planner stats timestamp summary has no buckets");
    for (size_t i = 1; i < t.buckets.size(); ++i) {
      if (t.buckets[i].upper_ms < t.buckets[i - 1].upper_ms) {
        return std::string("planner stats timestamp buckets are not sorted");
      }
    }
    uint64_t sum = 0;
    for (const auto& b : t.buckets) {
      if (!add(sum, b.count)) return overflow("timestamp bucket counts");
    }
    if (sum != t.count) return fmt::format("planner stats timestamp buckets sum to {}, expected {}", sum, t.count);
  }
  return {};
}

Check check_property_stats(const std::vector<PropertyPlannerStats>& list, const LabelTable& labels) {
  // The views point into the strings of list, which is not modified here and outlives the set, so
  // no key is copied.
  std::set<std::pair<uint32_t, std::string_view>> seen;
  for (const auto& p : list) {
    const std::string& k = p.prop_key;
    auto it = labels.find(p.label_id);
    if (it == labels.end()) {
      return fmt::format("planner stats property {} references unknown label {}", k, p.label_id);
    }
    if (!seen.emplace(p.label_id, k).second) {
      return fmt::format("planner stats property {} for label {} appears more than once", k, p.label_id);
    }
    if (p.present_count > it->second) return fmt::format("planner stats property {} present count exceeds label count", k);
    // Nulls are counted as present values, so null_count is a part of present_count and not an
    // addition to it.
    if (p.null_count > p.present_count) return fmt::format("planner stats property {} null count exceeds present count", k);
    const ValueKindCounts& c = p.value_kind_counts;
    if (c.null_count != p.null_count) return fmt::format("planner stats property {} null kind count mismatch", k);
    uint64_t sum = 0;
    for (uint64_t v : {c.null_count, c.bool_count, c.int_count, c.uint_count, c.float_count, c.string_count,
                       c.bytes_count, c.array_count, c.map_count}) {
      if (!add(sum, v)) return overflow("value kind counts");
    }
    // The kinds, null included, split the present values without remainder: 2 nulls and 8 ints fit
    // a present_count of 10.
    if (sum != p.present_count) {
      return fmt::format("planner stats property {} value-kind counts sum to {}, expected {}", k, sum,
                         p.present_count);
    }
    // Both distinct figures are optional and are tested only when set. Neither can exceed the
    // number of values it was counted from.
    if (p.exact_distinct_count && *p.exact_distinct_count > p.present_count) {
      return fmt::format("planner stats property {} exact distinct count exceeds present count", k);
    }
    if (p.distinct_lower_bound && *p.distinct_lower_bound > p.present_count) {
      return fmt::format("planner stats property {} distinct lower bound exceeds present count", k);
    }
    CHECK_OK(check_frequency_list(p.top_values, p.present_count, "property top values"));
    for (const auto& s : p.numeric_summaries) {
      if (s.count > p.present_count) return fmt::format("planner stats property {} numeric summary exceeds present count", k);
      if (!bounds_ok(s.min_key, s.max_key)) return inconsistent("property numeric bounds");
      CHECK_OK(check_range_buckets(s.count, s.buckets));
    }
  }
  return {};
}

// A truncated record whose adjacency section the size budget dropped has
// no edge-label counts: edge indexes are then not bounded by them (a record
// the budget wrote must pass its own checks).
uint64_t target_count(PlannerStatsDeclaredIndexTarget t, uint32_t label, const LabelTable& labels,
                      const std::map<uint32_t, uint64_t>& edge_labels, bool adjacency_dropped) {
  if (is_edge_target(t) && adjacency_dropped) return UINT64_MAX;
  const auto& table = is_edge_target(t) ? edge_labels : labels;
  auto it = table.find(label);
  // A label missing from the chosen table has a limit of 0, so an index section on it passes only
  // if its total is 0 too.
  return it == table.end() ? 0 : it->second;
}

// What an equality or a range index section (`what`) is checked for alike:
// a declaration with its id, of `kind`, with its label and key; no earlier
// section of that id (`seen` records them); and its `total` (named
// `total_name`) within the count of the declaration's target (`bound`).
template <typename Section, typename Bound>
Check check_property_section_head(const Section& e, PlannerStatsDeclaredIndexKind kind,
                                  std::string_view what, uint64_t total, std::string_view total_name,
                                  const std::map<uint64_t, const DeclaredIndexStatsFingerprint*>& decls,
                                  std::set<uint64_t>& seen, Bound&& bound) {
  const uint64_t id = e.index_id;
  auto it = decls.find(id);
  if (it == decls.end()) return fmt::format("planner stats {} index {} has no declaration", what, id);
  const auto& d = *it->second;
  // The section must agree with its own declaration before the limit is looked up, because bound
  // below works from the declaration's target and label.
  if (d.kind != kind || d.target_label_id != e.target_label_id || d.prop_key != e.prop_key) {
    return fmt::format("planner stats {} index {} declaration mismatch", what, id);
  }
  if (!seen.insert(id).second) {
    return fmt::format("planner stats {} index {} appears more than once", what, id);
  }
  if (total > bound(d)) {
    return fmt::format("planner stats {} index {} {} exceed target count", what, id, total_name);
  }
  return {};
}

Check check_index_stats(const SegmentPlannerStatsV1& r, const LabelTable& labels) {
  // The map holds pointers into r.declared_indexes, which stay valid because r is const
  // throughout.
  std::map<uint64_t, const DeclaredIndexStatsFingerprint*> decls;
  for (const auto& d : r.declared_indexes) {
    if (!decls.emplace(d.index_id, &d).second) {
      return fmt::format("planner stats declaration {} appears more than once", d.index_id);
    }
  }
  std::map<uint32_t, uint64_t> edge_labels;
  for (const auto& a : r.adjacency_stats) {
    // An entry without a label covers all edges of its direction and gives no limit for a single
    // label, so it is passed over.
    if (!a.edge_label_id) continue;
    uint64_t& v = edge_labels[*a.edge_label_id];
    // A label can have one entry per direction. The larger total is the limit: 40 outgoing and 55
    // incoming give 55.
    v = std::max(v, a.total_edges);
  }
  // All three conditions are needed. In a segment without edges an empty adjacency section is
  // normal, and edge indexes there keep their limit of 0.
  const bool adjacency_dropped = r.truncated && r.adjacency_stats.empty() && r.edge_count > 0;
  auto bound = [&](const DeclaredIndexStatsFingerprint& d) {
    return target_count(d.target, d.target_label_id, labels, edge_labels, adjacency_dropped);
  };
  std::set<uint64_t> seen;
  for (const auto& e : r.equality_index_stats) {
    CHECK_OK(check_property_section_head(e, PlannerStatsDeclaredIndexKind::Equality, "equality",
                                         e.total_postings, "postings", decls, seen, bound));
    const uint64_t id = e.index_id;
    if (e.value_group_count > e.total_postings) return fmt::format("planner stats equality index {} group count exceeds postings", id);
    if (e.max_group_postings > e.total_postings) return fmt::format("planner stats equality index {} max group exceeds postings", id);
    CHECK_OK(check_frequency_list(e.top_value_hashes, e.total_postings, "equality heavy hitters"));
  }
  // Repeats are looked for within one section kind, so the set starts empty for each.
  seen.clear();
  for (const auto& e : r.range_index_stats) {
    CHECK_OK(check_property_section_head(e, PlannerStatsDeclaredIndexKind::Range, "range",
                                         e.total_entries, "entries", decls, seen, bound));
    if (!bounds_ok(e.min_key, e.max_key)) return inconsistent("range index bounds");
    CHECK_OK(check_range_buckets(e.total_entries, e.buckets));
  }
  seen.clear();
  for (const auto& c : r.compound_index_stats) {
    const uint64_t id = c.index_id;
    auto it = decls.find(id);
    if (it == decls.end()) return fmt::format("planner stats compound index {} has no declaration", id);
    const auto& d = *it->second;
    // Compound sections are matched by target, field fingerprint and field count, where the
    // single-property sections above compare a property key.
    if (d.kind != c.kind || d.target != c.target || d.target_label_id != c.target_label_id ||
        d.field_fingerprint != c.field_fingerprint || d.field_count != c.field_count) {
      return fmt::format("planner stats compound index {} declaration mismatch", id);
    }
    if (!seen.insert(id).second) return fmt::format("planner stats compound index {} appears more than once", id);
    if (c.total_postings > bound(d)) {
      return fmt::format("planner stats compound index {} postings exceed target count", id);
    }
    if (c.distinct_full_keys > c.total_postings) return fmt::format("planner stats compound index {} distinct keys exceed postings", id);
    for (const auto& p : c.prefix_stats) {
      // Each full key has exactly one prefix of a given length, so prefixes cannot outnumber full
      // keys: (1,a), (1,b), (2,a) are 3 full keys but 2 one-field prefixes.
      if (p.distinct_prefixes > c.distinct_full_keys) return fmt::format("planner stats compound index {} prefix distinct count exceeds full keys", id);
      if (p.max_postings_per_prefix > c.total_postings) return fmt::format("planner stats compound index {} prefix max exceeds postings", id);
      if (p.exact_prefix_postings.size() > 4096) return fmt::format("planner stats compound index {} exact prefix map exceeds cap", id);
    }
    for (const auto& s : c.range_stats) {
      if (s.total_numeric_entries > c.total_postings) return fmt::format("planner stats compound index {} range entries exceed postings", id);
      if (!bounds_ok(s.min_key, s.max_key)) return inconsistent("compound range bounds");
      CHECK_OK(check_range_buckets(s.total_numeric_entries, s.buckets));
    }
  }
  return {};
}

Check check_adjacency_stats(const SegmentPlannerStatsV1& r) {
  std::set<std::pair<uint8_t, int64_t>> seen;
  for (const auto& a : r.adjacency_stats) {
    // The label is widened to 64 bits so that -1 can stand for "no label" without clashing with
    // any 32-bit label id.
    const int64_t label = a.edge_label_id ? int64_t{*a.edge_label_id} : -1;
    if (!seen.emplace(static_cast<uint8_t>(a.direction), label).second) {
      return std::string("planner stats adjacency section repeats a direction/type");
    }
    if (a.source_node_count == 0 || a.total_edges == 0) return std::string("planner stats adjacency section has empty counts");
    // Each counted source has at least one edge, so 5 sources need at least 5 edges.
    if (a.source_node_count > a.total_edges) return std::string("planner stats adjacency source count exceeds total edge count");
    if (a.total_edges > r.edge_count) return std::string("planner stats adjacency total exceeds segment edge count");
    // The entry without a label has to account for every edge in the segment, whereas a labelled
    // one may cover fewer.
    if (!a.edge_label_id && a.total_edges != r.edge_count) return std::string("planner stats global adjacency total does not match edge count");
    auto within = [&](uint32_t v) { return v >= a.min_fanout && v <= a.max_fanout; };
    // The smallest fanout is at least 1 because a node without edges is not a source. The three
    // percentiles must lie between the smallest and the largest fanout.
    if (a.min_fanout < 1 || a.min_fanout > a.max_fanout || !within(a.p50_fanout) || !within(a.p90_fanout) ||
        !within(a.p99_fanout)) {
      return std::string("planner stats adjacency fanout summary is inconsistent");
    }
    if (a.top_hubs.size() > a.source_node_count) return std::string("planner stats adjacency hub sample exceeds source count");
    for (const auto& h : a.top_hubs) {
      if (h.count < 1 || h.count > a.max_fanout) return std::string("planner stats adjacency hub sample is inconsistent");
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> check_planner_stats_against_segment(const SegmentPlannerStatsV1& r,
                                                               const PlannerStatsSegmentFacts& f) {
  if (r.format_version != kPlannerStatsFormatVersion) {
    return fmt::format("planner stats payload version mismatch: {}", r.format_version);
  }
  if (r.segment_id != f.segment_id) {
    return fmt::format("planner stats segment id mismatch: expected {}, got {}", f.segment_id, r.segment_id);
  }
  if (r.node_count != f.node_count) {
    return fmt::format("planner stats node count mismatch: expected {}, got {}", f.node_count, r.node_count);
  }
  if (r.edge_count != f.edge_count) {
    return fmt::format("planner stats edge count mismatch: expected {}, got {}", f.edge_count, r.edge_count);
  }
  if (r.general_property_sampled_node_count > r.node_count) {
    return std::string("planner stats sampled node count exceeds node count");
  }
  // A section marked complete must have sampled every node: 400 of 1000 is accepted only while the
  // flag is off.
  if (r.general_property_sampled_node_count < r.node_count && r.general_property_stats_complete) {
    return std::string("planner stats complete property section has partial sample count");
  }
  if (r.node_id_sample.size() > 1024 || r.node_id_sample.size() > r.node_count) {
    return std::string("planner stats node id sample exceeds allowed size");
  }
  for (size_t i = 1; i < r.node_id_sample.size(); ++i) {
    if (r.node_id_sample[i] < r.node_id_sample[i - 1]) return std::string("planner stats node id sample is not sorted");
  }
  // Filled by the first check below and only read by the next three, so the label check must stay
  // in front; otherwise every label would look unknown.
  LabelTable labels;
  CHECK_OK(check_node_label_stats(r, labels));
  CHECK_OK(check_timestamp_stats(r.timestamp_stats, labels));
  CHECK_OK(check_property_stats(r.property_stats, labels));
  // This reads adjacency totals as edge-label limits before the adjacency check has run. A bad
  // total is still rejected by the next call, but a record wrong in both places reports the index
  // error.
  CHECK_OK(check_index_stats(r, labels));
  CHECK_OK(check_adjacency_stats(r));
  return {};
}

}  // namespace velstrand
