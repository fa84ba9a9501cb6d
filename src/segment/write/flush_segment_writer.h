// The flush build: one frozen memtable written out as a new segment in its
// build directory. write_flush_segment writes segment.core (records,
// metadata, tombstones, vectors and the thirteen packed indexes, in that
// order) and degree_delta.dat, and returns every component record;
// complete_flush_segment then checks the list and writes
// segment_manifest.dat last. Neither publishes anything: renaming the build
// directory, and removing it after a failure, is the flush worker's.
//
// Called from one thread; the build's workers (index input collectors,
// parallel record encoding, segment.core's write and digest pipeline) are
// all joined before it returns. The frozen memtable is only read, each read
// under its own hold of the read lock. On failure the first error is returned and
// the files written so far stay in the build directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/write/degree_delta_file.h"
#include "segment/write/segment_build.h"

namespace velstrand {

// The newest version of every node and edge of the frozen memtable whose
// newest version is not a deletion, ascending by id. The edges are the
// memtable's stored versions, their property bytes borrowed from it: the
// segment stores the same bytes.
struct FlushLiveMaps {
  std::vector<NodeRecord> nodes;
  std::vector<StoredEdge> edges;
};

FlushLiveMaps collect_flush_live_maps(const Memtable& memtable);

struct FlushSegmentInput {
  std::string build_dir;
  uint64_t segment_id = 0;
  // Borrowed for the call; `live` must come from `memtable`.
  const Memtable* memtable = nullptr;
  const FlushLiveMaps* live = nullptr;
  // The memtable's non-zero degree deltas, ascending by node id; without a
  // list no degree_delta.dat is written.
  std::optional<std::span<const DegreeDeltaEntry>> degree_deltas;
  // The database's dense vector configuration; without one no HNSW graph
  // is built.
  std::optional<DenseVectorConfig> dense_vector;
  // The index declarations the flush took (all states): every
  // single-property one gets its sidecar, from the memtable's postings; the
  // planner statistics track their properties and name the Ready ones.
  std::span<const SecondaryIndexManifestEntry> declarations;
};

struct FlushSegmentOutput {
  // External components (degree_delta.dat, the two HNSW files, the property
  // sidecars), then the packed components in
  // write order, then the PackedSegmentContainer.
  std::vector<ComponentRecord> components;
  SegmentSourceDigests source_groups;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

Result<FlushSegmentOutput> write_flush_segment(Env& env, const FlushSegmentInput& input);

// The completion steps of a flushed build (build kind Flush, generation 1).
Result<SegmentInfo> complete_flush_segment(Env& env, const std::string& build_dir,
                                           uint64_t segment_id, FlushSegmentOutput output);

}  // namespace velstrand
