// WalOp: one logged operation, in memory. The byte form lives in wal_format.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/records.h"

namespace velstrand {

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

// The node and edge forms of a delete and of a label declaration, and the
// two marks around an atomic batch, carry the same fields: one list each,
// told apart by their tag.
template <WalOpKind Kind>
struct WalDelete {
  uint64_t id = 0;
  int64_t deleted_at = 0;
};

template <WalOpKind Kind>
struct WalEnsureLabel {
  std::string name;
  LabelId label_id = 0;
};

template <WalOpKind Kind>
struct WalAtomicBatchMark {
  EngineSeq first_seq = 0;
  uint32_t op_count = 0;
};

using WalDeleteNode = WalDelete<WalOpKind::DeleteNode>;
using WalDeleteEdge = WalDelete<WalOpKind::DeleteEdge>;
using WalEnsureNodeLabel = WalEnsureLabel<WalOpKind::EnsureNodeLabel>;
using WalEnsureEdgeLabel = WalEnsureLabel<WalOpKind::EnsureEdgeLabel>;
using WalBeginAtomicBatch = WalAtomicBatchMark<WalOpKind::BeginAtomicBatch>;
using WalCommitAtomicBatch = WalAtomicBatchMark<WalOpKind::CommitAtomicBatch>;

// Alternatives in tag order: index i has tag i + 1.
using WalOp = std::variant<NodeRecord, EdgeRecord, WalDeleteNode, WalDeleteEdge, WalEnsureNodeLabel,
                           WalEnsureEdgeLabel, WalBeginAtomicBatch, WalCommitAtomicBatch>;

inline WalOpKind wal_op_kind(const WalOp& op) { return static_cast<WalOpKind>(op.index() + 1); }

}  // namespace velstrand
