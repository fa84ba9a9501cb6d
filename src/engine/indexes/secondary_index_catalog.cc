// The secondary-index catalogue.
#include "engine/indexes/secondary_index_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "manifest/manifest_json.h"

namespace velstrand {

namespace {

// Turns manifest entries into a catalogue and hands out copies of what was loaded. Loading
// validates each target, files the entry under its identity key, then files it again by edge flag,
// kind and label: property targets by property key, field lists in buckets that are sorted once
// every entry is in. The runtime builds a whole catalogue before it takes a lock and then swaps
// the pointer, so readers hold an immutable object.
SecondaryIndexCatalog::PropertyMap& property_map(SecondaryIndexCatalog& c, bool edge,
                                                 SecondaryIndexKind kind) {
  bool eq = kind == SecondaryIndexKind::Equality;
  if (edge) return eq ? c.edge_property_equality : c.edge_property_range;
  return eq ? c.node_property_equality : c.node_property_range;
}

// The cast only reuses the choice made above: nothing is written through it, and the caller gets a
// const reference back.
const SecondaryIndexCatalog::PropertyMap& property_map(const SecondaryIndexCatalog& c, bool edge,
                                                       SecondaryIndexKind kind) {
  return property_map(const_cast<SecondaryIndexCatalog&>(c), edge, kind);
}

SecondaryIndexCatalog::FieldListMap& field_map(SecondaryIndexCatalog& c, bool edge,
                                               SecondaryIndexKind kind) {
  bool eq = kind == SecondaryIndexKind::Equality;
  if (edge) return eq ? c.edge_field_equality : c.edge_field_range;
  return eq ? c.node_field_equality : c.node_field_range;
}

void sort_bucket(std::vector<SecondaryIndexManifestEntry>& bucket) {
  std::stable_sort(bucket.begin(), bucket.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
}

}  // namespace

std::string index_identity_key(const SecondaryIndexManifestEntry& entry) {
  // Length-prefixed pieces, so no two identities share a key.
  std::string key;
  key.push_back(entry.target.is_edge() ? 'e' : 'n');
  key.append(fmt::format("{}:{}:", entry.target.label_id, static_cast<int>(entry.kind)));
  // The size before each name keeps field boundaries apart: if the field kind prints as 0, fields
  // "a" and "b" give "01:a01:b", while one field "ab" gives "02:ab".
  for (const SecondaryIndexFieldManifest& f : index_target_fields(entry.target)) {
    std::string_view name = f.name();
    key.append(fmt::format("{}{}:", static_cast<int>(f.kind), name.size()));
    key.append(name);
  }
  return key;
}

Result<SecondaryIndexCatalog> load_index_declarations(
    std::span<const SecondaryIndexManifestEntry> entries) {
  SecondaryIndexCatalog c;
  for (const SecondaryIndexManifestEntry& e : entries) {
    VS_TRY(validate_index_target(e.target));
    // Must come before the entry is filed by target: a repeated identity stops here, so the
    // assignment into the property map below does not overwrite an earlier declaration.
    auto [it, inserted] = c.by_identity.try_emplace(index_identity_key(e), e);
    if (!inserted) {
      return Err(EngineError::manifest(
          fmt::format("duplicate secondary index declaration loaded from manifest: {}",
                      secondary_index_target_debug(e.target))));
    }
    bool edge = e.target.is_edge();
    if (e.target.is_property()) {
      property_map(c, edge, e.kind)[e.target.label_id][e.target.prop_key] = e;
    } else {
      field_map(c, edge, e.kind)[e.target.label_id].push_back(e);
    }
  }
  // Entries were appended in input order, so the buckets are ordered only now. Property maps need
  // no such pass, as they hold one entry per key.
  for (auto* m : {&c.node_field_equality, &c.node_field_range, &c.edge_field_equality,
                  &c.edge_field_range}) {
    for (auto& [label, bucket] : *m) sort_bucket(bucket);
  }
  return c;
}

std::optional<SecondaryIndexManifestEntry> find_property_index_declaration(
    const SecondaryIndexCatalog& catalog, bool edge, LabelId label_id, std::string_view prop_key,
    SecondaryIndexKind kind) {
  const auto& by_label = property_map(catalog, edge, kind);
  auto l = by_label.find(label_id);
  if (l == by_label.end()) return std::nullopt;
  // Looks the key up by view, without building a std::string.
  auto p = l->second.find(absl::string_view(prop_key.data(), prop_key.size()));
  if (p == l->second.end()) return std::nullopt;
  return clone_secondary_index_entry(p->second);
}

std::vector<SecondaryIndexManifestEntry> clone_index_declarations(
    std::span<const SecondaryIndexManifestEntry> entries) {
  std::vector<SecondaryIndexManifestEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(clone_secondary_index_entry(e));
  return out;
}

Result<void> SecondaryIndexRuntime::install(std::span<const SecondaryIndexManifestEntry> entries) {
  auto catalog = std::make_shared<const SecondaryIndexCatalog>(VS_TRY(load_index_declarations(entries)));
  {
    // This lock is released before the list lock is taken, so the two are not nested; catalogue
    // and list therefore change in two steps.
    std::unique_lock lock(catalog_mu_);
    catalog_ = std::move(catalog);
  }
  // Cloned before locking, so that the exclusive hold covers only a move.
  auto list = clone_index_declarations(entries);
  std::unique_lock lock(list_mu_);
  declarations_ = std::move(list);
  return {};
}

std::vector<SecondaryIndexManifestEntry> SecondaryIndexRuntime::snapshot_declarations() const {
  std::shared_lock lock(list_mu_);
  return clone_index_declarations(declarations_);
}

std::shared_ptr<const SecondaryIndexCatalog> SecondaryIndexRuntime::catalog() const {
  std::shared_lock lock(catalog_mu_);
  // The returned pointer keeps its catalogue alive even after a later install replaces it.
  return catalog_;
}

}  // namespace velstrand
