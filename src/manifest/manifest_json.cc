// The JSON text of a ManifestState.
#include "manifest/manifest_json.h"

#include <array>

#include "util/result.h"

namespace velstrand {

namespace {

constexpr std::array<std::string_view, 2> kFlushEpochStates = {"FrozenPendingFlush",
                                                               "PublishedPendingRetire"};
constexpr std::array<std::string_view, 3> kDenseMetrics = {"Cosine", "Euclidean", "DotProduct"};

using P = JsonFieldPresence;

constexpr JsonFieldSpec kManifestFields[] = {
    {"version", P::Required},
    {"label_token_schema_version", P::Default},
    {"node_label_tokens", P::Default},
    {"edge_label_tokens", P::Default},
    {"next_node_label_id", P::Default},
    {"next_edge_label_id", P::Default},
    {"segments", P::Required},
    {"next_node_id", P::Required},
    {"next_edge_id", P::Required},
    {"dense_vector", P::Default},
    {"prune_policies", P::Default},
    {"next_engine_seq", P::Default},
    {"next_wal_generation_id", P::Default},
    {"active_wal_generation_id", P::Default},
    {"pending_flush_epochs", P::Default},
    {"secondary_indexes", P::Default},
    {"next_secondary_index_id", P::Default},
    {"schema_catalog_version", P::Default},
    {"next_schema_id", P::Default},
    {"node_schemas", P::Default},
    {"edge_schemas", P::Default},
};
constexpr JsonRecordSpec kManifestSpec{"ManifestState", kManifestFields};

constexpr JsonFieldSpec kSegmentFields[] = {
    {"id", P::Required},
    {"node_count", P::Required},
    {"edge_count", P::Required},
    {"segment_format_version", P::Default},
    {"segment_data_id", P::Default},
};
constexpr JsonRecordSpec kSegmentSpec{"SegmentInfo", kSegmentFields};

constexpr JsonFieldSpec kEpochFields[] = {
    {"epoch_id", P::Required},
    {"wal_generation_id", P::Required},
    {"state", P::Required},
    {"segment_id", P::ObjectOptional},
};
constexpr JsonRecordSpec kEpochSpec{"FlushEpochMeta", kEpochFields};

constexpr JsonFieldSpec kPruneFields[] = {
    {"max_age_ms", P::ObjectOptional},
    {"max_weight", P::ObjectOptional},
    {"label", P::ObjectOptional},
};
constexpr JsonRecordSpec kPruneSpec{"PrunePolicy", kPruneFields};

constexpr JsonFieldSpec kDenseFields[] = {
    {"dimension", P::Required},
    {"metric", P::Required},
    {"hnsw", P::Default},
};
constexpr JsonRecordSpec kDenseSpec{"DenseVectorConfig", kDenseFields};

constexpr JsonFieldSpec kHnswFields[] = {
    {"m", P::Required},
    {"ef_construction", P::Required},
};
constexpr JsonRecordSpec kHnswSpec{"HnswConfig", kHnswFields};

void write_label_tokens(JsonWriter& w, const LabelTokenMap& tokens) {
  w.begin_object();
  for (const auto& [name, id] : tokens) {
    w.uint_member(name, id);
  }
  w.end_object();
}

void write_segment(JsonWriter& w, const SegmentInfo& s) {
  w.begin_object();
  w.uint_member("id", s.id);
  w.uint_member("node_count", s.node_count);
  w.uint_member("edge_count", s.edge_count);
  w.uint_member("segment_format_version", s.segment_format_version);
  w.key("segment_data_id");
  w.begin_array();
  for (uint8_t b : s.segment_data_id) w.uint_value(b);
  w.end_array();
  w.end_object();
}

void write_epoch(JsonWriter& w, const FlushEpochMeta& e) {
  w.begin_object();
  w.uint_member("epoch_id", e.epoch_id);
  w.uint_member("wal_generation_id", e.wal_generation_id);
  w.string_member("state", kFlushEpochStates[static_cast<size_t>(e.state)]);
  w.optional_uint_member("segment_id", e.segment_id);
  w.end_object();
}

void write_prune_policy(JsonWriter& w, const PrunePolicy& p) {
  w.begin_object();
  w.optional_int_member("max_age_ms", p.max_age_ms);
  w.optional_f32_member("max_weight", p.max_weight);
  w.optional_string_member("label", p.label);
  w.end_object();
}

void write_dense_vector(JsonWriter& w, const DenseVectorConfig& d) {
  w.begin_object();
  w.uint_member("dimension", d.dimension);
  w.string_member("metric", dense_metric_name(d.metric));
  w.key("hnsw");
  w.begin_object();
  w.uint_member("m", d.hnsw.m);
  w.uint_member("ef_construction", d.hnsw.ef_construction);
  w.end_object();
  w.end_object();
}

JsonResult<LabelTokenMap> read_label_tokens(const JsonValue& v) {
  LabelTokenMap out;
  JSON_TRY(json_map(v, [&](const std::string& name, const JsonValue& id) -> JsonResult<void> {
    out.insert_or_assign(name, VS_TRY(json_u32(id)));
    return {};
  }));
  return out;
}

JsonResult<SegmentInfo> read_segment(const JsonValue& v) {
  SegmentInfo s;
  JSON_TRY(json_record(v, kSegmentSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: s.id = VS_TRY(json_u64(f)); break;
      case 1: s.node_count = VS_TRY(json_u64(f)); break;
      case 2: s.edge_count = VS_TRY(json_u64(f)); break;
      case 3: s.segment_format_version = VS_TRY(json_u32(f)); break;
      case 4: s.segment_data_id = VS_TRY(json_byte_array32(f)); break;
    }
    return {};
  }));
  return s;
}

JsonResult<FlushEpochMeta> read_epoch(const JsonValue& v) {
  FlushEpochMeta e;
  JSON_TRY(json_record(v, kEpochSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: e.epoch_id = VS_TRY(json_u64(f)); break;
      case 1: e.wal_generation_id = VS_TRY(json_u64(f)); break;
      case 2:
        e.state = static_cast<FlushEpochState>(VS_TRY(json_unit_variant(f, kFlushEpochStates)));
        break;
      case 3: e.segment_id = VS_TRY(json_optional<uint64_t>(f, json_u64)); break;
    }
    return {};
  }));
  return e;
}

JsonResult<PrunePolicy> read_prune_policy(const JsonValue& v) {
  PrunePolicy p;
  JSON_TRY(json_record(v, kPruneSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: p.max_age_ms = VS_TRY(json_optional<int64_t>(f, json_i64)); break;
      case 1: p.max_weight = VS_TRY(json_optional<float>(f, json_f32)); break;
      case 2: p.label = VS_TRY(json_optional<std::string>(f, json_string)); break;
    }
    return {};
  }));
  return p;
}

JsonResult<HnswConfig> read_hnsw(const JsonValue& v) {
  HnswConfig h;
  JSON_TRY(json_record(v, kHnswSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    if (i == 0) {
      h.m = VS_TRY(json_u16(f));
    } else {
      h.ef_construction = VS_TRY(json_u16(f));
    }
    return {};
  }));
  return h;
}

JsonResult<DenseVectorConfig> read_dense_vector(const JsonValue& v) {
  DenseVectorConfig d;  // hnsw defaults to m 16, ef_construction 200
  JSON_TRY(json_record(v, kDenseSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: d.dimension = VS_TRY(json_u32(f)); break;
      case 1: d.metric = static_cast<DenseMetric>(VS_TRY(json_unit_variant(f, kDenseMetrics))); break;
      case 2: d.hnsw = VS_TRY(read_hnsw(f)); break;
    }
    return {};
  }));
  return d;
}

template <typename T, typename Read>
JsonResult<void> read_list(const JsonValue& v, std::vector<T>& out, Read&& read) {
  return json_seq(v, [&](const JsonValue& item) -> JsonResult<void> {
    out.push_back(VS_TRY(read(item)));
    return {};
  });
}

JsonResult<void> read_manifest_field(ManifestState& s, size_t i, const JsonValue& f) {
  switch (i) {
    case 0: s.version = VS_TRY(json_u32(f)); break;
    case 1: s.label_token_schema_version = VS_TRY(json_u32(f)); break;
    case 2: s.node_label_tokens = VS_TRY(read_label_tokens(f)); break;
    case 3: s.edge_label_tokens = VS_TRY(read_label_tokens(f)); break;
    case 4: s.next_node_label_id = VS_TRY(json_u32(f)); break;
    case 5: s.next_edge_label_id = VS_TRY(json_u32(f)); break;
    case 6: VS_TRY(read_list(f, s.segments, read_segment)); break;
    case 7: s.next_node_id = VS_TRY(json_u64(f)); break;
    case 8: s.next_edge_id = VS_TRY(json_u64(f)); break;
    case 9: s.dense_vector = VS_TRY(json_optional<DenseVectorConfig>(f, read_dense_vector)); break;
    case 10:
      JSON_TRY(json_map(f, [&](const std::string& name, const JsonValue& p) -> JsonResult<void> {
        s.prune_policies.insert_or_assign(name, VS_TRY(read_prune_policy(p)));
        return {};
      }));
      break;
    case 11: s.next_engine_seq = VS_TRY(json_u64(f)); break;
    case 12: s.next_wal_generation_id = VS_TRY(json_u64(f)); break;
    case 13: s.active_wal_generation_id = VS_TRY(json_u64(f)); break;
    case 14: VS_TRY(read_list(f, s.pending_flush_epochs, read_epoch)); break;
    case 15: VS_TRY(read_list(f, s.secondary_indexes, read_secondary_index_entry)); break;
    case 16: s.next_secondary_index_id = VS_TRY(json_u64(f)); break;
    case 17: s.schema_catalog_version = VS_TRY(json_u32(f)); break;
    case 18: s.next_schema_id = VS_TRY(json_u64(f)); break;
    case 19: VS_TRY(read_list(f, s.node_schemas, read_node_schema_entry)); break;
    case 20: VS_TRY(read_list(f, s.edge_schemas, read_edge_schema_entry)); break;
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> encode_manifest_json(const ManifestState& s) {
  JsonWriter w(JsonLayout::Pretty, 128);
  w.begin_object();
  w.uint_member("version", s.version);
  w.uint_member("label_token_schema_version", s.label_token_schema_version);
  w.key("node_label_tokens");
  write_label_tokens(w, s.node_label_tokens);
  w.key("edge_label_tokens");
  write_label_tokens(w, s.edge_label_tokens);
  w.uint_member("next_node_label_id", s.next_node_label_id);
  w.uint_member("next_edge_label_id", s.next_edge_label_id);
  w.key("segments");
  w.begin_array();
  for (const auto& seg : s.segments) write_segment(w, seg);
  w.end_array();
  w.uint_member("next_node_id", s.next_node_id);
  w.uint_member("next_edge_id", s.next_edge_id);
  w.key("dense_vector");
  if (s.dense_vector) {
    write_dense_vector(w, *s.dense_vector);
  } else {
    w.null_value();
  }
  w.key("prune_policies");
  w.begin_object();
  for (const auto& [name, policy] : s.prune_policies) {
    w.key(name);
    write_prune_policy(w, policy);
  }
  w.end_object();
  w.uint_member("next_engine_seq", s.next_engine_seq);
  w.uint_member("next_wal_generation_id", s.next_wal_generation_id);
  w.uint_member("active_wal_generation_id", s.active_wal_generation_id);
  w.key("pending_flush_epochs");
  w.begin_array();
  for (const auto& e : s.pending_flush_epochs) write_epoch(w, e);
  w.end_array();
  w.key("secondary_indexes");
  w.begin_array();
  for (const auto& e : s.secondary_indexes) write_secondary_index_entry(w, e);
  w.end_array();
  w.uint_member("next_secondary_index_id", s.next_secondary_index_id);
  w.uint_member("schema_catalog_version", s.schema_catalog_version);
  w.uint_member("next_schema_id", s.next_schema_id);
  w.key("node_schemas");
  w.begin_array();
  for (const auto& e : s.node_schemas) write_node_schema_entry(w, e);
  w.end_array();
  w.key("edge_schemas");
  w.begin_array();
  for (const auto& e : s.edge_schemas) write_edge_schema_entry(w, e);
  w.end_array();
  w.end_object();
  if (w.error()) return std::unexpected(*w.error());
  return w.take();
}

JsonResult<ManifestState> decode_manifest_json(std::string_view text) {
  JsonValue doc = VS_TRY(parse_json(text));
  ManifestState s;
  JSON_TRY(json_record(doc, kManifestSpec, [&](size_t i, const JsonValue& f) {
    return read_manifest_field(s, i, f);
  }));
  return s;
}

}  // namespace velstrand
