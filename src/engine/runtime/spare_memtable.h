// SpareMemtable: the memtable the next freeze takes as the new active one,
// made ahead on the low-priority arena (util/parallel.h) rather than by the
// freeze itself. A full memtable's replacement reserves room for its
// predecessor's keys, members and time postings, tens of megabytes whose
// pages are faulted in and whose control bytes are cleared as they are
// reserved; made by the freeze, that work falls on the commit coordinator
// (or the caller writing in its place) while every writer waits.
//
// The memtable set asks for one once the active memtable is half way to
// its freeze, shaped like it would be at the freeze. The freeze takes it if
// it is ready, giving it the room the frozen memtable's shape asks for
// beyond that; a freeze that finds none ready makes its memtable itself.
// The spare holds no version: it is empty memory of one memtable's maps,
// outside every generation's bytes (as a fresh memtable's reserved room is
// outside its size until its first write), at most one at a time, and gone
// once the set is: its destructor waits for a make that is running, and one
// still queued makes nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "memtable/memtable_shape.h"
#include "util/non_copyable.h"

namespace velstrand {

class SpareMemtable : NonCopyable {
 public:
  // Shapes with fewer entries than this (summed over the labels) are not
  // made ahead: their maps are small enough for the freeze to reserve.
  static constexpr size_t kMinEntries = size_t{1} << 15;

  ~SpareMemtable();

  // The spare, if one is made and not yet taken; null otherwise (none asked
  // for, or its make queued or running).
  MemtableHandle take();
  // Neither a spare nor a make queued or running.
  bool idle() const;
  // Queues the make of a spare shaped like `shape` unless one is made,
  // queued or running, or `shape` is below kMinEntries. Where nothing can be
  // queued (a forked child, no memory for the task) nothing is made.
  void make_ahead(MemtableShape shape);
  // The make of `shape` on the calling thread, as the queued one runs it.
  // Returns whether it left a spare.
  bool make_now(const MemtableShape& shape);

 private:
  // Shared with the queued make, which may outlive the set.
  struct Slot {
    // A leaf. Lock order: ARCHITECTURE.md.
    std::mutex mu;
    std::condition_variable ended;
    MemtableHandle memtable;
    bool queued = false;   // a make is queued or running
    bool running = false;  // a make is running
    bool closed = false;   // the set is gone: nothing more is made
  };
  static bool make_into(Slot& slot, const MemtableShape& shape);

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace velstrand
