// execute_planned_write: checks, sequence numbers, previous edge states,
// WAL append, apply, counters and the flush trigger, always in this order.
// A node or edge batch encoded in its caller's thread takes the same steps
// with frames built from its bytes (append_and_apply_encoded_write).
// The append comes before the apply: in Immediate mode the frames are
// flushed and fsynced before the memtable changes; in GroupCommit mode they
// are buffered and become durable at the WAL sync thread's next sync.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "degree/degree_cache.h"
#include "engine/access/source_list.h"
#include "engine/write/deleted_endpoints.h"
#include "engine/write/unapplied_write.h"
#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "engine/labels/wal_label_tokens.h"
#include "engine/write/wal_engine_state.h"
#include "engine/write/write_checks.h"
#include "engine/write/write_path.h"
#include "engine/write/write_planner.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_hash.h"
#include "util/invariant.h"
#include "util/parallel.h"
#include "wal/wal_format.h"
#include "wal/wal_sync.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

// Below this many ops a write takes its degree deltas after the memtable
// apply: starting a second task would cost more.
constexpr size_t kParallelDegreeOps = 512;

std::optional<EdgeId> edge_op_id(const WalOp& op) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return e->id;
  if (const auto* d = std::get_if<WalDeleteEdge>(&op)) return d->id;
  return std::nullopt;
}

Result<std::optional<EdgeDegreeState>> read_previous_edge_state(const MemtableSet& memtables,
                                                                const SegmentSet& segments, EdgeId id) {
  return previous_edge_state(*memtables.active(), memtables.frozen(), segments.list(), id);
}

// The state an op leaves its edge in, for later ops of the same write.
std::optional<EdgeDegreeState> state_after(const WalOp& op) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return edge_degree_state(*e);
  return std::nullopt;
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
Result<void> finish_apply(const LabelTokenRegistry& labels, ManifestState& manifest, IdCounters& ids,
                          bool registered, std::optional<Result<void>> failed) {
  if (registered) {
    std::shared_lock lock(labels.mutex());
    copy_label_tokens_into_manifest(labels.tokens_locked(), manifest);
  }
  if (failed) return std::move(*failed);
  ids.share_applied();
  return {};
}

// The marks of the write's first `applied` ops that upsert an edge onto a
// deleted node, under the write's sequence like its other deltas.
void add_deleted_endpoint_marks(EngineRuntime& rt, const DeletedEndpointMarks& marks, size_t applied,
                                EngineSeq seq) {
  if (marks.empty()) return;
  DegreeDeltaMap deltas;
  marks.add_marks(deltas, applied);
  rt.memtables.active_degrees().add(deltas, seq);
}

// Runs the change in memory of a write whose log records are written.
// Where it throws (memory that ran out), memory and log no longer agree,
// wherever the throw came from (the memtable, the degree counters, the
// engine state): the active memtable is marked poisoned, which refuses the
// database until it is opened again and replays the log, and the write
// goes on unwinding with the answer that says so, for it is in the log.
template <typename F>
Result<void> apply_after_append(EngineRuntime& rt, F&& apply) {
  try {
    return apply();
  } catch (...) {
    rt.memtables.active()->poison();
    throw LoggedWriteUnapplied{std::move(rt.unapplied_write_error)};
  }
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
                              EdgeStates& edge_states, const DeletedEndpointMarks& marks) {
  RegistryWalTokens tokens(rt.catalog.shared_labels());
  bool registered = false;
  std::optional<Result<void>> failed;
  size_t passed = 0;
  for (SequencedWalOp& s : ops) {
    rt.ids.note_applied(s.seq);
    if (Result<void> r = apply_wal_op_to_engine_state(tokens, rt.wal.active_generation(), s.op); !r) {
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
    apply_ops_to_memtable(*rt.memtables.active(), passed,
                          [&](size_t i) { return SequencedOpRef{&ops[i].op, ops[i].seq}; });
  };
  const EngineSeq degree_seq = rt.ids.last_applied_seq();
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
    rt.memtables.active_degrees().add_in_shards(degree_seq, passed, [&](size_t i, DegreeCache::DeltaSink sink) {
      edge_op_degree_effect(ops[i].op, before[i], sink);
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
    rt.memtables.active_degrees().add(deltas, degree_seq);
  };
  if (passed >= kParallelDegreeOps) {
    par::foreground([&] { par::invoke(apply_memtable, add_degrees); });
  } else {
    apply_memtable();
    add_degrees();
  }
  add_deleted_endpoint_marks(rt, marks, passed, degree_seq);
  return finish_apply(rt.catalog.labels(), rt.manifest.current_mut(), rt.ids, registered, std::move(failed));
}

// The first edge id a write's own plan handed out: ids from the counter as
// planning found it on were never stored anywhere. (A plan without
// counters, next id 0, has none.)
EdgeId first_fresh_edge_id(const PlanCounters& counters) {
  return counters.next_edge_id == 0
             ? std::numeric_limits<EdgeId>::max()
             : std::max<EdgeId>(counters.next_edge_id, counters.shared_next_edge_id);
}

// Steps up to the apply; the flush trigger is run by the caller.
Result<void> append_and_apply_writes(EngineRuntime& rt, WritePlan& plan) {
  PlanningRuntime checked = planning_runtime(rt);
  VS_TRY(run_write_time_checks(checked, plan.ops, plan.counters_at_plan));
  const size_t n = plan.ops.size();
  if (n == 0) return {};

  const EngineSeq first = rt.ids.last_applied_seq() + 1;
  if (rt.ids.last_applied_seq() > std::numeric_limits<EngineSeq>::max() - n) {
    return Err(EngineError::invalid_operation("engine sequence numbers exhausted"));
  }

  // Previous edge states are read before anything is written, once per
  // edge however many ops of the write touch it. Ids from the counter as
  // planning found it on were handed out by this write and never stored
  // anywhere, so their edges have none and no source is asked. (A plan
  // without counters, next id 0, asks for every edge.)
  const EdgeId first_fresh_edge = first_fresh_edge_id(plan.counters_at_plan);
  auto previous_of = [&](EdgeId edge) -> Result<std::optional<EdgeDegreeState>> {
    if (edge >= first_fresh_edge) return std::nullopt;
    return read_previous_edge_state(rt.memtables, rt.segments, edge);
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
    if (rt.ids.next_edge_id() > first_fresh_edge) {
      edge_states.fresh.resize(std::min<uint64_t>(rt.ids.next_edge_id() - first_fresh_edge, n));
    }
    for (const WalOp& op : plan.ops) {
      std::optional<EdgeId> edge = edge_op_id(op);
      if (!edge || *edge >= first_fresh_edge || edge_states.stored.contains(*edge)) continue;
      edge_states.stored.emplace(*edge, VS_TRY(previous_of(*edge)));
    }
  }

  DeletedEndpointMarks marks(*rt.memtables.active(), rt.memtables.frozen(), rt.segments.list());
  for (size_t i = 0; i < n; ++i) VS_TRY(marks.see(plan.ops[i], i));

  std::vector<SequencedWalOp> logged;
  logged.reserve(n);
  for (size_t i = 0; i < n; ++i) logged.push_back(SequencedWalOp{first + i, std::move(plan.ops[i])});
  plan.ops.clear();

  VS_TRY(rt.wal.append(logged));
  return apply_after_append(
      rt, [&] { return apply_logged_ops(rt, logged, std::move(single_previous), edge_states, marks); });
}

// --- a node or edge batch encoded ahead ---
//
// The same steps for a plan whose node or edge upserts are encoded bytes
// (its `ops` are label registrations only): the frames are built here,
// outside the WAL's lock, byte for byte as the WAL writer frames the
// matching records, and handed over in one piece; the memtable stores the
// versions from the same bytes.

// The encoded upserts' operation bytes, nodes' or edges'.
template <typename Encoded>
std::span<const uint8_t> encoded_op(const Encoded& encoded, size_t i) {
  const auto& e = encoded.entries[i];
  return std::span<const uint8_t>(encoded.ops).subspan(e.op_at, e.op_bytes);
}

size_t encoded_upsert_count(const WritePlan& plan) {
  return plan.encoded_nodes.entries.size() + plan.encoded_edges.entries.size();
}

// Below this many upserts their frames are built one by one.
constexpr size_t kParallelFrames = 2048;

// Where each encoded upsert's frame starts, counted from the first, and
// the bytes of all of them: for a list framed in parallel ranges (the CRCs
// are most of the work). Nothing for a list framed one by one: a short
// one, or one with a frame too long for readers, which the one-by-one way
// stops at with its error. An empty list takes no bytes.
template <typename Encoded>
std::optional<size_t> parallel_frame_offsets(const Encoded& encoded, std::vector<size_t>& at) {
  const size_t n = encoded.entries.size();
  at.clear();
  if (n == 0) return 0;
  if (n < kParallelFrames) return std::nullopt;
  at.reserve(n);
  size_t total = 0;
  for (const auto& e : encoded.entries) {
    if (e.op_bytes + 8 > kWalMaxFrameLength) return std::nullopt;
    at.push_back(total);
    total += kWalFrameOverheadBytes + e.op_bytes;
  }
  return total;
}

// Writes the frames of the encoded upserts under `first` on, in order, at
// `out` + `at`: byte for byte what append_encoded_wal_frame gives one by one.
template <typename Encoded>
void write_frames_in_parallel(uint8_t* out, EngineSeq first, const Encoded& encoded,
                              std::span<const size_t> at) {
  if (at.empty()) return;
  // The coordinator waits here for its own ranges only, as foreground work.
  par::foreground_isolated([&] {
    par::for_each_range(0, at.size(), 1024, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) write_encoded_wal_frame(out + at[i], first + i, encoded_op(encoded, i));
    });
  });
}

// Frames the encoded upserts under `seq` on, in order, at the end of
// `frames`, and advances `seq`, as parallel_frame_offsets chooses.
template <typename Encoded>
Result<void> append_encoded_frames(Bytes& frames, EngineSeq& seq, const Encoded& encoded) {
  std::vector<size_t> at;
  const std::optional<size_t> total = parallel_frame_offsets(encoded, at);
  if (!total) {
    for (size_t i = 0; i < encoded.entries.size(); ++i) {
      VS_TRY(append_encoded_wal_frame(frames, seq++, encoded_op(encoded, i)));
    }
    return {};
  }
  const size_t base = frames.size();
  frames.resize(base + *total);
  write_frames_in_parallel(frames.data() + base, seq, encoded, at);
  seq += encoded.entries.size();
  return {};
}

// The write's frames: the batch's start, the label ops, the encoded nodes'
// and edges' upserts and the batch's commit. When both lists of upserts
// are framed in parallel (or empty), the frames go into a buffer of the
// whole size from `spare`, whose bytes the last write left are not written
// twice; otherwise they are appended one after the other.
Result<Bytes> frame_encoded_write(const WritePlan& plan, EngineSeq first, size_t n,
                                  SpareVector<uint8_t>& spare) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    return Err(EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX"));
  }
  const auto count = static_cast<uint32_t>(n);
  Bytes head;
  if (n > 1) VS_TRY(append_wal_frame(head, first, WalBeginAtomicBatch{first, count}));
  EngineSeq seq = first;
  for (const WalOp& op : plan.ops) VS_TRY(append_wal_frame(head, seq++, op));
  std::vector<size_t> node_at;
  std::vector<size_t> edge_at;
  const std::optional<size_t> node_bytes = parallel_frame_offsets(plan.encoded_nodes, node_at);
  const std::optional<size_t> edge_bytes =
      node_bytes ? parallel_frame_offsets(plan.encoded_edges, edge_at) : std::nullopt;
  if (!node_bytes || !edge_bytes) {
    Bytes frames = spare.take();
    frames.reserve(head.size() + plan.encoded_nodes.ops.size() + plan.encoded_edges.ops.size() +
                   kWalFrameOverheadBytes * (encoded_upsert_count(plan) + 1));
    frames.insert(frames.end(), head.begin(), head.end());
    VS_TRY(append_encoded_frames(frames, seq, plan.encoded_nodes));
    VS_TRY(append_encoded_frames(frames, seq, plan.encoded_edges));
    if (n > 1) VS_TRY(append_wal_frame(frames, first, WalCommitAtomicBatch{first, count}));
    return frames;
  }
  Bytes tail;
  if (n > 1) VS_TRY(append_wal_frame(tail, first, WalCommitAtomicBatch{first, count}));
  Bytes frames = spare.take_sized(head.size() + *node_bytes + *edge_bytes + tail.size());
  uint8_t* out = std::ranges::copy(head, frames.data()).out;
  write_frames_in_parallel(out, seq, plan.encoded_nodes, node_at);
  out += *node_bytes;
  seq += plan.encoded_nodes.entries.size();
  write_frames_in_parallel(out, seq, plan.encoded_edges, edge_at);
  out += *edge_bytes;
  std::ranges::copy(tail, out);
  return frames;
}

// The previous state of each encoded edge upsert, by position: only the
// upserts of edges that had one, in order (a batch of new edges has none).
using EncodedPrevious = std::vector<std::pair<size_t, EdgeDegreeState>>;

// Steps the edge states through the upserts, in order, and returns the
// state each one found.
EncodedPrevious step_encoded_edge_states(std::span<const EncodedEdgeUpsert> edges,
                                         EdgeStates& states) {
  EncodedPrevious previous;
  for (size_t i = 0; i < edges.size(); ++i) {
    std::optional<EdgeDegreeState>& state = states.at(edges[i].id);
    if (state) previous.emplace_back(i, *state);
    state = edge_degree_state(edges[i]);
  }
  return previous;
}

// The degree deltas of the upserts, into the cache under `seq`: a large
// write's go into the cache's shards in a task each. `states` is null when
// every upsert is of an edge without a previous state (see
// all_fresh_and_distinct), which then has none to step.
void add_encoded_edge_degrees(DegreeCache& degrees, std::span<const EncodedEdgeUpsert> edges,
                              EdgeStates* states, EngineSeq seq) {
  if (states == nullptr && edges.size() >= kParallelDegreeOps) {
    degrees.add_fresh_in_shards(seq, edges.size(),
                                [&](size_t i) { return edge_degree_state(edges[i]); });
    return;
  }
  const EncodedPrevious previous =
      states == nullptr ? EncodedPrevious{} : step_encoded_edge_states(edges, *states);
  if (edges.size() >= kParallelDegreeOps) {
    // Positions of `previous` by upsert, for the shards' lookups.
    std::vector<const EdgeDegreeState*> before;
    if (!previous.empty()) {
      before.assign(edges.size(), nullptr);
      for (const auto& [i, state] : previous) before[i] = &state;
    }
    degrees.add_in_shards(seq, edges.size(), [&](size_t i, DegreeCache::DeltaSink sink) {
      const EdgeDegreeState* was = before.empty() ? nullptr : before[i];
      edge_upsert_degree_effect(edge_degree_state(edges[i]), was, sink);
    });
    return;
  }
  DegreeDeltaMap deltas;
  deltas.reserve(2 * edges.size());
  size_t next = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    std::optional<EdgeDegreeState> was;
    if (next < previous.size() && previous[next].first == i) was = previous[next++].second;
    apply_edge_upsert_degree_delta(edge_degree_state(edges[i]), was, deltas);
  }
  degrees.add(deltas, seq);
}

// Gives each upsert its sequence from `seq` on, in order, after checking
// each label it names against the engine state (each label once per
// write); stops at the first failing check, kept in `failed`, and returns
// the upserts before it. Nothing passes once `failed` is set.
template <typename Upsert, typename LabelsOf, typename Check>
std::span<Upsert> sequence_encoded_upserts(IdCounters& ids, std::span<Upsert> upserts, EngineSeq& seq,
                                           std::optional<Result<void>>& failed, LabelsOf labels_of,
                                           Check check) {
  if (failed) return {};
  std::vector<LabelId> known;
  size_t passed = 0;
  for (Upsert& u : upserts) {
    ids.note_applied(seq);
    for (LabelId label : labels_of(u)) {
      if (std::ranges::find(known, label) != known.end()) continue;
      if (Result<void> r = check(label); !r) {
        failed.emplace(std::move(r));
        return upserts.first(passed);
      }
      known.push_back(label);
    }
    u.seq = seq++;
    ++passed;
  }
  return upserts.first(passed);
}

// As apply_logged_ops: the engine state of each op in order up to the first
// failing one, then the memtable takes the ops before it. A label id is
// looked up in the registry once per write (it cannot leave it meanwhile).
// `edge_states` holds the previous state of every edge the write upserts,
// or is null when none has one.
Result<void> apply_encoded_write(EngineRuntime& rt, WritePlan& plan, EngineSeq first,
                                 EdgeStates* edge_states, const DeletedEndpointMarks& marks) {
  RegistryWalTokens tokens(rt.catalog.shared_labels());
  bool registered = false;
  std::optional<Result<void>> failed;
  EngineSeq seq = first;
  for (const WalOp& op : plan.ops) {
    rt.ids.note_applied(seq++);
    if (Result<void> r = apply_wal_op_to_engine_state(tokens, rt.wal.active_generation(), op); !r) {
      failed.emplace(std::move(r));
      break;
    }
    registered = registered || std::holds_alternative<WalEnsureNodeLabel>(op) ||
                 std::holds_alternative<WalEnsureEdgeLabel>(op);
  }
  const std::span<EncodedNodeUpsert> nodes = sequence_encoded_upserts(
      rt.ids, std::span<EncodedNodeUpsert>(plan.encoded_upserts), seq, failed,
      [](const EncodedNodeUpsert& n) { return n.labels.span(); },
      [&](LabelId label) { return check_node_label_in_engine_state(tokens, label); });
  const std::span<EncodedEdgeUpsert> edges = sequence_encoded_upserts(
      rt.ids, std::span<EncodedEdgeUpsert>(plan.encoded_edge_upserts), seq, failed,
      [](const EncodedEdgeUpsert& e) { return std::span<const LabelId>(&e.label_id, 1); },
      [&](LabelId label) { return check_edge_label_in_engine_state(tokens, label); });
  apply_encoded_nodes_to_memtable(*rt.memtables.active(), nodes);
  // The cache and the memtable share nothing, both only read the upserts,
  // and no reader sees either change before the applied sequence is raised.
  const EngineSeq degree_seq = rt.ids.last_applied_seq();
  auto apply_edges = [&] { apply_encoded_edges_to_memtable(*rt.memtables.active(), edges); };
  auto add_degrees = [&] {
    if (edges.empty()) {
      rt.memtables.active_degrees().add(DegreeDeltaMap{}, degree_seq);
    } else {
      add_encoded_edge_degrees(rt.memtables.active_degrees(), edges, edge_states, degree_seq);
    }
  };
  if (edges.size() >= kParallelDegreeOps) {
    // The memtable's part takes longer: the coordinator starts it at once,
    // a worker the cache's (the last task of an invoke is the caller's).
    par::foreground([&] { par::invoke(add_degrees, apply_edges); });
  } else {
    apply_edges();
    add_degrees();
  }
  add_deleted_endpoint_marks(rt, marks, edges.size(), degree_seq);
  return finish_apply(rt.catalog.labels(), rt.manifest.current_mut(), rt.ids, registered, std::move(failed));
}

// Every upsert names an id this write's plan handed out (at or above
// `first_fresh`), each a higher one than the upsert before: no edge of the
// write had a state before it, and none is named twice. So every upsert
// without edge_uniqueness. Ids the plan gave one above the other need
// only the first looked at.
bool all_fresh_and_distinct(const WritePlan& plan, EdgeId first_fresh) {
  const std::span<const EncodedEdgeUpsert> edges = plan.encoded_edge_upserts;
  if (plan.encoded_edge_ids_consecutive) return edges.empty() || edges.front().id >= first_fresh;
  EdgeId above = first_fresh;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].id < above || (i > 0 && edges[i].id == above)) return false;
    above = edges[i].id;
  }
  return true;
}

// The previous state of every edge the encoded upserts touch, read before
// anything is written as append_and_apply_writes reads them: ids at or
// above `first_fresh` were handed out by this write and are not read.
Result<void> read_encoded_edge_states(const MemtableSet& memtables, const SegmentSet& segments,
                                      const IdCounters& ids, const WritePlan& plan,
                                      EdgeId first_fresh, EdgeStates& states) {
  const std::span<const EncodedEdgeUpsert> edges = plan.encoded_edge_upserts;
  if (edges.empty()) return {};
  states.first_fresh = first_fresh;
  if (ids.next_edge_id() > first_fresh) {
    states.fresh.resize(std::min<uint64_t>(ids.next_edge_id() - first_fresh, edges.size()));
  }
  for (const EncodedEdgeUpsert& e : edges) {
    if (e.id >= first_fresh || states.stored.contains(e.id)) continue;
    states.stored.emplace(e.id, VS_TRY(read_previous_edge_state(memtables, segments, e.id)));
  }
  return {};
}

Result<void> append_and_apply_encoded_write(EngineRuntime& rt, WritePlan& plan) {
  PlanningRuntime checked = planning_runtime(rt);
  VS_TRY(run_write_time_checks(checked, plan.ops, plan.counters_at_plan));
  const size_t n = plan.ops.size() + encoded_upsert_count(plan);
  const EngineSeq first = rt.ids.last_applied_seq() + 1;
  if (rt.ids.last_applied_seq() > std::numeric_limits<EngineSeq>::max() - n) {
    return Err(EngineError::invalid_operation("engine sequence numbers exhausted"));
  }
  const EdgeId first_fresh = first_fresh_edge_id(plan.counters_at_plan);
  EdgeStates edge_states;
  const bool fresh = all_fresh_and_distinct(plan, first_fresh);
  if (!fresh) VS_TRY(read_encoded_edge_states(rt.memtables, rt.segments, rt.ids, plan, first_fresh, edge_states));
  DeletedEndpointMarks marks(*rt.memtables.active(), rt.memtables.frozen(), rt.segments.list());
  for (size_t i = 0; i < plan.encoded_edge_upserts.size(); ++i) {
    const EncodedEdgeUpsert& e = plan.encoded_edge_upserts[i];
    VS_TRY(marks.see_edge(e.from_id, e.to_id, i));
  }
  // The frames go into the coordinator's spare buffer, which the next
  // write reuses once these are in the WAL's buffer.
  thread_local ThreadScratch<SpareVector<uint8_t>> kept_frames;
  SpareVector<uint8_t>& spare_frames = kept_frames.get();
  Bytes frames = VS_TRY(frame_encoded_write(plan, first, n, spare_frames));
  VS_TRY(rt.wal.append_framed(frames));
  spare_frames.give_back(std::move(frames));
  return apply_after_append(
      rt, [&] { return apply_encoded_write(rt, plan, first, fresh ? nullptr : &edge_states, marks); });
}

}  // namespace

ExecutedWrite execute_planned_write(EngineRuntime& rt, WritePlan plan) {
  const bool encoded = !plan.encoded_nodes.empty() || !plan.encoded_edges.empty();
  const bool had_ops = !plan.ops.empty() || encoded;
  Result<void> applied =
      encoded ? append_and_apply_encoded_write(rt, plan) : append_and_apply_writes(rt, plan);
  if (!applied) {
    return {Err(applied.error()), PublishMode::RemovalsOnly};
  }
  ExecutedWrite out{std::move(plan.reply), PublishMode::RemovalsOnly};
  if (had_ops) out.mode = plan.labels_allocated ? PublishMode::FreshLabels : PublishMode::KeepLabels;
  rt.ids.share_taken_ids(plan.counters_at_plan);
  if (plan.run_flush_trigger) {
    FlushTriggerOutcome trigger = run_flush_trigger(rt);
    out.mode = max_mode(out.mode, trigger.mode);
    if (!trigger.result) out.reply = Err(trigger.result.error());
  }
  // An encoded batch's buffers and inputs, which its caller's thread
  // allocated, go to the caller with its ids: a reply is read by its own
  // caller only, and no reader holds them. The upserts' list stays for the
  // next batch.
  spare_encoded_node_upserts().give_back(std::move(plan.encoded_upserts));
  spare_encoded_edge_upserts().give_back(std::move(plan.encoded_edge_upserts));
  if ((!plan.encoded_edges.empty() || !plan.encoded_nodes.empty()) && out.reply) {
    if (auto* ids = std::get_if<reply::IdsReply>(&*out.reply)) {
      ids->spent = std::make_shared<WritePlan>(std::move(plan));
    }
  }
  return out;
}

}  // namespace velstrand
