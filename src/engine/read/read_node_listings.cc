// Node label filters and node label listings over the sources, whole and paged,
// each candidate checked against its newest metadata and the prune policies.
#include <algorithm>
#include <functional>
#include <limits>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_labels.h"
#include "engine/prune/read_prune.h"
#include "engine/read/read_listings.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();


// An absent limit becomes 0, which the paging code below takes as "no limit".
uint64_t effective_limit(const IdPageRequest& r) { return r.limit.value_or(0); }

bool has_policies(const SourceList& sources) {
  const PrunePolicyMap* p = prune_policies(sources);
  return p != nullptr && !p->empty();
}

}  // namespace

// Turns label names into ids and settles early whether anything can match. Without a filter it
// returns the default-constructed result, before any name is validated.
Result<ResolvedNodeLabelFilter> resolve_node_label_filter(
    const LabelCatalog& labels, const std::optional<NodeLabelFilter>& filter) {
  ResolvedNodeLabelFilter out;
  if (!filter) return out;
  out.mode = filter->mode;
  VS_TRY(validate_node_label_names(filter->labels));
  std::vector<LabelId> ids;
  for (const std::string& name : filter->labels) {
    auto id = VS_TRY(lookup_node_label_id(labels, name));
    if (id) {
      ids.push_back(*id);
    } else {
      // An unknown name is tallied rather than treated as an error; its effect depends on the
      // mode, decided below.
      ++out.unknown_label_count;
    }
  }
  // With one known and one unknown name, All cannot be satisfied and becomes MatchNothing, while
  // the other mode carries on with the known id. No known id at all gives MatchNothing in either
  // mode.
  if (ids.empty() || (filter->mode == NodeLabelFilterMode::All && out.unknown_label_count > 0)) {
    out.kind = ResolvedNodeLabelFilter::Kind::MatchNothing;
    return out;
  }
  out.labels = VS_TRY(node_label_set_from_id_vec(std::move(ids)));
  out.kind = ResolvedNodeLabelFilter::Kind::Labels;
  return out;
}

bool label_filter_matches(const ResolvedNodeLabelFilter& filter, const NodeLabelSet& labels) {
  switch (filter.kind) {
    case ResolvedNodeLabelFilter::Kind::Unfiltered:
      return true;
    case ResolvedNodeLabelFilter::Kind::MatchNothing:
      return false;
    case ResolvedNodeLabelFilter::Kind::Labels:
      break;
  }
  auto carries = [&labels](LabelId id) {
    // A single-label node needs just one comparison, so the general set lookup is skipped.
    return labels.size() == 1 ? labels.ids[0] == id : node_label_set_contains(labels, id);
  };
  if (labels.size() == 0) return false;
  if (filter.mode == NodeLabelFilterMode::All) {
    return std::all_of(filter.labels.begin(), filter.labels.end(), carries);
  }
  return std::any_of(filter.labels.begin(), filter.labels.end(), carries);
}

// Despite the name, the returned set holds the ids to hide, and callers subtract it from their
// list. Ids that are not live are left out of it, so an id's absence here does not prove that the
// node exists.
Result<IdSet> filter_visible_node_ids(const SourceList& sources, std::span<const NodeId> ids) {
  IdSet hidden;
  if (ids.empty() || !has_policies(sources)) return hidden;
  // The cutoffs are compiled once, so all ids of this call are judged at the same instant.
  auto cutoffs = compile_prune_cutoffs(*prune_policies(sources), prune_now_millis());
  auto meta = VS_TRY(get_node_metadata_batch(sources, ids));
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeMetadataEntry& m = meta[i];
    if (m.state == NodeMetadataState::Live &&
        matches_prune_cutoffs(cutoffs, m.labels, m.updated_at, m.weight)) {
      hidden.insert(ids[i]);
    }
  }
  return hidden;
}

namespace {

// Adds up how many entries each source lists under the label, without reading node or edge
// records. An id listed by two sources counts twice: 3 in the active memtable, 2 in a frozen one
// and 5 in a segment give 10, even if some ids coincide.
std::optional<uint64_t> label_posting_total(const SourceList& sources, LabelSpace space,
                                            LabelId label) {
  auto run = space == LabelSpace::Node ? &memtable_node_label_count : &memtable_edge_label_count;
  uint64_t total = run(*sources.active_memtable, label);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    total = saturating_add(total, run(*f.memtable, label));
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    auto s = segment_read_source(*seg);
    // A segment that cannot be read makes the whole total unknown, since a partial sum would look
    // like a real one.
    if (!s) return std::nullopt;
    auto range = (*s)->find_label_posting_range(space, label);
    if (!range) return std::nullopt;
    // An empty range means the segment has no postings for this label, so it adds nothing.
    if (*range) total = saturating_add(total, (*range)->count);
  }
  return total;
}

}  // namespace

std::optional<uint64_t> node_label_posting_total(const SourceList& sources, LabelId label) {
  return label_posting_total(sources, LabelSpace::Node, label);
}

std::optional<uint64_t> edge_label_posting_total(const SourceList& sources, LabelId label) {
  return label_posting_total(sources, LabelSpace::Edge, label);
}

Result<std::vector<NodeId>> nodes_by_labels(const SourceList& sources, LabelId label) {
  auto ids = VS_TRY(collect_node_ids_by_labels(sources, label));
  auto hidden = VS_TRY(filter_visible_node_ids(sources, ids));
  if (!hidden.empty()) std::erase_if(ids, [&](NodeId id) { return hidden.contains(id); });
  return ids;
}

Result<std::vector<NodeRecord>> get_nodes_by_labels(const SourceList& sources, LabelId label) {
  auto ids = VS_TRY(nodes_by_labels(sources, label));
  auto records = VS_TRY(get_nodes_batch(sources, ids));
  std::vector<NodeRecord> out;
  out.reserve(records.size());
  for (auto& r : records) {
    // Ids without a record are dropped, so the result can be shorter than the id list.
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// Merges the sources' ascending id cursors through a min-heap holding at most one entry per
// cursor, and checks candidates in batches against their newest metadata. Prune policies are not
// applied here; nodes_by_labels_paged does that.
Result<IdPage> page_node_label_ids(const SourceList& sources, LabelId label,
                                   const IdPageRequest& request) {
  const uint64_t limit = effective_limit(request);
  // One id beyond the limit is sought, to learn whether another page follows. A limit of 10 gives
  // a target of 11 and a full batch size of 44.
  const uint64_t target = limit >= 1 ? saturating_add(limit, 1) : kUnlimited;
  const uint64_t batch_size = limit >= 1 ? saturating_mul(4, saturating_add(limit, 1)) : 256;

  auto scan = VS_TRY(open_node_label_scan(sources, label));
  using Entry = std::pair<NodeId, size_t>;  // (id, cursor position), smallest first
  std::vector<Entry> heap;
  heap.reserve(scan.size());
  for (size_t i = 0; i < scan.size(); ++i) {
    // A cursor with nothing to offer after the requested position never enters the heap.
    if (auto id = VS_TRY(next_node_label_ids(scan[i], request.after))) heap.emplace_back(*id, i);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());

  IdPage page;
  std::vector<NodeId> batch;
  // The first batch holds only the target: when few postings are stale one
  // batch fills the page without stepping the cursors 4 × further. Later
  // batches take the full size.
  uint64_t this_batch = std::min(batch_size, target);
  batch.reserve(std::min<uint64_t>(this_batch, 4096));
  // Verifies the batch against the newest metadata; true once the output
  // holds the target.
  auto verify = [&]() -> Result<bool> {
    auto meta = VS_TRY(get_node_metadata_batch(sources, batch));
    for (size_t i = 0; i < batch.size(); ++i) {
      // A posting may be stale: the node can be gone or no longer carry the label in its newest
      // version.
      if (meta[i].state != NodeMetadataState::Live || !node_label_set_contains(meta[i].labels, label)) {
        continue;
      }
      page.ids.push_back(batch[i]);
      if (page.ids.size() >= target) return true;
    }
    batch.clear();
    return false;
  };

  std::optional<NodeId> previous;
  bool full = false;
  while (!heap.empty() && !full) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    auto [id, i] = heap.back();
    heap.pop_back();
    // The cursor is refilled before the duplicate test below; otherwise skipping a repeated id
    // would drop its source from the merge.
    if (auto next = VS_TRY(next_node_label_ids(scan[i], id))) {
      heap.emplace_back(*next, i);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    // Several sources may list the same node.
    if (previous == id) continue;
    previous = id;
    batch.push_back(id);
    if (batch.size() >= this_batch) {
      full = VS_TRY(verify());
      this_batch = batch_size;
    }
  }
  // The last batch is usually short of its size, so it is still unverified when the heap runs dry.
  if (!full && !batch.empty()) VS_TRY(verify());

  // With limit 2 and matches 5, 8, 9, the page keeps 5 and 8 with cursor 8, and the next request
  // resumes at 9. With just 5 and 8 there is no cursor.
  if (limit >= 1 && page.ids.size() > limit) {
    page.ids.resize(limit);
    page.next_cursor = page.ids.back();
  }
  return page;
}

Result<IdPage> nodes_by_labels_paged(const SourceList& sources, LabelId label,
                                     const IdPageRequest& request) {
  // Without policies nothing can be hidden, so one pass is enough.
  if (!has_policies(sources)) return page_node_label_ids(sources, label, request);
  const uint64_t limit = effective_limit(request);
  if (limit == 0) {
    IdPage page = VS_TRY(page_node_label_ids(sources, label, request));
    auto hidden = VS_TRY(filter_visible_node_ids(sources, page.ids));
    std::erase_if(page.ids, [&](NodeId id) { return hidden.contains(id); });
    page.next_cursor.reset();
    return page;
  }

  // Passes of 4 × limit ids, until the output is full or the label ends.
  IdPage out;
  std::optional<uint64_t> position = request.after;
  while (true) {
    IdPage pass = VS_TRY(page_node_label_ids(
        sources, label, IdPageRequest{saturating_mul(4, limit), position}));
    auto hidden = VS_TRY(filter_visible_node_ids(sources, pass.ids));
    for (NodeId id : pass.ids) {
      if (hidden.contains(id)) continue;
      out.ids.push_back(id);
      if (out.ids.size() == limit) {
        out.next_cursor = id;
        return out;
      }
    }
    // A pass without a cursor has reached the end of the label, so what was gathered is the final,
    // possibly short, page.
    if (!pass.next_cursor || pass.ids.empty()) return out;
    // Resumes after the last id examined, hidden or not. With limit 3 a pass covers 12 ids; if 10
    // are hidden, 2 are kept and the next pass starts beyond the twelfth.
    position = pass.ids.back();
  }
}

Result<RecordPage<NodeRecord>> get_nodes_by_labels_paged(const SourceList& sources, LabelId label,
                                                         const IdPageRequest& request) {
  IdPage page = VS_TRY(nodes_by_labels_paged(sources, label, request));
  auto records = VS_TRY(get_nodes_batch(sources, page.ids));
  RecordPage<NodeRecord> out;
  out.records.reserve(records.size());
  for (auto& r : records) {
    if (r) out.records.push_back(std::move(*r));
  }
  // The cursor comes from the id page, so a dropped record does not move the position.
  out.next_cursor = page.next_cursor;
  return out;
}

}  // namespace velstrand
