// Point reads by id, key and triple: the engine side of get_node, get_edge,
// get_nodes, get_edges, get_node_by_key, get_nodes_by_keys and
// get_edge_by_triple. Each works on one ReadView (taken by the caller with
// begin_read for the length of the call), applies prune visibility to
// nodes, and resolves label ids to names.
//
// Ids no source holds, unknown labels, deleted, pruned and never-written
// records read as nothing, never as an error. A damaged segment fails the
// whole read; list reads have no partial results. Edge reads apply neither
// prune policies nor validity windows.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_view.h"
#include "core/records.h"
#include "engine/access/source_list.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "segment/read/segment_records.h"
#include "util/result.h"

namespace velstrand {

// A node version as the binding takes it over, built without copies of
// label names or a decoded property map: the stored record, whose label ids
// all have a name in the read's catalogue (checked when the parts are made;
// being immutable, the catalogue stays valid for as long as the parts hold
// it). With `stored.stored_props` set (a segment row with a plain map,
// core/plain_props.h) the properties are those bytes and
// `stored.record.props` is empty; else `stored.record.props` holds them.
// With `memtable_props` set (a memtable version) the properties are those
// bytes in the memtable's stored form (decode_memtable_node_props) and
// `stored.record.props` is empty.
struct NodeViewParts {
  StoredNodeRecord stored;
  std::shared_ptr<const LabelCatalog> catalog;
  std::optional<Bytes> memtable_props;
};

// The properties of `parts` decoded, whichever form they are kept in;
// CorruptRecord for stored segment bytes that do not decode.
Result<PropMap> node_view_parts_props(const NodeViewParts& parts);
// The properties of a `memtable_props` taken over from the parts.
PropMap decode_view_memtable_props(std::span<const uint8_t> memtable_props);

// The parts of `stored` with the catalogue of `view`; InvalidOperation
// "node record {} references missing node label_id {}" for a label without
// a name. Takes over the record and the memtable property bytes.
Result<NodeViewParts> node_view_parts(StoredNodeRecord&& stored, const ReadView& view,
                                      std::optional<Bytes> memtable_props = std::nullopt);
// The engine view of the parts: names copied, stored properties decoded.
Result<NodeView> node_view_from_parts(NodeViewParts parts);

// get_node and get_node_by_key as parts; the NodeView forms below are
// these converted.
Result<std::optional<NodeViewParts>> get_node_parts(const ReadView& view, NodeId id);
Result<std::optional<NodeViewParts>> get_node_by_key_parts(const ReadView& view, std::string_view label,
                                                           std::string_view key);

// get_node_parts and get_node_by_key_parts without copying the property
// bytes, built in `parts`: true when the node is found and visible. The
// properties are then as `props` tells (lookup_node_borrowing_props_into):
// bytes inside the view's sources, valid only while the view is held, so
// the caller copies what it keeps first; `parts.stored.stored_props` and
// `parts.memtable_props` stay empty. False leaves `parts` unspecified.
Result<bool> read_node_borrowed(const ReadView& view, NodeId id, NodeViewParts& parts,
                                BorrowedPropBytes& props);
Result<bool> read_node_by_key_borrowed(const ReadView& view, std::string_view label, std::string_view key,
                                       NodeViewParts& parts, BorrowedPropBytes& props);
// The same for a label already looked up in the view's catalogue
// (lookup_node_label_id).
Result<bool> read_node_by_key_borrowed(const ReadView& view, LabelId label, std::string_view key,
                                       NodeViewParts& parts, BorrowedPropBytes& props);
// The same built in a record the caller keeps (the catalogue of the parts
// being the view's own): for a caller that makes its object before the
// read, so that the record is written once, where it stays.
Result<bool> read_node_borrowed(const ReadView& view, NodeId id, NodeRecord& record, BorrowedPropBytes& props);
Result<bool> read_node_by_key_borrowed(const ReadView& view, LabelId label, std::string_view key,
                                       NodeRecord& record, BorrowedPropBytes& props);

// False while a segment of the view has no key lookup tables yet: a key
// read then builds a small index's first (once per segment reader) or
// searches the payload of a large one, whose tables are being built in the
// background.
bool key_reads_are_short(const ReadView& view);

Result<std::optional<NodeView>> get_node(const ReadView& view, NodeId id);
Result<std::optional<EdgeView>> get_edge(const ReadView& view, EdgeId id);
// One entry per id, in input order.
Result<std::vector<std::optional<NodeView>>> get_nodes(const ReadView& view,
                                                       std::span<const NodeId> ids);
Result<std::vector<std::optional<EdgeView>>> get_edges(const ReadView& view,
                                                       std::span<const EdgeId> ids);

// An invalid label name fails the call; a valid name without a token reads
// as nothing.
Result<std::optional<NodeView>> get_node_by_key(const ReadView& view, std::string_view label,
                                                std::string_view key);

struct NodeKeyName {
  std::string label;
  std::string key;
};

// The label id of each pair's name, in input order (nothing for a name the
// catalogue does not know): every name is checked before anything is read,
// a run of pairs with one name looks it up once, and the first invalid one
// fails. `Pair` is any type whose `label` gives a string_view (NodeKeyName,
// or the binding's views of a request's strs).
template <typename Pair>
Result<std::vector<std::optional<LabelId>>> resolve_key_labels(const LabelCatalog& catalog,
                                                               std::span<const Pair> pairs) {
  std::vector<std::optional<LabelId>> out(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string_view label = pairs[i].label;
    if (i > 0 && label == std::string_view(pairs[i - 1].label)) {
      out[i] = out[i - 1];
    } else {
      out[i] = VS_TRY(lookup_node_label_id(catalog, label));
    }
  }
  return out;
}

// One entry per pair, in input order. The first invalid label name fails
// the whole call.
Result<std::vector<std::optional<NodeView>>> get_nodes_by_keys(const ReadView& view,
                                                               std::span<const NodeKeyName> pairs);

// The endpoints are not checked: a triple over absent nodes finds nothing.
Result<std::optional<EdgeView>> get_edge_by_triple(const ReadView& view, NodeId from_id,
                                                   NodeId to_id, std::string_view label);

// The node holding (label, key), or nothing when none does or the view's
// prune policies hide it now. Shared with write-transaction staging.
Result<std::optional<NodeRecord>> find_node_by_key(const SourceList& sources, LabelId label,
                                                   std::string_view key);

// --- conversions shared with other reads ---

// The view of a record found through `label`; InvalidOperation when the
// record does not carry it.
Result<NodeView> node_view_with_label(NodeRecord record, LabelId label,
                                      LabelNameLookup node_labels);
// The view of a record found through the edge label `label` named
// `label_name`; InvalidOperation when the record has another label.
Result<EdgeView> edge_view_with_label(EdgeRecord record, LabelId label,
                                      std::string_view label_name);
// Applies edge_view_with_label to each record, stopping at the first failure.
Result<std::vector<EdgeView>> edge_views_from_records(std::vector<EdgeRecord> records,
                                                      LabelId label, std::string_view label_name);

}  // namespace velstrand
