/*
 * Runs one writer thread against three readers on a single memtable and checks that reads at a
 * fixed snapshot do not change. Setup fills sequences 1 to 100, the writer goes on from 101, and
 * the readers ask at 100 until the writer raises a flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_concurrency_test {

using namespace velstrand::testing;

// Readers holding a snapshot see the same answers while the writer keeps
// growing (and rehashing) every map.
TEST(MemtableConcurrencyTest, SnapshotReadsStayStableDuringWrites) {
  Memtable m;
  constexpr EngineSeq kSnapshot = 100;
  for (NodeId id = 1; id <= kSnapshot; ++id) apply(m, node(id, {1}, fmt::format("k{}", id)), id);
  for (EdgeId id = 1; id <= 50; ++id) apply(m, edge(id, 1, id + 1, 1), kSnapshot);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    EngineSeq seq = kSnapshot;
    // These writes replace ids 1 to 100 as well, and the deletes reach node 3 at id 9, so each
    // reader check has newer versions to ignore. Edge ids start at 1001 and leave edges 1 to 50
    // untouched.
    for (NodeId id = 1; id <= 20000; ++id) {
      apply(m, node(id, {1, 2}, fmt::format("w{}", id)), ++seq);
      apply(m, edge(1000 + id, 1, id, 1), ++seq);
      if (id % 3 == 0) del_node(m, id / 3, ++seq);
    }
    done = true;
  });

  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // The body runs before the flag is tested, so each reader checks at least once.
      do {
        if (memtable_visible_node_ids(m, kSnapshot).size() != kSnapshot) ++failures;
        if (memtable_lookup_node_key(m, 1, "k7", kSnapshot) != NodeId{7}) ++failures;
        if (memtable_node_deleted_at(m, 3, kSnapshot)) ++failures;
        if (memtable_neighbor_entries(m, 1, EdgeDirection::Outgoing, std::nullopt, kSnapshot).size() != 50) {
          ++failures;
        }
      } while (!done);
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(memtable_lookup_node_key(m, 1, "k7", kNewest), std::nullopt);
}

}  // namespace memtable_concurrency_test
}  // namespace velstrand
