// Sorting a batch of 64-bit ids ascending and dropping repeats. Least
// significant digit first radix sort over the bytes in which the ids differ
// (ids are counters, so usually three or four bytes), a comparison sort for
// short batches.
#pragma once

#include <cstdint>
#include <vector>

namespace velstrand {

void sort_unique_ids(std::vector<uint64_t>& ids);

// Sorts ids ascending and keeps repeats: insertion sort for at most 20, a
// general sort above.
void sort_ids(std::vector<uint64_t>& ids);

}  // namespace velstrand
