// Giving the allocator's free memory back to the system.
#pragma once

namespace velstrand {

// Hands the free pages of every malloc arena back to the kernel. A
// background flush or compaction frees hundreds of megabytes of sort
// buffers and index lists, much of it in pieces below the allocator's
// mapping threshold, which it keeps in the arenas of the threads that
// freed them: without this the process's resident size stays at the peak
// of the largest job. Takes each arena's lock in turn for one pass over
// its free chunks (milliseconds), so it is for background threads, after a
// job. Does nothing where the C library offers no such call.
void release_free_heap();

}  // namespace velstrand
