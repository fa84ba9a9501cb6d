/*
 * Answers every open_segment call with a manifest error naming the segment id and directory,
 * without reading any file or looking at the index arguments.
 */
#include "segment/segment_source.h"

#include <fmt/format.h>

namespace velstrand {

Result<SegmentReaderHandle> open_segment(Env&, const std::string& dir, const SegmentInfo& info,
                                         const std::optional<DenseVectorConfig>&,
                                         std::span<const SecondaryIndexManifestEntry>) {
  return Err(EngineError::manifest(fmt::format(
      "cannot open segment {} at {}: segment reading is not available in this build", info.id,
      dir)));
}

}  // namespace velstrand
