// The JSON text of a ManifestState.
#include "manifest/manifest_json.h"

#include <array>

#include "manifest/json_fields.h"
#include "util/result.h"

namespace velstrand {

namespace {

using namespace json_codec;
using P = JsonFieldPresence;

// The manifest text holds these names, so respelling one makes manifests already written fail with
// an unknown variant. json_unit_variant reports a name by its position in such a list, so the
// order matters as well.
constexpr std::array<std::string_view, 2> kFlushEpochStates = {"FrozenPendingFlush",
                                                               "PublishedPendingRetire"};

// The field order is also the order of the array form. An array [7, 100, 250] is accepted as id,
// node_count and edge_count, because the two fields after them are Default and may be cut off at
// the end.
constexpr auto kSegment = record<SegmentInfo>(
    "SegmentInfo", std::array{
                       field<&SegmentInfo::id, U64>("id", P::Required),
                       field<&SegmentInfo::node_count, U64>("node_count", P::Required),
                       field<&SegmentInfo::edge_count, U64>("edge_count", P::Required),
                       field<&SegmentInfo::segment_format_version, U32>("segment_format_version", P::Default),
                       field<&SegmentInfo::segment_data_id, Bytes32>("segment_data_id", P::Default),
                   });

// An object may leave out segment_id, which then reads as none, but an array must hold all four
// values. One with three fails with "invalid length 3, expected struct FlushEpochMeta with 4
// elements".
constexpr auto kEpoch = record<FlushEpochMeta>(
    "FlushEpochMeta",
    std::array{
        field<&FlushEpochMeta::epoch_id, U64>("epoch_id", P::Required),
        field<&FlushEpochMeta::wal_generation_id, U64>("wal_generation_id", P::Required),
        field<&FlushEpochMeta::state, Variant<FlushEpochState, kFlushEpochStates>>("state", P::Required),
        field<&FlushEpochMeta::segment_id, Optional<U64>>("segment_id", P::ObjectOptional),
    });

// An empty object is a valid policy with no limits and no label. The array form still needs three
// elements, with null for those not set.
constexpr auto kPrune = record<PrunePolicy>(
    "PrunePolicy", std::array{
                       field<&PrunePolicy::max_age_ms, Optional<I64>>("max_age_ms", P::ObjectOptional),
                       field<&PrunePolicy::max_weight, Optional<F32>>("max_weight", P::ObjectOptional),
                       field<&PrunePolicy::label, Optional<String>>("label", P::ObjectOptional),
                   });

// Both fields are required once the object is present: {"m": 16} alone fails on the missing
// ef_construction, since the default in kDense stands in only for an absent hnsw as a whole.
// Values above 65535 do not fit and are refused.
constexpr auto kHnsw = record<HnswConfig>(
    "HnswConfig", std::array{
                      field<&HnswConfig::m, U16>("m", P::Required),
                      field<&HnswConfig::ef_construction, U16>("ef_construction", P::Required),
                  });

// hnsw defaults to m 16, ef_construction 200.
constexpr auto kDense = record<DenseVectorConfig>(
    "DenseVectorConfig",
    std::array{
        field<&DenseVectorConfig::dimension, U32>("dimension", P::Required),
        field<&DenseVectorConfig::metric, Variant<DenseMetric, kDenseMetricNames>>("metric", P::Required),
        field<&DenseVectorConfig::hnsw, Object<kHnsw>>("hnsw", P::Default),
    });

using IndexEntryCodec = ByFunctions<SecondaryIndexManifestEntry, write_secondary_index_entry, read_secondary_index_entry>;
using NodeSchemaCodec = ByFunctions<NodeSchemaManifestEntry, write_node_schema_entry, read_node_schema_entry>;
using EdgeSchemaCodec = ByFunctions<EdgeSchemaManifestEntry, write_edge_schema_entry, read_edge_schema_entry>;

using Manifest = ManifestState;
// Only version, segments, next_node_id and next_edge_id must be in an object. An array must reach
// at least next_edge_id, its ninth element. A new field should be Default and go at the end: a
// Required one would make stored manifests fail as missing, and one in the middle would shift the
// array form. Renaming a Default key raises no error, because the old key is skipped as unknown
// and the field keeps its default. A record holds at most 64 fields.
constexpr auto kManifest = record<Manifest>(
    "ManifestState",
    std::array{
        field<&Manifest::version, U32>("version", P::Required),
        field<&Manifest::label_token_schema_version, U32>("label_token_schema_version", P::Default),
        field<&Manifest::node_label_tokens, Map<U32>>("node_label_tokens", P::Default),
        field<&Manifest::edge_label_tokens, Map<U32>>("edge_label_tokens", P::Default),
        field<&Manifest::next_node_label_id, U32>("next_node_label_id", P::Default),
        field<&Manifest::next_edge_label_id, U32>("next_edge_label_id", P::Default),
        field<&Manifest::segments, List<Object<kSegment>>>("segments", P::Required),
        field<&Manifest::next_node_id, U64>("next_node_id", P::Required),
        field<&Manifest::next_edge_id, U64>("next_edge_id", P::Required),
        field<&Manifest::dense_vector, Optional<Object<kDense>>>("dense_vector", P::Default),
        field<&Manifest::prune_policies, Map<Object<kPrune>>>("prune_policies", P::Default),
        field<&Manifest::next_engine_seq, U64>("next_engine_seq", P::Default),
        field<&Manifest::next_wal_generation_id, U64>("next_wal_generation_id", P::Default),
        field<&Manifest::active_wal_generation_id, U64>("active_wal_generation_id", P::Default),
        field<&Manifest::pending_flush_epochs, List<Object<kEpoch>>>("pending_flush_epochs", P::Default),
        field<&Manifest::secondary_indexes, List<IndexEntryCodec>>("secondary_indexes", P::Default),
        field<&Manifest::next_secondary_index_id, U64>("next_secondary_index_id", P::Default),
        field<&Manifest::schema_catalog_version, U32>("schema_catalog_version", P::Default),
        field<&Manifest::next_schema_id, U64>("next_schema_id", P::Default),
        field<&Manifest::node_schemas, List<NodeSchemaCodec>>("node_schemas", P::Default),
        field<&Manifest::edge_schemas, List<EdgeSchemaCodec>>("edge_schemas", P::Default),
    });

}  // namespace

std::expected<std::string, std::string> encode_manifest_json(const ManifestState& s) {
  JsonWriter w(JsonLayout::Pretty, 128);
  Object<kManifest>::write(w, s);
  // The writer does not stop at a string that is not valid UTF-8, so this check has to come before
  // the text is handed out. It is the one failure reported here.
  if (w.error()) return std::unexpected(*w.error());
  return w.take();
}

JsonResult<ManifestState> decode_manifest_json(std::string_view text) {
  // Syntax errors, nesting that is too deep and text after the value end here, before any field is
  // read.
  JsonValue doc = VS_TRY(parse_json(text));
  // Fields absent from the text keep the values this construction gives them, so the initialisers
  // of ManifestState are the defaults of the format.
  ManifestState s;
  // A failure part way through leaves s partly filled, but s is local and only the error is
  // returned. The version is read like any other number and is not compared with anything here.
  JSON_TRY(Object<kManifest>::read(doc, s));
  return s;
}

}  // namespace velstrand
