// Shared fixtures of the WAL tests: small records and file helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "util/bytes.h"
#include "wal/wal_format.h"

namespace velstrand::wal_testing {

// Timestamps and weight are fixed, so two calls with the same arguments encode to the same bytes;
// tests rebuild an expected frame from a second call instead of keeping the first record. The
// label ids must form a valid set, since the result is dereferenced without a check.
inline NodeRecord node(NodeId id, std::vector<LabelId> labels = {1}, std::string key = "") {
  NodeRecord n;
  n.id = id;
  n.labels = *node_label_set_from_ids(labels);
  n.key = std::move(key);
  n.created_at = 1000;
  n.updated_at = 2000;
  n.weight = 1.0f;
  return n;
}

inline EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label = 1) {
  EdgeRecord e;
  e.id = id;
  e.from_id = from;
  e.to_id = to;
  e.label_id = label;
  e.created_at = 1000;
  e.updated_at = 2000;
  return e;
}

// One frame without the file header. An encoding error throws, so a broken expectation ends the
// test there and no half-written bytes get compared.
inline Bytes frame(EngineSeq seq, const WalOp& op) {
  Bytes out;
  auto n = append_wal_frame(out, seq, op);
  if (!n) throw std::runtime_error(n.error().to_string());
  return out;
}

inline Bytes header_bytes() {
  Bytes out;
  put_wal_header(out);
  return out;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Re-encodes a decoded operation: equal bytes mean an exact round trip.
inline Bytes op_bytes(const WalOp& op) {
  Bytes out;
  auto r = encode_wal_op(op, out);
  if (!r) throw std::runtime_error(r.error().to_string());
  return out;
}

}  // namespace velstrand::wal_testing
