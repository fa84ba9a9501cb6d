// The id cursors: sorted lists, the adapters of the engine's merged and
// adjacency streams, leapfrog intersection and union.
#include "query/exec/ids/id_cursor.h"

#include <algorithm>
#include <functional>

namespace velstrand::query {

Result<std::optional<uint64_t>> SortedIdCursor::seek(uint64_t target) {
  // The search resumes at pos_, which stays on the last answer rather than past it, so a lower or
  // equal target gets that answer again.
  auto it = std::lower_bound(ids_.begin() + static_cast<ptrdiff_t>(pos_), ids_.end(), target);
  pos_ = static_cast<size_t>(it - ids_.begin());
  if (it == ids_.end()) return std::nullopt;
  return *it;
}

// Node and edge merges run the same seek.
Result<std::optional<uint64_t>> MergedIdCursor::seek(uint64_t target) {
  return merge_node_id_streams(merged_, target);
}

Result<std::optional<uint64_t>> AdjacencyIdCursor::seek(uint64_t target) {
  if (!primed_) {
    primed_ = true;
    for (uint32_t i = 0; i < streams_.size(); ++i) VS_TRY(push(i));
  }
  // The heap holds at most one id per stream, its next one. Equal ids from several streams stay
  // until a larger target drops them together: with heads 5, 5 and 9, seek(6) replaces both 5s.
  while (!heap_.empty() && heap_.front().first < target) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    uint32_t i = heap_.back().second;
    heap_.pop_back();
    VS_TRY(push(i));
  }
  if (heap_.empty()) return std::nullopt;
  return heap_.front().first;
}

Result<void> AdjacencyIdCursor::push(uint32_t i) {
  auto id = VS_TRY(next_adjacency_edge(streams_[i].stream));
  if (id) {
    heap_.emplace_back(*id, i);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  return {};
}

Result<std::optional<uint64_t>> LeapfrogCursor::seek(uint64_t target) {
  uint64_t x = target;
  while (true) {
    auto y = VS_TRY(inputs_[0]->seek(x));
    if (!y) return std::nullopt;
    bool agreed = true;
    for (size_t i = 1; i < inputs_.size(); ++i) {
      auto z = VS_TRY(inputs_[i]->seek(*y));
      if (!z) return std::nullopt;
      if (*z != *y) {
        // An overshoot becomes the new target for the first input. Over {3, 8} and {5, 8}, seek(0)
        // meets 3, then 5, restarts at 5 and agrees on 8.
        x = *z;
        agreed = false;
        break;
      }
    }
    if (agreed) return y;
  }
}

namespace {

std::vector<IdCursor*> borrow(const std::vector<std::unique_ptr<IdCursor>>& owned) {
  std::vector<IdCursor*> out;
  out.reserve(owned.size());
  for (const auto& c : owned) out.push_back(c.get());
  return out;
}

}  // namespace

// owned_ is declared before leapfrog_ and so is filled first; borrow needs that order.
IntersectCursor::IntersectCursor(std::vector<std::unique_ptr<IdCursor>> inputs)
    : owned_(std::move(inputs)), leapfrog_(borrow(owned_)) {}

Result<std::optional<uint64_t>> UnionCursor::seek(uint64_t target) {
  std::optional<uint64_t> best;
  for (auto& c : inputs_) {
    // An input whose answer loses stays on it and offers it again: over {4, 9} and {6}, seek(0)
    // gives 4 and seek(5) gives 6.
    auto y = VS_TRY(c->seek(target));
    if (y && (!best || *y < *best)) best = y;
  }
  return best;
}

}  // namespace velstrand::query
