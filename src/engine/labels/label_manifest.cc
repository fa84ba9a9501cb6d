// How label tokens reach a ManifestState.
#include "engine/labels/label_manifest.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace velstrand {

namespace {

// Moves label tokens between the registry and a manifest's two name-to-id maps, keeping each next
// id above the ids present. Copying replaces the maps and then restores tokens that stored schemas
// still reference; merging adds only tokens old enough by WAL generation; recording adds a
// handler's new tokens and rejects conflicts; loading goes the other way and fills a fresh token
// set. Next ids stop at the exhausted value instead of wrapping to 0, and merging and recording
// only ever raise them. The functions that take a registry hold its read lock throughout.
LabelId raised_next(LabelId current, const LabelTokenMap& map) {
  LabelId largest = 0;
  for (const auto& [name, id] : map) largest = std::max(largest, id);
  LabelId want = largest >= kLabelIdExhausted ? kLabelIdExhausted : largest + 1;
  return std::max(current, want);
}

void merge_space(LabelTokenMap& target, const LabelTokenSpace& space,
                 std::optional<uint64_t> limit) {
  for (const auto& [name, id] : space.by_name) {
    auto it = target.find(name);
    if (it != target.end() && it->second == id) continue;
    // Without a limit no token passes this point, so the map stays as it was.
    if (!limit) continue;
    auto g = space.first_wal_generation.find(name);
    // With limit 5, a token first logged in generation 3 is added and one from generation 7 is
    // skipped. A token with no recorded generation is skipped too, since nothing shows that it
    // lies within the limit.
    if (g == space.first_wal_generation.end() || g->second > *limit) continue;
    // Assigns rather than emplaces: a name the manifest holds under another id takes the
    // registry's id.
    target[name] = id;
  }
}

struct RecordTexts {
  const char* name_conflict;  // name, existing id, new id
  const char* space;          // "node label" or "edge-label"
};

// Works entry by entry, so tokens recorded before a failing one remain in `map` when an error is
// returned.
Result<void> record_tokens(LabelTokenMap& map, uint32_t& next, NewLabelTokens tokens,
                           const RecordTexts& texts) {
  for (const auto& [name, id] : tokens) {
    VS_TRY(validate_label_token_name(name));
    if (auto it = map.find(name); it != map.end()) {
      if (it->second != id) {
        return Err(EngineError::manifest(
            fmt::format(fmt::runtime(texts.name_conflict), name, it->second, id)));
      }
      continue;
    }
    // The map is keyed by name, so finding another holder of the id takes a full scan. It also
    // sees tokens added earlier in this call.
    for (const auto& [other, other_id] : map) {
      if (other_id == id) {
        return Err(EngineError::manifest(
            label_id_conflict_message(texts.space, id, other, name)));
      }
    }
    map.emplace(name, id);
    // With next at 5, id 7 raises it to 8 and id 3 leaves it at 5. The largest id value maps to
    // itself, as adding 1 would wrap to 0.
    LabelId want = id >= kLabelIdExhausted ? kLabelIdExhausted : id + 1;
    if (next < want) next = want;
  }
  return {};
}

// Excluded labels count as references too, because the stored rule names them by id just as it
// does the required ones.
void note_rule(std::set<LabelId>& ids, const auto& rule) {
  if (!rule) return;
  ids.insert(rule->all_of.begin(), rule->all_of.end());
  ids.insert(rule->any_of.begin(), rule->any_of.end());
  ids.insert(rule->none_of.begin(), rule->none_of.end());
}

// Puts back the tokens of `before` whose ids are in `referenced` and that
// `space` (the registry's) does not know by name or by id.
void keep_referenced(LabelTokenMap& target, LabelId& next, const LabelTokenMap& before,
                     const std::set<LabelId>& referenced, const LabelTokenSpace& space) {
  for (const auto& [name, id] : before) {
    // The id test keeps one id from ending up under two names, and the name test keeps the
    // registry's id for a name it knows.
    if (!referenced.contains(id) || space.by_id.contains(id) || target.contains(name)) continue;
    target.emplace(name, id);
    LabelId want = id >= kLabelIdExhausted ? kLabelIdExhausted : id + 1;
    if (next < want) next = want;
  }
}

}  // namespace

void copy_label_tokens_into_manifest(const LabelTokens& tokens, ManifestState& manifest) {
  std::set<LabelId> node_refs, edge_refs;
  for (const NodeSchemaManifestEntry& e : manifest.node_schemas) {
    node_refs.insert(e.label_id);
    note_rule(node_refs, e.label_constraints);
  }
  for (const EdgeSchemaManifestEntry& e : manifest.edge_schemas) {
    edge_refs.insert(e.label_id);
    // The endpoint rules of an edge schema speak of node labels, so their ids belong with the node
    // references.
    note_rule(node_refs, e.from);
    note_rule(node_refs, e.to);
  }
  // The old maps must be set aside before they are replaced below, since the referenced tokens are
  // restored from them.
  LabelTokenMap node_before = std::move(manifest.node_label_tokens);
  LabelTokenMap edge_before = std::move(manifest.edge_label_tokens);
  manifest.label_token_schema_version = kLabelTokenSchemaVersion;
  manifest.node_label_tokens = LabelTokenMap(tokens.node.by_name.begin(), tokens.node.by_name.end());
  manifest.edge_label_tokens = LabelTokenMap(tokens.edge.by_name.begin(), tokens.edge.by_name.end());
  manifest.next_node_label_id = tokens.next_node_label_id;
  manifest.next_edge_label_id = tokens.next_edge_label_id;
  // Runs after the next ids are copied, because it may raise them: with a registry next id of 4,
  // keeping a token with id 9 makes the manifest's next id 10.
  keep_referenced(manifest.node_label_tokens, manifest.next_node_label_id, node_before, node_refs,
                  tokens.node);
  keep_referenced(manifest.edge_label_tokens, manifest.next_edge_label_id, edge_before, edge_refs,
                  tokens.edge);
}

void sync_label_tokens_into_manifest(const LabelTokenRegistry& registry, ManifestState& manifest) {
  std::shared_lock lock(registry.mutex());
  copy_label_tokens_into_manifest(registry.tokens_locked(), manifest);
}

void merge_label_tokens_into_manifest(ManifestState& manifest, const LabelTokenRegistry& registry,
                                      std::optional<uint64_t> generation_limit) {
  std::shared_lock lock(registry.mutex());
  const LabelTokens& tokens = registry.tokens_locked();
  manifest.label_token_schema_version = kLabelTokenSchemaVersion;
  merge_space(manifest.node_label_tokens, tokens.node, generation_limit);
  merge_space(manifest.edge_label_tokens, tokens.edge, generation_limit);
  // Comes after both merges, because the new next id is computed from the merged map.
  manifest.next_node_label_id = raised_next(manifest.next_node_label_id, manifest.node_label_tokens);
  manifest.next_edge_label_id = raised_next(manifest.next_edge_label_id, manifest.edge_label_tokens);
}

Result<void> register_new_label_tokens(ManifestState& manifest, NewLabelTokens node_tokens,
                                       NewLabelTokens edge_tokens) {
  VS_TRY(record_tokens(
      manifest.node_label_tokens, manifest.next_node_label_id, node_tokens,
      {"node label token conflict: label '{}' already has label_id {}, not {}",
       "node label"}));
  VS_TRY(record_tokens(
      manifest.edge_label_tokens, manifest.next_edge_label_id, edge_tokens,
      {"edge-label token conflict: edge label '{}' already has label_id {}, not {}",
       "edge-label"}));
  return {};
}

Result<LabelTokens> load_label_tokens_from_manifest(const ManifestState& manifest) {
  LabelTokens tokens;
  for (const auto& [name, id] : manifest.node_label_tokens) {
    // Tokens from a manifest carry no WAL generation. A later bounded merge therefore will not add
    // them to a manifest that lacks them, unless a log record has since supplied a generation.
    VS_TRY(register_node_label_token(tokens, name, id, std::nullopt));
  }
  for (const auto& [name, id] : manifest.edge_label_tokens) {
    VS_TRY(register_edge_label_token(tokens, name, id, std::nullopt));
  }
  // Registration has raised the next ids above the loaded ids, but the stored value may be higher
  // still: with ids up to 3 and a stored next id of 8, the result is 8, not 4.
  tokens.next_node_label_id = std::max(tokens.next_node_label_id, manifest.next_node_label_id);
  tokens.next_edge_label_id = std::max(tokens.next_edge_label_id, manifest.next_edge_label_id);
  return tokens;
}

}  // namespace velstrand
