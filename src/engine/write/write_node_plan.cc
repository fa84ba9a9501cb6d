// Node writes: upserts (single and batch) with node identity by (label,
// key), and the label edits.
#include <algorithm>
#include <bit>
#include <mutex>
#include <type_traits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/schema/schema_catalog.h"
#include "engine/write/node_pre_encode.h"
#include "engine/write/upsert_plan_roads.h"
#include "engine/write/write_planner.h"
#include "engine/write/write_reads.h"
#include "memtable/memtable_hash.h"
#include "util/parallel.h"
#include "wal/wal_format.h"
#include "util/thread_storage.h"

namespace velstrand {

Result<CheckedNodeVectors> validate_node_vectors(const std::optional<DenseVectorConfig>& dense_config,
                                                 const std::optional<DenseVector>& dense,
                                                 const std::optional<SparseVector>& sparse) {
  CheckedNodeVectors out;
  if (dense) {
    if (!dense_config) {
      return Err(EngineError::invalid_operation(
          "dense vector writes are not configured; open the database with a dense vector "
          "dimension before writing dense vectors"));
    }
    VS_TRY(validate_dense_vector(*dense, *dense_config));
    out.dense = *dense;
  }
  if (sparse) out.sparse = VS_TRY(normalize_sparse_vector(*sparse));
  return out;
}

Result<CheckedNodeVectors> check_node_input(const std::optional<DenseVectorConfig>& dense_config,
                                            const NodeInput& input) {
  VS_TRY(validate_node_label_name_list(input.labels));
  VS_TRY(check_node_key_length(input.key));
  return validate_node_vectors(dense_config, input.dense_vector, input.sparse_vector);
}

EngineError node_key_conflict_error(std::string_view key, NodeId first, NodeId second) {
  return EngineError::invalid_operation(fmt::format(
      "node key conflict for key '{}': requested label memberships resolve to node IDs {} and {}",
      key, first, second));
}

SpareVector<EncodedNodeUpsert>& spare_encoded_node_upserts() {
  thread_local ThreadScratch<SpareVector<EncodedNodeUpsert>> spare;
  return spare.get();
}

namespace {

// (label id, key); the key borrows the input's string.
using KeyPair = std::pair<LabelId, std::string_view>;

struct Claim {
  NodeId id = 0;
  int64_t created_at = 0;
};

// A spendable input (not const) gives up its key and properties.
template <typename Input>
NodeRecord new_node_version(Input& input, NodeId id, int64_t created_at, int64_t now_ms,
                            const NodeLabelSet& labels, CheckedNodeVectors vectors) {
  NodeRecord r;
  r.id = id;
  r.labels = labels;
  if constexpr (std::is_const_v<Input>) {
    r.key = input.key;
    r.props = input.props;
  } else {
    r.key = std::move(input.key);
    r.props = std::move(input.props);
  }
  r.created_at = created_at;
  r.updated_at = now_ms;
  r.weight = input.weight;
  r.dense_vector = std::move(vectors.dense);
  r.sparse_vector = std::move(vectors.sparse);
  return r;
}

// The node each input names (its id and creation time) and the counter
// after the batch; see resolve_node_upserts.
struct NodeClaims {
  std::vector<Claim> claims;  // one per input, in input order
  NodeId next_node_id = 0;
};

SpareVector<Claim>& spare_claims() {
  thread_local ThreadScratch<SpareVector<Claim>> spare;
  return spare.get();
}

// The distinct memberships (label id, key) of a batch, each once, in the
// order they are first named, and whether any was named twice. The check
// is an open-addressing table of positions in the list on the keys' hashes
// (each key hashed once per batch), at most half full; the coordinator's
// thread keeps the table and the list from batch to batch, so a bulk load
// takes no fresh memory for them.
class BatchMemberships {
 public:
  explicit BatchMemberships(size_t count) : requests_(spare_requests().take()) {
    requests_.reserve(count);
    size_t cap = 16;
    while (cap < 2 * count) cap *= 2;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    slots_ = spare_slots().take();
    slots_.assign(cap, kEmpty);
  }
  ~BatchMemberships() {
    spare_slots().give_back(std::move(slots_));
    spare_requests().give_back(std::move(requests_));
  }
  BatchMemberships(const BatchMemberships&) = delete;
  BatchMemberships& operator=(const BatchMemberships&) = delete;

  void add(LabelId label, std::string_view key, size_t hash) {
    const uint64_t mixed = (hash ^ (static_cast<uint64_t>(label) * 0x9E3779B97F4A7C15ULL)) *
                           0xD6E8FEB86659FD93ULL;
    const size_t mask = slots_.size() - 1;
    for (size_t s = static_cast<size_t>(mixed >> shift_);; s = (s + 1) & mask) {
      const size_t at = slots_[s];
      if (at == kEmpty) {
        slots_[s] = requests_.size();
        requests_.push_back(HashedNodeKey{label, key, hash});
        return;
      }
      const HashedNodeKey& named = requests_[at];
      if (named.hash == hash && named.label == label && named.key == key) {
        repeated_ = true;
        return;
      }
    }
  }

  std::span<const HashedNodeKey> requests() const { return requests_; }
  bool repeated() const { return repeated_; }

 private:
  static constexpr size_t kEmpty = ~size_t{0};
  static SpareVector<size_t>& spare_slots() {
    thread_local ThreadScratch<SpareVector<size_t>> spare;
    return spare.get();
  }
  static SpareVector<HashedNodeKey>& spare_requests() {
    thread_local ThreadScratch<SpareVector<HashedNodeKey>> spare;
    return spare.get();
  }

  std::vector<HashedNodeKey> requests_;
  std::vector<size_t> slots_;
  unsigned shift_ = 0;
  bool repeated_ = false;
};

// Input i's key is key_of(i), a view that outlives the call, and
// `key_hashes[i]` its node_key_hash.
template <typename KeyOf>
Result<NodeClaims> claim_nodes(const IdCounters& ids, const SourceList& sources, KeyOf key_of,
                               std::span<const NodeLabelSet> label_sets, int64_t now_ms,
                               std::span<const size_t> key_hashes) {
  const size_t count = label_sets.size();
  // Every distinct membership of the batch is looked up in one call.
  size_t membership_count = 0;
  for (const NodeLabelSet& labels : label_sets) membership_count += labels.size();
  BatchMemberships memberships(membership_count);
  for (size_t i = 0; i < count; ++i) {
    for (LabelId label : label_sets[i]) memberships.add(label, key_of(i), key_hashes[i]);
  }
  const std::span<const HashedNodeKey> requests = memberships.requests();
  const bool repeated = memberships.repeated();
  const std::vector<NodeKeyHit> found = VS_TRY(lookup_node_key_hits_for_write(sources, requests));

  NodeClaims out;
  out.claims = spare_claims().take();
  out.claims.reserve(count);
  NodeId counter = ids.next_node_id();

  // The common bulk load: no membership is stored yet and none is named
  // twice, so no input can see another and every input is a new node.
  if (!repeated && found.empty()) {
    for (size_t i = 0; i < count; ++i) {
      out.claims.push_back(Claim{VS_TRY(IdCounters::take_node_id(counter)), now_ms});
    }
    out.next_node_id = counter;
    return out;
  }

  // The maps below borrow the inputs' keys.
  absl::flat_hash_map<KeyPair, Claim> stored_by_key;
  absl::flat_hash_map<NodeId, NodeLabelSet> stored_labels;
  for (const NodeKeyHit& hit : found) {
    const HashedNodeKey& request = requests[hit.position];
    stored_by_key.emplace(KeyPair{request.label, request.key},
                          Claim{hit.node.id, hit.node.created_at});
    stored_labels.try_emplace(hit.node.id, hit.node.labels);
  }

  absl::flat_hash_map<KeyPair, Claim> key_claims;
  absl::flat_hash_set<KeyPair> released_keys;
  absl::flat_hash_map<NodeId, NodeLabelSet> planned_labels;
  key_claims.reserve(requests.size());
  planned_labels.reserve(count);

  for (size_t i = 0; i < count; ++i) {
    const NodeLabelSet& labels = label_sets[i];
    const std::string_view key = key_of(i);

    // A membership claimed by an earlier input of this batch wins; one an
    // earlier input gave up names nobody; otherwise the stored state speaks.
    std::optional<Claim> fixed;
    for (LabelId label : labels) {
      const KeyPair pair{label, key};
      const Claim* named = nullptr;
      if (auto it = key_claims.find(pair); it != key_claims.end()) {
        named = &it->second;
      } else if (!released_keys.contains(pair)) {
        if (auto st = stored_by_key.find(pair); st != stored_by_key.end()) named = &st->second;
      }
      if (named == nullptr) continue;
      if (!fixed) {
        fixed = *named;
      } else if (named->id != fixed->id) {
        return Err(node_key_conflict_error(key, fixed->id, named->id));
      }
    }
    if (!fixed) fixed = Claim{VS_TRY(IdCounters::take_node_id(counter)), now_ms};

    const NodeLabelSet* previous = nullptr;
    if (auto it = planned_labels.find(fixed->id); it != planned_labels.end()) {
      previous = &it->second;
    } else if (auto st = stored_labels.find(fixed->id); st != stored_labels.end()) {
      previous = &st->second;
    }
    if (previous != nullptr) {
      for (LabelId p : *previous) {
        if (node_label_set_contains(labels, p)) continue;
        key_claims.erase(KeyPair{p, key});
        released_keys.insert(KeyPair{p, key});
      }
    }
    for (LabelId label : labels) {
      released_keys.erase(KeyPair{label, key});
      key_claims.insert_or_assign(KeyPair{label, key}, *fixed);
    }
    planned_labels.insert_or_assign(fixed->id, labels);

    out.claims.push_back(*fixed);
  }
  out.next_node_id = counter;
  return out;
}

// Builds the versions once the claims are made: nothing borrows an
// input's key any more, so a spendable input gives up its key and props.
template <typename Input>
Result<ResolvedNodeUpserts> resolve_upserts(const IdCounters& ids, const SourceList& sources,
                                            std::span<Input> inputs,
                                            std::span<const NodeLabelSet> label_sets,
                                            std::vector<CheckedNodeVectors> vectors,
                                            int64_t now_ms) {
  std::vector<size_t> key_hashes;
  key_hashes.reserve(inputs.size());
  for (const NodeInput& input : inputs) key_hashes.push_back(node_key_hash(input.key));
  NodeClaims claimed = VS_TRY(claim_nodes(
      ids, sources, [&](size_t i) { return std::string_view(inputs[i].key); }, label_sets, now_ms,
      key_hashes));
  ResolvedNodeUpserts out;
  out.records.reserve(inputs.size());
  out.ids.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Claim& c = claimed.claims[i];
    out.records.push_back(
        new_node_version(inputs[i], c.id, c.created_at, now_ms, label_sets[i], std::move(vectors[i])));
    out.ids.push_back(c.id);
  }
  out.next_node_id = claimed.next_node_id;
  return out;
}

}  // namespace

Result<ResolvedNodeUpserts> resolve_node_upserts(const IdCounters& ids,
                                                 const SourceList& sources,
                                                 std::span<const NodeInput> inputs,
                                                 std::span<const NodeLabelSet> label_sets,
                                                 std::vector<CheckedNodeVectors> vectors,
                                                 int64_t now_ms) {
  return resolve_upserts(ids, sources, inputs, label_sets, std::move(vectors), now_ms);
}

Result<ResolvedNodeUpserts> resolve_node_upserts(const IdCounters& ids,
                                                 const SourceList& sources,
                                                 std::span<NodeInput> inputs,
                                                 std::span<const NodeLabelSet> label_sets,
                                                 std::vector<CheckedNodeVectors> vectors,
                                                 int64_t now_ms) {
  return resolve_upserts(ids, sources, inputs, label_sets, std::move(vectors), now_ms);
}

namespace {

// The batch path serves single upserts too: one input is a batch of one.
// `Input` is NodeInput for inputs the caller gives up, const NodeInput else.
// The encoded road: a batch whose inputs were encoded in the caller's
// thread, planned with the same checks in the same order as the plain road
// below. Nothing (and no id or label taken) when the batch has to take the
// plain road after all: while a schema needs the records checked, or when
// an input's label names resolve to fewer ids than it was encoded with.
// From this many inputs on, their operations are patched in parallel. A
// batch of the usual size (ten thousand) is patched in a fraction of a
// millisecond on the coordinator, less than handing pieces to the pool and
// waiting for them costs on a loaded machine.
constexpr size_t kParallelPatch = 65536;

Result<std::optional<WritePlan>> plan_encoded_node_upserts(PlanningRuntime& rt,
                                                           std::span<const NodeInput> inputs,
                                                           PreEncodedNodes& encoded,
                                                           std::vector<NodeId>& ids) {
  if (encoded.entries.size() != inputs.size()) return std::nullopt;
  if (rt.schema.any_declared()) return std::nullopt;
  // Each input's key, read from its operation bytes (their buffer moves
  // into the plan, and the views with it), so that planning reads the
  // compact entries and ops and not the inputs, three cache lines each.
  auto key_of = [&encoded](size_t i) {
    const PreEncodedNodes::Entry& e = encoded.entries[i];
    const auto* at = encoded.ops.data() + e.op_at + node_op_key_at(e.label_count);
    return std::string_view(reinterpret_cast<const char*>(at), e.key_bytes);
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint32_t names = encoded.entries[i].label_names_at;
    if (i == 0 || names != encoded.entries[i - 1].label_names_at) {
      VS_TRY(validate_node_label_name_list(encoded.label_names[names]));
    }
    VS_TRY(check_node_key_length(key_of(i)));
  }

  WritePlan plan;
  thread_local ThreadScratch<SpareVector<NodeLabelSet>> kept_label_sets;
  SpareVector<NodeLabelSet>& spare_label_sets = kept_label_sets.get();
  std::vector<NodeLabelSet> label_sets = spare_label_sets.take();
  label_sets.reserve(inputs.size());
  {
    std::vector<NodeLabelNames> names(encoded.label_names.begin(), encoded.label_names.end());
    std::shared_lock lock(rt.labels.mutex());
    LabelAllocation allocation(rt.labels.tokens_locked());
    const std::vector<NodeLabelSet> sets = VS_TRY(resolve_node_label_set(allocation, names));
    for (size_t k = 0; k < sets.size(); ++k) {
      if (sets[k].len != encoded.label_names[k].size()) return std::nullopt;
    }
    for (const PreEncodedNodes::Entry& e : encoded.entries) label_sets.push_back(sets[e.label_names_at]);
    append_label_ops(allocation, plan.ops);
    plan.labels_allocated = allocation.allocated_any();
  }
  const int64_t now = plan_now_ms();

  SourceList sources = current_write_sources(rt);
  thread_local ThreadScratch<SpareVector<size_t>> kept_key_hashes;
  SpareVector<size_t>& spare_key_hashes = kept_key_hashes.get();
  std::vector<size_t> key_hashes = spare_key_hashes.take();
  key_hashes.reserve(inputs.size());
  for (const PreEncodedNodes::Entry& e : encoded.entries) key_hashes.push_back(e.key_hash);
  NodeClaims claimed = VS_TRY(claim_nodes(rt.ids, sources, key_of, label_sets, now, key_hashes));
  spare_key_hashes.give_back(std::move(key_hashes));
  rt.ids.set_next_node_id(claimed.next_node_id);
  plan.encoded_nodes = std::move(encoded);
  const PreEncodedNodes& bytes = plan.encoded_nodes;
  // Every upsert below is written whole by `fill`: the spare list keeps the
  // last batch's, so a batch of a size seen before initializes none.
  plan.encoded_upserts = spare_encoded_node_upserts().take_sized(inputs.size());
  const size_t first_id = ids.size();
  ids.resize(first_id + inputs.size());
  // Each input's operation bytes, upsert and id are its own: a long batch
  // fills them in parallel ranges.
  auto fill = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const PreEncodedNodes::Entry& e = bytes.entries[i];
      const Claim& c = claimed.claims[i];
      std::span<uint8_t> op =
          std::span<uint8_t>(plan.encoded_nodes.ops).subspan(e.op_at, e.op_bytes);
      patch_node_op(op, c.id, label_sets[i], c.created_at, now);
      const auto* key = reinterpret_cast<const char*>(op.data() + node_op_key_at(e.label_count));
      plan.encoded_upserts[i] = EncodedNodeUpsert{
          c.id, label_sets[i], std::string_view(key, e.key_bytes), c.created_at, now, e.weight,
          std::span<const uint8_t>(bytes.stored_props).subspan(e.props_at, e.props_bytes),
          e.prop_count, 0, e.key_hash};
      ids[first_id + i] = c.id;
    }
  };
  if (inputs.size() >= kParallelPatch) {
    par::foreground_isolated([&] { par::for_each_range(0, inputs.size(), 1024, fill); });
  } else {
    fill(0, inputs.size());
  }
  spare_claims().give_back(std::move(claimed.claims));
  spare_label_sets.give_back(std::move(label_sets));
  plan.run_flush_trigger = true;
  return plan;
}

template <typename Input>
Result<WritePlan> plan_node_upserts(PlanningRuntime& rt, std::span<Input> inputs,
                                    std::vector<NodeId>& ids) {
  // check_node_input for each input, except that label names repeating the
  // previous input's (which passed) are not checked again.
  std::vector<CheckedNodeVectors> vectors;
  vectors.reserve(inputs.size());
  const NodeInput* previous = nullptr;
  for (const NodeInput& input : inputs) {
    if (previous == nullptr || input.labels != previous->labels) {
      VS_TRY(validate_node_label_name_list(input.labels));
    }
    VS_TRY(check_node_key_length(input.key));
    vectors.push_back(
        VS_TRY(validate_node_vectors(rt.dense_vector, input.dense_vector, input.sparse_vector)));
    previous = &input;
  }

  WritePlan plan;
  std::vector<NodeLabelSet> label_sets;
  {
    std::vector<NodeLabelNames> names;
    names.reserve(inputs.size());
    for (const NodeInput& input : inputs) names.emplace_back(input.labels);
    std::shared_lock lock(rt.labels.mutex());
    LabelAllocation allocation(rt.labels.tokens_locked());
    label_sets = VS_TRY(resolve_node_label_set(allocation, names));
    plan.ops.reserve(allocation.new_node_tokens().size() + inputs.size());
    append_label_ops(allocation, plan.ops);
    plan.labels_allocated = allocation.allocated_any();
  }
  const int64_t now = plan_now_ms();

  SourceList sources = current_write_sources(rt);
  ResolvedNodeUpserts resolved =
      VS_TRY(resolve_node_upserts(rt.ids, sources, inputs, label_sets, std::move(vectors), now));
  rt.ids.set_next_node_id(resolved.next_node_id);
  for (NodeRecord& r : resolved.records) plan.ops.push_back(std::move(r));
  ids = std::move(resolved.ids);
  plan.run_flush_trigger = true;
  return plan;
}

// The node a label edit of `label` starts from, once the name is valid.
Result<NodeRecord> fetch_node_for_label_edit(const SourceList& sources, std::string_view label,
                                             NodeId id) {
  VS_TRY(validate_label_token_name(label));
  const NodeId ids[] = {id};
  auto nodes = VS_TRY(get_nodes_batch(sources, ids));
  if (nodes.empty() || !nodes[0]) {
    return Err(EngineError::invalid_operation(fmt::format("node {} does not exist", id)));
  }
  return std::move(*nodes[0]);
}

WritePlan unchanged_label_plan() {
  WritePlan plan;
  plan.reply = reply::Bool{false};
  return plan;
}

// `plan` finished with the node's new label set written, stamped now.
WritePlan edited_label_plan(WritePlan plan, NodeRecord node) {
  node.updated_at = plan_now_ms();
  node.write_seq = 0;
  plan.ops.push_back(std::move(node));
  plan.reply = reply::Bool{true};
  plan.run_flush_trigger = true;
  return plan;
}

// The steps of this kind's upserts, for the upsert roads.
using NodeUpsertKind =
    upsert_roads::Kind<&req::BatchUpsertNodes::nodes, plan_node_upserts<const NodeInput>, plan_node_upserts<NodeInput>,
                       plan_encoded_node_upserts, restore_pre_encoded_props, &WritePlan::spent_node_inputs>;

}  // namespace

Result<WritePlan> plan_upsert_node(PlanningRuntime& rt, const req::UpsertNode& r) {
  return upsert_roads::plan_one<NodeUpsertKind>(rt, r.node);
}

Result<WritePlan> plan_batch_upsert_nodes(PlanningRuntime& rt, const req::BatchUpsertNodes& r) {
  return upsert_roads::plan_batch<NodeUpsertKind>(rt, r);
}

Result<WritePlan> plan_batch_upsert_nodes(PlanningRuntime& rt, req::BatchUpsertNodes&& r) {
  return upsert_roads::plan_batch<NodeUpsertKind>(rt, std::move(r));
}

Result<WritePlan> plan_add_node_label(PlanningRuntime& rt, const req::AddNodeLabel& r) {
  SourceList sources = current_write_sources(rt);
  NodeRecord node = VS_TRY(fetch_node_for_label_edit(sources, r.label, r.node_id));

  WritePlan plan;
  LabelId label;
  {
    std::shared_lock lock(rt.labels.mutex());
    const LabelTokens& tokens = rt.labels.tokens_locked();
    auto registered = tokens.node.by_name.find(r.label);
    if (registered != tokens.node.by_name.end() &&
        node_label_set_contains(node.labels, registered->second)) {
      return unchanged_label_plan();
    }
    if (node.labels.size() >= kMaxNodeLabels) {
      return Err(EngineError::invalid_operation(
          fmt::format("node label set must contain at most {} labels", kMaxNodeLabels)));
    }
    LabelAllocation allocation(tokens);
    label = VS_TRY(allocation.resolve_or_allocate_node_label_id(r.label));
    // A label that is only now allocated cannot be held by any node.
    if (!allocation.allocated_any()) {
      auto holder = VS_TRY(lookup_node_id_by_key_for_write(sources, label, node.key));
      if (holder && holder->id != node.id) {
        return Err(node_key_conflict_error(node.key, node.id, holder->id));
      }
    }
    append_label_ops(allocation, plan.ops);
    plan.labels_allocated = allocation.allocated_any();
  }
  std::vector<LabelId> ids(node.labels.begin(), node.labels.end());
  ids.push_back(label);
  node.labels = VS_TRY(node_label_set_from_id_vec(std::move(ids)));
  return edited_label_plan(std::move(plan), std::move(node));
}

Result<WritePlan> plan_remove_node_label(PlanningRuntime& rt, const req::RemoveNodeLabel& r) {
  SourceList sources = current_write_sources(rt);
  NodeRecord node = VS_TRY(fetch_node_for_label_edit(sources, r.label, r.node_id));
  LabelId label;
  {
    std::shared_lock lock(rt.labels.mutex());
    const LabelTokens& tokens = rt.labels.tokens_locked();
    auto registered = tokens.node.by_name.find(r.label);
    if (registered == tokens.node.by_name.end()) return unchanged_label_plan();
    label = registered->second;
  }
  if (!node_label_set_contains(node.labels, label)) return unchanged_label_plan();
  if (node.labels.size() == 1) {
    return Err(EngineError::invalid_operation("cannot remove the last node label"));
  }
  node.labels = VS_TRY(node_label_set_from_iter(node.labels.span(), label));
  return edited_label_plan(WritePlan{}, std::move(node));
}

}  // namespace velstrand
