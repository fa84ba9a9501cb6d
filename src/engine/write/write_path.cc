// The coordinator's entry into the write path, and the engine methods of the
// write requests that engine.h does not offer.
#include "engine/prune/prune_policy.h"
#include "engine/engine_runtime.h"
#include "engine/write/write_path.h"

namespace velstrand {

HandlerOutcome run_set_prune_policy(EngineRuntime& rt, const req::SetPrunePolicy& set) {
  // The policy is held by pointer, and this test guards the dereference in the call below.
  if (!set.policy) {
    return {Err(EngineError::invalid_operation("set_prune_policy request carries no policy")),
            PublishMode::RemovalsOnly};
  }
  RuntimeManifest manifest(rt);
  // The mode comes from the applied change itself; an error falls back to RemovalsOnly, because an
  // outcome carries a mode in either case.
  Result<PublishMode> mode = apply_set_prune_policy(manifest, rt.catalog.labels(), set.name, *set.policy);
  if (!mode) return {Err(mode.error()), PublishMode::RemovalsOnly};
  return {CoreWriteReply(reply::Unit{}), *mode};
}

HandlerOutcome run_remove_prune_policy(EngineRuntime& rt, const req::RemovePrunePolicy& remove) {
  RuntimeManifest manifest(rt);
  auto removed = apply_remove_prune_policy(manifest, remove.name);
  if (!removed) return {Err(removed.error()), PublishMode::RemovalsOnly};
  // first tells the caller whether a policy was removed, second is the publication mode. A false
  // here is a normal reply, not an error.
  return {CoreWriteReply(reply::Bool{removed->first}), removed->second};
}

PlanningRuntime planning_runtime(EngineRuntime& rt) {
  // Initialised by position, so the arguments must follow the order in which PlanningRuntime
  // declares its members. They bind as references into rt and must not outlive it.
  return PlanningRuntime{rt.ids,    rt.memtables, rt.segments,  rt.published, rt.catalog.labels(),
                         rt.schema, rt.settings,  rt.catalog.dense_vector()};
}

HandlerOutcome run_data_write(EngineRuntime& rt, CoreWriteRequest& request) {
  PlanningRuntime planning = planning_runtime(rt);
  // The move selects the overload that may take node and edge inputs out of the request, so
  // request must not be read after this line.
  Result<WritePlan> plan = plan_core_write(planning, std::move(request));
  if (!plan) return {Err(plan.error()), PublishMode::RemovalsOnly};
  ExecutedWrite done = execute_planned_write(rt, std::move(*plan));
  // The mode is passed on even when the reply is an error, since a write can be applied and still
  // report a failed flush trigger.
  return {std::move(done.reply), done.mode};
}

Result<bool> add_node_label(DatabaseEngine& engine, NodeId node_id, std::string label) {
  auto r = VS_TRY(submit_expecting<reply::Bool>(engine, req::AddNodeLabel{node_id, std::move(label)},
                                                "add_node_label must return changed bool"));
  // The value is the changed flag: whether the call altered the node's labels.
  return r.value;
}

Result<bool> remove_node_label(DatabaseEngine& engine, NodeId node_id, std::string label) {
  auto r = VS_TRY(submit_expecting<reply::Bool>(engine,
                                                req::RemoveNodeLabel{node_id, std::move(label)},
                                                "remove_node_label must return changed bool"));
  return r.value;
}

Result<std::optional<EdgeRecord>> invalidate_edge(DatabaseEngine& engine, EdgeId edge_id,
                                                  int64_t valid_to) {
  auto r = VS_TRY(submit_expecting<reply::OptionalEdge>(
      engine, req::InvalidateEdge{edge_id, valid_to}, "invalidate_edge must return an optional edge"));
  // Empty when plan_invalidate_edge found no such edge. Otherwise it is the record as planned,
  // with the new valid_to and updated_at; the reply is built before execution, so its write_seq is
  // 0.
  return std::move(r.edge);
}

Result<PatchResult> graph_patch(DatabaseEngine& engine, GraphPatchInput patch) {
  auto r = VS_TRY(submit_expecting<reply::Patch>(engine, req::GraphPatch{std::move(patch)},
                                                 "graph_patch must return patch results"));
  return std::move(r.result);
}

Result<PruneResult> prune(DatabaseEngine& engine, std::optional<int64_t> max_age_ms,
                          std::optional<float> max_weight, std::optional<std::string> label) {
  // An empty optional leaves that criterion out. The combination is checked by plan_prune, on the
  // coordinator, not here.
  auto r = VS_TRY(submit_expecting<reply::Prune>(
      engine, req::Prune{max_age_ms, max_weight, std::move(label)}, "prune must return prune results"));
  return r.result;
}

Result<void> set_prune_policy(DatabaseEngine& engine, std::string name, PrunePolicy policy) {
  VS_TRY(submit_expecting<reply::Unit>(
      engine,
      req::SetPrunePolicy{std::move(name), std::make_shared<const PrunePolicy>(std::move(policy))},
      "set_prune_policy must return unit"));
  return {};
}

Result<bool> remove_prune_policy(DatabaseEngine& engine, std::string name) {
  auto r = VS_TRY(submit_expecting<reply::Bool>(engine, req::RemovePrunePolicy{std::move(name)},
                                                "remove_prune_policy must return bool"));
  return r.value;
}

}  // namespace velstrand
