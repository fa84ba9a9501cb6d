// Finding, reading and checking the database manifest.
//
// A database directory holds up to three manifest files, tried in this
// order: manifest.current (the published one), manifest.tmp (a publication
// under way, or one whose final rename did not happen) and manifest.prev
// (the one published before current). A file that is missing is passed
// over; a file that does not decode is passed over with a warning on
// standard error; a file that decodes but fails normalisation or validation
// stops the selection with that error (it is never silently replaced by an
// older state); a stat error other than ENOENT, an open or read error, or
// text that is not UTF-8, stops it with an IoError. When files exist but
// none decodes, the selection fails with ManifestError "corrupt manifest at
// {path}: {reader error}" for the first of them. Nothing here changes
// anything on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manifest/manifest_state.h"
#include "util/env.h"

namespace velstrand {

enum class ManifestCandidate : uint8_t { Current = 0, Tmp = 1, Prev = 2 };

// "manifest.current", "manifest.tmp", "manifest.prev".
std::string_view manifest_candidate_file(ManifestCandidate candidate);

struct LoadedManifest {
  ManifestState state;
  // Normalisation changed the state: the file no longer equals it.
  bool changed = false;
};

// One candidate file: none when it is absent (ENOENT) or does not decode (the latter
// after the warning "warning: corrupt manifest at {path}: {reader error}"),
// the normalised and validated state, or the error that stops a selection.
Result<std::optional<LoadedManifest>> read_manifest_file(Env& env, const std::string& path);
// The same without the warning, for callers that only ask whether a file
// would be selected.
Result<std::optional<LoadedManifest>> read_manifest_file_quietly(Env& env,
                                                                 const std::string& path);

struct ManifestSelection {
  ManifestCandidate candidate = ManifestCandidate::Current;
  ManifestState state;
  bool changed = false;
  // A newer candidate file was present but did not decode, so `state` may
  // be older than the last state published: segments or WAL generations on
  // disk that it does not list may still be needed by the newer one.
  bool fell_back = false;
};

// The selection over the three candidates; none when all three are absent.
Result<std::optional<ManifestSelection>> select_manifest(Env& env, const std::string& db_dir);

// The plain selection used by every read-modify-write: just the state.
Result<std::optional<ManifestState>> load_manifest(Env& env, const std::string& db_dir);

// Schema catalogue version 0 (only without entries) raised to 1,
// next_schema_id recomputed as one above the largest schema id, label rules
// sorted and deduplicated and dropped when all their lists are empty.
// Returns whether anything changed.
Result<bool> normalize_schema_manifest(ManifestState& state);

// The invariants the engine relies on: label-token schema version, both
// token maps, the schema entries, the secondary-index declarations, the
// pending flush epochs against the active WAL generation and the segment
// entries. ManifestError on the first fault (the index field-list
// check reports its own InvalidOperation).
Result<void> validate_manifest_state(const ManifestState& state);

// `subject` is "node label" or "edge label".
Result<void> validate_label_token_map(std::string_view subject, const LabelTokenMap& tokens,
                                      uint32_t next_id);

}  // namespace velstrand
