// The label catalogue of a published view: an immutable snapshot of the
// label-token registry's four lookup tables, taken by snapshot_label_catalog
// and shared by every read of the view. Reads never touch the registry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/labels.h"
#include "engine/labels/label_registry.h"
#include "util/result.h"

namespace velstrand {

// id → name of one space. Dense (one slot per id from 0 to the largest) when
// the largest id is at most 999999 and below 8 × count + 64, else hashed.
class LabelIdTable {
 public:
  explicit LabelIdTable(const std::map<LabelId, std::string>& by_id);
  // The name of `id`, or null.
  const std::string* find(LabelId id) const;
  bool is_dense() const { return std::holds_alternative<Dense>(table_); }

 private:
  using Dense = std::vector<std::shared_ptr<const std::string>>;
  using Hashed = absl::flat_hash_map<LabelId, std::shared_ptr<const std::string>>;
  std::variant<Dense, Hashed> table_;
};

struct LabelCatalog {
  absl::flat_hash_map<std::string, LabelId> node_by_name;
  absl::flat_hash_map<std::string, LabelId> edge_by_name;
  LabelIdTable node_by_id;
  LabelIdTable edge_by_id;

  explicit LabelCatalog(const LabelTokens& tokens);

  std::optional<LabelId> node_label_id(std::string_view name) const;
  std::optional<LabelId> edge_label_id(std::string_view name) const;
  const std::string* node_label_name(LabelId id) const { return node_by_id.find(id); }
  const std::string* edge_label_name(LabelId id) const { return edge_by_id.find(id); }
};

// Built under the registry's read lock.
std::shared_ptr<const LabelCatalog> snapshot_label_catalog(const LabelTokenRegistry& registry);

// Validates the name (its error is returned), then looks it up.
Result<std::optional<LabelId>> lookup_node_label_id(const LabelCatalog& catalog,
                                                    std::string_view name);
Result<std::optional<LabelId>> lookup_edge_label_id(const LabelCatalog& catalog,
                                                    std::string_view name);

// A plan warning about an edge label name that is not registered.
struct UnknownEdgeLabelWarning {
  std::string label;
  bool operator==(const UnknownEdgeLabelWarning&) const = default;
};

// All: no filtering. Ids: ascending distinct ids. NoneMatch: names were given
// but none is registered, so the operation's result is empty.
struct EdgeLabelFilter {
  enum class Kind : uint8_t { All, Ids, NoneMatch };
  Kind kind = Kind::All;
  std::vector<LabelId> ids;
  bool operator==(const EdgeLabelFilter&) const = default;
};

struct ResolvedEdgeLabelFilter {
  EdgeLabelFilter filter;
  // At most one warning, naming the first unknown label.
  std::vector<UnknownEdgeLabelWarning> warnings;
};

Result<ResolvedEdgeLabelFilter> resolve_edge_label_filter(
    const LabelCatalog& catalog, std::optional<std::span<const std::string>> names);

}  // namespace velstrand
