// Index declarations inside a memtable. Every memtable not yet flushed holds
// a copy of each declared secondary index with the registries through which
// a write finds the indexes of its labels, and postings for the records
// written to it. Adding a declaration back-fills postings for the records
// already here; removing one drops its registry entries and postings whole.
//
// Both operations hold the memtable's write lock for their whole duration
// (back-fill included), so a reader sees a declaration either not at all or
// with all its back-filled postings. They also change frozen memtables; the
// engine runs them on the commit coordinator (or at open) under its runtime
// mutex, one memtable lock at a time.
#pragma once

#include <cstdint>
#include <span>

#include "index/secondary_index.h"
#include "memtable/memtable.h"

namespace velstrand {

// Registers the declaration (in any state) and back-fills postings for the
// newest Live version of every record of its label, each stamped with that
// version's write_seq. Versions in the history are not indexed, so a read
// through the new index at a snapshot older than a record's newest version
// here does not find that record here. A declaration already held (by
// index id) changes nothing.
void memtable_add_index_declaration(Memtable& memtable, const SecondaryIndexManifestEntry& decl);

// Removes the declaration, its registry entries and all its postings. An
// index id not held changes nothing. Adding and then removing a declaration
// with no write in between restores memtable_approx_bytes.
void memtable_remove_index_declaration(Memtable& memtable, uint64_t index_id);

// Apply the two operations to the active memtable, then to each frozen one in
// list order (newest first); return the new total of memtable_approx_bytes
// over the frozen memtables, for the engine's frozen-bytes counter.
// True when the memtable holds a declaration with this index id.
bool memtable_holds_index_declaration(const Memtable& memtable, uint64_t index_id);

// A private copy of every map, index and counter, under a lock of its own;
// the source is read-locked once for the copy.
MemtableHandle copy_memtable(const Memtable& memtable);

uint64_t add_index_declaration_to_memtables(Memtable& active,
                                            std::span<const MemtableHandle> frozen,
                                            const SecondaryIndexManifestEntry& decl);
uint64_t remove_index_from_memtables(Memtable& active, std::span<const MemtableHandle> frozen,
                                     uint64_t index_id);

}  // namespace velstrand
