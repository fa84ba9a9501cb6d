// The build steps both merges share: reaching the concrete segments behind
// the input readers, and everything written after NodeRecords and
// EdgeRecords, the summed degree file included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "compaction/compaction_merge.h"
#include "segment/write/flush_record_components.h"
#include "stats/planner_stats_build.h"
#include "segment/write/segment_core_writer.h"
#include "segment/read/segment_reader.h"

namespace velstrand {

// InvalidOperation "compaction input {} is not an open segment" for a
// reader that open_segment did not return.
Result<std::vector<const LoadedSegment*>> compaction_loaded_inputs(
    std::span<const SegmentReaderHandle> inputs);

// The surviving edges, ascending by id: a list of winners (the standard
// merge), or the inputs' own metadata rows taken whole, one input after
// another (the fast merge), decoded each time they are asked for, so that a
// large output keeps no copy of every row. Rows of a run are checked before
// it is made; a row that no longer decodes reads as a default row.
class CompactionEdgeWinners {
 public:
  // Rows [0, count) of input `input`'s EdgeMetadata payload `meta`, whose
  // records move by `shift` in the output.
  struct Run {
    uint64_t input = 0;
    PayloadBytes meta;
    uint64_t count = 0;
    uint64_t shift = 0;
  };

  CompactionEdgeWinners() = default;
  explicit CompactionEdgeWinners(std::span<const EdgeMergeWinner> list) : list_(list), size_(list.size()) {}
  explicit CompactionEdgeWinners(std::vector<Run> runs);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  EdgeMergeWinner operator[](size_t i) const;
  // Starts loading winner i's row into the cache (i < size()).
  void prefetch(size_t i) const;
  // Of a winner of a run: where its record lies in the output.
  RecordLocation output_location(size_t i) const;
  bool from_runs() const { return !runs_.empty(); }
  // The list given (empty for runs).
  std::span<const EdgeMergeWinner> list() const { return list_; }

  // In winner order; over runs it steps from row to row without searching.
  class iterator {
   public:
    iterator(const CompactionEdgeWinners* of, size_t at, size_t run = 0, uint64_t row = 0)
        : of_(of), at_(at), run_(run), row_(row) {}
    EdgeMergeWinner operator*() const {
      return of_->runs_.empty() ? of_->list_[at_] : of_->row_of(of_->runs_[run_], row_);
    }
    iterator& operator++() {
      ++at_;
      if (!of_->runs_.empty() && ++row_ == of_->runs_[run_].count) {
        ++run_;
        row_ = 0;
      }
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const CompactionEdgeWinners* of_;
    size_t at_;
    size_t run_;
    uint64_t row_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }
  // At winner i (i <= size()).
  iterator iterator_at(size_t i) const;

 private:
  // The run holding winner i, and i's row in it.
  std::pair<const Run*, uint64_t> locate(size_t i) const;
  static EdgeMergeWinner row_of(const Run& run, uint64_t row);

  std::span<const EdgeMergeWinner> list_;
  std::vector<Run> runs_;
  std::vector<uint64_t> starts_;  // of each run, in winner order
  size_t size_ = 0;
};

// The surviving records, ascending by id, as both merges hand them on.
struct CompactionWinners {
  std::span<const NodeMergeWinner> nodes;
  CompactionEdgeWinners edges;
  // The tombstones the output keeps (null: none).
  const TombstoneMarks* node_tombstones = nullptr;
  const TombstoneMarks* edge_tombstones = nullptr;
};

// Where each winner's record landed in the output components, in winner
// order. `edges` is empty when the edge winners come from runs: their
// output_location gives it.
struct CompactionRecordLocations {
  RecordLocations nodes;
  RecordLocations edges;
};

// Opens segment.core in the request's `build_dir` (created with its parents)
// and starts collecting the index inputs of `winners` on other workers; then
// `write_records` writes NodeRecords and EdgeRecords. After them come the
// metadata tables, the winners' Tombstones (empty without any), the vector components copied from
// the inputs (a kind no winner has a vector of in its empty form),
// degree_delta.dat (when `degree_file_wanted` and every input
// has a sound one; `dropped_edge_degrees` as for
// sum_compaction_degree_deltas), the dense HNSW files (with `dense_vector` and any
// winner with a dense vector), the sparse posting files, the property and
// compound sidecars of `declarations`, planner_stats.dat (computed beside the
// writes from the winners; any failure there only leaves it out) and the
// node and edge index components; then segment.core
// and the segment (build kind Compaction) are completed. Every input's
// records, metadata, tombstones and vector components are checked against
// their payload digests beside all of this: a mismatch fails the call with
// CorruptRecord naming the segment and the component, before segment.core
// is completed. The collectors are joined before it returns, whatever the
// outcome. `step` (when set) is called before each of these writes, on the
// calling thread; the collectors go on meanwhile.
struct CompactionOutputRequest {
  Env& env;
  const std::string& build_dir;
  uint64_t segment_id;
  std::span<const LoadedSegment* const> inputs;
  bool degree_file_wanted;
  std::span<const DegreeDeltaEntry> dropped_edge_degrees;
  const std::optional<DenseVectorConfig>& dense_vector;
  std::span<const SecondaryIndexManifestEntry> declarations;
  const CompactionStep& step;
};
Result<CompactionMergeOutput> write_compaction_output(
    const CompactionOutputRequest& request, CompactionWinners winners,
    absl::FunctionRef<Result<CompactionRecordLocations>(PackedSegmentWriter&)> write_records);

// The edge index components of a large output are streamed from sorts
// that hold at most the compaction sort budget in memory (two at a time,
// half each: one written while the next fills), spilling sorted runs past
// it to kCompactionSpillFileName and that name with ".1" appended in the
// build directory, and an adjacency index's rows past a quarter of a half
// to that name with ".rows" appended (all removed before the segment is
// completed); a smaller
// output's entry lists are built whole, beside the record writes.
// kEdgeIndexListBytesPerEdge is about what those lists and their sort keys
// take per edge.
inline constexpr std::string_view kCompactionSpillFileName = "compaction_sort.tmp";
inline constexpr uint64_t kEdgeIndexListBytesPerEdge = 256;

// The budget (64 MiB unless set); setting 0 restores it. Process-wide, for
// tests and benchmarks.
size_t compaction_sort_budget_bytes();
void set_compaction_sort_budget_bytes(size_t bytes);

// Whether the edges' index lists would pass `budget` (and can be streamed:
// ascending ids, fewer than 2^32 of them).
bool compaction_streams_edge_indexes(const CompactionEdgeWinners& edges, size_t budget);

// The ten edge index components write_edge_index_components writes from
// collect_edge_index_inputs_from_rows over `edges`, byte for byte, each
// from its own sort within `budget`. `edges` must ascend by edge id. A
// failed spill write or read fails the call with its IoError, naming the
// spill file.
Result<void> write_streamed_edge_index_components(Env& env, const std::string& build_dir,
                                                  PackedSegmentWriter& writer,
                                                  const SegmentSourceDigests& digests,
                                                  const CompactionEdgeWinners& edges,
                                                  size_t budget);

// The sidecar records written and the Ready declarations whose input
// sidecars could not all be taken over, as (index id, reason).
struct CompactionPropertySidecars {
  std::vector<ComponentRecord> records;
  std::vector<std::pair<uint64_t, std::string>> failed_equality_indexes;
  std::vector<std::pair<uint64_t, std::string>> failed_range_indexes;
  DeclaredIndexSections stats;  // of the Ready declarations' sidecars
};

// One sidecar per single-property declaration for the output (equality
// ones, then range ones, each in declaration order). When every input has
// a usable sidecar of a declaration that is not Failed, the output is
// merged from them, keeping each id only from the input its winning
// version came from, and no record is read; otherwise it is rebuilt from
// each winner's record. An input found damaged or built for other inputs
// while the declaration is Ready gives a reason. Damage found while an
// input is merged is recorded on that input and fails the build, so the
// next attempt rebuilds.
Result<CompactionPropertySidecars> write_compaction_property_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id,
    std::span<const LoadedSegment* const> inputs, CompactionWinners winners,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups);

// The compound sidecars of the output, one per compound declaration
// (equality ones, then range ones, each in declaration order). A
// declaration that is not Failed takes its entries over from the inputs'
// sidecars when every input has one that passes the full check (each input
// giving the ids whose winning version it holds); otherwise it is rebuilt
// from the winners' records, all such declarations of a side in one pass.
// An input found damaged is recorded on that input; a Ready declaration
// that could not be taken over gets a reason. A declaration whose rebuild
// or write fails gets no sidecar and a reason (whatever its state); only
// the statistics builder's refusal fails the call.
struct CompactionCompoundSidecars {
  std::vector<ComponentRecord> records;
  std::vector<std::pair<uint64_t, std::string>> failed_equality_indexes;
  std::vector<std::pair<uint64_t, std::string>> failed_range_indexes;
  std::vector<CompoundIndexPlannerStats> stats;  // of the Ready declarations, by index id
};
Result<CompactionCompoundSidecars> write_compaction_compound_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id,
    std::span<const LoadedSegment* const> inputs, CompactionWinners winners,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups);

// Record id -> input position, of the winners that carry the label of
// `d`'s target: the input each sidecar entry taken over must come from.
absl::flat_hash_map<uint64_t, uint64_t> surviving_sources(CompactionWinners winners,
                                                          const SecondaryIndexManifestEntry& d);

// The k-way sum of the inputs' degree files and of `dropped` (strictly
// ascending by node id: what the plan's dropped edges take back), encoded
// as the payload of "degree_delta.dat" (or the encoder's refusal, for
// write_degree_delta_file to report), or nothing when some input has none
// or one fails the full check: CRC, payload digest, strictly ascending node
// ids, no all-zero entry, block index. Reads only the inputs; safe beside
// the writes.
std::optional<Result<std::vector<uint8_t>>> sum_compaction_degree_deltas(
    std::span<const LoadedSegment* const> inputs, std::span<const DegreeDeltaEntry> dropped = {});

// The full check of one input degree payload; its entry and block counts.
Result<DegreeSidecarShape> check_input_degree_file(PayloadBytes payload);

}  // namespace velstrand
