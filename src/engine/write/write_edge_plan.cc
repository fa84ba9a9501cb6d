// Edge upserts, single and batch: edge identity by edge_uniqueness.
#include <atomic>
#include <limits>
#include <mutex>
#include <type_traits>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "engine/access/source_list_triples.h"
#include "engine/schema/schema_catalog.h"
#include "engine/write/edge_pre_encode.h"
#include "engine/write/upsert_plan_roads.h"
#include "engine/write/write_planner.h"
#include "engine/write/write_reads.h"
#include "util/parallel.h"
#include "wal/wal_format.h"
#include "util/thread_storage.h"

namespace velstrand {

Result<std::vector<LabelId>> resolve_edge_labels(LabelAllocation& allocation,
                                                 std::span<const EdgeInput> inputs) {
  absl::flat_hash_map<std::string_view, LabelId> cache;
  std::vector<LabelId> ids;
  ids.reserve(inputs.size());
  // Batches mostly repeat one label: comparing with the last input's costs
  // less than hashing it.
  std::string_view last_label;
  LabelId last_id = 0;
  for (const EdgeInput& input : inputs) {
    if (!ids.empty() && input.label == last_label) {
      ids.push_back(last_id);
      continue;
    }
    auto it = cache.find(input.label);
    if (it == cache.end()) {
      LabelId id = VS_TRY(allocation.resolve_or_allocate_edge_label_id(input.label));
      it = cache.emplace(input.label, id).first;
    }
    last_label = input.label;
    last_id = it->second;
    ids.push_back(last_id);
  }
  return ids;
}

SpareVector<EncodedEdgeUpsert>& spare_encoded_edge_upserts() {
  thread_local ThreadScratch<SpareVector<EncodedEdgeUpsert>> spare;
  return spare.get();
}

namespace {

struct Claim {
  EdgeId id = 0;
  int64_t created_at = 0;
};

// `input` is an EdgeInput: copied from when const, its props moved out of
// when the caller gave the inputs up.
template <typename Input>
EdgeRecord new_edge_version(Input& input, EdgeId id, LabelId label, int64_t created_at,
                            int64_t now_ms) {
  EdgeRecord r;
  r.id = id;
  r.from_id = input.from_id;
  r.to_id = input.to_id;
  r.label_id = label;
  r.created_at = created_at;
  r.updated_at = now_ms;
  r.weight = input.weight;
  if constexpr (std::is_const_v<Input>) {
    r.props = input.props;
  } else {
    r.props = std::move(input.props);
  }
  // Without validity fields an edge is valid from its creation on, without
  // end; so upserting an invalidated edge again reopens it.
  r.valid_from = input.valid_from.value_or(created_at);
  r.valid_to = input.valid_to.value_or(kValidToOpenEnded);
  return r;
}

// Decides each input's id and creation time, in input order, and calls
// on_claim(i, claim). Identity follows edge_uniqueness: an input naming the
// triple of a stored edge or of an earlier input takes that edge's.
Result<void> claim_edges(const RuntimeSettings& settings, IdCounters& ids, const SourceList& sources,
                         std::span<const EdgeInput> inputs, std::span<const LabelId> label_ids,
                         int64_t now_ms, absl::FunctionRef<void(size_t, const Claim&)> on_claim) {
  if (!settings.edge_uniqueness()) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      on_claim(i, Claim{VS_TRY(ids.take_edge_id()), now_ms});
    }
    return {};
  }
  absl::flat_hash_map<EdgeTripleKey, Claim> stored_triples;
  absl::flat_hash_map<EdgeTripleKey, Claim> triple_claims;
  if (!inputs.empty()) {
    std::vector<EdgeTripleKey> triples;
    absl::flat_hash_map<EdgeTripleKey, size_t> seen;
    for (size_t i = 0; i < inputs.size(); ++i) {
      EdgeTripleKey t{inputs[i].from_id, inputs[i].to_id, label_ids[i]};
      if (seen.try_emplace(t, triples.size()).second) triples.push_back(t);
    }
    auto found = VS_TRY(find_edges_by_triples(sources, triples));
    for (size_t i = 0; i < triples.size(); ++i) {
      if (found[i]) stored_triples.emplace(triples[i], Claim{found[i]->id, found[i]->created_at});
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const EdgeTripleKey t{inputs[i].from_id, inputs[i].to_id, label_ids[i]};
    Claim claim;
    if (auto it = triple_claims.find(t); it != triple_claims.end()) {
      claim = it->second;
    } else if (auto st = stored_triples.find(t); st != stored_triples.end()) {
      claim = st->second;
    } else {
      claim = Claim{VS_TRY(ids.take_edge_id()), now_ms};
    }
    triple_claims.insert_or_assign(t, claim);
    on_claim(i, claim);
  }
  return {};
}

template <typename Input>
Result<std::vector<EdgeId>> plan_edge_upserts_of(
    const RuntimeSettings& settings, IdCounters& counters, const SourceList& sources,
    std::span<Input> inputs,
    std::span<const LabelId> label_ids, int64_t now_ms, std::vector<WalOp>& ops,
    const std::function<void(size_t, const EdgeRecord&)>& on_op) {
  std::vector<EdgeId> ids;
  ids.reserve(inputs.size());
  VS_TRY(claim_edges(settings, counters, sources, std::span<const EdgeInput>(inputs), label_ids, now_ms,
                     [&](size_t i, const Claim& claim) {
                       ops.push_back(new_edge_version(inputs[i], claim.id, label_ids[i],
                                                      claim.created_at, now_ms));
                       if (on_op) on_op(ops.size() - 1, std::get<EdgeRecord>(ops.back()));
                       ids.push_back(claim.id);
                     }));
  return ids;
}

}  // namespace

Result<std::vector<EdgeId>> plan_edge_upserts(
    const RuntimeSettings& settings, IdCounters& ids, const SourceList& sources,
    std::span<const EdgeInput> inputs, std::span<const LabelId> label_ids, int64_t now_ms,
    std::vector<WalOp>& ops, const std::function<void(size_t, const EdgeRecord&)>& on_op) {
  return plan_edge_upserts_of(settings, ids, sources, inputs, label_ids, now_ms, ops, on_op);
}

namespace {

// Below this many inputs a batch is looked at in one pass; above it, in
// ranges of kClaimGrain on the worker pool: whether its inputs all name one
// label and, without edge identity, the patching of its encoded inputs.
constexpr size_t kParallelClaims = 2048;
constexpr size_t kClaimGrain = 1024;

// Whether every input names the first one's label, as most batches do.
bool all_one_label(std::span<const EdgeInput> inputs) {
  std::atomic<bool> other = false;
  // The coordinator waits here for its own ranges only, as foreground work.
  par::foreground_isolated([&] {
    par::for_each_range(1, inputs.size(), kClaimGrain, [&](size_t lo, size_t hi) {
      if (other.load(std::memory_order_relaxed)) return;
      for (size_t i = lo; i < hi; ++i) {
        if (inputs[i].label != inputs[0].label) {
          other.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
  });
  return !other.load();
}

// The labels of every input resolved (new ones among the plan's ops, with
// room for `more_ops` after them). A large batch of one label resolves it
// once, as resolve_edge_labels would, and gives every input its id.
Result<std::vector<LabelId>> resolve_plan_edge_labels(const LabelTokenRegistry& labels,
                                                      std::span<const EdgeInput> inputs,
                                                      size_t more_ops, WritePlan& plan) {
  const bool one_label = inputs.size() >= kParallelClaims && all_one_label(inputs);
  std::shared_lock lock(labels.mutex());
  LabelAllocation allocation(labels.tokens_locked());
  std::vector<LabelId> label_ids;
  if (one_label) {
    const LabelId id = VS_TRY(resolve_edge_labels(allocation, inputs.first(1))).at(0);
    label_ids.assign(inputs.size(), id);
  } else {
    label_ids = VS_TRY(resolve_edge_labels(allocation, inputs));
  }
  plan.ops.reserve(allocation.new_edge_tokens().size() + more_ops);
  append_label_ops(allocation, plan.ops);
  plan.labels_allocated = allocation.allocated_any();
  return label_ids;
}

// `inputs` as in plan_edge_upserts_of: spans of non-const inputs give up
// their props.
template <typename Input>
Result<WritePlan> plan_edges(PlanningRuntime& rt, std::span<Input> inputs, std::vector<EdgeId>& ids) {
  WritePlan plan;
  std::vector<LabelId> label_ids =
      VS_TRY(resolve_plan_edge_labels(rt.labels, std::span<const EdgeInput>(inputs), inputs.size(), plan));
  const int64_t now = plan_now_ms();
  SourceList sources = current_write_sources(rt);
  ids = VS_TRY(plan_edge_upserts_of(rt.settings, rt.ids, sources, inputs, label_ids, now, plan.ops, {}));
  plan.run_flush_trigger = true;
  return plan;
}

// The encoded road: a batch whose inputs were encoded in the caller's
// thread, planned with the same steps in the same order as plan_edges, the
// planner writing ids, label ids and times into the bytes. Nothing (and no
// id or label taken) while a schema needs the records checked.
Result<std::optional<WritePlan>> plan_encoded_edges(PlanningRuntime& rt,
                                                    std::span<const EdgeInput> inputs,
                                                    PreEncodedEdges& encoded,
                                                    std::vector<EdgeId>& ids) {
  if (encoded.entries.size() != inputs.size()) return std::nullopt;
  if (rt.schema.any_declared()) return std::nullopt;
  WritePlan plan;
  // The upserts are not among the ops, which hold only new labels.
  std::vector<LabelId> label_ids = VS_TRY(resolve_plan_edge_labels(rt.labels, inputs, 0, plan));
  const int64_t now = plan_now_ms();
  SourceList sources = current_write_sources(rt);
  plan.encoded_edges = std::move(encoded);
  PreEncodedEdges& bytes = plan.encoded_edges;
  // Input i's bytes patched with its claim, and its upsert.
  auto claimed = [&](size_t i, const Claim& claim) {
    const EdgeInput& input = inputs[i];
    const PreEncodedEdges::Entry& e = bytes.entries[i];
    std::span<uint8_t> op = std::span<uint8_t>(bytes.ops).subspan(e.op_at, e.op_bytes);
    // As new_edge_version: without validity fields an edge is valid from
    // its creation on, without end.
    const int64_t valid_from = input.valid_from.value_or(claim.created_at);
    patch_edge_op(op, claim.id, label_ids[i], claim.created_at, now, valid_from);
    return EncodedEdgeUpsert{
        {{input.from_id, input.to_id, now, valid_from, input.valid_to.value_or(kValidToOpenEnded),
          input.weight},
         label_ids[i],
         claim.id},
        claim.created_at,
        std::span<const uint8_t>(op).subspan(kEdgeOpPropsAt, e.props_bytes),
        e.prop_count,
        0};
  };
  const size_t n = inputs.size();
  // Without edge identity every input takes the counter's next id, and
  // when none of them reaches its end the ids are known before any input is
  // looked at, and the inputs are patched in parallel.
  std::optional<EdgeId> consecutive;
  if (!rt.settings.edge_uniqueness() && n >= kParallelClaims) consecutive = rt.ids.take_edge_ids(n);
  if (consecutive) {
    const EdgeId first = *consecutive;
    plan.encoded_edge_ids_consecutive = true;
    plan.encoded_edge_upserts = spare_encoded_edge_upserts().take_sized(n);
    ids.resize(n);
    // The coordinator waits here for its own ranges only, as foreground work.
    par::foreground_isolated([&] {
      par::for_each_range(0, n, kClaimGrain, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          plan.encoded_edge_upserts[i] = claimed(i, Claim{first + i, now});
          ids[i] = first + i;
        }
      });
    });
  } else {
    plan.encoded_edge_upserts = spare_encoded_edge_upserts().take();
    plan.encoded_edge_upserts.reserve(n);
    ids.reserve(n);
    VS_TRY(claim_edges(rt.settings, rt.ids, sources, inputs, label_ids, now, [&](size_t i, const Claim& claim) {
      plan.encoded_edge_upserts.push_back(claimed(i, claim));
      ids.push_back(claim.id);
    }));
  }
  plan.run_flush_trigger = true;
  return plan;
}

// The steps of this kind's upserts, for the upsert roads.
using EdgeUpsertKind =
    upsert_roads::Kind<&req::BatchUpsertEdges::edges, plan_edges<const EdgeInput>, plan_edges<EdgeInput>,
                       plan_encoded_edges, restore_pre_encoded_edge_props, &WritePlan::spent_edge_inputs>;

}  // namespace

Result<WritePlan> plan_upsert_edge(PlanningRuntime& rt, const req::UpsertEdge& r) {
  return upsert_roads::plan_one<EdgeUpsertKind>(rt, r.edge);
}

Result<WritePlan> plan_batch_upsert_edges(PlanningRuntime& rt, const req::BatchUpsertEdges& r) {
  return upsert_roads::plan_batch<EdgeUpsertKind>(rt, r);
}

Result<WritePlan> plan_batch_upsert_edges(PlanningRuntime& rt, req::BatchUpsertEdges&& r) {
  return upsert_roads::plan_batch<EdgeUpsertKind>(rt, std::move(r));
}

}  // namespace velstrand
