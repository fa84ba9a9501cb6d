// DISTINCT over rows, for every route: the first row of each key stays, in
// order, and a key past the cap of held keys ends the step with the
// caller's error. A pipeline's Project and Union stages key binding rows
// by their visible slots; a mutation's RETURN keys its rows by the
// canonical key of its items' values; both keep keys through
// admit_distinct_key.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "query/exec/stages/pipeline_order.h"
#include "query/expr/binding_row.h"
#include "util/result.h"

namespace velstrand::query {

enum class DistinctKeyVerdict { First, Repeat, OverCap };

// Whether `key` is new to `seen` (then held) or a repeat; a new key when
// `max_keys` are held already is OverCap and is not held.
template <typename Set, typename Key>
DistinctKeyVerdict admit_distinct_key(Set& seen, Key&& key, uint64_t max_keys) {
  if (seen.contains(key)) return DistinctKeyVerdict::Repeat;
  if (seen.size() >= max_keys) return DistinctKeyVerdict::OverCap;
  seen.insert(std::forward<Key>(key));
  return DistinctKeyVerdict::First;
}

// The first row of each correlation key of `slots` stays, in order, and its
// sidecar with it when `sidecars` (one per row) is given; returns the count
// of keys. Node and edge columns key by their ids' bytes in a hash set (one
// buffer for every row, no value copied), any other by the canonical key in
// an ordered set; both make the same rows equal. A key past `max_keys`
// fails with `over_cap()`, and a key that cannot be built with its error.
Result<uint64_t> keep_first_distinct_rows(std::vector<GraphBindingRow>& rows, std::span<const SlotRef> slots,
                                          uint64_t max_keys, const std::function<EngineError()>& over_cap,
                                          std::vector<ProjectionSidecar>* sidecars = nullptr);

}  // namespace velstrand::query
