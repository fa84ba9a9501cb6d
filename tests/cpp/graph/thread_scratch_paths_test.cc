// Writes and reads keep their per-thread scratch without a thread-exit
// registration of its own: the C library makes that registration at an
// object's first use on a thread and ends the process when it finds no
// memory, so memory running out deep in a call could not be an error. The
// registration allocates with the C library's own allocator, which a failed
// operator new does not reach; so the test counts the registrations.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "graph/neighbors.h"
#include "testing/temp_dir.h"
#include "util/thread_storage.h"

namespace {
thread_local uint64_t t_thread_exit_registrations = 0;
}  // namespace

// Every thread-local object with a destructor of this program registers it
// here first.
extern "C" int __cxa_thread_atexit(void (*dtor)(void*), void* obj, void* dso_symbol) noexcept {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  ++t_thread_exit_registrations;
  return next(dtor, obj, dso_symbol);
}

namespace velstrand {
namespace thread_scratch_paths_test {

NodeInput node(std::string key) {
  NodeInput n;
  n.labels.push_back("A");
  n.key = std::move(key);
  return n;
}

// On a fresh thread whose storage is claimed, as every thread of the engine
// and every call of the binding claims it: single and batch writes of nodes
// and edges, point reads and neighbours register nothing more.
TEST(ThreadScratch, WritesAndReadsRegisterNoThreadExitAfterTheClaim) {
  testing::TempDir dir;
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  auto db = open_engine(dir.path(), o);
  ASSERT_TRUE(db) << db.error().to_string();
  uint64_t claimed = 0, after = 0;
  bool all_ok = true;
  std::thread fresh([&] {
    ASSERT_TRUE(claim_thread_local_storage());
    claimed = t_thread_exit_registrations;
    const Result<NodeId> a = upsert_node(**db, node("a"));
    const Result<std::vector<NodeId>> more = batch_upsert_nodes(**db, {node("b"), node("c")});
    all_ok = a && more;
    if (!all_ok) return;
    all_ok = upsert_edge(**db, EdgeInput{*a, (*more)[0], "E"}).has_value() &&
             batch_upsert_edges(**db, {EdgeInput{*a, (*more)[1], "E"}, EdgeInput{(*more)[0], *a, "E"}}).has_value();
    Result<ReadGuard> guard = begin_read(**db);
    all_ok = all_ok && guard;
    if (!all_ok) return;
    const auto found = get_node_by_key(guard->view(), "A", "b");
    const auto neighbors = graph::read_neighbors(guard->view(), *a, graph::NeighborOptions{});
    all_ok = found && *found && neighbors && neighbors->size() == 2;
    after = t_thread_exit_registrations;
  });
  fresh.join();
  ASSERT_TRUE(all_ok);
  EXPECT_GE(claimed, 1u);
  EXPECT_EQ(after, claimed);
  ASSERT_TRUE(close_database(**db, false));
}

}  // namespace thread_scratch_paths_test
}  // namespace velstrand
