// The write path: the data writes planned and then carried out on the commit
// coordinator, and the prune-policy requests. The dispatch calls these
// entries with the runtime mutex held and publishes with the mode they
// return.
//
// A write is all or nothing as far as the WAL is concerned: one operation is
// logged as one plain record, two or more as one atomic batch, and replay
// applies a batch only when its commit marker was written. A write whose
// append fails leaves nothing behind: no record, no sequence number and no
// label token is used up, and the next write is given the same ones.
//
// One documented case returns an error although the write was applied: when
// the flush trigger after the apply fails (freezing the memtable or handing
// it to the flush worker), the caller receives that error, while the write
// is in the WAL and the memtable and the published view shows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/write/write_plan.h"

namespace velstrand {

// --- execution ---

struct ExecutedWrite {
  Result<CoreWriteReply> reply;
  // The publication the write needs; returned with an error too.
  PublishMode mode = PublishMode::RemovalsOnly;
};

// Checks, frames, appends (Immediate: flushed and fsynced; GroupCommit:
// buffered for the WAL sync thread) and applies one plan to the active
// memtable and its degree cache, then runs the flush trigger when the plan
// asks for it. The whole runtime: the apply moves the WAL, the memtables,
// the counters, the labels and the manifest together.
ExecutedWrite execute_planned_write(EngineRuntime& runtime, WritePlan plan);

// After a write has applied: freezes the active memtable once it has reached
// memtable_flush_threshold (0: never) and hands every frozen memtable no
// flush is working on to the flush worker. Also reports, once, a failure of
// an earlier background flush. Returns publication mode 3 when the frozen
// list may have changed. The whole runtime, as the freeze it may run needs.
struct FlushTriggerOutcome {
  Result<void> result;
  PublishMode mode = PublishMode::RemovalsOnly;
};
FlushTriggerOutcome run_flush_trigger(EngineRuntime& runtime);

// The parts of `runtime` that planning sees (PlanningRuntime).
PlanningRuntime planning_runtime(EngineRuntime& runtime);

// --- the coordinator's entries ---

// Plans and executes one data write (DataWrite and CheckedDataWrite
// requests); any other request is refused with "request does not use the
// planner write path". The request is spent: node inputs may be moved from.
HandlerOutcome run_data_write(EngineRuntime& runtime, CoreWriteRequest& request);

// Apply a prune-policy change to the manifest; the reply is Unit, or Bool
// (whether a policy was removed).
HandlerOutcome run_set_prune_policy(EngineRuntime& runtime, const req::SetPrunePolicy& request);
HandlerOutcome run_remove_prune_policy(EngineRuntime& runtime,
                                       const req::RemovePrunePolicy& request);

// --- engine methods (submit and unpack) ---

Result<bool> add_node_label(DatabaseEngine& engine, NodeId node_id, std::string label);
Result<bool> remove_node_label(DatabaseEngine& engine, NodeId node_id, std::string label);
Result<std::optional<EdgeRecord>> invalidate_edge(DatabaseEngine& engine, EdgeId edge_id,
                                                  int64_t valid_to);
Result<PatchResult> graph_patch(DatabaseEngine& engine, GraphPatchInput patch);
Result<PruneResult> prune(DatabaseEngine& engine, std::optional<int64_t> max_age_ms,
                          std::optional<float> max_weight, std::optional<std::string> label);
Result<void> set_prune_policy(DatabaseEngine& engine, std::string name, PrunePolicy policy);
Result<bool> remove_prune_policy(DatabaseEngine& engine, std::string name);

}  // namespace velstrand
