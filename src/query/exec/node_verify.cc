// Verification of node candidates against a whole normalized query.
#include "query/exec/node_verify.h"

#include <algorithm>

#include "engine/access/fetch_rows.h"
#include "engine/prune/read_prune.h"
#include "engine/read/read_listings.h"
#include "engine/sources/source_list.h"
#include "engine/sources/source_list_batch.h"

namespace velstrand::query {

namespace {
bool metadata_predicate(const NodeFilter& f);
bool record_predicate(const NodeFilter& f);
}  // namespace

// Everything that stays the same from chunk to chunk is worked out here. The prune policies are
// compiled against a single reading of the clock, so a row cannot pass the cutoffs in one chunk
// and miss them in the next merely because time moved on. Without policies the cutoffs stay empty,
// and both verification paths then skip that test.
VerifyInputs verify_inputs(const SourceList& sources, const NormalizedNodeQuery& query) {
  VerifyInputs in;
  // Either source is enough: the query's own key list or a key predicate inside the filter. On the
  // metadata path this flag forces a fetch even for a candidate whose metadata already satisfies
  // the filter.
  in.check_keys = !query.keys.empty() || node_filter_has_key_predicate(query.filter);
  // A filter on one property alone gives true; the same property combined with a weight range
  // gives false, because the weight may reject candidates before any record is read. A filter that
  // reads no record field also gives false.
  in.records_first = record_predicate(query.filter) && !metadata_predicate(query.filter);
  in.check_created_at = node_filter_has_created_at_range(query.filter);
  in.property_keys = collect_filter_property_keys(query.filter);
  const PrunePolicyMap* policies = prune_policies(sources);
  if (policies != nullptr && !policies->empty()) {
    in.cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  }
  return in;
}

namespace {

bool metadata_predicate(const NodeFilter& f) {
  switch (f.kind) {
    case FilterKind::IdRange:
    case FilterKind::UpdatedAtRange:
    case FilterKind::WeightRange: return true;
    default:
      // Any other kind counts only through its children, so a leaf without children yields false.
      for (const NodeFilter& c : f.children) {
        if (metadata_predicate(c)) return true;
      }
      return false;
  }
}

bool record_predicate(const NodeFilter& f) {
  switch (f.kind) {
    case FilterKind::AlwaysTrue:
    case FilterKind::AlwaysFalse:
    case FilterKind::IdRange:
    case FilterKind::UpdatedAtRange:
    case FilterKind::WeightRange: return false;
    case FilterKind::And:
    case FilterKind::Or:
    case FilterKind::Not:
      for (const NodeFilter& c : f.children) {
        if (record_predicate(c)) return true;
      }
      return false;
    // A kind not named above counts as reading the record. That choice affects only which batch
    // runs first, since the record path still evaluates the whole filter.
    default: return true;
  }
}

// Rows as records, with only what verification (or hydration) needs:
// every field when hydrating (a segment row's plain property map kept as
// its bytes, the filter's properties decoded beside them), else the
// filter's properties, and the key and the creation time only when
// something reads them.
Result<std::vector<std::optional<StoredNodeRecord>>> fetch_records(const SourceList& sources,
                                                                   const VerifyInputs& inputs,
                                                                   std::span<const NodeId> ids, bool full) {
  if (full) return fetch_stored_nodes_by_ids(sources, ids, inputs.property_keys);
  NodeFetchOptions needs;
  needs.props = inputs.property_keys.empty() ? PropertyNeeds::none() : PropertyNeeds::of_keys(inputs.property_keys);
  needs.include_key = inputs.check_keys;
  needs.include_created_at = inputs.check_created_at;
  auto rows = VS_TRY(fetch_nodes_by_ids(sources, ids, needs));
  std::vector<std::optional<StoredNodeRecord>> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // An id without a row keeps an empty entry, so position i of the result still belongs to
    // ids[i]; callers pair the two by index.
    if (rows[i]) out[i].emplace(StoredNodeRecord{node_row_to_record(std::move(*rows[i])), {}});
  }
  return out;
}

// The checks of one record; `labels_ok` etc. come from the record itself.
bool record_passes(const NormalizedNodeQuery& query, const VerifyInputs& inputs, const NodeRecord& r) {
  if (!label_filter_matches(query.label_resolution, r.labels)) return false;
  // The binary searches here and on the keys below need both query lists sorted ascending. An
  // empty list means no restriction, not that nothing matches.
  if (!query.ids.empty() && !std::binary_search(query.ids.begin(), query.ids.end(), r.id)) return false;
  if (!inputs.cutoffs.empty() && matches_prune_cutoffs(inputs.cutoffs, r.labels, r.updated_at, r.weight)) {
    return false;
  }
  if (!query.keys.empty() && !std::binary_search(query.keys.begin(), query.keys.end(), r.key)) return false;
  return eval_node_filter_on_record(query.filter, r);
}

Result<bool> verify_by_records(const SourceList& sources, const NormalizedNodeQuery& query,
                               const VerifyInputs& inputs, std::span<const NodeId> chunk, uint64_t target,
                               std::vector<NodeId>& out, std::vector<StoredNodeRecord>* records) {
  auto rows = VS_TRY(fetch_records(sources, inputs, chunk, records != nullptr));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i] || !record_passes(query, inputs, rows[i]->record)) continue;
    out.push_back(chunk[i]);
    if (records != nullptr) records->push_back(std::move(*rows[i]));
    // The target counts everything in `out`, including ids from earlier chunks: with a target of
    // 10 and 8 ids already there, the loop stops after two more.
    if (out.size() >= target) return true;
  }
  return false;
}

}  // namespace

Result<bool> verify_node_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                    const VerifyInputs& inputs, std::span<const NodeId> chunk,
                                    uint64_t target, std::vector<NodeId>& out,
                                    std::vector<StoredNodeRecord>* records) {
  if (chunk.empty()) return out.size() >= target;
  if (inputs.records_first) return verify_by_records(sources, query, inputs, chunk, target, out, records);
  // Entries are read by position, meta[i] for chunk[i]. This pass settles visibility, labels, ids
  // and cutoffs, so the later pass over fetched records repeats only the key and filter tests.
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
    // Yes without a key check gives verdict 1. Yes with a key check, or an answer that is neither
    // Yes nor No, gives verdict 2 and leaves the decision to the record.
    if (t == Truth::Yes && !inputs.check_keys) {
      verdict[i] = 1;
      // Without hydration an accepted id needs no record and stays out of the fetch; with
      // hydration it falls through and is fetched too.
      if (records == nullptr) continue;
    } else {
      verdict[i] = 2;
    }
    fetch.push_back(chunk[i]);
  }
  // The fetched records in `fetch` order; a rejected one left empty.
  std::vector<std::optional<StoredNodeRecord>> rows;
  if (!fetch.empty()) {
    rows = VS_TRY(fetch_records(sources, inputs, fetch, records != nullptr));
    // `fetch` is a subsequence of `chunk` in the same order, so this index only moves forward.
    // With chunk 3, 5, 8, 9 and fetch 5, 9 it stops at 1 and then at 3, finding each row's verdict
    // without a search.
    size_t c = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      while (chunk[c] != fetch[i]) ++c;
      // A row with verdict 1 was fetched only for hydration, and its filter is not evaluated
      // again.
      if (!rows[i] || verdict[c] != 2) continue;
      const NodeRecord& r = rows[i]->record;
      if ((!query.keys.empty() && !std::binary_search(query.keys.begin(), query.keys.end(), r.key)) ||
          !eval_node_filter_on_record(query.filter, r)) {
        // The entry is emptied rather than erased, so `rows` and `fetch` keep matching positions
        // for the final pass.
        rows[i].reset();
      }
    }
  }
  // The final pass merges `chunk` with `fetch`. With chunk 3, 5, 8, verdicts 1, 2, 0 and no
  // hydration, fetch holds only 5: id 3 is accepted without a row, 5 takes rows[0], and 8 is
  // skipped.
  size_t next = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (verdict[i] == 0) continue;
    std::optional<StoredNodeRecord>* row = nullptr;
    if (next < fetch.size() && fetch[next] == chunk[i]) row = &rows[next++];
    // The row is empty either because the fetch found none or because the pass above rejected it.
    if (verdict[i] == 2 && (row == nullptr || !*row)) continue;
    if (records != nullptr) {
      // Both batches read the same view, so an accepted id has its record.
      if (row == nullptr || !*row) continue;
      // Record and id are appended in the same iteration, so the two outputs grow in step and in
      // chunk order.
      records->push_back(std::move(**row));
    }
    out.push_back(chunk[i]);
    if (out.size() >= target) return true;
  }
  return false;
}

}  // namespace velstrand::query
