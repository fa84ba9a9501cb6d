// The standard merge: the plan's winners, ascending by id, each record's
// bytes copied unchanged from the input that holds it. NodeRecords and
// EdgeRecords are laid out as at flush (count, (id, offset) index, records
// back to back); the metadata rows are the winners' own with their new
// locations, and everything derived from the data is built anew.
#include <fmt/format.h>

#include "compaction/compaction_build.h"
#include "segment/format/segment_layout.h"
#include "segment/write/packed_component_body.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

struct RecordSpan {
  uint64_t id;
  uint64_t input;
  uint64_t offset;
  uint32_t len;
};

RecordSpan span_of(const NodeMergeWinner& w) {
  return {w.meta.node_id, w.input, w.meta.data_offset, w.meta.data_len};
}
RecordSpan span_of(const EdgeMergeWinner& w) {
  return {w.meta.edge_id, w.input, w.meta.data_offset, w.meta.data_len};
}

// The reader binary-searches the record index: ids must ascend, and each
// winner must name an input that is there. `what` is "node" or "edge".
template <typename Winner>
Result<void> check_winner_order(std::string_view what, std::span<const Winner> winners, size_t inputs) {
  for (size_t i = 1; i < winners.size(); ++i) {
    const uint64_t id = span_of(winners[i]).id;
    if (id <= span_of(winners[i - 1]).id) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction {} winners are not ascending at id {}", what, id)));
    }
  }
  for (const Winner& w : winners) {
    const RecordSpan s = span_of(w);
    if (s.input >= inputs) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction {} {} names input {} of {}", what, s.id, s.input, inputs)));
    }
  }
  return {};
}

// Writes every winner's stored record, in winner order, and gives the new
// location of each (read straight off the winners, so that no copy of the
// whole list is made beside them).
template <typename Winner>
Result<RecordLocations> write_record_spans(PackedSegmentWriter& writer, ComponentKindCode kind,
                                           std::string_view what,
                                           std::span<const LoadedSegment* const> inputs,
                                           std::span<const Winner> winners, const CompactionStep& step) {
  const uint64_t n = winners.size();
  RecordLocations written;
  written.reserve(n);
  uint64_t offset = 8 + kRecordIndexRowLen * n;
  for (const Winner& w : winners) {
    const RecordSpan s = span_of(w);
    written.push_back(RecordLocation{offset, s.len});
    if (__builtin_add_overflow(offset, uint64_t{s.len}, &offset)) {
      return Err(segment_corrupt(fmt::format("{} {} data span offset overflow: start={}, len={}",
                                             what, s.id, s.offset, s.len)));
    }
  }
  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    for (size_t i = 0; i < n; ++i) {
      sink.put<uint64_t>(span_of(winners[i]).id);
      sink.put<uint64_t>(written[i].offset);
    }
    VS_TRY(sink.status());
    uint64_t since_step = 0;
    for (const Winner& w : winners) {
      if (step && ++since_step == kCompactionStepRecords) {
        since_step = 0;
        VS_TRY(step());
      }
      const RecordSpan s = span_of(w);
      const PayloadBytes records = inputs[s.input]->unchecked_bytes(kind);
      uint64_t end = 0;
      if (__builtin_add_overflow(s.offset, uint64_t{s.len}, &end)) {
        return Err(segment_corrupt(fmt::format("{} {} data span offset overflow: start={}, len={}",
                                               what, s.id, s.offset, s.len)));
      }
      if (end > records.size()) {
        return Err(segment_corrupt(fmt::format("{} {} data span [{}, {}) exceeds mmap length {}",
                                               what, s.id, s.offset, end, records.size())));
      }
      sink.bytes(records.subspan(static_cast<size_t>(s.offset), s.len));
      VS_TRY(sink.status());
    }
    return {};
  };
  VS_TRY(write_packed_component(writer, kind, {}, body));
  for (const LoadedSegment* in : inputs) in->release_resident(kind);
  return written;
}

}  // namespace

Result<CompactionMergeOutput> merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs, CompactionMergePlan plan,
    const std::optional<DenseVectorConfig>& dense_vector, bool no_prune_rules,
    std::span<const SecondaryIndexManifestEntry> indexes, const CompactionStep& step) {
  // Secondary-index sidecars are not built for compaction outputs yet;
  // without them reads fall back as for a flush.
  const std::vector<const LoadedSegment*> segs = VS_TRY(compaction_loaded_inputs(inputs));

  const std::span<const EdgeMergeWinner> edges = plan.edge_winners;
  const CompactionWinners winners{plan.node_winners, CompactionEdgeWinners(edges), &plan.node_tombstones,
                                  &plan.edge_tombstones};
  VS_TRY(check_winner_order<NodeMergeWinner>("node", winners.nodes, segs.size()));
  VS_TRY(check_winner_order<EdgeMergeWinner>("edge", edges, segs.size()));
  auto write_records = [&](PackedSegmentWriter& writer) -> Result<CompactionRecordLocations> {
    CompactionRecordLocations at;
    at.nodes = VS_TRY(write_record_spans(writer, NodeRecords, "node", segs, winners.nodes, step));
    at.edges = VS_TRY(write_record_spans(writer, EdgeRecords, "edge", segs, edges, step));
    return at;
  };
  return write_compaction_output({env, build_dir, output_segment_id, segs, no_prune_rules, plan.dropped_edge_degrees,
                                  dense_vector, indexes, step},
                                 winners, write_records);
}

}  // namespace velstrand
