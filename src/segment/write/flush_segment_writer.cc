// write_flush_segment, in the order the components land in segment.core:
//   1. open the container (creates the build directory and
//      segment.core.tmp);
//   2. NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata, Tombstones;
//   3. the first source groups (group 0 is what the vector components
//      depend on), then the vector metadata and blobs when any node has a
//      vector, then the final source groups over all of them;
//   4. degree_delta.dat, once the node index inputs (key memberships,
//      checked for duplicates; label groups; timestamps), the edge index
//      inputs and the degree file's payload are ready: the collectors read
//      only the memtable, the live maps and the degree deltas, so they run
//      on other workers from step 2 on;
//   5. the dense HNSW graph files, when nodes have dense vectors and the
//      database has a dense vector configuration;
//   6. planner_stats.dat, from the statistics computed beside the record
//      writes (a failure there only leaves the segment without it);
//   7. the three node and ten edge index components;
//   8. the container completed and renamed to segment.core.
// Steps 4 to 6 write files of their own: where the Env lets file work move
// ahead, they run on another worker beside steps 7 and 8, which write only
// segment.core; otherwise every call comes in the order above.
#include "segment/write/flush_segment_writer.h"

#include <fmt/format.h>

#include "memtable/memtable_flush_reads.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/write/dense_hnsw_components.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "segment/write/sparse_posting_components.h"
#include "segment/write/flush_index_inputs.h"
#include "segment/write/flush_record_components.h"
#include "segment/sidecar/planner_stats_component.h"
#include "stats/planner_stats_build.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

template <typename Record>
Result<void> check_ascending(const std::vector<Record>& records, std::string_view what) {
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].id <= records[i - 1].id) {
      return Err(EngineError::corrupt_record(
          fmt::format("flush live {} are not ascending at id {}", what, records[i].id)));
    }
  }
  return {};
}

// Waits for the group however the scope is left, so no collector outlives
// the inputs it reads. A collector's failure that no wait() reported is
// dropped here: the scope is left with an answer of its own.
struct JoinOnExit {
  par::TaskGroup& group;
  ~JoinOnExit() { group.wait_quietly(); }
};

// Steps 4 to 6: the components that are files of their own beside
// segment.core, in the order they are listed.
Result<std::vector<ComponentRecord>> write_flush_side_files(
    Env& env, const FlushSegmentInput& input, const SegmentSourceDigests& source_groups,
    PlannerStatsParts stats, Result<std::vector<uint8_t>> degree_payload) {
  const Memtable& memtable = *input.memtable;
  const FlushLiveMaps& live = *input.live;
  std::vector<ComponentRecord> out;
  if (input.degree_deltas) {
    out.push_back(VS_TRY(write_degree_delta_file(env, input.build_dir, input.segment_id,
                                                 source_groups, std::move(degree_payload))));
  }
  for (ComponentRecord& r : VS_TRY(write_dense_hnsw_components(
           env, input.build_dir, input.segment_id, source_groups,
           flush_dense_hnsw_inputs(live.nodes), input.dense_vector))) {
    out.push_back(std::move(r));
  }
  FlushPropertySidecars sidecars = VS_TRY(write_flush_property_sidecars(
      env, input.build_dir, input.segment_id, memtable, input.declarations, source_groups));
  for (ComponentRecord& r : sidecars.records) out.push_back(std::move(r));
  CompoundSidecarOutputs compound = VS_TRY(write_flush_compound_sidecars(
      env, input.build_dir, input.segment_id, memtable, input.declarations, source_groups));
  for (ComponentRecord& r : compound.records) out.push_back(std::move(r));
  for (CompoundIndexPlannerStats& s : compound.stats) sidecars.stats.compound.push_back(std::move(s));
  for (ComponentRecord& r : VS_TRY(build_flush_sparse_postings(
           env, input.build_dir, input.segment_id, source_groups, live.nodes))) {
    out.push_back(std::move(r));
  }
  if (auto planner = write_segment_planner_stats(
          env, input.build_dir, input.segment_id, source_groups, input.declarations,
          assemble_planner_stats(std::move(stats), std::move(sidecars.stats), input.segment_id,
                                 PlannerStatsBuildKind::Flush, input.declarations))) {
    out.push_back(std::move(*planner));
  }
  return out;
}

// Steps 7 and 8: the index components and the container of segment.core.
Result<std::vector<ComponentRecord>> finish_segment_core(PackedSegmentWriter writer,
                                                         const SegmentSourceDigests& source_groups,
                                                         const NodeIndexInputs& node_inputs,
                                                         const EdgeIndexInputs& edge_inputs) {
  VS_TRY(write_node_index_components(writer, source_groups, node_inputs));
  VS_TRY(write_edge_index_components(writer, source_groups, edge_inputs));
  return write_packed_segment_container(std::move(writer));
}

}  // namespace

FlushLiveMaps collect_flush_live_maps(const Memtable& memtable) {
  FlushLiveMaps live;
  par::invoke([&] { live.nodes = memtable_live_nodes(memtable); },
                       [&] { live.edges = memtable_live_flush_edges(memtable); });
  return live;
}

Result<FlushSegmentOutput> write_flush_segment(Env& env, const FlushSegmentInput& input) {
  const Memtable& memtable = *input.memtable;
  const FlushLiveMaps& live = *input.live;
  VS_TRY(check_ascending(live.nodes, "nodes"));
  VS_TRY(check_ascending(live.edges, "edges"));
  const uint64_t node_count = live.nodes.size();
  const uint64_t edge_count = live.edges.size();

  // The index entry lists depend only on the memtable and the live maps:
  // they are collected beside the record writes, on other workers.
  // Everything the tasks write is declared before the join, so that an
  // early return waits for them before it is destroyed.
  Result<NodeIndexInputs> node_inputs = NodeIndexInputs{};
  EdgeIndexInputs edge_inputs;
  PlannerStatsParts stats;
  std::vector<AdjacencyPlannerStats> adjacency_stats;
  Result<std::vector<uint8_t>> degree_payload = std::vector<uint8_t>{};
  par::TaskGroup collectors;
  JoinOnExit join{collectors};
  collectors.run([&] { node_inputs = collect_node_index_inputs(live.nodes, memtable); });
  // The adjacency statistics count the adjacency groups the edge inputs
  // hold, not the edges again.
  collectors.run([&] {
    edge_inputs = collect_edge_index_inputs(live.edges, memtable);
    adjacency_stats = adjacency_planner_stats(edge_inputs);
  });
  collectors.run([&] { stats = build_flush_node_planner_stats(live.nodes, edge_count, input.declarations); });
  // The degree file's bytes, ready for when its turn to be written comes.
  if (input.degree_deltas) {
    collectors.run([&] { degree_payload = encode_degree_delta_payload(*input.degree_deltas); });
  }

  PackedSegmentWriter writer =
      VS_TRY(open_segment_core_writer(env, input.build_dir, input.segment_id));

  const RecordLocations node_locations = VS_TRY(write_node_records(writer, live.nodes));
  const RecordLocations edge_locations = VS_TRY(write_edge_records(writer, live.edges));
  VS_TRY(write_node_metadata(writer, live.nodes, node_locations));
  VS_TRY(write_edge_metadata(writer, live.edges, edge_locations));
  VS_TRY(write_tombstones(writer, memtable));

  const SegmentSourceDigests first =
      VS_TRY(compute_segment_data_id(input.segment_id, node_count, edge_count, writer.records()));
  VS_TRY(write_vector_components(writer, live.nodes, first));
  FlushSegmentOutput out;
  out.source_groups =
      VS_TRY(compute_segment_data_id(input.segment_id, node_count, edge_count, writer.records()));
  out.node_count = node_count;
  out.edge_count = edge_count;

  collectors.wait();
  if (!node_inputs) return Err(std::move(node_inputs).error());
  stats.adjacency_stats = std::move(adjacency_stats);

  Result<std::vector<ComponentRecord>> side = std::vector<ComponentRecord>{};
  Result<std::vector<ComponentRecord>> packed = std::vector<ComponentRecord>{};
  if (env.allows_io_ahead()) {
    // Both halves read only the inputs and the digests above and write
    // files of their own.
    par::TaskGroup halves;
    JoinOnExit join_halves{halves};
    halves.run([&] {
      side = write_flush_side_files(env, input, out.source_groups, std::move(stats),
                                    std::move(degree_payload));
    });
    packed = finish_segment_core(std::move(writer), out.source_groups, *node_inputs, edge_inputs);
    halves.wait();
  } else {
    // segment.core's writes so far land before degree_delta.dat is touched,
    // so the build's file-system calls come in one fixed order.
    VS_TRY(drain_segment_core_writes(writer));
    side = write_flush_side_files(env, input, out.source_groups, std::move(stats),
                                  std::move(degree_payload));
    if (side) {
      packed = finish_segment_core(std::move(writer), out.source_groups, *node_inputs, edge_inputs);
    }
  }
  if (!side) return Err(std::move(side).error());
  if (!packed) return Err(std::move(packed).error());
  out.components = std::move(*side);
  out.components.insert(out.components.end(), std::make_move_iterator(packed->begin()),
                        std::make_move_iterator(packed->end()));
  return out;
}

Result<SegmentInfo> complete_flush_segment(Env& env, const std::string& build_dir,
                                           uint64_t segment_id, FlushSegmentOutput output) {
  return finish_segment_build(env, build_dir, segment_id, output.node_count, output.edge_count,
                              output.source_groups.segment_data_id(),
                              std::move(output.components), SegmentBuildKind::Flush);
}

}  // namespace velstrand
