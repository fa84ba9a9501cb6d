// The memtable's edge versions.
#include "memtable/edge_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/msgpack.h"
#include "core/prop_codec.h"
#include "memtable/memtable_tables.h"

namespace velstrand {

PropMap StoredEdge::decode_props() const {
  // A kept map has no stored bytes, so props_bytes is 0 for it too. Testing that first would
  // return an empty map and lose the properties.
  if (kept != nullptr) return *kept;
  if (props_bytes == 0) return {};
  auto decoded = decode_props_msgpack(props_span());
  // The bytes were encoded by EdgePropArena::store from a map it accepted.
  if (!decoded) memtable_invariant_failure("stored edge properties do not decode");
  return std::move(*decoded);
}

EdgeRecord StoredEdge::decode(bool with_props) const {
  EdgeRecord r;
  r.meta() = *this;
  r.created_at = created_at;
  r.write_seq = write_seq;
  if (with_props) r.props = decode_props();
  return r;
}


StoredEdge EdgePropArena::store(const EdgeRecord& r, EngineSeq write_seq) {
  StoredEdge s;
  s.meta() = r;
  s.created_at = r.created_at;
  s.write_seq = write_seq;
  if (r.props.empty()) return s;
  // Encoding goes to the reused scratch buffer first because the arena needs the exact size before
  // it hands out bytes.
  scratch_.clear();
  if (!encode_props_msgpack(r.props, scratch_) || scratch_.size() > UINT32_MAX ||
      r.props.size() > UINT32_MAX) {
    // Every record that passed the log has a stored form; one applied
    // without it is kept as it is rather than refused.
    kept_.push_back(std::make_shared<const PropMap>(r.props));
    // The pointer is to the map itself, which the shared_ptr owns, so it stays valid when kept_
    // reallocates.
    s.kept = kept_.back().get();
    s.props_count = static_cast<uint32_t>(std::min<size_t>(r.props.size(), UINT32_MAX));
    return s;
  }
  uint8_t* bytes = bytes_.allocate(scratch_.size());
  std::memcpy(bytes, scratch_.data(), scratch_.size());
  s.props = bytes;
  s.props_bytes = static_cast<uint32_t>(scratch_.size());
  s.props_count = static_cast<uint32_t>(r.props.size());
  return s;
}

StoredEdge EdgePropArena::store(StoredEdge fields, std::span<const uint8_t> props,
                                 uint32_t prop_count) {
  if (props.empty() || props.size() > UINT32_MAX) return fields;
  uint8_t* bytes = bytes_.allocate(props.size());
  std::memcpy(bytes, props.data(), props.size());
  fields.props = bytes;
  fields.props_bytes = static_cast<uint32_t>(props.size());
  fields.props_count = prop_count;
  return fields;
}

// Only the address counts: it differs from null, which means a live version without stored
// properties.
const uint8_t PackedEdge::kDeletedMarker = 0;

uint32_t PackedEdge::header_count() const {
  if (props_bytes == 0) return 0;
  MsgpackReader reader({props, props_bytes});
  // An unreadable header gives UINT32_MAX, so a version with another props_count differs from the
  // usual tail and keeps its real count there.
  return reader.read_map_header().value_or(UINT32_MAX);
}

namespace {

PackedEdge packed_form(const EdgeVersion& v, EdgeVersionTail& tail) {
  PackedEdge p;
  if (const auto* d = std::get_if<DeletedVersion>(&v)) {
    p.updated_at = d->deleted_at;
    p.props = &PackedEdge::kDeletedMarker;
    // This has to follow the marker assignment, since usual_tail() asks deleted(). A first version
    // that is a deletion thus needs no Extra.
    tail = p.usual_tail();
    return p;
  }
  const StoredEdge& s = std::get<StoredEdge>(v);
  p.from_id = s.from_id;
  p.to_id = s.to_id;
  p.updated_at = s.updated_at;
  p.created_at = s.created_at;
  p.props = s.props;
  p.props_bytes = s.props_bytes;
  p.label_id = s.label_id;
  tail = EdgeVersionTail{s.valid_from, s.valid_to, s.kept, s.weight, s.props_count};
  return p;
}

}  // namespace

void EdgeVersions::store_newest(const EdgeVersion& v) {
  EdgeVersionTail tail;
  newest_ = packed_form(v, tail);
  // Once Extra exists its tail is what newest() returns, so it is rewritten even for a usual tail;
  // otherwise the previous version's weight and validity would show through.
  if (extra_) {
    extra_->newest = tail;
  } else if (tail != newest_.usual_tail()) {
    extra_ = std::make_unique<Extra>();
    extra_->newest = tail;
  }
}

void EdgeVersions::assign(const EdgeVersion& v, EngineSeq s) {
  store_newest(v);
  seq = s;
}

PutOutcome EdgeVersions::put(const EdgeVersion& v, EngineSeq s) {
  // A second put at the same sequence replaces the newest version and adds no history.
  if (s == seq) {
    store_newest(v);
    return PutOutcome::SameSequence;
  }
  if (!extra_) {
    extra_ = std::make_unique<Extra>();
    extra_->newest = newest_.usual_tail();
  }
  // The old version must be saved before store_newest overwrites it. After versions at 5 and 9,
  // history holds 5, and a snapshot of 7 sees 5 while one of 4 sees nothing.
  extra_->history.push_back(Old{newest_, extra_->newest, seq});
  store_newest(v);
  seq = s;
  return PutOutcome::NewSequence;
}

// Taking the first match from the back relies on history rising by sequence, hence on puts
// arriving in that order. The returned reference points into the vector, so a later put can
// invalidate it.
EdgeVersionRef EdgeVersions::visible_in_history(EngineSeq snapshot) const {
  if (!extra_) return {};
  for (auto it = extra_->history.rbegin(); it != extra_->history.rend(); ++it) {
    if (it->seq <= snapshot) return {&it->packed, &it->tail, it->seq};
  }
  return {};
}

EdgeVersionRef EdgeVersions::written_at(EngineSeq s) const {
  if (seq == s) return newest();
  if (!extra_) return {};
  for (auto it = extra_->history.rbegin(); it != extra_->history.rend(); ++it) {
    if (it->seq == s) return {&it->packed, &it->tail, it->seq};
  }
  return {};
}

}  // namespace velstrand
