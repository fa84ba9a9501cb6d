// NodeRecord and EdgeRecord: one stored version of a node or an edge, with
// the dense and sparse vector forms and their checks.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "util/result.h"

namespace velstrand {

inline constexpr size_t kMaxNodeKeyBytes = 65535;
inline constexpr int64_t kValidToOpenEnded = std::numeric_limits<int64_t>::max();

using DenseVector = std::vector<float>;
// Canonical form: dimension ids strictly ascending, weights finite and > 0.
using SparseVector = std::vector<std::pair<uint32_t, float>>;

// The fields of a node version besides its properties and vectors, one list
// for every form of it: `Labels` holds the labels (tokens in a record and an
// encoded upsert, names in a view) and `Key` the key (owned, or borrowed
// from an upsert's operation bytes).
template <typename Labels, typename Key>
struct NodeHead {
  NodeId id = 0;
  Labels labels;
  Key key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 1.0f;
};

// The fields of a node version, one list for the record and its view.
template <typename Labels>
struct NodeFields : NodeHead<Labels, std::string> {
  PropMap props;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct NodeRecord : NodeFields<NodeLabelSet> {
  // Sequence of the write that stored this version in a memtable; no stored
  // form carries it and every decoder sets it to 0.
  EngineSeq write_seq = 0;
};

// The fields of an edge version that every form of it builds on, through
// EdgeMeta below (the record, the memtable's stored version, an encoded
// upsert, a query's row, a view), so that one form passes them to another
// as one assignment. Alone it is what the degree accounting reads of a
// version (EdgeDegreeState). A form that adds properties hides the
// comparison, which would look at these fields only.
struct EdgeLink {
  NodeId from_id = 0;
  NodeId to_id = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  float weight = 1.0f;
  bool operator==(const EdgeLink&) const = default;
};

// An edge version without its creation time and its properties: what a
// metadata read answers. The label comes first so that it fills the room
// EdgeLink leaves after `weight`.
struct EdgeMeta : EdgeLink {
  LabelId label_id = 0;
  EdgeId id = 0;
  bool operator==(const EdgeMeta&) const = default;
  // These fields of any form, to copy them from another: `row.meta() = r`.
  EdgeMeta& meta() { return *this; }
};

struct EdgeRecord : EdgeMeta {
  int64_t created_at = 0;
  PropMap props;
  EngineSeq write_seq = 0;
  bool operator==(const EdgeRecord&) const = delete;
};

enum class DenseMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

struct HnswConfig {
  uint16_t m = 16;
  uint16_t ef_construction = 200;
  bool operator==(const HnswConfig&) const = default;
};

struct DenseVectorConfig {
  uint32_t dimension = 0;
  DenseMetric metric = DenseMetric::Cosine;
  HnswConfig hnsw;
  bool operator==(const DenseVectorConfig&) const = default;
};

// InvalidOperation "node key must be at most {} UTF-8 bytes, got {}" for a
// key longer than kMaxNodeKeyBytes.
Result<void> check_node_key_length(std::string_view key);

Result<void> validate_dense_vector_config(const DenseVectorConfig& config);
Result<void> validate_dense_vector(std::span<const float> values, const DenseVectorConfig& config);

// Brings a user's sparse vector into canonical form; nothing when it is
// empty or nothing is left after merging.
Result<std::optional<SparseVector>> normalize_sparse_vector(SparseVector pairs);

// What a node or edge schema check reports for one broken rule.
struct SchemaViolationEntry {
  std::string path;
  std::string message;
};

SchemaViolationEntry make_node_schema_violation(const NodeRecord& node, LabelId label,
                                                const std::string* label_name,
                                                const std::string& path, std::string expected,
                                                std::string actual);
SchemaViolationEntry make_node_label_violation(const NodeRecord& node, LabelId rule_label,
                                               const std::string* rule_label_name,
                                               const std::string& path, std::string expected);

}  // namespace velstrand
