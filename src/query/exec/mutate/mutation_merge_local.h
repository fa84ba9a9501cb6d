// What node and relationship MERGE share: local numbers, the read of the
// elements they matched, and the binding of a row's alias.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "util/result.h"
#include "util/saturating.h"

namespace velstrand::query {

// The next local number of an overlay; stays at the largest value instead
// of wrapping.
inline uint64_t take_merge_local(uint64_t& next_local) {
  const uint64_t local = next_local;
  if (next_local != std::numeric_limits<uint64_t>::max()) ++next_local;
  return local;
}

// Reads, in one batch (`load`), the matched ids that `cache` lacks and adds
// them; an entry already cached keeps the edits of earlier clauses. The
// lookups count the `asked` keys or triples and the ids read.
template <typename Cache, typename Load>
Result<void> cache_merge_matches(const std::set<uint64_t>& matched, uint64_t asked, Cache& cache, uint64_t& lookups,
                                 Load load) {
  std::set<uint64_t> uncached;
  for (uint64_t id : matched) {
    if (!cache.contains(id)) uncached.insert(id);
  }
  lookups = saturating_add(lookups, saturating_add(asked, uncached.size()));
  if (uncached.empty()) return {};
  Cache loaded = VS_TRY(load(uncached));
  for (auto& [id, entry] : loaded) cache.try_emplace(id, std::move(entry));
  return {};
}

// A row's alias of one kind bound to an existing element (by id) or to a
// created one (by position), out of the other map.
template <typename Id>
void bind_merge_existing(std::map<std::string, std::optional<Id>, std::less<>>& bindings,
                         std::map<std::string, size_t, std::less<>>& created, const std::string& alias, Id id) {
  created.erase(alias);
  bindings.insert_or_assign(alias, std::optional<Id>(id));
}
template <typename Id>
void bind_merge_created(std::map<std::string, std::optional<Id>, std::less<>>& bindings,
                        std::map<std::string, size_t, std::less<>>& created, const std::string& alias,
                        size_t position) {
  bindings.erase(alias);
  created.insert_or_assign(alias, position);
}

}  // namespace velstrand::query
