// Positional MessagePack encoding of segment_manifest.dat's payload: every
// record an array of its fields in declaration order, absent optional values
// nil, integers in their shortest form, 32-byte digests as arrays of 32
// integers (always introduced by DC 00 20).

#include "core/stored_record_writer.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {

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
  StoredRecordWriter enc(out);
  enc.put(wire);
  if (auto st = enc.status(); !st) return Err(serialization_error_from_msgpack(st.error()));
  return out;
}

}  // namespace velstrand
