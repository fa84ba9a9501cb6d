// A runtime opened without a coordinator, for driving the planners and the
// executor directly, with small helpers to build inputs and read back what
// a write left. What a test reads of the runtime or changes in it between
// writes goes through the test seam.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/access/source_list.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/engine_test_seam.h"
#include "engine/write/write_path.h"
#include "engine/write/write_plan.h"
#include "engine/write/write_reads.h"
#include "testing/temp_dir.h"

namespace velstrand::testing {

inline NodeInput node_in(std::vector<std::string> labels, std::string key, float weight = 1.0f) {
  NodeInput n;
  n.labels = std::move(labels);
  n.key = std::move(key);
  n.weight = weight;
  return n;
}

inline EdgeInput edge_in(NodeId from, NodeId to, std::string label, float weight = 1.0f) {
  EdgeInput e;
  e.from_id = from;
  e.to_id = to;
  e.label = std::move(label);
  e.weight = weight;
  return e;
}

inline DbOptions immediate_options() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  return o;
}

class WriteRuntime {
 public:
  explicit WriteRuntime(DbOptions options = immediate_options(), Env& env = default_env())
      : options_(std::move(options)), env_(&env) {
    reopen();
  }

  // Drops the runtime as a crash would (no close, nothing flushed or
  // synced beyond what the writes did) and opens the directory again.
  void reopen() { reopen(*env_); }
  void reopen(Env& env) {
    rt_.reset();
    env_ = &env;
    auto rt = recover_runtime(dir_.path(), options_, env);
    if (!rt) {
      ADD_FAILURE() << rt.error().to_string();
      return;
    }
    rt_ = std::move(*rt);
  }

  // For the entry points a test drives (planners, executor, handlers);
  // never for reading the runtime's state.
  EngineRuntime& rt() { return *rt_; }
  const TempDir& dir() const { return dir_; }

  WritePlan plan(const CoreWriteRequest& request) {
    PlanningRuntime planning = planning_runtime(*rt_);
    auto p = plan_core_write(planning, request);
    if (!p) {
      ADD_FAILURE() << p.error().to_string();
      return WritePlan{};
    }
    return std::move(*p);
  }

  // Plans and executes; the error text (with its kind prefix) on failure.
  Result<CoreWriteReply> write(const CoreWriteRequest& request) {
    PlanningRuntime planning = planning_runtime(*rt_);
    auto p = plan_core_write(planning, request);
    if (!p) return Err(p.error());
    ExecutedWrite done = execute_planned_write(*rt_, std::move(*p));
    last_mode_ = done.mode;
    return std::move(done.reply);
  }

  // As write, for a request given up the way the dispatch gives it up.
  Result<CoreWriteReply> write_spent(CoreWriteRequest request) {
    PlanningRuntime planning = planning_runtime(*rt_);
    auto p = plan_core_write(planning, std::move(request));
    if (!p) return Err(p.error());
    ExecutedWrite done = execute_planned_write(*rt_, std::move(*p));
    last_mode_ = done.mode;
    return std::move(done.reply);
  }

  template <typename Reply>
  Reply ok(const CoreWriteRequest& request) {
    auto r = write(request);
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return Reply{};
    }
    const Reply* typed = std::get_if<Reply>(&*r);
    if (typed == nullptr) {
      ADD_FAILURE() << "unexpected reply shape " << r->index();
      return Reply{};
    }
    return *typed;
  }

  NodeId upsert(NodeInput n) { return ok<reply::IdReply>(req::UpsertNode{std::move(n)}).id; }
  EdgeId connect(EdgeInput e) { return ok<reply::IdReply>(req::UpsertEdge{std::move(e)}).id; }

  std::string error_of(const CoreWriteRequest& request) {
    auto r = write(request);
    if (r) return "<no error>";
    return r.error().to_string();
  }

  std::optional<NodeRecord> node(NodeId id) {
    SourceList s = current_write_sources(planning_runtime(*rt_));
    auto r = lookup_node_in_sources(s, s.snapshot_seq, id);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }

  std::optional<EdgeRecord> edge(EdgeId id) {
    SourceList s = current_write_sources(planning_runtime(*rt_));
    auto r = lookup_edge_in_sources(s, id);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }

  std::optional<LabelId> node_label(const std::string& name) {
    return test_seam::node_label_id(*rt_, name);
  }
  LabelId next_node_label_id() { return test_seam::next_node_label_id(*rt_); }

  NodeDegreeDelta degree(NodeId id) {
    return test_seam::active_degree(*rt_, id).value_or(NodeDegreeDelta{});
  }

  PublishMode last_mode() const { return last_mode_; }

  // Moves the active memtable and its degree cache to the front of the
  // frozen list (marked in flight, so no flush is asked for) and starts an
  // empty one, without touching the WAL: enough for the planners' reads to
  // span several sources. Nothing written before is replayed as frozen, so
  // do not reopen afterwards.
  void freeze_in_memory() { test_seam::freeze_active_in_memory(*rt_); }

  // The node's degree summed over the active and frozen caches.
  NodeDegreeDelta total_degree(NodeId id) { return test_seam::degree_over_generations(*rt_, id); }

  // What the seam reads of the runtime and the steps it takes between
  // writes (engine_test_seam.h).
  test_seam::IdCounterState ids() { return test_seam::id_counters(*rt_); }
  void set_next_node_id(NodeId next) { test_seam::set_next_node_id(*rt_, next); }
  void set_next_edge_id(EdgeId next) { test_seam::set_next_edge_id(*rt_, next); }
  PlanCounters counters_for_plan() { return test_seam::counters_for_plan(*rt_); }

  ManifestState manifest() { return test_seam::manifest(*rt_); }
  uint64_t active_wal_generation_id() { return test_seam::active_wal_generation_id(rt_->wal); }
  Result<void> sync_group_commit_wal() { return test_seam::sync_group_commit_wal(rt_->wal); }
  Result<void> latch_wal_sync_failure(std::string error) {
    return test_seam::latch_wal_sync_failure(rt_->wal, std::move(error));
  }

  uint64_t active_generation_bytes() { return test_seam::active_generation_bytes(*rt_); }
  uint64_t active_memtable_charged_bytes() {
    return test_seam::active_memtable_charged_bytes(*rt_);
  }
  std::vector<NodeId> active_node_ids() { return test_seam::active_memtable_node_ids(*rt_); }
  test_seam::FrozenGenerations frozen() { return test_seam::frozen_generations(*rt_); }

  void set_memtable_flush_threshold(uint64_t bytes) {
    test_seam::set_memtable_flush_threshold(*rt_, bytes);
  }
  void set_edge_uniqueness(bool on) { test_seam::set_edge_uniqueness(*rt_, on); }

 private:
  TempDir dir_;
  DbOptions options_;
  Env* env_;
  std::unique_ptr<EngineRuntime> rt_;
  PublishMode last_mode_ = PublishMode::RemovalsOnly;
};

}  // namespace velstrand::testing
