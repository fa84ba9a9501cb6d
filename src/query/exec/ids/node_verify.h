// Verification of node candidates against a whole normalized query: the
// one place where visibility, the label filter, the ids, the keys, prune
// policies and the filter are applied. A chunk is judged on its metadata in
// one batch; only candidates the metadata leaves undecided (or whose key
// must be checked) are fetched, in one more batch. Candidates an index
// proved are checked only for what the proof leaves open.
#pragma once

#include <cstdint>
#include <optional>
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

// Candidates an index leaf already proved (LeafCandidates::proven): their
// newest visible version is live, carries the leaf's label and satisfies
// the leaf's predicate, one conjunct of the filter. What is left to check
// of them is `rest`, the query without that conjunct and with the label
// filter met; with nothing left (`nothing_left`) they are accepted without
// a read. Every other candidate is verified against the whole query.
struct ProvenCandidates {
  std::vector<NodeId> ids;  // ascending
  NormalizedNodeQuery rest;
  VerifyInputs rest_inputs;
  bool nothing_left = false;
};

// The proof of `ids` (ascending) for `predicate` (a PropertyEquals or
// PropertyRange leaf) on nodes of `label`; nothing when the predicate is
// not a top-level conjunct of the filter or the label filter needs more
// than `label`.
std::optional<ProvenCandidates> prove_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                                 LabelId label, const NodeFilter& predicate,
                                                 std::vector<NodeId> ids);

// Appends the accepted ids of `chunk` (strictly ascending) to `out` in chunk
// order; true as soon as `out` holds `target` ids. With `records`, the
// record of every accepted id is appended to it as well (hydration), read
// in the same batch as the records verification needs; a segment row's
// plain property map stays in its stored bytes there (StoredNodeRecord).
// `segment_rows`, when given (one per id of `chunk`, kNoSegmentRow where
// unknown), are the rows at which a metadata read of the same view found
// the ids in a lone segment: a record read for the verification starts
// there instead of searching the segment again.
Result<bool> verify_node_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                    const VerifyInputs& inputs, std::span<const NodeId> chunk,
                                    uint64_t target, std::vector<NodeId>& out,
                                    std::vector<StoredNodeRecord>* records = nullptr,
                                    const ProvenCandidates* proven = nullptr,
                                    std::span<const uint64_t> segment_rows = {});

}  // namespace velstrand::query
