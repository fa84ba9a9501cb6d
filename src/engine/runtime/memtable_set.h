// MemtableSet: the runtime's memtable generations: the active memtable
// with its degree cache, the frozen ones waiting for (or under) a flush,
// their bytes, and the flushed ones retired until the next view stops
// listing them. Coordinator only (runtime mutex held, or open and close
// with no coordinator); readers reach the memtables through the published
// sources.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "degree/degree_cache.h"
#include "engine/runtime/flush_backlog.h"
#include "engine/runtime/spare_memtable.h"
#include "memtable/memtable.h"
#include "memtable/memtable_shape.h"
#include "util/non_copyable.h"

namespace velstrand {

struct SecondaryIndexManifestEntry;

// One entry of the frozen-memtable list (newest first).
struct ImmutableMemtable {
  MemtableHandle memtable;
  DegreeCache degree_deltas;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  // Set while a flush of this memtable is under way.
  bool in_flight = false;
};

// The bytes of one memtable generation: its memtable (memtable_approx_bytes)
// and its degree cache. The freeze threshold, the hard cap and stats count
// these.
uint64_t generation_bytes(const MemtableHandle& memtable, const DegreeCache& degrees);
uint64_t generation_bytes(const ImmutableMemtable& frozen);
// generation_bytes summed over the frozen list.
uint64_t frozen_generation_bytes(const std::vector<ImmutableMemtable>& frozen);

class MemtableSet : NonCopyable {
 public:
  // The memtable the writes apply to, and its degree cache; the writes
  // change both in place.
  const MemtableHandle& active() const { return active_; }
  DegreeCache& active_degrees() { return active_degrees_; }
  const DegreeCache& active_degrees() const { return active_degrees_; }
  bool active_is_empty() const { return memtable_is_empty(*active_); }
  // generation_bytes of the active memtable and its degree cache; 0 before
  // open made one.
  uint64_t active_bytes() const;

  // Newest first.
  const std::vector<ImmutableMemtable>& frozen() const { return frozen_; }
  // frozen_generation_bytes(frozen()), as last counted: every change of the
  // list counts it again, and so does recount_frozen_bytes.
  uint64_t frozen_bytes() const { return frozen_bytes_; }
  // Nothing in the active memtable and nothing frozen.
  bool all_empty() const { return active_is_empty() && frozen_.empty(); }
  bool any_in_flight() const;
  bool any_waiting() const;
  // The active or a frozen memtable is poisoned (a write that ran out of
  // memory left it half-applied).
  bool any_poisoned() const;
  // The oldest frozen memtable whose flush has not started; null when none.
  const ImmutableMemtable* oldest_waiting() const;
  // The size of the frozen list, kept for the background compaction's
  // thread, which gives way while it is not 0.
  const std::shared_ptr<FlushBacklog>& backlog() const { return backlog_; }

  // --- open ---

  // The active generation (open, replay).
  void start_active(MemtableHandle memtable, DegreeCache degrees);
  // A generation replay rebuilt, newer than those before it.
  void add_replayed(ImmutableMemtable frozen) { add_frozen(std::move(frozen)); }

  // --- freeze and flush ---

  // The active generation, not in flight and with no epoch yet, for the
  // freeze, which lists it; an empty memtable sized like it, which
  // `prepare_fresh` may set up, and a new degree cache take its place.
  // The empty memtable is the spare made ahead when one is ready (given
  // the room the active one's shape asks beyond its own), else one made
  // here.
  template <typename Prepare>
  ImmutableMemtable take_active_for_freeze(Prepare&& prepare_fresh) {
    const MemtableShape shape = memtable_shape(*active_);
    MemtableHandle fresh = spare_.take();
    if (fresh) {
      memtable_reserve_shape(*fresh, shape);
    } else {
      fresh = memtable_of_shape(shape);
    }
    prepare_fresh(*fresh);
    ImmutableMemtable out;
    out.memtable = std::exchange(active_, std::move(fresh));
    out.degree_deltas = std::exchange(active_degrees_, new_degree_cache());
    return out;
  }
  // Once the active generation holds `active_bytes` (its active_bytes())
  // of the `threshold` at which it freezes, past half of it, asks for the
  // spare the freeze will take, shaped like the active memtable grown to
  // the threshold; nothing while one is made or being made.
  void ask_for_spare(uint64_t active_bytes, uint64_t threshold);
  // A frozen generation goes to the front of the list.
  void add_frozen(ImmutableMemtable frozen);
  // The oldest_waiting() memtable's flush was handed to the worker.
  void mark_oldest_waiting_in_flight();
  // No flush runs any more (the worker stopped or failed).
  void clear_in_flight();
  // The flush of `epoch_id` was published: its memtable leaves the list for
  // the retired ones.
  void retire_flushed(uint64_t epoch_id);
  // The retired generations, which the caller frees once no view lists them.
  std::vector<ImmutableMemtable> take_retired() { return std::exchange(retired_, {}); }
  bool has_retired() const { return !retired_.empty(); }

  // --- index declarations ---

  // The active memtable, then each frozen one newest first, learns the
  // declaration and back-fills its postings (memtable_add_index_declaration);
  // the frozen bytes are counted again.
  void add_index_declaration(const SecondaryIndexManifestEntry& decl);
  // The same memtables lose the declaration with all its postings
  // (memtable_remove_index_declaration); the frozen bytes are counted again.
  void remove_index_declaration(uint64_t index_id);
  // The memtables' index postings changed in place (an index statement).
  void recount_frozen_bytes() { frozen_bytes_ = frozen_generation_bytes(frozen_); }

  // For the test seam only: an empty frozen memtable marked in flight at the
  // back of the list, its bytes not counted, as a worker that died mid-flush
  // leaves it.
  void add_orphaned_in_flight(uint64_t epoch_id);

 private:
  MemtableHandle active_;
  DegreeCache active_degrees_;
  std::vector<ImmutableMemtable> frozen_;  // newest first
  uint64_t frozen_bytes_ = 0;
  std::shared_ptr<FlushBacklog> backlog_ = std::make_shared<FlushBacklog>();
  // Frozen memtables whose flush was published, with their degree deltas,
  // until the next view that no longer lists them: then they go to the CPU
  // pool to be freed there. Freeing a memtable's maps and arenas takes
  // milliseconds that the coordinator's next writes would otherwise wait.
  std::vector<ImmutableMemtable> retired_;
  // The next freeze's memtable, made ahead off the coordinator.
  SpareMemtable spare_;
};

}  // namespace velstrand
