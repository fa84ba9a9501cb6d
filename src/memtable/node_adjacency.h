// NodeAdjacency: one node's adjacency in one direction inside a memtable,
// ascending by edge id. Only src/memtable/ includes this header.
//
// Edge ids only grow, so nearly every put of a new edge lands after the
// last entry: the entries sit in one id-ordered run that such puts append
// to, with no per-entry allocation. A put of an older id (an edge first
// written to an older source) goes into its place while the run is short; once a long run receives one, the
// entries move into an ordered tree for good, so no pattern of puts costs
// more than a tree insert.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "core/labels.h"
#include "memtable/memtable.h"
#include "memtable/versioned.h"

namespace velstrand {

using AdjacencySlot = Versioned<std::optional<AdjacencyEntry>>;

class NodeAdjacency {
 public:
  NodeAdjacency() = default;
  NodeAdjacency(NodeAdjacency&&) noexcept = default;
  NodeAdjacency& operator=(NodeAdjacency&&) noexcept = default;
  // Deep copies (memtable copies).
  NodeAdjacency(const NodeAdjacency& other)
      : run_(other.run_),
        tree_(other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr) {}
  NodeAdjacency& operator=(const NodeAdjacency& other) {
    if (this != &other) *this = NodeAdjacency(other);
    return *this;
  }

  size_t size() const { return tree_ ? tree_->size() : run_.size(); }
  bool empty() const { return size() == 0; }

  // The put rule of Versioned for the edge's slot; a missing slot is created.
  PutOutcome put(EdgeId edge, std::optional<AdjacencyEntry> entry, EngineSeq seq) {
    if (tree_) return put_versioned(*tree_, edge, std::move(entry), seq);
    if (run_.empty() || run_.back().first < edge) {
      run_.emplace_back(edge, AdjacencySlot(std::move(entry), seq));
      return PutOutcome::NewKey;
    }
    auto it = std::lower_bound(run_.begin(), run_.end(), edge,
                               [](const Entry& e, EdgeId id) { return e.first < id; });
    if (it != run_.end() && it->first == edge) return it->second.put(std::move(entry), seq);
    if (run_.size() < kLongRun) {
      run_.emplace(it, edge, AdjacencySlot(std::move(entry), seq));
      return PutOutcome::NewKey;
    }
    tree_ = std::make_unique<Tree>(std::make_move_iterator(run_.begin()),
                                   std::make_move_iterator(run_.end()));
    run_.clear();
    run_.shrink_to_fit();
    return put_versioned(*tree_, edge, std::move(entry), seq);
  }

  // Calls fn(edge id, slot) for every entry, ascending by edge id.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (tree_) {
      for (const auto& [edge, slot] : *tree_) fn(edge, slot);
    } else {
      for (const auto& [edge, slot] : run_) fn(edge, slot);
    }
  }

  // The first edge id above `after` (from the start when absent) whose slot
  // `pred(edge id, slot)` accepts, ascending.
  template <typename Pred>
  std::optional<EdgeId> first_after(std::optional<EdgeId> after, Pred&& pred) const {
    if (tree_) {
      for (auto it = after ? tree_->upper_bound(*after) : tree_->begin(); it != tree_->end(); ++it) {
        if (pred(it->first, it->second)) return it->first;
      }
      return std::nullopt;
    }
    auto it = after ? std::upper_bound(run_.begin(), run_.end(), *after,
                                       [](EdgeId id, const Entry& e) { return id < e.first; })
                    : run_.begin();
    for (; it != run_.end(); ++it) {
      if (pred(it->first, it->second)) return it->first;
    }
    return std::nullopt;
  }

 private:
  using Entry = std::pair<EdgeId, AdjacencySlot>;
  using Tree = absl::btree_map<EdgeId, AdjacencySlot>;
  // Inserting into the middle of a run this long moves the node to a tree.
  static constexpr size_t kLongRun = 64;

  std::vector<Entry> run_;
  std::unique_ptr<Tree> tree_;  // null while the entries fit the run
};

}  // namespace velstrand
