// The label-token registry: the runtime's authoritative set of node and edge
// label tokens, and the per-request LabelAllocation through which the
// coordinator hands out new tokens.
//
// Locking: the registry's readers-writer lock is taken for reading by
// planning (for the life of a LabelAllocation), by the manifest operations
// and by the view snapshot; for writing only by registration, which happens
// on the commit coordinator or during open. Every manifest writer takes the
// manifest mutex first and this lock inside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/labels.h"
#include "util/result.h"

namespace velstrand {

// A next-label-id of this value means the token space is exhausted; the
// largest id ever handed out is one less.
inline constexpr LabelId kLabelIdExhausted = 4294967295u;

// One token space (node labels or edge labels).
struct LabelTokenSpace {
  std::map<std::string, LabelId, std::less<>> by_name;
  std::map<LabelId, std::string> by_id;
  // Lowest WAL generation whose ensure-label record registered the name.
  // Absent for tokens that came from the manifest or from a publication.
  std::map<std::string, uint64_t, std::less<>> first_wal_generation;
};

// The registry's data. Invariants: by_name and by_id are exact inverses, id 0
// is never registered, each next id is above every registered id of its
// space (saturating at kLabelIdExhausted). Tokens are never removed.
struct LabelTokens {
  LabelTokenSpace node;
  LabelTokenSpace edge;
  LabelId next_node_label_id = 1;
  LabelId next_edge_label_id = 1;
};

// The shared registry object: LabelTokens behind a readers-writer lock.
class LabelTokenRegistry {
 public:
  LabelTokenRegistry() = default;
  explicit LabelTokenRegistry(LabelTokens tokens) : tokens_(std::move(tokens)) {}

  std::shared_mutex& mutex() const { return mu_; }
  // Access for a caller holding mutex() (shared for reading, exclusive for
  // changes).
  LabelTokens& tokens_locked() { return tokens_; }
  const LabelTokens& tokens_locked() const { return tokens_; }

  // A copy taken under the read lock.
  LabelTokens snapshot() const;

 private:
  // Lock order: ARCHITECTURE.md, 4 (label-registry lock).
  mutable std::shared_mutex mu_;
  LabelTokens tokens_;
};

// Registers (name, id) in the node space; `generation` is the WAL generation
// of the ensure-label record being applied, or none. Same (name, id) again
// succeeds and may lower the recorded first generation. Conflicts with a
// registered token are CorruptWal; the registry is unchanged on error.
Result<void> register_node_label_token(LabelTokens& tokens, std::string_view name, LabelId id,
                                       std::optional<uint64_t> generation);
Result<void> register_edge_label_token(LabelTokens& tokens, std::string_view name, LabelId id,
                                       std::optional<uint64_t> generation);

// New tokens taken by one coordinator request. Nothing in the registry
// changes while a request allocates; a failed request drops its allocation
// and the same ids go to the next request.
class LabelAllocation {
 public:
  // `tokens` must stay read-locked by the caller for the allocation's life.
  explicit LabelAllocation(const LabelTokens& tokens);

  Result<LabelId> resolve_or_allocate_node_label_id(std::string_view name);
  Result<LabelId> resolve_or_allocate_edge_label_id(std::string_view name);

  const std::vector<std::pair<std::string, LabelId>>& new_node_tokens() const {
    return new_node_tokens_;
  }
  const std::vector<std::pair<std::string, LabelId>>& new_edge_tokens() const {
    return new_edge_tokens_;
  }
  const LabelTokens& registry() const { return tokens_; }
  bool allocated_any() const { return !new_node_tokens_.empty() || !new_edge_tokens_.empty(); }

 private:
  const LabelTokens& tokens_;
  std::vector<std::pair<std::string, LabelId>> new_node_tokens_;
  std::vector<std::pair<std::string, LabelId>> new_edge_tokens_;
  std::map<std::string, LabelId, std::less<>> node_names_allocated_;
  std::map<std::string, LabelId, std::less<>> edge_names_allocated_;
  LabelId next_node_label_id_;
  LabelId next_edge_label_id_;
};

// For the single-edge requests, which allocate at most one edge label:
// (id, true) when the name would be new; nothing is recorded.
Result<std::pair<LabelId, bool>> lookup_label_token_for_write(const LabelTokens& tokens,
                                                              std::string_view name);

// The label names of one node input (1 to 10 names).
using NodeLabelNames = std::span<const std::string>;

// One NodeLabelSet per input, in input order; a name shared by several
// inputs receives one id.
Result<std::vector<NodeLabelSet>> resolve_node_label_set(LabelAllocation& allocation,
                                                         std::span<const NodeLabelNames> inputs);

}  // namespace velstrand
