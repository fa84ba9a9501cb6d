// WalOp: one logged operation, in memory. The byte form lives in wal_format.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/records.h"

namespace velstrand {

struct WalDeleteNode {
  NodeId id = 0;
  int64_t deleted_at = 0;
};

struct WalDeleteEdge {
  EdgeId id = 0;
  int64_t deleted_at = 0;
};

struct WalEnsureNodeLabel {
  std::string name;
  LabelId label_id = 0;
};

struct WalEnsureEdgeLabel {
  std::string name;
  LabelId label_id = 0;
};

struct WalBeginAtomicBatch {
  EngineSeq first_seq = 0;
  uint32_t op_count = 0;
};

struct WalCommitAtomicBatch {
  EngineSeq first_seq = 0;
  uint32_t op_count = 0;
};

// Tag of each kind on disk (the variant index + 1).
enum class WalOpKind : uint8_t {
  UpsertNode = 1,
  UpsertEdge = 2,
  DeleteNode = 3,
  DeleteEdge = 4,
  EnsureNodeLabel = 5,
  EnsureEdgeLabel = 6,
  BeginAtomicBatch = 7,
  CommitAtomicBatch = 8,
};

// Alternatives in tag order: index i has tag i + 1.
using WalOp = std::variant<NodeRecord, EdgeRecord, WalDeleteNode, WalDeleteEdge, WalEnsureNodeLabel,
                           WalEnsureEdgeLabel, WalBeginAtomicBatch, WalCommitAtomicBatch>;

inline WalOpKind wal_op_kind(const WalOp& op) { return static_cast<WalOpKind>(op.index() + 1); }

}  // namespace velstrand
