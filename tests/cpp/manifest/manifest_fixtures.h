// Manifest states shared by the manifest tests.
#pragma once

#include <string>

#include "manifest/manifest_json.h"
#include "manifest/manifest_state.h"

namespace velstrand::testing {

// A loadable state that uses every record and every optional field.
inline ManifestState rich_manifest_state() {
  // The dimension 64 appears again in the node schema's dense vector rule below; keep the two
  // equal when changing either.
  ManifestState s = fresh_manifest_state(DenseVectorConfig{64, DenseMetric::DotProduct, {24, 300}});
  s.node_label_tokens = {{"Person", 1}, {"City", 2}, {"Ünïcode name", 3}};
  s.edge_label_tokens = {{"KNOWS", 1}, {"LIVES_IN", 2}};
  // Each next id is one above the highest id in its table, here 3 and 2. Adding a label means
  // raising the counter too.
  s.next_node_label_id = 4;
  s.next_edge_label_id = 3;
  for (uint64_t id : {3u, 7u}) {
    SegmentInfo seg{id, 100 * id, 10 * id, kSegmentFormatVersion, {}};
    // The largest byte is 31 * 8 + 7 = 255, so nothing is cut off. Within one segment the bytes
    // all differ, and the two segments share none, so a shifted or swapped data id shows up.
    for (size_t i = 0; i < 32; ++i) seg.segment_data_id[i] = static_cast<uint8_t>(i * 8 + id);
    s.segments.push_back(seg);
  }
  // The largest uint64 is not exact as a double, so this value shows whether ids stay integers
  // through the JSON text.
  s.next_node_id = 18446744073709551615ull;
  s.next_edge_id = 42;
  // Between them, the two policies have each optional field set once and absent once.
  s.prune_policies["old"] = PrunePolicy{86400000, std::nullopt, std::string("Person")};
  s.prune_policies["light"] = PrunePolicy{std::nullopt, 0.5f, std::nullopt};
  s.next_engine_seq = 9000;
  s.next_wal_generation_id = 13;
  s.active_wal_generation_id = 12;
  // Both epochs use generations below the active 12. The published one carries 7, the id of a
  // listed segment; the frozen one has none yet.
  s.pending_flush_epochs.push_back({4, 11, FlushEpochState::FrozenPendingFlush, std::nullopt});
  s.pending_flush_epochs.push_back({3, 10, FlushEpochState::PublishedPendingRetire, 7});

  SecondaryIndexManifestEntry by_name;
  by_name.index_id = 1;
  by_name.target = SecondaryIndexTarget::node_property(1, "name");
  by_name.kind = SecondaryIndexKind::Equality;
  by_name.state = SecondaryIndexState::Ready;
  SecondaryIndexManifestEntry compound;
  compound.index_id = 2;
  compound.target = SecondaryIndexTarget::edge_field_index(
      2, {SecondaryIndexFieldManifest::property("since"),
          SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::ValidTo)});
  compound.kind = SecondaryIndexKind::Range;
  compound.state = SecondaryIndexState::Failed;
  // The quotes inside the message must be escaped when the state is written.
  compound.last_error = "compound secondary index unavailable: \"quoted\" reason";
  s.secondary_indexes = {by_name, compound};
  s.next_secondary_index_id = 3;

  NodeSchemaManifestEntry node;
  node.schema_id = 1;
  node.revision = 2;
  node.label_id = 1;
  node.created_at_ms = -5;
  node.updated_at_ms = 1700000000000;
  node.additional_properties = AdditionalPropertiesManifest::Reject;
  PropertySchemaManifestRule age;
  age.required = true;
  age.nullable = false;
  age.types = {SchemaValueType::Int, SchemaValueType::Number};
  age.numeric_min = SchemaNumericBoundManifest{PropValue::int64(-3), true};
  age.numeric_max = SchemaNumericBoundManifest{PropValue::float64(150.25), false};
  // Each limit from here on has a different value, so two fields swapped in encoding or decoding
  // can't cancel out.
  age.string_min_bytes = 1;
  age.string_max_bytes = 2;
  age.bytes_min_len = 3;
  age.bytes_max_len = 4;
  age.array_min_items = 5;
  age.array_max_items = 6;
  age.map_min_entries = 7;
  age.map_max_entries = 18446744073709551615ull;
  PropMap m;
  m["b"] = PropValue::boolean(true);
  m["a"] = PropValue::bytes({0, 127, 255});
  // Holds the value kinds and edge cases that are easy to lose in JSON: both ends of the 64-bit
  // ranges, negative zero, a float large enough for exponent form, control characters, raw bytes
  // and nested values.
  age.enum_values = {PropValue::null(),
                     PropValue::boolean(false),
                     PropValue::int64(INT64_MIN),
                     PropValue::uint64(UINT64_MAX),
                     PropValue::float64(-0.0),
                     PropValue::float64(1e16),
                     PropValue::string("tab\there \"q\" \\ \x01"),
                     PropValue::array({PropValue::float64(2.5), PropValue::string("é")}),
                     PropValue::map(m)};
  node.properties["age"] = age;
  // A rule with nothing set, stored under a name whose tab must be escaped as an object key.
  node.properties["with\ttab"] = PropertySchemaManifestRule{};
  node.key = StringFieldSchemaManifestRule{1, 64, {"alpha", "beta"}};
  // Labels 2 and 3 exist in the token table above, as do the ids in the edge schema's endpoint
  // rules.
  node.label_constraints = NodeLabelConstraintManifestRule{{2}, {3}, {}};
  node.weight = NumericFieldSchemaManifestRule{SchemaNumericBoundManifest{PropValue::uint64(0), true},
                                               std::nullopt, false};
  node.dense_vector = DenseVectorSchemaManifestRule{VectorPresenceManifest::Required, 64};
  node.sparse_vector =
      SparseVectorSchemaManifestRule{VectorPresenceManifest::Forbidden, 1, 10, 1000};
  s.node_schemas.push_back(node);

  EdgeSchemaManifestEntry edge;
  edge.schema_id = 2;
  edge.revision = 1;
  edge.label_id = 2;
  edge.created_at_ms = 10;
  edge.updated_at_ms = 20;
  edge.from = EndpointLabelManifestRule{{1}, {}, {2}};
  edge.to = EndpointLabelManifestRule{{}, {2, 3}, {}};
  edge.allow_self_loops = false;
  edge.weight = NumericFieldSchemaManifestRule{std::nullopt,
                                               SchemaNumericBoundManifest{PropValue::float64(1.0), true},
                                               true};
  edge.validity = EdgeValiditySchemaManifestRule{true, 0, 100, 50, INT64_MAX, false};
  s.edge_schemas.push_back(edge);
  // Node and edge schemas draw on one id sequence: the node has 1 and the edge 2, so the next is
  // 3.
  s.next_schema_id = 3;
  return s;
}

inline std::string encode_or_die(const ManifestState& s) {
  auto text = encode_manifest_json(s);
  // Throwing lets callers use the text directly; the test framework turns the exception into a
  // failure of the running test.
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

}  // namespace velstrand::testing
