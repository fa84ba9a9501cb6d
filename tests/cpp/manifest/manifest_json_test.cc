/*
 * Pins the JSON form of the manifest in both directions: the bytes that encoding writes, the
 * documents that decoding accepts, and the wording and position of its errors. The layout and
 * round-trip tests build or decode a ManifestState, pass it through encode_or_die and decode_ok,
 * and compare states or pieces of text. The error table goes through decode_error, which compares
 * messages without positions; those have a test of their own. doc_with supplies the surrounding
 * members, so a case shows just the fragment it is about. Decoding is kept apart from validation
 * here: a document may decode into a state, such as one with label token schema version 0, that
 * validate_manifest_state refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest/manifest_json.h"
#include "manifest/prop_value_json.h"
#include "manifest_fixtures.h"

namespace velstrand {
namespace manifest_json_test {

using testing::encode_or_die;
using testing::rich_manifest_state;

// A minimal manifest with extra members appended.
std::string doc_with(std::string_view extra) {
  // Left without its closing brace so that extra lands inside the object, after the four members
  // already there. That order lets a caller repeat a key: with `"version": 2` the second one is
  // the duplicate. extra is pasted in as it is, so it must be a list of members without a comma at
  // either end.
  std::string d = R"({"version": 1, "segments": [], "next_node_id": 1, "next_edge_id": 1)";
  if (!extra.empty()) {
    d += ", ";
    d += extra;
  }
  return d + "}";
}

// Returns the message alone, without the position that to_string adds, so the cases need not count
// columns. A document that decodes gives "<decoded>", which equals none of the expected messages,
// so an unwanted success shows up as an ordinary mismatch.
std::string decode_error(std::string_view text) {
  auto r = decode_manifest_json(text);
  return r ? std::string("<decoded>") : r.error().message;
}

// Uses EXPECT_TRUE because a fatal gtest assertion returns without a value and so needs a void
// function. After a failure the caller gets a default ManifestState and runs on. The error text is
// read only when the check fails, so a successful result is never asked for its error.
ManifestState decode_ok(std::string_view text) {
  auto r = decode_manifest_json(text);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : ManifestState{};
}

// Two separate claims: decoding gives back an equal state, and encoding that state gives the same
// bytes. The byte comparison can catch what equality of states might not: the fixture writes a
// -0.0, which plain floating-point comparison treats as equal to 0.0.
TEST(ManifestJson, EncodeDecodeEncodeIsByteStable) {
  ManifestState s = rich_manifest_state();
  std::string text = encode_or_die(s);
  // The document ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  ManifestState back = decode_ok(text);
  EXPECT_EQ(back, s);
  EXPECT_EQ(encode_or_die(back), text);
}

// Compares the whole document, which fixes the key order, the two-space indent and the starting
// values. Empty maps and sequences stay on one line, and an unset dense_vector is written as null
// instead of being left out. The id counters start at 1, the engine sequence and WAL generations
// at 0. The order of these 21 keys is also the order of values in the array form, so moving a key
// changes what ArrayFormsDecode reads.
TEST(ManifestJson, FreshStateLayout) {
  EXPECT_EQ(encode_or_die(fresh_manifest_state(std::nullopt)),
            "{\n"
            "  \"version\": 1,\n"
            "  \"label_token_schema_version\": 1,\n"
            "  \"node_label_tokens\": {},\n"
            "  \"edge_label_tokens\": {},\n"
            "  \"next_node_label_id\": 1,\n"
            "  \"next_edge_label_id\": 1,\n"
            "  \"segments\": [],\n"
            "  \"next_node_id\": 1,\n"
            "  \"next_edge_id\": 1,\n"
            "  \"dense_vector\": null,\n"
            "  \"prune_policies\": {},\n"
            "  \"next_engine_seq\": 0,\n"
            "  \"next_wal_generation_id\": 0,\n"
            "  \"active_wal_generation_id\": 0,\n"
            "  \"pending_flush_epochs\": [],\n"
            "  \"secondary_indexes\": [],\n"
            "  \"next_secondary_index_id\": 1,\n"
            "  \"schema_catalog_version\": 1,\n"
            "  \"next_schema_id\": 1,\n"
            "  \"node_schemas\": [],\n"
            "  \"edge_schemas\": []\n"
            "}");
}

// Searches for fragments instead of comparing the whole text. Most fragments carry their line
// breaks, indentation and neighbouring keys, so they fix the nesting depth and order as well as
// the values.
TEST(ManifestJson, NestedRecordLayout) {
  std::string text = encode_or_die(rich_manifest_state());
  // Names in byte order, non-ASCII unescaped, a tab as \t.
  EXPECT_NE(text.find("  \"node_label_tokens\": {\n    \"City\": 2,\n    \"Person\": 1,\n"
                      "    \"Ünïcode name\": 3\n  },"),
            std::string::npos);
  EXPECT_NE(text.find("\"with\\ttab\": {"), std::string::npos);
  // A segment's data id is written as a sequence of numbers, one to a line.
  EXPECT_NE(text.find("      \"segment_format_version\": 10,\n      \"segment_data_id\": [\n"
                      "        3,\n        11,\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"dense_vector\": {\n    \"dimension\": 64,\n    \"metric\": \"DotProduct\",\n"
                      "    \"hnsw\": {\n      \"m\": 24,\n      \"ef_construction\": 300\n    }\n  },"),
            std::string::npos);
  // Unset options inside a record are written as null, so max_age_ms and label appear although
  // this policy sets only a weight.
  EXPECT_NE(text.find("    \"light\": {\n      \"max_age_ms\": null,\n      \"max_weight\": 0.5,\n"
                      "      \"label\": null\n    },"),
            std::string::npos);
  EXPECT_NE(text.find("\"state\": \"FrozenPendingFlush\",\n      \"segment_id\": null"),
            std::string::npos);
  // A variant that has fields is written as an object with one key, the variant's name, whose
  // value holds the fields. kind and state have no fields and are bare strings.
  EXPECT_NE(text.find("      \"target\": {\n        \"NodeProperty\": {\n          \"label_id\": 1,\n"
                      "          \"prop_key\": \"name\"\n        }\n      },\n"
                      "      \"kind\": \"Equality\",\n      \"state\": \"Ready\",\n"
                      "      \"last_error\": null\n"),
            std::string::npos);
  // Fourteen spaces is the depth of a key inside one element of a field list: the index entry
  // opens at 4, its keys are at 6, the variant name at 8, the variant's fields at 10, the
  // element's brace at 12.
  EXPECT_NE(text.find("{\n              \"EdgeMetadata\": {\n                \"field\": \"ValidTo\""),
            std::string::npos);
  // Large floats take an exponent with an explicit plus sign, and the line below shows that zero
  // keeps its sign.
  EXPECT_NE(text.find("{\n              \"Float\": 1e+16\n            }"), std::string::npos);
  EXPECT_NE(text.find("\"Float\": -0.0"), std::string::npos);
  EXPECT_NE(text.find("\"String\": \"tab\\there \\\"q\\\" \\\\ \\u0001\""), std::string::npos);
}

TEST(ManifestJson, PruneWeightForms) {
  struct Case {
    float weight;
    const char* text;
  } cases[] = {{0.5f, "0.5"}, {2.0f, "2.0"}, {1e20f, "1e+20"},
               {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    ManifestState s = fresh_manifest_state(std::nullopt);
    s.prune_policies["p"] = PrunePolicy{std::nullopt, c.weight, std::nullopt};
    std::string text = encode_or_die(s);
    // The trailing comma ends the number: without it, a search for 0.5 would also accept 0.51.
    EXPECT_NE(text.find(std::string("\"max_weight\": ") + c.text + ","), std::string::npos) << c.text;
    ManifestState back = decode_ok(text);
    if (std::isinf(c.weight)) {
      EXPECT_FALSE(back.prune_policies["p"].max_weight);  // an infinite weight reads back as none
    } else {
      // An exact comparison on purpose: the text must carry enough digits to give back the same
      // float, as 1e+20 does for 1e20f.
      EXPECT_EQ(back.prune_policies["p"].max_weight, c.weight);
    }
  }
}

// Decodes records that leave out their optional keys, checks what fills the gaps, then writes the
// result back. The default depends on the key: nullable, finite, allow_self_loops and
// allow_open_ended_valid_to become true, while require_valid_from_before_valid_to becomes false.
// Unknown members, at the top level or inside an entry, are skipped without an error.
TEST(ManifestJson, AbsentKeysTakeTheirDefaults) {
  ManifestState s = decode_ok(doc_with(
      R"("dense_vector": {"dimension": 8, "metric": "Cosine"},
         "prune_policies": {"p": {}},
         "pending_flush_epochs": [{"epoch_id": 1, "wal_generation_id": 2, "state": {"FrozenPendingFlush": null}}],
         "secondary_indexes": [{"index_id": 1, "target": {"NodeProperty": {"label_id": 1, "prop_key": "k"}},
                                "kind": "Range", "state": "Building", "extra": {"x": [1]}}],
         "node_schemas": [{"schema_id": 1, "revision": 1, "label_id": 1, "created_at_ms": 0,
                           "updated_at_ms": 0, "properties": {"p": {}},
                           "weight": {}, "key": {}, "label_constraints": {},
                           "dense_vector": {}, "sparse_vector": {}}],
         "edge_schemas": [{"schema_id": 2, "revision": 1, "label_id": 1, "created_at_ms": 0,
                           "updated_at_ms": 0, "validity": {}, "from": {}}],
         "comment": "skipped")"));
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.label_token_schema_version, 0u);  // refused later, at load
  EXPECT_EQ(s.next_engine_seq, 0u);
  // An absent key gives 0 here, where fresh_manifest_state has 1. normalize_schema_manifest raises
  // 0 to 1 for a manifest without schema entries and refuses it for one that has them.
  EXPECT_EQ(s.schema_catalog_version, 0u);
  ASSERT_TRUE(s.dense_vector);
  // hnsw was not given at all, so both of its numbers, m and ef_construction, come from the
  // defaults.
  EXPECT_EQ(s.dense_vector->hnsw, (HnswConfig{16, 200}));
  EXPECT_EQ(s.prune_policies["p"], PrunePolicy{});
  // A variant without fields may be spelled as a bare string or, as in this document, as an object
  // whose one value is null.
  EXPECT_EQ(s.pending_flush_epochs[0].state, FlushEpochState::FrozenPendingFlush);
  EXPECT_FALSE(s.pending_flush_epochs[0].segment_id);
  EXPECT_FALSE(s.secondary_indexes[0].last_error);

  const auto& node = s.node_schemas[0];
  EXPECT_EQ(node.additional_properties, AdditionalPropertiesManifest::Allow);
  EXPECT_EQ(node.properties.at("p"), PropertySchemaManifestRule{});
  // The comparison above holds whatever the defaults are, since both sides take them from the same
  // type. This line fixes the default itself.
  EXPECT_TRUE(node.properties.at("p").nullable);
  // An empty object gives a rule that is present and filled with defaults. That differs from null,
  // which leaves the rule unset, as the null "key" in ValuesAndMapsReadLeniently does.
  EXPECT_EQ(node.weight, NumericFieldSchemaManifestRule{});
  EXPECT_TRUE(node.weight->finite);
  EXPECT_EQ(node.key, StringFieldSchemaManifestRule{});
  // Decoding keeps an empty label rule as a present one; dropping it is the work of
  // normalize_schema_manifest.
  EXPECT_EQ(node.label_constraints, NodeLabelConstraintManifestRule{});
  EXPECT_EQ(node.dense_vector->presence, VectorPresenceManifest::Optional);
  EXPECT_FALSE(node.sparse_vector->max_entries);
  const auto& edge = s.edge_schemas[0];
  EXPECT_TRUE(edge.allow_self_loops);
  EXPECT_TRUE(edge.validity->allow_open_ended_valid_to);
  EXPECT_FALSE(edge.validity->require_valid_from_before_valid_to);
  // "from" was given as an empty object and "to" not at all, so only "to" is unset.
  EXPECT_FALSE(edge.to);

  // Written back, every key is there again and the unknown ones are gone.
  JsonWriter w(JsonLayout::Compact);
  // The writer sets the key order, not the document that was read: weight came before key in the
  // input and follows label_constraints here. Compact layout has the same keys as the indented
  // one, without spaces or line breaks.
  write_node_schema_entry(w, node);
  EXPECT_EQ(w.text(),
            R"({"schema_id":1,"revision":1,"label_id":1,"created_at_ms":0,"updated_at_ms":0,)"
            R"("additional_properties":"Allow","properties":{"p":{"required":false,"nullable":true,)"
            R"("types":[],"numeric_min":null,"numeric_max":null,"string_min_bytes":null,)"
            R"("string_max_bytes":null,"bytes_min_len":null,"bytes_max_len":null,)"
            R"("array_min_items":null,"array_max_items":null,"map_min_entries":null,)"
            R"("map_max_entries":null,"enum_values":[]}},"key":{"min_bytes":null,"max_bytes":null,)"
            R"("enum_values":[]},"label_constraints":{"all_of":[],"any_of":[],"none_of":[]},)"
            R"("weight":{"min":null,"max":null,"finite":true},)"
            R"("dense_vector":{"presence":"Optional","dimension":null},)"
            R"("sparse_vector":{"presence":"Optional","min_entries":null,"max_entries":null,)"
            R"("max_dimension_id":null}})");
  std::string text = encode_or_die(s);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_NE(text.find("\"last_error\": null"), std::string::npos);
}

// Records may also be given as arrays, whose values are matched by position to the key order that
// encoding uses. Trailing values that have a default can be left out, as the index entry stops
// before last_error. The expected state is built by hand and compared both as text and as a state.
TEST(ManifestJson, ArrayFormsDecode) {
  // Gives [1, 1, 2, ..., 31]: a leading 1 and then 1 to 31, which makes the 32 numbers that a data
  // id must have.
  std::string id = "[1";
  for (int i = 1; i < 32; ++i) id += ", " + std::to_string(i);
  id += "]";
  // The array form nests: [16, "Euclidean"] omits hnsw, which takes its defaults, and ["k"] stands
  // for a Property with that key. The bound [{"Int": 5}] omits inclusive, which becomes true. In
  // policy "q" the three values are the age, the weight and the label, so [60000, null, "a"] has
  // no weight.
  ManifestState s = decode_ok(
      R"([7, 1, {"a": 1}, {}, 2, 1,
          [[5, 10, 20, 10, )" + id + R"(]],
          3, 4,
          [16, "Euclidean"],
          {"p": [null, 0.25, null], "q": [60000, null, "a"]},
          9, 2, 1,
          [[1, 1, "PublishedPendingRetire", 5]],
          [[2, {"NodeFieldIndex": [1, [{"Property": ["k"]}, {"NodeMetadata": ["Weight"]}]]}, "Equality", "Ready"]],
          3, 1, 0,
          [[7, 1, 1, 0, 0, "Reject", {"p": [true, false, ["Int"], [{"Int": 5}]]}, null, null, []]],
          [[8, 2, 1, -1, 1, "Allow", {}, [[1]], null, false]]])");
  // Fields not assigned below keep their fresh values, so the document has to repeat them:
  // label_token_schema_version, next_edge_label_id and schema_catalog_version are 1 there too.
  ManifestState want = fresh_manifest_state(DenseVectorConfig{16, DenseMetric::Euclidean, {}});
  want.version = 7;
  want.node_label_tokens = {{"a", 1}};
  want.next_node_label_id = 2;
  SegmentInfo seg{5, 10, 20, 10, {}};
  // Matches the text built above, where bytes 0 and 1 are both 1 and byte i is i from then on.
  for (uint8_t i = 0; i < 32; ++i) seg.segment_data_id[i] = i == 0 ? 1 : i;
  want.segments = {seg};
  want.next_node_id = 3;
  want.next_edge_id = 4;
  want.prune_policies["p"] = PrunePolicy{std::nullopt, 0.25f, std::nullopt};
  want.prune_policies["q"] = PrunePolicy{60000, std::nullopt, std::string("a")};
  want.next_engine_seq = 9;
  want.next_wal_generation_id = 2;
  want.active_wal_generation_id = 1;
  want.pending_flush_epochs = {{1, 1, FlushEpochState::PublishedPendingRetire, 5}};
  SecondaryIndexManifestEntry idx;
  idx.index_id = 2;
  idx.target = SecondaryIndexTarget::node_field_index(
      1, {SecondaryIndexFieldManifest::property("k"),
          SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Weight)});
  // kind is not assigned, so the comparison also relies on Equality being the default kind.
  idx.state = SecondaryIndexState::Ready;
  want.secondary_indexes = {idx};
  want.next_secondary_index_id = 3;
  // Taken as written, although the entries have schema ids 7 and 8. Decoding does not recompute
  // the counter; normalize_schema_manifest does.
  want.next_schema_id = 0;
  NodeSchemaManifestEntry node;
  node.schema_id = 7;
  node.revision = 1;
  node.label_id = 1;
  node.additional_properties = AdditionalPropertiesManifest::Reject;
  PropertySchemaManifestRule rule;
  rule.required = true;
  rule.nullable = false;
  rule.types = {SchemaValueType::Int};
  rule.numeric_min = SchemaNumericBoundManifest{PropValue::int64(5), true};
  node.properties["p"] = rule;
  // The document gives [] for the weight rule. As with {}, that is a present rule with defaults,
  // while the two nulls before it leave key and label_constraints unset.
  node.weight = NumericFieldSchemaManifestRule{};
  want.node_schemas = {node};
  EdgeSchemaManifestEntry edge;
  edge.schema_id = 8;
  edge.revision = 2;
  edge.label_id = 1;
  edge.created_at_ms = -1;
  edge.updated_at_ms = 1;
  // [[1]] is this rule in array form: its first value is all_of with the label 1, and any_of and
  // none_of stay empty.
  edge.from = EndpointLabelManifestRule{{1}, {}, {}};
  edge.allow_self_loops = false;
  want.edge_schemas = {edge};
  // A mismatch here prints two readable documents. The state comparison after it covers what the
  // text can't tell apart, such as an infinite weight and an unset one, both written as null.
  EXPECT_EQ(encode_or_die(s), encode_or_die(want));
  EXPECT_EQ(s, want);

  // The smallest entry arrays that still carry every required field.
  auto node_entry = read_node_schema_entry(*parse_json("[7, 1, 3, 0, 0]"));
  // Five values are enough: the schema id, the revision, the label id and the two times. With
  // four, the entry is refused, as a case in ReaderErrors shows.
  ASSERT_TRUE(node_entry);
  EXPECT_EQ(node_entry->label_id, 3u);
  // Index entries need four values; last_error may be left out even when the state is Failed.
  // Whether a target is for edges follows from its variant.
  EXPECT_TRUE(decode_ok(doc_with(R"("secondary_indexes": [[1, {"EdgeProperty": [1, "w"]}, "Range", "Failed"]])"))
                  .secondary_indexes[0]
                  .target.is_edge());
}

// Each document fails to decode with the message shown (the reader adds
// " at line {} column {}").
TEST(ManifestJson, ReaderErrors) {
  // The entry from which the with_index cases are made, by changing one piece of it.
  const std::string ok_index =
      R"({"index_id": 1, "target": {"NodeProperty": {"label_id": 1, "prop_key": "k"}}, "kind": "Equality", "state": "Ready"})";
  // from must occur in ok_index: find would otherwise give npos, and replace throws
  // std::out_of_range for such a position. Only the first occurrence is changed.
  auto with_index = [&](std::string_view from, std::string_view to) {
    std::string e = ok_index;
    e.replace(e.find(from), from.size(), to);
    return doc_with(std::string(R"("secondary_indexes": [)") + e + "]");
  };
  // entry may be an object or an array, as node schemas are read from either.
  auto node_schema = [](std::string_view entry) {
    return doc_with(std::string(R"("node_schemas": [)") + std::string(entry) + "]");
  };
  // Builds its own document because the one from doc_with already has a segments member, and
  // adding another would repeat the key.
  auto with_segments = [](std::string_view segments) {
    return std::string(R"({"version": 1, "next_node_id": 1, "next_edge_id": 1, "segments": )") +
           std::string(segments) + "}";
  };
  // Makes an id of n ones, for the lengths on either side of 32. With 31 the reader runs out of
  // values and reports the length; with 33 it has its 32 and finds more where the array should
  // close, so the message is "trailing characters".
  auto with_segment_data_id = [&](int n) {
    std::string ids;
    for (int i = 0; i < n; ++i) ids += i == 0 ? "1" : ", 1";
    return with_segments(R"([{"id": 1, "node_count": 0, "edge_count": 0, "segment_data_id": [)" + ids + "]}]");
  };
  // Puts r in as the rule of property "p" within an otherwise complete node schema, so the error
  // comes from the rule.
  auto rule = [&](std::string_view r) {
    return node_schema(std::string(R"({"schema_id": 1, "revision": 1, "label_id": 1, "created_at_ms": 0, )"
                                   R"("updated_at_ms": 0, "properties": {"p": )") +
                       std::string(r) + "}}");
  };
  // Numbers fail in two ways. An integer outside the field's range is an "invalid value", as 70000
  // is for a u16. A number of the wrong sort is an "invalid type", as 1.5 is for a u64. 1e3
  // belongs to the second group, because an exponent makes it floating point even when its value
  // is whole. So does 18446744073709551616: it is one more than a u64 can hold and is therefore
  // read as a float.
  struct Case {
    // For records, "invalid length" gives the position where a value was needed, not the number of
    // values found. "[1]" supplies the version, positions 1 to 5 take defaults, and position 6,
    // segments, has none, hence 6. The number after "with" counts the fields, defaulted ones
    // included. Some fields may be absent as keys yet are needed in an array: a policy of {}
    // decodes, but [null, null] does not.
    std::string doc;
    // Variant names are case-sensitive. The message joins two choices with "or" and lists three or
    // more after "one of". null is accepted for optional fields only, so a null "finite" or
    // "required" is refused. Members with unknown names are still parsed while they are skipped:
    // the trailing comma in "comment" and the 130 nested arrays in "x" both fail, although nothing
    // reads their values.
    std::string message;
  } cases[] = {
      {R"({"version": 1, "segments": [], "next_node_id": 1})", "missing field `next_edge_id`"},
      {doc_with(R"("version": 2)"), "duplicate field `version`"},
      {doc_with(R"("comment": [1,])"), "trailing comma"},
      {doc_with(R"("dense_vector": {"dimension": 8})"), "missing field `metric`"},
      {doc_with(R"("dense_vector": {"dimension": 8, "metric": "cosine"})"),
       "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`"},
      {doc_with(R"("dense_vector": {"dimension": 8, "metric": "Cosine", "hnsw": {"m": 70000, "ef_construction": 1}})"),
       "invalid value: integer `70000`, expected u16"},
      {doc_with(R"("pending_flush_epochs": [[1, 2, "FrozenPendingFlush"]])"),
       "invalid length 3, expected struct FlushEpochMeta with 4 elements"},
      {doc_with(R"("pending_flush_epochs": [[1, 2, 5, null]])"), "expected value"},
      {"[1]", "invalid length 6, expected struct ManifestState with 21 elements"},
      {"[1, 1, {}, {}, 1, 1, [], 1, 1, null, {}, 0, 0, 0, [], [], 0, 0, 0, [], [], 0]",
       "trailing characters"},
      {with_segment_data_id(31), "invalid length 31, expected an array of length 32"},
      {with_segment_data_id(33), "trailing characters"},
      {with_segments(R"([{"id": 1, "node_count": 0, "edge_count": 0, "segment_data_id": [256]}])"),
       "invalid value: integer `256`, expected u8"},
      {with_segments(R"([{"id": 1, "node_count": 0, "edge_count": 0, "segment_data_id": null}])"),
       "invalid type: null, expected an array of length 32"},
      {with_segments(R"([{"id": 1, "node_count": 0}])"), "missing field `edge_count`"},
      {doc_with(R"("pending_flush_epochs": null)"), "invalid type: null, expected a sequence"},
      {doc_with(R"("node_label_tokens": [])"), "invalid type: sequence, expected a map"},
      {doc_with(R"("next_engine_seq": -1)"), "invalid value: integer `-1`, expected u64"},
      {doc_with(R"("next_engine_seq": 1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {doc_with(R"("next_engine_seq": 1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {doc_with(R"("next_engine_seq": 18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {doc_with(R"("next_node_label_id": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {doc_with(R"("prune_policies": {"p": {"max_weight": "x"}})"),
       "invalid type: string \"x\", expected f32"},
      {doc_with(R"("prune_policies": {"p": 5})"), "invalid type: integer `5`, expected struct PrunePolicy"},
      {doc_with(R"("prune_policies": {"p": [null, null]})"),
       "invalid length 2, expected struct PrunePolicy with 3 elements"},
      // Secondary-index entries.
      {with_index("\"Equality\"", "\"equality\""),
       "unknown variant `equality`, expected `Equality` or `Range`"},
      {with_index("\"Ready\"", "\"ready\""),
       "unknown variant `ready`, expected one of `Building`, `Ready`, `Failed`"},
      {with_index(R"({"NodeProperty": {"label_id": 1, "prop_key": "k"}})", "\"NodeProperty\""),
       "invalid type: unit variant, expected struct variant"},
      {with_index(R"("label_id": 1)", R"("label_id": 4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_index(R"("prop_key": "k"})", R"("prop_key": "k"}, "EdgeProperty": {"label_id": 1, "prop_key": "k"})"),
       "expected a variant name as the only key"},
      {with_index(R"("prop_key": "k")", R"("prop_key": "k", "prop_key": "j")"), "duplicate field `prop_key`"},
      {with_index(R"("prop_key": "k")", R"("fields": [])"), "missing field `prop_key`"},
      {with_index(R"("state": "Ready")", R"("state": "Ready", "last_error": 5)"),
       "invalid type: integer `5`, expected a string"},
      {with_index(R"("index_id": 1)", R"("index_id": -1)"), "invalid value: integer `-1`, expected u64"},
      {with_index(R"("kind": "Equality")", R"("kind": {"Equality": 1})"),
       "invalid type: integer `1`, expected unit variant"},
      {doc_with(R"("secondary_indexes": [[1, {"NodeProperty": [1, "k"]}, "Equality"]])"),
       "invalid length 3, expected struct SecondaryIndexManifestEntry with 5 elements"},
      {doc_with(R"("secondary_indexes": [[1, {"NodeFieldIndex": [1, [{"NodeMetadata": {"field": "weight"}}]]}, "Range", "Ready"]])"),
       "unknown variant `weight`, expected one of `Id`, `Key`, `Weight`, `CreatedAt`, `UpdatedAt`"},
      {doc_with(R"("secondary_indexes": [[1, {"NodeFieldIndex": [1, [{"Metadata": ["Id"]}]]}, "Range", "Ready"]])"),
       "unknown variant `Metadata`, expected one of `Property`, `NodeMetadata`, `EdgeMetadata`"},
      // Schema entries.
      {node_schema(R"({"schema_id": 1, "revision": 1, "revision": 2})"), "duplicate field `revision`"},
      {node_schema(R"({"schema_id": 1, "revision": 1, "label_id": 1, "created_at_ms": 0})"),
       "missing field `updated_at_ms`"},
      {node_schema(R"({"schema_id": 1, "created_at_ms": 0, "updated_at_ms": 0})"), "missing field `revision`"},
      {node_schema("[1, 1, 4294967296, 0, 0]"), "invalid value: integer `4294967296`, expected u32"},
      {node_schema("[-1, 1, 1, 0, 0]"), "invalid value: integer `-1`, expected u64"},
      {node_schema("[1, 1.0, 1, 0, 0]"), "invalid type: floating point `1.0`, expected u64"},
      {node_schema("[7, 1, 3, 0]"), "invalid length 4, expected struct NodeSchemaManifestEntry with 12 elements"},
      {node_schema(R"([1, 1, 1, 0, 0, "Allow", {}, null, null, null, {"presence": "required"}])"),
       "unknown variant `required`, expected one of `Optional`, `Required`, `Forbidden`"},
      {node_schema(R"([1, 1, 1, 0, 0, null])"), "expected value"},
      {node_schema(R"([1, 1, 1, 0, 0, "Allow", null])"), "invalid type: null, expected a map"},
      {node_schema(R"([1, 1, 1, 0, 0, "Allow", {}, null, {"all_of": null}])"),
       "invalid type: null, expected a sequence"},
      {node_schema(R"([1, 1, 1, 0, 0, "Allow", {}, 5])"),
       "invalid type: integer `5`, expected struct StringFieldSchemaManifestRule"},
      {node_schema(R"([1, 1, 1, 0, 0, "Allow", {}, null, null, {"finite": null}])"),
       "invalid type: null, expected a boolean"},
      {doc_with(R"("edge_schemas": [[1, 1, 1, 0, 0, "Allow", {}, null, null, null]])"),
       "invalid type: null, expected a boolean"},
      {doc_with(R"("edge_schemas": [[1, 1, 1, 0]])"),
       "invalid length 4, expected struct EdgeSchemaManifestEntry with 12 elements"},
      {doc_with(R"("edge_schemas": [[1, 1, 1, 0, 0, "Allow", {}, null, null, true, null, {"valid_to_max": 9223372036854775808}]])"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      // Property rules, bounds and values.
      {rule("null"), "invalid type: null, expected struct PropertySchemaManifestRule"},
      {rule(R"({"required": null})"), "invalid type: null, expected a boolean"},
      {rule(R"({"string_min_bytes": -1})"), "invalid value: integer `-1`, expected u64"},
      {rule(R"({"types": ["number"]})"),
       "unknown variant `number`, expected one of `Bool`, `Int`, `UInt`, `Float`, `Number`, `String`, "
       "`Bytes`, `Array`, `Map`"},
      {rule(R"({"numeric_min": {"inclusive": false}})"), "missing field `value`"},
      {rule(R"({"numeric_min": []})"),
       "invalid length 0, expected struct SchemaNumericBoundManifest with 2 elements"},
      {rule(R"({"numeric_min": {"value": {"Int": 1.5}}})"),
       "invalid type: floating point `1.5`, expected i64"},
      {rule(R"({"enum_values": ["Int"]})"), "invalid type: unit variant, expected newtype variant"},
      {rule(R"({"enum_values": ["Nul"]})"),
       "unknown variant `Nul`, expected one of `Null`, `Bool`, `Int`, `UInt`, `Float`, `String`, "
       "`Bytes`, `Array`, `Map`"},
      {rule(R"({"enum_values": [{"Bytes": [0, 256]}]})"), "invalid value: integer `256`, expected u8"},
      {rule(R"({"enum_values": [{"UInt": -1}]})"), "invalid value: integer `-1`, expected u64"},
      {rule(R"({"enum_values": [{"Float": null}]})"), "invalid type: null, expected f64"},
      {rule(R"({"enum_values": [{"Null": 0}]})"), "invalid type: integer `0`, expected unit variant"},
      {rule(R"({"enum_values": [{"Map": {"a": {"Array": [{"Bool": 1}]}}}]})"),
       "invalid type: integer `1`, expected a boolean"},
      {doc_with(R"("x": )" + std::string(130, '[') + std::string(130, ']')), "recursion limit exceeded"},
  };
  // Non-fatal, so one run reports each wrong message; the document is printed to identify the
  // case, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.doc), c.message) << c.doc;
}

// Lines and columns count from 1. A duplicate key is reported at the closing quote of its second
// use: in `  "version"` the opening quote is at column 3, the seven letters fill 4 to 10, and the
// quote that ends the name is at 11.
TEST(ManifestJson, ErrorPositions) {
  auto r = decode_manifest_json("{\n  \"version\": 1,\n  \"version\": 1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "duplicate field `version` at line 3 column 11");
  r = decode_manifest_json("{\n  \"version\": 1,\n  \"segments\": [],\n  \"next_node_id\": 1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `next_edge_id` at line 5 column 1");
  // A second document after the first is refused where it begins, past the line break.
  r = decode_manifest_json(doc_with("") + "\n{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 2 column 1");
}

// Repeated keys are an error in records but not in maps, where the later entry wins. The later one
// replaces the earlier as a whole, with no merging: the second rule for "b" does not mention
// required, so it falls back to false although the first rule set it.
TEST(ManifestJson, ValuesAndMapsReadLeniently) {
  ManifestState s = decode_ok(doc_with(
      R"("prune_policies": {"p": {"max_age_ms": 1}, "p": {"max_age_ms": 2}},
         "node_label_tokens": {"a": 1, "a": 2},
         "node_schemas": [{"schema_id": 1, "revision": 1, "label_id": 1, "created_at_ms": -5, "updated_at_ms": 0,
           "key": null,
           "properties": {"b": {"required": true}, "a": {}, "b": {"nullable": false},
             "v": {"numeric_min": {"value": {"Float": 3}}, "numeric_max": [{"UInt": 18446744073709551615}],
                   "enum_values": ["Null", {"Null": null}, {"Bytes": [0, 127, 255]},
                                   {"Map": {"k": {"Int": 1}, "k": {"Int": 2}}}]}}}])"));
  EXPECT_EQ(s.prune_policies["p"].max_age_ms, 2);  // the later entry wins
  EXPECT_EQ(s.node_label_tokens["a"], 2u);
  const auto& entry = s.node_schemas[0];
  EXPECT_EQ(entry.created_at_ms, -5);
  // null for an optional rule means the same as leaving it out.
  EXPECT_FALSE(entry.key);
  const auto& props = entry.properties;
  EXPECT_FALSE(props.at("b").required);  // the second rule replaced the first
  EXPECT_FALSE(props.at("b").nullable);
  const auto& v = props.at("v");
  // The document has the integer literal 3 inside "Float"; the tag decides the type, so the value
  // is the float 3.0.
  EXPECT_TRUE(prop_values_identical(v.numeric_min->value, PropValue::float64(3.0)));
  EXPECT_TRUE(v.numeric_min->inclusive);
  // The largest u64 is read exactly, with no detour through floating point.
  EXPECT_EQ(v.numeric_max->value.as_uint(), UINT64_MAX);
  ASSERT_EQ(v.enum_values.size(), 4u);
  EXPECT_TRUE(v.enum_values[0].is_null());
  // The second element was {"Null": null}, the long spelling of the bare string "Null".
  EXPECT_TRUE(v.enum_values[1].is_null());
  EXPECT_EQ(v.enum_values[2].as_bytes(), (PropBytes{0, 127, 255}));
  // Maps inside property values follow the same rule: the later "k" wins.
  EXPECT_EQ(v.enum_values[3].as_map().at("k").as_int(), 2);
  // Written back: names in byte order, "Null" as the bare string.
  std::string text = encode_or_die(s);
  // The document gave "b" before "a". The brace in the search text matters: a plain search for "a"
  // would stop at the label token "a": 2, which is written earlier.
  EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
  EXPECT_NE(text.find("\"enum_values\": [\n            \"Null\",\n            \"Null\",\n"),
            std::string::npos);
}

// The byte 0xff never occurs in valid UTF-8, so encoding must return an error. Written out, such a
// name would make a file that select_manifest refuses to read.
TEST(ManifestJson, EncodingRefusesInvalidUtf8) {
  ManifestState s = fresh_manifest_state(std::nullopt);
  s.node_label_tokens["bad\xff"] = 1;
  EXPECT_FALSE(encode_manifest_json(s));
}

// Fixes the one-line text of each kind of value and reads it back. The map is filled with "z"
// before "a" and written in byte order. The tag keeps the integer types apart, so an Int and a
// UInt of the same number have different texts.
TEST(PropValueJson, CompactForms) {
  PropMap map;
  map["z"] = PropValue::null();
  map["a"] = PropValue::uint64(7);
  struct Case {
    PropValue value;
    const char* text;
  } cases[] = {
      {PropValue::null(), R"("Null")"},
      {PropValue::boolean(true), R"({"Bool":true})"},
      {PropValue::int64(-3), R"({"Int":-3})"},
      {PropValue::uint64(UINT64_MAX), R"({"UInt":18446744073709551615})"},
      {PropValue::float64(2.5), R"({"Float":2.5})"},
      {PropValue::float64(1e-6), R"({"Float":1e-6})"},
      {PropValue::float64(NAN), R"({"Float":null})"},
      {PropValue::string("é\n"), R"({"String":"é\n"})"},
      {PropValue::bytes({0, 127, 255}), R"({"Bytes":[0,127,255]})"},
      {PropValue::array({PropValue::null(), PropValue::int64(1)}), R"({"Array":["Null",{"Int":1}]})"},
      {PropValue::map(map), R"({"Map":{"a":{"UInt":7},"z":"Null"}})"},
  };
  for (const auto& c : cases) {
    auto text = prop_value_json_compact(c.value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    // NaN is written as null, and null is not accepted for a Float when reading, so this value has
    // no way back.
    if (c.value.tag() == PropTag::Float && std::isnan(c.value.as_float())) continue;
    auto back = read_prop_value_json(*parse_json(*text));
    ASSERT_TRUE(back) << c.text;
    EXPECT_TRUE(prop_values_identical(*back, c.value)) << c.text;
  }
  // 0xC3 opens a two-byte UTF-8 sequence that nothing completes, so the string can't be written.
  EXPECT_FALSE(prop_value_json_compact(PropValue::string("\xc3")));
}

// The debug text is for messages and is not JSON. It prints nested settings even when they hold
// their defaults, here the hnsw values 16 and 200.
TEST(ManifestJson, DenseVectorDebugForm) {
  EXPECT_EQ(dense_vector_config_debug(DenseVectorConfig{64, DenseMetric::Cosine, {}}),
            "DenseVectorConfig { dimension: 64, metric: Cosine, hnsw: HnswConfig { m: 16, "
            "ef_construction: 200 } }");
}

// Fields are printed in the order given, which matters for telling two declarations apart.
// ManifestValidate expects the same form in its message about a duplicate index declaration.
TEST(ManifestJson, TargetDebugForm) {
  EXPECT_EQ(secondary_index_target_debug(SecondaryIndexTarget::node_field_index(
                7, {SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::CreatedAt),
                    SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Weight)})),
            "NodeFieldIndex { label_id: 7, fields: [NodeMetadata { field: CreatedAt }, "
            "NodeMetadata { field: Weight }] }");
  // Strings are quoted and their inner quotes escaped, so the key a"b stays readable as one
  // string.
  EXPECT_EQ(secondary_index_target_debug(SecondaryIndexTarget::edge_property(2, "a\"b")),
            "EdgeProperty { label_id: 2, prop_key: \"a\\\"b\" }");
  EXPECT_EQ(secondary_index_target_debug(SecondaryIndexTarget::edge_field_index(
                1, {SecondaryIndexFieldManifest::property("w"),
                    SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::From)})),
            "EdgeFieldIndex { label_id: 1, fields: [Property { key: \"w\" }, EdgeMetadata { field: From }] }");
}

}  // namespace manifest_json_test
}  // namespace velstrand
