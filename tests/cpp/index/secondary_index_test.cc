/*
 * Covers secondary index declarations from three sides: the fingerprint of one declaration, the
 * validation of its target and fields, and the sorted summaries of ready indexes with their
 * combined hash. Two sample entries, one with a property target and one with a field list, run
 * through the fingerprint and summary tests. Their literal values pin the encoding that is hashed,
 * so a change to it shows up here even when all comparisons between entries still hold.
 */
#include "index/secondary_index.h"

#include <gtest/gtest.h>

#include "util/hash.h"

namespace velstrand {
namespace secondary_index_test {

using F = SecondaryIndexFieldManifest;

// Success becomes the empty string, so a table case can expect success and failure through the
// same comparison.
std::string err(const Result<void>& r) { return r ? "" : r.error().to_string(); }

SecondaryIndexManifestEntry entry(uint64_t id, SecondaryIndexTarget target,
                                  SecondaryIndexKind kind = SecondaryIndexKind::Equality,
                                  SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexManifestEntry e;
  e.index_id = id;
  e.target = std::move(target);
  e.kind = kind;
  e.state = state;
  return e;
}

SecondaryIndexManifestEntry v1_example() {
  return entry(1, SecondaryIndexTarget::node_property(1, "abc"));
}

// Differs from v1_example in id, target form and kind, so the two reach different branches of the
// target encoding and sort apart by id.
SecondaryIndexManifestEntry v2_example() {
  return entry(2,
               SecondaryIndexTarget::node_field_index(
                   1, {F::property("abc"), F::node_metadata(NodeMetadataField::CreatedAt)}),
               SecondaryIndexKind::Range);
}

TEST(SecondaryIndexFingerprint, WorkedValues) {
  EXPECT_EQ(index_declaration_fingerprint(v1_example()), 0xa3387d9f42340a36ULL);
  EXPECT_EQ(index_declaration_fingerprint(v2_example()), 0xbcdf0082860216a3ULL);
}

TEST(SecondaryIndexFingerprint, ReadsOnlyIdTargetAndKind) {
  auto base = v2_example();
  const uint64_t fp = index_declaration_fingerprint(base);

  auto other_state = base;
  other_state.state = SecondaryIndexState::Failed;
  other_state.last_error = "boom";
  EXPECT_EQ(index_declaration_fingerprint(other_state), fp);

  auto other_id = base;
  other_id.index_id = 3;
  auto other_kind = base;
  other_kind.kind = SecondaryIndexKind::Equality;
  // The metadata field changes along with the side, because an edge index cannot include node
  // metadata.
  auto edge_side = base;
  edge_side.target = SecondaryIndexTarget::edge_field_index(
      1, {F::property("abc"), F::edge_metadata(EdgeMetadataField::CreatedAt)});
  // The same fields in another order are another declaration, so the fingerprint has to change.
  auto swapped = base;
  std::swap(swapped.target.fields[0], swapped.target.fields[1]);
  for (const auto& e : {other_id, other_kind, edge_side, swapped}) {
    EXPECT_NE(index_declaration_fingerprint(e), fp);
  }
  // The one-field list of a property is a field-list declaration, fingerprinted
  // in the other version, so it differs from the property target.
  auto prop = v1_example();
  auto as_list = entry(1, SecondaryIndexTarget::node_field_index(1, {F::property("abc")}));
  EXPECT_NE(index_declaration_fingerprint(prop), index_declaration_fingerprint(as_list));
}

TEST(SecondaryIndexFingerprint, ZeroDigestPrefixBecomesOne) {
  // The changes to d build on each other. The first eight bytes are read as a little-endian
  // number: 2 in byte 0 and 0x80 in byte 7 give 0x8000000000000002. A value of 0 is replaced by 1,
  // so the result is never 0.
  Sha256Digest d{};
  EXPECT_EQ(declaration_fingerprint_from_digest(d), 1u);
  d[31] = 0xff;  // only the first eight bytes count
  EXPECT_EQ(declaration_fingerprint_from_digest(d), 1u);
  d[0] = 2;
  EXPECT_EQ(declaration_fingerprint_from_digest(d), 2u);
  d[7] = 0x80;
  EXPECT_EQ(declaration_fingerprint_from_digest(d), 0x8000000000000002ULL);
}

TEST(SecondaryIndexValidation, FieldLists) {
  using NM = NodeMetadataField;
  using EM = EdgeMetadataField;
  const std::string p = "invalid operation: invalid secondary index: ";
  struct Case {
    std::vector<F> fields;
    bool edge;
    std::string message;
  };
  std::vector<F> nine;
  // The list is too long and also has an empty key at position 3. The expected message shows that
  // the length is checked before the single fields.
  for (int i = 0; i < 9; ++i) nine.push_back(F::property(i == 3 ? "" : "p" + std::to_string(i)));
  // Exactly eight fields, the longest list allowed. The property named id stands beside the
  // metadata field Id without being a duplicate, because a field's kind is part of its identity.
  std::vector<F> eight_valid = {F::property("a"),           F::property("b"),
                                F::node_metadata(NM::Id),   F::node_metadata(NM::Key),
                                F::node_metadata(NM::Weight), F::node_metadata(NM::CreatedAt),
                                F::node_metadata(NM::UpdatedAt), F::property("id")};
  // Some cases hold two faults to fix which one is reported. The list a, empty, b, a has both an
  // empty key and a repeated one, and the empty key wins.
  const Case cases[] = {
      {{}, false, p + "field list must contain 1 to 8 fields"},
      {nine, false, p + "compound secondary indexes support at most 8 fields"},
      {eight_valid, false, ""},
      {{F::property("a"), F::property(""), F::property("b"), F::property("a")}, false,
       p + "property key must not be empty"},
      {{F::node_metadata(NM::Id)}, true, p + "edge indexes cannot include node metadata fields"},
      {{F::edge_metadata(EM::From)}, false, p + "node indexes cannot include edge metadata fields"},
      {{F::property("weight"), F::node_metadata(NM::Weight)}, false, ""},
      {{F::property("weight"), F::edge_metadata(EM::Weight)}, true, ""},
      {{F::property("x"), F::property("x")}, false, p + "duplicate field property `x`"},
      {{F::node_metadata(NM::CreatedAt), F::property("a"), F::node_metadata(NM::CreatedAt)}, false,
       p + "duplicate field node metadata `created_at`"},
      {{F::edge_metadata(EM::ValidTo), F::edge_metadata(EM::ValidTo)}, true,
       p + "duplicate field edge metadata `valid_to`"},
      // Keys may hold any characters, and the order is significant.
      {{F::property("\xF0\x9F\x98\x80 a b"), F::property("`")}, false, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_index_field_list(c.fields, c.edge);
    EXPECT_EQ(err(r), c.message) << c.message;
    if (!r) {
      EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidOperation));
    }
  }
}

TEST(SecondaryIndexValidation, TargetsUseTheirSideAndFields) {
  EXPECT_EQ(err(validate_index_target(SecondaryIndexTarget::edge_property(1, ""))),
            "invalid operation: invalid secondary index: property key must not be empty");
  EXPECT_EQ(err(validate_index_target(SecondaryIndexTarget::edge_field_index(
                1, {F::node_metadata(NodeMetadataField::Key)}))),
            "invalid operation: invalid secondary index: edge indexes cannot include node "
            "metadata fields");
  EXPECT_EQ(err(validate_index_target(SecondaryIndexTarget::node_field_index(
                1, {F::node_metadata(NodeMetadataField::Key)}))),
            "");
  // A property target reads as a list of one field, which lets it share checks with field lists.
  // It still does not equal a field-list target with that same field, as the equality test shows.
  EXPECT_EQ(index_target_fields(SecondaryIndexTarget::node_property(4, "k")),
            std::vector<F>{F::property("k")});
}

TEST(SecondaryIndexTargets, Equality) {
  using T = SecondaryIndexTarget;
  const std::vector<F> ab = {F::property("a"), F::node_metadata(NodeMetadataField::Id)};
  EXPECT_TRUE(index_targets_equal(T::node_property(1, "a"), T::node_property(1, "a")));
  EXPECT_TRUE(index_targets_equal(T::node_field_index(1, ab), T::node_field_index(1, ab)));
  // Each pair differs in one respect: side, leading number, key text, target form, field order,
  // list length or field kind. The key with a trailing space shows that keys are compared without
  // trimming.
  const std::pair<T, T> unequal[] = {
      {T::node_property(1, "a"), T::edge_property(1, "a")},
      {T::node_property(1, "a"), T::node_property(2, "a")},
      {T::node_property(1, "a"), T::node_property(1, "a ")},
      {T::node_property(1, "a"), T::node_field_index(1, {F::property("a")})},
      {T::node_field_index(1, ab), T::node_field_index(1, {ab[1], ab[0]})},
      {T::node_field_index(1, ab), T::node_field_index(1, {ab[0]})},
      {T::node_field_index(1, {F::property("id")}),
       T::node_field_index(1, {F::node_metadata(NodeMetadataField::Id)})},
  };
  for (const auto& [a, b] : unequal) EXPECT_FALSE(index_targets_equal(a, b));
}

TEST(SecondaryIndexSummaries, WorkedHashAndReadyOnly) {
  auto one = collect_ready_index_declarations(std::vector{v1_example()});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].prop_key, "abc");
  // A property target leaves this at 0 and carries its key in prop_key, while a field list carries
  // its declaration fingerprint here, as the sorting test checks.
  EXPECT_EQ(one[0].field_fingerprint, 0u);
  EXPECT_EQ(hash_index_declarations(one), 0x9567f00834c84322ULL);

  auto building = v1_example();
  building.state = SecondaryIndexState::Building;
  auto failed = v2_example();
  failed.state = SecondaryIndexState::Failed;
  auto none = collect_ready_index_declarations(std::vector{building, failed});
  EXPECT_TRUE(none.empty());
  // Building and failed indexes are left out, and hashing no summaries returns the FNV starting
  // value unchanged.
  EXPECT_EQ(hash_index_declarations(none), kFnv64Offset);
}

TEST(SecondaryIndexSummaries, SortedWhateverTheInputOrder) {
  auto a = v1_example();
  auto b = v2_example();
  auto c = entry(9, SecondaryIndexTarget::edge_property(3, "w"), SecondaryIndexKind::Range);
  // The hash depends on the order of the summaries, so collecting sorts them. Ids come out as 1,
  // 2, 9 while the target codes of the last two run 2 then 1, so id ranks before target.
  auto forward = collect_ready_index_declarations(std::vector{a, b, c});
  auto backward = collect_ready_index_declarations(std::vector{c, b, a});
  EXPECT_EQ(forward, backward);
  ASSERT_EQ(forward.size(), 3u);
  EXPECT_EQ(forward[0].index_id, 1u);
  EXPECT_EQ(forward[1].index_id, 2u);
  EXPECT_EQ(forward[1].target, 2);
  EXPECT_EQ(forward[1].kind, 1);
  EXPECT_EQ(forward[1].field_count, 2);
  EXPECT_EQ(forward[1].field_fingerprint, 0xbcdf0082860216a3ULL);
  EXPECT_EQ(forward[2].target, 1);
  EXPECT_EQ(hash_index_declarations(forward), hash_index_declarations(backward));

  // Same declaration under another id: another summary, another hash.
  auto a2 = a;
  // The id is part of the summary, so an index made again under a new id changes the hash even
  // though its target and kind are the same.
  a2.index_id = 5;
  auto other = collect_ready_index_declarations(std::vector{a2});
  EXPECT_NE(other[0], collect_ready_index_declarations(std::vector{a})[0]);
  EXPECT_NE(hash_index_declarations(other), 0x9567f00834c84322ULL);
}

TEST(SecondaryIndexSummaries, PropKeyOrdersAsUnsignedBytesPrefixFirst) {
  IndexDeclarationSummary x, y, z;
  x.prop_key = "ab";
  y.prop_key = "ab\x01";
  // The second byte decides against y: 0xff is above b, which is 0x62. Read as a signed char it
  // would be -1 and sort first, so the check fails if bytes are compared as signed.
  z.prop_key = "a\xff";
  EXPECT_LT(x, y);
  EXPECT_LT(y, z);
}

}  // namespace secondary_index_test
}  // namespace velstrand
