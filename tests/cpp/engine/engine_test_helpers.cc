/*
 * Gives engine tests short ways to build inputs, read back results and steer the background digest
 * check. DigestCheckHold installs a process-side hook that blocks the check at one named step
 * until release, and wait_for_digest_check polls the engine's statistics until no component is
 * left unverified.
 */
#include "engine_test_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "engine/engine_stats.h"
#include "engine/lifecycle/payload_digest_check.h"
#include "engine/read/read_point.h"

namespace velstrand::testing {

std::optional<NodeView> read_node(DatabaseEngine& engine, NodeId id) {
  auto guard = begin_read(engine);
  if (!guard) return std::nullopt;
  auto node = get_node(guard->view(), id);
  if (!node) return std::nullopt;
  return std::move(*node);
}

NodeInput node_input(std::string label, std::string key) {
  NodeInput n;
  n.labels.push_back(std::move(label));
  n.key = std::move(key);
  return n;
}

DbOptions compaction_test_options(uint32_t compact_after_n_flushes) {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = compact_after_n_flushes;
  return o;
}

std::set<std::string> segment_dirs(const std::string& db) {
  std::set<std::string> out;
  const std::filesystem::path seg = std::filesystem::path(db) / "segments";
  if (!std::filesystem::exists(seg)) return out;
  for (const auto& e : std::filesystem::directory_iterator(seg)) out.insert(e.path().filename());
  return out;
}

DigestCheckHold::DigestCheckHold(std::string held_step) {
  set_digest_check_test_hook([gate = gate_, held = std::move(held_step)](const char* step) {
    if (std::string_view(step) != held) return;
    std::unique_lock lock(gate->mu);
    // The predicate covers a release that came before the check got here, as well as spurious
    // wakeups.
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
  });
}

DigestCheckHold::~DigestCheckHold() {
  // Comes first so that a check blocked in the hook leaves at once instead of sitting out its 30
  // s.
  release();
  set_digest_check_test_hook({});
}

void DigestCheckHold::release() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->released = true;
  }
  gate_->cv.notify_all();
}

void wait_for_digest_check(DatabaseEngine& db) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto stats = read_engine_stats(db);
    // A failed ASSERT returns from this helper only; the calling test carries on unless it checks
    // for fatal failures itself.
    ASSERT_TRUE(stats) << stats.error().to_string();
    if (stats->unverified_component_count == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "digest check";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velstrand::testing
