// The candidate ids of a vector search that no newer source has decided.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/labels.h"

namespace velstrand {

// Ascending candidate ids, decided source by source, newest first: a
// source marks the positions it decides (a tombstone or a visible version),
// and only the others go on to older sources.
class UndecidedIds {
 public:
  template <typename Ids>
  explicit UndecidedIds(const Ids& ids) : open_(ids.begin(), ids.end()) {
    std::sort(open_.begin(), open_.end());
  }

  bool empty() const { return open_.empty(); }
  size_t size() const { return open_.size(); }
  NodeId operator[](size_t i) const { return open_[i]; }
  std::span<const NodeId> ids() const { return open_; }

  // A source starts with no position decided.
  void start_source() { decided_.assign(open_.size(), 0); }
  void decide(size_t i) { decided_[i] = 1; }
  // The ids the source decided leave.
  void finish_source() {
    size_t w = 0;
    for (size_t i = 0; i < open_.size(); ++i) {
      if (!decided_[i]) open_[w++] = open_[i];
    }
    open_.resize(w);
  }

 private:
  std::vector<NodeId> open_;
  std::vector<uint8_t> decided_;
};

}  // namespace velstrand
