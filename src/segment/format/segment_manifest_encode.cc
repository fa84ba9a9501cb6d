// Positional MessagePack encoding of segment_manifest.dat's payload: every
// record an array of its fields in declaration order, absent optional values
// nil, integers in their shortest form, 32-byte digests as arrays of 32
// integers (always introduced by DC 00 20).

#include "segment/format/component_identity.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {

namespace {

class PayloadEncoder {
 public:
  explicit PayloadEncoder(Bytes& out) : w_(out) {}

  void manifest(const SegmentComponentManifestWireV1& m) {
    w_.array_header(10);
    w_.uint(m.format_version);
    w_.uint(m.segment_format_version);
    w_.uint(m.segment_id);
    w_.uint(m.generation);
    w_.sint(m.built_at_ms);
    w_.uint(m.build_kind_tag);
    digest(m.segment_data_id);
    w_.uint(m.node_count);
    w_.uint(m.edge_count);
    w_.array_header(m.components.size());
    for (const auto& r : m.components) record(r);
  }

  // A list or text longer than 2^32 - 1 latches an error in the writer
  // instead of being written with a truncated length.
  Result<void> status() const {
    if (auto st = w_.status(); !st) return Err(serialization_error_from_msgpack(st.error()));
    return {};
  }

 private:
  void record(const SegmentComponentRecordWireV1& r) {
    w_.array_header(14);
    digest(r.component_id);
    w_.uint(r.kind_tag);
    opt_uint(r.index_id);
    w_.uint(r.logical_format_version);
    w_.uint(r.created_generation);
    w_.uint(r.requirement_tag);
    w_.uint(r.fallback_tag);
    w_.uint(r.trust_class_tag);
    handle(r.handle);
    w_.uint(r.payload_len);
    opt_digest(r.payload_digest);
    digest(r.dependency_digest);
    w_.array_header(r.dependencies.size());
    for (const auto& d : r.dependencies) dependency(d);
    w_.uint(r.build_fingerprint);
  }

  void handle(const ComponentHandleWireV1& h) {
    w_.array_header(7);
    w_.uint(h.handle_tag);
    if (h.relative_path) {
      w_.str(*h.relative_path);
    } else {
      w_.nil();
    }
    w_.uint(h.payload_offset);
    w_.uint(h.payload_len);
    opt_digest(h.container_component_id);
    w_.uint(h.offset);
    w_.uint(h.len);
  }

  void dependency(const ComponentDependencyWireV1& d) {
    w_.array_header(10);
    w_.uint(d.dependency_tag);
    opt_uint(d.component_kind_tag);
    opt_uint(d.component_index_id);
    opt_digest(d.component_id);
    opt_uint(d.group_tag);
    opt_digest(d.group_id);
    opt_uint(d.index_id);
    opt_uint(d.target_kind_tag);
    opt_uint(d.secondary_index_kind_tag);
    opt_uint(d.fingerprint);
  }


  void digest(const Digest32& d) {
    w_.array_header(32);
    for (uint8_t b : d) w_.uint(b);
  }
  void opt_digest(const std::optional<Digest32>& d) {
    if (d) {
      digest(*d);
    } else {
      w_.nil();
    }
  }
  template <typename T>
  void opt_uint(const std::optional<T>& v) {
    if (v) {
      w_.uint(*v);
    } else {
      w_.nil();
    }
  }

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
  enc.manifest(wire);
  VS_TRY(enc.status());
  return out;
}

}  // namespace velstrand
