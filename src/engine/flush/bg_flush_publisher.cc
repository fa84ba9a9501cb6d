// The flush publisher thread. Per output: open the new segment and check
// its degree sidecar; under the manifest mutex load the manifest, list the
// segment, drop the epoch's FrozenPendingFlush entry, raise the counters,
// merge label tokens, demote the indexes the segment does not cover and
// write it; install the index runtime; then delete the epoch's WAL file
// (unless the written manifest still needs it), refresh the reader's
// sidecar availability and send Published.
//
// Once the manifest listing the segment is written the flush is published:
// nothing after that step fails it. A failed write_manifest is followed by
// a reload, and a manifest that lists the segment without the epoch counts
// as written (the rename may have landed before the error); a failed index
// runtime installation is printed and repeated by the coordinator when it
// applies the event.
#include <cstdio>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "engine/flush/bg_flush.h"
#include "engine/labels/label_manifest.h"
#include "segment/read/source_list_segment.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "util/memory_retry.h"
#include "wal/wal_writer.h"

namespace velstrand {

namespace {

struct PublishFailure {
  BgFlushStage stage;
  std::string message;
  bool out_of_memory = false;
};

bool lists_segment(const ManifestState& m, uint64_t id) {
  for (const SegmentInfo& s : m.segments) {
    if (s.id == id) return true;
  }
  return false;
}

bool has_pending_epoch(const ManifestState& m, uint64_t epoch, uint64_t wal) {
  for (const FlushEpochMeta& e : m.pending_flush_epochs) {
    if (e.epoch_id == epoch && e.wal_generation_id == wal &&
        e.state == FlushEpochState::FrozenPendingFlush) {
      return true;
    }
  }
  return false;
}

uint64_t raised(uint64_t manifest_value, uint64_t engine_value) {
  return std::max(manifest_value, engine_value);
}

struct Demoted {
  std::vector<uint64_t> equality, range;
  // The written manifest still needs the epoch's WAL generation (it names
  // it active, or another epoch lists it): its file stays.
  bool wal_still_needed = false;
};

// Steps 5 to 14 of a publication: the manifest update under its mutex.
std::variant<Demoted, PublishFailure> update_manifest(const BgFlushPublisherContext& c,
                                                      const BgFlushOutput& out) {
  auto manifest_failure = [](const EngineError& e) {
    return PublishFailure{BgFlushStage::PublishManifest, e.to_string(), e.is(EngineErrorKind::OutOfMemory)};
  };
  std::lock_guard lock(*c.manifest_mutex);
  run_bg_flush_test_hook("publish");
  Result<std::optional<ManifestState>> loaded = load_manifest(*c.env, c.db_path);
  if (!loaded) return manifest_failure(loaded.error());
  if (!*loaded) return manifest_failure(EngineError::manifest("manifest missing"));
  ManifestState m = std::move(**loaded);

  if (!lists_segment(m, out.segment_info.id)) m.segments.push_back(out.segment_info);
  auto pending = std::find_if(m.pending_flush_epochs.begin(), m.pending_flush_epochs.end(),
                              [&](const FlushEpochMeta& e) {
                                return e.epoch_id == out.epoch_id &&
                                       e.wal_generation_id == out.wal_generation_id &&
                                       e.state == FlushEpochState::FrozenPendingFlush;
                              });
  if (pending == m.pending_flush_epochs.end()) {
    return manifest_failure(EngineError::invalid_operation(
        fmt::format("missing FrozenPendingFlush epoch {} wal {} during publish", out.epoch_id,
                    out.wal_generation_id)));
  }
  m.pending_flush_epochs.erase(pending);
  m.next_node_id = raised(m.next_node_id, c.counters.next_node_id->load());
  m.next_edge_id = raised(m.next_edge_id, c.counters.next_edge_id->load());
  const uint64_t applied = c.counters.applied_seq->load();
  m.next_engine_seq = raised(m.next_engine_seq, applied == UINT64_MAX ? applied : applied + 1);
  merge_label_tokens_into_manifest(m, *c.labels,
                                   label_token_merge_limit(m.active_wal_generation_id));
  Demoted demoted;
  demoted.equality = demote_uncovered_equality_indexes(m.secondary_indexes,
                                                       out.covered_equality_index_ids);
  demoted.range = demote_uncovered_range_indexes(m.secondary_indexes, out.covered_range_index_ids);
  demoted.wal_still_needed = manifest_needs_wal_generation(m, out.wal_generation_id);

  if (Result<void> written = write_manifest(*c.env, c.db_path, m); !written) {
    Result<std::optional<ManifestState>> again = load_manifest(*c.env, c.db_path);
    const bool landed = again && *again && lists_segment(**again, out.segment_info.id) &&
                        !has_pending_epoch(**again, out.epoch_id, out.wal_generation_id);
    if (!landed) return manifest_failure(written.error());
  }
  // Where the runtime cannot be installed here, the coordinator's
  // application of the event installs it again.
  (void)c.indexes->install(m.secondary_indexes);
  return demoted;
}

// One publication; the event to send.
BgFlushEvent publish_one(const BgFlushPublisherContext& c, BgFlushOutput out) {
  auto failed = [&](PublishFailure f) -> BgFlushEvent {
    return BgFlushFailed{std::move(f.message), out.epoch_id, out.wal_generation_id, f.stage, f.out_of_memory};
  };
  Result<SegmentReaderHandle> reader = open_segment(*c.env, out.final_dir, out.segment_info,
                                                    out.dense_vector, out.declarations, {.written = true});
  if (!reader) {
    return failed({BgFlushStage::PublishOpenReader,
                   fmt::format("failed to open segment {}: {}", out.segment_info.id,
                               reader.error().to_string()),
                   reader.error().is(EngineErrorKind::OutOfMemory)});
  }
  Result<const SegmentReadSource*> source = segment_read_source(**reader);
  if (!source || (*source)->degree_sidecar() == nullptr) {
    return failed({BgFlushStage::PublishOpenReader,
                   fmt::format("segment {} degree sidecar is missing or invalid",
                               out.segment_info.id)});
  }
  std::variant<Demoted, PublishFailure> updated = update_manifest(c, out);
  if (auto* f = std::get_if<PublishFailure>(&updated)) return failed(std::move(*f));
  Demoted& demoted = std::get<Demoted>(updated);

  if (!demoted.wal_still_needed) {
    (void)remove_wal_generation_file(*c.env, c.db_path, out.wal_generation_id);
  }
  for (const SecondaryIndexManifestEntry& d : c.indexes->snapshot_declarations()) {
    (*reader)->refresh_sidecar_availability(d);
  }
  return BgFlushPublished{std::move(*reader), std::move(demoted.equality),
                          std::move(demoted.range), out.epoch_id, out.wal_generation_id,
                          out.segment_info};
}

std::vector<uint64_t> demote_uncovered(std::vector<SecondaryIndexManifestEntry>& entries,
                                       SecondaryIndexKind kind, const std::set<uint64_t>& covered) {
  std::set<uint64_t> ids;
  for (SecondaryIndexManifestEntry& e : entries) {
    if (e.kind != kind || e.state == SecondaryIndexState::Failed || covered.contains(e.index_id)) {
      continue;
    }
    e.state = SecondaryIndexState::Building;
    e.last_error.reset();
    ids.insert(e.index_id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace

std::vector<uint64_t> demote_uncovered_equality_indexes(
    std::vector<SecondaryIndexManifestEntry>& entries, const std::set<uint64_t>& covered) {
  return demote_uncovered(entries, SecondaryIndexKind::Equality, covered);
}

std::vector<uint64_t> demote_uncovered_range_indexes(
    std::vector<SecondaryIndexManifestEntry>& entries, const std::set<uint64_t>& covered) {
  return demote_uncovered(entries, SecondaryIndexKind::Range, covered);
}

void bg_flush_publisher_loop(std::shared_ptr<FlushChannel<BgFlushOutput>> outputs,
                             std::shared_ptr<BgFlushShared> shared,
                             BgFlushPublisherContext context) {
  for (;;) {
    std::optional<BgFlushOutput> out = outputs->receive();
    if (!out || shared->stop_requested.load()) break;
    const uint64_t epoch = out->epoch_id, wal = out->wal_generation_id;
    BgFlushEvent event;
    // What the publication threw, kept without allocating: the failure is
    // made after the handler, once what it held is given back.
    ThrownText thrown;
    bool ran_out = false;
    try {
      event = publish_one(context, std::move(*out));
    } catch (const std::bad_alloc&) {
      thrown.set("std::bad_alloc");
      ran_out = true;
    } catch (const std::exception& e) {
      thrown.set(e.what());
    } catch (...) {
      thrown.set("unknown exception");
    }
    // Where even the failure cannot be made or sent, the thread stops with
    // it noted for the coordinator, which a flush waits for.
    if (thrown && !retry_while_out_of_memory([&] {
          event = BgFlushFailed{fmt::format("flush publisher failed: {}", thrown.text()), epoch, wal,
                                BgFlushStage::PublishManifest, ran_out};
        })) {
      note_unreported_bg_flush_failure(*shared, epoch, wal, BgFlushStage::PublishManifest);
      break;
    }
    const bool failed = std::holds_alternative<BgFlushFailed>(event);
    if (!retry_while_out_of_memory([&] { send_bg_flush_event(*shared, std::move(event)); })) {
      note_unreported_bg_flush_failure(*shared, epoch, wal, BgFlushStage::PublishManifest);
      break;
    }
    if (failed) {
      shared->stop_requested.store(true);
      break;
    }
  }
  outputs->drop_receiver();
  shared->events->drop_sender();
  shared->threads_running.fetch_sub(1);
  signal_bg_flush_change(*shared);
}

}  // namespace velstrand
