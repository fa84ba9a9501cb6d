// WritePlan: what one data write consists of, decided on the commit
// coordinator before anything is written. The planners read the database
// (never write it) and produce the exact list of WAL operations, the reply
// the caller gets once they are applied, and a few flags for the executor.
// Their one lasting side effect is that they hand out node and edge ids by
// advancing the runtime's id counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/records.h"
#include "engine/coordinator/core_write_request.h"
#include "engine/labels/label_registry.h"
#include "engine/runtime/id_counters.h"
#include "engine/runtime/memtable_set.h"
#include "engine/runtime/published_state.h"
#include "engine/runtime/runtime_settings.h"
#include "engine/runtime/schema_state.h"
#include "engine/runtime/segment_set.h"
#include "memtable/memtable_apply_batch.h"
#include "util/result.h"
#include "core/wal_op.h"

namespace velstrand {

// The parts of the runtime a write's planning sees: what it reads, const,
// and the id counters, the one thing it changes. References into the
// runtime (planning_runtime, write_path.h), valid while the runtime mutex
// is held.
struct PlanningRuntime {
  IdCounters& ids;
  const MemtableSet& memtables;
  const SegmentSet& segments;
  const PublishedState& published;
  const LabelTokenRegistry& labels;
  const SchemaState& schema;
  const RuntimeSettings& settings;
  const std::optional<DenseVectorConfig>& dense_vector;
};

struct WritePlan {
  // Returned unchanged when execution succeeds.
  CoreWriteReply reply = reply::Unit{};
  // In framing and apply order; never a batch marker. One op is logged as a
  // plain record, two or more as one atomic batch.
  std::vector<WalOp> ops;
  // Node upserts logged after `ops`, in this order, as encoded bytes whose
  // ids, label ids and times the planner has written in (a node batch
  // encoded in its caller's thread), and the versions they store, whose key
  // and props point into `encoded_nodes` (sequences left to the executor).
  // Planned only while the schema catalogue is empty.
  PreEncodedNodes encoded_nodes;
  std::vector<EncodedNodeUpsert> encoded_upserts;
  // Edge upserts logged after `ops`, in this order, as encoded bytes whose
  // ids, label ids and times the planner has written in (an edge batch
  // encoded in its caller's thread), and the versions they store, whose
  // props point into `encoded_edges` (sequences left to the executor).
  // Planned only while the schema catalogue is empty; a plan encodes nodes
  // or edges, never both.
  PreEncodedEdges encoded_edges;
  std::vector<EncodedEdgeUpsert> encoded_edge_upserts;
  // Each of encoded_edge_upserts names the id one above the one before it.
  bool encoded_edge_ids_consecutive = false;
  // The encoded batch's given-up inputs: kept with the plan, which the
  // caller frees (see execute_planned_write).
  std::vector<EdgeInput> spent_edge_inputs;
  std::vector<NodeInput> spent_node_inputs;
  // Run the flush trigger after the apply. Off only for label registrations
  // and label edits that change nothing.
  bool run_flush_trigger = false;
  // At least one new label token is among the ops; the published view then
  // needs a fresh label catalogue.
  bool labels_allocated = false;
  PlanCounters counters_at_plan;
};

// Plans one data write (a DataWrite or CheckedDataWrite request). Runs on
// the commit coordinator with the runtime mutex held. A failed plan leaves the WAL, the
// memtables and the label registry untouched; ids the planner took before
// the failure stay taken.
Result<WritePlan> plan_core_write(PlanningRuntime& runtime, const CoreWriteRequest& request);
// The same for a request the caller gives up: a node batch's new nodes take
// their inputs' keys and properties instead of copies of them, an edge
// batch's versions their inputs' properties.
Result<WritePlan> plan_core_write(PlanningRuntime& runtime, CoreWriteRequest&& request);

}  // namespace velstrand
