// Memtable: the multi-version in-memory write buffer. Every applied write
// lands in the active memtable; reads consult it before any frozen memtable
// and any segment. Each key keeps every value written to it (stamped with
// the write's EngineSeq) for the memtable's whole life, so a reader holding a
// snapshot sequence sees exactly the state as of that sequence while the
// commit coordinator keeps writing.
//
// Locking: one readers-writer lock (writer-preferring) guards all tables and
// counters. Writers (apply, index declaration changes) hold it exclusively
// for one whole operation; every read function holds it shared for its one
// call. Nothing else is locked inside, so a memtable lock may be taken under
// any engine lock. A holder of the write lock that unwinds (an allocation
// that failed halfway through a write) poisons the memtable: what it holds
// may be half of that write, so every later acquisition throws
// MemtablePoisoned, and the engine refuses calls on it before they get
// there.
//
// Ownership: the engine and every published ReadView hold memtables through
// std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "core/labels.h"
#include "core/records.h"
#include "memtable/memtable_lock.h"
#include "core/wal_op.h"

namespace velstrand {

struct MemtableTables;

// One edge as seen from one endpoint. `other_id` is the target for an
// outgoing entry and the source for an incoming one.
struct AdjacencyEntry {
  EdgeId edge_id = 0;
  NodeId other_id = 0;
  LabelId label_id = 0;
  float weight = 1.0f;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  bool operator==(const AdjacencyEntry&) const = default;
};

// Direction of a graph read, in this order.
enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// Thrown where a poisoned memtable would be read or written.
class MemtablePoisoned : public std::exception {
 public:
  const char* what() const noexcept override;
};

class Memtable {
 public:
  // An empty memtable: every map empty, size and counts 0, fresh random keys
  // for every keyed hash map, unlocked and not poisoned.
  Memtable();
  ~Memtable();
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // True once a write unwound while it held the write lock, or poison()
  // was called.
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  // Marks the memtable as a write left it halfway: for a write whose log
  // records are written and whose change in memory unwound elsewhere.
  void poison() { poisoned_.store(true); }

 private:
  friend class MemtableReadLock;
  friend class MemtableWriteLock;

  // Lock order: ARCHITECTURE.md, 5 (memtable lock).
  mutable MemtableRwLock mu_;
  // Set when a write-lock holder unwound; checked at every acquisition.
  mutable std::atomic<bool> poisoned_{false};
  std::unique_ptr<MemtableTables> tables_;
};

using MemtableHandle = std::shared_ptr<Memtable>;

MemtableHandle empty_memtable();

// An empty memtable whose node key maps, label members and time postings
// have room, label by label, for as many entries as `previous` holds: the
// memtable that replaces a full one mostly fills the same way, so its maps
// do not grow (and rehash) step by step. Only the capacity differs from
// empty_memtable's.
MemtableHandle memtable_sized_like(const Memtable& previous);

// The size that flushing and back-pressure compare against: the bytes the
// tables hold (arenas, slot arrays, hash tables and runs, by what they
// allocated, not what they use) past a fixed first megabyte, or the sum of
// the per-entry charges when that is larger; only the charges while no
// version is stored. It never falls while versions are only added.
uint64_t memtable_approx_bytes(const Memtable& memtable);
// What memtable_approx_bytes counts as the tables' own bytes, by structure.
struct MemtableMemory {
  uint64_t tables = 0;           // the tables' fixed part
  uint64_t node_versions = 0;    // node id slots
  uint64_t node_bytes = 0;       // encoded node versions
  uint64_t node_keys = 0;        // key maps and long key bytes
  uint64_t node_runs = 0;        // label members and time postings
  uint64_t edge_versions = 0;    // edge id slots
  uint64_t edge_props = 0;       // edge property bytes
  uint64_t tombstones = 0;
  uint64_t triple_index = 0;
  uint64_t edge_label_runs = 0;
  uint64_t adjacency_lists = 0;   // per-node list heads of both directions
  uint64_t adjacency_chunks = 0;  // the lists' later entries
  uint64_t adjacency_refs = 0;    // node id -> list reference pages
  uint64_t total() const;
};
MemtableMemory memtable_memory(const Memtable& memtable);
// The sum of the per-entry charges alone (kNodeVersionBaseBytes and the
// other accounting constants).
uint64_t memtable_charged_bytes(const Memtable& memtable);
// True while neither a node nor an edge version was ever stored.
bool memtable_is_empty(const Memtable& memtable);

// Puts one logged operation into the memtable under the sequence its WAL
// record carries. The operation is borrowed: a stored version is an
// encoding of its record, whose write_seq is `seq`. Callers apply operations
// in WAL order; apply never reads older sources and cannot fail.
void apply_op_to_memtable(Memtable& memtable, const WalOp& op, EngineSeq seq);

}  // namespace velstrand
