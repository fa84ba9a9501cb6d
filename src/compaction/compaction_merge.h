// Merging segments into one: the prune rules and merge plan, the standard
// merge (one stored version of every surviving record, copied as bytes) and
// the fast merge (concatenation of inputs that share no id, carry no
// tombstones and face no prune rule), and the choice between them.
//
// Inputs are given newest first; a position in that list is an input index.
// Every input must be a reader open_segment returned. Every operation writes
// only into the build directory it is given and publishes nothing:
// renaming, opening and installing the output is the caller's, and so is
// removing the build directory after a failure. None reports progress or
// checks for cancellation: callers do that between operations, and in the
// merges' `step` (when set), which both call on their own thread at the
// boundaries of their work: between components, between record chunks,
// between inputs. A caller that must give way to other work may wait
// there; an error the step returns ends the merge with it.
//
// An output of every segment carries no tombstone; one of newer segments
// only, with older ones left out, keeps the inputs' tombstones that no
// surviving version answers, since they may hide versions in those older
// segments. Its NodeMetadata and EdgeMetadata rows
// keep each winner's last_write_seq, so transaction conflict checks see the
// same write sequences before and after the merge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/prune_cutoff.h"
#include "core/records.h"
#include "degree/degree_cache.h"
#include "index/secondary_index.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable_listings.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_source.h"
#include "segment/read/segment_vectors.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

// The kept version of one node: the input that holds it, its metadata row
// there (data_offset and data_len locate the record in that input's
// NodeRecords) and its vector row there.
struct NodeMergeWinner {
  uint64_t input = 0;
  NodeMetadataRow meta;
  NodeVectorEntry vectors;
};

// The kept version of one edge, located like a node's.
struct EdgeMergeWinner {
  uint64_t input = 0;
  EdgeMetadataRow meta;
};

// Allocates winner lists whose slots a build fills itself, in pieces on the
// CPU pool: a slot sized without a value is left as the memory comes, so
// that no thread zero-fills (and faults in) the whole list ahead of them.
// The winners are aggregates of plain fields, which the first write of the
// slot gives their value.
template <typename T>
struct WinnerAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = WinnerAllocator<U>;
  };
  WinnerAllocator() = default;
  template <typename U>
  WinnerAllocator(const WinnerAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_destructible_v<U> && std::is_trivially_copyable_v<U>);
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using WinnerList = std::vector<T, WinnerAllocator<T>>;

// Which version of every node and edge survives; built by
// build_compaction_merge_plan, consumed by merge_compaction_segments.
struct CompactionMergePlan {
  // One entry per surviving id, ascending by id.
  WinnerList<NodeMergeWinner> node_winners;
  WinnerList<EdgeMergeWinner> edge_winners;
  // Nodes removed by a rule, and edges dropped because an endpoint was.
  absl::flat_hash_set<NodeId> auto_pruned_nodes;
  uint64_t edges_auto_pruned = 0;
  // What the edges dropped for an end that no rule pruned (an end deleted
  // or missing) contributed to the inputs' degree files, negated, by
  // ascending node id: the output's degree file takes it back, so that its
  // counts hold only the edges it keeps.
  std::vector<DegreeDeltaEntry> dropped_edge_degrees;
  // Of a merge of newer segments only: the tombstones the output keeps
  // (each id's newest mark among the inputs, none for an id that has a
  // winner, which hides the older versions itself).
  TombstoneMarks node_tombstones;
  TombstoneMarks edge_tombstones;
};

// Whether a merge's inputs are every source of the store (every segment,
// with nothing left in the memtables), every segment while the memtables
// may hold more, or newer segments with older ones left out.
enum class CompactionReach : uint8_t { AllSegments, AllSegmentsBesideMemtables, NewerSegments };

// Called by a merge at its step boundaries; it may block, and it returns
// once the merge may go on (or with the error that stops it).
using CompactionStep = std::function<Result<void>()>;

// Records written between two calls of the step within one record
// component.
inline constexpr uint64_t kCompactionStepRecords = 65536;

// What a merge wrote: the output's SegmentInfo and the declared equality and
// range indexes whose sidecar build failed, as (index id, message).
struct CompactionMergeOutput {
  SegmentInfo info;
  std::vector<std::pair<uint64_t, std::string>> failed_equality_indexes;
  std::vector<std::pair<uint64_t, std::string>> failed_range_indexes;
};

// True when some input has a non-empty node or edge tombstone set.
bool compaction_inputs_have_tombstones(std::span<const SegmentReaderHandle> inputs);

// Row counts of an input's NodeMetadata / EdgeMetadata (0 when absent).
uint64_t compaction_input_node_rows(const SegmentReader& input);
uint64_t compaction_input_edge_rows(const SegmentReader& input);

// True when some input has no degree sidecar.
bool compaction_inputs_lack_degree_sidecar(std::span<const SegmentReaderHandle> inputs);

// False only when the fast merge may run: no tombstones, no prune rules and
// pairwise disjoint node and edge id ranges (ranges that share an id
// overlap). An input whose record index is too short to hold its count is
// left out of the range test; the fast merge then reports it.
bool compaction_needs_standard_merge(std::span<const SegmentReaderHandle> inputs,
                                     bool has_tombstones, bool has_prune_rules);

// True when some stored edge of the inputs, not deleted there, names an
// end that no input holds as a live node: a merge of every segment, with
// nothing left in memory, drops it (build_compaction_merge_plan), so it
// must take the standard merge even where the fast one would do. Exact for
// one input or inputs with no tombstones; inputs whose tombstones may
// answer another's rows, or whose rows or indexes do not read, answer true,
// and the plan decides.
bool compaction_inputs_lack_edge_ends(std::span<const SegmentReaderHandle> inputs);

// Walks the inputs newest first. The newest version of an id decides it; a
// tombstone in input j decides its id as removed for input j and every
// older one (a newer input's version of it still wins). A node survives
// unless the first matching rule prunes it; only the deciding version is
// tested. An edge survives when both endpoints survive; one dropped because
// an endpoint was pruned counts in edges_auto_pruned. A malformed metadata
// or vector row fails with the reader's CorruptRecord. With NewerSegments
// (and then no rules: a node pruned here would bring back its version in an
// older segment) an edge's endpoint that the inputs do not hold may live in
// an older segment, so only an endpoint the inputs remove drops the edge,
// and the tombstones no winner answers are kept in the plan. With
// AllSegmentsBesideMemtables such an endpoint may live in a memtable (a
// node written after the edge, onto an id no segment held): an endpoint the
// inputs remove or a rule prunes drops the edge, and no other does.
Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const ResolvedPrunePolicy> rules,
    CompactionReach reach = CompactionReach::AllSegments);

// The same at a given wall-clock instant (milliseconds since the epoch);
// the form above reads the clock once.
Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const ResolvedPrunePolicy> rules,
    int64_t now_ms, CompactionReach reach = CompactionReach::AllSegments);

// Writes the plan's winners as segment `output_segment_id` into
// `build_dir` (created with its parents). degree_delta.dat, the sum of the
// inputs' degree files, is written only when `no_prune_rules` and every
// input has a sound one. A record span outside its input, or stored bytes
// that disagree with their metadata row, fail with CorruptRecord; a key
// held by two surviving nodes under one label fails with InvalidOperation,
// as at flush; so does a plan whose winners do not ascend or name an input
// that is not there.
Result<CompactionMergeOutput> merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs, CompactionMergePlan plan,
    const std::optional<DenseVectorConfig>& dense_vector, bool no_prune_rules,
    std::span<const SecondaryIndexManifestEntry> indexes, const CompactionStep& step = {});

// Concatenates the inputs' record data sections, in input order, and
// rewrites the indexes and metadata rows by the distance each section
// moved. Only for inputs compaction_needs_standard_merge lets through; ids
// found twice fail with CorruptRecord.
Result<CompactionMergeOutput> fast_merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes, const CompactionStep& step = {});

}  // namespace velstrand
