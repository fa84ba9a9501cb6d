// The size of the active generation (memtable and degree cache) against the
// heap it takes, and the freeze that size drives.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "util/huge_pages.h"
#include "write_fixture.h"

namespace velstrand {
namespace generation_size_test {

using testing::edge_in;
using testing::node_in;
using testing::WriteRuntime;

// The process's resident bytes. Each test runs in a process of its own
// under ctest; mallinfo would count the unused ends of the mappings that
// aligned huge-page arrays come in.
uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return uint64_t{resident} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The resident bytes less the huge-page stock's, which belongs to no
// generation (a small process-wide cap, util/huge_pages.h), once no refill
// of it is queued.
uint64_t resident_bytes_but_the_stock() {
  while (huge_page_stock_refill_queued()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return resident_bytes() - stocked_huge_page_bytes();
}

constexpr int kNodes = 60000;

DbOptions never_freezing() {
  DbOptions o = testing::immediate_options();
  o.memtable_flush_threshold = 0;
  o.memtable_hard_cap_bytes = 0;
  return o;
}

// kNodes nodes, ids 1 to kNodes.
void add_nodes(WriteRuntime& w) {
  for (int start = 0; start < kNodes; start += 10000) {
    std::vector<NodeInput> nodes;
    for (int i = start; i < start + 10000; ++i) nodes.push_back(node_in({"P"}, fmt::format("n{}", i)));
    EXPECT_TRUE(w.write(req::BatchUpsertNodes{std::move(nodes)}));
  }
}

// `count` edges between random nodes of add_nodes.
std::vector<EdgeInput> random_edges(std::mt19937_64& rng, int count) {
  std::uniform_int_distribution<NodeId> node(1, kNodes);
  std::vector<EdgeInput> edges;
  for (int i = 0; i < count; ++i) edges.push_back(edge_in(node(rng), node(rng), "E"));
  return edges;
}

TEST(GenerationSize, GrowsWithTheHeapTheEdgesTake) {
#if defined(__SANITIZE_ADDRESS__)
  // The resident bytes are then the sanitizer's: it keeps freed blocks in a
  // quarantine of up to 256 MiB (the edge batches and their requests pass
  // through it), pads each block and shadows every byte, so the process
  // grows four times faster than the heap the edges take.
  GTEST_SKIP() << "AddressSanitizer's quarantine, redzones and shadow count in the resident bytes";
#endif
  WriteRuntime w(never_freezing());
  add_nodes(w);
  std::mt19937_64 rng(7);
  // A first batch makes what every later one reuses and no generation
  // holds: the request and reply buffers, the log's frame buffer, the
  // workers' heaps.
  ASSERT_TRUE(w.write(req::BatchUpsertEdges{random_edges(rng, 5000)}));
  const uint64_t resident0 = resident_bytes_but_the_stock();
  const uint64_t size0 = w.active_generation_bytes();
  uint64_t last = size0;
  for (int batch = 0; batch < 12; ++batch) {
    ASSERT_TRUE(w.write(req::BatchUpsertEdges{random_edges(rng, 5000)}));
    const uint64_t size = w.active_generation_bytes();
    EXPECT_GE(size, last) << "batch " << batch;
    last = size;
  }
  ASSERT_EQ(w.frozen().count, 0u);
  // Freed huge-page arrays kept from earlier memtables may serve the new
  // ones without growing the process, never the other way round. The
  // allocator's own header and rounding of each block, which the
  // generation does not count, and the pages of blocks freed and not yet
  // reused come on top: a generation that counted only its entries'
  // charges (once about half of what it held) stays well below.
  const uint64_t growth = resident_bytes_but_the_stock() - resident0;
  EXPECT_GE(last - size0, growth * 4 / 5)
      << "the process grew by " << growth << ", the generation by " << last - size0;
}

TEST(GenerationSize, FreezesOnceTheHeldBytesPassTheThreshold) {
  WriteRuntime w(never_freezing());
  add_nodes(w);
  std::mt19937_64 rng(8);
  ASSERT_TRUE(w.write(req::BatchUpsertEdges{random_edges(rng, 20000)}));
  const uint64_t charged = w.active_memtable_charged_bytes();
  const uint64_t held = w.active_generation_bytes();
  // Degree counters, list heads and chunk room are more than the charges.
  ASSERT_GT(held, charged + charged / 4);
  w.set_memtable_flush_threshold((charged + held) / 2);
  ASSERT_TRUE(w.write(req::BatchUpsertEdges{random_edges(rng, 1)}));
  const test_seam::FrozenGenerations frozen = w.frozen();
  EXPECT_EQ(frozen.count, 1u);
  EXPECT_EQ(frozen.counted_bytes, frozen.recounted_bytes);
  EXPECT_GE(frozen.counted_bytes, held);
}

}  // namespace generation_size_test
}  // namespace velstrand
