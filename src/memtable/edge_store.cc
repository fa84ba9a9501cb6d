// The memtable's edge versions.
#include "memtable/edge_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/prop_codec.h"
#include "memtable/memtable_tables.h"

namespace velstrand {

PropMap StoredEdge::decode_props() const {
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
  scratch_.clear();
  if (!encode_props_msgpack(r.props, scratch_) || scratch_.size() > UINT32_MAX ||
      r.props.size() > UINT32_MAX) {
    // Every record that passed the log has a stored form; one applied
    // without it is kept as it is rather than refused.
    kept_.push_back(std::make_shared<const PropMap>(r.props));
    s.kept = kept_.back().get();
    s.props_count = static_cast<uint32_t>(std::min<size_t>(r.props.size(), UINT32_MAX));
    return s;
  }
  uint8_t* bytes = bytes_.allocate(scratch_.size(), "memtable edge arena: out of memory");
  std::memcpy(bytes, scratch_.data(), scratch_.size());
  s.props = bytes;
  s.props_bytes = static_cast<uint32_t>(scratch_.size());
  s.props_count = static_cast<uint32_t>(r.props.size());
  return s;
}

StoredEdge EdgePropArena::store(StoredEdge fields, std::span<const uint8_t> props,
                                 uint32_t prop_count) {
  if (props.empty() || props.size() > UINT32_MAX) return fields;
  uint8_t* bytes = bytes_.allocate(props.size(), "memtable edge arena: out of memory");
  std::memcpy(bytes, props.data(), props.size());
  fields.props = bytes;
  fields.props_bytes = static_cast<uint32_t>(props.size());
  fields.props_count = prop_count;
  return fields;
}

}  // namespace velstrand
