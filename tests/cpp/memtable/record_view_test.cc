/*
 * Checks how node and edge records become views in which label ids are replaced by names. Each
 * test fills a small id-to-name map, hands it as the resolver to the conversion along with a
 * record from the fixture helpers, and compares the resulting view or error. No engine is opened,
 * so the records reach the conversion straight from memory.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/record_view.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace record_view_test {

using namespace velstrand::testing;

struct Catalogue {
  std::map<LabelId, std::string> names;
  // A null result says the id has no name, and the conversion turns that into an error. Otherwise
  // the pointer aims into the map, so the catalogue must outlive its use.
  const std::string* operator()(LabelId id) const {
    auto it = names.find(id);
    return it == names.end() ? nullptr : &it->second;
  }
};

TEST(RecordViewTest, NodeLabelsInTokenOrder) {
  // Names run against id order, so sorting the labels by name would give A, B and fail.
  Catalogue cat{{{1, "B"}, {2, "A"}}};
  NodeRecord r = node(5, {1, 2}, "k", 100, PropMap{{"p", PropValue::int64(3)}});
  r.write_seq = 9;
  auto view = node_record_to_view(std::move(r), cat);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->labels, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(view->id, 5u);
  EXPECT_EQ(view->key, "k");
  EXPECT_EQ(view->created_at, 50);
  EXPECT_EQ(view->props.size(), 1u);
  EXPECT_FALSE(view->dense_vector.has_value());
  EXPECT_FALSE(view->sparse_vector.has_value());
}

TEST(RecordViewTest, VectorsPassThrough) {
  Catalogue cat{{{1, "A"}}};
  NodeRecord r = node(5, {1}, "k");
  r.dense_vector = DenseVector{0.25f, -1.0f};
  r.sparse_vector = SparseVector{{3, 0.5f}};
  auto view = node_record_to_view(std::move(r), cat);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->dense_vector, (DenseVector{0.25f, -1.0f}));
  EXPECT_EQ(view->sparse_vector, (SparseVector{{3, 0.5f}}));
}

TEST(RecordViewTest, MissingTokensFail) {
  Catalogue cat{{{1, "A"}}};
  // Label 1 resolves and 4 does not: one unknown id fails the whole view.
  auto nv = node_record_to_view(node(5, {1, 4}, "k"), cat);
  ASSERT_FALSE(nv.has_value());
  EXPECT_EQ(nv.error().kind(), EngineErrorKind::InvalidOperation);
  EXPECT_EQ(nv.error().message(), "node record 5 references missing node label_id 4");

  auto ev = edge_record_to_view(edge(8, 1, 2, 3), cat);
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().message(), "edge record 8 references missing edge-label label_id 3");
}

TEST(RecordViewTest, EdgeView) {
  Catalogue cat{{{3, "KNOWS"}}};
  auto view = edge_record_to_view(edge(8, 1, 2, 3), cat);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->label, "KNOWS");
  EXPECT_EQ(view->from_id, 1u);
  EXPECT_EQ(view->to_id, 2u);
  EXPECT_EQ(view->valid_to, 9223372036854775807);
}

}  // namespace record_view_test
}  // namespace velstrand
