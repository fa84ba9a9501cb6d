// The memtable's edge versions: the fixed fields of each live version inline
// in a versioned slot per edge id, its properties as their stored
// MessagePack bytes in an append-only arena. No heap node per edge.
// Only src/memtable/ includes this header.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "core/records.h"
#include "memtable/byte_arena.h"
#include "memtable/memtable_hash.h"
#include "memtable/node_store.h"
#include "memtable/stored_edge.h"
#include "memtable/versioned.h"

namespace velstrand {

// Append-only storage of edge property bytes (a ByteArena: a copy shares
// what was written so far and appends into chunks of its own).
class EdgePropArena {
 public:
  EdgePropArena() = default;
  EdgePropArena(const EdgePropArena& other) : bytes_(other.bytes_), kept_(other.kept_) {}
  EdgePropArena& operator=(const EdgePropArena& other) {
    if (this != &other) {
      bytes_ = other.bytes_;
      kept_ = other.kept_;
    }
    return *this;
  }

  // The stored version of `r` under `write_seq`, its properties encoded
  // here.
  StoredEdge store(const EdgeRecord& r, EngineSeq write_seq);
  // `fields` with a copy of `props` (the stored form of `prop_count`
  // properties, empty for none) here.
  StoredEdge store(StoredEdge fields, std::span<const uint8_t> props, uint32_t prop_count);

  // The arena's chunks, the scratch buffer and the kept maps' handles (not
  // the maps: the charge of their versions counts them).
  uint64_t owned_bytes() const {
    return bytes_.owned_bytes() + scratch_.capacity() +
           kept_.capacity() * sizeof(std::shared_ptr<const PropMap>);
  }

 private:
  ByteArena bytes_{4096};
  Bytes scratch_;
  // Maps without a stored form, kept as they are.
  std::vector<std::shared_ptr<const PropMap>> kept_;
};

// Live(fields + property bytes) or Deleted: what a put stores.
using EdgeVersion = std::variant<StoredEdge, DeletedVersion>;

inline const StoredEdge* live_record(const EdgeVersion& v) { return std::get_if<StoredEdge>(&v); }

// A version's fields that have one value on almost every edge (a validity
// from its creation on, the weight 1, properties that have a stored form
// whose map header gives their count): kept out of the packed record,
// beside the history, only when they differ.
struct EdgeVersionTail {
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  const PropMap* kept = nullptr;
  float weight = 1.0f;
  uint32_t props_count = 0;
  bool operator==(const EdgeVersionTail&) const = default;
};

// One edge version without its id (the slot's), its sequence (the slot's
// or its history entry's) and its tail. A deletion is marked by `props`
// pointing at a marker byte, its time in `updated_at`.
struct PackedEdge {
  NodeId from_id = 0;
  NodeId to_id = 0;
  int64_t updated_at = 0;
  int64_t created_at = 0;
  const uint8_t* props = nullptr;
  uint32_t props_bytes = 0;
  LabelId label_id = 0;

  static const uint8_t kDeletedMarker;
  bool deleted() const { return props == &kDeletedMarker; }
  // The count the properties' map header gives (0 for none), or UINT32_MAX
  // when they start with none.
  uint32_t header_count() const;
  // The tail a version without one has.
  EdgeVersionTail usual_tail() const {
    return {created_at, kValidToOpenEnded, nullptr, 1.0f, deleted() ? 0 : header_count()};
  }
};

// A visible version as a reader sees it: null when there is none.
class EdgeVersionRef {
 public:
  EdgeVersionRef() = default;
  EdgeVersionRef(const PackedEdge* packed, const EdgeVersionTail* tail, EngineSeq seq)
      : packed_(packed), tail_(tail), seq_(seq) {}

  explicit operator bool() const { return packed_ != nullptr; }
  bool live() const { return packed_ != nullptr && !packed_->deleted(); }
  bool deleted() const { return packed_ != nullptr && packed_->deleted(); }
  const PackedEdge& packed() const { return *packed_; }
  EngineSeq seq() const { return seq_; }
  EdgeVersionTail tail() const { return tail_ != nullptr ? *tail_ : packed_->usual_tail(); }
  // Fields of the tail, without the property count's decode.
  float weight() const { return tail_ != nullptr ? tail_->weight : 1.0f; }
  int64_t valid_from() const { return tail_ != nullptr ? tail_->valid_from : packed_->created_at; }
  int64_t valid_to() const { return tail_ != nullptr ? tail_->valid_to : kValidToOpenEnded; }
  // The live version as the writers and decoders take it, or nothing for a
  // deletion or no version.
  std::optional<StoredEdge> stored(EdgeId id) const {
    if (!live()) return std::nullopt;
    std::optional<StoredEdge> out(std::in_place);
    StoredEdge& s = *out;
    s.from_id = packed_->from_id;
    s.to_id = packed_->to_id;
    s.updated_at = packed_->updated_at;
    s.label_id = packed_->label_id;
    s.id = id;
    s.created_at = packed_->created_at;
    s.write_seq = seq_;
    s.props = packed_->props;
    s.props_bytes = packed_->props_bytes;
    const EdgeVersionTail t = tail();
    s.weight = t.weight;
    s.props_count = t.props_count;
    s.valid_from = t.valid_from;
    s.valid_to = t.valid_to;
    s.kept = t.kept;
    return out;
  }
  std::optional<DeletedVersion> deletion() const {
    if (!deleted()) return std::nullopt;
    return DeletedVersion{packed_->updated_at, seq_};
  }

 private:
  const PackedEdge* packed_ = nullptr;
  const EdgeVersionTail* tail_ = nullptr;  // null: the usual one
  EngineSeq seq_ = 0;
};

// The versions of one edge id: the newest packed inline with its sequence,
// and, only once a version is superseded or carries a tail, an out-of-line
// part with the newest one's tail and the superseded versions (oldest
// first). Same put rule and visibility as Versioned, without a variant tag
// or a second copy of the sequence and the id in each slot: a slot fills
// one cache line.
class EdgeVersions {
 public:
  EngineSeq seq = 0;

  EdgeVersions() = default;
  EdgeVersions(EdgeVersions&&) noexcept = default;
  EdgeVersions& operator=(EdgeVersions&&) noexcept = default;
  EdgeVersions(const EdgeVersions& other)
      : seq(other.seq), newest_(other.newest_), extra_(other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr) {}
  EdgeVersions& operator=(const EdgeVersions& other) {
    if (this != &other) *this = EdgeVersions(other);
    return *this;
  }

  // Stores a fresh entry's first version.
  void assign(const EdgeVersion& v, EngineSeq s);
  // The put rule of Versioned::put.
  PutOutcome put(const EdgeVersion& v, EngineSeq s);

  EdgeVersionRef newest() const { return {&newest_, newest_tail(), seq}; }
  // The newest version whose sequence is at most `snapshot`, scanning the
  // history from its newest end as Versioned::visible does.
  EdgeVersionRef visible(EngineSeq snapshot) const {
    if (seq <= snapshot) return newest();
    return visible_in_history(snapshot);
  }
  // The version written at exactly `s`, or none.
  EdgeVersionRef written_at(EngineSeq s) const;
  size_t version_count() const { return 1 + (extra_ ? extra_->history.size() : 0); }

 private:
  struct Old {
    PackedEdge packed;
    EdgeVersionTail tail;
    EngineSeq seq = 0;
  };
  struct Extra {
    EdgeVersionTail newest;
    std::vector<Old> history;
  };

  const EdgeVersionTail* newest_tail() const { return extra_ ? &extra_->newest : nullptr; }
  EdgeVersionRef visible_in_history(EngineSeq snapshot) const;
  void store_newest(const EdgeVersion& v);

  PackedEdge newest_;
  std::unique_ptr<Extra> extra_;
};

static_assert(sizeof(EdgeVersions) == 64);

// The live version of `id` visible at the snapshot in `versions` (null for
// no entry), as the writers and decoders take it.
inline std::optional<StoredEdge> live_edge_at(const EdgeVersions* versions, EdgeId id, EngineSeq snapshot) {
  if (versions == nullptr) return std::nullopt;
  return versions->visible(snapshot).stored(id);
}

// The versioned slot of every edge id the memtable holds, laid out like the
// node slots; the apply writes the slots it fetches ahead.
using EdgeSlots = DenseIdSlots<EdgeId, EdgeVersions, true>;

}  // namespace velstrand
