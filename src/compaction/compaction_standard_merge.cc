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

// `what` is "node" or "edge". Returns the (id, new offset, length) of every
// record in write order.
Result<std::vector<std::pair<uint64_t, RecordLocation>>> write_record_spans(
    PackedSegmentWriter& writer, ComponentKindCode kind, std::string_view what,
    std::span<const LoadedSegment* const> inputs, std::span<const RecordSpan> spans) {
  const uint64_t n = spans.size();
  std::vector<std::pair<uint64_t, RecordLocation>> written;
  written.reserve(n);
  uint64_t offset = 8 + kRecordIndexRowLen * n;
  for (const RecordSpan& s : spans) {
    written.push_back({s.id, RecordLocation{offset, s.len}});
    if (__builtin_add_overflow(offset, uint64_t{s.len}, &offset)) {
      return Err(segment_corrupt(fmt::format("{} {} data span offset overflow: start={}, len={}",
                                             what, s.id, s.offset, s.len)));
    }
  }
  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    for (const auto& [id, at] : written) {
      sink.put<uint64_t>(id);
      sink.put<uint64_t>(at.offset);
    }
    VS_TRY(sink.status());
    for (const RecordSpan& s : spans) {
      const PayloadBytes records = inputs[s.input]->bytes(kind);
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
  return written;
}

// The written-data list against the winners: same count, same ids in the
// same order. Gives the new location of every winner.
template <typename Winner, typename IdOf>
Result<RecordLocations> match_written(std::string_view what, std::span<const Winner> winners,
                                      const std::vector<std::pair<uint64_t, RecordLocation>>& written,
                                      IdOf&& id_of) {
  if (winners.size() != written.size()) {
    return Err(segment_corrupt(fmt::format("compaction {} winner count ({}) != output data count ({})",
                                           what, winners.size(), written.size())));
  }
  RecordLocations locations;
  locations.reserve(written.size());
  for (size_t i = 0; i < winners.size(); ++i) {
    if (id_of(winners[i]) != written[i].first) {
      return Err(segment_corrupt(fmt::format("compaction {} ID mismatch: winner={}, data={}", what,
                                             id_of(winners[i]), written[i].first)));
    }
    locations.push_back(written[i].second);
  }
  return locations;
}

}  // namespace

Result<CompactionMergeOutput> merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs, CompactionMergePlan plan,
    const std::optional<DenseVectorConfig>& dense_vector, bool no_prune_rules,
    std::span<const SecondaryIndexManifestEntry> indexes) {
  // Secondary-index sidecars are not built for compaction outputs yet;
  // without them reads fall back as for a flush.
  const std::vector<const LoadedSegment*> segs = VS_TRY(compaction_loaded_inputs(inputs));

  std::vector<RecordSpan> node_spans, edge_spans;
  node_spans.reserve(plan.node_winners.size());
  for (const NodeMergeWinner& w : plan.node_winners) {
    node_spans.push_back({w.meta.node_id, w.input, w.meta.data_offset, w.meta.data_len});
  }
  edge_spans.reserve(plan.edge_winners.size());
  for (const EdgeMergeWinner& w : plan.edge_winners) {
    edge_spans.push_back({w.meta.edge_id, w.input, w.meta.data_offset, w.meta.data_len});
  }
  // The reader binary-searches the record index: ids must ascend.
  for (size_t i = 1; i < node_spans.size(); ++i) {
    if (node_spans[i].id <= node_spans[i - 1].id) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction node winners are not ascending at id {}", node_spans[i].id)));
    }
  }
  for (size_t i = 1; i < edge_spans.size(); ++i) {
    if (edge_spans[i].id <= edge_spans[i - 1].id) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction edge winners are not ascending at id {}", edge_spans[i].id)));
    }
  }
  for (const RecordSpan& s : node_spans) {
    if (s.input >= segs.size()) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction node {} names input {} of {}", s.id, s.input, segs.size())));
    }
  }
  for (const RecordSpan& s : edge_spans) {
    if (s.input >= segs.size()) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction edge {} names input {} of {}", s.id, s.input, segs.size())));
    }
  }

  const CompactionWinners winners{plan.node_winners, plan.edge_winners};
  auto write_records = [&](PackedSegmentWriter& writer) -> Result<CompactionRecordLocations> {
    const auto nodes_written =
        VS_TRY(write_record_spans(writer, NodeRecords, "node", segs, node_spans));
    const auto edges_written =
        VS_TRY(write_record_spans(writer, EdgeRecords, "edge", segs, edge_spans));
    std::vector<RecordSpan>().swap(node_spans);
    std::vector<RecordSpan>().swap(edge_spans);
    CompactionRecordLocations at;
    at.nodes = VS_TRY(match_written<NodeMergeWinner>(
        "node", winners.nodes, nodes_written, [](const NodeMergeWinner& w) { return w.meta.node_id; }));
    at.edges = VS_TRY(match_written<EdgeMergeWinner>(
        "edge", winners.edges, edges_written, [](const EdgeMergeWinner& w) { return w.meta.edge_id; }));
    return at;
  };
  return write_compaction_output(env, build_dir, output_segment_id, segs, winners, write_records,
                                 no_prune_rules, dense_vector, indexes);
}

}  // namespace velstrand
