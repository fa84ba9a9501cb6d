/*
 * Pins the component kind catalogue and the tag conversions around it. Decoding a kind has three
 * outcomes: a kind, an empty value for an unknown tag, or an error when the index id does not fit
 * the kind. The catalogue test walks the kinds by ordinal and fixes two totals and a few
 * contracts, and the last test checks the ranges of requirement, trust and build tags.
 */
#include "segment/format/component_kind.h"

#include <gtest/gtest.h>

namespace velstrand {
namespace component_kind_test {

std::string err(const auto& r) { return r ? "" : r.error().message(); }

TEST(ComponentKind, TagsNameKindsAndIndexIdsAreEnforced) {
  auto first = component_kind_from_tag(1, std::nullopt);
  // Two layers to test: the outer one says that tag and index id agree, the inner one that the tag
  // is known.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->code(), ComponentKindCode::NodeRecords);
  auto last = component_kind_from_tag(38, 5);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, ComponentKind(ComponentKindCode::EdgeCompoundRangeIndex, 5));
  for (uint32_t tag : {0u, 39u, 1000u}) {
    auto none = component_kind_from_tag(tag, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << tag;
  }
  EXPECT_EQ(err(component_kind_from_tag(17, std::nullopt)), "component kind tag 17 requires index_id");
  // An index id of 0 is still an index id, so a kind without one refuses it.
  EXPECT_EQ(err(component_kind_from_tag(1, 0)), "component kind tag 1 does not accept index_id");
  EXPECT_EQ(kind_to_tag(ComponentKindCode::PackedSegmentContainer), 34u);
}

TEST(ComponentKind, IndexIdsMakeDistinctKindsAndShowInText) {
  ComponentKind a(ComponentKindCode::NodePropertyEqualityIndex, 3);
  ComponentKind b(ComponentKindCode::NodePropertyEqualityIndex, 4);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string(), "NodePropertyEqualityIndex { index_id: 3 }");
  // Kinds without an index id ignore one passed by mistake.
  EXPECT_EQ(ComponentKind(ComponentKindCode::KeyIndex, 9), ComponentKind(ComponentKindCode::KeyIndex));
  EXPECT_EQ(ComponentKind(ComponentKindCode::KeyIndex).to_string(), "KeyIndex");
}

TEST(ComponentKind, PackedAndIndexKindsMatchTheCatalogue) {
  int packed = 0;
  int indexed = 0;
  // Kind codes count from 0 while tag 0 is unknown, so a tag must not be cast to a code.
  for (uint32_t o = 0; o < kComponentKindCount; ++o) {
    auto code = static_cast<ComponentKindCode>(o);
    packed += kind_code_is_packed(code);
    indexed += kind_code_has_index_id(code);
    EXPECT_EQ(kind_contract(code).logical_format_version, 1u);
  }
  // A new packed or indexed kind means raising the matching total.
  EXPECT_EQ(packed, 21);
  EXPECT_EQ(indexed, 8);
  const auto& stats = kind_contract(ComponentKindCode::PlannerStats);
  EXPECT_EQ(stats.semantic_name, "flush.planner_stats");
  EXPECT_EQ(stats.requirement, ComponentRequirement::optional(6));
  EXPECT_EQ(trust_class_to_tag(stats.trust_class), 6);
  EXPECT_EQ(stats.file_name, "planner_stats.dat");
  const auto& core = kind_contract(ComponentKindCode::PackedSegmentContainer);
  EXPECT_TRUE(core.requirement.is_required());
  EXPECT_EQ(core.trust_class, TrustClass::AuxiliaryBlob);
  EXPECT_EQ(kind_contract(ComponentKindCode::EdgeWeightIndex).requirement.fallback_tag(), 1);
}

TEST(ComponentKind, RequirementAndTrustTags) {
  struct Case {
    uint8_t req, fallback;
    std::string message;
  };
  // With tags 3 and 9 both bad the requirement is reported, so it is checked first. Fallback 0
  // fits a required and an optional component alike, and 7 is the highest one accepted.
  const Case cases[] = {
      {1, 0, ""},
      {1, 3, "required component must use empty fallback tag"},
      {2, 0, ""},
      {2, 7, ""},
      {2, 8, "unknown component fallback tag 8"},
      {3, 0, "unknown component requirement tag 3"},
      {3, 9, "unknown component requirement tag 3"},
  };
  for (const auto& c : cases) {
    auto r = requirement_from_tags(c.req, c.fallback);
    // The casts print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(err(r), c.message) << int(c.req) << "/" << int(c.fallback);
    if (r) {
      EXPECT_EQ(requirement_to_tags(*r), (RequirementTags{c.req, c.fallback}));
    }
  }
  EXPECT_FALSE(requirement_from_tags(2, 0)->is_required());

  EXPECT_EQ(err(trust_class_from_tag(0)), "unknown component trust class tag 0");
  EXPECT_EQ(err(trust_class_from_tag(9)), "unknown component trust class tag 9");
  EXPECT_EQ(*trust_class_from_tag(8), TrustClass::AuxiliaryBlob);

  // Tag 4 is reserved yet decodes to a value of its own; 0 and 5 are refused.
  EXPECT_EQ(*build_kind_from_tag(4), SegmentBuildKind::Reserved4);
  EXPECT_EQ(err(build_kind_from_tag(0)), "unknown component manifest build kind tag 0");
  EXPECT_EQ(err(build_kind_from_tag(5)), "unknown component manifest build kind tag 5");
}

}  // namespace component_kind_test
}  // namespace velstrand
