// Hash functions of the memtable maps.
//
// Maps keyed by a node or edge id hash the id itself: no per-map key and no
// byte-wise hashing. The swiss tables take the low 7 bits of a hash as the
// in-group tag and the rest as the probe start, so raw sequential ids would
// pile 128 neighbours onto one probe start; IdHash therefore spreads the id
// with one odd multiplication, a bijection that costs a single instruction.
//
// Maps keyed by labels, strings, triples or index ids use KeyedHash, which
// mixes a random 64-bit key drawn when the map is created, a fresh key for
// every map (inner maps included), so that keys chosen by a client cannot be
// aimed at one bucket of a known table.
//
// The node key maps are the exception: every one of them hashes with
// NodeKeyHasher, whose random key is drawn once per process, so that a key's
// hash taken once (in the writer's thread, before its batch is submitted)
// serves the duplicate check, the probe of every memtable, the put and the
// table's growth. Without the process's key a client still cannot aim at a
// bucket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/hash/hash.h"

namespace velstrand {

struct IdHash {
  size_t operator()(uint64_t id) const {
    // Probe start = the id (consecutive ids land in consecutive slots); tag =
    // seven bits of id * golden ratio, so neighbours still differ in their tag.
    return static_cast<size_t>((id << 7) | ((id * 0x9E3779B97F4A7C15ULL) >> 57));
  }
};

// A fresh random map key (thread-safe; cheap).
uint64_t random_map_hash_key();

// A string key with the hash a KeyedHash map computed for it, so that a
// later probe of the same map with the same key does not hash it again.
// Only valid for the map (the hash key) it was computed with.
struct PrehashedKey {
  std::string_view text;
  size_t hash = 0;
  operator std::string_view() const { return text; }
};

struct KeyedHash {
  using is_transparent = void;
  uint64_t key = random_map_hash_key();

  // Every text form hashes as its string_view, so heterogeneous probes find
  // what std::string keys stored.
  template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  size_t operator()(const T& v) const {
    return absl::HashOf(key, v);
  }
  size_t operator()(std::string_view s) const { return absl::HashOf(key, s); }
  size_t operator()(const PrehashedKey& k) const { return k.hash; }
};

// The hash of a node key in every memtable's key map (one random key per
// process, see above).
inline size_t node_key_hash(std::string_view key) {
  static const uint64_t process_key = random_map_hash_key();
  return absl::HashOf(process_key, key);
}

struct NodeKeyHasher {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return node_key_hash(s); }
  size_t operator()(const PrehashedKey& k) const { return k.hash; }
};

// The bytes a swiss table holds for its slots and control bytes, by its
// capacity (what it keeps, not what it uses). Heap bytes of the values
// themselves (strings past their inline room, inner maps) are not counted.
template <typename Map>
uint64_t flat_hash_map_bytes(const Map& map) {
  const uint64_t capacity = map.capacity();
  return capacity == 0 ? 0 : capacity * (sizeof(typename Map::value_type) + 1) + 16;
}

// The same for a node-based table: a pointer per slot, a node per value.
template <typename Map>
uint64_t node_hash_map_bytes(const Map& map) {
  const uint64_t capacity = map.capacity();
  return (capacity == 0 ? 0 : capacity * (sizeof(void*) + 1) + 16) +
         map.size() * sizeof(typename Map::value_type);
}

// An ordered B-tree map's bytes, about: its nodes are at most half empty.
template <typename Map>
uint64_t btree_map_bytes(const Map& map) {
  return map.size() * sizeof(typename Map::value_type) * 2;
}

// Equality for string-keyed maps that are probed with string_view.
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace velstrand
