// Visible nodes: candidate ids from every source, sorted once, settled by
// one metadata batch, then the label filter and the prune cutoffs.
#include "graph/node_selection.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "memtable/memtable_listings.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_reader.h"
#include "util/parallel.h"

namespace velstrand::graph {
namespace {

// The rows of NodeMetadata are stored by ascending node id, and the dense
// positions of a whole-graph read rely on it: a row whose id does not
// follow the one before is damage, refused before any position is taken.
Result<void> check_row_order(const LoadedSegment& seg, uint64_t row, NodeId previous, NodeId id) {
  if (row == 0 || id > previous) return {};
  return Err(segment_corrupt(fmt::format(
      "segment {} component NodeMetadata row {} holds node id {}, not above the {} of the row before",
      seg.segment_id(), row, id, previous)));
}

// The ids of a segment's NodeMetadata rows (ascending), appended.
Result<void> segment_node_ids(const SegmentReader& reader, std::vector<NodeId>& out) {
  const LoadedSegment* seg = loaded_segment_of(reader);
  if (seg == nullptr) {
    return Err(EngineError::io_message(
        fmt::format("segment {} cannot list its nodes", reader.segment_id())));
  }
  const PayloadBytes meta = VS_TRY(seg->bytes(ComponentKindCode::NodeMetadata));
  const std::optional<NodeMetadataLayout> layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  NodeId previous = 0;
  for (uint64_t row = 0; row < layout->row_count; ++row) {
    const NodeId id = VS_TRY(node_metadata_id_at(meta, *layout, row));
    VS_TRY(check_row_order(*seg, row, previous, id));
    out.push_back(id);
    previous = id;
  }
  return {};
}

bool passes(const NodeMetadataEntry& m, const ResolvedNodeLabelFilter& filter,
            std::span<const PruneCutoff> cutoffs) {
  if (m.state != NodeMetadataState::Live) return false;
  if (!label_filter_matches(filter, m.labels)) return false;
  return cutoffs.empty() || !matches_prune_cutoffs(cutoffs, m.labels, m.updated_at, m.weight);
}

// The one segment of a view whose memtables hold no node version or
// tombstone at the snapshot, or null: its own rows and tombstones then
// decide every node.
const LoadedSegment* sole_node_source(const SourceList& sources) {
  if (segment_readers(sources).size() != 1) return nullptr;
  auto empty = [&](const Memtable& m) {
    return memtable_visible_node_ids(m, sources.snapshot_seq).empty() &&
           memtable_deleted_node_ids(m, sources.snapshot_seq).empty();
  };
  if (!empty(*sources.active_memtable)) return nullptr;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (!empty(*f.memtable)) return nullptr;
  }
  return loaded_segment_of(*segment_readers(sources)[0]);
}

// list_visible_nodes over the sole source: its metadata rows in order,
// decoded only when a filter, the cutoffs or the caller need their fields.
Result<SelectedNodes> rows_of_sole_source(const LoadedSegment& seg, const ResolvedNodeLabelFilter& filter,
                                          std::span<const PruneCutoff> cutoffs, bool with_labels) {
  SelectedNodes out;
  const PayloadBytes meta = VS_TRY(seg.bytes(ComponentKindCode::NodeMetadata));
  const std::optional<NodeMetadataLayout> layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return out;
  const TombstoneMarks& tombstones = seg.node_tombstones();
  const bool decode = with_labels || !cutoffs.empty() || filter.kind != ResolvedNodeLabelFilter::Kind::Unfiltered;
  NodeId previous = 0;
  for (uint64_t row = 0; row < layout->row_count; ++row) {
    if (!decode) {
      const NodeId id = VS_TRY(node_metadata_id_at(meta, *layout, row));
      VS_TRY(check_row_order(seg, row, previous, id));
      previous = id;
      if (tombstones.empty() || !tombstones.contains(id)) out.ids.push_back(id);
      continue;
    }
    const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    VS_TRY(check_row_order(seg, row, previous, m.node_id));
    previous = m.node_id;
    if (!tombstones.empty() && tombstones.contains(m.node_id)) continue;
    if (!label_filter_matches(filter, m.labels)) continue;
    if (!cutoffs.empty() && matches_prune_cutoffs(cutoffs, m.labels, m.updated_at, m.weight)) continue;
    out.ids.push_back(m.node_id);
    if (with_labels) out.labels.push_back(m.labels);
  }
  return out;
}

}  // namespace

Result<SelectedNodes> list_visible_nodes(const SourceList& sources,
                                         const ResolvedNodeLabelFilter& filter,
                                         std::span<const PruneCutoff> cutoffs, bool with_labels) {
  if (const LoadedSegment* seg = sole_node_source(sources)) return rows_of_sole_source(*seg, filter, cutoffs, with_labels);
  std::vector<NodeId> candidates = memtable_visible_node_ids(*sources.active_memtable, sources.snapshot_seq);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    const std::vector<NodeId> ids = memtable_visible_node_ids(*f.memtable, sources.snapshot_seq);
    candidates.insert(candidates.end(), ids.begin(), ids.end());
  }
  const size_t memtable_ids = candidates.size();
  size_t sorted_runs = memtable_ids > 0 ? 1 : 0;
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    VS_TRY(segment_node_ids(*seg, candidates));
    ++sorted_runs;
  }
  // One segment alone is already ascending and distinct.
  if (sorted_runs > 1 || frozen_memtables(sources).size() > 0) {
    par::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  const std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, candidates));
  SelectedNodes out;
  size_t kept = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!passes(meta[i], filter, cutoffs)) continue;
    candidates[kept++] = candidates[i];
    if (with_labels) out.labels.push_back(meta[i].labels);
  }
  candidates.resize(kept);
  candidates.shrink_to_fit();
  out.ids = std::move(candidates);
  return out;
}

Result<std::vector<NodeId>> visible_node_set(const SourceList& sources, std::span<const NodeId> ids,
                                             const ResolvedNodeLabelFilter& filter,
                                             std::span<const PruneCutoff> cutoffs) {
  std::vector<NodeId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty()) return sorted;
  const std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, sorted));
  size_t kept = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (passes(meta[i], filter, cutoffs)) sorted[kept++] = sorted[i];
  }
  sorted.resize(kept);
  return sorted;
}

Result<NodeIndex> NodeIndex::build(std::span<const NodeId> ascending) {
  if (ascending.size() >= kNone) {
    return Err(EngineError::invalid_operation(
        fmt::format("a graph read over {} nodes exceeds the limit of {} nodes", ascending.size(), kNone - 1)));
  }
  NodeIndex index;
  if (ascending.empty()) return index;
  // Positions are taken as distances from the first id, so an id out of
  // order would land outside the table.
  for (size_t i = 1; i < ascending.size(); ++i) {
    if (ascending[i] <= ascending[i - 1]) {
      return Err(EngineError::invalid_operation(fmt::format(
          "a graph read's node list is not ascending at position {} ({} after {})", i, ascending[i],
          ascending[i - 1])));
    }
  }
  index.base_ = ascending.front();
  const uint64_t span = ascending.back() - ascending.front();
  if (span == ascending.size() - 1) {
    index.count_ = ascending.size();
    return index;
  }
  // A table of up to four slots per node, plus a little, beats hashing.
  if (span < 4 * uint64_t{ascending.size()} + 1024) {
    index.kind_ = Kind::Table;
    index.table_.assign(span + 1, kNone);
    for (size_t i = 0; i < ascending.size(); ++i) index.table_[ascending[i] - index.base_] = static_cast<uint32_t>(i);
    return index;
  }
  index.kind_ = Kind::Hashed;
  index.hashed_.reserve(ascending.size());
  for (size_t i = 0; i < ascending.size(); ++i) index.hashed_.emplace(ascending[i], static_cast<uint32_t>(i));
  return index;
}

uint32_t NodeIndex::find_slow(NodeId id) const {
  if (kind_ == Kind::Table) {
    const uint64_t slot = id - base_;
    return id >= base_ && slot < table_.size() ? table_[slot] : kNone;
  }
  auto it = hashed_.find(id);
  return it == hashed_.end() ? kNone : it->second;
}

}  // namespace velstrand::graph
