// Versioned<T>: one multi-version memtable entry. The newest value sits
// inline; superseded values move to a history list (oldest first) that is
// allocated only when the first value is superseded, so an entry written
// once costs no list at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  // Stores a fresh entry's first version.
  void assign(T v, EngineSeq s) {
    value = std::move(v);
    seq = s;
  }
};

// A presence flag's entry, of which the memtable holds one per label
// member, tombstone and posting: 16 bytes where the general form takes 24,
// the newest value in the low bit of the history's pointer. Same put rule
// and visibility.
template <>
class Versioned<bool> {
 public:
  using History = std::vector<std::pair<bool, EngineSeq>>;

  EngineSeq seq = 0;

  Versioned() = default;
  Versioned(bool v, EngineSeq s) : seq(s), bits_(v ? 1 : 0) {}
  Versioned(Versioned&& other) noexcept : seq(other.seq), bits_(std::exchange(other.bits_, 0)) {}
  Versioned& operator=(Versioned&& other) noexcept {
    if (this != &other) {
      delete history();
      seq = other.seq;
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  Versioned(const Versioned& other) : seq(other.seq), bits_(other.bits_ & 1) {
    if (const History* h = other.history()) bits_ |= reinterpret_cast<uintptr_t>(new History(*h));
  }
  Versioned& operator=(const Versioned& other) {
    if (this != &other) *this = Versioned(other);
    return *this;
  }
  ~Versioned() { delete history(); }

  bool value() const { return (bits_ & 1) != 0; }
  void assign(bool v, EngineSeq s) {
    bits_ = (bits_ & ~uintptr_t{1}) | (v ? 1 : 0);
    seq = s;
  }

  PutOutcome put(bool v, EngineSeq s) {
    if (s == seq) {
      assign(v, s);
      return PutOutcome::SameSequence;
    }
    History* h = history();
    if (h == nullptr) {
      h = new History();
      bits_ = reinterpret_cast<uintptr_t>(h) | (bits_ & 1);
    }
    h->emplace_back(value(), seq);
    assign(v, s);
    return PutOutcome::NewSequence;
  }

  // The newest value whose sequence is at most `snapshot`, or nothing when
  // the entry did not exist yet as of the snapshot.
  std::optional<bool> visible(EngineSeq snapshot) const {
    if (seq <= snapshot) return value();
    const History* h = history();
    if (h == nullptr) return std::nullopt;
    for (auto it = h->rbegin(); it != h->rend(); ++it) {
      if (it->second <= snapshot) return it->first;
    }
    return std::nullopt;
  }

  size_t version_count() const {
    const History* h = history();
    return 1 + (h ? h->size() : 0);
  }

 private:
  History* history() const { return reinterpret_cast<History*>(bits_ & ~uintptr_t{1}); }

  uintptr_t bits_ = 0;  // History* | newest value
};
static_assert(sizeof(Versioned<bool>) == 16);

// Puts into a map of Versioned values: inserts a fresh entry when the key is
// absent, else applies the put rule. `Map` is any map whose mapped type is
// Versioned<T> and that supports try_emplace.
template <typename Map, typename K, typename T>
PutOutcome put_versioned(Map& map, K&& key, T&& value, EngineSeq seq) {
  auto [it, inserted] = map.try_emplace(std::forward<K>(key));
  if (inserted) {
    it->second.assign(std::forward<T>(value), seq);
    return PutOutcome::NewKey;
  }
  return it->second.put(std::forward<T>(value), seq);
}

// A presence flag: true while the key is a member, false once a write removed it.
using PresenceFlag = Versioned<bool>;

// True when the flag's visible value at `snapshot` is true.
inline bool visible_true(const PresenceFlag& flag, EngineSeq snapshot) { return flag.visible(snapshot).value_or(false); }

}  // namespace velstrand
