// Verification of node candidates against a whole normalized query: the
// one place where visibility, the label filter, the ids, the keys, prune
// policies and the filter are applied. A chunk is judged on its metadata in
// one batch; only candidates the metadata leaves undecided (or whose key
// must be checked) are fetched, in one more batch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/prune_cutoff.h"
#include "engine/access/fetch_rows.h"
#include "engine/view/read_view.h"
#include "query/requests/node_query.h"
#include "util/result.h"

namespace velstrand::query {

// Computed once per query.
struct VerifyInputs {
  bool check_keys = false;
  // The filter reads properties, keys or creation times and none of the
  // metadata: the metadata could reject nothing the record does not, so
  // records are fetched at once.
  bool records_first = false;
  bool check_created_at = false;
  std::vector<std::string> property_keys;
  std::vector<PruneCutoff> cutoffs;
};

VerifyInputs verify_inputs(const SourceList& sources, const NormalizedNodeQuery& query);

// Appends the accepted ids of `chunk` (strictly ascending) to `out` in chunk
// order; true as soon as `out` holds `target` ids. With `records`, the
// record of every accepted id is appended to it as well (hydration), read
// in the same batch as the records verification needs; a segment row's
// plain property map stays in its stored bytes there (StoredNodeRecord).
Result<bool> verify_node_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                    const VerifyInputs& inputs, std::span<const NodeId> chunk,
                                    uint64_t target, std::vector<NodeId>& out,
                                    std::vector<StoredNodeRecord>* records = nullptr);

}  // namespace velstrand::query
