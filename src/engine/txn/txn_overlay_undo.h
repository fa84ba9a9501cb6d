// The changes one staging call makes to a transaction's overlay, and their
// undoing. A staging call opens a TxnOverlayUndo on the overlay and every
// change of normalisation goes through the overlay_* functions below, which
// note how to put the entry back before they change it. Unless the call
// keeps its changes, the scope's end puts every entry back, newest first:
// whether the call returned an error or threw (memory that ran out), the
// overlay is as the call found it.
//
// Noting a change allocates (a copy of the key and of what it replaces), and
// happens before the change, so a failed note changes nothing. Putting back
// allocates nothing: it finds entries by key, erases them, moves old values
// back and shortens lists, and a list entry the call emptied is emptied,
// never erased, so that putting it back needs no insertion. An empty list
// reads as an absent one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/txn/txn_overlay.h"

namespace velstrand {

class TxnOverlayUndo {
 public:
  explicit TxnOverlayUndo(TxnOverlay& overlay)
      : overlay_(overlay), outer_(overlay.undo) {
    overlay.undo = this;
  }
  ~TxnOverlayUndo() {
    if (!kept_) {
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    }
    overlay_.undo = outer_;
  }
  TxnOverlayUndo(const TxnOverlayUndo&) = delete;
  TxnOverlayUndo& operator=(const TxnOverlayUndo&) = delete;

  // The call succeeded: its changes stay.
  void keep() { kept_ = true; }

  // Notes `put_back`, which must not throw or allocate.
  template <typename F>
  void note(F put_back) {
    undo_.emplace_back(std::move(put_back));
  }

 private:
  TxnOverlay& overlay_;
  TxnOverlayUndo* outer_;
  bool kept_ = false;
  std::vector<std::function<void()>> undo_;
};

// map[key] = value.
template <typename Map, typename K, typename V>
void overlay_set(TxnOverlay& overlay, Map& map, const K& key, V&& value) {
  if (TxnOverlayUndo* undo = overlay.undo) {
    using Key = typename Map::key_type;
    if (auto it = map.find(key); it == map.end()) {
      undo->note([&map, k = Key(key)] { map.erase(k); });
    } else {
      undo->note([&map, k = Key(key), old = it->second]() mutable { map.find(k)->second = std::move(old); });
    }
  }
  map[key] = std::forward<V>(value);
}

// set.insert(key).
template <typename Set, typename K>
void overlay_insert(TxnOverlay& overlay, Set& set, const K& key) {
  if (set.contains(key)) return;
  if (TxnOverlayUndo* undo = overlay.undo) {
    undo->note([&set, k = typename Set::key_type(key)] { set.erase(k); });
  }
  set.insert(key);
}

// Adds `value` to the list at map[key] unless the list holds it.
template <typename Map, typename K, typename T>
void overlay_push_unique(TxnOverlay& overlay, Map& map, const K& key, const T& value) {
  using Key = typename Map::key_type;
  TxnOverlayUndo* undo = overlay.undo;
  auto it = map.find(key);
  if (it != map.end() && std::find(it->second.begin(), it->second.end(), value) != it->second.end()) return;
  if (it == map.end()) {
    if (undo != nullptr) undo->note([&map, k = Key(key)] { map.erase(k); });
    it = map.try_emplace(key).first;
  }
  if (undo != nullptr) {
    undo->note([&map, k = Key(key), size = it->second.size()] {
      auto& list = map.find(k)->second;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(size), list.end());
    });
  }
  it->second.push_back(value);
}

// Empties the list at map[key], if there is one.
template <typename Map, typename K>
void overlay_clear_list(TxnOverlay& overlay, Map& map, const K& key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return;
  if (TxnOverlayUndo* undo = overlay.undo) {
    undo->note([&map, k = typename Map::key_type(key), old = it->second]() mutable {
      map.find(k)->second = std::move(old);
    });
  }
  it->second.clear();
}

}  // namespace velstrand
