// The label-token registry.
#include "engine/labels/label_registry.h"

#include "util/invariant.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <mutex>

namespace velstrand {

namespace {

// Registers label tokens with known ids and gives out ids for new names, with one shared routine
// for each job serving both the node and the edge space. Registration changes the token set itself
// and checks for conflicts first. Allocation only reads the token set: it looks there, then among
// the names the request has already taken, and otherwise draws from the request's own counter. New
// names reach the registry only when they are registered afterwards. Resolving the label sets of
// many nodes runs on top of one such allocation.
LabelId saturating_next(LabelId id) { return id >= kLabelIdExhausted ? kLabelIdExhausted : id + 1; }

// The texts of the two spaces differ only in their wording.
struct SpaceTexts {
  const char* space;          // "node label" or "edge-label"
  const char* name_conflict;  // name, registered id, new id
  const char* exhausted;
};

constexpr SpaceTexts kNodeTexts{
    "node label",
    "node label token conflict: label '{}' is assigned to both label_id {} and {}",
    "node label token ID space exhausted",
};
constexpr SpaceTexts kEdgeTexts{
    "edge-label",
    "edge-label token conflict: edge label '{}' is assigned to both label_id {} and {}",
    "edge-label token ID space exhausted",
};

Result<void> register_token(LabelTokenSpace& space, LabelId& next_id, const SpaceTexts& texts,
                            std::string_view name, LabelId id,
                            std::optional<uint64_t> generation) {
  VS_TRY(validate_label_token_name(name));
  if (id == 0) return Err(EngineError::invalid_operation(label_token_id_zero_message(texts.space)));
  if (auto it = space.by_name.find(name); it != space.by_name.end()) {
    if (it->second != id) {
      return Err(EngineError::corrupt_wal(
          fmt::format(fmt::runtime(texts.name_conflict), name, it->second, id)));
    }
    // The same pair may arrive again from another log record, and the lowest generation wins: 5
    // then 3 leaves 3, 5 then 8 leaves 5. A token registered without a generation gains one here.
    if (generation) {
      auto [g, inserted] = space.first_wal_generation.try_emplace(std::string(name), *generation);
      if (!inserted && *generation < g->second) g->second = *generation;
    }
    return {};
  }
  // The name is known to be new at this point, so whoever holds this id is a different label.
  if (auto it = space.by_id.find(id); it != space.by_id.end()) {
    return Err(EngineError::corrupt_wal(
        label_id_conflict_message(texts.space, id, it->second, name)));
  }
  // All checks lie above this line, which is what leaves the token set unchanged on error. The two
  // maps must be filled together to stay inverses.
  space.by_name.emplace(std::string(name), id);
  space.by_id.emplace(id, std::string(name));
  if (generation) space.first_wal_generation[std::string(name)] = *generation;
  // Registering id 9 while the next id is 4 raises it to 10; the counter does not go back for the
  // ids in between.
  LabelId raised = saturating_next(id);
  if (next_id < raised) next_id = raised;
  return {};
}

Result<LabelId> allocate(const LabelTokenSpace& space,
                         std::map<std::string, LabelId, std::less<>>& allocated,
                         std::vector<std::pair<std::string, LabelId>>& new_tokens,
                         LabelId& next_id, const SpaceTexts& texts, std::string_view name) {
  if (auto it = space.by_name.find(name); it != space.by_name.end()) return it->second;
  // Without this lookup, a new name used twice in one request would receive two ids.
  if (auto it = allocated.find(name); it != allocated.end()) return it->second;
  VS_TRY(validate_label_token_name(name));
  // Tested only for names that are really new, so known labels still resolve once the space is
  // used up. It must precede the increment, which would otherwise wrap to 0.
  if (next_id == kLabelIdExhausted) return Err(EngineError::invalid_operation(texts.exhausted));
  LabelId id = next_id++;
  allocated.emplace(std::string(name), id);
  // The map above answers lookups by name; this list keeps the tokens in the order they were
  // allocated, with ascending ids.
  new_tokens.emplace_back(std::string(name), id);
  return id;
}

}  // namespace

LabelTokens LabelTokenRegistry::snapshot() const {
  std::shared_lock lock(mu_);
  // The copy is made before `lock` is destroyed, so it is taken entirely under the read lock.
  return tokens_;
}

Result<void> register_node_label_token(LabelTokens& tokens, std::string_view name, LabelId id,
                                       std::optional<uint64_t> generation) {
  return register_token(tokens.node, tokens.next_node_label_id, kNodeTexts, name, id, generation);
}

Result<void> register_edge_label_token(LabelTokens& tokens, std::string_view name, LabelId id,
                                       std::optional<uint64_t> generation) {
  return register_token(tokens.edge, tokens.next_edge_label_id, kEdgeTexts, name, id, generation);
}

// The next ids are copied while the tokens stay a reference, so allocating advances only this
// object's counters.
LabelAllocation::LabelAllocation(const LabelTokens& tokens)
    : tokens_(tokens),
      next_node_label_id_(tokens.next_node_label_id),
      next_edge_label_id_(tokens.next_edge_label_id) {}

Result<LabelId> LabelAllocation::resolve_or_allocate_node_label_id(std::string_view name) {
  return allocate(tokens_.node, node_names_allocated_, new_node_tokens_, next_node_label_id_,
                  kNodeTexts, name);
}

Result<LabelId> LabelAllocation::resolve_or_allocate_edge_label_id(std::string_view name) {
  return allocate(tokens_.edge, edge_names_allocated_, new_edge_tokens_, next_edge_label_id_,
                  kEdgeTexts, name);
}

Result<std::pair<LabelId, bool>> lookup_label_token_for_write(const LabelTokens& tokens,
                                                              std::string_view name) {
  if (auto it = tokens.edge.by_name.find(name); it != tokens.edge.by_name.end()) {
    return std::pair{it->second, false};
  }
  VS_TRY(validate_label_token_name(name));
  if (tokens.next_edge_label_id == kLabelIdExhausted) {
    return Err(EngineError::invalid_operation(kEdgeTexts.exhausted));
  }
  // The id is not reserved: with a next id of 6, two different new names both get (6, true) until
  // one of them is registered.
  return std::pair{tokens.next_edge_label_id, true};
}

Result<std::vector<NodeLabelSet>> resolve_node_label_set(LabelAllocation& allocation,
                                                         std::span<const NodeLabelNames> inputs) {
  // Spares repeated lookups in the ordered maps across inputs. The keys are views into the
  // callers' strings, which outlive this call.
  absl::flat_hash_map<std::string_view, LabelId> seen;
  std::vector<NodeLabelSet> sets;
  sets.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const NodeLabelNames& names = inputs[i];
    // Bulk loads repeat one label list: the same names resolve to the same
    // set, so the previous input's set serves.
    if (i > 0 && std::ranges::equal(names, inputs[i - 1])) {
      sets.push_back(sets.back());
      continue;
    }
    // Must precede the loop below, which writes into an array of exactly this capacity without a
    // bounds check.
    if (names.size() > kMaxNodeLabels) {
      engine_invariant_failed("resolve_node_label_set: a node input carries at most 10 labels");
    }
    std::array<LabelId, kMaxNodeLabels> ids{};
    size_t n = 0;
    for (const std::string& name : names) {
      LabelId id;
      if (auto it = seen.find(name); it != seen.end()) {
        id = it->second;
      } else {
        // A failure here or below leaves names already taken in `allocation`, so the caller has to
        // drop the whole allocation.
        id = VS_TRY(allocation.resolve_or_allocate_node_label_id(name));
        seen.emplace(name, id);
      }
      ids[n++] = id;
    }
    // Passes only the first n ids; the remaining slots are zero, which is not a label id.
    sets.push_back(VS_TRY(node_label_set_from_ids(std::span<const LabelId>(ids.data(), n))));
  }
  return sets;
}

}  // namespace velstrand
