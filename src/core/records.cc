// NodeRecord and EdgeRecord: one stored version of a node or an edge, with the
// dense and sparse vector forms and their checks.
#include "core/records.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velstrand {

Result<void> check_node_key_length(std::string_view key) {
  // Counts bytes, not characters: 30,000 three-byte characters make 90,000 bytes and fail, while a
  // key of exactly 65,535 bytes passes. An empty key passes too, and the encoding is not examined
  // here.
  if (key.size() > kMaxNodeKeyBytes) {
    return Err(EngineError::invalid_operation(fmt::format(
        "node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, key.size())));
  }
  return {};
}

Result<void> validate_dense_vector_config(const DenseVectorConfig& c) {
  if (c.dimension == 0) return Err(EngineError::invalid_operation("dense vector dimension must be > 0"));
  if (c.hnsw.m == 0) return Err(EngineError::invalid_operation("dense HNSW m must be > 0"));
  // With m at least 1, the comparison below would also reject 0; testing it first gives the
  // plainer message.
  if (c.hnsw.ef_construction == 0) {
    return Err(EngineError::invalid_operation("dense HNSW ef_construction must be > 0"));
  }
  if (c.hnsw.ef_construction < c.hnsw.m) {
    return Err(EngineError::invalid_operation(fmt::format(
        "dense HNSW ef_construction ({}) must be >= m ({})", c.hnsw.ef_construction, c.hnsw.m)));
  }
  return {};
}

Result<void> validate_dense_vector(std::span<const float> values, const DenseVectorConfig& c) {
  // The configuration is checked first, so dimension 0 is an error and an empty vector cannot pass
  // by matching it.
  VS_TRY(validate_dense_vector_config(c));
  if (values.size() != c.dimension) {
    return Err(EngineError::invalid_operation(fmt::format(
        "dense vector length {} does not match configured dimension {}", values.size(), c.dimension)));
  }
  for (float v : values) {
    if (!std::isfinite(v)) {
      return Err(EngineError::invalid_operation("dense vector contains NaN or infinite value"));
    }
  }
  return {};
}

namespace {

Result<void> check_sparse_weight_finite(float w) {
  if (!std::isfinite(w)) {
    return Err(EngineError::invalid_operation("sparse vector contains NaN or infinite value"));
  }
  return {};
}

}  // namespace

// Checks, sorts, merges and then drops zeros. For example (7, 0.5), (2, 1), (7, 0.25), (4, 0)
// becomes (2, 1), (7, 0.75).
Result<std::optional<SparseVector>> normalize_sparse_vector(SparseVector pairs) {
  if (pairs.empty()) return std::optional<SparseVector>();
  for (const auto& [dim, w] : pairs) {
    // Finiteness comes before the sign test because NaN < 0 is false and would slip through;
    // negative infinity is therefore reported as non-finite.
    VS_TRY(check_sparse_weight_finite(w));
    if (w < 0.0f) return Err(EngineError::invalid_operation("sparse vector weights must be non-negative"));
  }
  // Stable, so weights of one dimension are added in the order given; float addition rounds, and
  // another order could change the sum.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SparseVector out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    // Equal dimensions are adjacent after the sort, so comparing with the last output entry finds
    // every duplicate.
    if (!out.empty() && out.back().first == p.first) {
      out.back().second += p.second;
    } else {
      out.push_back(p);
    }
  }
  // Also removes -0.0, which passes the sign test above.
  std::erase_if(out, [](const auto& p) { return p.second == 0.0f; });
  if (out.empty()) return std::optional<SparseVector>();
  // Finite weights can still add up to infinity: two of 3e38 exceed the largest float, so the sums
  // are checked again.
  for (const auto& p : out) VS_TRY(check_sparse_weight_finite(p.second));
  return std::optional<SparseVector>(std::move(out));
}

SchemaViolationEntry make_node_schema_violation(const NodeRecord& node, LabelId label,
                                                const std::string* label_name,
                                                const std::string& path, std::string expected,
                                                std::string actual) {
  // A null label_name is not an error: the text then gives the token alone, as "id 3" instead of
  // "'name' (id 3)".
  std::string label_text = label_name != nullptr ? fmt::format("'{}' (id {})", *label_name, label)
                                                 : fmt::format("id {}", label);
  return SchemaViolationEntry{
      path, fmt::format("schema violation: node id {} label {} path {} expected {}; actual {}",
                        node.id, label_text, path, expected, actual)};
}

SchemaViolationEntry make_node_label_violation(const NodeRecord& node, LabelId rule_label,
                                               const std::string* rule_label_name,
                                               const std::string& path, std::string expected) {
  // The actual side lists the node's label tokens, not their names, as in "labels [3, 7]".
  std::string actual = fmt::format("labels [{}]", fmt::join(node.labels.span(), ", "));
  return make_node_schema_violation(node, rule_label, rule_label_name, path, std::move(expected),
                                    std::move(actual));
}

}  // namespace velstrand
