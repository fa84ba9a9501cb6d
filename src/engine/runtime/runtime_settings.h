// RuntimeSettings: the settings of one open database as its runtime holds
// them. Coordinator only, like the rest of the runtime.
#pragma once

#include <cstdint>

#include "engine/db_options.h"

namespace velstrand {

// The runtime's copy of the settings the open took from its DbOptions, and
// the one change made to them afterwards: ingest mode turns the automatic
// compaction off until end_ingest gives back the trigger it saved.
class RuntimeSettings {
 public:
  RuntimeSettings() = default;
  explicit RuntimeSettings(const DbOptions& options)
      : memtable_flush_threshold_(options.memtable_flush_threshold),
        memtable_hard_cap_bytes_(options.memtable_hard_cap_bytes),
        max_immutable_memtables_(options.max_immutable_memtables),
        compact_after_n_flushes_(options.compact_after_n_flushes),
        edge_uniqueness_(options.edge_uniqueness) {}

  uint64_t memtable_flush_threshold() const { return memtable_flush_threshold_; }
  uint64_t memtable_hard_cap_bytes() const { return memtable_hard_cap_bytes_; }
  uint64_t max_immutable_memtables() const { return max_immutable_memtables_; }
  // 0: no automatic compaction.
  uint32_t compact_after_n_flushes() const { return compact_after_n_flushes_; }
  bool edge_uniqueness() const { return edge_uniqueness_; }
  bool ingest_mode() const { return ingest_mode_; }
  // The trigger end_ingest restores; meaningful in ingest mode.
  uint32_t saved_compact_after_n_flushes() const { return saved_compact_after_n_flushes_; }

  // Turns the automatic compaction off; the first call of an ingest saves
  // the trigger in force, later ones keep what the first saved.
  void enter_ingest_mode() {
    if (!ingest_mode_) {
      saved_compact_after_n_flushes_ = compact_after_n_flushes_;
      ingest_mode_ = true;
    }
    compact_after_n_flushes_ = 0;
  }
  // Gives back the saved trigger; nothing outside ingest mode.
  void end_ingest_mode() {
    if (!ingest_mode_) return;
    ingest_mode_ = false;
    compact_after_n_flushes_ = saved_compact_after_n_flushes_;
  }

  // For the test seam and the coordinator-less test harness only.
  void set_compact_after_n_flushes(uint32_t n) { compact_after_n_flushes_ = n; }
  void set_memtable_flush_threshold(uint64_t bytes) { memtable_flush_threshold_ = bytes; }
  void set_edge_uniqueness(bool on) { edge_uniqueness_ = on; }

 private:
  uint64_t memtable_flush_threshold_ = kDefaultMemtableFlushThreshold;
  uint64_t memtable_hard_cap_bytes_ = kDefaultMemtableHardCapBytes;
  uint64_t max_immutable_memtables_ = kDefaultMaxImmutableMemtables;
  uint32_t compact_after_n_flushes_ = kDefaultCompactAfterNFlushes;
  uint32_t saved_compact_after_n_flushes_ = 0;
  bool ingest_mode_ = false;
  bool edge_uniqueness_ = false;
};

}  // namespace velstrand
