// ValueMap: the map of the value unions (string key to value, keys in
// ascending byte order), kept as one sorted vector. A value's map is small
// and read far more often than changed, so one contiguous block beats a
// tree of nodes: a property read touches one allocation, not one per key.
//
// The value type may be incomplete where the map is declared. Inserting
// may move every entry, so pointers and iterators into the map last only
// until the next insertion (reserve first to keep them across one pass of
// appends in key order).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velstrand::query {

template <typename V>
class ValueMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  iterator find(std::string_view key) { return find_in(entries_, key); }
  const_iterator find(std::string_view key) const { return find_in(entries_, key); }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Inserts when the key is absent; a present key keeps its value.
  std::pair<iterator, bool> emplace(std::string key, V value) {
    auto it = lower_in(entries_, key);
    if (it != entries_.end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::move(key), std::move(value)), true};
  }
  std::pair<iterator, bool> try_emplace(std::string key, V value) { return emplace(std::move(key), std::move(value)); }
  // As emplace; appending in key order at end() costs no search.
  iterator emplace_hint(const_iterator hint, std::string key, V value) {
    if (hint == entries_.cend() && (entries_.empty() || entries_.back().first < key)) {
      entries_.emplace_back(std::move(key), std::move(value));
      return entries_.end() - 1;
    }
    return emplace(std::move(key), std::move(value)).first;
  }

 private:
  template <typename Entries>
  static auto lower_in(Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
  }
  // A few entries are scanned (a length test rejects most at once); more
  // are searched.
  template <typename Entries>
  static auto find_in(Entries& entries, std::string_view key) {
    if (entries.size() <= kScanEntries) {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first.size() == key.size() && std::string_view(it->first) == key) return it;
      }
      return entries.end();
    }
    auto it = lower_in(entries, key);
    return it != entries.end() && it->first == key ? it : entries.end();
  }
  static constexpr size_t kScanEntries = 8;

  std::vector<value_type> entries_;
};

}  // namespace velstrand::query
