// IdRun<T>: the versioned entries of one id-keyed list inside a memtable
// (a node's adjacency in one direction, a label's edge or node members),
// ascending by id. Only src/memtable/ includes this header. `Key` is the
// id by default; any ordered key whose puts mostly grow works the same way
// (a label's (updated_at, id) time postings).
//
// Edge ids only grow, so nearly every put of a new edge lands after the
// last entry: the entries sit in one id-ordered run that such puts append
// to, with no per-entry allocation. A put of an older id (an edge first
// written to an older source) goes into its place while the run is short;
// once a long run receives one, the entries move into an ordered tree for
// good, so no pattern of puts costs more than a tree insert.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "memtable/memtable_hash.h"
#include "memtable/versioned.h"
#include "util/huge_pages.h"

namespace velstrand {

template <typename T, typename Key = uint64_t>
class IdRun {
 public:
  using Slot = Versioned<T>;

  IdRun() = default;
  IdRun(IdRun&&) noexcept = default;
  IdRun& operator=(IdRun&&) noexcept = default;
  // Deep copies (memtable copies).
  IdRun(const IdRun& other)
      : run_(other.run_),
        tree_(other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr),
        newest_true_(other.newest_true_),
        newest_seq_(other.newest_seq_) {}
  IdRun& operator=(const IdRun& other) {
    if (this != &other) *this = IdRun(other);
    return *this;
  }

  size_t size() const { return tree_ ? tree_->size() : run_.size(); }

  // Room for `n` entries in the run, so that appends up to there move
  // nothing (nothing once the entries are in a tree).
  void reserve(size_t n) {
    if (!tree_) run_.reserve(n);
  }
  bool empty() const { return size() == 0; }

  // The put rule of Versioned for the id's slot; a missing slot is created.
  PutOutcome put(const Key& id, T value, EngineSeq seq) {
    if constexpr (std::is_same_v<T, bool>) {
      // A slot's newest value is the one its last put left inline.
      const bool appends = !tree_ && (run_.empty() || run_.back().first < id);
      const Slot* before = appends ? nullptr : find(id);
      if (before != nullptr && before->value()) --newest_true_;
      if (value) ++newest_true_;
      newest_seq_ = std::max(newest_seq_, seq);
    }
    return put_slot(id, std::move(value), seq);
  }

  // Presence runs only: how many entries are true at `snapshot`, without a
  // walk when the snapshot sees every put (then each slot's inline value is
  // the visible one), by a walk otherwise.
  uint64_t count_true(EngineSeq snapshot) const
    requires std::is_same_v<T, bool>
  {
    if (snapshot >= newest_seq_) return newest_true_;
    uint64_t n = 0;
    for_each([&](const Key&, const Slot& slot) {
      if (visible_true(slot, snapshot)) ++n;
    });
    return n;
  }

  // The id's slot, or null.
  const Slot* find(const Key& id) const {
    if (tree_) {
      auto it = tree_->find(id);
      return it == tree_->end() ? nullptr : &it->second;
    }
    auto it = std::lower_bound(run_.begin(), run_.end(), id,
                               [](const Entry& e, const Key& key) { return e.first < key; });
    return it != run_.end() && it->first == id ? &it->second : nullptr;
  }

  // Calls fn(id, slot) for every entry, ascending by id.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (tree_) {
      for (const auto& [id, slot] : *tree_) fn(id, slot);
    } else {
      for (const auto& [id, slot] : run_) fn(id, slot);
    }
  }

  // The first id above `after` (from the start when absent) whose slot
  // `pred(id, slot)` accepts, ascending.
  template <typename Pred>
  std::optional<Key> first_after(std::optional<Key> after, Pred&& pred) const {
    if (tree_) {
      for (auto it = after ? tree_->upper_bound(*after) : tree_->begin(); it != tree_->end(); ++it) {
        if (pred(it->first, it->second)) return it->first;
      }
      return std::nullopt;
    }
    auto it = after ? std::upper_bound(run_.begin(), run_.end(), *after,
                                       [](const Key& key, const Entry& e) { return key < e.first; })
                    : run_.begin();
    for (; it != run_.end(); ++it) {
      if (pred(it->first, it->second)) return it->first;
    }
    return std::nullopt;
  }

  // Calls fn(id, slot) for the entries above `after` (from the start when
  // absent), ascending, until it answers false.
  template <typename Fn>
  void for_each_after(std::optional<Key> after, Fn&& fn) const {
    if (tree_) {
      for (auto it = after ? tree_->upper_bound(*after) : tree_->begin(); it != tree_->end(); ++it) {
        if (!fn(it->first, it->second)) return;
      }
      return;
    }
    auto it = after ? std::upper_bound(run_.begin(), run_.end(), *after,
                                       [](const Key& key, const Entry& e) { return key < e.first; })
                    : run_.begin();
    for (; it != run_.end(); ++it) {
      if (!fn(it->first, it->second)) return;
    }
  }

  // Calls fn(key, slot) for every entry with lo <= key <= hi, ascending.
  template <typename Fn>
  void for_each_between(const Key& lo, const Key& hi, Fn&& fn) const {
    if (hi < lo) return;
    if (tree_) {
      for (auto it = tree_->lower_bound(lo); it != tree_->end() && !(hi < it->first); ++it) {
        fn(it->first, it->second);
      }
      return;
    }
    auto it = std::lower_bound(run_.begin(), run_.end(), lo,
                               [](const Entry& e, const Key& key) { return e.first < key; });
    for (; it != run_.end() && !(hi < it->first); ++it) fn(it->first, it->second);
  }

  // The bytes of the run's array, or of its tree once it moved there.
  uint64_t owned_bytes() const {
    return run_.capacity() * sizeof(Entry) + (tree_ ? btree_map_bytes(*tree_) : 0);
  }

  // Starts fetching the run's tail, where the next append lands.
  void prefetch_tail() const {
    if (!tree_ && !run_.empty()) __builtin_prefetch(&run_.back(), 1);
  }

 private:
  PutOutcome put_slot(const Key& id, T value, EngineSeq seq) {
    if (tree_) return put_versioned(*tree_, id, std::move(value), seq);
    if (run_.empty() || run_.back().first < id) {
      run_.emplace_back(id, Slot(std::move(value), seq));
      return PutOutcome::NewKey;
    }
    auto it = std::lower_bound(run_.begin(), run_.end(), id,
                               [](const Entry& e, const Key& key) { return e.first < key; });
    if (it != run_.end() && it->first == id) return it->second.put(std::move(value), seq);
    if (run_.size() < kLongRun) {
      run_.emplace(it, id, Slot(std::move(value), seq));
      return PutOutcome::NewKey;
    }
    tree_ = std::make_unique<Tree>(std::make_move_iterator(run_.begin()),
                                   std::make_move_iterator(run_.end()));
    run_.clear();
    run_.shrink_to_fit();
    return put_versioned(*tree_, id, std::move(value), seq);
  }

  using Entry = std::pair<Key, Slot>;
  using Tree = absl::btree_map<Key, Slot>;
  // Inserting into the middle of a run this long moves the list to a tree.
  static constexpr size_t kLongRun = 64;

  // A label's run in a full memtable spans megabytes: on huge pages, and
  // its freed array serves the next memtable's run.
  std::vector<Entry, HugePageAllocator<Entry>> run_;
  std::unique_ptr<Tree> tree_;  // null while the entries fit the run
  // Presence runs only (kept by put): the entries whose newest value is
  // true, and the highest sequence any put carried.
  uint64_t newest_true_ = 0;
  EngineSeq newest_seq_ = 0;
};

}  // namespace velstrand
