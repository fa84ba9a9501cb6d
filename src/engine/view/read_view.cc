// ReadView: the immutable snapshot that every read works on.
#include "engine/view/read_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/engine_runtime.h"
#include "util/invariant.h"
#include "engine/engine_runtime.h"
#include "engine/prune/prune_policy.h"
#include "util/saturating.h"

namespace velstrand {

namespace {

const PublishedReadSources& published_or_die(const std::shared_ptr<const PublishedReadSources>& published) {
  if (!published) engine_invariant_failed("published read sources must be initialized before publish");
  return *published;
}

DeclaredIndexRuntimeCoverageState coverage_state(std::optional<SidecarCoverage> c) {
  if (!c) return DeclaredIndexRuntimeCoverageState::Unknown;
  switch (*c) {
    case SidecarCoverage::Available: return DeclaredIndexRuntimeCoverageState::Available;
    case SidecarCoverage::Missing: return DeclaredIndexRuntimeCoverageState::Missing;
    case SidecarCoverage::Corrupt: return DeclaredIndexRuntimeCoverageState::Corrupt;
  }
  return DeclaredIndexRuntimeCoverageState::Unknown;
}


// Grades one segment's statistics against the node ids seen in newer
// segments (sample ids `seen`, tombstoned ids `deleted_ids`); `newer_missing`
// is set once a newer segment had no statistics.
StatsStaleness grade_segment(const SegmentPlannerStatsV1* stats,
                             const std::set<NodeId>& seen, const std::set<NodeId>& deleted_ids,
                             bool newer_missing) {
  if (!stats) return StatsStaleness::Unknown;
  uint64_t n = stats->node_count;
  const auto& sample = stats->node_id_sample;
  uint64_t shadowed = 0, deleted = 0;
  for (NodeId id : sample) {
    // An id that is both in a newer sample and tombstoned counts twice, so the total can exceed
    // the sample size.
    if (seen.contains(id)) ++shadowed;
    if (deleted_ids.contains(id)) ++deleted;
  }
  uint64_t total = saturating_add(shadowed, deleted);
  if (n == 0) return StatsStaleness::Fresh;
  // A sample needs min(n, 8) ids to be judged: all 5 of 5 nodes, but 8 of 1000. As n is above 0
  // here, this also rules out an empty sample and so a division by zero below.
  if (sample.size() < std::min<uint64_t>(n, 8)) return StatsStaleness::Unknown;
  // No overlap proves nothing once a newer segment lacked statistics, since its ids never reached
  // `seen`.
  if (total == 0) return newer_missing ? StatsStaleness::Unknown : StatsStaleness::Fresh;
  uint64_t size = sample.size();
  unsigned __int128 prod = static_cast<unsigned __int128>(total) * 100;
  uint64_t pct = prod > UINT64_MAX ? UINT64_MAX / size : static_cast<uint64_t>(prod) / size;
  // Scales the sample's overlap to the whole segment, rounding up: 3 matches in a sample of 100
  // from 1000 nodes give 30 stale nodes, leaving 970 live. The 128-bit product cannot overflow.
  unsigned __int128 est128 = (static_cast<unsigned __int128>(n) * total + size - 1) / size;
  // The cap is needed because of the double counting above; without it the subtraction for `live`
  // could wrap around.
  uint64_t est = est128 > n ? n : static_cast<uint64_t>(est128);
  uint64_t live = n - est;
  if (live == 0) return StatsStaleness::Major;
  // Nodes stored per live node in ten-thousandths, rounded up. The 970 live of 1000 give 10310,
  // below both limits; 750 live give 13334, just enough for Major.
  unsigned __int128 ratio = (static_cast<unsigned __int128>(n) * 10000 + live - 1) / live;
  if (pct > 24 || ratio > 13333) return StatsStaleness::Major;
  // The absolute limit of 1024 makes even a small share count in a huge segment, and a single
  // tombstoned sample id is enough to rule out Fresh.
  if (est >= 1024 || ratio > 10525 || pct >= 5 || deleted > 0) return StatsStaleness::Minor;
  return StatsStaleness::Fresh;
}

// Stores the counter together with its present value, the baseline that memtable_postings_intact()
// later compares with.
void note_declaration_removals(const SharedCounter& declaration_removals, SourceList& sources) {
  sources.declaration_removals = declaration_removals;
  if (declaration_removals) sources.declaration_removals_seen = declaration_removals->load();
}

}  // namespace

// The parts come from separate calls, so they describe one state only if no publish or memtable
// switch happens between them.
ReadViewHandle build_read_view(const EngineRuntime& runtime,
                               std::shared_ptr<const LabelCatalog> labels) {
  auto published = runtime.published.sources();
  published_or_die(published);
  auto sources = std::make_shared<SourceList>();
  sources->published = std::move(published);
  sources->active_memtable = runtime.memtables.active();
  sources->active_degrees = runtime.memtables.active_degrees();
  // Copied here and moved into the view below, so the view and its source list share one
  // catalogue.
  sources->labels = labels;
  sources->snapshot_seq = runtime.ids.last_applied_seq();
  note_declaration_removals(runtime.published.declaration_removals(), *sources);
  auto view = std::make_shared<ReadView>();
  view->sources = std::move(sources);
  view->labels = std::move(labels);
  // Copied only when the schemas changed, not once per write.
  view->schemas = runtime.schema.snapshot(runtime.manifest.current());
  view->edge_uniqueness = runtime.settings.edge_uniqueness();
  return view;
}

// Unlike build_read_view, takes a fresh label snapshot itself. That locks the registry's mutex for
// reading, so the caller must not hold it exclusively.
std::shared_ptr<const SourceList> capture_commit_view(const PublishedState& published,
                                                      const MemtableSet& memtables,
                                                      const LabelTokenRegistry& labels,
                                                      const IdCounters& ids) {
  published_or_die(published.sources());
  auto sources = std::make_shared<SourceList>();
  sources->published = published.sources();
  sources->active_memtable = memtables.active();
  sources->active_degrees = memtables.active_degrees();
  sources->labels = snapshot_label_catalog(labels);
  sources->snapshot_seq = ids.last_applied_seq();
  note_declaration_removals(published.declaration_removals(), *sources);
  return sources;
}

// True while the shared counter still reads as it did at capture. Without a counter there is
// nothing to compare and the answer is true.
bool memtable_postings_intact(const SourceList& sources) {
  return !sources.declaration_removals || sources.declaration_removals->load() == sources.declaration_removals_seen;
}

Result<std::map<std::string, ResolvedPrunePolicy, std::less<>>> resolve_prune_policies(
    const std::map<std::string, PrunePolicy, std::less<>>& policies,
    const LabelTokenRegistry& registry) {
  std::map<std::string, ResolvedPrunePolicy, std::less<>> out;
  // Must span the whole loop, since `tokens` refers to the registry's tables and is read for each
  // policy.
  std::shared_lock lock(registry.mutex());
  const LabelTokens& tokens = registry.tokens_locked();
  for (const auto& [name, policy] : policies) {
    out.emplace(name, VS_TRY(resolve_prune_policy_label(policy, tokens.node.by_name)));
  }
  return out;
}

// Assembles a complete new set of sources aside and publishes it as the last step, so an error
// return leaves the earlier set in place for readers.
Result<void> build_secondary_index_runtime(EngineRuntime& runtime) {
  const uint64_t generation = runtime.published.next_generation();
  auto declarations = runtime.catalog.indexes().snapshot_declarations();
  auto catalog = load_index_declarations(declarations);
  if (!catalog) engine_invariant_failed("secondary index runtime state must stay internally consistent");

  auto coverage = std::make_shared<IndexCoverageMap>();
  for (const auto& d : declarations) {
    // Indexes in other states get no coverage entry at all, which differs from an entry saying
    // Unknown or Missing.
    if (d.state != SecondaryIndexState::Ready) continue;
    auto tag = static_cast<uint8_t>(d.target.tag);
    auto kind = static_cast<uint8_t>(d.kind);
    for (const auto& seg : runtime.segments) {
      (*coverage)[{seg->segment_id(), d.index_id, tag, kind}] =
          coverage_state(seg->sidecar_coverage(d.index_id, tag, kind));
    }
  }

  auto sources = std::make_shared<PublishedReadSources>();
  std::vector<PlannerStatsSegmentInput> stats_inputs;
  stats_inputs.reserve(runtime.segments.size());
  for (const auto& seg : runtime.segments) stats_inputs.push_back({seg->segment_id(), &seg->planner_stats()});
  auto snapshot = std::make_shared<PlannerStatsSnapshot>(
      merge_planner_stats(generation, stats_inputs, declarations, *coverage));
  std::set<NodeId> seen, deleted;
  bool newer_missing = false;
  StatsStaleness worst = StatsStaleness::Unknown;
  bool any = false;
  for (const auto& seg : runtime.segments) {
    const auto* loaded = std::get_if<PlannerStatsLoaded>(&seg->planner_stats());
    const SegmentPlannerStatsV1* stats = loaded ? &loaded->record : nullptr;
    // Graded before its own ids join the sets below; otherwise its whole sample would count as
    // shadowed. The loop therefore relies on the list running from newest to oldest.
    StatsStaleness grade = grade_segment(stats, seen, deleted, newer_missing);
    sources->segment_staleness[seg->segment_id()] = grade;
    snapshot->segment_grades[seg->segment_id()] = static_cast<uint8_t>(grade);
    // The first grade replaces the initial Unknown instead of being compared with it, so the
    // starting value cannot win the maximum.
    worst = any ? std::max(worst, grade) : grade;
    any = true;
    if (stats) seen.insert(stats->node_id_sample.begin(), stats->node_id_sample.end());
    // Tombstones are collected even from a segment without statistics; only its sample is lost,
    // which newer_missing records for the older segments.
    for (NodeId id : seg->tombstoned_node_ids()) deleted.insert(id);
    if (!stats) newer_missing = true;
  }
  sources->staleness = any ? worst : StatsStaleness::Unknown;
  // The largest grade; Unknown (3) when there is no segment.
  uint8_t worst_grade = snapshot->segment_grades.empty() ? 3 : 0;
  for (const auto& [id, g] : snapshot->segment_grades) worst_grade = std::max(worst_grade, g);
  snapshot->worst_segment_grade = worst_grade;
  sources->planner_stats = std::move(snapshot);

  // The only error return of this function; it comes before the new sources are published.
  sources->prune_policies =
      VS_TRY(resolve_prune_policies(runtime.manifest.current().prune_policies, runtime.catalog.labels()));
  sources->frozen = runtime.memtables.frozen();
  // Runs for every segment before the list is published to readers.
  for (const auto& seg : runtime.segments) start_key_index_fences(*seg);
  sources->segments = runtime.segments.list();
  sources->declarations = std::move(declarations);
  sources->catalog = std::make_shared<const SecondaryIndexCatalog>(std::move(*catalog));
  sources->dense_vector = runtime.manifest.current().dense_vector;
  sources->active_memtable = runtime.memtables.active();
  sources->index_coverage = std::move(coverage);
  sources->generation = generation;
  sources->damage = runtime.payload_checks.damage();
  // The same generation number marks the merged statistics, the sources and the publication, so
  // the three can be matched.
  runtime.published.publish(std::move(sources), generation);
  return {};
}

}  // namespace velstrand
