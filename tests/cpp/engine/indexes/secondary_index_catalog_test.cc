/*
 * The tests load lists of manifest entries into a declaration catalog and check what it accepts
 * and how it can be looked up. An index is identified by its target together with its kind, and
 * field-list declarations are also grouped per label. The last steps go through a runtime that
 * holds such a catalog and replaces it on install.
 */
#include "engine/indexes/secondary_index_catalog.h"

#include <gtest/gtest.h>

namespace velstrand {
namespace secondary_index_catalog_test {

SecondaryIndexManifestEntry entry(uint64_t id, SecondaryIndexTarget target,
                                  SecondaryIndexKind kind) {
  // Ready with no last error, so the tests differ only in ID, target and kind.
  return {id, std::move(target), kind, SecondaryIndexState::Ready, std::nullopt};
}

TEST(SecondaryIndexCatalog, SingleFieldListIsTheSameIndexAsTheProperty) {
  auto prop = entry(1, SecondaryIndexTarget::node_property(3, "age"), SecondaryIndexKind::Equality);
  auto one_field = entry(2, SecondaryIndexTarget::node_field_index(
                                3, {SecondaryIndexFieldManifest::property("age")}),
                         SecondaryIndexKind::Equality);
  std::vector<SecondaryIndexManifestEntry> same{prop, one_field};
  auto dup = load_index_declarations(same);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), EngineErrorKind::ManifestError);
  // The message names the field-list form, which is the second entry: the one that met an identity
  // already taken.
  EXPECT_TRUE(dup.error().message().starts_with(
      "duplicate secondary index declaration loaded from manifest: NodeFieldIndex"))
      << dup.error().message();

  // Changing only the kind ends the clash, since Equality and Range over the same field are
  // separate identities.
  one_field.kind = SecondaryIndexKind::Range;
  std::vector<SecondaryIndexManifestEntry> kinds{prop, one_field};
  auto ok = load_index_declarations(kinds);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->by_identity.size(), 2u);
  EXPECT_EQ(ok->node_field_range.at(3).size(), 1u);
}

TEST(SecondaryIndexCatalog, FieldListBucketsAscendByIndexId) {
  using F = SecondaryIndexFieldManifest;
  // Listed as 9 then 4, so a bucket kept in manifest order would fail the checks below.
  std::vector<SecondaryIndexManifestEntry> entries{
      entry(9, SecondaryIndexTarget::edge_field_index(2, {F::property("a"), F::property("b")}),
            SecondaryIndexKind::Equality),
      entry(4, SecondaryIndexTarget::edge_field_index(2, {F::property("b")}),
            SecondaryIndexKind::Equality),
      entry(7, SecondaryIndexTarget::edge_property(2, "w"), SecondaryIndexKind::Range),
  };
  auto c = load_index_declarations(entries);
  ASSERT_TRUE(c);
  const auto& bucket = c->edge_field_equality.at(2);
  ASSERT_EQ(bucket.size(), 2u);
  EXPECT_EQ(bucket[0].index_id, 4u);
  EXPECT_EQ(bucket[1].index_id, 9u);
  EXPECT_EQ(find_property_index_declaration(*c, true, 2, "w", SecondaryIndexKind::Range)->index_id,
            7u);
  // A lookup must match on kind and on node or edge side as well as label and property.
  EXPECT_FALSE(find_property_index_declaration(*c, true, 2, "w", SecondaryIndexKind::Equality));
  EXPECT_FALSE(find_property_index_declaration(*c, false, 2, "w", SecondaryIndexKind::Range));

  SecondaryIndexRuntime rt;
  ASSERT_TRUE(rt.install(entries));
  std::vector<SecondaryIndexManifestEntry> invalid{
      entry(1, SecondaryIndexTarget::node_property(1, ""), SecondaryIndexKind::Equality)};
  // The runtime already holds three declarations, so a partly applied install would show in the
  // count.
  EXPECT_FALSE(rt.install(invalid));
  EXPECT_EQ(rt.snapshot_declarations().size(), 3u);  // a failed install changes nothing
}

}  // namespace secondary_index_catalog_test
}  // namespace velstrand
