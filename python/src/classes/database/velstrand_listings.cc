// Velstrand listings and counts by label, with their paged forms.
//
// Node listings by one label use the label listing of the view; by several
// labels the node query by labels, which takes its own read. Edge listings
// take one label. A well-formed label without a token gives an empty
// result; ids come back as IdArray, cursors as the last id of a page.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/id_array.h"
#include "classes/results/pages.h"
#include "classes/results/views.h"
#include "convert/native_to_py.h"
#include "core/labels.h"
#include "engine/access/source_list.h"
#include "engine/read/read_listings.h"
#include "engine/read/read_multi_label.h"
#include "engine/read/read_point.h"
#include "requests/request_conventions.h"
#include "util/saturating.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

using NodeItems = std::vector<NodeViewData>;
using EdgeItems = std::vector<EdgeViewData>;

template <typename Item>
struct Page {
  std::vector<Item> items;
  std::optional<uint64_t> next_cursor;
};

// --- arguments ---

// The paged forms: limit, then after.
PyResult<IdPageRequest> arg_page(const BoundArgs& a, size_t limit_index) {
  IdPageRequest page;
  page.limit = PY_TRY(arg_opt_u64(a, limit_index));
  page.after = PY_TRY(arg_opt_u64(a, limit_index + 1));
  return page;
}

// The labels argument, with the method's own context in the error text.
template <size_t I>
PyResult<std::vector<std::string>> arg_labels(const BoundArgs& a) {
  return extract_labels_arg(a.get(0), fmt::format("{} labels", T[I].name));
}

// --- engine side ---

auto node_names(const ReadView& view) {
  return [catalog = view.labels.get()](LabelId id) { return catalog->node_label_name(id); };
}

Result<NodeItems> hydrate_listed(const ReadView& view, std::vector<NodeRecord> records,
                                 LabelId label) {
  NodeItems out;
  out.reserve(records.size());
  auto names = node_names(view);
  for (NodeRecord& r : records) {
    out.push_back(node_view_data(VS_TRY(node_view_with_label(std::move(r), label, names))));
  }
  return out;
}

NodeItems node_items(std::vector<NodeView> views) {
  NodeItems out;
  out.reserve(views.size());
  for (NodeView& v : views) out.push_back(node_view_data(std::move(v)));
  return out;
}

Result<EdgeItems> edge_items(std::vector<EdgeRecord> records, LabelId label,
                             std::string_view name) {
  auto views = VS_TRY(edge_views_from_records(std::move(records), label, name));
  EdgeItems out;
  out.reserve(views.size());
  for (EdgeView& v : views) out.push_back(edge_view_data(std::move(v)));
  return out;
}

// How long a listing runs before giving the interpreter lock up pays, in
// steps over a posting of the active memtable (some 30 ns): a read
// estimated at up to this many keeps it (call_sized_read). Handing the
// lock over between threads costs more than a walk this short.
constexpr uint64_t kShortListing = 256;
// A posting verified against the newest metadata of every source, as it is
// once frozen memtables or segments exist, costs about this many steps.
constexpr uint64_t kVerifiedPosting = 8;
// A listing of records reads and converts each one as well.
constexpr uint64_t kRecordWork = 32;


// The cost of one posting of a listing in the view's sources.
uint64_t posting_work(const ReadView& view) {
  const SourceList& sources = *view.sources;
  return frozen_memtables(sources).empty() && segment_readers(sources).empty() ? 1
                                                                               : kVerifiedPosting;
}

// The work of a listing of `label` (0 for a name without a token or a
// lookup error, which the read reports; the most when a segment's label
// index cannot be read, so the read reports that too), with a page's limit
// as the bound; `per_item` is added for each item returned.
template <typename Lookup, typename Total>
uint64_t listing_work(const ReadView& view, const std::string& name, Lookup lookup, Total total,
                      std::optional<uint64_t> limit, uint64_t per_item) {
  auto label = lookup(*view.labels, name);
  if (!label || !*label) return 0;
  auto postings = total(*view.sources, **label);
  if (!postings) return UINT64_MAX;
  uint64_t n = *postings;
  if (limit && *limit != 0) n = std::min(n, *limit);
  return saturating_mul(n, posting_work(view) + per_item);
}

// Checks the label list, then runs `one(view, label id)` on a view of its
// own for one known name (Out{} for a name without a token), or
// `several(engine)` for more names. `limit` and `per_item` size the read
// of one name (listing_work).
template <typename Out, typename One, typename Several>
PyResult<Out> node_listing(PyObject* self, const std::vector<std::string>& labels,
                           std::optional<uint64_t> limit, uint64_t per_item, One one,
                           Several several) {
  if (labels.size() > 1) {
    return call_engine_read(self, [&](DatabaseEngine& e) -> Result<Out> {
      VS_TRY(validate_node_label_name_list(labels));
      return several(e);
    });
  }
  auto pre = [&]() { return validate_node_label_name_list(labels); };
  auto work = [&](const ReadView& view) {
    return listing_work(view, labels[0], &lookup_node_label_id, &node_label_posting_total, limit,
                        per_item);
  };
  auto fn = [&](const ReadView& view) -> Result<Out> {
    auto label = VS_TRY(lookup_node_label_id(*view.labels, labels[0]));
    if (!label) return Out{};
    return one(view, *label);
  };
  return call_sized_read(self, kShortListing, pre, work, fn);
}

// Runs `fn(view, label id)` for a known edge label; Out{} for an unknown one.
template <typename Out, typename Fn>
PyResult<Out> edge_listing(PyObject* self, const std::string& label, Fn fn, uint64_t per_item = 0) {
  auto pre = []() -> Result<void> { return {}; };
  auto work = [&](const ReadView& view) {
    // An edge page collects the label's whole lists, whatever its limit.
    return listing_work(view, label, &lookup_edge_label_id, &edge_label_posting_total,
                        std::nullopt, per_item);
  };
  auto read = [&](const ReadView& view) -> Result<Out> {
    auto id = VS_TRY(lookup_edge_label_id(*view.labels, label));
    if (!id) return Out{};
    return fn(view, *id);
  };
  return call_sized_read(self, kShortListing, pre, work, read);
}

// --- results ---

PyResult<PyRef> id_array(std::vector<uint64_t> ids) { return make_id_array(make_id_store(std::move(ids))); }

PyResult<PyRef> id_page(IdPage page) {
  return make_id_page(IdPageData{make_id_store(std::move(page.ids)), page.next_cursor});
}

template <typename Data>
PyResult<PyRef> view_list(std::vector<Data> items, PyResult<PyRef> (*make)(Data)) {
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = PY_TRY(make(std::move(items[i])));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// --- node listings ---

PyResult<PyRef> nodes_by_labels_body(PyObject* self, const BoundArgs& a) {
  auto labels = PY_TRY(arg_labels<method_index(T, "nodes_by_labels")>(a));
  auto one = [](const ReadView& view, LabelId label) { return nodes_by_labels(*view.sources, label); };
  auto several = [&](DatabaseEngine& e) -> Result<std::vector<NodeId>> {
    return VS_TRY(query_node_ids_by_labels(e, NodeLabelQuery{labels, {}})).ids;
  };
  auto ids = PY_TRY(node_listing<std::vector<NodeId>>(self, labels, std::nullopt, 0, one, several));
  return id_array(std::move(ids));
}

PyResult<PyRef> get_nodes_by_labels_body(PyObject* self, const BoundArgs& a) {
  auto labels = PY_TRY(arg_labels<method_index(T, "get_nodes_by_labels")>(a));
  auto one = [](const ReadView& view, LabelId label) -> Result<NodeItems> {
    return hydrate_listed(view, VS_TRY(get_nodes_by_labels(*view.sources, label)), label);
  };
  auto several = [&](DatabaseEngine& e) -> Result<NodeItems> {
    return node_items(VS_TRY(query_nodes_by_labels(e, NodeLabelQuery{labels, {}})).records);
  };
  auto nodes = PY_TRY(node_listing<NodeItems>(self, labels, std::nullopt, kRecordWork, one, several));
  return view_list(std::move(nodes), &make_node_view);
}

PyResult<PyRef> nodes_by_labels_paged_body(PyObject* self, const BoundArgs& a) {
  IdPageRequest request = PY_TRY(arg_page(a, 1));
  auto labels = PY_TRY(arg_labels<method_index(T, "nodes_by_labels_paged")>(a));
  auto one = [&](const ReadView& view, LabelId label) {
    return nodes_by_labels_paged(*view.sources, label, request);
  };
  auto several = [&](DatabaseEngine& e) {
    return query_node_ids_by_labels(e, NodeLabelQuery{labels, request});
  };
  auto page = PY_TRY(node_listing<IdPage>(self, labels, request.limit, 0, one, several));
  return id_page(std::move(page));
}

PyResult<PyRef> get_nodes_by_labels_paged_body(PyObject* self, const BoundArgs& a) {
  IdPageRequest request = PY_TRY(arg_page(a, 1));
  auto labels = PY_TRY(arg_labels<method_index(T, "get_nodes_by_labels_paged")>(a));
  auto one = [&](const ReadView& view, LabelId label) -> Result<Page<NodeViewData>> {
    auto records = VS_TRY(get_nodes_by_labels_paged(*view.sources, label, request));
    return Page<NodeViewData>{VS_TRY(hydrate_listed(view, std::move(records.records), label)),
                              records.next_cursor};
  };
  auto several = [&](DatabaseEngine& e) -> Result<Page<NodeViewData>> {
    auto found = VS_TRY(query_nodes_by_labels(e, NodeLabelQuery{labels, request}));
    return Page<NodeViewData>{node_items(std::move(found.records)), found.next_cursor};
  };
  auto page = PY_TRY(node_listing<Page<NodeViewData>>(self, labels, request.limit, kRecordWork,
                                                      one, several));
  return make_node_page(NodePageData{std::move(page.items), page.next_cursor});
}

PyResult<PyRef> count_nodes_by_labels_body(PyObject* self, const BoundArgs& a) {
  auto labels = PY_TRY(arg_labels<method_index(T, "count_nodes_by_labels")>(a));
  auto count_in = [&](const ReadView& view) -> Result<uint64_t> {
    auto filter = VS_TRY(resolve_node_label_filter(
        *view.labels, NodeLabelFilter{labels, NodeLabelFilterMode::All}));
    return count_nodes_by_labels(view, filter);
  };
  // A count of one label reads the segments' posting lengths and walks the
  // memtables' ids; a count of several labels walks the postings of the
  // smallest.
  auto work = [&](const ReadView& view) -> uint64_t {
    auto filter = resolve_node_label_filter(*view.labels,
                                            NodeLabelFilter{labels, NodeLabelFilterMode::All});
    if (!filter || filter->kind != ResolvedNodeLabelFilter::Kind::Labels) return 0;
    if (auto steps = label_count_memtable_steps(*view.sources, *filter)) return *steps;
    uint64_t least = UINT64_MAX;
    for (LabelId label : filter->labels) {
      least = std::min(least, node_label_posting_total(*view.sources, label).value_or(UINT64_MAX));
    }
    return saturating_mul(least, posting_work(view));
  };
  auto pre = []() -> Result<void> { return {}; };
  uint64_t count = PY_TRY(call_sized_read(self, kShortListing, pre, work, count_in));
  return to_py(count);
}

// --- edge listings ---

PyResult<PyRef> edges_by_label_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  auto ids = PY_TRY(edge_listing<std::vector<EdgeId>>(
      self, label,
      [](const ReadView& view, LabelId id) { return edges_by_label(*view.sources, id); }));
  return id_array(std::move(ids));
}

PyResult<PyRef> get_edges_by_label_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  auto list = [&](const ReadView& view, LabelId id) -> Result<EdgeItems> {
    return edge_items(VS_TRY(get_edges_by_label(*view.sources, id)), id, label);
  };
  auto edges = PY_TRY(edge_listing<EdgeItems>(self, label, list, kRecordWork));
  return view_list(std::move(edges), &make_edge_view);
}

PyResult<PyRef> count_edges_by_label_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  uint64_t count = PY_TRY(edge_listing<uint64_t>(
      self, label,
      [](const ReadView& view, LabelId id) { return count_edges_by_label(*view.sources, id); }));
  return to_py(count);
}

PyResult<PyRef> edges_by_label_paged_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  IdPageRequest request = PY_TRY(arg_page(a, 1));
  auto page = PY_TRY(edge_listing<IdPage>(self, label, [&](const ReadView& view, LabelId id) {
    return edges_by_label_paged(*view.sources, id, request);
  }));
  return id_page(std::move(page));
}

PyResult<PyRef> get_edges_by_label_paged_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  IdPageRequest request = PY_TRY(arg_page(a, 1));
  auto list = [&](const ReadView& view, LabelId id) -> Result<Page<EdgeViewData>> {
    auto records = VS_TRY(get_edges_by_label_paged(*view.sources, id, request));
    return Page<EdgeViewData>{VS_TRY(edge_items(std::move(records.records), id, label)),
                              records.next_cursor};
  };
  auto page = PY_TRY(edge_listing<Page<EdgeViewData>>(self, label, list));
  return make_edge_page(EdgePageData{std::move(page.items), page.next_cursor});
}

const MethodBinding kListingMethodBindings[] = {
    bind_method<T, method_index(T, "nodes_by_labels"), &nodes_by_labels_body>(),
    bind_method<T, method_index(T, "get_nodes_by_labels"), &get_nodes_by_labels_body>(),
    bind_method<T, method_index(T, "edges_by_label"), &edges_by_label_body>(),
    bind_method<T, method_index(T, "get_edges_by_label"), &get_edges_by_label_body>(),
    bind_method<T, method_index(T, "count_nodes_by_labels"), &count_nodes_by_labels_body>(),
    bind_method<T, method_index(T, "count_edges_by_label"), &count_edges_by_label_body>(),
    bind_method<T, method_index(T, "nodes_by_labels_paged"), &nodes_by_labels_paged_body>(),
    bind_method<T, method_index(T, "edges_by_label_paged"), &edges_by_label_paged_body>(),
    bind_method<T, method_index(T, "get_nodes_by_labels_paged"),
                &get_nodes_by_labels_paged_body>(),
    bind_method<T, method_index(T, "get_edges_by_label_paged"),
                &get_edges_by_label_paged_body>(),
};

}  // namespace

std::span<const MethodBinding> listing_method_bindings() { return kListingMethodBindings; }

}  // namespace velstrand::py
