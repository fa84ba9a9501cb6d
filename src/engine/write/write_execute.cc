// execute_planned_write: checks, sequence numbers, previous edge states,
// WAL append, apply, counters and the flush trigger, always in this order.
// A node batch encoded in its caller's thread takes the same steps with
// frames built from its bytes (append_and_apply_encoded_write).
// The append comes before the apply: in Immediate mode the frames are
// flushed and fsynced before the memtable changes; in GroupCommit mode they
// are buffered and become durable at the WAL sync thread's next sync.
#include <algorithm>
#include <limits>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "degree/degree_cache.h"
#include "util/invariant.h"
#include "engine/labels/label_manifest.h"
#include "engine/sources/source_list.h"
#include "engine/labels/wal_label_tokens.h"
#include "engine/write/write_checks.h"
#include "engine/write/write_path.h"
#include "engine/write/wal_engine_state.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_hash.h"
#include "util/parallel.h"
#include "wal/wal_format.h"
#include "wal/wal_sync.h"

namespace velstrand {

namespace {

void raise_to(std::atomic<uint64_t>& counter, uint64_t value) {
  uint64_t seen = counter.load();
  while (seen < value && !counter.compare_exchange_weak(seen, value)) {
  }
}

// Below this many ops a write takes its degree deltas after the memtable
// apply: starting a second task would cost more.
constexpr size_t kParallelDegreeOps = 512;

std::optional<EdgeId> edge_op_id(const WalOp& op) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return e->id;
  if (const auto* d = std::get_if<WalDeleteEdge>(&op)) return d->id;
  return std::nullopt;
}

Result<std::optional<EdgeDegreeState>> read_previous_edge_state(const EngineRuntime& rt, EdgeId id) {
  return previous_edge_state(*rt.active_memtable, rt.frozen, rt.segments, id);
}

// The state an op leaves its edge in, for later ops of the same write.
std::optional<EdgeDegreeState> state_after(const WalOp& op) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return edge_degree_state(*e);
  return std::nullopt;
}

Result<void> append_to_wal(EngineRuntime& rt, std::span<const SequencedWalOp> ops) {
  if (rt.wal.group) {
    const auto* mode = std::get_if<WalGroupCommit>(&rt.wal.mode);
    if (mode == nullptr) engine_invariant_failed("group-commit WAL state requires group-commit mode");
    return group_commit_append(*rt.wal.group, mode->soft_trigger_bytes, mode->hard_cap_bytes, ops);
  }
  if (!rt.wal.immediate) engine_invariant_failed("immediate WAL mode requires a WAL writer");
  return immediate_append(*rt.wal.immediate, ops);
}

// The degree state of each edge of a multi-op write as the ops so far leave
// it. Ids the write's own plan handed out form one run above every stored
// id and sit in an array; the others are read from the sources before the
// write and kept in a map.
struct EdgeStates {
  EdgeId first_fresh = std::numeric_limits<EdgeId>::max();
  std::vector<std::optional<EdgeDegreeState>> fresh;
  absl::flat_hash_map<EdgeId, std::optional<EdgeDegreeState>, IdHash> stored;

  // A fresh id's state starts empty; so does that of an id missing from
  // `stored`, which held every other id of the write.
  std::optional<EdgeDegreeState>& at(EdgeId id) {
    if (id >= first_fresh && id - first_fresh < fresh.size()) return fresh[id - first_fresh];
    return stored[id];
  }
};

// The end of an apply: label tokens a write registered go into the
// manifest; on success the shared applied sequence is raised to the write's.
Result<void> finish_apply(EngineRuntime& rt, bool registered, std::optional<Result<void>> failed) {
  if (registered) {
    std::shared_lock lock(rt.labels->mutex());
    copy_label_tokens_into_manifest(rt.labels->tokens_locked(), rt.manifest);
  }
  if (failed) return std::move(*failed);
  raise_to(*rt.shared_applied_seq, rt.last_applied_seq);
  return {};
}

// Applies the logged ops: first each op's engine state, in order, up to the
// first failing op; then the memtable takes the ops before it in one step,
// reading them, while beside it (for a large write) their degree deltas are
// taken and go into the cache in one step, under the write's last applied
// sequence. On an engine-state error the ops before the failing one stay
// applied, and so do their degree deltas; the last applied sequence is the
// failing op's.
Result<void> apply_logged_ops(EngineRuntime& rt, std::span<SequencedWalOp> ops,
                              std::optional<EdgeDegreeState> single_previous,
                              EdgeStates& edge_states) {
  RegistryWalTokens tokens(rt.labels);
  bool registered = false;
  std::optional<Result<void>> failed;
  size_t passed = 0;
  for (SequencedWalOp& s : ops) {
    rt.last_applied_seq = s.seq;
    if (Result<void> r = apply_wal_op_to_engine_state(tokens, rt.active_wal_generation_id, s.op); !r) {
      failed.emplace(std::move(r));
      break;
    }
    if (std::holds_alternative<WalEnsureNodeLabel>(s.op) ||
        std::holds_alternative<WalEnsureEdgeLabel>(s.op)) {
      registered = true;
    }
    ++passed;
  }
  // The cache and the memtable share nothing, both only read the ops, and no
  // reader sees either change before the applied sequence is raised below.
  auto apply_memtable = [&] {
    apply_ops_to_memtable(*rt.active_memtable, passed,
                          [&](size_t i) { return SequencedOpRef{&ops[i].op, ops[i].seq}; });
  };
  const EngineSeq degree_seq = rt.last_applied_seq;
  // A large write: each op's edge state before it, in order, and then the
  // cache's shards each take their nodes' deltas in a task of their own.
  auto add_degrees_in_shards = [&] {
    std::vector<std::optional<EdgeDegreeState>> before(passed);
    for (size_t i = 0; i < passed; ++i) {
      std::optional<EdgeId> edge = edge_op_id(ops[i].op);
      if (!edge) continue;
      std::optional<EdgeDegreeState>& state = edge_states.at(*edge);
      before[i] = state;
      state = state_after(ops[i].op);
    }
    rt.active_degrees.add_in_shards(degree_seq, [&](size_t shard, DegreeDeltaMap& deltas) {
      deltas.reserve(2 * passed / DegreeCache::kShards);
      for (size_t i = 0; i < passed; ++i) {
        apply_edge_degree_delta_in_shard(ops[i].op, before[i], shard, deltas);
      }
    });
  };
  auto add_degrees = [&] {
    if (passed >= kParallelDegreeOps && ops.size() > 1) return add_degrees_in_shards();
    DegreeDeltaMap deltas;
    // An edge op touches at most two nodes; most writes touch many edges.
    if (passed > 1) deltas.reserve(2 * passed);
    for (size_t i = 0; i < passed; ++i) {
      const WalOp& op = ops[i].op;
      std::optional<EdgeId> edge = edge_op_id(op);
      if (!edge) continue;
      if (ops.size() == 1) {
        apply_edge_degree_delta(op, single_previous, deltas);
      } else {
        std::optional<EdgeDegreeState>& state = edge_states.at(*edge);
        apply_edge_degree_delta(op, state, deltas);
        state = state_after(op);
      }
    }
    rt.active_degrees.add(deltas, degree_seq);
  };
  if (passed >= kParallelDegreeOps) {
    par::invoke(apply_memtable, add_degrees);
  } else {
    apply_memtable();
    add_degrees();
  }
  return finish_apply(rt, registered, std::move(failed));
}

// Steps up to the apply; the flush trigger is run by the caller.
Result<void> append_and_apply_writes(EngineRuntime& rt, WritePlan& plan) {
  VS_TRY(run_write_time_checks(rt, plan.ops, plan.counters_at_plan));
  const size_t n = plan.ops.size();
  if (n == 0) return {};

  const EngineSeq first = rt.last_applied_seq + 1;
  if (rt.last_applied_seq > std::numeric_limits<EngineSeq>::max() - n) {
    return Err(EngineError::invalid_operation("engine sequence numbers exhausted"));
  }

  // Previous edge states are read before anything is written, once per
  // edge however many ops of the write touch it. Ids from the counter as
  // planning found it on were handed out by this write and never stored
  // anywhere, so their edges have none and no source is asked. (A plan
  // without counters, next id 0, asks for every edge.)
  const PlanCounters& counters = plan.counters_at_plan;
  const EdgeId first_fresh_edge =
      counters.next_edge_id == 0 ? std::numeric_limits<EdgeId>::max()
                                 : std::max<EdgeId>(counters.next_edge_id, counters.shared_next_edge_id);
  auto previous_of = [&](EdgeId edge) -> Result<std::optional<EdgeDegreeState>> {
    if (edge >= first_fresh_edge) return std::nullopt;
    return read_previous_edge_state(rt, edge);
  };
  // Fresh ids are not read: their states start empty in the array, which
  // holds no more slots than the write has ops.
  std::optional<EdgeDegreeState> single_previous;
  EdgeStates edge_states;
  if (n == 1) {
    if (std::optional<EdgeId> edge = edge_op_id(plan.ops[0])) {
      single_previous = VS_TRY(previous_of(*edge));
    }
  } else {
    edge_states.first_fresh = first_fresh_edge;
    if (rt.next_edge_id > first_fresh_edge) {
      edge_states.fresh.resize(std::min<uint64_t>(rt.next_edge_id - first_fresh_edge, n));
    }
    for (const WalOp& op : plan.ops) {
      std::optional<EdgeId> edge = edge_op_id(op);
      if (!edge || *edge >= first_fresh_edge || edge_states.stored.contains(*edge)) continue;
      edge_states.stored.emplace(*edge, VS_TRY(previous_of(*edge)));
    }
  }

  std::vector<SequencedWalOp> logged;
  logged.reserve(n);
  for (size_t i = 0; i < n; ++i) logged.push_back(SequencedWalOp{first + i, std::move(plan.ops[i])});
  plan.ops.clear();

  VS_TRY(append_to_wal(rt, logged));
  return apply_logged_ops(rt, logged, std::move(single_previous), edge_states);
}

// --- a node batch encoded ahead ---
//
// The same steps for a plan whose node upserts are encoded bytes (its
// `ops` are label registrations only): the frames are built here, outside
// the WAL's lock, byte for byte as the WAL writer frames the matching
// records, and handed over in one piece; the memtable stores the versions
// from the same bytes.

std::span<const uint8_t> encoded_op(const PreEncodedNodes& encoded, size_t i) {
  const PreEncodedNodes::Entry& e = encoded.entries[i];
  return std::span<const uint8_t>(encoded.ops).subspan(e.op_at, e.op_bytes);
}

Result<void> frame_encoded_write(const WritePlan& plan, EngineSeq first, size_t n, Bytes& frames) {
  const PreEncodedNodes& encoded = plan.encoded_nodes;
  if (n > std::numeric_limits<uint32_t>::max()) {
    return Err(EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX"));
  }
  const auto count = static_cast<uint32_t>(n);
  frames.reserve(encoded.ops.size() + kWalFrameOverheadBytes * (encoded.entries.size() + 2) +
                 64 * plan.ops.size());
  if (n > 1) VS_TRY(append_wal_frame(frames, first, WalBeginAtomicBatch{first, count}));
  EngineSeq seq = first;
  for (const WalOp& op : plan.ops) VS_TRY(append_wal_frame(frames, seq++, op));
  for (size_t i = 0; i < encoded.entries.size(); ++i) {
    VS_TRY(append_encoded_wal_frame(frames, seq++, encoded_op(encoded, i)));
  }
  if (n > 1) VS_TRY(append_wal_frame(frames, first, WalCommitAtomicBatch{first, count}));
  return {};
}

Result<void> append_framed_to_wal(EngineRuntime& rt, std::span<const uint8_t> frames) {
  if (rt.wal.group) {
    const auto* mode = std::get_if<WalGroupCommit>(&rt.wal.mode);
    if (mode == nullptr) engine_invariant_failed("group-commit WAL state requires group-commit mode");
    return group_commit_append_framed(*rt.wal.group, mode->soft_trigger_bytes, mode->hard_cap_bytes,
                                      frames);
  }
  if (!rt.wal.immediate) engine_invariant_failed("immediate WAL mode requires a WAL writer");
  return immediate_append_framed(*rt.wal.immediate, frames);
}

// As apply_logged_ops: the engine state of each op in order up to the first
// failing one, then the memtable takes the ops before it. A label id is
// looked up in the registry once per write (it cannot leave it meanwhile).
Result<void> apply_encoded_write(EngineRuntime& rt, WritePlan& plan, EngineSeq first) {
  RegistryWalTokens tokens(rt.labels);
  bool registered = false;
  std::optional<Result<void>> failed;
  EngineSeq seq = first;
  for (const WalOp& op : plan.ops) {
    rt.last_applied_seq = seq++;
    if (Result<void> r = apply_wal_op_to_engine_state(tokens, rt.active_wal_generation_id, op); !r) {
      failed.emplace(std::move(r));
      break;
    }
    registered = registered || std::holds_alternative<WalEnsureNodeLabel>(op) ||
                 std::holds_alternative<WalEnsureEdgeLabel>(op);
  }
  std::span<EncodedNodeUpsert> nodes;
  if (!failed) {
    std::vector<LabelId> known;
    size_t passed = 0;
    for (EncodedNodeUpsert& node : plan.encoded_upserts) {
      rt.last_applied_seq = seq;
      for (LabelId label : node.labels) {
        if (std::ranges::find(known, label) != known.end()) continue;
        if (Result<void> r = check_node_label_in_engine_state(tokens, label); !r) {
          failed.emplace(std::move(r));
          break;
        }
        known.push_back(label);
      }
      if (failed) break;
      node.seq = seq++;
      ++passed;
    }
    nodes = std::span<EncodedNodeUpsert>(plan.encoded_upserts).first(passed);
  }
  apply_encoded_nodes_to_memtable(*rt.active_memtable, nodes);
  rt.active_degrees.add(DegreeDeltaMap{}, rt.last_applied_seq);
  return finish_apply(rt, registered, std::move(failed));
}

Result<void> append_and_apply_encoded_write(EngineRuntime& rt, WritePlan& plan) {
  VS_TRY(run_write_time_checks(rt, plan.ops, plan.counters_at_plan));
  const size_t n = plan.ops.size() + plan.encoded_nodes.entries.size();
  const EngineSeq first = rt.last_applied_seq + 1;
  if (rt.last_applied_seq > std::numeric_limits<EngineSeq>::max() - n) {
    return Err(EngineError::invalid_operation("engine sequence numbers exhausted"));
  }
  Bytes frames;
  VS_TRY(frame_encoded_write(plan, first, n, frames));
  VS_TRY(append_framed_to_wal(rt, frames));
  return apply_encoded_write(rt, plan, first);
}

}  // namespace

ExecutedWrite execute_planned_write(EngineRuntime& rt, WritePlan plan) {
  const bool had_ops = !plan.ops.empty() || !plan.encoded_nodes.empty();
  Result<void> applied = plan.encoded_nodes.empty() ? append_and_apply_writes(rt, plan)
                                                    : append_and_apply_encoded_write(rt, plan);
  if (!applied) {
    return {Err(applied.error()), PublishMode::RemovalsOnly};
  }
  ExecutedWrite out{std::move(plan.reply), PublishMode::RemovalsOnly};
  if (had_ops) out.mode = plan.labels_allocated ? PublishMode::FreshLabels : PublishMode::KeepLabels;
  if (rt.next_node_id != plan.counters_at_plan.next_node_id) {
    raise_to(*rt.shared_next_node_id, rt.next_node_id);
  }
  if (rt.next_edge_id != plan.counters_at_plan.next_edge_id) {
    raise_to(*rt.shared_next_edge_id, rt.next_edge_id);
  }
  if (plan.run_flush_trigger) {
    FlushTriggerOutcome trigger = run_flush_trigger(rt);
    out.mode = max_mode(out.mode, trigger.mode);
    if (!trigger.result) out.reply = Err(trigger.result.error());
  }
  return out;
}

}  // namespace velstrand
