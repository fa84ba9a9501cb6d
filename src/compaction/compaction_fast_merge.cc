// The fast merge and the choice that allows it. When the inputs share no
// id, carry no tombstone and no prune rule is in force, every stored record
// survives: each input's record data section is copied as one block, in
// input order, and only the record indexes and the metadata rows are
// rewritten, every stored offset shifted by the distance its section moved.
#include <algorithm>
#include <iterator>
#include <optional>

#include "absl/functional/function_ref.h"

#include <fmt/format.h>

#include "compaction/compaction_build.h"
#include "segment/format/segment_layout.h"
#include "segment/write/packed_component_body.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

constexpr uint64_t kMaxIndexEntries = (uint64_t{1} << 60) - 1;

struct IdRange {
  uint64_t first;
  uint64_t last;
};

// One range per input whose record index can hold it; others are skipped.
bool ranges_overlap(std::span<const LoadedSegment* const> inputs, ComponentKindCode kind) {
  std::vector<IdRange> ranges;
  for (const LoadedSegment* seg : inputs) {
    const PayloadBytes p = seg->unchecked_bytes(kind);
    if (p.size() < 16) continue;
    const uint64_t n = leading_count(p);
    if (n == 0 || n > kMaxIndexEntries || p.size() < kRecordIndexRowLen * n) continue;
    ranges.push_back({detail::load_le<uint64_t>(p.data() + 8),
                      detail::load_le<uint64_t>(p.data() + kRecordIndexRowLen * n - 8)});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const IdRange& a, const IdRange& b) { return a.first < b.first; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].last >= ranges[i].first) return true;
  }
  return false;
}

// One input's record component: N index entries, then its data section.
struct InputRecordSection {
  uint64_t count = 0;
  uint64_t data_start = 0;
  uint64_t data_len = 0;
  uint64_t base = 0;
};

// `what` is "node" or "edge".
Result<std::vector<InputRecordSection>> survey_sections(std::span<const LoadedSegment* const> inputs,
                                                        ComponentKindCode kind,
                                                        std::string_view what, uint64_t& total) {
  std::vector<InputRecordSection> sections;
  total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint64_t seg_id = inputs[i]->segment_id();
    const PayloadBytes p = inputs[i]->unchecked_bytes(kind);
    if (p.size() < 8) {
      return Err(segment_corrupt(fmt::format(
          "segment {} {} records payload too short for count header: {} bytes", seg_id, what,
          p.size())));
    }
    const uint64_t n = leading_count(p);
    if (n > kMaxIndexEntries) {
      return Err(segment_corrupt(
          fmt::format("segment {} {} index size overflow for {} entries", seg_id, what, n)));
    }
    const uint64_t start = 8 + kRecordIndexRowLen * n;
    if (start > p.size()) {
      return Err(segment_corrupt(
          fmt::format("segment {} {} records index exceeds payload length: start={}, len={}",
                      seg_id, what, start, p.size())));
    }
    if (__builtin_add_overflow(total, n, &total)) {
      return Err(segment_corrupt(fmt::format(
          "total {} count overflow while merging segment {} (index {})", what, seg_id, i)));
    }
    sections.push_back({n, start, p.size() - start, 0});
  }
  return sections;
}

// Gives each input its section's place in the merged component.
Result<void> assign_bases(std::string_view what, std::vector<InputRecordSection>& sections,
                          uint64_t total) {
  if (total > kMaxIndexEntries) {
    return Err(segment_corrupt(fmt::format("merged {} index size overflow", what)));
  }
  uint64_t base = 8 + kRecordIndexRowLen * total;
  for (InputRecordSection& s : sections) {
    s.base = base;
    if (__builtin_add_overflow(base, s.data_len, &base)) {
      return Err(segment_corrupt(fmt::format("merged {} records payload size overflow", what)));
    }
  }
  return {};
}

// How the merged record index lines up with the metadata rows: its entry
// count and the first entry whose id differs from the row at its place.
struct RecordIndexMatch {
  uint64_t count = 0;
  std::optional<std::pair<uint64_t, uint64_t>> mismatch;  // (row id, index id)
};

// Whether the inputs' record indexes, taken in `order`, give strictly
// ascending ids (each index ascending, each input's ids above the last
// one's): the merged index is then written as it is read, without a sorted
// copy of it.
bool indexes_ascend_in_order(std::span<const LoadedSegment* const> inputs, ComponentKindCode kind,
                             const std::vector<InputRecordSection>& sections, std::span<const size_t> order) {
  bool any = false;
  uint64_t last = 0;
  for (const size_t i : order) {
    const uint8_t* p = inputs[i]->unchecked_bytes(kind).data();
    for (uint64_t e = 0; e < sections[i].count; ++e) {
      const uint64_t id = detail::load_le<uint64_t>(p + 8 + kRecordIndexRowLen * e);
      if (any && id <= last) return false;
      any = true;
      last = id;
    }
  }
  return true;
}

// Writes the merged record component and matches its index, ascending by
// id, against `row_id(k)`, the id of metadata row k (of `rows`).
Result<RecordIndexMatch> write_concatenated_records(
    PackedSegmentWriter& writer, std::span<const LoadedSegment* const> inputs,
    ComponentKindCode kind, std::string_view what, const std::vector<InputRecordSection>& sections,
    uint64_t total, std::span<const size_t> order, uint64_t rows,
    absl::FunctionRef<uint64_t(uint64_t)> row_id, const CompactionStep& step) {
  // Each input's shift, checked before anything is written.
  std::vector<uint64_t> shifts(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const InputRecordSection& s = sections[i];
    if (s.count == 0) continue;
    if (s.base < s.data_start) {
      return Err(segment_corrupt(
          fmt::format("segment {} {} offset adjustment underflow", inputs[i]->segment_id(), what)));
    }
    shifts[i] = s.base - s.data_start;
  }
  auto moved_offset = [&](size_t i, uint64_t e, uint64_t id) -> Result<uint64_t> {
    const uint64_t old = detail::load_le<uint64_t>(inputs[i]->unchecked_bytes(kind).data() + 16 + kRecordIndexRowLen * e);
    uint64_t moved = 0;
    if (__builtin_add_overflow(old, shifts[i], &moved)) {
      return Err(segment_corrupt(
          fmt::format("segment {} {} {} merged offset overflow", inputs[i]->segment_id(), what, id)));
    }
    return moved;
  };
  RecordIndexMatch match;
  auto observe = [&](uint64_t id) {
    if (!match.mismatch && match.count < rows && row_id(match.count) != id) {
      match.mismatch.emplace(row_id(match.count), id);
    }
    ++match.count;
  };
  // Inputs whose ranges interleave (refused below as duplicates, or mended
  // by sorting) get their index sorted in memory.
  std::vector<std::pair<uint64_t, uint64_t>> index;
  const bool streamed = indexes_ascend_in_order(inputs, kind, sections, order);
  if (streamed) {
    for (const size_t i : order) {
      const uint8_t* p = inputs[i]->unchecked_bytes(kind).data();
      for (uint64_t e = 0; e < sections[i].count; ++e) {
        const uint64_t id = detail::load_le<uint64_t>(p + 8 + kRecordIndexRowLen * e);
        VS_TRY(moved_offset(i, e, id));
      }
    }
  } else {
    index.reserve(total);
    for (size_t i = 0; i < sections.size(); ++i) {
      const uint8_t* p = inputs[i]->unchecked_bytes(kind).data();
      for (uint64_t e = 0; e < sections[i].count; ++e) {
        const uint64_t id = detail::load_le<uint64_t>(p + 8 + kRecordIndexRowLen * e);
        index.emplace_back(id, VS_TRY(moved_offset(i, e, id)));
      }
    }
    par::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(total);
    if (streamed) {
      for (const size_t i : order) {
        const uint8_t* p = inputs[i]->unchecked_bytes(kind).data();
        for (uint64_t e = 0; e < sections[i].count; ++e) {
          const uint64_t id = detail::load_le<uint64_t>(p + 8 + kRecordIndexRowLen * e);
          const uint64_t old = detail::load_le<uint64_t>(p + 16 + kRecordIndexRowLen * e);
          sink.put<uint64_t>(id);
          sink.put<uint64_t>(old + shifts[i]);  // checked above
          observe(id);
        }
        if (!sink.status()) return sink.status();
      }
    } else {
      for (const auto& [id, offset] : index) {
        sink.put<uint64_t>(id);
        sink.put<uint64_t>(offset);
        observe(id);
      }
      if (!sink.status()) return sink.status();
    }
    for (size_t i = 0; i < sections.size(); ++i) {
      const InputRecordSection& s = sections[i];
      if (step) VS_TRY(step());
      sink.bytes(inputs[i]->unchecked_bytes(kind).subspan(static_cast<size_t>(s.data_start),
                                                static_cast<size_t>(s.data_len)));
      if (!sink.status()) return sink.status();
      // Copied whole: its pages need not stay resident for the merge.
      inputs[i]->release_resident(kind);
    }
    return {};
  };
  VS_TRY(write_packed_component(writer, kind, {}, body));
  return match;
}

// The new offset of a metadata row's record.
Result<uint64_t> shifted_offset(uint64_t seg_id, std::string_view what, uint64_t id,
                                uint64_t offset, const InputRecordSection& s) {
  if (offset < s.data_start) {
    return Err(segment_corrupt(fmt::format("segment {} {} {} data offset {} precedes data section {}",
                                           seg_id, what, id, offset, s.data_start)));
  }
  uint64_t moved = 0;
  if (__builtin_add_overflow(offset - s.data_start, s.base, &moved)) {
    return Err(segment_corrupt(fmt::format("segment {} {} {} merged offset overflow", seg_id, what, id)));
  }
  return moved;
}

// The first id of each input's record index, or nothing when the index is
// too short to hold one.
std::optional<uint64_t> first_record_id(const LoadedSegment& seg, ComponentKindCode kind) {
  const PayloadBytes p = seg.unchecked_bytes(kind);
  if (p.size() < 16 || leading_count(p) == 0) return std::nullopt;
  return detail::load_le<uint64_t>(p.data() + 8);
}

// The inputs in the order their rows are read: by the first id of their
// record index, so that for disjoint inputs the rows, each input's
// ascending, come out in ascending id order as they are decoded. An input
// whose index shows no id goes last; finish_order mends any disorder.
std::vector<size_t> input_read_order(std::span<const LoadedSegment* const> inputs,
                                     ComponentKindCode kind) {
  std::vector<std::pair<uint64_t, size_t>> firsts;
  for (size_t i = 0; i < inputs.size(); ++i) {
    firsts.emplace_back(first_record_id(*inputs[i], kind).value_or(UINT64_MAX), i);
  }
  std::stable_sort(firsts.begin(), firsts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  for (const auto& [first, i] : firsts) order.push_back(i);
  return order;
}

// Puts the decoded rows and their new locations in ascending id order where
// they are not (inputs whose ranges interleave; the duplicate check below
// then refuses them anyway). `duplicate` gets the first id found twice.
template <typename Winner, typename IdOf>
void finish_order(std::vector<Winner>& winners, RecordLocations& out_locations, IdOf&& id_of,
                  std::optional<uint64_t>& duplicate) {
  bool ascending = true;
  for (size_t i = 1; i < winners.size() && ascending; ++i) {
    ascending = id_of(winners[i - 1]) < id_of(winners[i]);
  }
  if (!ascending) {
    std::vector<size_t> perm(winners.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
      return id_of(winners[a]) < id_of(winners[b]);
    });
    std::vector<Winner> sorted;
    RecordLocations sorted_locations;
    sorted.reserve(perm.size());
    sorted_locations.reserve(perm.size());
    for (size_t i : perm) {
      sorted.push_back(std::move(winners[i]));
      sorted_locations.push_back(out_locations[i]);
    }
    winners = std::move(sorted);
    out_locations = std::move(sorted_locations);
  }
  for (size_t i = 1; i < winners.size() && !duplicate; ++i) {
    if (id_of(winners[i]) == id_of(winners[i - 1])) duplicate = id_of(winners[i]);
  }
}

// Row i must describe index entry i, or the output would pair records with
// the wrong rows.
Result<void> check_rows_match_index(std::string_view what, uint64_t rows, const RecordIndexMatch& match) {
  if (rows != match.count) {
    return Err(segment_corrupt(fmt::format("fast-merge {} metadata row count {} does not match record count {}",
                                           what, rows, match.count)));
  }
  if (match.mismatch) {
    return Err(segment_corrupt(fmt::format("fast-merge {} metadata row {} does not match record {}", what,
                                           match.mismatch->first, match.mismatch->second)));
  }
  return {};
}

EngineError duplicate_id_error(std::string_view what, uint64_t id) {
  return segment_corrupt(
      fmt::format("fast-merge requires non-overlapping {} IDs, found duplicate {}", what, id));
}

// The metadata rows the inputs hold together, bounded by their payloads
// (a row takes `row_len` bytes), so that no stored count reserves more.
uint64_t metadata_row_bound(std::span<const LoadedSegment* const> segs, ComponentKindCode kind, uint64_t row_len) {
  uint64_t bound = 0;
  for (const LoadedSegment* seg : segs) {
    const PayloadBytes meta = seg->unchecked_bytes(kind);
    bound += std::min<uint64_t>(leading_count(meta), meta.size() / row_len);
  }
  return bound;
}

uint64_t merge_winner_id(const NodeMergeWinner& w) { return w.meta.node_id; }
uint64_t merge_winner_id(const EdgeMergeWinner& w) { return w.meta.edge_id; }

// The winners of one kind taken whole from the inputs in `order` and decoded
// straight into place, with each record's shifted location: `open_input(j,
// meta)` prepares input j's rows (of the `metadata` component, `row_len`
// bytes each), `read_row(j, meta, row)` decodes one.
template <typename Winner, typename OpenInput, typename ReadRow>
Result<std::vector<Winner>> read_merge_winners(std::span<const LoadedSegment* const> segs,
                                               std::span<const size_t> order,
                                               std::span<const InputRecordSection> sections,
                                               ComponentKindCode metadata, uint64_t row_len,
                                               std::string_view what, RecordLocations& at,
                                               OpenInput&& open_input, ReadRow&& read_row) {
  std::vector<Winner> winners;
  const uint64_t bound = metadata_row_bound(segs, metadata, row_len);
  winners.reserve(bound);
  at.reserve(bound);
  for (const uint64_t j : order) {
    const PayloadBytes meta = segs[j]->unchecked_bytes(metadata);
    const uint64_t rows = leading_count(meta);
    if (rows == 0) continue;
    VS_TRY(open_input(j, meta));
    for (uint64_t row = 0; row < rows; ++row) {
      Winner w = VS_TRY(read_row(j, meta, row));
      const uint64_t moved = VS_TRY(
          shifted_offset(segs[j]->segment_id(), what, merge_winner_id(w), w.meta.data_offset, sections[j]));
      at.push_back({moved, w.meta.data_len});
      winners.push_back(std::move(w));
    }
  }
  return winners;
}

// The merged node rows, in read order.
Result<std::vector<NodeMergeWinner>> read_node_winners(std::span<const LoadedSegment* const> segs,
                                                       std::span<const InputRecordSection> node_sections,
                                                       CompactionRecordLocations& at) {
  NodeMetadataLayout layout;
  PayloadBytes vectors;
  return read_merge_winners<NodeMergeWinner>(
      segs, input_read_order(segs, NodeRecords), node_sections, NodeMetadata, kNodeMetadataRowLen, "node",
      at.nodes,
      [&](uint64_t j, PayloadBytes meta) -> Result<void> {
        vectors = segs[j]->unchecked_bytes(NodeVectorMetadata);
        layout = *VS_TRY(parse_node_metadata_layout(meta));
        return {};
      },
      [&](uint64_t j, PayloadBytes meta, uint64_t row) -> Result<NodeMergeWinner> {
        NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, layout, row));
        NodeVectorEntry v = VS_TRY(read_node_vector_metadata(vectors, row));
        return NodeMergeWinner{j, m, v};
      });
}

// Whether the edge rows ascend in read order (the inputs are disjoint);
// every row's offset is checked against its section on the way.
Result<bool> edges_ascend(std::span<const LoadedSegment* const> segs, std::span<const size_t> edge_order,
                          std::span<const InputRecordSection> edge_sections) {
  bool ascend = true;
  bool any = false;
  uint64_t last = 0;
  for (const uint64_t j : edge_order) {
    const PayloadBytes meta = segs[j]->unchecked_bytes(EdgeMetadata);
    const uint64_t rows = leading_count(meta);
    for (uint64_t row = 0; row < rows; ++row) {
      const EdgeMetadataRow e = VS_TRY(read_edge_metadata(meta, row));
      VS_TRY(shifted_offset(segs[j]->segment_id(), "edge", e.edge_id, e.data_offset, edge_sections[j]));
      if (any && e.edge_id <= last) ascend = false;
      any = true;
      last = e.edge_id;
    }
  }
  return ascend;
}

// Ascending edges: the winners are the inputs' rows taken whole and
// decoded where they are read, so no copy of them is kept.
CompactionEdgeWinners edge_runs(std::span<const LoadedSegment* const> segs, std::span<const size_t> edge_order,
                                std::span<const InputRecordSection> edge_sections) {
  std::vector<CompactionEdgeWinners::Run> runs;
  for (const uint64_t j : edge_order) {
    const PayloadBytes meta = segs[j]->unchecked_bytes(EdgeMetadata);
    const uint64_t rows = leading_count(meta);
    if (rows == 0) continue;
    runs.push_back({j, meta, rows, edge_sections[j].base - edge_sections[j].data_start});
  }
  return CompactionEdgeWinners(std::move(runs));
}

// Edges out of order: decoded into a list, with their shifted locations,
// to be put in order as the nodes are.
Result<std::vector<EdgeMergeWinner>> read_edge_winners(std::span<const LoadedSegment* const> segs,
                                                       std::span<const size_t> edge_order,
                                                       std::span<const InputRecordSection> edge_sections,
                                                       CompactionRecordLocations& at) {
  return read_merge_winners<EdgeMergeWinner>(
      segs, edge_order, edge_sections, EdgeMetadata, kEdgeMetadataRowLen, "edge", at.edges,
      [](uint64_t, PayloadBytes) -> Result<void> { return {}; },
      [](uint64_t j, PayloadBytes meta, uint64_t row) -> Result<EdgeMergeWinner> {
        return EdgeMergeWinner{j, VS_TRY(read_edge_metadata(meta, row))};
      });
}

}  // namespace

bool compaction_needs_standard_merge(std::span<const SegmentReaderHandle> inputs,
                                     bool has_tombstones, bool has_prune_rules) {
  if (has_tombstones || has_prune_rules) return true;
  auto segs = compaction_loaded_inputs(inputs);
  if (!segs) return true;
  return ranges_overlap(*segs, NodeRecords) || ranges_overlap(*segs, EdgeRecords);
}

Result<CompactionMergeOutput> fast_merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes, const CompactionStep& step) {
  const std::vector<const LoadedSegment*> segs = VS_TRY(compaction_loaded_inputs(inputs));

  // The sections and their places first: the metadata rows' new offsets
  // follow from them, and the rows must be known before the index input
  // collectors start beside the record writes.
  uint64_t node_total = 0, edge_total = 0;
  std::vector<InputRecordSection> node_sections =
      VS_TRY(survey_sections(segs, NodeRecords, "node", node_total));
  VS_TRY(assign_bases("node", node_sections, node_total));
  std::vector<InputRecordSection> edge_sections =
      VS_TRY(survey_sections(segs, EdgeRecords, "edge", edge_total));
  VS_TRY(assign_bases("edge", edge_sections, edge_total));

  CompactionRecordLocations at;
  std::vector<NodeMergeWinner> nodes = VS_TRY(read_node_winners(segs, node_sections, at));
  // The edge rows, checked in read order. When they ascend, they are taken
  // as runs of the inputs; otherwise they are decoded into a list and put
  // in order, as the nodes are.
  const std::vector<size_t> node_order = input_read_order(segs, NodeRecords);
  const std::vector<size_t> edge_order = input_read_order(segs, EdgeRecords);
  std::vector<EdgeMergeWinner> edge_list;
  CompactionEdgeWinners edges;
  std::optional<uint64_t> node_duplicate, edge_duplicate;
  if (VS_TRY(edges_ascend(segs, edge_order, edge_sections))) {
    edges = edge_runs(segs, edge_order, edge_sections);
  } else {
    edge_list = VS_TRY(read_edge_winners(segs, edge_order, edge_sections, at));
    finish_order(edge_list, at.edges, [](const EdgeMergeWinner& w) { return w.meta.edge_id; }, edge_duplicate);
    edges = CompactionEdgeWinners(std::span<const EdgeMergeWinner>(edge_list));
  }
  finish_order(nodes, at.nodes, [](const NodeMergeWinner& w) { return w.meta.node_id; }, node_duplicate);

  auto write_records = [&](PackedSegmentWriter& writer) -> Result<CompactionRecordLocations> {
    const RecordIndexMatch node_match = VS_TRY(write_concatenated_records(
        writer, segs, NodeRecords, "node", node_sections, node_total, node_order, nodes.size(),
        [&](uint64_t k) { return nodes[k].meta.node_id; }, step));
    const RecordIndexMatch edge_match = VS_TRY(write_concatenated_records(
        writer, segs, EdgeRecords, "edge", edge_sections, edge_total, edge_order, edges.size(),
        [&](uint64_t k) { return edges[k].meta.edge_id; }, step));
    // Reported once both record components are written.
    if (node_duplicate) return Err(duplicate_id_error("node", *node_duplicate));
    VS_TRY(check_rows_match_index("node", nodes.size(), node_match));
    if (edge_duplicate) return Err(duplicate_id_error("edge", *edge_duplicate));
    VS_TRY(check_rows_match_index("edge", edges.size(), edge_match));
    return std::move(at);
  };
  return write_compaction_output({env, build_dir, output_segment_id, segs, /*degree_file_wanted=*/true, {},
                                  dense_vector, indexes, step},
                                 CompactionWinners{nodes, edges, nullptr, nullptr}, write_records);
}

}  // namespace velstrand
