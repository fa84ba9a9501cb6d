// What the read side needs of one open segment: record, metadata, key, triple,
// label and adjacency lookups over its components, and its tombstone sets.
#include "segment/source_list_segment.h"

#include <fmt/format.h>

namespace velstrand {

Result<const SegmentReadSource*> segment_read_source(const SegmentReader& reader) {
  // The reader implements both interfaces on one object; one that does not
  // say so is asked by a cross-cast.
  const SegmentReadSource* source = reader.read_source();
  if (source == nullptr) source = dynamic_cast<const SegmentReadSource*>(&reader);
  if (source == nullptr) {
    return Err(EngineError::io_message(
        fmt::format("segment {} has no record reader", reader.segment_id())));
  }
  return source;
}

}  // namespace velstrand
