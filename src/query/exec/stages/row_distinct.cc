/*
 * Compacts a row vector down to the first row of each key in a single pass, holding the keys met
 * so far in one of two sets. Rows and their optional sidecars move in step, so one index names the
 * same row in both vectors. An error return leaves them partly compacted, with some rows already
 * moved from.
 */
#include "query/exec/stages/row_distinct.h"

#include <set>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "query/exec/stages/pipeline_rows.h"
#include "query/expr/canonical_key.h"

namespace velstrand::query {

Result<uint64_t> keep_first_distinct_rows(std::vector<GraphBindingRow>& rows, std::span<const SlotRef> slots,
                                          uint64_t max_keys, const std::function<EngineError()>& over_cap,
                                          std::vector<ProjectionSidecar>* sidecars) {
  const bool by_ids = id_keyed_slots(slots);
  absl::flat_hash_set<std::string> seen_ids;
  // Room for as many keys as rows: the set never grows in steps.
  if (by_ids) seen_ids.reserve(rows.size());
  std::string id_key;
  std::set<GraphCanonicalKey, CanonicalKeyLess> seen;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    DistinctKeyVerdict verdict;
    if (by_ids) {
      VS_TRY(id_correlation_key(id_key, rows[i], slots));
      verdict = admit_distinct_key(seen_ids, id_key, max_keys);
    } else {
      verdict = admit_distinct_key(seen, VS_TRY(correlation_key(rows[i], slots)), max_keys);
    }
    if (verdict == DistinctKeyVerdict::Repeat) continue;
    if (verdict == DistinctKeyVerdict::OverCap) return Err(over_cap());
    // Until the first repeat, kept equals i and the move would be onto itself. With keys A, B, A,
    // C the row at 3 moves to 2, and the resize leaves three rows.
    if (kept != i) {
      rows[kept] = std::move(rows[i]);
      if (sidecars) (*sidecars)[kept] = std::move((*sidecars)[i]);
    }
    ++kept;
  }
  rows.resize(kept);
  if (sidecars) sidecars->resize(kept);
  return by_ids ? seen_ids.size() : seen.size();
}

}  // namespace velstrand::query
