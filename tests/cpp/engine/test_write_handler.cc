/*
 * Plans a write request as a list of WAL operations, then logs and applies them in one shared
 * tail. Planning reads the label registry under a shared lock and puts new label operations ahead
 * of the node that uses them. The tail numbers the operations and appends them before it touches
 * the registry, the manifest or the memtable, so a failed append leaves those three unchanged.
 * Reading back goes through a read view, so it sees published state, not the runtime directly.
 */
#include "test_write_handler.h"

#include "engine/sources/source_list.h"

#include <mutex>

#include "util/clock.h"
#include "engine/labels/label_manifest.h"
#include "memtable/memtable_point_reads.h"
#include "wal/wal_sync.h"

namespace velstrand::testing {

namespace {

Result<void> append(EngineRuntime& rt, std::span<const SequencedWalOp> ops) {
  // The group pointer and the mode must agree: std::get throws if a group exists while the mode
  // holds another alternative.
  if (rt.wal.group) {
    const auto& gc = std::get<WalGroupCommit>(rt.wal.mode);
    return group_commit_append(*rt.wal.group, gc.soft_trigger_bytes, gc.hard_cap_bytes, ops);
  }
  return immediate_append(*rt.wal.immediate, ops);
}

HandlerOutcome write_ops(EngineRuntime& rt, std::vector<WalOp> ops, CoreWriteReply reply,
                         bool new_labels) {
  std::vector<SequencedWalOp> seq_ops;
  EngineSeq seq = rt.last_applied_seq;
  // Numbering starts one past the last applied sequence: after 10, three operations get 11, 12 and
  // 13, and seq ends at 13, the value stored below. An empty list leaves it at 10.
  for (WalOp& op : ops) seq_ops.push_back(SequencedWalOp{++seq, std::move(op)});
  if (auto r = append(rt, seq_ops); !r) return {Err(r.error()), PublishMode::RemovalsOnly};
  for (const SequencedWalOp& s : seq_ops) {
    if (const auto* l = std::get_if<WalEnsureNodeLabel>(&s.op)) {
      // Registering changes the registry, so the lock is exclusive. The planning step must have
      // released its shared lock by now, or this would wait on its own thread.
      std::unique_lock lock(rt.labels->mutex());
      auto reg = register_node_label_token(rt.labels->tokens_locked(), l->name, l->label_id,
                                           rt.active_wal_generation_id);
      if (!reg) return {Err(reg.error()), PublishMode::RemovalsOnly};
      // Copied while the lock is still held, so the manifest matches the registry just changed.
      copy_label_tokens_into_manifest(rt.labels->tokens_locked(), rt.manifest);
    }
    apply_op_to_memtable(*rt.active_memtable, s.op, s.seq);
  }
  rt.last_applied_seq = seq;
  rt.shared_applied_seq->store(seq);
  rt.shared_next_node_id->store(rt.next_node_id);
  return {std::move(reply), new_labels ? PublishMode::FreshLabels : PublishMode::KeepLabels};
}

HandlerOutcome handle(DatabaseEngine&, EngineRuntime& rt, const CoreWriteRequest& request) {
  std::vector<WalOp> ops;
  if (const auto* e = std::get_if<req::EnsureNodeLabel>(&request)) {
    LabelId id;
    {
      std::shared_lock lock(rt.labels->mutex());
      LabelAllocation alloc(rt.labels->tokens_locked());
      auto r = alloc.resolve_or_allocate_node_label_id(e->name);
      if (!r) return {Err(r.error()), PublishMode::RemovalsOnly};
      id = *r;
      for (const auto& [name, lid] : alloc.new_node_tokens()) ops.push_back(WalEnsureNodeLabel{name, lid});
    }
    bool fresh = !ops.empty();
    return write_ops(rt, std::move(ops), reply::LabelIdReply{id}, fresh);
  }
  if (const auto* u = std::get_if<req::UpsertNode>(&request)) {
    NodeRecord node;
    {
      std::shared_lock lock(rt.labels->mutex());
      LabelAllocation alloc(rt.labels->tokens_locked());
      std::vector<NodeLabelNames> inputs{u->node.labels};
      auto sets = resolve_node_label_set(alloc, inputs);
      if (!sets) return {Err(sets.error()), PublishMode::RemovalsOnly};
      node.labels = (*sets)[0];
      for (const auto& [name, lid] : alloc.new_node_tokens()) ops.push_back(WalEnsureNodeLabel{name, lid});
    }
    // Taken before the node is pushed; after that the list is not empty even when all labels were
    // known.
    bool fresh = !ops.empty();
    node.id = rt.next_node_id++;
    node.key = u->node.key;
    node.props = u->node.props;
    node.created_at = node.updated_at = static_cast<int64_t>(now_millis());
    // Kept aside because the record is moved into the list before the reply is built.
    NodeId id = node.id;
    ops.push_back(std::move(node));
    return write_ops(rt, std::move(ops), reply::IdReply{id}, fresh);
  }
  return {Err(EngineError::invalid_operation("not supported by the test write handler")),
          PublishMode::RemovalsOnly};
}

}  // namespace

void install_test_write_handler() { set_core_request_handler(handle); }

std::optional<NodeRecord> read_node(DatabaseEngine& engine, NodeId id) {
  auto guard = begin_read(engine);
  if (!guard) return std::nullopt;
  const SourceList& s = *guard->view().sources;
  auto found = lookup_node_in_sources(s, s.snapshot_seq, id);
  if (!found) return std::nullopt;
  return *found;
}

NodeInput node_input(std::string label, std::string key) {
  NodeInput n;
  n.labels.push_back(std::move(label));
  n.key = std::move(key);
  return n;
}

}  // namespace velstrand::testing
