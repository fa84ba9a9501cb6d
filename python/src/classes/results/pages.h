// The page classes: one page of a paged listing, query, neighbour read,
// range find or traversal, with the point at which the next page continues
// (None when there is no further page). Truthiness and len() look at the
// items only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "classes/results/cursors.h"
#include "classes/results/graph_results.h"
#include "classes/results/id_array.h"
#include "classes/results/views.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

struct IdPageData {
  IdStore items;
  std::optional<uint64_t> next_cursor;
};

struct NodePageData {
  std::vector<NodeViewData> items;
  std::optional<uint64_t> next_cursor;
};

// What a node page keeps: its views, made when the page is by moving each
// record's data into its object. The first read of `items` hands out these
// objects; each later read hands out new ones copied from them, so that
// every read is a new list of new views while a page read once copies no
// record.
struct NodePageObjects {
  std::vector<PyRef> items;
  std::optional<uint64_t> next_cursor;
  mutable bool handed_out = false;
};

struct EdgePageData {
  std::vector<EdgeViewData> items;
  std::optional<uint64_t> next_cursor;
};

struct NeighborPageData {
  std::vector<NeighborEntryData> items;
  std::optional<uint64_t> next_cursor;
};

struct PropertyRangePageData {
  IdStore items;
  std::optional<RangeCursorData> next_cursor;
};

struct TraversalPageData {
  std::vector<TraversalHitData> items;
  std::optional<TraversalCursorData> next_cursor;
};

PyResult<PyRef> make_id_page(IdPageData data);
PyResult<PyRef> make_node_page(NodePageData data);
// The page of a read's parts, each view's data built in place from its parts.
PyResult<PyRef> make_node_page(std::vector<NodeViewParts>&& parts, std::optional<uint64_t> next_cursor);
PyResult<PyRef> make_edge_page(EdgePageData data);
PyResult<PyRef> make_neighbor_page(NeighborPageData data);
PyResult<PyRef> make_property_range_page(PropertyRangePageData data);
PyResult<PyRef> make_traversal_page(TraversalPageData data);

}  // namespace velstrand::py
