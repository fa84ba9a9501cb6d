// The options are read in their table order, each limit named by its own
// key in messages; the page limit defaults to min(max_page_limit, 1000) and
// a zero limit is refused only after the patterns, so that a faulty pattern
// is reported first.
#include "requests/graph_row_parse.h"

#include <fmt/format.h>

#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "requests/graph_expr_parse.h"
#include "requests/graph_parse_support.h"
#include "requests/graph_pattern_parse.h"
#include "requests/graph_projection_parse.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

// Without "options" the defaults of GraphRowOptions stand. The result is needed early, since the
// page limit is derived from it.
PyResult<query::GraphRowOptions> parse_row_options(PyObject* request) {
  query::GraphRowOptions o;
  PyRef v = PY_TRY(dict_opt_object(request, "options"));
  if (!v) return o;
  PY_TRY(require_dict(v.get()));
  const OptionDict d(v.get());
  PY_TRY(d.read_bool("allow_full_scan", o.allow_full_scan));
  PY_TRY(d.read_u64("max_intermediate_bindings", o.max_intermediate_bindings));
  PY_TRY(d.read_u64("max_frontier", o.max_frontier));
  // The one limit read as a u8, so it can hold at most 255 hops; the other limits are 64-bit.
  PY_TRY(d.read_u8("max_path_hops", o.max_path_hops));
  PY_TRY(d.read_u64("max_paths_per_start", o.max_paths_per_start));
  PY_TRY(d.read_u64("max_page_limit", o.max_page_limit));
  PY_TRY(d.read_u64("max_order_materialization", o.max_order_materialization));
  PY_TRY(d.read_u64("max_cursor_bytes", o.max_cursor_bytes));
  PY_TRY(d.read_u64("max_query_bytes", o.max_query_bytes));
  PY_TRY(d.read_bool("include_plan", o.include_plan));
  PY_TRY(d.read_bool("profile", o.profile));
  return o;
}

// The dicts of the list under `key`, each read by `read` with the path
// "{root}[{i}]".
template <typename T, typename Read>
PyResult<std::vector<T>> read_dict_list(PyObject* request, const char* key, std::string_view root, Read&& read) {
  // A missing key and an empty list give the same empty vector.
  std::vector<T> out;
  PyRef v = PY_TRY(dict_opt_object(request, key));
  if (!v) return out;
  auto items = PY_TRY(list_snapshot(v.get()));
  out.reserve(reserved_items(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
    // The path carries the item's position from zero, so a fault in the third node is reported
    // under "graph row nodes[2]". The first failing item ends the read.
    out.push_back(PY_TRY(read(item, item_path(root, i))));
  }
  return out;
}

}  // namespace

// Fills the query in the order in which faults are to be reported, so moving a line changes which
// error a caller with several faults sees.
PyResult<query::GraphRowQuery> parse_graph_row_query(PyObject* dict) {
  query::GraphRowQuery q;
  q.options = PY_TRY(parse_row_options(dict));
  // In Python bool is a subclass of int, so a plain integer read would take True as 1; hence the
  // reader that refuses bools.
  q.page.skip = PY_TRY(dict_opt_u64_not_bool(dict, "skip", "graph row skip")).value_or(0);
  auto limit = PY_TRY(dict_opt_u64_not_bool(dict, "limit", "graph row limit"));
  // Needs `q.options` already filled. With max_page_limit 200 the default is 200, with 5000 it is
  // 1000. An explicit limit is taken as given and not compared with max_page_limit here.
  q.page.limit = limit ? *limit : query::default_graph_row_page_limit(q.options);
  q.page.cursor = PY_TRY(dict_opt_str(dict, "cursor"));
  q.nodes = PY_TRY(read_dict_list<query::GraphNodePattern>(
      dict, "nodes", "graph row nodes",
      [](PyObject* item, const std::string& path) { return parse_node_pattern_dict(item, path); }));
  q.pieces = PY_TRY(read_dict_list<query::GraphPatternPiece>(
      dict, "pieces", "graph row pieces",
      [](PyObject* item, const std::string& path) { return parse_pattern_pieces(item, path); }));
  // Tests the limit after the default was filled in, so a default that comes out as 0 is refused
  // like an explicit 0.
  if (q.page.limit == 0) return value_error("graph row limit must be > 0");
  PyRef where = PY_TRY(dict_opt_object(dict, "where"));
  if (where) q.where_ = PY_TRY(parse_graph_expr(where.get(), "graph row where"));
  // Called with the default level 1, as are the order items: the request itself is level 0 and its
  // expressions start one below.
  q.return_items = PY_TRY(parse_return_item_dicts(dict));
  q.order_by = PY_TRY(parse_order_by_dicts(dict));
  q.at_epoch = PY_TRY(dict_opt_at_epoch(dict, "graph row at_epoch"));
  q.params = PY_TRY(parse_graph_row_params(dict));
  q.output = PY_TRY(parse_output_options(dict));
  return q;
}

PyResult<query::GraphRowQuery> coerce_graph_row_request(PyObject* request) {
  // The local reference keeps the dict alive during the parse; one returned by to_dict() may have
  // no other owner.
  PyRef dict = PY_TRY(coerce_request(request, "graph row request must be a dict or expose to_dict()"));
  return parse_graph_row_query(dict.get());
}

}  // namespace velstrand::py
