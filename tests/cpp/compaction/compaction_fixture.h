// Compaction inputs made with the real flush writer: each flush() applies
// operations to a fresh memtable (write sequences run on across flushes),
// builds and completes the segment, opens it with the real reader and puts
// it at the front of the input list, so `inputs` stays newest first. The
// degree deltas of every flush follow the edge operations as the engine
// computes them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compaction/compaction_merge.h"
#include "core/prop_codec.h"
#include "segment/flush_fixture.h"
#include "segment/read/segment_reader.h"
#include "segment/write/segment_build.h"
#include "testing/temp_dir.h"

namespace velstrand::testing {

inline NodeRecord node_v(NodeId id, std::initializer_list<LabelId> labels, std::string key,
                         int64_t updated_at = 100, float weight = 1.0f) {
  NodeRecord r = flush_node(id, labels, std::move(key), updated_at);
  r.weight = weight;
  return r;
}

class CompactionInputs {
 public:
  Env& env = default_env();
  TempDir tmp;
  std::vector<SegmentReaderHandle> inputs;  // newest first
  // Every op applied so far with its sequence, oldest first.
  std::vector<std::pair<WalOp, EngineSeq>> history;
  // Directory and entry of every flush, oldest first.
  std::vector<std::string> dirs;
  std::vector<SegmentInfo> infos;

  // Flushes `ops` as segment `id` (ids ascending with age: newest highest).
  SegmentReaderHandle flush(std::vector<WalOp> ops, bool degree_file = true) {
    const uint64_t id = next_id_++;
    MemtableHandle m = empty_memtable();
    DegreeDeltaMap deltas;
    for (const WalOp& op : ops) {
      const EngineSeq seq = next_seq_++;
      track_degrees(op, deltas);
      apply_op_to_memtable(*m, op, seq);
      history.emplace_back(op, seq);
    }
    std::optional<std::vector<DegreeDeltaEntry>> entries;
    if (degree_file) entries = degree_delta_entries(degree_cache_from_deltas(deltas));
    const std::string dir = tmp.file(fmt::format("seg_{:04}", id));
    auto built = build_flush(env, *m, dir, entries, id);
    EXPECT_TRUE(built) << built.error().to_string();
    auto info = complete_flush_segment(env, dir, id, std::move(built->output));
    EXPECT_TRUE(info) << info.error().to_string();
    auto seg = open_segment(env, dir, *info, std::nullopt, {});
    EXPECT_TRUE(seg) << seg.error().to_string();
    inputs.insert(inputs.begin(), *seg);
    dirs.push_back(dir);
    infos.push_back(*info);
    return *seg;
  }

  // Opens the `k`-th flush (0 the oldest) again, replacing its reader.
  void reopen(size_t k) {
    inputs[inputs.size() - 1 - k] = open(dirs[k], infos[k]);
  }

  std::string out_dir(const std::string& name = "out") const { return tmp.file(name); }

  // Opens a merge output written to `dir`.
  SegmentReaderHandle open(const std::string& dir, const SegmentInfo& info) {
    auto seg = open_segment(env, dir, info, std::nullopt, {});
    EXPECT_TRUE(seg) << seg.error().to_string();
    return seg ? *seg : nullptr;
  }

  // The standard merge of all inputs with `rules`, opened.
  SegmentReaderHandle standard(const std::string& name,
                               std::span<const ResolvedPrunePolicy> rules = {},
                               CompactionMergePlan* plan_out = nullptr) {
    auto plan = build_compaction_merge_plan(inputs, rules);
    EXPECT_TRUE(plan) << plan.error().to_string();
    if (plan_out != nullptr) *plan_out = *plan;
    auto out = merge_compaction_segments(env, out_dir(name), 900, inputs, std::move(*plan),
                                         std::nullopt, rules.empty(), {});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? open(out_dir(name), out->info) : nullptr;
  }

 private:
  void track_degrees(const WalOp& op, DegreeDeltaMap& deltas) {
    std::optional<EdgeDegreeState> previous;
    if (const auto* e = std::get_if<EdgeRecord>(&op)) {
      if (auto it = edges_.find(e->id); it != edges_.end()) previous = edge_degree_state(it->second);
      apply_edge_degree_delta(op, previous, deltas);
      edges_[e->id] = *e;
    } else if (const auto* d = std::get_if<WalDeleteEdge>(&op)) {
      if (auto it = edges_.find(d->id); it != edges_.end()) {
        previous = edge_degree_state(it->second);
        edges_.erase(it);
      }
      apply_edge_degree_delta(op, previous, deltas);
    }
  }

  uint64_t next_id_ = 1;
  EngineSeq next_seq_ = 1;
  std::map<EdgeId, EdgeRecord> edges_;
};

inline const LoadedSegment& loaded(const SegmentReaderHandle& h) { return *loaded_segment_of(*h); }

// Every field a read returns, properties as their stored encoding.
inline std::string describe(const NodeRecord& r) {
  Bytes props;
  (void)encode_props_msgpack(r.props, props);
  std::string labels;
  for (LabelId l : r.labels) labels += fmt::format("{},", l);
  std::string dense, sparse;
  if (r.dense_vector) for (float v : *r.dense_vector) dense += fmt::format("{},", v);
  if (r.sparse_vector) for (const auto& [d, w] : *r.sparse_vector) sparse += fmt::format("{}:{},", d, w);
  return fmt::format("node {} [{}] key={} c={} u={} w={} seq={} props={} dense={} sparse={}", r.id,
                     labels, r.key, r.created_at, r.updated_at, r.weight, r.write_seq,
                     fmt::join(props, " "), dense, sparse);
}

inline std::string describe(const EdgeRecord& r) {
  Bytes props;
  (void)encode_props_msgpack(r.props, props);
  return fmt::format("edge {} {}->{} l={} c={} u={} w={} valid=[{},{}) seq={} props={}", r.id,
                     r.from_id, r.to_id, r.label_id, r.created_at, r.updated_at, r.weight,
                     r.valid_from, r.valid_to, r.write_seq, fmt::join(props, " "));
}

// Point reads of ids [0, max_id] as text, "-" for an absent id.
inline std::vector<std::string> node_reads(const LoadedSegment& s, NodeId max_id) {
  std::vector<std::string> out;
  for (NodeId id = 0; id <= max_id; ++id) {
    auto r = s.get_node(id);
    EXPECT_TRUE(r) << r.error().to_string();
    out.push_back(r && *r ? describe(**r) : "-");
  }
  return out;
}

inline std::vector<std::string> edge_reads(const LoadedSegment& s, EdgeId max_id) {
  std::vector<std::string> out;
  for (EdgeId id = 0; id <= max_id; ++id) {
    auto r = s.get_edge(id);
    EXPECT_TRUE(r) << r.error().to_string();
    out.push_back(r && *r ? describe(**r) : "-");
  }
  return out;
}

}  // namespace velstrand::testing
