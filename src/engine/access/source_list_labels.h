// Node label postings across the sources.
//
// Every source records label membership separately (a memtable's versioned
// membership map, a segment's NodeLabelIndex), and an older source's
// posting may be stale: the node may have lost the label, or been deleted,
// in a newer source. The cursors report posting ids as they are and their
// callers verify each id against the node's newest metadata; the one-shot
// collection verifies itself whenever an older source exists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/view/read_view.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand {

struct MemtableLabelCursor {
  const Memtable* memtable = nullptr;
  LabelId label = 0;
  EngineSeq snapshot = 0;
  // Read ahead under one memtable lock, a cache that changes no answer:
  // `block` holds the members above `block_after` in order (all of them up
  // to the end when `block_complete`), consumed up to `at`. Blocks grow
  // from a small first one, so a short page reads little.
  mutable std::vector<NodeId> block;
  mutable size_t at = 0;
  mutable std::optional<NodeId> block_after;
  mutable bool filled = false;
  mutable bool block_complete = false;
  mutable size_t next_block = 0;
};

struct SegmentLabelCursor {
  const SegmentReadSource* segment = nullptr;
  LabelPostingRange posting;
  // The first posting index above `index_after`, the last id asked after,
  // so that ascending calls step forward instead of searching the posting.
  mutable uint64_t index = 0;
  mutable std::optional<NodeId> index_after;
};

// One source's cursor over one label. Callers pass the last id they
// consumed from it; it keeps a position only as a hint, so any `after`
// gives the same answer, ascending ones cheapest. It borrows its source
// from the view, so it must not outlive the read that opened it.
using NodeLabelCursor = std::variant<MemtableLabelCursor, SegmentLabelCursor>;

// One cursor per memtable (active first, then frozen newest first), then
// one per segment whose NodeLabelIndex has a posting for the label, newest
// first; a cursor's place is its source order for merges.
Result<std::vector<NodeLabelCursor>> open_node_label_scan(const SourceList& sources,
                                                          LabelId label);

// The smallest id of the source's posting above `after` (the smallest at
// all without it) that, for a memtable, is a member at the snapshot.
Result<std::optional<NodeId>> next_node_label_ids(const NodeLabelCursor& cursor,
                                                  std::optional<NodeId> after);

// Every node carrying the label at the sources' snapshot: ascending,
// unique, verified.
Result<std::vector<NodeId>> collect_node_ids_by_labels(const SourceList& sources, LabelId label);

// Sorts and deduplicates the candidates and keeps those whose newest
// metadata is live and carries the label. Without frozen memtables and
// segments the active memtable's membership is exact and nothing is read.
Result<std::vector<NodeId>> collect_labeled_node_ids(const SourceList& sources,
                                                     std::vector<NodeId> candidates,
                                                     LabelId label);

}  // namespace velstrand
