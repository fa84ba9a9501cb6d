// Positional MessagePack encoding of segment_manifest.dat's payload: every
// record an array of its fields in declaration order, absent optional values
// nil, integers in their shortest form, 32-byte digests as arrays of 32
// integers (always introduced by DC 00 20).

#include <concepts>
#include <tuple>

#include "segment/format/component_identity.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {

namespace {

class PayloadEncoder {
 public:
  explicit PayloadEncoder(Bytes& out) : w_(out) {}

  template <std::unsigned_integral T>
  void put(T v) {
    w_.uint(v);
  }
  void put(int64_t v) { w_.sint(v); }
  void put(const std::string& s) { w_.str(s); }
  void put(const Digest32& d) {
    w_.array_header(32);
    for (uint8_t b : d) w_.uint(b);
  }
  template <typename T>
  void put(const std::optional<T>& v) {
    if (v) {
      put(*v);
    } else {
      w_.nil();
    }
  }
  template <typename T>
  void put(const std::vector<T>& items) {
    w_.array_header(items.size());
    for (const T& item : items) put(item);
  }
  template <WireRecord T>
  void put(const T& record) {
    std::apply(
        [&](const auto&... f) {
          w_.array_header(sizeof...(f));
          (put(record.*f.member), ...);
        },
        stored_fields(&record).fields);
  }

  // A list or text longer than 2^32 - 1 latches an error in the writer
  // instead of being written with a truncated length.
  Result<void> status() const {
    if (auto st = w_.status(); !st) return Err(serialization_error_from_msgpack(st.error()));
    return {};
  }

 private:
  MsgpackWriter w_;
};

}  // namespace

ComponentHandleWireV1 handle_to_wire(const ComponentHandle& handle) {
  ComponentHandleWireV1 w;
  if (const auto* e = std::get_if<ExternalHandle>(&handle)) {
    w.handle_tag = kHandleTagExternal;
    w.relative_path = e->relative_path;
    w.payload_offset = e->payload_offset;
    w.payload_len = e->payload_len;
  } else {
    const auto& p = std::get<PackedRangeHandle>(handle);
    w.handle_tag = kHandleTagPackedRange;
    w.container_component_id = p.container_component_id;
    w.offset = p.offset;
    w.len = p.len;
  }
  return w;
}

SegmentComponentRecordWireV1 record_to_wire(const ComponentRecord& r) {
  SegmentComponentRecordWireV1 w;
  copy_shared_record_fields(w, r);
  w.kind_tag = kind_to_tag(r.kind);
  w.index_id = r.kind.optional_index_id();
  const RequirementTags tags = requirement_to_tags(r.requirement);
  w.requirement_tag = tags.requirement_tag;
  w.fallback_tag = tags.fallback_tag;
  w.trust_class_tag = trust_class_to_tag(r.trust_class);
  w.handle = handle_to_wire(r.handle);
  w.dependencies = dependency_to_wire(r.dependencies);
  return w;
}

Result<Bytes> encode_segment_manifest_payload(const SegmentComponentManifestWireV1& wire) {
  Bytes out;
  PayloadEncoder enc(out);
  enc.put(wire);
  VS_TRY(enc.status());
  return out;
}

}  // namespace velstrand
