// Finding, reading and checking the database manifest.
#include "manifest/manifest_load.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "manifest/manifest_json.h"
#include "util/bytes.h"

namespace velstrand {

namespace {

// Outcomes that let a selection go on or finish. Failures that must stop it are not listed here,
// because they travel as the error of the surrounding Result.
enum class ReadStatus : uint8_t { Absent, Corrupt, Loaded };

// `loaded` means something only when `status` is Loaded. The default Absent lets an untouched
// object stand for a missing file.
struct CandidateRead {
  ReadStatus status = ReadStatus::Absent;
  LoadedManifest loaded;
  std::string decode_error;  // set when Corrupt
};

// Only a failed decode becomes Corrupt, which the selection may pass over. An error from the read,
// the UTF-8 check, normalisation or validation leaves through Err and ends the selection, so no
// older candidate is tried after it.
Result<CandidateRead> read_candidate(Env& env, const std::string& path, bool warn) {
  CandidateRead out;
  // Only a file that is not there is absent. Any other failure to look at
  // it (EIO, no permission) stops the selection: passing over a
  // manifest.current that exists but could not be read would bring back an
  // older state and republish it.
  if (auto st = env.stat(path); !st) {
    if (is_not_found(st.error())) return out;
    return Err(st.error());
  }
  Bytes bytes = VS_TRY(read_whole_file(env, path));
  // A view into `bytes`, which therefore has to stay alive until decoding is finished.
  std::string_view text = as_text(bytes);
  // Checked ahead of the decoder so that such a file counts as a read error and stops the
  // selection, instead of being passed over as Corrupt.
  if (!is_valid_utf8(text)) return Err(EngineError::io_message(IoOp::Read, path, "stream did not contain valid UTF-8"));
  auto decoded = decode_manifest_json(text);
  if (!decoded) {
    if (warn) {
      fmt::print(stderr, "warning: corrupt manifest at {}: {}\n", path, decoded.error().to_string());
      std::fflush(stderr);
    }
    out.status = ReadStatus::Corrupt;
    out.decode_error = decoded.error().to_string();
    return out;
  }
  out.loaded.state = std::move(*decoded);
  // Runs before validation, so the schema entries are checked in their normalised form, with a
  // version 0 catalogue already raised.
  out.loaded.changed = VS_TRY(normalize_schema_manifest(out.loaded.state));
  VS_TRY(validate_manifest_state(out.loaded.state));
  out.status = ReadStatus::Loaded;
  return out;
}

// Absent and Corrupt both become an empty optional, and `decode_error` is dropped. A caller that
// has to tell the two apart must use the CandidateRead itself.
Result<std::optional<LoadedManifest>> as_optional(CandidateRead r) {
  if (r.status != ReadStatus::Loaded) return std::optional<LoadedManifest>();
  return std::optional<LoadedManifest>(std::move(r.loaded));
}

// Works on any rule type with these three lists and edits it in place. An absent rule stays
// absent; all_of [3, 1, 3] becomes [1, 3] and returns true.
template <typename Rule>
bool normalize_label_rule(std::optional<Rule>& rule) {
  if (!rule) return false;
  bool changed = false;
  for (auto* list : {&rule->all_of, &rule->any_of, &rule->none_of}) {
    auto before = list->size();
    // Sorting has to come first because std::unique drops only neighbouring equals. Both tests are
    // needed to notice a change: [2, 1] keeps its size but was unsorted, while [1, 1, 2] was
    // sorted and shrinks from 3 to 2.
    bool sorted = std::is_sorted(list->begin(), list->end());
    if (!sorted) std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    if (!sorted || list->size() != before) changed = true;
  }
  // A rule that is present but has three empty lists counts as changed even though no list was
  // touched, since the optional itself goes from set to empty.
  if (rule->all_of.empty() && rule->any_of.empty() && rule->none_of.empty()) {
    rule.reset();
    changed = true;
  }
  return changed;
}

// The identity of a declaration: side, label, kind and ordered field list,
// a single-property target counting as the one-field list of that property.
std::string declaration_key(const SecondaryIndexManifestEntry& e) {
  // The bytes only serve for equality. A node target with label 7 starts with 0, then 7 as four
  // little-endian bytes, then the kind; each field follows in list order, so the same fields in
  // another order give another key.
  Bytes key;
  key.push_back(e.target.is_edge() ? 1 : 0);
  put_le<uint32_t>(key, e.target.label_id);
  key.push_back(static_cast<uint8_t>(e.kind));
  for (const auto& f : index_target_fields(e.target)) {
    key.push_back(static_cast<uint8_t>(f.kind));
    switch (f.kind) {
      case SecondaryIndexFieldKind::Property:
        // The length goes in front of the property bytes so that the end of one field cannot be
        // confused with the start of the next, which could make different field lists compare
        // equal.
        put_le<uint64_t>(key, f.key.size());
        put_bytes(key, f.key);
        break;
      case SecondaryIndexFieldKind::NodeMetadata: key.push_back(static_cast<uint8_t>(f.node_field)); break;
      case SecondaryIndexFieldKind::EdgeMetadata: key.push_back(static_cast<uint8_t>(f.edge_field)); break;
    }
  }
  return std::string(as_text(key));
}

// The map is keyed by name, so finding an id takes a linear scan over its values.
bool has_token_id(const LabelTokenMap& tokens, LabelId id) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const auto& kv) { return kv.second == id; });
}

// Index ids share one set across node and edge targets. The target itself is checked before its
// label is looked up and before its fields go into a declaration key.
Result<void> validate_secondary_indexes(const ManifestState& s) {
  absl::flat_hash_set<uint64_t> ids;
  absl::flat_hash_set<std::string> declarations;
  for (const auto& e : s.secondary_indexes) {
    if (!ids.insert(e.index_id).second) {
      return Err(EngineError::manifest(
          fmt::format("duplicate secondary index id {} in manifest", e.index_id)));
    }
    VS_TRY(validate_index_target(e.target));
    // Node and edge labels are numbered in separate maps, so the same label_id can exist in one
    // and be missing from the other; the target's side decides which map counts.
    if (e.target.is_edge()) {
      if (!has_token_id(s.edge_label_tokens, e.target.label_id)) {
        return Err(EngineError::manifest(
            fmt::format("secondary index {} references missing edge-label label_id {}", e.index_id,
                        e.target.label_id)));
      }
    } else if (!has_token_id(s.node_label_tokens, e.target.label_id)) {
      return Err(EngineError::manifest(fmt::format(
          "secondary index {} references missing node label label_id {}", e.index_id,
          e.target.label_id)));
    }
    // index_id is not part of the key, so the same declaration listed under two different ids is
    // caught here although the id check above let it through.
    if (!declarations.insert(declaration_key(e)).second) {
      return Err(EngineError::manifest(fmt::format("duplicate secondary index declaration for {}",
                                                   secondary_index_target_debug(e.target))));
    }
  }
  return {};
}

// Every pending epoch is a generation that a freeze retired: the freeze
// numbers the epoch after that generation and makes a newer one active, so
// each epoch and each generation is listed once and lies below the active
// generation. Open replays the generations in that order and the flush of
// an epoch deletes its file; a state outside these rules would replay a
// generation twice, in the wrong order, or delete a file that still takes
// writes.
Result<void> validate_flush_epochs(const ManifestState& s) {
  const uint64_t active = s.active_wal_generation_id;
  absl::flat_hash_set<uint64_t> epochs;
  // Remembers which epoch claimed a generation first, so the message can name both epochs; emplace
  // leaves that first entry in place.
  absl::flat_hash_map<uint64_t, uint64_t> epoch_of_generation;
  for (const FlushEpochMeta& e : s.pending_flush_epochs) {
    if (!epochs.insert(e.epoch_id).second) {
      return Err(EngineError::manifest(
          fmt::format("duplicate pending flush epoch {} in manifest", e.epoch_id)));
    }
    auto [it, inserted] = epoch_of_generation.emplace(e.wal_generation_id, e.epoch_id);
    if (!inserted) {
      return Err(EngineError::manifest(
          fmt::format("pending flush epochs {} and {} both name WAL generation {}", it->second,
                      e.epoch_id, e.wal_generation_id)));
    }
    if (e.wal_generation_id == active) {
      return Err(EngineError::manifest(fmt::format(
          "pending flush epoch {} names WAL generation {}, which is active_wal_generation_id",
          e.epoch_id, e.wal_generation_id)));
    }
    // Equality of the generation was handled just above, so only the epoch needs >=. With active
    // 5, epoch 4 of generation 3 passes and epoch 5 of generation 3 fails. With active 0, no
    // pending epoch can pass.
    if (e.wal_generation_id > active || e.epoch_id >= active) {
      return Err(EngineError::manifest(fmt::format(
          "pending flush epoch {} of WAL generation {} is not older than "
          "active_wal_generation_id {}",
          e.epoch_id, e.wal_generation_id, active)));
    }
  }
  return {};
}

}  // namespace

std::string_view manifest_candidate_file(ManifestCandidate candidate) {
  switch (candidate) {
    case ManifestCandidate::Current: return kManifestCurrentFile;
    case ManifestCandidate::Tmp: return kManifestTmpFile;
    case ManifestCandidate::Prev: return kManifestPrevFile;
  }
  // Reached only by a value outside the enumerators, as each of them returns inside the switch.
  return kManifestCurrentFile;
}

Result<std::optional<LoadedManifest>> read_manifest_file(Env& env, const std::string& path) {
  return as_optional(VS_TRY(read_candidate(env, path, true)));
}

Result<std::optional<LoadedManifest>> read_manifest_file_quietly(Env& env,
                                                                 const std::string& path) {
  return as_optional(VS_TRY(read_candidate(env, path, false)));
}

Result<std::optional<ManifestSelection>> select_manifest(Env& env, const std::string& db_dir) {
  bool skipped_corrupt = false;
  std::optional<EngineError> first_corrupt;
  // The order is the preference: the first candidate that loads wins, and later ones are not read,
  // so damage in them goes unnoticed here.
  for (auto c : {ManifestCandidate::Current, ManifestCandidate::Tmp, ManifestCandidate::Prev}) {
    const std::string path = join_path(db_dir, std::string(manifest_candidate_file(c)));
    auto r = VS_TRY(read_candidate(env, path, true));
    if (r.status == ReadStatus::Corrupt) {
      skipped_corrupt = true;
      // A torn manifest.tmp is a publication that never finished: the state
      // before it is in manifest.current or manifest.prev, or there was none.
      if (!first_corrupt && c != ManifestCandidate::Tmp) {
        first_corrupt = EngineError::manifest(fmt::format("corrupt manifest at {}: {}", path, r.decode_error));
      }
    }
    if (r.status != ReadStatus::Loaded) continue;
    ManifestSelection sel;
    sel.candidate = c;
    sel.state = std::move(r.loaded.state);
    sel.changed = r.loaded.changed;
    // True only for damage met before the chosen file. A missing manifest.current followed by a
    // loadable manifest.tmp leaves it false; a corrupt manifest.tmp before a loaded manifest.prev
    // sets it.
    sel.fell_back = skipped_corrupt;
    return std::optional<ManifestSelection>(std::move(sel));
  }
  // Manifest files that exist but none decodes: the database is damaged, not
  // missing, and must not be taken for a new one.
  if (first_corrupt) return Err(*first_corrupt);
  // Also the result when a manifest.tmp that does not decode is the only file present, since that
  // one never sets first_corrupt.
  return std::optional<ManifestSelection>();
}

// Drops `candidate`, `changed` and `fell_back`, so the caller cannot see that the state was
// normalised or came from an older file.
Result<std::optional<ManifestState>> load_manifest(Env& env, const std::string& db_dir) {
  auto sel = VS_TRY(select_manifest(env, db_dir));
  if (!sel) return std::optional<ManifestState>();
  return std::optional<ManifestState>(std::move(sel->state));
}

// Errors are returned before anything in `s` is modified: a version 0 catalogue that gets raised
// has no entries, so the overflow check below cannot fail for it.
Result<bool> normalize_schema_manifest(ManifestState& s) {
  bool changed = false;
  if (s.schema_catalog_version == 0) {
    if (!s.node_schemas.empty() || !s.edge_schemas.empty()) {
      return Err(EngineError::manifest(
          "invalid schema manifest: schema_catalog_version 0 cannot contain schema entries"));
    }
    s.schema_catalog_version = kSchemaCatalogVersion;
    changed = true;
  } else if (s.schema_catalog_version != kSchemaCatalogVersion) {
    return Err(EngineError::manifest(fmt::format(
        "invalid schema manifest: unsupported schema catalog version {}", s.schema_catalog_version)));
  }

  // Node and edge schemas draw on one id sequence. Largest ids 2 and 5 give a next_schema_id of 6,
  // also when the file said 9; without entries it is 1.
  uint64_t max_id = 0;
  for (const auto& e : s.node_schemas) max_id = std::max(max_id, e.schema_id);
  for (const auto& e : s.edge_schemas) max_id = std::max(max_id, e.schema_id);
  // The unsigned addition below would wrap to 0 and hand out ids from the start again.
  if (max_id == UINT64_MAX) {
    return Err(EngineError::manifest("invalid schema manifest: next_schema_id would overflow"));
  }
  // Always recomputed from the entries, in either direction.
  if (s.next_schema_id != max_id + 1) {
    s.next_schema_id = max_id + 1;
    changed = true;
  }

  // The |= evaluates its right side every time. Writing changed || normalize_label_rule(...) would
  // skip the remaining rules after the first change.
  for (auto& e : s.node_schemas) changed |= normalize_label_rule(e.label_constraints);
  for (auto& e : s.edge_schemas) {
    changed |= normalize_label_rule(e.from);
    changed |= normalize_label_rule(e.to);
  }
  return changed;
}

Result<void> validate_label_token_map(std::string_view subject, const LabelTokenMap& tokens,
                                      uint32_t next_id) {
  // Holds views of the names inside `tokens`, which stays unmodified for the whole call.
  absl::flat_hash_map<LabelId, std::string_view> owner;
  LabelId max_id = 0;
  for (const auto& [name, id] : tokens) {
    if (auto ok = validate_label_token_name(name); !ok) {
      return Err(EngineError::manifest(fmt::format("{} token name '{}' is invalid: {}", subject,
                                                   name, ok.error().to_string())));
    }
    if (id == 0) {
      return Err(EngineError::manifest(
          fmt::format("{} token '{}' uses reserved label_id 0", subject, name)));
    }
    auto [it, inserted] = owner.emplace(id, name);
    if (!inserted) {
      return Err(EngineError::manifest(
          label_id_conflict_message(subject, id, it->second, name)));
    }
    max_id = std::max(max_id, id);
  }
  // Gaps between ids are allowed. Ids 1 and 4 need a next id of at least 5, and an empty map still
  // needs at least 1, because max_id starts at the reserved 0.
  if (next_id <= max_id) {
    return Err(EngineError::manifest(fmt::format(
        "{} next token id {} must be greater than max assigned id {}", subject, next_id, max_id)));
  }
  return {};
}

// Stops at the first fault. The token maps are checked before the secondary indexes, which look
// their labels up in them.
Result<void> validate_manifest_state(const ManifestState& s) {
  if (s.label_token_schema_version == 0) {
    return Err(EngineError::manifest(
        "database manifest is missing label token schema; recreate the database"));
  }
  if (s.label_token_schema_version != kLabelTokenSchemaVersion) {
    return Err(EngineError::manifest(fmt::format(
        "unsupported label token schema version: expected {}, got {}", kLabelTokenSchemaVersion,
        s.label_token_schema_version)));
  }
  VS_TRY(validate_label_token_map("node label", s.node_label_tokens, s.next_node_label_id));
  VS_TRY(validate_label_token_map("edge label", s.edge_label_tokens, s.next_edge_label_id));
  VS_TRY(validate_schema_manifest_entries(s));
  VS_TRY(validate_secondary_indexes(s));
  VS_TRY(validate_flush_epochs(s));
  static constexpr std::array<uint8_t, 32> kZeroId{};
  for (const auto& seg : s.segments) {
    // One unsupported entry rejects the whole manifest; the segment is not skipped.
    if (seg.segment_format_version != kSegmentFormatVersion || seg.segment_data_id == kZeroId) {
      return Err(EngineError::manifest(fmt::format(
          "unsupported segment manifest entry for segment {}; rebuild the database", seg.id)));
    }
  }
  return {};
}

}  // namespace velstrand
