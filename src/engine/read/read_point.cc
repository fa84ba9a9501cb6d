// Point reads by id, key and triple.
#include "engine/read/read_point.h"

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/access/source_list_triples.h"
#include "engine/prune/read_prune.h"
#include "engine/view/label_catalog.h"
#include "memtable/memtable_point_reads.h"
#include "util/thread_storage.h"

namespace velstrand {
namespace {

const LabelCatalog& catalog_of(const ReadView& view) { return *view.labels; }

// Name lookups passed as temporaries, so the LabelNameLookup that refers to
// them lives for the whole call.
struct NodeNames {
  const LabelCatalog* catalog;
  const std::string* operator()(LabelId id) const { return catalog->node_label_name(id); }
};

struct EdgeNames {
  const LabelCatalog* catalog;
  const std::string* operator()(LabelId id) const { return catalog->edge_label_name(id); }
};

// The node label id of `name` in the view's catalogue, as
// lookup_node_label_id; the thread's last successful lookup is kept, so a run
// of reads by one label validates and hashes its name once. Keyed by the
// catalogue's owner: the weak reference keeps another catalogue from taking
// its address while the key is held.
Result<std::optional<LabelId>> node_label_id_of(const ReadView& view, std::string_view name) {
  struct Kept {
    std::weak_ptr<const LabelCatalog> catalog;
    const LabelCatalog* raw = nullptr;
    std::string name;
    std::optional<LabelId> id;
  };
  thread_local ThreadScratch<Kept> slot;
  Kept& kept = slot.get();
  const std::shared_ptr<const LabelCatalog>& c = view.labels;
  if (kept.raw == c.get() && kept.name == name && !kept.catalog.owner_before(c) &&
      !c.owner_before(kept.catalog)) {
    return kept.id;
  }
  std::optional<LabelId> id = VS_TRY(lookup_node_label_id(*c, name));
  kept.catalog = c;
  kept.raw = c.get();
  kept.name.assign(name);
  kept.id = id;
  return id;
}

// The views of a batch's records, an absent record staying absent.
template <typename View, typename Record, typename ToView>
Result<std::vector<std::optional<View>>> batch_views(std::vector<std::optional<Record>> records,
                                                     ToView&& to_view) {
  std::vector<std::optional<View>> out(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i]) out[i] = VS_TRY(to_view(std::move(*records[i])));
  }
  return out;
}

}  // namespace

namespace {

// The check of node_view_parts: every label of the record has a name.
Result<void> check_label_names(const NodeRecord& r, const LabelCatalog& c) {
  for (LabelId id : r.labels) {
    if (c.node_label_name(id) == nullptr) {
      // The one text for a token without a name.
      return Err(resolve_node_label_names(r, NodeNames{&c}).error());
    }
  }
  return {};
}

// Makes `parts`, whose record a point read has just built in place, the
// read's answer: node_view_parts without moving the record.
Result<void> finish_point_read_parts(NodeViewParts& parts, const ReadView& view) {
  VS_TRY(check_label_names(parts.stored.record, catalog_of(view)));
  // Only the values decoded for verification sit beside stored bytes.
  if (parts.stored.stored_props) parts.stored.record.props.clear();
  parts.catalog = view.labels;
  return {};
}

// The single answer of a point read, built where the caller receives it (a
// point read's parts are moved once, into the Python object): `read(parts)`
// fills the parts and tells whether the node is found; errors come back as
// they are. Every return names `out`, so it is built in place.
template <typename Read>
Result<std::optional<NodeViewParts>> point_read_into(const ReadView& view, Read&& read) {
  Result<std::optional<NodeViewParts>> out{std::optional<NodeViewParts>{}};
  NodeViewParts& parts = out->emplace();
  Result<bool> found = read(parts);
  if (!found) {
    out = Err(std::move(found.error()));
    return out;
  }
  if (!*found || node_hidden_by_prune(*view.sources, parts.stored.record)) {
    out->reset();
    return out;
  }
  if (Result<void> done = finish_point_read_parts(parts, view); !done) {
    out = Err(std::move(done.error()));
  }
  return out;
}

}  // namespace

Result<NodeViewParts> node_view_parts(StoredNodeRecord&& stored, const ReadView& view,
                                      std::optional<Bytes> memtable_props) {
  NodeRecord& r = stored.record;
  VS_TRY(check_label_names(r, catalog_of(view)));
  // Only the values decoded for verification sit beside stored bytes.
  if (stored.stored_props) r.props.clear();
  return NodeViewParts{std::move(stored), view.labels, std::move(memtable_props)};
}

Result<PropMap> node_view_parts_props(const NodeViewParts& p) {
  if (p.memtable_props) return decode_view_memtable_props(*p.memtable_props);
  if (p.stored.stored_props) return decode_stored_node_props(p.stored.record.id, *p.stored.stored_props);
  return p.stored.record.props;
}

PropMap decode_view_memtable_props(std::span<const uint8_t> memtable_props) {
  return decode_memtable_node_props(memtable_props);
}

Result<NodeView> node_view_from_parts(NodeViewParts p) {
  NodeRecord& r = p.stored.record;
  if (p.memtable_props || p.stored.stored_props) r.props = VS_TRY(node_view_parts_props(p));
  return node_record_to_view(std::move(r), NodeNames{p.catalog.get()});
}

Result<std::optional<NodeViewParts>> get_node_parts(const ReadView& view, NodeId id) {
  return point_read_into(view, [&](NodeViewParts& parts) {
    return lookup_stored_node_keeping_props_into(*view.sources, id, parts.stored, parts.memtable_props);
  });
}

namespace {

// The last steps of point_read_into for a borrowing read that found the
// node: the prune test, then the record checked to be the read's answer.
Result<bool> finish_borrowed_read(const NodeRecord& record, const ReadView& view) {
  if (node_hidden_by_prune(*view.sources, record)) return false;
  VS_TRY(check_label_names(record, catalog_of(view)));
  return true;
}

}  // namespace

Result<bool> read_node_borrowed(const ReadView& view, NodeId id, NodeRecord& record, BorrowedPropBytes& props) {
  if (!VS_TRY(lookup_node_borrowing_props_into(*view.sources, id, record, props))) return false;
  return finish_borrowed_read(record, view);
}

Result<bool> read_node_borrowed(const ReadView& view, NodeId id, NodeViewParts& parts,
                                BorrowedPropBytes& props) {
  if (!VS_TRY(read_node_borrowed(view, id, parts.stored.record, props))) return false;
  parts.catalog = view.labels;
  return true;
}

Result<bool> read_node_by_key_borrowed(const ReadView& view, std::string_view label, std::string_view key,
                                       NodeViewParts& parts, BorrowedPropBytes& props) {
  auto label_id = VS_TRY(node_label_id_of(view, label));
  if (!label_id) return false;
  return read_node_by_key_borrowed(view, *label_id, key, parts, props);
}

Result<bool> read_node_by_key_borrowed(const ReadView& view, LabelId label, std::string_view key,
                                       NodeViewParts& parts, BorrowedPropBytes& props) {
  if (!VS_TRY(read_node_by_key_borrowed(view, label, key, parts.stored.record, props))) return false;
  parts.catalog = view.labels;
  return true;
}

Result<bool> read_node_by_key_borrowed(const ReadView& view, LabelId label, std::string_view key,
                                       NodeRecord& record, BorrowedPropBytes& props) {
  const SourceList& sources = *view.sources;
  props = {};
  if (memtable_get_node_by_key_borrowing_props(*sources.active_memtable, label, key, sources.snapshot_seq,
                                               record, props.bytes)) {
    props.form = PropBytesForm::Memtable;
    if (!node_label_set_contains(record.labels, label) && !node_hidden_by_prune(sources, record)) {
      // The error node_view_with_label reports for this disagreement.
      return Err(node_view_with_label(std::move(record), label, NodeNames{&catalog_of(view)}).error());
    }
  } else {
    NodeRecordHint hint;
    const std::optional<NodeId> candidate = VS_TRY(find_older_node_key_candidate(sources, label, key, &hint));
    if (!candidate) return false;
    // As lookup_node_by_key: the newest record of the named node must
    // carry the label and exactly the key (so it cannot disagree with the
    // label as a memtable's key entry can).
    const bool found = VS_TRY(lookup_node_borrowing_props_into(sources, *candidate, record, props, hint));
    if (!found || !node_label_set_contains(record.labels, label) || record.key != key) return false;
  }
  return finish_borrowed_read(record, view);
}

bool key_reads_are_short(const ReadView& view) {
  for (const SegmentReaderHandle& seg : segment_readers(*view.sources)) {
    const SegmentReadSource* s = seg->read_source();
    if (s != nullptr && !s->key_index_ready()) return false;
  }
  return true;
}

Result<std::optional<NodeView>> get_node(const ReadView& view, NodeId id) {
  auto parts = VS_TRY(get_node_parts(view, id));
  if (!parts) return std::nullopt;
  return VS_TRY(node_view_from_parts(std::move(*parts)));
}

Result<std::optional<EdgeView>> get_edge(const ReadView& view, EdgeId id) {
  auto record = VS_TRY(lookup_edge_in_sources(*view.sources, id));
  if (!record) return std::nullopt;
  const LabelCatalog& c = catalog_of(view);
  return VS_TRY(edge_record_to_view(std::move(*record), EdgeNames{&c}));
}

Result<std::vector<std::optional<NodeView>>> get_nodes(const ReadView& view,
                                                       std::span<const NodeId> ids) {
  const LabelCatalog& c = catalog_of(view);
  return batch_views<NodeView>(VS_TRY(get_visible_nodes(*view.sources, ids)), [&](NodeRecord&& r) {
    return node_record_to_view(std::move(r), NodeNames{&c});
  });
}

Result<std::vector<std::optional<EdgeView>>> get_edges(const ReadView& view,
                                                       std::span<const EdgeId> ids) {
  const LabelCatalog& c = catalog_of(view);
  return batch_views<EdgeView>(VS_TRY(get_edges_batch(*view.sources, ids)), [&](EdgeRecord&& r) {
    return edge_record_to_view(std::move(r), EdgeNames{&c});
  });
}

Result<std::optional<NodeRecord>> find_node_by_key(const SourceList& sources, LabelId label,
                                                   std::string_view key) {
  auto found = VS_TRY(lookup_node_by_key(sources, label, key));
  if (!found || node_hidden_by_prune(sources, *found)) return std::nullopt;
  return found;
}

Result<std::optional<NodeViewParts>> get_node_by_key_parts(const ReadView& view, std::string_view label,
                                                           std::string_view key) {
  const LabelCatalog& c = catalog_of(view);
  auto label_id = VS_TRY(node_label_id_of(view, label));
  if (!label_id) return std::nullopt;
  const SourceList& sources = *view.sources;
  return point_read_into(view, [&](NodeViewParts& parts) -> Result<bool> {
    auto candidate = VS_TRY(find_node_key_candidate(sources, *label_id, key, &parts.memtable_props));
    if (!candidate) return false;
    NodeRecord& record = parts.stored.record;
    if (candidate->active) {
      record = std::move(*candidate->active);
    } else {
      // As lookup_node_by_key: the newest record of the named node must
      // carry the label and exactly the key.
      const bool found =
          VS_TRY(lookup_stored_node_keeping_props_into(sources, candidate->id, parts.stored, parts.memtable_props));
      if (!found || !node_label_set_contains(record.labels, *label_id) || record.key != key) return false;
    }
    if (!node_label_set_contains(record.labels, *label_id) && !node_hidden_by_prune(sources, record)) {
      // The error node_view_with_label reports for this disagreement.
      return Err(node_view_with_label(std::move(record), *label_id, NodeNames{&c}).error());
    }
    return true;
  });
}

Result<std::optional<NodeView>> get_node_by_key(const ReadView& view, std::string_view label,
                                                std::string_view key) {
  auto parts = VS_TRY(get_node_by_key_parts(view, label, key));
  if (!parts) return std::nullopt;
  return VS_TRY(node_view_from_parts(std::move(*parts)));
}

Result<std::vector<std::optional<NodeView>>> get_nodes_by_keys(
    const ReadView& view, std::span<const NodeKeyName> pairs) {
  const LabelCatalog& c = catalog_of(view);
  const std::vector<std::optional<LabelId>> labels = VS_TRY(resolve_key_labels(c, pairs));
  std::vector<std::optional<NodeView>> out(pairs.size());
  std::vector<NodeKeyRequest> requests;
  std::vector<size_t> positions;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::optional<LabelId>& id = labels[i];
    if (!id) continue;
    requests.push_back({*id, pairs[i].key});
    positions.push_back(i);
  }
  if (requests.empty()) return out;

  const SourceList& sources = *view.sources;
  auto records = VS_TRY(lookup_nodes_by_keys(sources, requests));
  const PrunePolicyMap* policies = prune_policies(sources);
  std::vector<PruneCutoff> cutoffs;
  if (policies != nullptr && !policies->empty()) {
    cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  }
  for (size_t r = 0; r < records.size(); ++r) {
    if (!records[r]) continue;
    const NodeRecord& rec = *records[r];
    if (!cutoffs.empty() && matches_prune_cutoffs(cutoffs, rec.labels, rec.updated_at, rec.weight)) {
      continue;
    }
    out[positions[r]] =
        VS_TRY(node_view_with_label(std::move(*records[r]), requests[r].label, NodeNames{&c}));
  }
  return out;
}

Result<std::optional<EdgeView>> get_edge_by_triple(const ReadView& view, NodeId from_id,
                                                   NodeId to_id, std::string_view label) {
  const LabelCatalog& c = catalog_of(view);
  auto label_id = VS_TRY(lookup_edge_label_id(c, label));
  if (!label_id) return std::nullopt;
  auto record = VS_TRY(find_edge_by_triple(*view.sources, from_id, to_id, *label_id));
  if (!record) return std::nullopt;
  return VS_TRY(edge_view_with_label(std::move(*record), *label_id, label));
}

Result<NodeView> node_view_with_label(NodeRecord record, LabelId label,
                                      LabelNameLookup node_labels) {
  if (!node_label_set_contains(record.labels, label)) {
    return Err(EngineError::invalid_operation(
        fmt::format("node record {} resolved by label_id {} but found {}", record.id, label,
                    node_label_set_debug(record.labels))));
  }
  return node_record_to_view(std::move(record), node_labels);
}

Result<EdgeView> edge_view_with_label(EdgeRecord record, LabelId label,
                                      std::string_view label_name) {
  if (record.label_id != label) {
    return Err(EngineError::invalid_operation(
        fmt::format("edge record {} resolved by edge label '{}' expected label_id {} but found {}",
                    record.id, label_name, label, record.label_id)));
  }
  const std::string name(label_name);
  return edge_record_to_view(std::move(record), [&name](LabelId) { return &name; });
}

Result<std::vector<EdgeView>> edge_views_from_records(std::vector<EdgeRecord> records,
                                                      LabelId label, std::string_view label_name) {
  std::vector<EdgeView> out;
  out.reserve(records.size());
  for (EdgeRecord& r : records) {
    out.push_back(VS_TRY(edge_view_with_label(std::move(r), label, label_name)));
  }
  return out;
}

}  // namespace velstrand
