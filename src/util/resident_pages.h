// Page-table warming for read-only file mappings. A process that opens a
// large file mapping and reads it at random takes one page fault per page
// it touches first, even when the system already caches the whole file; on
// a virtual machine each costs microseconds. Mapping the cached pages in at
// once turns those faults into one batched call.
#pragma once

#include <cstdint>
#include <span>

namespace velstrand {

// Maps into the process's page tables the pages of `bytes` (a part of a
// read-only file mapping) that the system already holds in memory; pages it
// does not hold are left to be read on first touch, so nothing is read from
// the file here. Changes no byte and reports nothing: where `bytes` is not
// such a mapping, or the system lacks the calls, nothing happens. Takes
// about a microsecond per cached page; meant for a background task, which
// must keep the mapping alive while it runs.
void map_resident_pages(std::span<const uint8_t> bytes);

}  // namespace velstrand
