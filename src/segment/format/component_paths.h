// Names of component files inside a segment directory: the relative-path
// rule every External handle must pass, the generation-suffixed and
// temporary names used when a published segment's files are rewritten, and
// two small helpers shared by every segment writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/env.h"

namespace velstrand {

// ManifestError unless `path` is a plain relative path of names below the
// segment directory: not empty, no trailing separator, no backslash, no
// control character, not absolute, no leading "." and no ".." part. Empty
// and interior "." parts are tolerated ("a//b.dat", "a/./b.dat").
Result<void> validate_component_relative_path(std::string_view path);

// "secondary_indexes/node_prop_eq_7.dat", 5 ->
// "secondary_indexes/node_prop_eq_7.g0000000000000005.dat"; "name", 1 ->
// "name.g0000000000000001".
std::string generation_file_name(std::string_view path, uint64_t generation);

// ".{stem}.refresh_tmp.{pid}.{counter}.g{generation:016}.dat" beside `path`.
// Never returns the same name twice within a process.
std::string refresh_temp_file_name(std::string_view path, uint64_t generation);

// Makes renames and creations inside `dir` durable.
Result<void> fsync_directory(Env& env, const std::string& dir);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch, the
// largest i64 on overflow.
int64_t now_unix_ms();

}  // namespace velstrand
