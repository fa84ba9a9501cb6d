// ReadView: the immutable snapshot that every read works on. The commit
// coordinator builds a new view after each change and swaps it into the
// engine atomically; readers load it without a lock and keep it alive for
// the length of their read, together with the memtables and segment readers
// it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/prune_cutoff.h"
#include "engine/runtime/memtable_set.h"
#include "engine/view/label_catalog.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "manifest/manifest_state.h"
#include "segment/read/segment_source.h"
#include "stats/planner_stats_snapshot.h"
#include "util/result.h"

namespace velstrand {

enum class StatsStaleness : uint8_t { Fresh = 0, Minor = 1, Major = 2, Unknown = 3 };

class IdCounters;
class LabelTokenRegistry;
class PublishedState;
class SegmentDamageRecord;
struct EngineRuntime;

// One immutable record per full republication, shared by every view built
// from it.
struct PublishedReadSources {
  std::vector<ImmutableMemtable> frozen;            // newest first
  std::vector<SegmentReaderHandle> segments;        // newest first
  std::vector<SecondaryIndexManifestEntry> declarations;
  std::shared_ptr<const SecondaryIndexCatalog> catalog;
  std::map<std::string, ResolvedPrunePolicy, std::less<>> prune_policies;
  std::optional<DenseVectorConfig> dense_vector;
  MemtableHandle active_memtable;
  std::shared_ptr<const IndexCoverageMap> index_coverage;
  // Merged planner statistics of the segments; built with every runtime
  // rebuild, never absent once published.
  std::shared_ptr<const PlannerStatsSnapshot> planner_stats;
  std::map<uint64_t, StatsStaleness> segment_staleness;
  StatsStaleness staleness = StatsStaleness::Unknown;
  uint64_t generation = 0;
  // Payload damage found after the open, by segment id (the runtime's).
  std::shared_ptr<const SegmentDamageRecord> damage;
};

// The sources a read walks: the active memtable first, then the frozen
// memtables newest first, then the segments newest first.
struct SourceList {
  std::shared_ptr<const PublishedReadSources> published;
  MemtableHandle active_memtable;
  // The active memtable's degree deltas, as of `snapshot_seq`.
  DegreeCache active_degrees;
  std::shared_ptr<const LabelCatalog> labels;
  // Memtable reads see the newest version at or below this sequence.
  EngineSeq snapshot_seq = 0;
  // The engine's count of in-place declaration removals and its value when
  // this list was taken; null on the coordinator's own lists, beside which
  // no index statement runs.
  std::shared_ptr<const std::atomic<uint64_t>> declaration_removals;
  uint64_t declaration_removals_seen = 0;
};

// Whether the memtables' declared-index postings are still those the list
// was taken over. The memtables are shared with the engine, and an index
// statement removes a declaration's postings from them in place (a drop;
// the reset of a failed index removes and back-fills them) while readers
// of older lists, whose catalogue still trusts the index, may be reading
// them. A read through memtable postings asks this once it has read them
// and refuses its own answer on false, so that the read falls back to the
// records: without it such a read silently misses every row the postings
// held. No index-health report follows such a refusal: the index data is
// sound, the list is only out of date.
bool memtable_postings_intact(const SourceList& sources);

struct SchemaSnapshot {
  std::vector<NodeSchemaManifestEntry> node_schemas;
  std::vector<EdgeSchemaManifestEntry> edge_schemas;
  uint64_t next_schema_id = 0;
};

struct ReadView {
  std::shared_ptr<const SourceList> sources;
  std::shared_ptr<const LabelCatalog> labels;
  std::shared_ptr<const SchemaSnapshot> schemas;
  bool edge_uniqueness = false;
};

using ReadViewHandle = std::shared_ptr<const ReadView>;

// The objects of the view a plan was made over, for plans kept for later
// calls: such a plan serves a later view made of the very same source
// list, label catalogue and schemas (every commit, flush, compaction,
// index or schema change publishes new ones). Held weakly, so that what is
// kept holds no memtable or segment alive and no later object can take an
// address it names.
struct PlannedViewObjects {
  std::weak_ptr<const SourceList> sources;
  std::weak_ptr<const LabelCatalog> labels;
  std::weak_ptr<const SchemaSnapshot> schemas;

  static PlannedViewObjects of(const ReadView& view) { return {view.sources, view.labels, view.schemas}; }
  bool same_as(const ReadView& view) const {
    return sources.lock() == view.sources && labels.lock() == view.labels && schemas.lock() == view.schemas;
  }
};

// Builds a view from the runtime's published sources, active memtable and
// last applied sequence, with `labels` as its catalogue. The whole runtime:
// a view carries a part of nearly every owner.
ReadViewHandle build_read_view(const EngineRuntime& runtime,
                               std::shared_ptr<const LabelCatalog> labels);

// The planner's view: exactly what the coordinator has applied, with a
// fresh label catalogue, without publishing anything.
std::shared_ptr<const SourceList> capture_commit_view(const PublishedState& published,
                                                      const MemtableSet& memtables,
                                                      const LabelTokenRegistry& labels,
                                                      const IdCounters& ids);

// Publication modes, ordered: when several steps ask, the larger wins.
enum class PublishMode : uint8_t {
  RemovalsOnly = 0,     // no view; only the pending directory removals
  KeepLabels = 1,       // rebuild, keeping the published label catalogue
  FreshLabels = 2,      // rebuild with a fresh label catalogue
  RebuildSources = 3,   // rebuild the index runtime and published sources first
};

inline PublishMode max_mode(PublishMode a, PublishMode b) { return a < b ? b : a; }

// Resolves the manifest's prune policies against the label tokens, in name
// order; the first failure (ManifestError "prune policy references missing
// node label '{}'") is the result.
Result<std::map<std::string, ResolvedPrunePolicy, std::less<>>> resolve_prune_policies(
    const std::map<std::string, PrunePolicy, std::less<>>& policies,
    const LabelTokenRegistry& registry);

// Rebuilds the runtime's PublishedReadSources from its current memtables,
// segments, declarations and prune policies and bumps the generation. On
// error the previous record stays. The whole runtime: this is the
// publication that rebuilds everything a view shares.
Result<void> build_secondary_index_runtime(EngineRuntime& runtime);

}  // namespace velstrand
