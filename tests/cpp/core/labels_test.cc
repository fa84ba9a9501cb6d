/*
 * Pins the limits, the order of checks and the exact error texts for label names, label ID sets,
 * dense and sparse vectors, and schema violations. Many inputs break two rules at once, so the
 * expected message fixes which check runs first. Reordering checks in the validators therefore
 * fails these tests even when the same inputs are still refused.
 */
#include "core/labels.h"

#include <cmath>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/records.h"

namespace velstrand {
namespace labels_test {

// Success becomes the empty string, so an empty message in a case table means the name is
// accepted.
std::string err(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(LabelName, Rules) {
  struct Case {
    std::string name;
    std::string message;
  };
  // Length is checked before whitespace: a space and 255 letters make 256 bytes and report the
  // length. Whitespace is checked before control characters, so a leading tab reports whitespace
  // and an inner one a control character. U+00A0 is refused at the end but accepted inside. The
  // explicit length 3 keeps the NUL in the string.
  const Case cases[] = {
      {"Person", ""},
      {std::string(255, 'a'), ""},
      {" " + std::string(255, 'a'), "label token name must be at most 255 UTF-8 bytes, got 256"},
      {"", "label token name must not be empty"},
      {"   ", "label token name must not contain leading or trailing whitespace"},
      {"\tx", "label token name must not contain leading or trailing whitespace"},
      {"x\xc2\xa0", "label token name must not contain leading or trailing whitespace"},
      {"a\tb", "label token name must not contain ASCII control characters or NUL"},
      {std::string("a\0b", 3), "label token name must not contain ASCII control characters or NUL"},
      {"a\xc2\xa0" "b", ""},
      {"a\xc2\x85" "b", ""},
      {"a\x7f", "label token name must not contain ASCII control characters or NUL"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(validate_label_token_name(c.name)), c.message) << c.name;
}

TEST(LabelNameList, OrderOfChecks) {
  // Eleven names with an empty last one are both too many and badly named; the name error must
  // win. Once the last is "l10", the count is the error left.
  std::vector<std::string> eleven(10, "x");
  for (int i = 0; i < 10; ++i) eleven[i] = fmt::format("l{}", i);
  eleven.push_back("");
  EXPECT_EQ(validate_node_label_names(eleven).error().message(), "label token name must not be empty");
  eleven.back() = "l10";
  EXPECT_EQ(validate_node_label_names(eleven).error().message(),
            "node label set must contain at most 10 labels");
  // Both names repeat; the one reported is 'a', whose second copy comes first.
  std::vector<std::string> dup = {"a", "b", "a", "b"};
  EXPECT_EQ(validate_node_label_names(dup).error().message(),
            "node label set contains duplicate label 'a'");
  std::vector<std::string> none;
  EXPECT_EQ(validate_node_label_name_list(none).error().message(),
            "node label set must contain at least one label");
  std::vector<std::string> ok = {"b", "a"};
  auto names = validate_node_label_names(ok);
  ASSERT_TRUE(names);
  // Names keep the caller's order, whereas ID sets are sorted.
  EXPECT_EQ((*names)[0], "b");
}

TEST(NodeLabelSet, FromIds) {
  std::vector<LabelId> dup = {7, 3, 7};
  EXPECT_EQ(node_label_set_from_ids(dup).error().message(),
            "node label set contains duplicate label ID 7");
  std::vector<LabelId> zero = {5, 0};
  EXPECT_EQ(node_label_set_from_ids(zero).error().message(), "node label token ID 0 is reserved");
  std::vector<LabelId> ids = {9, 2, 5};
  auto set = node_label_set_from_id_vec(ids);
  ASSERT_TRUE(set);
  // {9, 2, 5} is stored as 2, 5, 9, and the slot past len holds 0, the ID refused above as
  // reserved.
  EXPECT_EQ(set->len, 3);
  EXPECT_EQ(set->ids[0], 2u);
  EXPECT_EQ(set->ids[2], 9u);
  EXPECT_EQ(set->ids[3], 0u);
  EXPECT_TRUE(node_label_set_contains(*set, 5));
  EXPECT_FALSE(node_label_set_contains(*set, 4));
  EXPECT_EQ(node_label_set_debug(*set), "NodeLabelSet([2, 5, 9])");
  std::vector<LabelId> four = {4};
  // The list is not empty, but its one ID equals the second argument, and the result is the
  // empty-set error.
  EXPECT_EQ(node_label_set_from_iter(four, 4).error().message(),
            "node label set must contain at least one label");
  // This builder refuses unsorted IDs instead of sorting them.
  std::vector<LabelId> unsorted = {3, 2};
  EXPECT_EQ(build_node_label_set(unsorted).error().message(),
            "node label IDs must be sorted ascending and unique");
}

TEST(DenseVector, Checks) {
  DenseVectorConfig c{4, DenseMetric::Cosine, {16, 16}};
  EXPECT_TRUE(validate_dense_vector_config(c));
  c.hnsw.ef_construction = 15;
  EXPECT_EQ(validate_dense_vector_config(c).error().message(),
            "dense HNSW ef_construction (15) must be >= m (16)");
  // Dimension 0 and ef_construction 0 below m 1 are both wrong; the dimension is reported.
  DenseVectorConfig z{0, DenseMetric::Cosine, {0, 1}};
  EXPECT_EQ(validate_dense_vector_config(z).error().message(), "dense vector dimension must be > 0");
  c.hnsw.ef_construction = 200;
  std::vector<float> inf = {1, 2, 3, INFINITY};
  EXPECT_EQ(validate_dense_vector(inf, c).error().message(),
            "dense vector contains NaN or infinite value");
  // The length is checked before the values, so a single NaN reports its length.
  std::vector<float> short_nan = {NAN};
  EXPECT_EQ(validate_dense_vector(short_nan, c).error().message(),
            "dense vector length 1 does not match configured dimension 4");
}

TEST(SparseVector, Normalise) {
  // The two weights for 5 add up to 3.0, the zero weight for 9 is dropped, and the result is
  // sorted by index.
  auto r = normalize_sparse_vector({{5, 1.0f}, {2, 0.5f}, {5, 2.0f}, {9, 0.0f}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  SparseVector want = {{2, 0.5f}, {5, 3.0f}};
  EXPECT_EQ(**r, want);
  // No entries, or none but zeros, is a success holding no vector, not an error.
  EXPECT_FALSE(normalize_sparse_vector({})->has_value());
  EXPECT_FALSE(normalize_sparse_vector({{1, 0.0f}})->has_value());
  EXPECT_EQ(normalize_sparse_vector({{1, -1.0f}, {2, NAN}}).error().message(),
            "sparse vector weights must be non-negative");
  // Each weight is finite as a float, but their sum of 6e38 overflows to infinity, so sums need
  // the check too.
  EXPECT_EQ(normalize_sparse_vector({{1, 3e38f}, {1, 3e38f}}).error().message(),
            "sparse vector contains NaN or infinite value");
}

TEST(SchemaViolation, Texts) {
  NodeRecord n;
  n.id = 12;
  n.labels = *node_label_set_from_ids(std::vector<LabelId>{3, 7});
  // With no label name the text gives the bare ID; with one, below, it gives both.
  auto v = make_node_schema_violation(n, 3, nullptr, "props.age", "int", "string");
  EXPECT_EQ(v.message,
            "schema violation: node id 12 label id 3 path props.age expected int; actual string");
  std::string name = "Person";
  auto l = make_node_label_violation(n, 3, &name, "labels", "label Admin");
  EXPECT_EQ(l.message,
            "schema violation: node id 12 label 'Person' (id 3) path labels expected label Admin; "
            "actual labels [3, 7]");
}

}  // namespace labels_test
}  // namespace velstrand
