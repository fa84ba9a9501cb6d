// How label tokens reach a ManifestState: a full copy of the registry, a
// merge bounded by WAL generation, and the recording of tokens newly
// allocated by a handler that writes the manifest itself; and the registry
// built from a loaded manifest.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/labels/label_registry.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

using NewLabelTokens = std::span<const std::pair<std::string, LabelId>>;

// Replaces the manifest's token maps and next ids with the registry's.
// A token that one of the manifest's schema entries references is kept
// even when the registry lacks it (and its name and id are free there), so
// a copy never leaves a stored schema naming an unknown label. `tokens`
// must be read-locked by the caller.
void copy_label_tokens_into_manifest(const LabelTokens& tokens, ManifestState& manifest);
// The same, taking the registry's read lock.
void sync_label_tokens_into_manifest(const LabelTokenRegistry& registry, ManifestState& manifest);

// Adds to the manifest only tokens whose ensure-label record lies in a WAL
// generation at or below `generation_limit` (none: no token is added);
// tokens the manifest already holds with the same id stay. Takes the
// registry's read lock.
void merge_label_tokens_into_manifest(ManifestState& manifest, const LabelTokenRegistry& registry,
                                      std::optional<uint64_t> generation_limit);

// Records a handler's new tokens in the manifest it is about to write;
// ManifestError on a conflict (the manifest copy must then be abandoned).
Result<void> register_new_label_tokens(ManifestState& manifest, NewLabelTokens node_tokens,
                                       NewLabelTokens edge_tokens);

// The registry of a loaded manifest; a token conflict is CorruptWal.
Result<LabelTokens> load_label_tokens_from_manifest(const ManifestState& manifest);

}  // namespace velstrand
