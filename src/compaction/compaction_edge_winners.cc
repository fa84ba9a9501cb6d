/*
 * Presents the merged edges as one indexed sequence, backed either by a decoded list or by runs of
 * the inputs' metadata rows. With runs, an index is mapped to a run and a row, which is decoded on
 * each access, so no copy of the rows is kept. An empty runs_ selects the list.
 */
#include <algorithm>

#include "compaction/compaction_build.h"

namespace velstrand {

CompactionEdgeWinners::CompactionEdgeWinners(std::vector<Run> runs) : runs_(std::move(runs)) {
  starts_.reserve(runs_.size());
  for (const Run& r : runs_) {
    starts_.push_back(size_);
    size_ += r.count;
  }
}

// Needs at least one run and i below size_. Runs of 3 and 2 rows start at 0 and 3, so i = 3 gives
// run 1, row 0.
std::pair<const CompactionEdgeWinners::Run*, uint64_t> CompactionEdgeWinners::locate(size_t i) const {
  const size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
  return {&runs_[k], i - starts_[k]};
}

EdgeMergeWinner CompactionEdgeWinners::row_of(const Run& run, uint64_t row) {
  Result<EdgeMetadataRow> meta = read_edge_metadata(run.meta, row);
  // An unreadable row yields a default one, not an error.
  return EdgeMergeWinner{run.input, meta ? *meta : EdgeMetadataRow{}};
}

EdgeMergeWinner CompactionEdgeWinners::operator[](size_t i) const {
  if (runs_.empty()) return list_[i];
  const auto [run, row] = locate(i);
  return row_of(*run, row);
}

void CompactionEdgeWinners::prefetch(size_t i) const {
  const uint8_t* at = nullptr;
  if (runs_.empty()) {
    at = reinterpret_cast<const uint8_t*>(&list_[i]);
  } else {
    const auto [run, row] = locate(i);
    // Rows of 80 bytes after the count; one outside the payload is not
    // touched.
    if (run->meta.size() < 8 || row >= (run->meta.size() - 8) / 80) return;
    at = run->meta.data() + 8 + 80 * row;
  }
  __builtin_prefetch(at);
  // An 80-byte row outgrows one 64-byte cache line.
  __builtin_prefetch(at + 64);
}

CompactionEdgeWinners::iterator CompactionEdgeWinners::iterator_at(size_t i) const {
  // The end position lies in no run, so it must not reach locate.
  if (runs_.empty() || i >= size_) return iterator(this, i);
  const auto [run, row] = locate(i);
  return iterator(this, i, static_cast<size_t>(run - runs_.data()), row);
}

RecordLocation CompactionEdgeWinners::output_location(size_t i) const {
  const auto [run, row] = locate(i);
  Result<EdgeMetadataRow> meta = read_edge_metadata(run->meta, row);
  if (!meta) return {};
  // With shift 160, a record at 120 moves to 280.
  return {meta->data_offset + run->shift, meta->data_len};
}

}  // namespace velstrand
