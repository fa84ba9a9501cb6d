// Steps on a set of segments, as installing a compaction output takes them.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "manifest/manifest_state.h"
#include "segment/read/segment_source.h"

namespace velstrand {

// The segment-set steps of installing a compaction output: the ids of the
// input segments, their directories (order not significant), and the
// manifest's segment list without them (the others keep their order).
std::set<uint64_t> segment_id_set(std::span<const SegmentReaderHandle> segments);
std::vector<std::string> segment_dir_paths_for_ids(const std::string& db_dir,
                                                   const std::set<uint64_t>& ids);
void remove_segment_infos_in_set(std::vector<SegmentInfo>& infos, const std::set<uint64_t>& ids);

}  // namespace velstrand
