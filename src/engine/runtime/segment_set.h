// SegmentSet: the segments the runtime lists, newest first, as readers.
// Coordinator only (runtime mutex held, or open and close with no
// coordinator); readers get the list through the published sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "segment/read/segment_source.h"
#include "util/non_copyable.h"

namespace velstrand {

class SegmentSet : NonCopyable {
 public:
  // Newest first.
  const std::vector<SegmentReaderHandle>& list() const { return segments_; }
  auto begin() const { return segments_.begin(); }
  auto end() const { return segments_.end(); }
  size_t size() const { return segments_.size(); }
  bool empty() const { return segments_.empty(); }

  // Open: a segment the manifest lists, in the manifest's order.
  void add_listed(SegmentReaderHandle reader) { segments_.push_back(std::move(reader)); }
  // A flush's segment, the newest.
  void add_flushed(SegmentReaderHandle reader) { segments_.insert(segments_.begin(), std::move(reader)); }
  // A compaction's install: the inputs, adjacent in the list, leave it,
  // returned in list order, and the output takes their place in the age
  // order: after every segment flushed since (last when the inputs were
  // the oldest).
  std::vector<SegmentReaderHandle> replace_compacted(const std::set<uint64_t>& input_ids,
                                                     SegmentReaderHandle output) {
    std::vector<SegmentReaderHandle> retired;
    size_t at = segments_.size();
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (!input_ids.contains(segments_[i]->segment_id())) continue;
      at = std::min(at, i);
      retired.push_back(segments_[i]);
    }
    std::erase_if(segments_, [&](const SegmentReaderHandle& s) { return input_ids.contains(s->segment_id()); });
    segments_.insert(segments_.begin() + static_cast<ptrdiff_t>(std::min(at, segments_.size())), std::move(output));
    return retired;
  }
  // Puts `reader` in place of each listed reader of segment `segment_id`
  // for which `replaces(listed)` holds.
  template <typename Replaces>
  void replace_reader(uint64_t segment_id, const SegmentReaderHandle& reader, Replaces&& replaces) {
    for (SegmentReaderHandle& seg : segments_) {
      if (seg->segment_id() == segment_id && replaces(seg)) seg = reader;
    }
  }

 private:
  std::vector<SegmentReaderHandle> segments_;
};

}  // namespace velstrand
