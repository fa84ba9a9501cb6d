// A small frozen memtable and helpers to build it into a segment and read
// components back out of segment.core.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "memtable/memtable.h"
#include "segment/format/component_header.h"
#include "segment/write/flush_segment_writer.h"
#include "testing/forwarding_env.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "core/wal_op.h"

namespace velstrand::testing {

// Labels are stored in the order given, neither sorted nor checked for duplicates. The created
// time of 50 differs from the default update time, so a test can tell the two fields apart.
inline NodeRecord flush_node(NodeId id, std::initializer_list<LabelId> labels, std::string key,
                             int64_t updated_at = 100) {
  NodeRecord r;
  r.id = id;
  for (LabelId l : labels) r.labels.ids[r.labels.len++] = l;
  r.key = std::move(key);
  r.created_at = 50;
  r.updated_at = updated_at;
  return r;
}

inline EdgeRecord flush_edge(EdgeId id, NodeId from, NodeId to, LabelId label, float weight = 1.0f,
                             int64_t valid_from = 0, int64_t valid_to = kValidToOpenEnded) {
  EdgeRecord r;
  r.id = id;
  r.from_id = from;
  r.to_id = to;
  r.label_id = label;
  r.created_at = 60;
  r.updated_at = 100;
  r.weight = weight;
  r.valid_from = valid_from;
  r.valid_to = valid_to;
  return r;
}

// Applies `ops` with sequences 1, 2, ...
inline MemtableHandle memtable_of(std::initializer_list<WalOp> ops) {
  MemtableHandle m = empty_memtable();
  EngineSeq seq = 1;
  for (const WalOp& op : ops) apply_op_to_memtable(*m, op, seq++);
  return m;
}

struct BuiltSegment {
  FlushLiveMaps live;
  FlushSegmentOutput output;
  std::string dir;
};

// An empty delta list and nullopt are different inputs: the default passes a list without entries,
// while nullopt leaves degree_deltas unset.
inline Result<BuiltSegment> build_flush(Env& env, const Memtable& m, const std::string& dir,
                                        std::optional<std::vector<DegreeDeltaEntry>> deltas = std::vector<DegreeDeltaEntry>{},
                                        uint64_t segment_id = 1) {
  BuiltSegment b;
  b.live = collect_flush_live_maps(m);
  b.dir = dir;
  FlushSegmentInput in;
  in.build_dir = dir;
  in.segment_id = segment_id;
  in.memtable = &m;
  in.live = &b.live;
  // The span only views the by-value parameter, which lives until this function returns and so
  // outlasts the write.
  if (deltas) in.degree_deltas = std::span<const DegreeDeltaEntry>(*deltas);
  auto out = write_flush_segment(env, in);
  if (!out) return std::unexpected(out.error());
  b.output = std::move(*out);
  return b;
}

// Returns the first record of that kind, or nullptr. The pointer leads into `records`, so it must
// not outlive that vector.
inline const ComponentRecord* find_record(const std::vector<ComponentRecord>& records,
                                          ComponentKindCode code) {
  for (const auto& r : records) {
    if (r.kind.code() == code) return &r;
  }
  return nullptr;
}

// The payload bytes of a record: its range of segment.core, or its own
// file behind the identity header.
inline Bytes payload_of(const std::string& dir, const ComponentRecord& r) {
  if (const auto* e = std::get_if<ExternalHandle>(&r.handle)) {
    std::string file = read_file(dir + "/" + e->relative_path);
    return Bytes(file.begin() + kComponentHeaderLen, file.end());
  }
  const auto& p = std::get<PackedRangeHandle>(r.handle);
  std::string core = read_file(dir + "/segment.core");
  // A packed offset counts from the end of the container's own header, so the header length is
  // added to get the position in the file.
  const size_t at = kComponentHeaderLen + p.offset;
  return Bytes(core.begin() + at, core.begin() + at + p.len);
}

// Copies the bytes because fields often lie at unaligned offsets. Nothing is swapped, so the host
// must be little-endian, and the caller must make sure that at + sizeof(T) is within the buffer.
template <typename T>
T le_at(const Bytes& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Reads one unsigned LEB128 value at `at`, advancing it.
inline uint64_t varint_at(const Bytes& b, size_t& at) {
  // Low groups come first: the bytes a2 02 give 0x22 + (2 << 7) = 290. Running off the end makes
  // b.at() throw instead of reading past the buffer.
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t c = b.at(at++);
    v |= uint64_t{c & 0x7fu} << shift;
    if ((c & 0x80) == 0) return v;
  }
}

// Records the directories fsynced through it.
class SyncRecordingEnv final : public ForwardingEnv {
 public:
  // The path is noted before the call is forwarded, so a sync that fails is recorded too.
  SyncRecordingEnv() : ForwardingEnv(default_env()) {}
  std::vector<std::string> synced;
  Result<void> sync_dir(const std::string& p) override {
    synced.push_back(p);
    return ForwardingEnv::sync_dir(p);
  }
};

}  // namespace velstrand::testing
