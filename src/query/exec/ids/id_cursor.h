// Id cursors: the one operator kind of query execution. A cursor is an
// ascending sequence of distinct ids that only moves forward; its one
// operation is seek (the least id at or above a target). Candidate leaves,
// their unions and intersections, and the stages built over them all speak
// it, so a plan tree of any family composes from the same pieces.
//
// The per-source readers under a cursor live in the engine
// (engine/access/merged_id_stream.h, engine/access/source_list_adjacency.h):
// value types without virtual calls, merged there. MergedIdCursor and
// AdjacencyIdCursor adapt them here, above the engine, so the engine never
// includes query code.
//
// Seeks move forward: a seek to a target at or below the last answer
// returns that answer again; a larger target never returns a smaller id.
// Cursors yield candidates, not rows: whoever consumes one verifies every id
// against the newest visible version. A cursor belongs to one query on one
// thread. After a seek has failed the cursor must not be used again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/access/merged_id_stream.h"
#include "engine/access/source_list_adjacency.h"
#include "util/result.h"

namespace velstrand::query {

class IdCursor {
 public:
  virtual ~IdCursor() = default;
  // The least id at or above `target`, or none. Errors of a source
  // (damaged postings or sidecar bytes: CorruptRecord) end the seek.
  virtual Result<std::optional<uint64_t>> seek(uint64_t target) = 0;
};

// Ids already in hand: ascending and without repeats.
class SortedIdCursor final : public IdCursor {
 public:
  explicit SortedIdCursor(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  Result<std::optional<uint64_t>> seek(uint64_t target) override;

 private:
  std::vector<uint64_t> ids_;
  size_t pos_ = 0;
};

// The engine's per-source streams (sorted lists, label postings, equality
// postings, adjacency rows), merged into distinct ascending ids.
class MergedIdCursor final : public IdCursor {
 public:
  explicit MergedIdCursor(std::vector<SourceIdStream> streams) : merged_(std::move(streams)) {}
  explicit MergedIdCursor(MergedIdStream merged) : merged_(std::move(merged)) {}
  Result<std::optional<uint64_t>> seek(uint64_t target) override;
  // The per-source streams, for a union that merges them flat; the cursor
  // is spent afterwards.
  std::vector<SourceIdStream> take_streams() { return std::move(merged_.streams); }

 private:
  MergedIdStream merged_;
};

// The endpoint adjacency of every source, merged; a seek steps the
// per-source streams forward (they only move on), so a cursor stopped early
// has read only what it used. Holds the label list the streams' filter
// points at.
class AdjacencyIdCursor final : public IdCursor {
 public:
  AdjacencyIdCursor(std::vector<TaggedAdjacencyStream> streams, std::vector<LabelId> labels)
      : streams_(std::move(streams)), labels_(std::move(labels)) {}
  Result<std::optional<uint64_t>> seek(uint64_t target) override;

 private:
  Result<void> push(uint32_t i);

  std::vector<TaggedAdjacencyStream> streams_;
  std::vector<LabelId> labels_;
  std::vector<AdjacencyHeapEntry> heap_;
  bool primed_ = false;
};

// Leapfrog over borrowed inputs: seek the first, then every other to its
// answer until all agree. At least one input.
class LeapfrogCursor final : public IdCursor {
 public:
  explicit LeapfrogCursor(std::vector<IdCursor*> inputs) : inputs_(std::move(inputs)) {}
  Result<std::optional<uint64_t>> seek(uint64_t target) override;

 private:
  std::vector<IdCursor*> inputs_;
};

// The intersection of owned inputs, by leapfrog. At least one input.
class IntersectCursor final : public IdCursor {
 public:
  explicit IntersectCursor(std::vector<std::unique_ptr<IdCursor>> inputs);
  Result<std::optional<uint64_t>> seek(uint64_t target) override { return leapfrog_.seek(target); }

 private:
  std::vector<std::unique_ptr<IdCursor>> owned_;
  LeapfrogCursor leapfrog_;
};

// The union of owned inputs: the least answer of any.
class UnionCursor final : public IdCursor {
 public:
  explicit UnionCursor(std::vector<std::unique_ptr<IdCursor>> inputs) : inputs_(std::move(inputs)) {}
  Result<std::optional<uint64_t>> seek(uint64_t target) override;

 private:
  std::vector<std::unique_ptr<IdCursor>> inputs_;
};

}  // namespace velstrand::query
