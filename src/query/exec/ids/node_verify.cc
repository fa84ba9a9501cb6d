// Verification of node candidates against a whole normalized query.
#include "query/exec/ids/node_verify.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/access/fetch_rows.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/read_entries.h"
#include "query/expr/filter_common.h"

namespace velstrand::query {

namespace {
// Decides which candidate ids a query accepts, and collects their records when the caller
// hydrates. `verify_inputs` derives from the query what the checks will need, and
// `verify_node_candidates` runs a chunk with it, splitting off ids that `prove_candidates`
// covered. Both parts end in `verify_chunk`, which either fetches records at once or judges
// metadata first and fetches the undecided rest. Chunks, proven ids, and the query's id and key
// lists have to be ascending, because they are merged or binary searched. Accepted ids and their
// records are appended in step, so index i of one belongs to index i of the other.
bool metadata_predicate(const NodeFilter& f);
bool record_predicate(const NodeFilter& f);
}  // namespace

VerifyInputs verify_inputs(const SourceList& sources, const NormalizedNodeQuery& query) {
  VerifyInputs in;
  // The key is read for two separate reasons, an explicit key list and a key leaf somewhere in the
  // filter. Either one forces a record read, even when the metadata already says yes.
  in.check_keys = !query.keys.empty() || node_filter_has_key_predicate(query.filter);
  // A filter of a property equality alone goes straight to the records. Combine it with an id
  // range and this is false, because the metadata may then reject ids before a record is read.
  in.records_first = record_predicate(query.filter) && !metadata_predicate(query.filter);
  in.check_created_at = node_filter_has_created_at_range(query.filter);
  in.property_keys = collect_filter_property_keys(query.filter);
  const PrunePolicyMap* policies = prune_policies(sources);
  // The cutoffs are compiled here against one reading of the clock, so all chunks verified with
  // these inputs are pruned as of the same instant.
  if (policies != nullptr && !policies->empty()) {
    in.cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  }
  return in;
}

namespace {

// These three kinds match what `verify_chunk` hands to the metadata evaluation: the id, the update
// time and the weight. A leaf on any of them makes the metadata pass worth its cost.
bool metadata_predicate(const NodeFilter& filter) {
  return any_filter_node(filter, [](const NodeFilter& f) {
    return f.kind == FilterKind::IdRange || f.kind == FilterKind::UpdatedAtRange || f.kind == FilterKind::WeightRange;
  });
}

// A leaf only the record can decide: any but the constants, the metadata
// ranges and the connectives.
bool record_predicate(const NodeFilter& filter) {
  using K = FilterKind;
  // The list names what does not need a record, so a kind absent from it counts as a record
  // predicate. A new kind answered by metadata has to be added here and in `metadata_predicate`,
  // or it can steer a query onto the records-first road.
  static constexpr std::array kNotOnRecord = {K::AlwaysTrue, K::AlwaysFalse, K::IdRange, K::UpdatedAtRange,
                                              K::WeightRange, K::And,        K::Or,      K::Not};
  return any_filter_node(filter, [](const NodeFilter& f) {
    return std::find(kNotOnRecord.begin(), kNotOnRecord.end(), f.kind) == kNotOnRecord.end();
  });
}

// Rows as records, with only what verification (or hydration) needs:
// every field when hydrating (a segment row's plain property map kept as
// its bytes, the filter's properties decoded beside them), else the
// filter's properties, and the key and the creation time only when
// something reads them. `segment_rows`, when given, are the rows at which
// the metadata of the same view found the ids (fetch_nodes_by_ids): a
// record read there is not searched for again.
Result<std::vector<std::optional<StoredNodeRecord>>> fetch_records(const SourceList& sources,
                                                                   const VerifyInputs& inputs,
                                                                   std::span<const NodeId> ids, bool full,
                                                                   std::span<const uint64_t> segment_rows = {}) {
  if (full) return fetch_stored_nodes_by_ids(sources, ids, inputs.property_keys);
  NodeFetchOptions needs;
  // Without property keys in the filter no property is decoded at all. The key and creation time
  // below follow the same rule, so a predicate that reads a field must be reflected in
  // `VerifyInputs` or it would be judged on a field that was not asked for.
  needs.props = inputs.property_keys.empty() ? PropertyNeeds::none() : PropertyNeeds::of_keys(inputs.property_keys);
  needs.include_key = inputs.check_keys;
  needs.include_created_at = inputs.check_created_at;
  auto rows = segment_rows.empty() ? VS_TRY(fetch_nodes_by_ids(sources, ids, needs))
                                   : VS_TRY(fetch_nodes_by_ids(sources, ids, needs, segment_rows));
  // The output stays aligned with `ids`: an id without a row leaves an empty slot instead of
  // shifting the later ones.
  std::vector<std::optional<StoredNodeRecord>> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) out[i].emplace(StoredNodeRecord{node_row_to_record(std::move(*rows[i])), {}});
  }
  return out;
}

// The checks of one record; `labels_ok` etc. come from the record itself.
bool record_passes(const NormalizedNodeQuery& query, const VerifyInputs& inputs, const NodeRecord& r) {
  // Repeats on the record the label, id and prune checks that `verify_chunk` makes on metadata,
  // since the records-first road reads no metadata. The cheap tests run before the filter
  // evaluation. The binary searches need `query.ids` and `query.keys` sorted, and an empty list
  // means no restriction.
  if (!label_filter_matches(query.label_resolution, r.labels)) return false;
  if (!query.ids.empty() && !std::binary_search(query.ids.begin(), query.ids.end(), r.id)) return false;
  if (!inputs.cutoffs.empty() && matches_prune_cutoffs(inputs.cutoffs, r.labels, r.updated_at, r.weight)) {
    return false;
  }
  if (!query.keys.empty() && !std::binary_search(query.keys.begin(), query.keys.end(), r.key)) return false;
  return eval_node_filter_on_record(query.filter, r);
}

Result<bool> verify_by_records(const SourceList& sources, const NormalizedNodeQuery& query,
                               const VerifyInputs& inputs, std::span<const NodeId> chunk, uint64_t target,
                               std::vector<NodeId>& out, std::vector<StoredNodeRecord>* records,
                               std::span<const uint64_t> segment_rows) {
  // The whole chunk is fetched in one batch before the first check, so rows past the one that
  // reaches `target` are read and dropped.
  auto rows = VS_TRY(fetch_records(sources, inputs, chunk, records != nullptr, segment_rows));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i] || !record_passes(query, inputs, rows[i]->record)) continue;
    out.push_back(chunk[i]);
    if (records != nullptr) records->push_back(std::move(*rows[i]));
    if (out.size() >= target) return true;
  }
  return false;
}

bool same_bound(const std::optional<ValueBound>& a, const std::optional<ValueBound>& b) {
  // Two open ends are the same bound, while an open end and a set one are not.
  if (!a || !b) return !a && !b;
  return a->exclusive == b->exclusive && prop_values_identical(a->value, b->value);
}

// Compares for identity, not implication: a range inside the proven range does not match. A false
// answer only costs the shortcut, because `prove_candidates` then gives no proof and the ids are
// verified in full.
bool same_predicate(const NodeFilter& f, const NodeFilter& p) {
  if (f.kind != p.kind || f.key != p.key) return false;
  switch (p.kind) {
    case FilterKind::PropertyEquals: return prop_values_identical(f.value, p.value);
    case FilterKind::PropertyRange: return same_bound(f.lower, p.lower) && same_bound(f.upper, p.upper);
    default: return false;
  }
}

// Whether every node carrying `label` passes the label filter.
bool label_implies_filter(const ResolvedNodeLabelFilter& r, LabelId label) {
  using LK = ResolvedNodeLabelFilter::Kind;
  if (r.kind == LK::Unfiltered) return true;
  if (r.kind != LK::Labels || !node_label_set_contains(r.labels, label)) return false;
  // With labels A and B in the filter, a proof for A is enough in mode Any. In the other mode the
  // node must carry B too, which the proof does not show. A filter on A alone is met in both
  // modes.
  return r.labels.size() == 1 || r.mode == NodeLabelFilterMode::Any;
}

Result<bool> verify_chunk(const SourceList& sources, const NormalizedNodeQuery& query, const VerifyInputs& inputs,
                          std::span<const NodeId> chunk, uint64_t target, std::vector<NodeId>& out,
                          std::vector<StoredNodeRecord>* records, std::span<const uint64_t> segment_rows = {});

// Proven candidates with nothing left to check: accepted as they are, with
// their records when hydrating (a proven id always has one).
Result<void> accept_proven(const SourceList& sources, std::span<const NodeId> ids, std::vector<NodeId>& out,
                           std::vector<StoredNodeRecord>* records) {
  if (records == nullptr) {
    out.insert(out.end(), ids.begin(), ids.end());
    return {};
  }
  // No filter property is requested, because nothing of the filter remains to be evaluated on
  // these records.
  auto rows = VS_TRY(fetch_stored_nodes_by_ids(sources, ids, {}));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) continue;
    out.push_back(ids[i]);
    records->push_back(std::move(*rows[i]));
  }
  return {};
}

}  // namespace

std::optional<ProvenCandidates> prove_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                                 LabelId label, const NodeFilter& predicate,
                                                 std::vector<NodeId> ids) {
  if (!label_implies_filter(query.label_resolution, label)) return std::nullopt;
  NodeFilter rest;
  const NodeFilter& f = query.filter;
  if (same_predicate(f, predicate)) {
    rest = NodeFilter::always(true);
  } else if (f.kind == FilterKind::And) {
    // Only the first matching conjunct is taken out. A duplicate of it stays in `rest` and is
    // simply checked again.
    auto it = std::find_if(f.children.begin(), f.children.end(),
                           [&](const NodeFilter& c) { return same_predicate(c, predicate); });
    if (it == f.children.end()) return std::nullopt;
    rest.kind = FilterKind::And;
    for (auto c = f.children.begin(); c != f.children.end(); ++c) {
      if (c != it) rest.children.push_back(*c);
    }
    // And(P, Q) with P proven leaves Q itself, not an And around it. The child first moves into a
    // temporary, because assigning `rest` from an element of its own `children` could destroy the
    // source halfway through.
    if (rest.children.size() == 1) rest = NodeFilter(std::move(rest.children[0]));
  } else {
    return std::nullopt;
  }
  ProvenCandidates p;
  p.ids = std::move(ids);
  p.rest.filter = std::move(rest);
  p.rest.ids = query.ids;
  p.rest.keys = query.keys;
  // Has to follow the assignments above, since the inputs are derived from the remaining filter
  // and keys.
  p.rest_inputs = verify_inputs(sources, p.rest);
  // The index proof says nothing about prune policies, so a cutoff alone is enough to keep these
  // candidates from being accepted unread.
  p.nothing_left = p.rest.filter.kind == FilterKind::True && p.rest.ids.empty() && p.rest.keys.empty() &&
                   p.rest_inputs.cutoffs.empty();
  return p;
}

Result<bool> verify_node_candidates(const SourceList& sources, const NormalizedNodeQuery& query,
                                    const VerifyInputs& inputs, std::span<const NodeId> chunk,
                                    uint64_t target, std::vector<NodeId>& out,
                                    std::vector<StoredNodeRecord>* records, const ProvenCandidates* proven,
                                    std::span<const uint64_t> segment_rows) {
  if (proven == nullptr || proven->ids.empty() || chunk.empty()) {
    return verify_chunk(sources, query, inputs, chunk, target, out, records, segment_rows);
  }
  // Both lists ascend: one merge splits the chunk.
  std::vector<NodeId> known, other;
  // Starts at the chunk's first id, so the proven ids of earlier chunks are not walked again.
  auto p = std::lower_bound(proven->ids.begin(), proven->ids.end(), chunk.front());
  for (NodeId id : chunk) {
    while (p != proven->ids.end() && *p < id) ++p;
    (p != proven->ids.end() && *p == id ? known : other).push_back(id);
  }
  if (known.empty()) return verify_chunk(sources, query, inputs, chunk, target, out, records);
  if (other.empty() && proven->nothing_left) {
    // The whole chunk proved: straight into the page, no further than its
    // target.
    const size_t room = out.size() < target ? static_cast<size_t>(std::min<uint64_t>(target - out.size(), known.size())) : 0;
    VS_TRY(accept_proven(sources, std::span<const NodeId>(known).first(room), out, records));
    return out.size() >= target;
  }
  std::vector<NodeId> a, b;
  std::vector<StoredNodeRecord> ra, rb;
  std::vector<StoredNodeRecord>* with_a = records != nullptr ? &ra : nullptr;
  std::vector<StoredNodeRecord>* with_b = records != nullptr ? &rb : nullptr;
  // The two parts run without a target, because an id accepted in one may precede ids of the
  // other. The target is applied in the merge below, where the final order is known.
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  VS_TRY(verify_chunk(sources, query, inputs, other, kAll, a, with_a));
  if (proven->nothing_left) {
    VS_TRY(accept_proven(sources, known, b, with_b));
  } else {
    VS_TRY(verify_chunk(sources, proven->rest, proven->rest_inputs, known, kAll, b, with_b));
  }
  // The two accepted lists merged back into chunk order.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The lists share no id, so there are no ties. For chunk 3, 5, 8, 9 with 5 and 9 known and 8
    // rejected, `a` is 3 and `b` is 5, 9, and the merge yields 3, 5, 9.
    const bool take_a = j == b.size() || (i < a.size() && a[i] < b[j]);
    out.push_back(take_a ? a[i] : b[j]);
    if (records != nullptr) records->push_back(std::move(take_a ? ra[i] : rb[j]));
    take_a ? ++i : ++j;
    if (out.size() >= target) return true;
  }
  return false;
}

namespace {

// The metadata read here finds the rows itself: `segment_rows` serve the
// records-first road alone.
Result<bool> verify_chunk(const SourceList& sources, const NormalizedNodeQuery& query, const VerifyInputs& inputs,
                          std::span<const NodeId> chunk, uint64_t target, std::vector<NodeId>& out,
                          std::vector<StoredNodeRecord>* records, std::span<const uint64_t> segment_rows) {
  if (chunk.empty()) return out.size() >= target;
  if (inputs.records_first) {
    return verify_by_records(sources, query, inputs, chunk, target, out, records, segment_rows);
  }
  auto meta = VS_TRY(get_node_metadata_batch(sources, chunk));
  // Per candidate: 0 rejected, 1 accepted, 2 needs its record.
  std::vector<uint8_t> verdict(chunk.size(), 0);
  std::vector<NodeId> fetch;
  std::vector<uint64_t> fetch_rows;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const NodeMetadataEntry& m = meta[i];
    // An id without a live newest state is dropped before its other metadata fields are looked at.
    if (m.state != NodeMetadataState::Live) continue;
    if (!label_filter_matches(query.label_resolution, m.labels)) continue;
    if (!query.ids.empty() && !std::binary_search(query.ids.begin(), query.ids.end(), chunk[i])) continue;
    if (!inputs.cutoffs.empty() && matches_prune_cutoffs(inputs.cutoffs, m.labels, m.updated_at, m.weight)) {
      continue;
    }
    Truth t = eval_node_filter_on_metadata(query.filter, {chunk[i], m.updated_at, m.weight});
    if (t == Truth::No) continue;
    // An undecided filter and a yes with keys still to check both end up needing the record. A
    // plain yes is fetched only for hydration.
    if (t == Truth::Yes && !inputs.check_keys) {
      verdict[i] = 1;
      if (records == nullptr) continue;
    } else {
      verdict[i] = 2;
    }
    fetch.push_back(chunk[i]);
    fetch_rows.push_back(m.segment_row);
  }
  // The fetched records in `fetch` order; a rejected one left empty.
  std::vector<std::optional<StoredNodeRecord>> rows;
  if (!fetch.empty()) {
    rows = VS_TRY(fetch_records(sources, inputs, fetch, records != nullptr, fetch_rows));
    // `fetch` is a subsequence of `chunk` in the same order, so one forward cursor finds each id's
    // verdict without running off the end.
    size_t c = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      while (chunk[c] != fetch[i]) ++c;
      if (!rows[i] || verdict[c] != 2) continue;
      const NodeRecord& r = rows[i]->record;
      // Labels, ids and cutoffs were settled on the metadata, which leaves the key list and the
      // full filter.
      if ((!query.keys.empty() && !std::binary_search(query.keys.begin(), query.keys.end(), r.key)) ||
          !eval_node_filter_on_record(query.filter, r)) {
        rows[i].reset();
      }
    }
  }
  size_t next = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (verdict[i] == 0) continue;
    std::optional<StoredNodeRecord>* row = nullptr;
    // `next` moves only when the id was fetched. For chunk 4, 7, 9 with verdicts 1, 0, 2 and no
    // hydration, `fetch` holds 9 alone: 4 passes without a row, 7 is skipped and 9 takes row 0.
    if (next < fetch.size() && fetch[next] == chunk[i]) row = &rows[next++];
    if (verdict[i] == 2 && (row == nullptr || !*row)) continue;
    if (records != nullptr) {
      // Both batches read the same view, so an accepted id has its record.
      if (row == nullptr || !*row) continue;
      records->push_back(std::move(**row));
    }
    out.push_back(chunk[i]);
    if (out.size() >= target) return true;
  }
  return false;
}

}  // namespace

}  // namespace velstrand::query
