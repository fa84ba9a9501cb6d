// Label names, node label-name lists and NodeLabelSet.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velstrand {

using NodeId = uint64_t;
using EdgeId = uint64_t;
using LabelId = uint32_t;
using EngineSeq = uint64_t;

inline constexpr size_t kMaxLabelNameBytes = 255;
inline constexpr size_t kMaxNodeLabels = 10;

// The label tokens of one node: 1..10 tokens strictly ascending, none 0;
// unused slots hold 0. A small inline value.
struct NodeLabelSet {
  std::array<LabelId, kMaxNodeLabels> ids{};
  uint8_t len = 0;

  std::span<const LabelId> span() const { return {ids.data(), len}; }
  const LabelId* begin() const { return ids.data(); }
  const LabelId* end() const { return ids.data() + len; }
  size_t size() const { return len; }
  bool operator==(const NodeLabelSet& o) const {
    return len == o.len && std::equal(ids.begin(), ids.begin() + len, o.ids.begin());
  }
};

Result<void> validate_label_token_name(std::string_view name);

// Engine side: returns the names in input order.
Result<std::vector<std::string_view>> validate_node_label_names(
    std::span<const std::string> names);
// Binding side: the same checks, nothing returned.
Result<void> validate_node_label_name_list(std::span<const std::string> names);

Result<NodeLabelSet> node_label_set_from_ids(std::span<const LabelId> ids);
Result<NodeLabelSet> node_label_set_from_id_vec(std::vector<LabelId> ids);
// Builds a set from `ids`, skipping every token equal to `removed`.
Result<NodeLabelSet> node_label_set_from_iter(std::span<const LabelId> ids, LabelId removed);
// For tokens from stored data that must already be ascending (at most ten;
// the caller refuses larger counts).
Result<NodeLabelSet> build_node_label_set(std::span<const LabelId> ascending_ids);

bool node_label_set_contains(const NodeLabelSet& set, LabelId id);

// "NodeLabelSet([1, 2])"
std::string node_label_set_debug(const NodeLabelSet& set);

// Texts shared by the label-token registry and the manifest's token lists;
// `space` is "node label" or "edge-label".
std::string label_token_id_zero_message(std::string_view space);
std::string label_id_conflict_message(std::string_view space, LabelId id, std::string_view first,
                                      std::string_view second);

}  // namespace velstrand
