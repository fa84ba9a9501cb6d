// Steps on a set of segments, as installing a compaction output takes them.
#include "segment/segment_set.h"

#include <algorithm>

namespace velstrand {

std::set<uint64_t> segment_id_set(std::span<const SegmentReaderHandle> segments) {
  std::set<uint64_t> ids;
  // Handles are dereferenced here, so none may be null; a repeated id ends up in the set once.
  for (const SegmentReaderHandle& s : segments) ids.insert(s->segment_id());
  return ids;
}

std::vector<std::string> segment_dir_paths_for_ids(const std::string& db_dir,
                                                   const std::set<uint64_t>& ids) {
  std::vector<std::string> paths;
  paths.reserve(ids.size());
  // The set iterates in ascending order, so ids {7, 3} give the path of 3 first.
  for (uint64_t id : ids) paths.push_back(segment_dir_path(db_dir, id));
  return paths;
}

void remove_segment_infos_in_set(std::vector<SegmentInfo>& infos, const std::set<uint64_t>& ids) {
  // The remaining infos keep their relative order; ids without an info are ignored.
  std::erase_if(infos, [&](const SegmentInfo& s) { return ids.contains(s.id); });
}

}  // namespace velstrand
