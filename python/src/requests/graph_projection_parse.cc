// Each reader follows its key order: an item's alias is judged before its
// expression, an order item's direction before its expression, and a
// projection dict must hold exactly one of "element" and "selected".
#include "requests/graph_projection_parse.h"

#include <fmt/format.h>

#include "convert/arg_errors.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "requests/graph_expr_parse.h"
#include "requests/graph_parse_support.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

using query::GraphElementDetail;
using query::GraphItemProjection;
using query::PropertySelection;

// A missing key yields `otherwise`, so a flag is off unless the caller asks for another default,
// as the path selection does for its two id lists.
PyResult<bool> opt_flag(PyObject* dict, const char* key, bool otherwise = false) {
  return PY_TRY(dict_opt_bool(dict, key)).value_or(otherwise);
}

// One bool that may be written under either of two keys; both given fail.
PyResult<bool> dict_opt_bool_either(PyObject* dict, const char* first, const char* second,
                                    std::string_view context) {
  // Both keys are read before they are compared, so a read failure under the second is reported
  // even when the first is good. Giving both fails even when they agree, as in {"from_id": True,
  // "from": True}.
  auto a = PY_TRY(dict_opt_bool(dict, first));
  auto b = PY_TRY(dict_opt_bool(dict, second));
  if (a && b) return value_error(fmt::format("{} accepts only one of '{}' or '{}'", context, first, second));
  // With neither key given the result is false, the same default as opt_flag.
  return a ? *a : b.value_or(false);
}

// Takes three forms: a bool, one of two words, or a sequence of property keys. With no "props" key
// nothing is selected. The order of the type tests matters, see the str branch.
PyResult<PropertySelection> parse_props_selection(PyObject* dict) {
  PyRef v = PY_TRY(dict_opt_object(dict, "props"));
  if (!v) return PropertySelection::none();
  // Comparing with Py_True by identity is enough: Python has just two bool objects and bool cannot
  // be subclassed.
  if (PyBool_Check(v.get())) return v.get() == Py_True ? PropertySelection::all() : PropertySelection::none();
  // A str is itself a Python sequence, so it must be handled before the sequence test; otherwise
  // "all" would be read as the keys "a", "l" and "l".
  if (PyUnicode_Check(v.get())) {
    std::string text = PY_TRY(str_value(v.get()));
    if (text == "all") return PropertySelection::all();
    if (text == "none") return PropertySelection::none();
    return value_error(
        fmt::format("props selection must be 'all', 'none', bool, or a list of keys, got '{}'", text));
  }
  // A dict fails this test, since PySequence_Check refuses dicts and their subclasses; a list or
  // tuple passes.
  if (!PySequence_Check(v.get())) return fail(wrong_type(v.get(), "Sequence"));
  auto items = PY_TRY(sequence_snapshot(v.get()));
  std::vector<std::string> keys;
  keys.reserve(items.size());
  // One item that fails to read fails the whole selection. Keys are passed on in the order given,
  // repeats included, and an empty sequence still goes to of_keys with no keys rather than to
  // none().
  for (const PyRef& item : items) keys.push_back(PY_TRY(str_value(item.get())));
  return PropertySelection::of_keys(std::move(keys));
}

// Only the listed words are matched, exactly and with their case. "all" is read as a second
// spelling of "both", which lets the same word serve here and under "props".
PyResult<query::GraphVectorSelection> parse_vectors_selection(PyObject* dict) {
  using query::GraphVectorSelection;
  PyRef v = PY_TRY(dict_opt_object(dict, "vectors"));
  if (!v) return GraphVectorSelection::None;
  std::string text = PY_TRY(str_value(v.get()));
  if (text == "none") return GraphVectorSelection::None;
  if (text == "dense") return GraphVectorSelection::Dense;
  if (text == "sparse") return GraphVectorSelection::Sparse;
  if (text == "both" || text == "all") return GraphVectorSelection::Both;
  return value_error(
      fmt::format("vectors selection must be 'none', 'dense', 'sparse', or 'both', got '{}'", text));
}

PyResult<query::GraphSelectedNodeProjection> parse_selected_node(PyObject* dict) {
  constexpr std::string_view kPath = "selected node projection";
  // Unknown keys are refused before any value is read, so a misspelt key such as "label" for
  // "labels" is reported ahead of a bad value elsewhere in the dict.
  PY_TRY(reject_unknown_fields(dict, kPath,
                               {"id", "labels", "key", "props", "weight", "created_at", "updated_at", "vectors"}));
  query::GraphSelectedNodeProjection out;
  out.id = PY_TRY(opt_flag(dict, "id"));
  out.labels = PY_TRY(opt_flag(dict, "labels"));
  out.key = PY_TRY(opt_flag(dict, "key"));
  out.props = PY_TRY(parse_props_selection(dict));
  out.weight = PY_TRY(opt_flag(dict, "weight"));
  out.created_at = PY_TRY(opt_flag(dict, "created_at"));
  out.updated_at = PY_TRY(opt_flag(dict, "updated_at"));
  out.vectors = PY_TRY(parse_vectors_selection(dict));
  return out;
}

PyResult<query::GraphSelectedEdgeProjection> parse_selected_edge(PyObject* dict) {
  constexpr std::string_view kPath = "selected edge projection";
  PY_TRY(reject_unknown_fields(dict, kPath,
                               {"from_id", "from", "to_id", "to", "id", "label", "props", "weight", "created_at",
                                "updated_at", "valid_from", "valid_to"}));
  query::GraphSelectedEdgeProjection out;
  // Each endpoint has two spellings that fill one field, and the pair is judged per endpoint:
  // "from_id" together with "to" is accepted, "from_id" together with "from" is not.
  out.from = PY_TRY(dict_opt_bool_either(dict, "from_id", "from", kPath));
  out.to = PY_TRY(dict_opt_bool_either(dict, "to_id", "to", kPath));
  out.id = PY_TRY(opt_flag(dict, "id"));
  out.label = PY_TRY(opt_flag(dict, "label"));
  out.props = PY_TRY(parse_props_selection(dict));
  out.weight = PY_TRY(opt_flag(dict, "weight"));
  out.created_at = PY_TRY(opt_flag(dict, "created_at"));
  out.updated_at = PY_TRY(opt_flag(dict, "updated_at"));
  out.valid_from = PY_TRY(opt_flag(dict, "valid_from"));
  out.valid_to = PY_TRY(opt_flag(dict, "valid_to"));
  return out;
}

// The node and edge parts reuse the readers of the standalone selections, so their key checks and
// defaults hold here as well.
PyResult<query::GraphSelectedPathProjection> parse_selected_path(PyObject* dict) {
  PY_TRY(reject_unknown_fields(dict, "selected path projection", {"node_ids", "edge_ids", "nodes", "edges"}));
  query::GraphSelectedPathProjection out;
  // Unlike the other flags these two default to true: an empty path dict selects node ids and edge
  // ids and leaves `nodes` and `edges` unset. To drop the ids a caller must write False.
  out.node_ids = PY_TRY(opt_flag(dict, "node_ids", true));
  out.edge_ids = PY_TRY(opt_flag(dict, "edge_ids", true));
  PyRef nodes = PY_TRY(dict_opt_object(dict, "nodes"));
  // This tests whether a value was given, not whether it has content: an empty dict under "nodes"
  // still sets `out.nodes`, with all its flags off.
  if (nodes) {
    PY_TRY(require_dict(nodes.get()));
    out.nodes = PY_TRY(parse_selected_node(nodes.get()));
  }
  PyRef edges = PY_TRY(dict_opt_object(dict, "edges"));
  if (edges) {
    PY_TRY(require_dict(edges.get()));
    out.edges = PY_TRY(parse_selected_edge(edges.get()));
  }
  return out;
}

PyResult<query::GraphSelectedProjection> parse_selected_projection(PyObject* dict, std::string_view context) {
  auto present = PY_TRY(dict_has_any_key(dict, {"node", "edge", "path"}));
  // Counts the keys that are there: {"node": ..., "edge": ...} sums to 2 and {} to 0, and both are
  // refused. From here on exactly one entry of `present` is true, which the choices below rely on.
  if (int(present[0]) + int(present[1]) + int(present[2]) != 1) {
    return value_error(
        fmt::format("{} selected projection must contain exactly one of 'node', 'edge', or 'path'", context));
  }
  const char* key = present[0] ? "node" : (present[1] ? "edge" : "path");
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  // Reached when the key is in the dict but dict_opt_object yields no object for it; without this
  // test a null pointer would go on to require_dict.
  if (!v) return value_error(fmt::format("{} selected projection requires node, edge, or path", context));
  PY_TRY(require_dict(v.get()));
  if (present[0]) return query::GraphSelectedProjection(PY_TRY(parse_selected_node(v.get())));
  if (present[1]) return query::GraphSelectedProjection(PY_TRY(parse_selected_edge(v.get())));
  return query::GraphSelectedProjection(PY_TRY(parse_selected_path(v.get())));
}

// The detail words both projection forms accept ("element_id" only as a
// plain text, which the caller tests first).
std::optional<GraphElementDetail> element_detail(std::string_view text) {
  // Pairs of words name one detail, so {"element": "id"} and {"element": "id_only"} give the same
  // result. An unknown word returns nullopt rather than an error, because each caller words the
  // message for its own form.
  if (text == "id" || text == "id_only") return GraphElementDetail::IdOnly;
  if (text == "compact") return GraphElementDetail::Compact;
  if (text == "element" || text == "full") return GraphElementDetail::Full;
  return std::nullopt;
}

}  // namespace

PyResult<std::optional<std::string>> parse_alias_key(PyObject* item, std::string_view context) {
  using Out = std::optional<std::string>;
  PyRef as = PY_TRY(dict_opt_object(item, "as"));
  // The type of "as" is judged before "alias" is even read, and the check for both comes last:
  // {"as": 1, "alias": "b"} is a TypeError about "as", not a ValueError about giving two names.
  if (as && !PyUnicode_Check(as.get())) return type_error(fmt::format("{} as alias must be a string", context));
  PyRef alias = PY_TRY(dict_opt_object(item, "alias"));
  if (alias && !PyUnicode_Check(alias.get())) return type_error(fmt::format("{} alias must be a string", context));
  if (as && alias) return value_error(fmt::format("{} accepts only one of 'as' or 'alias'", context));
  if (as) return Out(PY_TRY(str_value(as.get())));
  if (alias) return Out(PY_TRY(str_value(alias.get())));
  return Out();
}

// Reads a plain word or a dict with one key. The same word can mean different things in the two
// forms: "id" as plain text gives the id_only() mode, while {"element": "id"} gives element() with
// the IdOnly detail. "element_id" is the plain-text spelling of the latter.
PyResult<GraphItemProjection> parse_projection(PyObject* item, std::string_view context) {
  PyRef v = PY_TRY(dict_opt_object(item, "projection"));
  if (!v) return GraphItemProjection::auto_mode();
  if (PyUnicode_Check(v.get())) {
    std::string text = PY_TRY(str_value(v.get()));
    if (text == "auto") return GraphItemProjection::auto_mode();
    // Must stand before the element_detail call, which also knows "id" and "id_only" and would
    // turn them into an element projection.
    if (text == "id" || text == "id_only") return GraphItemProjection::id_only();
    if (text == "element_id") return GraphItemProjection::element(GraphElementDetail::IdOnly);
    if (auto d = element_detail(text)) return GraphItemProjection::element(*d);
    return value_error(fmt::format("{} projection has unsupported value '{}'", context, text));
  }
  PY_TRY(require_dict(v.get()));
  auto present = PY_TRY(dict_has_any_key(v.get(), {"element", "selected"}));
  // Equal flags mean both keys or neither, so one comparison covers both errors, and past it
  // `present[0]` alone decides the form.
  if (present[0] == present[1]) {
    return value_error(
        fmt::format("{} projection object must contain exactly one of 'element' or 'selected'", context));
  }
  if (present[0]) {
    PyRef e = PY_TRY(dict_get_item(v.get(), "element"));
    std::string text = PY_TRY(str_value(e.get()));
    if (auto d = element_detail(text)) return GraphItemProjection::element(*d);
    return value_error(fmt::format("{} element projection has unsupported value '{}'", context, text));
  }
  PyRef s = PY_TRY(dict_get_item(v.get(), "selected"));
  PY_TRY(require_dict(s.get()));
  return GraphItemProjection::selected(PY_TRY(parse_selected_projection(s.get(), context)));
}

// A missing "return" means star, but an empty list does not: it gives of_items with no items. The
// first faulty item ends the read, and the items before it are dropped with it.
PyResult<query::GraphReturn> parse_return_item_dicts(PyObject* request, size_t level) {
  PyRef v = PY_TRY(dict_opt_object(request, "return"));
  if (!v) return query::GraphReturn::star();
  auto items = PY_TRY(list_snapshot(v.get()));
  std::vector<query::GraphProjectItem> out;
  out.reserve(reserved_items(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    // `item` is borrowed from the snapshot, which holds the reference for the whole loop.
    PyObject* item = items[i].get();
    if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
    std::string path = item_path("graph row return", i);
    PyRef expr = PY_TRY(dict_opt_object(item, "expr"));
    // Only the presence of the expression is checked here; it is parsed after the alias, so an
    // item with neither a good alias nor an "expr" is reported for the missing "expr".
    if (!expr) return fail(err_requires_expr(path));
    query::GraphProjectItem p;
    p.alias = PY_TRY(parse_alias_key(item, path));
    p.expr = PY_TRY(parse_graph_expr(expr.get(), sub_path(path, "expr"), level));
    p.projection = PY_TRY(parse_projection(item, path));
    out.push_back(std::move(p));
  }
  return query::GraphReturn::of_items(std::move(out));
}

// No "order_by" and an empty list both give an empty vector, so callers cannot tell them apart.
// The order of the items is kept.
PyResult<std::vector<query::GraphOrderItem>> parse_order_by_dicts(PyObject* dict, size_t level) {
  std::vector<query::GraphOrderItem> out;
  PyRef v = PY_TRY(dict_opt_object(dict, "order_by"));
  if (!v) return out;
  auto items = PY_TRY(list_snapshot(v.get()));
  out.reserve(reserved_items(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
    std::string path = item_path("graph row order_by", i);
    PyRef expr = PY_TRY(dict_opt_object(item, "expr"));
    if (!expr) return fail(err_requires_expr(path));
    query::GraphOrderItem o;
    PyRef direction = PY_TRY(dict_opt_object(item, "direction"));
    // Without a direction the item keeps the default of GraphOrderItem. The words are matched
    // exactly, so "ASC" is refused.
    if (direction) {
      std::string text = PY_TRY(str_value(direction.get()));
      if (text == "asc") {
        o.direction = query::GraphOrderDirection::Asc;
      } else if (text == "desc") {
        o.direction = query::GraphOrderDirection::Desc;
      } else {
        return value_error(fmt::format("{} direction must be 'asc' or 'desc', got '{}'", path, text));
      }
    }
    o.expr = PY_TRY(parse_graph_expr(expr.get(), sub_path(path, "expr"), level));
    out.push_back(std::move(o));
  }
  return out;
}

// A missing "output" returns the defaults of GraphOutputOptions untouched, and a missing "mode"
// keeps the default mode.
PyResult<query::GraphOutputOptions> parse_output_options(PyObject* request) {
  query::GraphOutputOptions out;
  PyRef v = PY_TRY(dict_opt_object(request, "output"));
  if (!v) return out;
  PY_TRY(require_dict(v.get()));
  PyRef mode = PY_TRY(dict_opt_object(v.get(), "mode"));
  if (mode) {
    std::string text = PY_TRY(str_value(mode.get()));
    if (text == "ids") {
      out.mode = query::GraphOutputMode::Ids;
    } else if (text == "elements") {
      out.mode = query::GraphOutputMode::Elements;
    } else if (text == "projected") {
      out.mode = query::GraphOutputMode::Projected;
    } else {
      return value_error(
          fmt::format("graph row output mode must be 'ids', 'elements', or 'projected', got '{}'", text));
    }
  }
  // Both flags are assigned even when their keys are missing, so once an "output" dict is given
  // they become false unless it sets them, whatever the struct's own defaults are.
  out.compact_rows = PY_TRY(opt_flag(v.get(), "compact_rows"));
  out.include_vectors = PY_TRY(opt_flag(v.get(), "include_vectors"));
  return out;
}

}  // namespace velstrand::py
