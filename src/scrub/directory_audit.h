// The audit of a database directory named by its path, without opening the
// database: the manifest selected as start-up would select it, the segments
// it references, the WAL generations it still needs, the segment
// directories and WAL files it does not reference, and whether the selected
// manifest changed while the audit ran. Only reads.
#pragma once

#include <span>
#include <string>

#include "manifest/manifest_state.h"
#include "scrub/scrub_report.h"
#include "util/env.h"

namespace velstrand {

// A manifest candidate's raw bytes as a ManifestState, under the rules of
// the manifest's JSON form; every string must be valid UTF-8. ManifestError
// "parse: {reader error}".
Result<ManifestState> decode_manifest_json_for_scrub(std::span<const uint8_t> bytes);

// Fails only when the directory cannot be audited at all: DatabaseNotFound
// for a path that does not exist, InvalidOperation for one that is not a
// directory, IoError when its status cannot be read, it cannot be listed or
// the CPU pool's workers cannot start.
Result<DatabaseScrubReport> scrub_database_path(Env& env, const std::string& path,
                                                const ScrubPathOptions& options);

// The name as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velstrand
