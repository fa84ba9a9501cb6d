#include "engine/wal_replay.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "memtable/memtable_point_reads.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// Reads a file front to back through a large buffer. Frames are decoded in
// place from the buffer; the buffer grows only for a frame larger than it.
class ChunkReader {
 public:
  static constexpr size_t kChunkBytes = 1 << 20;

  ChunkReader(const ReadableFile& file, uint64_t offset) : file_(file), offset_(offset) {
    buf_.resize(kChunkBytes);
  }

  // Makes up to `n` bytes available at view(); returns how many are (fewer
  // only at end of file), or the read error.
  Result<size_t> fill(size_t n) {
    if (end_ - pos_ >= n) return n;
    if (pos_ > 0) {
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.begin() + static_cast<ptrdiff_t>(end_),
                buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (n > buf_.size()) buf_.resize(n);
    while (end_ < n && !eof_) {
      size_t got = VS_TRY(file_.read_at(offset_, {buf_.data() + end_, buf_.size() - end_}));
      if (got == 0) eof_ = true;
      end_ += got;
      offset_ += got;
    }
    return std::min(n, end_ - pos_);
  }
  const uint8_t* view() const { return buf_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }

 private:
  const ReadableFile& file_;
  uint64_t offset_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Reads frames from offset 8 until the first one that cannot be trusted and
// hands every kept record to `sink`, in file order, as it is read. Returns
// the trusted length.
template <typename Sink>
Result<uint64_t> scan_frames(const ReadableFile& file, Sink&& sink) {
  uint64_t valid_len = kWalHeaderBytes;
  ChunkReader r(file, kWalHeaderBytes);
  uint64_t offset = kWalHeaderBytes;
  bool in_batch = false;
  EngineSeq batch_first = 0;
  uint32_t batch_count = 0;
  uint32_t batch_seen = 0;
  for (;;) {
    // Only the length field distinguishes an I/O error from the end of the
    // file; every later problem is a torn or damaged tail.
    size_t got = VS_TRY(r.fill(4));
    if (got < 4) break;
    const uint32_t length = get_le<uint32_t>(r.view());
    if (length == 0 || length > kWalMaxFrameLength) break;
    auto body = r.fill(4 + size_t{4} + length);
    if (!body || *body < 8 + size_t{length}) break;
    const uint8_t* p = r.view();
    const uint32_t crc = get_le<uint32_t>(p + 4);
    std::span<const uint8_t> payload(p + 8, length);
    if (length < 8 || crc32_ieee(payload) != crc) break;
    const EngineSeq seq = get_le<uint64_t>(payload.data());
    std::span<const uint8_t> op_bytes = payload.subspan(8);
    auto decoded = decode_wal_op(op_bytes);
    if (!decoded) {
      // A well-formed data frame outside a batch that does not decode is not
      // a torn tail: the open fails rather than dropping acknowledged data.
      const uint8_t tag = op_bytes.empty() ? 0 : op_bytes[0];
      if (tag >= 1 && tag <= 6 && !in_batch) {
        return Err(EngineError::corrupt_wal(
            fmt::format("failed to decode WAL record: {}", decoded.error().to_string())));
      }
      break;
    }
    r.consume(8 + size_t{length});
    offset += uint64_t{length} + 8;
    WalOp& op = *decoded;
    if (const auto* b = std::get_if<WalBeginAtomicBatch>(&op)) {
      if (in_batch || b->first_seq == 0 || b->op_count < 2) break;
      in_batch = true;
      batch_first = b->first_seq;
      batch_count = b->op_count;
      batch_seen = 0;
    } else if (const auto* c = std::get_if<WalCommitAtomicBatch>(&op)) {
      if (!in_batch || batch_seen != c->op_count || batch_first != c->first_seq ||
          batch_count != c->op_count) {
        break;
      }
      in_batch = false;
      valid_len = offset;
    } else if (in_batch) {
      if (batch_seen >= batch_count) break;
      if (batch_first > std::numeric_limits<uint64_t>::max() - batch_seen) break;
      if (seq != batch_first + batch_seen) break;
      ++batch_seen;
    } else {
      valid_len = offset;
    }
    VS_TRY(sink(SequencedWalOp{seq, std::move(op)}));
  }
  // Records of a batch left open lie beyond valid_len; application drops them.
  return valid_len;
}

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
    return ReplayedGeneration{std::move(memtable_), degree_cache_from_deltas(deltas_), valid_len,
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

  void apply_to_memtable(EngineSeq seq, const WalOp& op) {
    max_seq_ = std::max(max_seq_, seq);
    apply_op_to_memtable(*memtable_, op, seq);
    note_ids(op);
  }

  Result<void> apply_alone(SequencedWalOp rec) {
    WalOp op = VS_TRY(prepare_replayed_op(dense_, std::move(rec.op)));
    VS_TRY(apply_replayed_op_to_engine_state(registry_, op, generation_));
    std::optional<EdgeDegreeState> previous;
    if (auto id = edge_id_of(op)) previous = VS_TRY(replay_previous_edge_state(*memtable_, sources_, *id));
    apply_to_memtable(rec.seq, op);
    apply_edge_degree_delta(op, previous, deltas_);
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
      states[*id] = VS_TRY(replay_previous_edge_state(*memtable_, sources_, *id));
    }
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

Result<std::optional<EdgeDegreeState>> replay_previous_edge_state(const Memtable& building,
                                                                  const ReplaySources& sources,
                                                                  EdgeId id) {
  constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();
  auto ask = [id](const Memtable& m) -> std::optional<std::optional<EdgeDegreeState>> {
    if (auto s = memtable_edge_state(m, id)) {
      return EdgeDegreeState{s->from_id,    s->to_id,    s->created_at, s->updated_at,
                             s->valid_from, s->valid_to, s->weight};
    }
    if (memtable_edge_deleted_at(m, id, kNewest)) return std::optional<EdgeDegreeState>();
    return std::nullopt;  // absent here: ask the next older source
  };
  if (auto a = ask(building)) return *a;
  for (const auto& m : sources.frozen) {
    if (auto a = ask(*m)) return *a;
  }
  if (sources.segments) return sources.segments(id);
  return std::optional<EdgeDegreeState>();
}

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
  if (size < kWalHeaderBytes) return Err(EngineError::corrupt_wal("WAL file too small for header"));
  uint8_t header[kWalHeaderBytes];
  size_t got = VS_TRY(file->read_at(0, header));
  if (got < kWalHeaderBytes) return Err(EngineError::io_message("failed to fill whole buffer"));
  VS_TRY(check_wal_header(header));

  // Records are applied as the scan reads them, so a generation is never held
  // in memory twice (decoded and in the memtable); only an open batch waits.
  Applier applier(dense, registry, max_seq, sources, generation);
  const uint64_t valid_len =
      VS_TRY(scan_frames(*file, [&applier](SequencedWalOp&& r) { return applier.accept(std::move(r)); }));
  return applier.finish(valid_len);
}

Result<void> truncate_active_wal(Env& env, const std::string& dir, uint64_t generation,
                                 uint64_t valid_len) {
  const std::string path = wal_generation_path(dir, generation);
  if (auto st = env.stat(path); !st) {
    if (is_not_found(st.error())) return {};
    return Err(st.error());
  }
  auto file = VS_TRY(env.open_writable(path, WriteMode::Existing));
  const uint64_t size = VS_TRY(file->size());
  if (valid_len >= size) return {};
  VS_TRY(file->truncate(valid_len));
  VS_TRY(file->sync());
  return {};
}

}  // namespace velstrand
