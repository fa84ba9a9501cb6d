// Versioned<T>: one multi-version memtable entry. The newest value sits
// inline; superseded values move to a history list (oldest first) that is
// allocated only when the first value is superseded, so an entry written
// once costs no list at all.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/labels.h"

namespace velstrand {

// What a put did to its entry; the size accounting of every map keys off it.
enum class PutOutcome : uint8_t {
  NewKey,       // the entry was created by this put
  NewSequence,  // the previous value moved to the history
  SameSequence  // the value was overwritten in place
};

template <typename T>
struct Versioned {
  using History = std::vector<std::pair<T, EngineSeq>>;

  T value;
  EngineSeq seq = 0;
  // Superseded (value, seq) pairs, oldest first; null until the first
  // supersession. Null and empty mean the same.
  std::unique_ptr<History> history;

  Versioned() = default;
  Versioned(T v, EngineSeq s) : value(std::move(v)), seq(s) {}
  Versioned(Versioned&&) noexcept = default;
  Versioned& operator=(Versioned&&) noexcept = default;
  // A deep copy, history included (memtable copies).
  Versioned(const Versioned& other)
      : value(other.value),
        seq(other.seq),
        history(other.history ? std::make_unique<History>(*other.history) : nullptr) {}
  Versioned& operator=(const Versioned& other) {
    if (this != &other) *this = Versioned(other);
    return *this;
  }

  // Put rule for an existing entry: the same sequence overwrites in place,
  // any other sequence pushes the current value onto the history.
  PutOutcome put(T v, EngineSeq s) {
    if (s == seq) {
      value = std::move(v);
      return PutOutcome::SameSequence;
    }
    if (!history) history = std::make_unique<History>();
    history->emplace_back(std::move(value), seq);
    value = std::move(v);
    seq = s;
    return PutOutcome::NewSequence;
  }

  // The newest value whose sequence is at most `snapshot`, or null when the
  // entry did not exist yet as of the snapshot. Sequences are not assumed to
  // grow along the history: the scan runs from the newest end and takes the
  // first pair that qualifies.
  const T* visible(EngineSeq snapshot) const {
    if (seq <= snapshot) return &value;
    if (!history) return nullptr;
    for (auto it = history->rbegin(); it != history->rend(); ++it) {
      if (it->second <= snapshot) return &it->first;
    }
    return nullptr;
  }

  // Number of stored versions: the value plus its history.
  size_t version_count() const { return 1 + (history ? history->size() : 0); }
};

// Puts into a map of Versioned values: inserts a fresh entry when the key is
// absent, else applies the put rule. `Map` is any map whose mapped type is
// Versioned<T> and that supports try_emplace.
template <typename Map, typename K, typename T>
PutOutcome put_versioned(Map& map, K&& key, T&& value, EngineSeq seq) {
  auto [it, inserted] = map.try_emplace(std::forward<K>(key));
  if (inserted) {
    it->second.value = std::forward<T>(value);
    it->second.seq = seq;
    return PutOutcome::NewKey;
  }
  return it->second.put(std::forward<T>(value), seq);
}

// A presence flag: true while the key is a member, false once a write removed it.
using PresenceFlag = Versioned<bool>;

// True when the flag's visible value at `snapshot` is true.
inline bool visible_true(const PresenceFlag& flag, EngineSeq snapshot) {
  const bool* v = flag.visible(snapshot);
  return v != nullptr && *v;
}

}  // namespace velstrand
