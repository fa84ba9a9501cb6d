/*
 * Fixes the order in which indexes are listed: node rows before edge rows, then label, field list,
 * kind and id. One hand-ordered table drives both parts of the test, first the comparison of
 * neighbours and then a full sort.
 */
#include "index/index_listing_order.h"

#include <gtest/gtest.h>

namespace velstrand {
namespace {

IndexListingRow row(bool edge, std::string label, std::vector<SecondaryIndexFieldManifest> fields,
                    SecondaryIndexKind kind, uint64_t id) {
  return IndexListingRow{.edge = edge, .label = std::move(label), .fields = std::move(fields),
                         .kind = kind, .index_id = id};
}

TEST(IndexListingOrder, SortsByTargetLabelFieldsKindThenId) {
  using F = SecondaryIndexFieldManifest;
  const auto eq = SecondaryIndexKind::Equality;
  const auto range = SecondaryIndexKind::Range;
  // Already in listing order; each row must sort strictly before the next.
  const std::vector<IndexListingRow> ordered = {
      row(false, "a", {F::property("x")}, range, 9),
      row(false, "a", {F::property("x"), F::property("y")}, eq, 1),  // longer list after its prefix
      row(false, "a", {F::property("xa")}, eq, 2),                    // name bytes, prefix first
      row(false, "a", {F::node_metadata(NodeMetadataField::CreatedAt)}, eq, 3),  // property first
      row(false, "a", {F::node_metadata(NodeMetadataField::Weight)}, eq, 4),
      row(false, "a", {F::node_metadata(NodeMetadataField::Weight)}, eq, 5),     // then id
      row(false, "a", {F::node_metadata(NodeMetadataField::Weight)}, range, 0),  // equality first
      row(false, "b", {F::property("a")}, eq, 6),
      row(true, "a", {F::property("a")}, eq, 7),  // nodes before edges
      row(true, "a", {F::edge_metadata(EdgeMetadataField::From)}, eq, 8),
  };
  // Checking both directions proves a strict order; a comparison that treated two neighbours as
  // equal would fail the first check.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(index_listing_row_less(ordered[i], ordered[i + 1])) << i;
    EXPECT_FALSE(index_listing_row_less(ordered[i + 1], ordered[i])) << i;
  }
  EXPECT_FALSE(index_listing_row_less(ordered[0], ordered[0]));

  // Swapping two rows of the reversed list, ids 7 and 3, keeps the input from being a plain
  // reversal.
  std::vector<IndexListingRow> shuffled(ordered.rbegin(), ordered.rend());
  std::swap(shuffled[1], shuffled[6]);
  sort_index_listing_rows(shuffled);
  for (size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(shuffled[i].index_id, ordered[i].index_id) << i;
}

}  // namespace
}  // namespace velstrand
