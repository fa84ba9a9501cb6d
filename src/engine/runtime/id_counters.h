// IdCounters: the runtime's counters of what the engine hands out: node,
// edge and segment ids and the engine sequence of the newest applied write,
// with the shared copies that the manifest writes of the flush publisher,
// freeze and shutdown record.
//
// The plain counters are the coordinator's (runtime mutex held, or open and
// close with no coordinator). The shared copies are atomics that only rise:
// the coordinator raises them once a write has applied, other threads read
// them. A manifest records the larger of each pair, so that an id handed out
// to a write that later failed is never handed out again.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/labels.h"
#include "util/non_copyable.h"
#include "util/result.h"

namespace velstrand {

using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

// The id counters as planning found them: the next ids, and their shared
// copies. A write rejected by the write-time schema checks puts all four
// back (IdCounters::restore).
struct PlanCounters {
  NodeId next_node_id = 0;
  EdgeId next_edge_id = 0;
  uint64_t shared_next_node_id = 0;
  uint64_t shared_next_edge_id = 0;
  bool operator==(const PlanCounters&) const = default;
};

// The shared copies, as the flush publisher holds them.
struct SharedIdCounters {
  SharedCounter next_node_id;
  SharedCounter next_edge_id;
  SharedCounter applied_seq;
};

class IdCounters : NonCopyable {
 public:
  EngineSeq last_applied_seq() const { return last_applied_seq_; }
  NodeId next_node_id() const { return next_node_id_; }
  EdgeId next_edge_id() const { return next_edge_id_; }
  uint64_t next_segment_id() const { return next_segment_id_; }

  // What a manifest written now records: the larger of each counter and its
  // shared copy (the applied sequence, not yet the next one).
  NodeId recorded_next_node_id() const {
    return std::max<uint64_t>(next_node_id_, shared_next_node_id_->load());
  }
  EdgeId recorded_next_edge_id() const {
    return std::max<uint64_t>(next_edge_id_, shared_next_edge_id_->load());
  }
  EngineSeq recorded_applied_seq() const {
    return std::max<uint64_t>(last_applied_seq_, shared_applied_seq_->load());
  }

  SharedIdCounters shared() const {
    return {shared_next_node_id_, shared_next_edge_id_, shared_applied_seq_};
  }

  // --- open ---

  // The counters the manifest records (ids start at 1); replay raises them
  // past what it applies.
  void start_from_manifest(EngineSeq next_engine_seq, NodeId next_node_id, EdgeId next_edge_id) {
    last_applied_seq_ = next_engine_seq;
    next_node_id_ = std::max<uint64_t>(next_node_id, 1);
    next_edge_id_ = std::max<uint64_t>(next_edge_id, 1);
  }
  // Past the largest ids a replayed generation holds.
  void raise_past_replayed(std::optional<NodeId> max_node_id, std::optional<EdgeId> max_edge_id) {
    if (max_node_id) next_node_id_ = std::max(next_node_id_, after(*max_node_id));
    if (max_edge_id) next_edge_id_ = std::max(next_edge_id_, after(*max_edge_id));
  }
  // The shared copies start where replay left the counters.
  void share_replayed() {
    shared_applied_seq_->store(last_applied_seq_);
    shared_next_node_id_->store(next_node_id_);
    shared_next_edge_id_->store(next_edge_id_);
  }
  void start_segments_at(uint64_t next_segment_id) {
    next_segment_id_ = std::max<uint64_t>(next_segment_id, 1);
  }

  // --- planning ---

  PlanCounters mark() const {
    return PlanCounters{next_node_id_, next_edge_id_, shared_next_node_id_->load(),
                        shared_next_edge_id_->load()};
  }
  // Puts back the counters a rejected write's planning found.
  void restore(const PlanCounters& at_plan) {
    next_node_id_ = at_plan.next_node_id;
    next_edge_id_ = at_plan.next_edge_id;
    shared_next_node_id_->store(at_plan.shared_next_node_id);
    shared_next_edge_id_->store(at_plan.shared_next_edge_id);
  }
  Result<EdgeId> take_edge_id() { return take_edge_id(next_edge_id_); }
  // The first of `n` consecutive edge ids, when the counter has room for
  // them all; nothing is taken otherwise.
  std::optional<EdgeId> take_edge_ids(uint64_t n) {
    if (std::numeric_limits<EdgeId>::max() - next_edge_id_ < n) return std::nullopt;
    const EdgeId first = next_edge_id_;
    next_edge_id_ += n;
    return first;
  }
  // Where a planner that counted its ids on a copy leaves the counters.
  void set_next_node_id(NodeId next) { next_node_id_ = next; }
  void set_next_edge_id(EdgeId next) { next_edge_id_ = next; }
  // The same for a planner that counted both (a transaction's commit).
  void set_next_ids(NodeId next_node, EdgeId next_edge) {
    next_node_id_ = next_node;
    next_edge_id_ = next_edge;
  }

  // Takes the counter's next id; an error when it is at its end.
  static Result<NodeId> take_node_id(NodeId& counter) {
    if (counter == std::numeric_limits<uint64_t>::max()) {
      return Err(EngineError::invalid_operation("node id counter overflow"));
    }
    return counter++;
  }
  static Result<EdgeId> take_edge_id(EdgeId& counter) {
    if (counter == std::numeric_limits<uint64_t>::max()) {
      return Err(EngineError::invalid_operation("edge id counter overflow"));
    }
    return counter++;
  }

  // --- apply ---

  void note_applied(EngineSeq seq) { last_applied_seq_ = seq; }
  // Once a write has applied: the shared applied sequence rises to it.
  void share_applied() { raise(*shared_applied_seq_, last_applied_seq_); }
  // Once a write has applied: the shared ids rise to those its plan took.
  void share_taken_ids(const PlanCounters& at_plan) {
    if (next_node_id_ != at_plan.next_node_id) raise(*shared_next_node_id_, next_node_id_);
    if (next_edge_id_ != at_plan.next_edge_id) raise(*shared_next_edge_id_, next_edge_id_);
  }

  // --- segments ---

  uint64_t take_segment_id() { return next_segment_id_++; }
  // Gives `id` back when it was the last one taken.
  void give_back_segment_id(uint64_t id) {
    if (next_segment_id_ == id + 1) next_segment_id_ = id;
  }

 private:
  static uint64_t after(uint64_t largest) { return largest == UINT64_MAX ? largest : largest + 1; }
  static void raise(std::atomic<uint64_t>& counter, uint64_t value) {
    uint64_t seen = counter.load();
    while (seen < value && !counter.compare_exchange_weak(seen, value)) {
    }
  }

  EngineSeq last_applied_seq_ = 0;
  NodeId next_node_id_ = 1;
  EdgeId next_edge_id_ = 1;
  uint64_t next_segment_id_ = 1;
  SharedCounter shared_next_node_id_ = std::make_shared<std::atomic<uint64_t>>(1);
  SharedCounter shared_next_edge_id_ = std::make_shared<std::atomic<uint64_t>>(1);
  SharedCounter shared_applied_seq_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace velstrand
