// merge_planner_stats: set-up (the Ready declarations seed one entry per
// index), then one visit per segment (totals, labels, timestamps,
// properties, equality, range and compound indexes, adjacency), then the
// finalisation that turns each entry's coverage tracker into its lists.
#include "stats/planner_stats_snapshot.h"

#include <algorithm>

#include "util/byte_order.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Folds the statistics of a view's segments into one snapshot and records, for each merged entry,
// which segments its numbers speak for. Sums saturate instead of wrapping, bounds widen, and
// figures that cannot be added take their maximum. Segments are tracked by position in the view
// while the merge runs and become segment ids when coverage is summarised. Declarations must be
// seeded before the visits, because an index section is merged only into an entry that already
// exists. Coverage is written at the end, after the visits have filled the trackers and label
// sets.
uint32_t sat_add32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Coverage of one entry while the merge runs: one state per segment of the
// view, by its position in the view's segment list.
class Tracker {
 public:
  // Zero has to mean unknown in effect: positions that were not marked are filled with it, so a
  // segment without usable statistics needs no marking.
  enum : uint8_t { kUnknown = 0, kCovered = 1, kUncovered = 2 };
  void cover(size_t pos) { at(pos) = kCovered; }
  // A later mark replaces an earlier one, so the order of cover and uncover calls for one position
  // matters.
  void uncover(size_t pos) { at(pos) = kUncovered; }
  bool known(size_t pos) const { return pos < states_.size() && states_[pos] != kUnknown; }

  // Puts each id into exactly one list by the state at its position; positions past the end of
  // states_ count as unknown. With ids 40, 10, 30 and states covered, uncovered, the result is
  // covered 40, uncovered 10, unknown 30.
  SegmentCoverage summary(const std::vector<uint64_t>& ids) const {
    SegmentCoverage c;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint8_t st = i < states_.size() ? states_[i] : uint8_t{kUnknown};
      (st == kCovered ? c.covered_segments : st == kUncovered ? c.uncovered_segments : c.unknown_segments)
          .push_back(ids[i]);
    }
    // Ids were collected in view order, which need not be ascending.
    std::sort(c.covered_segments.begin(), c.covered_segments.end());
    std::sort(c.uncovered_segments.begin(), c.uncovered_segments.end());
    return c;
  }

 private:
  uint8_t& at(size_t pos) {
    // Grows on demand and leaves the gap unknown: marking position 3 of an empty tracker makes
    // four states, the first three unknown.
    if (states_.size() <= pos) states_.resize(pos + 1, kUnknown);
    return states_[pos];
  }
  std::vector<uint8_t> states_;
};

// Absent means no bound yet, not zero: nothing merged with 8 gives 8, 8 with nothing stays 8, and
// 8 with 5 gives 5.
template <typename T>
void bound_min(std::optional<T>& merged, const std::optional<T>& seg) {
  if (!merged) merged = seg;
  else if (seg) merged = std::min(*merged, *seg);
}
// The same treatment of absent values as bound_min, with the larger value kept.
template <typename T>
void bound_max(std::optional<T>& merged, const std::optional<T>& seg) {
  if (!merged) merged = seg;
  else if (seg) merged = std::max(*merged, *seg);
}

struct PropertyDecl {
  std::string prop_key;
  uint32_t label_id = 0;
  // Chooses between the edge and the node property target when a stored section is checked.
  bool edge = false;
};

// The parts of a Ready field-list declaration that a stored section must match before its numbers
// count.
struct CompoundDecl {
  uint64_t fingerprint = 0;
  uint32_t label_id = 0;
  uint16_t field_count = 0;
  PlannerStatsDeclaredIndexTarget target{};
  PlannerStatsDeclaredIndexKind kind{};
};

// The cast is right only while manifest tags and the statistics enumeration number their targets
// alike.
PlannerStatsDeclaredIndexTarget target_of(const SecondaryIndexManifestEntry& d) {
  return static_cast<PlannerStatsDeclaredIndexTarget>(d.target.tag);
}

// Joins both lists, adds up the counts of equal node ids, then keeps the 32 largest. Nodes 7 with
// 5 and 3 with 4, merged with 7 with 2, give 7 with 7 and 3 with 4.
void merge_hubs(std::vector<NodeFanoutFrequency>& merged, const std::vector<NodeFanoutFrequency>& seg) {
  std::vector<NodeFanoutFrequency> all;
  all.reserve(merged.size() + seg.size());
  all.insert(all.end(), merged.begin(), merged.end());
  all.insert(all.end(), seg.begin(), seg.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  // Compacts in place: w counts the distinct nodes written so far and cannot pass i, so no unread
  // element is overwritten. Equal ids are neighbours after the sort, so comparing with the last
  // written one is enough.
  size_t w = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (w > 0 && all[w - 1].node_id == all[i].node_id) {
      all[w - 1].count = sat_add32(all[w - 1].count, all[i].count);
    } else {
      all[w++] = all[i];
    }
  }
  all.resize(w);
  // The input is in node id order and the sort is stable, so equal counts come out by ascending id
  // and the cut at 32 does not depend on segment order among ties.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  // A node cut here loses its count so far. If it had 10 and a later segment brings 15, it returns
  // with 15, so a merged count can lie below the sum of the segments' counts.
  if (all.size() > 32) all.resize(32);
  merged = std::move(all);
}

// Adds postings per prefix in a map ordered by bytes, so the result is sorted and free of
// duplicates. On overflow of the size limit it empties the merged list and sets give_up; it does
// not reset the flag otherwise.
void merge_exact_prefixes(std::vector<CompoundExactPrefixStat>& merged,
                          const std::vector<CompoundExactPrefixStat>& seg, bool& give_up) {
  std::map<std::vector<uint8_t>, uint64_t, BytesLess> all;
  // Plain assignment is enough, since a merged list came out of such a map and holds each prefix
  // once.
  for (const auto& e : merged) all[e.encoded_prefix] = e.postings;
  for (const auto& e : seg) {
    uint64_t& v = all[e.encoded_prefix];
    v = saturating_add(v, e.postings);
    // Checked after each insertion, so the map stops at 4097 entries at most; a union of exactly
    // 4096 prefixes is still kept.
    if (all.size() > 4096) {
      give_up = true;
      merged.clear();
      return;
    }
  }
  merged.clear();
  merged.reserve(all.size());
  for (auto& [prefix, postings] : all) merged.push_back({prefix, postings});
}

// One merge's running state: the Ready declarations, each entry's coverage
// tracker and the per-segment label sets the finalisation reads.
// The entry of `key` in `merged`, made by `init` the first time a key is met.
template <typename Map, typename Key, typename Init>
typename Map::mapped_type& merged_entry(Map& merged, const Key& key, Init&& init) {
  // The entry is value-initialised before init runs, so sums start at 0 and optional bounds start
  // absent; later calls with the same key leave its identity fields alone.
  auto [it, fresh] = merged.try_emplace(key);
  if (fresh) init(it->second);
  return it->second;
}

// Serves a single merge: finish moves the result out. The coverage map is held by reference and
// must outlive the object.
class SnapshotMerge {
 public:
  using Kind = PlannerStatsDeclaredIndexKind;

  SnapshotMerge(uint64_t runtime_generation, std::span<const PlannerStatsSegmentInput> segments,
                const IndexCoverageMap& index_coverage)
      : index_coverage_(index_coverage) {
    out_.runtime_generation = runtime_generation;
    out_.segment_count = segments.size();
    ids_.reserve(segments.size());
    // Ids are kept for segments without statistics too; otherwise these could not show up as
    // unknown in the coverage lists.
    for (const auto& s : segments) ids_.push_back(s.segment_id);
  }

  // Creates the index entries up front, so a Ready index that no segment has statistics for still
  // appears, with zero totals and its segments listed as unknown.
  void seed(std::span<const SecondaryIndexManifestEntry> declarations) {
    read_ready_declarations(declarations);
    seed_property_entries(ready_eq_, out_.equality_index_stats, eq_trackers_);
    seed_property_entries(ready_range_, out_.range_index_stats, range_trackers_);
    for (const auto& [id, d] : ready_compound_) {
      auto& e = out_.compound_index_stats[id];
      e.index_id = id;
      e.field_fingerprint = d.fingerprint;
      e.target_label_id = d.label_id;
      e.field_count = d.field_count;
      e.kind = d.kind;
      e.target = d.target;
      // The subscript alone creates an empty tracker, in which each position reads as unknown.
      compound_trackers_[id];
    }
  }

  // Merges one segment or counts why it could not. The early returns touch no tracker, so the
  // segment stays unknown in the coverage lists rather than becoming uncovered.
  void visit(size_t pos, const PlannerStatsSegmentInput& seg) {
    if (seg.stats == nullptr || std::holds_alternative<PlannerStatsMissing>(*seg.stats)) {
      ++out_.segments_missing_stats;
      return;
    }
    if (std::holds_alternative<PlannerStatsCorrupt>(*seg.stats)) {
      ++out_.segments_with_corrupt_stats;
      return;
    }
    const SegmentPlannerStatsV1& r = std::get<PlannerStatsLoaded>(*seg.stats).record;
    const uint64_t s = seg.segment_id;
    top_.cover(pos);
    merge_totals_and_labels(pos, s, r);
    merge_properties(pos, r);
    // Built once per segment so that the three index merges can look up complete declarations
    // instead of scanning the list for each section.
    const std::set<DeclaredIndexStatsFingerprint> declared(r.declared_indexes.begin(), r.declared_indexes.end());
    merge_equality_indexes(pos, s, r, declared);
    merge_range_indexes(pos, s, r, declared);
    merge_compound_indexes(pos, s, r, declared);
    merge_adjacency(pos, r);
    ++out_.segments_with_stats;
  }

  PlannerStatsSnapshot finish() {
    out_.totals_coverage = top_.summary(ids_);
    // Totals, labels and overall statistics share one answer: a loaded record contributes to these
    // three at once.
    out_.node_label_coverage = out_.totals_coverage;
    out_.stats_coverage = out_.totals_coverage;
    finish_timestamp_coverage();
    for (auto& [key, m] : out_.property_stats) {
      Tracker& tr = property_trackers_[key];
      // A segment with complete general property statistics covers a property even without an
      // entry for it. If two segments are loaded and one lists the property, the other counts as
      // covered when its record is complete and as unknown otherwise. This has to wait until here,
      // because a property may first be met in a later segment.
      for (size_t x : complete_property_segments_) tr.cover(x);
      m.coverage = tr.summary(ids_);
    }
    for (auto& [id, m] : out_.equality_index_stats) m.coverage = eq_trackers_[id].summary(ids_);
    for (auto& [id, m] : out_.range_index_stats) m.coverage = range_trackers_[id].summary(ids_);
    for (auto& [id, m] : out_.compound_index_stats) m.coverage = compound_trackers_[id].summary(ids_);
    for (auto& [key, m] : out_.adjacency_stats) m.coverage = adjacency_trackers_[key].summary(ids_);
    // The explicit move is needed because out_ is a member; returning it plainly would copy the
    // snapshot.
    return std::move(out_);
  }

 private:
  void read_ready_declarations(std::span<const SecondaryIndexManifestEntry> declarations) {
    for (const auto& d : declarations) {
      // Indexes that are not Ready get no entry, so sections for them in stored records are passed
      // over later.
      if (d.state != SecondaryIndexState::Ready) continue;
      if (d.target.is_property() && d.kind == SecondaryIndexKind::Equality) {
        ready_eq_[d.index_id] = {d.target.prop_key, d.target.label_id, d.target.is_edge()};
      } else if (d.target.is_property() && d.kind == SecondaryIndexKind::Range) {
        ready_range_[d.index_id] = {d.target.prop_key, d.target.label_id, d.target.is_edge()};
      }
      if (d.target.is_field_list()) {
        // The fingerprint is computed once here and then compared with the stored section of each
        // segment.
        ready_compound_[d.index_id] = {index_declaration_fingerprint(d), d.target.label_id,
                                       static_cast<uint16_t>(d.target.fields.size()), target_of(d),
                                       static_cast<Kind>(d.kind)};
      }
    }
  }

  // One entry and one tracker per Ready single-property index.
  template <typename Stats>
  static void seed_property_entries(const std::map<uint64_t, PropertyDecl>& ready, std::map<uint64_t, Stats>& stats,
                                    std::map<uint64_t, Tracker>& trackers) {
    // The map keys come straight from the ready declarations, so the entries, trackers and
    // declarations hold the same set of ids afterwards.
    for (const auto& [id, d] : ready) {
      auto& e = stats[id];
      e.prop_key = d.prop_key;
      e.index_id = id;
      e.target_label_id = d.label_id;
      trackers[id];
    }
  }

  bool available(uint64_t s, uint64_t index_id, uint8_t target, uint8_t kind) const {
    // Looked up by segment id, not by position. A combination that is absent from the map counts
    // as not available.
    auto it = index_coverage_.find({s, index_id, target, kind});
    return it != index_coverage_.end() && it->second == DeclaredIndexRuntimeCoverageState::Available;
  }

  void merge_totals_and_labels(size_t pos, uint64_t s, const SegmentPlannerStatsV1& r) {
    out_.total_node_count = saturating_add(out_.total_node_count, r.node_count);
    out_.total_edge_count = saturating_add(out_.total_edge_count, r.edge_count);
    // Remembered by position and applied to the properties in finish, once their full set is
    // known.
    if (r.general_property_stats_complete) complete_property_segments_.insert(pos);
    // The subscript records the segment even when it has no labels. Without that empty set,
    // finish_timestamp_coverage would not see the segment and would leave it unknown instead of
    // covered.
    auto& node_labels = node_labels_by_segment_[pos];
    node_labels.clear();
    for (const auto& e : r.node_label_stats) node_labels.insert(e.label_id);
    auto& ts_labels = timestamp_labels_by_segment_[pos];
    ts_labels.clear();
    for (const auto& t : r.timestamp_stats) ts_labels.insert(t.label_id);

    for (const auto& e : r.node_label_stats) {
      NodeLabelPlannerStats& m =
          merged_entry(out_.node_label_stats, e.label_id, [&](auto& n) { n.label_id = e.label_id; });
      // A node present in two segments adds to both counts, so the sum tells how many entries the
      // segments report, not how many distinct nodes exist.
      m.node_count = saturating_add(m.node_count, e.node_count);
      bound_min(m.min_node_id, e.min_node_id);
      bound_max(m.max_node_id, e.max_node_id);
      bound_min(m.min_updated_at_ms, e.min_updated_at_ms);
      bound_max(m.max_updated_at_ms, e.max_updated_at_ms);
    }
    for (const auto& t : r.timestamp_stats) {
      MergedTimestampStats& m =
          merged_entry(out_.timestamp_stats, t.label_id, [&](auto& n) { n.label_id = t.label_id; });
      m.count = saturating_add(m.count, t.count);
      // The segment's bound is a plain number while the merged one may be absent: the first
      // segment sets it, and later ones can only lower it.
      m.min_ms = m.min_ms ? std::min(*m.min_ms, t.min_ms) : t.min_ms;
      m.max_ms = m.max_ms ? std::max(*m.max_ms, t.max_ms) : t.max_ms;
      // Buckets stay per segment, next to the bounds and count they belong to, and are not
      // combined across segments.
      m.segments[s] = {t.min_ms, t.max_ms, t.buckets, t.count};
    }
  }

  // Properties are not seeded from declarations: an entry appears when the first loaded segment
  // reports that label and key.
  void merge_properties(size_t pos, const SegmentPlannerStatsV1& r) {
    for (const auto& p : r.property_stats) {
      auto key = std::make_pair(p.label_id, p.prop_key);
      MergedPropertyStats& m = merged_entry(out_.property_stats, key, [&](auto& n) {
        n.prop_key = p.prop_key;
        n.label_id = p.label_id;
      });
      property_trackers_[key].cover(pos);
      m.present_count = saturating_add(m.present_count, p.present_count);
      m.null_count = saturating_add(m.null_count, p.null_count);
      for (const auto& f : p.top_values) {
        // A new hash starts at 0. Hash 11 with 4 in one segment and 6 in another ends at 10, and
        // the merged map is not cut to a maximum size.
        uint64_t& v = m.top_values[f.value_hash];
        v = saturating_add(v, f.count);
      }
    }
  }

  // Whether a segment's section of a single-property index may count: built
  // with its sidecar, for the declaration now Ready, and available at run time.
  template <typename Section>
  bool property_section_usable(uint64_t s, const Section& q, const PropertyDecl& d, Kind kind,
                               const std::set<DeclaredIndexStatsFingerprint>& declared) const {
    // Node and edge properties can share a label number and key, so the target is part of both
    // lookups below.
    const auto tgt = d.edge ? PlannerStatsDeclaredIndexTarget::EdgeProperty : PlannerStatsDeclaredIndexTarget::NodeProperty;
    // Three sources must agree: the section itself, the declarations the record was built for, and
    // the availability of the index at run time. The two zeros are the field fingerprint and field
    // count of a single-property entry.
    return q.sidecar_present_at_build && q.target_label_id == d.label_id && q.prop_key == d.prop_key &&
           declared.contains({q.index_id, tgt, kind, d.label_id, d.prop_key, 0, 0}) &&
           available(s, q.index_id, static_cast<uint8_t>(tgt), static_cast<uint8_t>(kind));
  }

  // Each section of one index id (the first only) whose index the snapshot
  // holds: merged by `merge(section, merged)` when `usable(section)` says the
  // segment's coverage of it counts, its tracker marking the position
  // covered or not.
  template <typename Section, typename Merged, typename Usable, typename Merge>
  static void merge_index_sections(size_t pos, const std::vector<Section>& sections,
                                   std::map<uint64_t, Merged>& merged, std::map<uint64_t, Tracker>& trackers,
                                   Usable usable, Merge merge) {
    std::set<uint64_t> met;
    for (const auto& q : sections) {
      // The id is noted before the section is judged, so a second section cannot add its numbers
      // twice, nor replace a first one that was unusable.
      if (!met.insert(q.index_id).second) continue;
      auto it = merged.find(q.index_id);
      // The view has no Ready index of this id and kind, so there is nothing to merge into and no
      // coverage to mark.
      if (it == merged.end()) continue;
      Tracker& tr = trackers[q.index_id];
      if (!usable(q)) {
        // Uncovered means the segment has a section that must not be used; a segment without a
        // section for this index stays unknown.
        tr.uncover(pos);
        continue;
      }
      tr.cover(pos);
      merge(q, it->second);
    }
  }

  template <typename Section, typename Merged, typename Merge>
  void merge_property_sections(size_t pos, uint64_t s, const std::vector<Section>& sections,
                               std::map<uint64_t, Merged>& merged,
                               std::map<uint64_t, Tracker>& trackers,
                               std::map<uint64_t, PropertyDecl>& ready, Kind kind,
                               const std::set<DeclaredIndexStatsFingerprint>& declared, Merge merge) {
    // The subscript on ready adds nothing: the check runs only for ids found in merged, and seed
    // filled both maps from the same declarations.
    merge_index_sections(
        pos, sections, merged, trackers,
        [&](const Section& q) { return property_section_usable(s, q, ready[q.index_id], kind, declared); }, merge);
  }

  void merge_equality_indexes(size_t pos, uint64_t s, const SegmentPlannerStatsV1& r,
                              const std::set<DeclaredIndexStatsFingerprint>& declared) {
    merge_property_sections(pos, s, r.equality_index_stats, out_.equality_index_stats, eq_trackers_,
                            ready_eq_, Kind::Equality, declared,
                            [&](const EqualityIndexPlannerStats& q, MergedEqualityIndexStats& m) {
      m.total_postings = saturating_add(m.total_postings, q.total_postings);
      // A value found in two segments counts in both, so this is an upper estimate of the distinct
      // values: groups of 3 and 4 give 7, though there may be just 4 values.
      m.value_group_count = saturating_add(m.value_group_count, q.value_group_count);
      // The largest group within one segment, not across them: with 50 postings of a value in one
      // segment and 40 in another, this stays 50 while the hash's merged count reaches 90.
      m.max_group_postings = std::max(m.max_group_postings, q.max_group_postings);
      EqualityIndexSegmentSummary summary{q.total_postings, q.value_group_count, {}, 0};
      for (const auto& f : q.top_value_hashes) {
        uint64_t& v = m.top_value_hashes[f.value_hash];
        v = saturating_add(v, f.count);
        summary.top_value_hashes[f.value_hash] = f.count;
        // Totals the listed top values, so that a reader can compare them with the segment's
        // total_postings.
        summary.top_value_postings = saturating_add(summary.top_value_postings, f.count);
      }
      m.segments[s] = std::move(summary);
    });
  }

  void merge_range_indexes(size_t pos, uint64_t s, const SegmentPlannerStatsV1& r,
                           const std::set<DeclaredIndexStatsFingerprint>& declared) {
    merge_property_sections(pos, s, r.range_index_stats, out_.range_index_stats, range_trackers_,
                            ready_range_, Kind::Range, declared,
                            [&](const RangeIndexPlannerStats& q, MergedRangeIndexStats& m) {
      m.total_entries = saturating_add(m.total_entries, q.total_entries);
      // Keys compare bytewise, and a segment without keys leaves the merged bounds unchanged.
      bound_min(m.min_key, q.min_key);
      bound_max(m.max_key, q.max_key);
      // Each segment keeps its own buckets with its total and bounds; the merged entry itself gets
      // the total and the outer bounds.
      m.segments[s] = {q.buckets, q.total_entries, q.min_key, q.max_key};
    });
  }

  void merge_compound_indexes(size_t pos, uint64_t s, const SegmentPlannerStatsV1& r,
                              const std::set<DeclaredIndexStatsFingerprint>& declared) {
    const auto usable = [&](const CompoundIndexPlannerStats& q) {
      // Safe as a lookup because merge_index_sections asks only about ids that seed took from this
      // same map.
      const CompoundDecl& d = ready_compound_[q.index_id];
      return q.target == d.target && q.target_label_id == d.label_id && q.kind == d.kind &&
             q.field_fingerprint == d.fingerprint && q.field_count == d.field_count &&
             declared.contains(
                 {q.index_id, q.target, q.kind, q.target_label_id, "", q.field_fingerprint, q.field_count}) &&
             available(s, q.index_id, static_cast<uint8_t>(d.target), static_cast<uint8_t>(d.kind));
    };
    merge_index_sections(pos, r.compound_index_stats, out_.compound_index_stats, compound_trackers_, usable,
                         [&](const CompoundIndexPlannerStats& q, MergedCompoundIndexStats& m) {
                           m.total_postings = saturating_add(m.total_postings, q.total_postings);
                           m.distinct_full_keys = saturating_add(m.distinct_full_keys, q.distinct_full_keys);
                           merge_compound_prefixes(m, q);
                           merge_compound_ranges(m, q);
                           // Copies the complete section, including exact prefixes that the merged
                           // entry may have given up.
                           m.segments[s] = q;
                         });
  }

  // Merges by prefix length. Totals are merged in either case, but the exact prefix list is kept
  // only as long as each contributing segment supplied a complete one.
  static void merge_compound_prefixes(MergedCompoundIndexStats& m, const CompoundIndexPlannerStats& q) {
    for (const auto& p : q.prefix_stats) {
      auto pit = std::find_if(m.prefix_stats.begin(), m.prefix_stats.end(),
                              [&](const auto& x) { return x.prefix_len == p.prefix_len; });
      if (pit == m.prefix_stats.end()) {
        m.prefix_stats.push_back({p.prefix_len, 0, 0, {}});
        // The push may move the vector's storage, so the iterator is taken again before it is
        // used.
        pit = std::prev(m.prefix_stats.end());
      }
      // A prefix shared by two segments counts twice, so the sum may exceed the real number of
      // distinct prefixes; the maximum below likewise describes a single segment.
      pit->distinct_prefixes = saturating_add(pit->distinct_prefixes, p.distinct_prefixes);
      pit->max_postings_per_prefix = std::max(pit->max_postings_per_prefix, p.max_postings_per_prefix);
      // Once a length is inexact it stays so. Starting a new list from a later segment would leave
      // out the postings of the earlier ones.
      if (m.inexact_prefix_lens.contains(p.prefix_len)) continue;
      // The list must name as many prefixes as the segment counted: 64 listed out of 100 distinct
      // would give sums that look exact but miss 36 prefixes.
      bool give_up = p.exact_prefix_postings.size() != p.distinct_prefixes;
      if (!give_up) merge_exact_prefixes(pit->exact_prefix_postings, p.exact_prefix_postings, give_up);
      if (give_up) {
        pit->exact_prefix_postings.clear();
        m.inexact_prefix_lens.insert(p.prefix_len);
      }
    }
    // New lengths were appended in the order met; sorting makes the result independent of which
    // segment brought them first.
    std::stable_sort(m.prefix_stats.begin(), m.prefix_stats.end(),
                     [](const auto& a, const auto& b) { return a.prefix_len < b.prefix_len; });
  }

  // Merges by prefix length and range field together. Unlike single-property range indexes, the
  // buckets of different segments end up in one list here.
  static void merge_compound_ranges(MergedCompoundIndexStats& m, const CompoundIndexPlannerStats& q) {
    for (const auto& c : q.range_stats) {
      auto rit = std::find_if(m.range_stats.begin(), m.range_stats.end(), [&](const auto& x) {
        return x.equality_prefix_len == c.equality_prefix_len && x.range_field_ordinal == c.range_field_ordinal;
      });
      if (rit == m.range_stats.end()) {
        m.range_stats.push_back({c.equality_prefix_len, c.range_field_ordinal, 0, {}, {}, {}});
        rit = std::prev(m.range_stats.end());
      }
      rit->total_numeric_entries = saturating_add(rit->total_numeric_entries, c.total_numeric_entries);
      bound_min(rit->min_key, c.min_key);
      bound_max(rit->max_key, c.max_key);
      // Buckets are placed side by side, not added up: upper keys 10 and 20 from one segment and
      // 15 from another give 10, 15, 20. Counts still sum to the total, but the bucket ending at
      // 20 may hold values below 15.
      rit->buckets.insert(rit->buckets.end(), c.buckets.begin(), c.buckets.end());
      std::stable_sort(rit->buckets.begin(), rit->buckets.end(),
                       [](const auto& a, const auto& b) { return a.upper_key < b.upper_key; });
    }
    std::stable_sort(m.range_stats.begin(), m.range_stats.end(), [](const auto& a, const auto& b) {
      return std::pair(a.equality_prefix_len, a.range_field_ordinal) <
             std::pair(b.equality_prefix_len, b.range_field_ordinal);
    });
  }

  void merge_adjacency(size_t pos, const SegmentPlannerStatsV1& r) {
    for (const auto& a : r.adjacency_stats) {
      // The direction belongs to the key, so outgoing and incoming edges of one label are kept
      // apart.
      const AdjacencyKey key{a.direction, a.edge_label_id};
      MergedAdjacencyStats& m = merged_entry(out_.adjacency_stats, key, [&](auto& n) {
        n.direction = a.direction;
        n.edge_label_id = a.edge_label_id;
      });
      adjacency_trackers_[key].cover(pos);
      // A source node with edges in several segments is counted once in each of them.
      m.source_node_count = saturating_add(m.source_node_count, a.source_node_count);
      m.total_edges = saturating_add(m.total_edges, a.total_edges);
      m.max_fanout = std::max(m.max_fanout, a.max_fanout);
      // Percentiles cannot be combined without the full distribution, so the highest segment
      // figure stands in: 12 and 30 give 30. The minimum, p50 and p90 are not carried over.
      m.p99_fanout = std::max(m.p99_fanout, a.p99_fanout);
      merge_hubs(m.top_hubs, a.top_hubs);
    }
  }

  // A label's timestamps cover a segment that holds its timestamps or holds
  // none of its nodes.
  void finish_timestamp_coverage() {
    // Labels come from both maps, so a label that has nodes but no timestamps in any loaded
    // segment still gets an entry, with a zero count and its coverage.
    std::set<uint32_t> ts_labels;
    for (const auto& [l, e] : out_.node_label_stats) ts_labels.insert(l);
    for (const auto& [l, e] : out_.timestamp_stats) ts_labels.insert(l);
    for (uint32_t label : ts_labels) {
      // A fresh tracker per label: segments that were not loaded are absent from the label sets
      // and therefore stay unknown.
      Tracker tr;
      for (const auto& [x, node_set] : node_labels_by_segment_) {
        // A segment with no nodes of the label has no timestamps to miss, so it counts as covered.
        // One that has such nodes but no timestamp section is uncovered.
        if (!node_set.contains(label) || timestamp_labels_by_segment_[x].contains(label)) tr.cover(x);
        else tr.uncover(x);
      }
      merged_entry(out_.timestamp_stats, label, [&](auto& n) { n.label_id = label; }).coverage = tr.summary(ids_);
    }
  }

  const IndexCoverageMap& index_coverage_;
  PlannerStatsSnapshot out_;
  // The order must match the positions passed to visit, since trackers are turned into ids through
  // it.
  std::vector<uint64_t> ids_;
  Tracker top_;
  std::map<uint64_t, PropertyDecl> ready_eq_, ready_range_;
  std::map<uint64_t, CompoundDecl> ready_compound_;
  // Keyed by index id like the entries in out_, and kept apart from them because the snapshot
  // holds the finished lists, not the states.
  std::map<uint64_t, Tracker> eq_trackers_, range_trackers_, compound_trackers_;
  std::map<std::pair<uint32_t, std::string>, Tracker> property_trackers_;
  std::map<AdjacencyKey, Tracker> adjacency_trackers_;
  std::set<size_t> complete_property_segments_;  // positions
  // By position in the view's segment list; absent for segments not Loaded.
  std::map<size_t, std::set<uint32_t>> node_labels_by_segment_, timestamp_labels_by_segment_;
};

}  // namespace

// The position given to visit is the index into the same list the constructor took its ids from.
// With no segments the Ready indexes still get entries, with empty coverage lists.
PlannerStatsSnapshot merge_planner_stats(uint64_t runtime_generation,
                                         std::span<const PlannerStatsSegmentInput> segments,
                                         std::span<const SecondaryIndexManifestEntry> declarations,
                                         const IndexCoverageMap& index_coverage) {
  SnapshotMerge merge(runtime_generation, segments, index_coverage);
  merge.seed(declarations);
  for (size_t pos = 0; pos < segments.size(); ++pos) merge.visit(pos, segments[pos]);
  return merge.finish();
}

}  // namespace velstrand
