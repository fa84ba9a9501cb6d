// The label catalogue of a published view.
#include "engine/view/label_catalog.h"

#include <algorithm>
#include <mutex>

namespace velstrand {

namespace {
constexpr LabelId kDenseMaxId = 999999;
}  // namespace

LabelIdTable::LabelIdTable(const std::map<LabelId, std::string>& by_id) {
  LabelId largest = by_id.empty() ? 0 : by_id.rbegin()->first;
  // Keeps the vector from growing far beyond the label count: with 10 labels the bound is 144, so
  // a largest id of 143 is stored densely and 144 is hashed. An empty map takes the dense form
  // with one null slot.
  uint64_t bound = 8 * static_cast<uint64_t>(by_id.size()) + 64;
  if (largest <= kDenseMaxId && largest < bound) {
    // Ids that no label uses keep a null pointer in their slot, which find() hands back as "no
    // name".
    Dense dense(static_cast<size_t>(largest) + 1);
    for (const auto& [id, name] : by_id) dense[id] = std::make_shared<const std::string>(name);
    table_ = std::move(dense);
  } else {
    Hashed hashed;
    hashed.reserve(by_id.size());
    for (const auto& [id, name] : by_id) hashed.emplace(id, std::make_shared<const std::string>(name));
    table_ = std::move(hashed);
  }
}

// The returned pointer is owned by the table and is valid only while the table lives.
const std::string* LabelIdTable::find(LabelId id) const {
  if (const auto* dense = std::get_if<Dense>(&table_)) {
    if (id >= dense->size()) return nullptr;
    return (*dense)[id].get();
  }
  const auto& hashed = std::get<Hashed>(table_);
  auto it = hashed.find(id);
  return it == hashed.end() ? nullptr : it->second.get();
}

LabelCatalog::LabelCatalog(const LabelTokens& tokens)
    : node_by_id(tokens.node.by_id), edge_by_id(tokens.edge.by_id) {
  node_by_name.reserve(tokens.node.by_name.size());
  for (const auto& [name, id] : tokens.node.by_name) node_by_name.emplace(name, id);
  edge_by_name.reserve(tokens.edge.by_name.size());
  for (const auto& [name, id] : tokens.edge.by_name) edge_by_name.emplace(name, id);
}

std::optional<LabelId> LabelCatalog::node_label_id(std::string_view name) const {
  auto it = node_by_name.find(absl::string_view(name.data(), name.size()));
  if (it == node_by_name.end()) return std::nullopt;
  return it->second;
}

std::optional<LabelId> LabelCatalog::edge_label_id(std::string_view name) const {
  auto it = edge_by_name.find(absl::string_view(name.data(), name.size()));
  if (it == edge_by_name.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const LabelCatalog> snapshot_label_catalog(const LabelTokenRegistry& registry) {
  // Held until the copy is complete, because tokens_locked() gives access to the registry's own
  // tables.
  std::shared_lock lock(registry.mutex());
  return std::make_shared<const LabelCatalog>(registry.tokens_locked());
}

Result<std::optional<LabelId>> lookup_node_label_id(const LabelCatalog& catalog,
                                                    std::string_view name) {
  // A malformed name is an error, while a well-formed name that is not registered is a success
  // holding no id.
  VS_TRY(validate_label_token_name(name));
  return catalog.node_label_id(name);
}

Result<std::optional<LabelId>> lookup_edge_label_id(const LabelCatalog& catalog,
                                                    std::string_view name) {
  VS_TRY(validate_label_token_name(name));
  return catalog.edge_label_id(name);
}

Result<ResolvedEdgeLabelFilter> resolve_edge_label_filter(
    const LabelCatalog& catalog, std::optional<std::span<const std::string>> names) {
  ResolvedEdgeLabelFilter out;
  // Leaves the default kind, All, so an empty list of names filters nothing.
  if (!names || names->empty()) return out;
  std::vector<LabelId> ids;
  for (const std::string& name : *names) {
    std::optional<LabelId> id = VS_TRY(lookup_edge_label_id(catalog, name));
    if (id) {
      ids.push_back(*id);
    } else if (out.warnings.empty()) {
      out.warnings.push_back(UnknownEdgeLabelWarning{name});
    }
  }
  // Kept apart from the empty list above: unknown names must match no edge rather than every edge.
  if (ids.empty()) {
    out.filter.kind = EdgeLabelFilter::Kind::NoneMatch;
    return out;
  }
  // Names may repeat: ids 7, 3, 7 become 3, 7, the ascending distinct form that EdgeLabelFilter
  // promises.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  out.filter.kind = EdgeLabelFilter::Kind::Ids;
  out.filter.ids = std::move(ids);
  return out;
}

}  // namespace velstrand
