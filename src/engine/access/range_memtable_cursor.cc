// The memtable half of range_sources.h (the segment half is in
// segment_sidecars.cc).
#include "engine/access/range_sources.h"

#include "engine/access/source_list.h"
#include "memtable/memtable_property_reads.h"

namespace velstrand {
namespace {

// Walks one memtable's postings of a range index behind the shared cursor interface. The
// constructor turns a RangeCursorSpec into a stream, and next() pulls one entry from it per call,
// the stream carrying the position in between. open_range_source_cursors gives the same spec to
// one such cursor per memtable and to one segment cursor per segment, so a cursor's index in the
// list tells the age of its source.
class MemtableRangeCursor final : public RangeSourceCursor {
 public:
  MemtableRangeCursor(MemtableHandle memtable, EngineSeq snapshot, const RangeCursorSpec& spec)
      : memtable_(std::move(memtable)) {
    // The stream keeps a plain pointer, so memtable_ has to live as long as stream_. It is taken
    // from the member because the parameter has already been moved from.
    stream_.memtable = memtable_.get();
    stream_.index_id = spec.index_id;
    stream_.snapshot = snapshot;
    stream_.batch_size = std::max<uint64_t>(spec.batch_size, 1);
    if (spec.lower) stream_.lower = MemtableRangeBound{spec.lower->key, spec.lower->inclusive};
    if (spec.upper) stream_.upper = MemtableRangeBound{spec.upper->key, spec.upper->inclusive};
    if (spec.resume) stream_.cursor = RangeEntry{spec.resume->key, spec.resume->id};
  }

  Result<RangeStep> next() override {
    auto e = next_property_range_entry(stream_);
    // A default RangeStep is Exhausted; this cursor never answers Unavailable.
    if (!e) return RangeStep{};
    return RangeStep{RangeStep::Kind::Candidate, RangeCandidate{e->range_key, e->record_id}};
  }

 private:
  MemtableHandle memtable_;
  MemtablePropertyRangeStream stream_;
};

}  // namespace

std::unique_ptr<RangeSourceCursor> open_memtable_range_cursor(MemtableHandle memtable,
                                                              EngineSeq snapshot,
                                                              const RangeCursorSpec& spec) {
  return std::make_unique<MemtableRangeCursor>(std::move(memtable), snapshot, spec);
}

std::vector<std::unique_ptr<RangeSourceCursor>> open_range_source_cursors(
    const SourceList& sources, const RangeCursorSpec& spec) {
  std::vector<std::unique_ptr<RangeSourceCursor>> out;
  // With two frozen memtables and three segments, cursor 0 is the active memtable, 1 and 2 are the
  // frozen ones and 3 to 5 the segments.
  out.push_back(open_memtable_range_cursor(sources.active_memtable, sources.snapshot_seq, spec));
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    out.push_back(open_memtable_range_cursor(f.memtable, sources.snapshot_seq, spec));
  }
  for (const SegmentReaderHandle& s : segment_readers(sources)) {
    out.push_back(open_segment_range_cursor(s, spec));
  }
  return out;
}

}  // namespace velstrand
