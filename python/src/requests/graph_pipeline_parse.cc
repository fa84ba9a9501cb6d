// The request's keys in order (options, skip, limit, cursor, the zero-limit
// check, stages, params, at_epoch, output), then each stage by its kind.
// A union branch's TypeError, ValueError or OverflowError comes back as a
// ValueError naming the stage and branch and carrying the branch's type
// name and message; other exceptions (KeyboardInterrupt, MemoryError,
// RecursionError) pass through as they are, as does any failure of a call
// query.
#include "requests/graph_pipeline_parse.h"

#include <fmt/format.h>

#include <cmath>

#include "convert/arg_errors.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "requests/graph_expr_parse.h"
#include "requests/graph_parse_support.h"
#include "requests/graph_pattern_parse.h"
#include "requests/graph_projection_parse.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

using query::GraphPipelineQuery;
using query::GraphPipelineStage;

// Fields whose key is not given keep the defaults of GraphPipelineOptions, so a request without
// "options" gets the same result as one with an empty dict. The read order decides which of
// several bad options is reported.
PyResult<query::GraphPipelineOptions> parse_pipeline_options(PyObject* request) {
  query::GraphPipelineOptions o;
  PyRef v = PY_TRY(dict_opt_object(request, "options"));
  if (!v) return o;
  PY_TRY(require_dict(v.get()));
  // The reader only borrows the dict; v owns the reference and lives to the end of the function,
  // which meets the reader's lifetime rule.
  const OptionDict d(v.get());
  PY_TRY(d.read_bool("allow_full_scan", o.allow_full_scan));
  PY_TRY(d.read_u64("max_rows", o.max_rows));
  PY_TRY(d.read_u64("max_pipeline_rows", o.max_pipeline_rows));
  PY_TRY(d.read_u64("max_groups", o.max_groups));
  PY_TRY(d.read_u64("max_collect_items", o.max_collect_items));
  PY_TRY(d.read_u64("max_union_branches", o.max_union_branches));
  PY_TRY(d.read_u64("max_subquery_invocations", o.max_subquery_invocations));
  PY_TRY(d.read_u64("max_subquery_depth", o.max_subquery_depth));
  PY_TRY(d.read_u64("max_shortest_path_pairs", o.max_shortest_path_pairs));
  PY_TRY(d.read_u64("max_intermediate_bindings", o.max_intermediate_bindings));
  PY_TRY(d.read_u64("max_frontier", o.max_frontier));
  // The one limit stored in a byte: 255 is accepted and 256 raises OverflowError, where the others
  // take an unsigned 64-bit value.
  PY_TRY(d.read_u8("max_path_hops", o.max_path_hops));
  PY_TRY(d.read_u64("max_paths_per_start", o.max_paths_per_start));
  PY_TRY(d.read_u64("max_order_materialization", o.max_order_materialization));
  PY_TRY(d.read_u64("max_skip", o.max_skip));
  PY_TRY(d.read_u64("max_cursor_bytes", o.max_cursor_bytes));
  PY_TRY(d.read_u64("max_query_bytes", o.max_query_bytes));
  PY_TRY(d.read_u64("max_param_bytes", o.max_param_bytes));
  PY_TRY(d.read_u64("max_ast_depth", o.max_ast_depth));
  PY_TRY(d.read_u64("max_literal_items", o.max_literal_items));
  PY_TRY(d.read_bool("include_plan", o.include_plan));
  PY_TRY(d.read_bool("profile", o.profile));
  return o;
}

// Reads an optional expression, with none for a key that is not given. The level is that of the
// expression's root, so callers pass their stage's expression level and not the pipeline's own.
PyResult<std::optional<query::GraphExpr>> opt_expr(PyObject* dict, const char* key, std::string_view context,
                                                   size_t level) {
  using Out = std::optional<query::GraphExpr>;
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return Out();
  return Out(PY_TRY(parse_graph_expr(v.get(), sub_path(context, key), level)));
}

// Each dict of the list under `key`, read by `read` with "{context} {key}[{i}]".
template <typename T, typename Read>
PyResult<std::vector<T>> dict_list(PyObject* dict, const char* key, std::string_view context, Read&& read) {
  std::vector<T> out;
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return out;
  auto items = PY_TRY(list_snapshot(v.get()));
  // Ten items reserve ten slots and a thousand reserve 64, after which the vector grows as items
  // parse.
  out.reserve(reserved_items(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
    // The path is built in two steps: context "graph pipeline stages[2]" and key "nodes" give
    // "graph pipeline stages[2] nodes", then "[0]" is appended for the first item.
    out.push_back(PY_TRY(read(item, item_path(sub_path(context, key), i))));
  }
  return out;
}

// Here level is that of the pipeline holding the stage, and expressions sit one below it. In a
// pipeline at level 1 they start at 2; in a union branch or subquery of it, itself at level 2,
// they start at 3.
PyResult<GraphPipelineStage> parse_match_stage(PyObject* dict, std::string_view context, size_t level) {
  query::GraphPipelineMatchStage s;
  const size_t expr_level = level + 1;
  s.nodes = PY_TRY(dict_list<query::GraphNodePattern>(
      dict, "nodes", context,
      [](PyObject* item, const std::string& path) { return parse_node_pattern_dict(item, path); }));
  s.pieces = PY_TRY(dict_list<query::GraphPatternPiece>(dict, "pieces", context,
                                                         [&](PyObject* item, const std::string& path) {
                                                           // The optional-group count restarts at 1 for each
                                                           // match stage, whatever the depth of the pipeline,
                                                           // while the expression level carries that depth
                                                           // along.
                                                           return parse_pattern_pieces(item, path, {1, expr_level});
                                                         }));
  s.optional = PY_TRY(dict_opt_bool(dict, "optional")).value_or(false);
  s.where_ = PY_TRY(opt_expr(dict, "where", context, expr_level));
  s.optional_candidate_where = PY_TRY(opt_expr(dict, "optional_candidate_where", context, expr_level));
  return GraphPipelineStage{std::move(s)};
}

// The kinds "return" and "project" without a project_kind leave s.kind at its default, and only
// "with" sets it. The project_kind key is looked at for "project" alone, so the other two kinds
// ignore it.
PyResult<GraphPipelineStage> parse_project_stage(PyObject* dict, std::string_view context, std::string_view kind,
                                                 size_t level) {
  query::GraphProjectStage s;
  const size_t expr_level = level + 1;
  if (kind == "with") {
    s.kind = query::GraphProjectKind::With;
  } else if (kind == "project") {
    PyRef pk = PY_TRY(dict_opt_object(dict, "project_kind"));
    if (pk) {
      std::string text = PY_TRY(str_value(pk.get()));
      if (text == "with") {
        s.kind = query::GraphProjectKind::With;
      } else if (text != "return") {
        return value_error(fmt::format("{} project_kind must be 'with' or 'return', got '{}'", context, text));
      }
    }
  }
  PyRef items = PY_TRY(dict_opt_object(dict, "items"));
  // Strings must be caught before list_snapshot, which would refuse them with a TypeError. Both
  // star spellings leave s.items at its default, just as a missing "items" does.
  if (items && PyUnicode_Check(items.get())) {
    std::string text = PY_TRY(str_value(items.get()));
    if (text != "*" && text != "star") {
      return value_error(fmt::format("{} items string must be 'star' or '*'", context));
    }
  } else if (items) {
    auto list = PY_TRY(list_snapshot(items.get()));
    std::vector<query::GraphProjectItem> out;
    for (size_t i = 0; i < list.size(); ++i) {
      PyObject* item = list[i].get();
      if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
      // One path serves the expression, alias and projection of the item, so their messages point
      // at the same place, such as "graph pipeline stages[1] items[0]".
      std::string path = item_path(sub_path(context, "items"), i);
      PyRef expr = PY_TRY(dict_opt_object(item, "expr"));
      if (!expr) return fail(err_requires_expr(path));
      query::GraphProjectItem p;
      p.expr = PY_TRY(parse_graph_expr(expr.get(), sub_path(path, "expr"), expr_level));
      p.alias = PY_TRY(parse_alias_key(item, path));
      p.projection = PY_TRY(parse_projection(item, path));
      out.push_back(std::move(p));
    }
    // An empty list also ends up here, so it is stored as an explicit list of no items and stays
    // apart from the star default.
    s.items = query::GraphReturn::of_items(std::move(out));
  }
  s.distinct = PY_TRY(dict_opt_bool(dict, "distinct")).value_or(false);
  s.where_ = PY_TRY(opt_expr(dict, "where", context, expr_level));
  s.order_by = PY_TRY(parse_order_by_dicts(dict, expr_level));
  // In a stage, skip and limit are expressions, unlike the request's own skip and limit, which are
  // plain unsigned integers.
  s.skip = PY_TRY(opt_expr(dict, "skip", context, expr_level));
  s.limit = PY_TRY(opt_expr(dict, "limit", context, expr_level));
  return GraphPipelineStage{std::move(s)};
}

// A failed branch's TypeError, ValueError or OverflowError as the ValueError
// "{context} branches[{i}]: {type}: {message}"; any other failure unchanged.
PyFail wrap_branch_failure(PyFail failure, std::string_view context, size_t index) {
  const std::string prefix = item_path(sub_path(context, "branches"), index);
  // A failure comes in two forms: a kind and message not yet raised, handled here without touching
  // the interpreter's error state, or an exception already set in Python, handled below.
  if (!failure.is_pending()) {
    const char* type = nullptr;
    switch (failure.kind()) {
      case ExcKind::TypeError: type = "TypeError"; break;
      case ExcKind::ValueError: type = "ValueError"; break;
      case ExcKind::OverflowError: type = "OverflowError"; break;
      default: return failure;
    }
    return PyFail::make(ExcKind::ValueError, fmt::format("{}: {}: {}", prefix, type, failure.message()));
  }
  // The match includes subclasses, so a UnicodeDecodeError counts as a ValueError and is wrapped
  // under its own type name. RecursionError derives from RuntimeError and is therefore left alone.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return failure;
  }
  // The exception is taken out of the interpreter first, because PyObject_Str may run Python code
  // and must not be called with an exception set.
  FetchedException fetched;
  PyRef value_ref = PyRef::steal(fetched.release_value());
  if (!value_ref) return PyFail::make(ExcKind::ValueError, prefix);
  auto name = type_name_of(value_ref.get());
  if (!name) return name.error();
  // A str() that raises replaces the branch's failure with its own exception, which is returned
  // unwrapped.
  PyRef text = PyRef::steal(PyObject_Str(value_ref.get()));
  if (!text) return PyFail::pending();
  auto message = str_value(text.get());
  if (!message) return message.error();
  // Nested unions stack their prefixes, because each pipeline's context starts afresh. A TypeError
  // two unions down reads "graph pipeline stages[0] branches[1]: ValueError: graph pipeline
  // stages[2] branches[0]: TypeError: ..." followed by its message.
  return PyFail::make(ExcKind::ValueError, fmt::format("{}: {}: {}", prefix, *name, *message));
}

PyResult<GraphPipelineStage> parse_union_stage(PyObject* dict, std::string_view context, size_t level) {
  PyRef branches = PY_TRY(dict_opt_object(dict, "branches"));
  if (!branches) return value_error(fmt::format("{} requires branches", context));
  auto items = PY_TRY(list_snapshot(branches.get()));
  // Branches are pipelines one level down, so the check is made once for all of them, before the
  // first is read. Siblings share that level: ten branches add one level, not ten. An empty list
  // is checked too.
  PY_TRY(check_nesting(level + 1, context));
  query::GraphUnionStage s;
  for (size_t i = 0; i < items.size(); ++i) {
    auto branch = coerce_pipeline_request(items[i].get(), level + 1);
    // PY_TRY would return the branch's failure as it is, so the error is tested by hand to add the
    // stage and branch first.
    if (!branch) return fail(wrap_branch_failure(std::move(branch.error()), context, i));
    s.branches.push_back(std::move(*branch));
  }
  s.all = PY_TRY(dict_opt_bool(dict, "all")).value_or(false);
  return GraphPipelineStage{std::move(s)};
}

// The type stored in out.v tells the forms apart: a string for an alias, an unsigned integer for a
// node id, a NodeKey or an expression. A bare string or integer is shorthand for a dict with
// "alias" or "node_id".
PyResult<query::GraphShortestPathEndpoint> parse_endpoint(PyObject* v, std::string_view context, size_t level) {
  query::GraphShortestPathEndpoint out;
  if (PyUnicode_Check(v)) {
    out.v = PY_TRY(str_value(v));
    return out;
  }
  // Python's bool is a subclass of int, so without the second test True would be read as node id
  // 1. It falls through to the TypeError at the end instead.
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    unsigned long long id = PyLong_AsUnsignedLongLong(v);
    // The all-ones result is both the error marker and a valid id, so the pending exception
    // decides: 18446744073709551615 is accepted, while -5 or a larger integer is not.
    if (!(id == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out.v = static_cast<uint64_t>(id);
      return out;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fail_pending();
    // An integer out of range is reported as not being an endpoint, so the OverflowError has to be
    // cleared before the TypeError below is made.
    PyErr_Clear();
  } else if (PyDict_Check(v)) {
    auto present = PY_TRY(dict_has_any_key(v, {"alias", "node_id", "node_key", "expr"}));
    // Presence is counted before any value is read. An empty dict gives 0 and one with both
    // "alias" and "node_id" gives 2, and both are refused, so the order of the reads below never
    // picks a winner.
    if (int(present[0]) + int(present[1]) + int(present[2]) + int(present[3]) != 1) {
      return value_error(fmt::format("{} must contain exactly one of alias, node_id, node_key, or expr", context));
    }
    if (PyRef a = PY_TRY(dict_opt_object(v, "alias"))) {
      out.v = PY_TRY(str_value(a.get()));
      return out;
    }
    if (PyRef id = PY_TRY(dict_opt_object(v, "node_id"))) {
      out.v = PY_TRY(u64_value(id.get()));
      return out;
    }
    if (PyRef key = PY_TRY(dict_opt_object(v, "node_key"))) {
      PY_TRY(require_dict(key.get()));
      query::GraphShortestPathEndpoint::NodeKey k;
      k.label = PY_TRY(dict_req_str(key.get(), "label"));
      k.key = PY_TRY(dict_req_str(key.get(), "key"));
      out.v = std::move(k);
      return out;
    }
    if (PyRef e = PY_TRY(dict_opt_object(v, "expr"))) {
      out.v = PY_TRY(parse_graph_expr(e.get(), sub_path(context, "expr"), level));
      return out;
    }
    // Reached when the single key present yields no value in the reads above, whichever of the
    // four keys it was.
    return fail(err_requires_expr(context));
  }
  return type_error(fmt::format("{} must be an endpoint", context));
}

// The optional keys leave the stage's defaults in place when not given, while output_path_alias,
// both endpoints and both hop bounds are required. An endpoint expression sits at the same level
// as any other expression of a stage.
PyResult<GraphPipelineStage> parse_shortest_path_stage(PyObject* dict, std::string_view context, size_t level) {
  query::GraphShortestPathStage s;
  const size_t expr_level = level + 1;
  if (auto d = PY_TRY(dict_opt_direction(dict))) s.direction = *d;
  PyRef mode = PY_TRY(dict_opt_object(dict, "mode"));
  if (mode) {
    std::string text = PY_TRY(str_value(mode.get()));
    if (text == "all") {
      s.mode = query::GraphShortestPathMode::All;
    } else if (text != "one") {
      return value_error(fmt::format("{} mode must be 'one' or 'all', got '{}'", context, text));
    }
  }
  PyRef cost = PY_TRY(dict_opt_object(dict, "max_cost"));
  if (cost) {
    double d = PY_TRY(f64_value(cost.get()));
    // Both NaN and the infinities are refused here, so a cost limit that is set is always a finite
    // number.
    if (!std::isfinite(d)) return value_error(fmt::format("{} max_cost must be finite", context));
    s.max_cost = d;
  }
  s.optional = PY_TRY(dict_opt_bool(dict, "optional")).value_or(false);
  s.output_path_alias = PY_TRY(dict_req_str(dict, "output_path_alias"));
  PyRef from = PY_TRY(dict_opt_object(dict, "from"));
  if (!from) return fail(err_requires_from(context));
  s.from = PY_TRY(parse_endpoint(from.get(), fmt::format("{} from", context), expr_level));
  PyRef to = PY_TRY(dict_opt_object(dict, "to"));
  if (!to) return fail(err_requires_to(context));
  s.to = PY_TRY(parse_endpoint(to.get(), fmt::format("{} to", context), expr_level));
  auto labels = PY_TRY(parse_str_list_items(dict, "edge_label_filter", fmt::format("{} edge_label_filter", context)));
  if (labels) s.edge_label_filter = std::move(*labels);
  s.min_hops = PY_TRY(dict_req_hops(dict, "min_hops", context));
  s.max_hops = PY_TRY(dict_req_hops(dict, "max_hops", context));
  s.weight_field = PY_TRY(dict_opt_str(dict, "weight_field"));
  s.max_paths = PY_TRY(dict_opt_u64_not_bool(dict, "max_paths", fmt::format("{} max_paths", context)));
  return GraphPipelineStage{std::move(s)};
}

// Passes on the level of the pipeline that holds the stage. Only "union" and "call" open another
// pipeline, and these are the kinds whose nesting is checked against the cap.
PyResult<GraphPipelineStage> parse_stage(PyObject* dict, std::string_view context, size_t level) {
  std::string kind = PY_TRY(dict_req_str(dict, "kind"));
  if (kind == "match") return parse_match_stage(dict, context, level);
  if (kind == "project" || kind == "with" || kind == "return") return parse_project_stage(dict, context, kind, level);
  if (kind == "union") return parse_union_stage(dict, context, level);
  if (kind == "call") {
    // The check sits here because parse_call_stage makes none of its own. The level passed to it
    // is already that of the inner pipeline.
    PY_TRY(check_nesting(level + 1, context));
    return GraphPipelineStage{PY_TRY(parse_call_stage(dict, context, level + 1))};
  }
  if (kind == "shortest_path" || kind == "shortestPath") return parse_shortest_path_stage(dict, context, level);
  return value_error(fmt::format(
      "{} kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or 'union', got '{}'", context,
      kind));
}

}  // namespace

// Recursion runs from here through parse_stage into union branches and call queries, and back by
// way of coerce_pipeline_request with the level raised by one. Options come first because the page
// limit depends on them.
PyResult<GraphPipelineQuery> parse_pipeline_request(PyObject* dict, size_t level) {
  GraphPipelineQuery q;
  q.options = PY_TRY(parse_pipeline_options(dict));
  q.page.skip = PY_TRY(dict_opt_u64_not_bool(dict, "skip", "graph pipeline skip")).value_or(0);
  auto limit = PY_TRY(dict_opt_u64_not_bool(dict, "limit", "graph pipeline limit"));
  // With no limit given, max_rows stands in for it: a max_rows of 50 gives a limit of 50. The zero
  // check below therefore also refuses a max_rows of 0 when no limit is given.
  q.page.limit = limit ? *limit : q.options.max_rows;
  q.page.cursor = PY_TRY(dict_opt_str(dict, "cursor"));
  if (q.page.limit == 0) return value_error("graph pipeline limit must be > 0");
  PyRef stages = PY_TRY(dict_opt_object(dict, "stages"));
  if (!stages) return fail(err_pipeline_requires_stages());
  auto items = PY_TRY(list_snapshot(stages.get()));
  q.stages.reserve(reserved_items(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
    // The stage path starts afresh in each pipeline and does not name the outer stage. For a union
    // branch, wrap_branch_failure puts the outer path in front.
    q.stages.push_back(PY_TRY(parse_stage(item, item_path("graph pipeline stages", i), level)));
  }
  q.params = PY_TRY(parse_graph_row_params(dict));
  q.at_epoch = PY_TRY(dict_opt_at_epoch(dict, "graph pipeline at_epoch"));
  q.output = PY_TRY(parse_output_options(dict));
  return q;
}

// The local reference keeps the coerced dict alive while parse_pipeline_request reads it through a
// borrowed pointer.
PyResult<GraphPipelineQuery> coerce_pipeline_request(PyObject* request, size_t level) {
  PyRef dict = PY_TRY(coerce_request(request, "graph pipeline request must be a dict or expose to_dict()"));
  return parse_pipeline_request(dict.get(), level);
}

// Expects level to be the inner query's own and already checked against the nesting cap. The inner
// query is read before the import aliases, so its failure is reported first and, unlike a union
// branch's, without a prefix.
PyResult<query::GraphSubqueryStage> parse_call_stage(PyObject* dict, std::string_view context, size_t level) {
  PyRef q = PY_TRY(dict_opt_object(dict, "query"));
  if (!q) return value_error(fmt::format("{} requires query", context));
  GraphPipelineQuery inner = PY_TRY(coerce_pipeline_request(q.get(), level));
  auto imports = PY_TRY(dict_opt_str_list(dict, "import_aliases"));
  // A missing "import_aliases" gives an empty vector, so the stage cannot tell it from an empty
  // list.
  return query::GraphSubqueryStage(std::move(inner), imports ? std::move(*imports) : std::vector<std::string>{});
}

}  // namespace velstrand::py
