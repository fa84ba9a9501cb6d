// Whether some stored edge of the inputs names an end no input holds live.
// Each input's live node ids become one bit each (NodeLivenessMap), or, for
// ids spread too wide for the bits, a search of its NodeRecords index
// (find_record_index_row) less its tombstones; the edges' metadata rows are
// then read in pieces on the CPU pool, each end looked up in every input.
#include <atomic>
#include <memory>
#include <vector>

#include "compaction/compaction_build.h"
#include "compaction/compaction_merge.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_node_liveness.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

constexpr uint64_t kEdgeRowGrain = 16384;

// The node ids one input holds live.
class LiveNodes {
 public:
  // False when the input's record index cannot hold the count it stores.
  bool load(const LoadedSegment& seg) {
    tombstones_ = &seg.node_tombstones();
    map_ = NodeLivenessMap::build(seg.unchecked_bytes(NodeMetadata), *tombstones_);
    if (map_ != nullptr) return true;
    index_ = seg.unchecked_bytes(NodeRecords);
    const uint64_t count = leading_count(index_);
    return count == 0 || count <= (index_.size() - 8) / kRecordIndexRowLen;
  }

  bool holds(NodeId id) const {
    if (map_ != nullptr) {
      const uint64_t at = map_->offset(id);
      return at != NodeLivenessMap::kOutside && map_->live_at(at);
    }
    // Flushes and merges write the index ascending; one out of order, or a
    // row that does not read, can only hide an id here, which sends the
    // merge to the plan.
    const Result<std::optional<RecordIndexHit>> hit = find_record_index_row(index_, id);
    return hit && hit->has_value() && !tombstones_->contains(id);
  }

 private:
  const TombstoneMarks* tombstones_ = nullptr;
  std::unique_ptr<const NodeLivenessMap> map_;
  PayloadBytes index_;
};

}  // namespace

bool compaction_inputs_lack_edge_ends(std::span<const SegmentReaderHandle> inputs) {
  Result<std::vector<const LoadedSegment*>> loaded = compaction_loaded_inputs(inputs);
  if (!loaded) return true;
  const std::vector<const LoadedSegment*>& segs = *loaded;
  // A tombstone of one input may remove another's version: the plan's
  // walk decides those.
  if (segs.size() > 1 && compaction_inputs_have_tombstones(inputs)) return true;
  std::vector<LiveNodes> live(segs.size());
  std::atomic<bool> unreadable{false};
  par::for_each_index(0, segs.size(), [&](size_t j) {
    if (!live[j].load(*segs[j])) unreadable.store(true, std::memory_order_relaxed);
  });
  if (unreadable.load(std::memory_order_relaxed)) return true;
  auto held = [&](NodeId id) {
    for (const LiveNodes& l : live) {
      if (l.holds(id)) return true;
    }
    return false;
  };

  std::atomic<bool> lacking{false};
  for (const LoadedSegment* seg : segs) {
    const PayloadBytes meta = seg->unchecked_bytes(EdgeMetadata);
    const uint64_t rows = leading_count(meta);
    if (rows == 0) continue;
    if (rows > (meta.size() - 8) / kEdgeMetadataRowLen) return true;
    const TombstoneMarks& removed = seg->edge_tombstones();
    par::for_each_range(0, rows, kEdgeRowGrain, [&](size_t first, size_t last) {
      for (size_t r = first; r < last && !lacking.load(std::memory_order_relaxed); ++r) {
        Result<EdgeMetadataRow> row = read_edge_metadata(meta, r);
        if (!row || (!removed.contains(row->edge_id) && (!held(row->from) || !held(row->to)))) {
          lacking.store(true, std::memory_order_relaxed);
        }
      }
    });
    if (lacking.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace velstrand
