// A runtime opened without a coordinator, for driving the planners and the
// executor directly, with small helpers to build inputs and read back what
// a write left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sources/source_list.h"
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
    std::shared_lock lock(rt_->labels->mutex());
    const auto& by_name = rt_->labels->tokens_locked().node.by_name;
    auto it = by_name.find(name);
    if (it == by_name.end()) return std::nullopt;
    return it->second;
  }

  NodeDegreeDelta degree(NodeId id) {
    return rt_->memtables.active_degrees().find(id).value_or(NodeDegreeDelta{});
  }

  PublishMode last_mode() const { return last_mode_; }

  // Moves the active memtable and its degree cache to the front of the
  // frozen list (marked in flight, so no flush is asked for) and starts an
  // empty one, without touching the WAL: enough for the planners' reads to
  // span several sources. Nothing written before is replayed as frozen, so
  // do not reopen afterwards.
  void freeze_in_memory() {
    MemtableSet& m = rt_->memtables;
    m.add_frozen(ImmutableMemtable{m.active(), m.active_degrees(), 0, 0, true});
    m.start_active(empty_memtable(), new_degree_cache());
  }

  // The node's degree summed over the active and frozen caches.
  NodeDegreeDelta total_degree(NodeId id) {
    NodeDegreeDelta sum = degree(id);
    for (const ImmutableMemtable& f : rt_->memtables.frozen()) {
      if (std::optional<NodeDegreeDelta> d = f.degree_deltas.find(id)) sum.add(*d);
    }
    return sum;
  }

 private:
  TempDir dir_;
  DbOptions options_;
  Env* env_;
  std::unique_ptr<EngineRuntime> rt_;
  PublishMode last_mode_ = PublishMode::RemovalsOnly;
};

}  // namespace velstrand::testing
