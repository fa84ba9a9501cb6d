// Node candidate verification of the graph-row runtime.
#include "query/exec/ids/graph_row_node_verify.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "engine/access/edge_candidates.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/ids/node_verify.h"
#include "util/id_sort.h"

namespace velstrand::query {

namespace {

constexpr size_t kNodeVerifyChunk = 256;

}  // namespace

// True as soon as one of ids, keys, label filter or property filter narrows the node.
// verify_seeded_match_nodes skips the slots of patterns for which this is false, so their bindings
// are kept without any node being verified.
bool node_pattern_constrains(const ResolvedNodePattern& pattern) {
  const NormalizedNodeQuery& q = pattern.query;
  return !q.ids.empty() || !q.keys.empty() || q.label_resolution.kind != ResolvedNodeLabelFilter::Kind::Unfiltered ||
         q.filter.kind != FilterKind::AlwaysTrue;
}

Result<std::vector<NodeId>> verify_endpoint_node_ids(const SourceList& sources, const ResolvedNodePattern& pattern,
                                                     std::vector<NodeId> ids, const VisibilityCache* known) {
  // Duplicates go first, so a node bound by many rows is verified once. 600 distinct ids are then
  // read as chunks of 256, 256 and 88.
  sort_unique_ids(ids);
  std::vector<NodeId> out;
  if (ids.empty()) return out;
  // Verification reads neither a limit nor a continuation, which a
  // resolved pattern has none of: its query serves as it is.
  const NormalizedNodeQuery& q = pattern.query;
  const VerifyInputs inputs = verify_inputs(sources, q);
  std::vector<uint64_t> rows;
  for (size_t start = 0; start < ids.size(); start += kNodeVerifyChunk) {
    std::span<const NodeId> chunk(ids.data() + start, std::min(kNodeVerifyChunk, ids.size() - start));
    rows.clear();
    // Entry i of `rows` belongs to id i of the chunk, which is why it is cleared for each chunk.
    // Without `known` it stays empty and verification gets no row hints.
    if (known != nullptr) {
      for (NodeId id : chunk) rows.push_back(known->segment_row(id));
    }
    // The target is the largest uint64_t, so no chunk stops early on a full page and `out` gathers
    // the accepted ids of all chunks.
    VS_TRY(verify_node_candidates(sources, q, inputs, chunk, std::numeric_limits<uint64_t>::max(), out, nullptr,
                                  nullptr, rows));
  }
  return out;
}

Result<bool> node_pattern_holds_everywhere(const SourceList& sources, const ResolvedNodePattern& pattern) {
  const NormalizedNodeQuery& q = pattern.query;
  const ResolvedNodeLabelFilter& labels = q.label_resolution;
  // Only a pattern made of exactly one label can qualify. These tests need no source access, so
  // they come before the inputs are built.
  if (!q.ids.empty() || !q.keys.empty() || q.filter.kind != FilterKind::AlwaysTrue ||
      labels.kind != ResolvedNodeLabelFilter::Kind::Labels || labels.labels.size() != 1) {
    return false;
  }
  const VerifyInputs inputs = verify_inputs(sources, q);
  // Anything beyond the label that verification would have to check per node, prune cutoffs
  // included, rules the shortcut out.
  if (inputs.check_keys || inputs.records_first || inputs.check_created_at || !inputs.cutoffs.empty()) return false;
  return lone_segment_nodes_carry(sources, *labels.labels.begin());
}

Result<absl::flat_hash_set<NodeId>> verify_endpoint_node_candidates(const SourceList& sources,
                                                                    const ResolvedNodePattern& pattern,
                                                                    std::vector<NodeId> ids,
                                                                    const VisibilityCache* known) {
  const std::vector<NodeId> out = VS_TRY(verify_endpoint_node_ids(sources, pattern, std::move(ids), known));
  return absl::flat_hash_set<NodeId>(out.begin(), out.end());
}

// Splits the rows by whether their seeded nodes satisfy the patterns. Ids are first collected over
// all rows and verified once per slot, then each row is tested against the resulting sets. Both
// outputs keep the input order.
Result<SeededMatchVerification> verify_seeded_match_nodes(const SourceList& sources,
                                                          std::span<const SlotRef> seeded_slots,
                                                          std::span<const ResolvedNodePattern> patterns,
                                                          std::vector<GraphBindingRow> rows) {
  SeededMatchVerification out;
  if (rows.empty() || seeded_slots.empty()) {
    out.kept = std::move(rows);
    return out;
  }
  const std::set<SlotRef> seeded(seeded_slots.begin(), seeded_slots.end());
  std::map<SlotRef, absl::flat_hash_set<NodeId>> accepted;
  for (const ResolvedNodePattern& pattern : patterns) {
    // A slot is verified against the first constraining pattern that names it; later patterns for
    // that slot are passed over.
    if (!seeded.contains(pattern.slot) || !node_pattern_constrains(pattern) || accepted.contains(pattern.slot)) {
      continue;
    }
    std::vector<NodeId> ids = VS_TRY(collect_node_slot_ids(rows, pattern.slot.index, pattern.slot.kind));
    accepted[pattern.slot] = VS_TRY(verify_endpoint_node_candidates(sources, pattern, std::move(ids)));
  }
  if (accepted.empty()) {
    out.kept = std::move(rows);
    return out;
  }
  for (GraphBindingRow& row : rows) {
    bool keep = true;
    for (const auto& [slot, ids] : accepted) {
      if (slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(slot.kind, GraphBindingKind::Node));
      if (slot.index >= row.node_slots.size()) return Err(slot_out_of_bounds_error("node", slot.index));
      // A row must pass at every verified slot. With {3, 5} accepted, a row bound to 4 is
      // rejected, and so is one whose slot is not bound; the state is tested before the id is
      // read.
      if (row.node_slots.state(slot.index) != SlotState::Bound || !ids.contains(row.node_slots.id(slot.index))) {
        keep = false;
        break;
      }
    }
    (keep ? out.kept : out.rejected).push_back(std::move(row));
  }
  return out;
}

}  // namespace velstrand::query
