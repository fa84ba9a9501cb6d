// Publishing the manifest, and the read-modify-write through which every
// change of it starts.
//
// Publication (write_manifest): the whole document is encoded in memory,
// written to manifest.tmp and fsynced; then manifest.current (if any) is
// rotated to manifest.prev, manifest.tmp renamed to manifest.current, and
// the directory fsynced. A crash at any point leaves a selectable state:
//
//   interrupted                          selected at the next load
//   before the tmp file is synced        old current
//   after prev was removed               old current (tmp complete)
//   after current became prev            tmp: the new state
//   after tmp became current             new current (or an earlier row if
//                                        the renames were not yet durable)
//
// One more case needs care: when manifest.current is missing and
// manifest.tmp holds the newest state (a rename that failed or was cut
// short), truncating manifest.tmp would leave only the older prev. So a
// publication first moves such a loadable tmp to current, then proceeds.
//
// Callers hold the engine's manifest mutex from the load to the end of the
// write; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manifest/manifest_load.h"
#include "manifest/manifest_state.h"
#include "util/env.h"

namespace velstrand {

// Does not change or check `state`. IoError from the file system, a failure
// to look at a manifest file included (only ENOENT counts as absent);
// ManifestError "serialize: {}" when the state cannot be encoded (a string
// that is not valid UTF-8), before any file is touched.
Result<void> write_manifest(Env& env, const std::string& db_dir, const ManifestState& state);

// write_manifest in two halves, so that the tmp file's fsync can run beside
// whatever the publication must wait for (the freeze's WAL sync) while
// nothing is published yet. stage_manifest encodes the state (the same
// ManifestError before any file is touched), moves a pending tmp into place
// and, with `write_tmp_now` and a manifest.current on disk, writes and fsyncs
// manifest.tmp. publish_staged_manifest writes the tmp file if that was left
// to it, makes the renames, calls `before_dir_sync` (which may rename other
// entries of the directory, made durable with the same fsync), then fsyncs
// the directory. discard_staged_manifest removes a staged tmp file (best
// effort) when the publication is given up. The caller holds the manifest
// mutex from the stage to the publication or the discard.
struct StagedManifest {
  std::string text;
  bool tmp_written = false;
};
Result<StagedManifest> stage_manifest(Env& env, const std::string& db_dir,
                                      const ManifestState& state, bool write_tmp_now);
Result<void> publish_staged_manifest(Env& env, const std::string& db_dir,
                                     const StagedManifest& staged,
                                     const std::function<void()>& before_dir_sync);
void discard_staged_manifest(Env& env, const std::string& db_dir, const StagedManifest& staged);

// After a selection at open: makes the selected state the published
// manifest.current. A changed current, a changed tmp and any prev are
// published again with write_manifest; an unchanged tmp is renamed to
// manifest.current and the directory fsynced.
Result<void> settle_selected_manifest(Env& env, const std::string& db_dir,
                                      const ManifestSelection& selection);

// The engine's counters as the loaders raise the manifest to them; each is
// read once by the caller.
struct ManifestEngineCounters {
  uint64_t next_wal_generation_id = 0;
  uint64_t active_wal_generation_id = 0;
  NodeId next_node_id = 0;
  EdgeId next_edge_id = 0;
  EngineSeq next_engine_seq = 0;
};

// The engine's merge of its label-token registry into a state, given the
// WAL generation limit (none: no limit).
using LabelTokenMerge = std::function<void(ManifestState&, std::optional<uint64_t>)>;
// The engine's copy of its registry's token maps and next ids into a state.
using LabelTokenSync = std::function<void(ManifestState&)>;

// The merge limit: the active generation minus one; none for generation 0.
std::optional<uint64_t> label_token_merge_limit(uint64_t active_wal_generation_id);

// load_manifest ("manifest missing" when none loads), WAL generation ids
// raised to the engine's, label tokens merged.
Result<ManifestState> load_manifest_for_update(Env& env, const std::string& db_dir,
                                               const ManifestEngineCounters& counters,
                                               const LabelTokenMerge& merge_label_tokens);

// The same, but the registry's token maps are copied in whole (the memtable
// freeze and the last step of close).
Result<ManifestState> load_manifest_for_freeze(Env& env, const std::string& db_dir,
                                               const ManifestEngineCounters& counters,
                                               const LabelTokenSync& sync_label_tokens);

// Raises the node, edge and sequence counters to the engine's (never
// lowers them) and merges label tokens again.
void refresh_manifest_from_engine(ManifestState& state, const ManifestEngineCounters& counters,
                                  const LabelTokenMerge& merge_label_tokens);

// The exclusive lock an open engine holds on its directory for its whole
// life. A second open of the same directory, from this or another process,
// fails with InvalidOperation "database directory {} is already open" and
// must then touch nothing.
Result<std::unique_ptr<DirLock>> lock_database_dir(Env& env, const std::string& db_dir);

}  // namespace velstrand
