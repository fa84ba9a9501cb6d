/*
 * Checks how one manifest is chosen from the candidate files of a directory, how its schema part
 * is normalized, and which states validation refuses. The candidates are tried in the order
 * current, tmp, prev. A missing or corrupt one passes the turn to the next, while one that can't
 * be read or that fails validation ends the selection with an error, so an older state is not
 * opened in its place. The selection tests write real files and recognize the winner by its
 * next_node_id; the normalization and validation tests work on states in memory.
 */
#include <gtest/gtest.h>

#include <functional>

#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "manifest_fixtures.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace manifest_load_test {

using testing::encode_or_die;
using testing::TempDir;
using testing::write_file;

// next_node_id serves as a mark that shows which file a state was loaded from; the rest is a
// fresh, valid state.
ManifestState state_with_next_node(uint64_t next_node_id) {
  ManifestState s = fresh_manifest_state(std::nullopt);
  s.next_node_id = next_node_id;
  return s;
}

// Gives the selection tests a directory to fill with put and a select that runs the choice over
// it.
class ManifestSelectionTest : public ::testing::Test {
 protected:
  // Writes the text unchanged, so a candidate can be malformed. The overload below writes a valid
  // state marked with the given id.
  void put(std::string_view file, const std::string& text) { write_file(dir.file(std::string(file)), text); }
  void put(std::string_view file, uint64_t next_node_id) {
    put(file, encode_or_die(state_with_next_node(next_node_id)));
  }
  // The selection with the standard error it printed.
  Result<std::optional<ManifestSelection>> select(std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    // gtest allows one stderr capture at a time, so it is started and ended around this single
    // call.
    auto r = select_manifest(default_env(), dir.path());
    std::string printed = ::testing::internal::GetCapturedStderr();
    // Callers that don't look at the warnings pass nothing, and the captured text is dropped.
    if (err) *err = printed;
    return r;
  }
  // gtest builds a new fixture object for each test, so no candidate file is carried over from
  // another one.
  TempDir dir;
};

// Adds the candidates from the last choice to the first, so each new file must win over those
// already there. In an empty directory the call succeeds with no value: having no manifest is not
// an error.
TEST_F(ManifestSelectionTest, TakesTheFirstLoadableCandidate) {
  auto none = select();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  put(kManifestPrevFile, 3);
  auto r = load_manifest(default_env(), dir.path());
  // Two questions in one: r says that loading did not fail, *r that a manifest was found.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->next_node_id, 3u);

  put(kManifestTmpFile, 2);
  auto tmp = select();
  ASSERT_TRUE(tmp && *tmp);
  EXPECT_EQ((*tmp)->candidate, ManifestCandidate::Tmp);
  EXPECT_FALSE((*tmp)->fell_back);  // a missing current is no fallback

  // Whitespace after the document is accepted; the next test shows that other trailing text makes
  // the file corrupt.
  put(kManifestCurrentFile, encode_or_die(state_with_next_node(1)) + "\n \r\n\t");
  auto current = select();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->candidate, ManifestCandidate::Current);
  EXPECT_EQ((*current)->state.next_node_id, 1u);
  EXPECT_FALSE((*current)->changed);
}

// The four texts are a syntax error, a second document, a stray letter and an empty file. Each
// replaces manifest.current in turn while a good manifest.prev stays in place, so the selection
// succeeds but prints a warning.
TEST_F(ManifestSelectionTest, CorruptCandidatesArePassedOverWithAWarning) {
  put(kManifestPrevFile, 3);
  for (std::string bad : {std::string("{not json"), encode_or_die(state_with_next_node(1)) + " {}",
                          encode_or_die(state_with_next_node(1)) + "x", std::string()}) {
    put(kManifestCurrentFile, bad);
    std::string err;
    auto r = select(&err);
    ASSERT_TRUE(r && *r) << bad;
    EXPECT_EQ((*r)->candidate, ManifestCandidate::Prev);
    // Set because manifest.current was there and had to be passed over, unlike the missing one in
    // the test above.
    EXPECT_TRUE((*r)->fell_back);
    EXPECT_EQ((*r)->state.next_node_id, 3u);
    std::string prefix = "warning: corrupt manifest at " + dir.file("manifest.current") + ": ";
    // Only the start is compared, as the decoder's own message differs from case to case.
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_NE(err.find(" at line "), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
  }
}

// A good manifest.prev is present throughout and must not be used. These files are not corrupt
// JSON, so passing them over would silently open an older state.
TEST_F(ManifestSelectionTest, InvalidOrUnreadableCandidatesStopTheSelection) {
  put(kManifestPrevFile, 3);
  ManifestState v2 = fresh_manifest_state(std::nullopt);
  v2.label_token_schema_version = 2;
  put(kManifestCurrentFile, encode_or_die(v2));
  auto r = select();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "manifest error: unsupported label token schema version: expected 1, got 2");

  // Bytes that are not UTF-8 are reported as a failed read, before any JSON is decoded, so this
  // counts as an I/O error and not as corruption.
  put(kManifestCurrentFile, "{\"version\": \"\xff\"}");
  r = select();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "I/O error: read " + dir.file("manifest.current") + ": stream did not contain valid UTF-8");

  // A document that decodes but lacks the label-token schema.
  put(kManifestCurrentFile, R"({"version": 1, "segments": [], "next_node_id": 1, "next_edge_id": 1})");
  // The absent key decodes as 0, which is reported as a missing schema; other versions, like the 2
  // above, are called unsupported. message() omits the "manifest error: " prefix that to_string
  // adds.
  r = select();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database manifest is missing label token schema; recreate the database");
}

// Only ENOENT makes a candidate absent: a manifest.current that is there but
// cannot be examined must not hand the open an older state.
TEST_F(ManifestSelectionTest, StatErrorOtherThanNotFoundStopsTheSelection) {
  put(kManifestCurrentFile, 1);
  put(kManifestPrevFile, 3);
  for (int err : {EIO, EACCES}) {
    // A new environment for each error, so nothing of the previous injected fault is left over.
    FaultInjectionEnv env;
    env.fail_at(FsOp::Stat, 0, err);
    auto r = select_manifest(env, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
    // The errno survives in the error, so a caller can still tell a permission problem from a
    // failing disk.
    EXPECT_EQ(r.error().os_errno(), err);
  }
  FaultInjectionEnv missing;  // the same call failing with ENOENT passes on
  missing.fail_at(FsOp::Stat, 0, ENOENT);
  auto r = select_manifest(missing, dir.path());
  ASSERT_TRUE(r && *r);
  // manifest.current does exist on disk; only the injected ENOENT makes it count as absent.
  EXPECT_EQ((*r)->candidate, ManifestCandidate::Prev);
}

// With nothing left to load, corruption becomes an error, which names manifest.current because it
// was tried first. "[]" is well-formed JSON but still corrupt as a manifest, since the array form
// needs at least a version.
TEST_F(ManifestSelectionTest, OnlyCorruptCandidatesFailNamingTheFirst) {
  put(kManifestCurrentFile, "{not json");
  put(kManifestPrevFile, "[]");
  std::string err;
  auto r = select(&err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::ManifestError);
  const std::string prefix = "corrupt manifest at " + dir.file("manifest.current") + ": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  EXPECT_NE(err.find("manifest.prev"), std::string::npos) << err;  // both were warned about
}

// A torn manifest.tmp alone is a first publication that never finished:
// nothing was ever published, so the directory has no manifest yet.
TEST_F(ManifestSelectionTest, LoneTornTmpIsNoManifest) {
  put(kManifestTmpFile, "");
  auto r = select();
  // Success without a value, the same answer as for an empty directory.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->has_value());
}

// The returned value says whether the state was changed, and each step goes on from what the last
// one left. EXPECT_EQ with true or false checks that value, while ASSERT_FALSE further down checks
// that the call failed.
TEST(ManifestNormalize, RaisesVersionRecomputesIdsAndSortsLabelRules) {
  ManifestState s = fresh_manifest_state(std::nullopt);
  EXPECT_EQ(normalize_schema_manifest(s), false);
  s.schema_catalog_version = 0;
  s.next_schema_id = 0;
  EXPECT_EQ(normalize_schema_manifest(s), true);
  EXPECT_EQ(s.schema_catalog_version, 1u);
  EXPECT_EQ(s.next_schema_id, 1u);

  s.node_schemas.resize(2);
  s.node_schemas[0].schema_id = 3;
  s.node_schemas[1].schema_id = 7;
  s.next_schema_id = 20;
  EXPECT_EQ(normalize_schema_manifest(s), true);
  // One more than the highest schema id in use, 7. The stored 20 was too high and is lowered, so
  // the counter is recomputed and not merely raised.
  EXPECT_EQ(s.next_schema_id, 8u);

  s.node_schemas[0].label_constraints = NodeLabelConstraintManifestRule{{5, 2, 5}, {}, {}};
  s.node_schemas[1].label_constraints = NodeLabelConstraintManifestRule{};
  s.edge_schemas.resize(1);
  s.edge_schemas[0].schema_id = 1;
  s.edge_schemas[0].to = EndpointLabelManifestRule{{}, {9, 9}, {}};
  EXPECT_EQ(normalize_schema_manifest(s), true);
  // {5, 2, 5} is sorted and loses its repeat. A rule with no labels at all is dropped, as the next
  // line shows.
  EXPECT_EQ(s.node_schemas[0].label_constraints->all_of, (std::vector<LabelId>{2, 5}));
  EXPECT_FALSE(s.node_schemas[1].label_constraints);
  EXPECT_EQ(s.edge_schemas[0].to->any_of, (std::vector<LabelId>{9}));
  // A second pass finds nothing to do, so normalizing is stable.
  EXPECT_EQ(normalize_schema_manifest(s), false);

  // The base state now has schema entries, which is why version 0 is an error here although it was
  // raised to 1 above. An entry with the id UINT64_MAX leaves no higher number for next_schema_id.
  struct Case {
    std::function<void(ManifestState&)> mutate;
    std::string message;
  } failures[] = {
      {[](ManifestState& m) { m.schema_catalog_version = 0; },
       "invalid schema manifest: schema_catalog_version 0 cannot contain schema entries"},
      {[](ManifestState& m) { m.schema_catalog_version = 2; },
       "invalid schema manifest: unsupported schema catalog version 2"},
      {[](ManifestState& m) { m.edge_schemas[0].schema_id = UINT64_MAX; },
       "invalid schema manifest: next_schema_id would overflow"},
  };
  for (const auto& c : failures) {
    ManifestState m = s;
    c.mutate(m);
    auto r = normalize_schema_manifest(m);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Each case changes a small valid state in one way and expects an exact message.
TEST(ManifestValidate, Messages) {
  // Used for edge targets as well. kind and state keep their defaults, so two entries made here
  // differ only in id and target.
  auto node_index = [](uint64_t id, SecondaryIndexTarget t) {
    SecondaryIndexManifestEntry e;
    e.index_id = id;
    e.target = std::move(t);
    return e;
  };
  struct Case {
    const char* name;
    std::function<void(ManifestState&)> mutate;
    std::string message;  // empty: valid
    // Last so that most cases can omit it; the empty field list is the one that gives another
    // kind.
    EngineErrorKind kind = EngineErrorKind::ManifestError;
  } cases[] = {
      {"rich fixture", [](ManifestState& s) { s = testing::rich_manifest_state(); }, ""},
      {"no label-token schema", [](ManifestState& s) { s.label_token_schema_version = 0; },
       "database manifest is missing label token schema; recreate the database"},
      {"token conflict",
       [](ManifestState& s) {
         // next_node_label_id is set above the highest id, so that the shared id 1 is the only
         // fault to report.
         s.node_label_tokens = {{"a", 1}, {"b", 1}};
         s.next_node_label_id = 2;
       },
       "node label token conflict: label_id 1 is assigned to both 'a' and 'b'"},
      {"empty map, next 0",
       [](ManifestState& s) {
         // An empty map counts as having a highest id of 0, and the next id must be greater than
         // that.
         s.node_label_tokens.clear();
         s.next_node_label_id = 0;
       },
       "node label next token id 0 must be greater than max assigned id 0"},
      {"next not above max",
       [](ManifestState& s) {
         // Equal is not enough: the next id would be handed out a second time.
         s.edge_label_tokens = {{"e", 4}};
         s.next_edge_label_id = 4;
       },
       "edge label next token id 4 must be greater than max assigned id 4"},
      {"bad token name",
       [](ManifestState& s) {
         s.node_label_tokens = {{" x", 1}};
         s.next_node_label_id = 2;
       },
       "node label token name ' x' is invalid: invalid operation: label token name must not contain "
       "leading or trailing whitespace"},
      {"token 0",
       [](ManifestState& s) { s.edge_label_tokens = {{"e", 0}}; },
       "edge label token 'e' uses reserved label_id 0"},
      {"schema entries are checked",
       [](ManifestState& s) { s.schema_catalog_version = 5; },
       "invalid schema manifest: unsupported schema catalog version 5"},
      {"duplicate index id",
       [&](ManifestState& s) {
         // The keys differ, so only the id is repeated.
         s.secondary_indexes = {node_index(1, SecondaryIndexTarget::node_property(1, "k")),
                                node_index(1, SecondaryIndexTarget::node_property(1, "j"))};
       },
       "duplicate secondary index id 1 in manifest"},
      {"empty field list",
       [&](ManifestState& s) { s.secondary_indexes = {node_index(1, SecondaryIndexTarget::node_field_index(1, {}))}; },
       "invalid secondary index: field list must contain 1 to 8 fields", EngineErrorKind::InvalidOperation},
      {"missing node label",
       [&](ManifestState& s) { s.secondary_indexes = {node_index(3, SecondaryIndexTarget::node_property(9, "k"))}; },
       "secondary index 3 references missing node label label_id 9"},
      {"missing edge label",
       [&](ManifestState& s) { s.secondary_indexes = {node_index(3, SecondaryIndexTarget::edge_property(1, "k"))}; },
       "secondary index 3 references missing edge-label label_id 1"},
      {"property and one-field list are one declaration",
       [&](ManifestState& s) {
         // An index on one property and a field list holding just that property count as the same
         // declaration. The message prints the field-list form.
         s.secondary_indexes = {
             node_index(1, SecondaryIndexTarget::node_property(1, "k")),
             node_index(2, SecondaryIndexTarget::node_field_index(1, {SecondaryIndexFieldManifest::property("k")}))};
       },
       "duplicate secondary index declaration for NodeFieldIndex { label_id: 1, fields: [Property { key: \"k\" }] }"},
      {"same fields, other kind",
       [&](ManifestState& s) {
         // The kind is part of a declaration, so an Equality and a Range index on the same
         // property may exist together.
         auto range = node_index(2, SecondaryIndexTarget::node_property(1, "k"));
         range.kind = SecondaryIndexKind::Range;
         s.secondary_indexes = {node_index(1, SecondaryIndexTarget::node_property(1, "k")), range};
       },
       ""},
      {"epochs below the active generation",
       [](ManifestState& s) {
         // With generation 7 active, an entry passes when both its epoch id and its generation are
         // below 7, as 5/5 and 2/3 are. The entries need not be in ascending order.
         s.active_wal_generation_id = 7;
         s.pending_flush_epochs = {{5, 5, FlushEpochState::FrozenPendingFlush, std::nullopt},
                                   {2, 3, FlushEpochState::PublishedPendingRetire, 1}};
       },
       ""},
      {"epoch of the active generation",
       [](ManifestState& s) {
         s.active_wal_generation_id = 7;
         s.pending_flush_epochs = {{7, 7, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       "pending flush epoch 7 names WAL generation 7, which is active_wal_generation_id"},
      {"epoch of a newer generation",
       [](ManifestState& s) {
         // The epoch id 5 would pass; generation 8 is what fails. The case after this reverses it,
         // with epoch id 7 and generation 4.
         s.active_wal_generation_id = 7;
         s.pending_flush_epochs = {{5, 8, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       "pending flush epoch 5 of WAL generation 8 is not older than active_wal_generation_id 7"},
      {"epoch numbered at the active generation",
       [](ManifestState& s) {
         s.active_wal_generation_id = 7;
         s.pending_flush_epochs = {{7, 4, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       "pending flush epoch 7 of WAL generation 4 is not older than active_wal_generation_id 7"},
      {"epoch id twice",
       [](ManifestState& s) {
         s.active_wal_generation_id = 7;
         s.pending_flush_epochs = {{4, 4, FlushEpochState::FrozenPendingFlush, std::nullopt},
                                   {4, 5, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       "duplicate pending flush epoch 4 in manifest"},
      {"generation twice",
       [](ManifestState& s) {
         // The epoch ids 4 and 5 differ, but a generation may belong to one epoch only.
         s.active_wal_generation_id = 7;
         s.pending_flush_epochs = {{4, 4, FlushEpochState::PublishedPendingRetire, 2},
                                   {5, 4, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       "pending flush epochs 4 and 5 both name WAL generation 4"},
      {"segment format 9",
       [](ManifestState& s) {
         s.segments = {SegmentInfo{5, 0, 0, 9, {}}};
         // With a nonzero data id, format 9 is the only reason for refusal. The next case has
         // format 10 and no id, and gets the same wording.
         s.segments[0].segment_data_id[0] = 1;
       },
       "unsupported segment manifest entry for segment 5; rebuild the database"},
      {"segment without data id", [](ManifestState& s) { s.segments = {SegmentInfo{6, 0, 0, 10, {}}}; },
       "unsupported segment manifest entry for segment 6; rebuild the database"},
  };
  for (const auto& c : cases) {
    ManifestState s = fresh_manifest_state(std::nullopt);
    // Gives index targets an existing node label 1. Label 9 and edge label 1 remain absent, which
    // the two missing-label cases rely on.
    s.node_label_tokens = {{"n", 1}};
    s.next_node_label_id = 2;
    // Runs after the base is set up, so a case can override any part of it or, like the rich
    // fixture, replace it whole.
    c.mutate(s);
    auto r = validate_manifest_state(s);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    // Fatal, because the lines below read the error, which exists only after a failure.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The lowest next id an empty map allows: 1 is greater than the 0 that stands for no assigned id.
// The case with 0 is in the table above.
TEST(ManifestValidate, EmptyTokenMapWithNextIdOnePasses) {
  ManifestState s = fresh_manifest_state(std::nullopt);
  EXPECT_TRUE(validate_label_token_map("node label", s.node_label_tokens, 1));
}

}  // namespace manifest_load_test
}  // namespace velstrand
