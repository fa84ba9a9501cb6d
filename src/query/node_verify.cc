/*
 * Decides which candidate ids satisfy a normalized node query, reading cheap metadata first and
 * full records only where metadata can't settle the answer. The inputs computed by the first
 * function are passed to the second with each chunk, and accepted ids accumulate in the caller's
 * vector across calls.
 */
#include "query/node_verify.h"

#include <algorithm>

#include "engine/prune/read_prune.h"
#include "engine/read/read_listings.h"
#include "engine/sources/source_list.h"
#include "engine/sources/source_list_batch.h"

namespace velstrand::query {

VerifyInputs verify_inputs(const SourceList& sources, const NormalizedNodeQuery& query) {
  VerifyInputs in;
  // Metadata carries no key, so a key condition forces the record read even when the filter
  // already evaluates to Yes.
  in.check_keys = !query.keys.empty() || node_filter_has_key_predicate(query.filter);
  const PrunePolicyMap* policies = prune_policies(sources);
  if (policies != nullptr && !policies->empty()) {
    in.cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  }
  return in;
}

// The chunk must be ascending, because the final merge compares ids in order. True means `out`,
// including ids from earlier calls, has reached `target`.
Result<bool> verify_node_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                    const VerifyInputs& inputs, std::span<const NodeId> chunk,
                                    uint64_t target, std::vector<NodeId>& out) {
  if (chunk.empty()) return out.size() >= target;
  auto meta = VS_TRY(get_node_metadata_batch(sources, chunk));
  // Per candidate: 0 rejected, 1 accepted, 2 needs its record.
  std::vector<uint8_t> verdict(chunk.size(), 0);
  std::vector<NodeId> fetch;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const NodeMetadataEntry& m = meta[i];
    if (m.state != NodeMetadataState::Live) continue;
    if (!label_filter_matches(query.label_resolution, m.labels)) continue;
    if (!query.ids.empty() && !std::binary_search(query.ids.begin(), query.ids.end(), chunk[i])) continue;
    if (!inputs.cutoffs.empty() && matches_prune_cutoffs(inputs.cutoffs, m.labels, m.updated_at, m.weight)) {
      continue;
    }
    Truth t = eval_node_filter_on_metadata(query.filter, {chunk[i], m.updated_at, m.weight});
    if (t == Truth::No) continue;
    if (t == Truth::Yes && !inputs.check_keys) {
      verdict[i] = 1;
    } else {
      verdict[i] = 2;
      fetch.push_back(chunk[i]);
    }
  }
  std::vector<NodeId> row_accepted;
  if (!fetch.empty()) {
    auto rows = VS_TRY(get_nodes_batch(sources, fetch));
    // Rows line up with `fetch` by position; an absent row rejects its candidate.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i]) continue;
      const NodeRecord& r = *rows[i];
      if (!query.keys.empty() && !std::binary_search(query.keys.begin(), query.keys.end(), r.key)) continue;
      if (!eval_node_filter_on_record(query.filter, r)) continue;
      row_accepted.push_back(fetch[i]);
    }
  }
  // Merges both kinds of acceptance back into chunk order. With chunk {3, 5, 8}, verdicts {1, 2,
  // 2} and `row_accepted` {8}, it emits 3, drops 5 and emits 8.
  size_t next_row = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (verdict[i] == 0) continue;
    if (verdict[i] == 2) {
      while (next_row < row_accepted.size() && row_accepted[next_row] < chunk[i]) ++next_row;
      if (next_row == row_accepted.size() || row_accepted[next_row] != chunk[i]) continue;
    }
    out.push_back(chunk[i]);
    if (out.size() >= target) return true;
  }
  return false;
}

}  // namespace velstrand::query
