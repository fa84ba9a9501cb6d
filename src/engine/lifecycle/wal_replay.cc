// WAL replay at open: one generation file read back into a fresh memtable and
// degree cache, and the cut of the active file back to its trusted prefix.
#include "engine/lifecycle/wal_replay.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/write/deleted_endpoints.h"
#include "wal/wal_reader.h"

namespace velstrand {

namespace {

std::optional<EdgeId> edge_id_of(const WalOp& op) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return e->id;
  if (const auto* d = std::get_if<WalDeleteEdge>(&op)) return d->id;
  return std::nullopt;
}

// Applies the scanned records of one generation.
class Applier {
 public:
  Applier(const std::optional<DenseVectorConfig>& dense, WalLabelTokens& registry,
          EngineSeq& max_seq, const ReplaySources& sources, uint64_t generation)
      : dense_(dense), registry_(registry), max_seq_(max_seq), sources_(sources),
        generation_(generation), memtable_(empty_memtable()) {}

  // Takes the next kept record. Operations outside a batch are applied at
  // once; a batch is held until its commit marker and then applied whole.
  Result<void> accept(SequencedWalOp rec) {
    if (stopped_) return {};
    if (const auto* b = std::get_if<WalBeginAtomicBatch>(&rec.op)) {
      if (pending_ || b->op_count < 2 || b->first_seq == 0) return stop();
      pending_ = true;
      begin_ = *b;
      batch_.clear();
    } else if (const auto* c = std::get_if<WalCommitAtomicBatch>(&rec.op)) {
      if (!pending_ || begin_.first_seq != c->first_seq || begin_.op_count != c->op_count ||
          batch_.size() != c->op_count || !contiguous(batch_, c->first_seq)) {
        return stop();
      }
      pending_ = false;
      VS_TRY(apply_batch(batch_));
    } else if (pending_) {
      if (batch_.size() >= begin_.op_count) return stop();
      batch_.push_back(std::move(rec));
    } else {
      VS_TRY(apply_alone(std::move(rec)));
    }
    return {};
  }

  ReplayedGeneration finish(uint64_t valid_len) {
    return ReplayedGeneration{std::move(memtable_), degree_cache_from_deltas(deltas_, max_seq_), valid_len,
                              max_node_id_, max_edge_id_};
  }

 private:
  // The scan only keeps records that satisfy the batch rules, so this guards
  // against inconsistency only: nothing after it is applied.
  Result<void> stop() {
    stopped_ = true;
    return {};
  }

  static bool contiguous(const std::vector<SequencedWalOp>& ops, EngineSeq first) {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (first > std::numeric_limits<uint64_t>::max() - i || ops[i].seq != first + i) return false;
    }
    return true;
  }

  void note_ids(const WalOp& op) {
    auto raise = [](std::optional<uint64_t>& m, uint64_t id) { m = std::max(m.value_or(0), id); };
    if (const auto* n = std::get_if<NodeRecord>(&op)) raise(max_node_id_, n->id);
    if (const auto* d = std::get_if<WalDeleteNode>(&op)) raise(max_node_id_, d->id);
    if (auto e = edge_id_of(op)) raise(max_edge_id_, *e);
  }

  DeletedEndpointMarks endpoint_marks() const {
    return DeletedEndpointMarks(*memtable_, sources_.frozen, sources_.segments);
  }

  Result<std::optional<EdgeDegreeState>> previous_state(EdgeId id) const {
    return previous_edge_state(*memtable_, sources_.frozen, sources_.segments, id);
  }

  void apply_to_memtable(EngineSeq seq, const WalOp& op) {
    max_seq_ = std::max(max_seq_, seq);
    apply_op_to_memtable(*memtable_, op, seq);
    note_ids(op);
  }

  Result<void> apply_alone(SequencedWalOp rec) {
    WalOp op = VS_TRY(prepare_replayed_op(dense_, std::move(rec.op)));
    VS_TRY(apply_replayed_op_to_engine_state(registry_, op, generation_));
    std::optional<EdgeDegreeState> previous;
    if (auto id = edge_id_of(op)) previous = VS_TRY(previous_state(*id));
    DeletedEndpointMarks marks = endpoint_marks();
    if (std::holds_alternative<EdgeRecord>(op)) VS_TRY(marks.see(op, 0));
    apply_to_memtable(rec.seq, op);
    apply_edge_degree_delta(op, previous, deltas_);
    marks.add_marks(deltas_);
    return {};
  }

  Result<void> apply_batch(std::vector<SequencedWalOp>& batch) {
    for (auto& rec : batch) rec.op = VS_TRY(prepare_replayed_op(dense_, std::move(rec.op)));

    // All or nothing for the registry: the batch runs against a copy first.
    // Running it again on the registry itself then succeeds the same way.
    const bool registers = std::any_of(batch.begin(), batch.end(), [](const auto& r) {
      return std::holds_alternative<WalEnsureNodeLabel>(r.op) ||
             std::holds_alternative<WalEnsureEdgeLabel>(r.op);
    });
    if (registers) {
      auto copy = registry_.clone();
      for (const auto& rec : batch) VS_TRY(apply_replayed_op_to_engine_state(*copy, rec.op, generation_));
    }
    for (const auto& rec : batch) VS_TRY(apply_replayed_op_to_engine_state(registry_, rec.op, generation_));

    // Previous edge states, once per edge, before anything of the batch is
    // applied; later ops of the batch see the earlier ops' results.
    absl::flat_hash_map<EdgeId, std::optional<EdgeDegreeState>> states;
    for (const auto& rec : batch) {
      auto id = edge_id_of(rec.op);
      if (!id || states.contains(*id)) continue;
      states[*id] = VS_TRY(previous_state(*id));
    }
    // As the write found them, before the batch applies.
    DeletedEndpointMarks marks = endpoint_marks();
    for (size_t i = 0; i < batch.size(); ++i) VS_TRY(marks.see(batch[i].op, i));
    for (const auto& rec : batch) {
      apply_to_memtable(rec.seq, rec.op);
      auto id = edge_id_of(rec.op);
      if (!id) continue;
      auto& state = states[*id];
      apply_edge_degree_delta(rec.op, state, deltas_);
      if (const auto* e = std::get_if<EdgeRecord>(&rec.op)) {
        state = edge_degree_state(*e);
      } else {
        state.reset();
      }
    }
    marks.add_marks(deltas_);
    return {};
  }

  const std::optional<DenseVectorConfig>& dense_;
  WalLabelTokens& registry_;
  EngineSeq& max_seq_;
  const ReplaySources& sources_;
  uint64_t generation_;
  MemtableHandle memtable_;
  DegreeDeltaMap deltas_;
  // A batch seen up to its begin marker; dropped whole if no commit follows.
  bool pending_ = false;
  WalBeginAtomicBatch begin_{};
  std::vector<SequencedWalOp> batch_;
  bool stopped_ = false;
  std::optional<NodeId> max_node_id_;
  std::optional<EdgeId> max_edge_id_;
};

ReplayedGeneration empty_generation() {
  return ReplayedGeneration{empty_memtable(), new_degree_cache(), 0, std::nullopt, std::nullopt};
}

}  // namespace

Result<WalOp> prepare_replayed_op(const std::optional<DenseVectorConfig>& dense, WalOp op) {
  if (std::holds_alternative<WalBeginAtomicBatch>(op) ||
      std::holds_alternative<WalCommitAtomicBatch>(op)) {
    return Err(EngineError::invalid_operation("WAL atomic batch markers are not write operations"));
  }
  auto* n = std::get_if<NodeRecord>(&op);
  if (n == nullptr) return op;
  auto refuse = [n](const EngineError& e) -> Result<WalOp> {
    if (!e.is(EngineErrorKind::InvalidOperation)) return Err(e);
    return Err(EngineError::corrupt_wal(fmt::format(
        "invalid vector payload for replayed node {} (key={}): {}", n->id, n->key, e.to_string())));
  };
  // The same checks a live write makes: a dense vector needs the configured
  // dimension and finite values; a sparse vector is brought into canonical
  // form.
  if (n->dense_vector) {
    if (!dense) {
      return refuse(EngineError::invalid_operation(
          "dense vector writes are not configured; open the database with a dense vector "
          "dimension before writing dense vectors"));
    }
    if (auto r = validate_dense_vector(*n->dense_vector, *dense); !r) return refuse(r.error());
  }
  if (n->sparse_vector) {
    auto normalized = normalize_sparse_vector(std::move(*n->sparse_vector));
    if (!normalized) return refuse(normalized.error());
    n->sparse_vector = std::move(*normalized);
  }
  return op;
}

Result<ReplayedGeneration> replay_wal_generation(Env& env, const std::string& dir,
                                                 uint64_t generation,
                                                 const std::optional<DenseVectorConfig>& dense,
                                                 WalLabelTokens& registry, EngineSeq& max_seq,
                                                 const ReplaySources& sources) {
  const std::string path = wal_generation_path(dir, generation);
  if (auto st = env.stat(path); !st) {
    if (is_not_found(st.error())) return empty_generation();
    return Err(st.error());
  }
  auto file = VS_TRY(env.open_readable(path));
  const uint64_t size = VS_TRY(file->size());
  if (size == 0) return empty_generation();
  VS_TRY(check_wal_header_size(size));
  uint8_t header[kWalHeaderBytes];
  auto got = file->read_at(0, header);
  if (!got) return Err(wal_read_error(path, 0, got.error()));
  VS_TRY(check_read_wal_header(header, *got, path));

  // Records are applied as the scan reads them, so a generation is never held
  // in memory twice (decoded and in the memtable); only an open batch waits.
  Applier applier(dense, registry, max_seq, sources, generation);
  const WalScanResult scan =
      VS_TRY(scan_wal_frames(*file, path, [&applier](SequencedWalOp&& r) { return applier.accept(std::move(r)); }));
  ReplayedGeneration replayed = applier.finish(scan.trusted_len);
  if (scan.stop != WalScanStop::EndOfFile && scan.stop != WalScanStop::OpenBatchAtEnd) {
    replayed.stop_offset = scan.stop_offset;
  }
  return replayed;
}

Result<void> keep_damaged_wal_tail(Env& env, const std::string& dir, uint64_t generation,
                                   uint64_t from, uint64_t stop_offset, DamagedTail kind) {
  const std::string path = wal_generation_path(dir, generation);
  if (auto st = env.stat(path); !st || st->size <= from) {
    if (!st && !is_not_found(st.error())) return Err(st.error());
    return {};  // absent (an empty generation), or nothing past the trusted bytes
  }
  auto in = VS_TRY(env.open_readable(path));
  const uint64_t size = VS_TRY(in->size());
  if (from >= size || !VS_TRY(whole_wal_frame_from(*in, path, stop_offset))) return {};
  std::string kept;
  for (uint64_t n = 1;; ++n) {
    kept = damaged_wal_tail_path(dir, generation, n);
    auto st = env.stat(kept);
    if (!st && is_not_found(st.error())) break;
    if (!st) return Err(st.error());
    if (kind == DamagedTail::KeptOnce && st->size == size - from) return {};
  }
  auto copy = [&]() -> Result<void> {
    auto out = VS_TRY(env.open_writable(kept, WriteMode::CreateNew));
    Bytes buf(static_cast<size_t>(std::min<uint64_t>(size - from, uint64_t{1} << 20)));
    for (uint64_t at = from; at < size;) {
      auto got = in->read_at(at, buf);
      if (!got) return Err(wal_read_error(path, at, got.error()));
      if (*got == 0) break;
      VS_TRY(out->append({buf.data(), *got}));
      at += *got;
    }
    VS_TRY(out->sync());
    VS_TRY(out->close());
    return env.sync_dir(dir);
  };
  Result<void> copied = copy();
  if (!copied) (void)env.remove_file(kept);
  return copied;
}

Result<void> truncate_active_wal(Env& env, const std::string& dir, uint64_t generation,
                                 uint64_t valid_len, std::optional<uint64_t> stop_offset) {
  const std::string path = wal_generation_path(dir, generation);
  if (auto st = env.stat(path); !st) {
    if (is_not_found(st.error())) return {};
    return Err(st.error());
  }
  auto file = VS_TRY(env.open_writable(path, WriteMode::Existing));
  const uint64_t size = VS_TRY(file->size());
  if (valid_len >= size) return {};
  if (stop_offset) {
    VS_TRY(keep_damaged_wal_tail(env, dir, generation, valid_len, *stop_offset, DamagedTail::KeptEachCut));
  }
  VS_TRY(file->truncate(valid_len));
  VS_TRY(file->sync());
  return {};
}

}  // namespace velstrand
