// The nodes a whole-graph read starts from, and dense positions for them.
//
// A node is visible when the newest source holding a version or a
// tombstone of it holds a live version at the view's snapshot, it matches
// the node label filter and no prune cutoff hides it. Listing every visible
// node gathers the candidate ids of all sources (memtable node tables,
// segment metadata rows) and settles them with one metadata batch, so the
// newest-source rule is the one every point read follows. When one segment
// is the only source holding nodes (the state after a bulk load and a
// compaction), its rows are read directly instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/labels.h"
#include "core/prune_cutoff.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_hash.h"
#include "util/result.h"

namespace velstrand::graph {

struct SelectedNodes {
  std::vector<NodeId> ids;  // ascending
  // Parallel to `ids` when the caller asked for labels, else empty.
  std::vector<NodeLabelSet> labels;
};

// Every visible node (see above), ascending. `filter` must not be
// MatchNothing (the caller answers that case without reading).
Result<SelectedNodes> list_visible_nodes(const SourceList& sources,
                                         const ResolvedNodeLabelFilter& filter,
                                         std::span<const PruneCutoff> cutoffs, bool with_labels);

// The ids among `ids` (any order, repeats allowed) that are visible,
// ascending and each once.
Result<std::vector<NodeId>> visible_node_set(const SourceList& sources, std::span<const NodeId> ids,
                                             const ResolvedNodeLabelFilter& filter,
                                             std::span<const PruneCutoff> cutoffs);

// Position of each id of an ascending list: the distance from the first id
// when the ids run without gaps (the usual case for ids handed out in
// order), a table indexed by that distance when they are dense enough, else
// a hash map. Read-only after it is built, so any number of threads may
// ask.
class NodeIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // InvalidOperation when the list holds kNone ids or more.
  static Result<NodeIndex> build(std::span<const NodeId> ascending);

  // The position of `id`, or kNone.
  uint32_t find(NodeId id) const {
    const uint64_t slot = id - base_;
    if (kind_ == Kind::Contiguous) return id >= base_ && slot < count_ ? static_cast<uint32_t>(slot) : kNone;
    return find_slow(id);
  }

 private:
  enum class Kind : uint8_t { Contiguous, Table, Hashed };
  uint32_t find_slow(NodeId id) const;

  Kind kind_ = Kind::Contiguous;
  NodeId base_ = 0;
  uint64_t count_ = 0;
  std::vector<uint32_t> table_;
  absl::flat_hash_map<NodeId, uint32_t, IdHash> hashed_;
};

}  // namespace velstrand::graph
