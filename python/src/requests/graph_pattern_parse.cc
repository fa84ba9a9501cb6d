// A node pattern: legacy "label" refused, "alias", "label_filter", "ids",
// "keys" (a str is a key under the pattern's one all-mode label), then the
// filter (legacy "where"/"predicates" refused). A piece: its "kind" picks
// the edge, variable-length or optional reading; each reads its keys in a
// fixed order, so the first failing key is the one reported.
#include "requests/graph_pattern_parse.h"

#include <fmt/format.h>

#include "convert/arg_errors.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "requests/edge_query_parse.h"
#include "requests/graph_expr_parse.h"
#include "requests/graph_parse_support.h"
#include "requests/node_query_parse.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

using query::GraphEdgePattern;
using query::GraphOptionalGroup;
using query::GraphPatternPiece;
using query::GraphVariableLengthPattern;

// Takes the argument by value so the caller can move its labels in. Any maps to Any and every
// other mode falls to All, so a mode added to LabelFilterMode would be read as All until it gets a
// case here.
NodeLabelFilter to_node_label_filter(LabelFilterArg arg) {
  return NodeLabelFilter{std::move(arg.labels),
                         arg.mode == LabelFilterMode::Any ? NodeLabelFilterMode::Any : NodeLabelFilterMode::All};
}

// The label filter of a node pattern, its path written only when it is given.
PyResult<std::optional<LabelFilterArg>> node_label_filter(PyObject* dict, std::string_view pattern_path) {
  // A null object means the key was not given. Returning before sub_path runs keeps the common
  // case free of building a string that serves only messages.
  PyRef v = PY_TRY(dict_opt_object(dict, "label_filter"));
  if (!v) return std::optional<LabelFilterArg>();
  return std::optional<LabelFilterArg>(PY_TRY(parse_label_filter(v.get(), sub_path(pattern_path, "label_filter"))));
}

// Key `index` of a node pattern's "keys".
PyResult<query::NodeKeyQuery> parse_key(PyObject* dict, PyObject* item, std::string_view pattern_path, size_t index) {
  // The string form borrows its label from the pattern, so the filter is read from the dict again
  // for each such key. With an all-mode filter holding only "Person", the key "k1" becomes
  // {Person, k1}.
  if (PyUnicode_Check(item)) {
    auto filter = PY_TRY(node_label_filter(dict, pattern_path));
    // This test covers a missing filter and an any-mode one. An any-mode filter is refused even
    // with a single label, while an all-mode filter with two labels passes here and fails the size
    // test below.
    if (!filter || filter->mode != LabelFilterMode::All) {
      return value_error(fmt::format("{} keys[{}] string form requires label_filter with exactly one all-mode label",
                                     pattern_path, index));
    }
    if (filter->labels.size() != 1) {
      return value_error(fmt::format("{} keys[{}] string form requires exactly one label", pattern_path, index));
    }
    return query::NodeKeyQuery{std::move(filter->labels[0]), PY_TRY(str_value(item))};
  }
  // The dict form names its own label, so it works without a label_filter on the pattern and does
  // not consult one that is there.
  if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
  std::string label = PY_TRY(dict_req_str(item, "label"));
  std::string key = PY_TRY(dict_req_str(item, "key"));
  return query::NodeKeyQuery{std::move(label), std::move(key)};
}

// What an edge and a variable-length piece share, in reading order: the
// legacy keys, the direction; then (after the caller's own keys) the
// endpoints, the label list and the filter.
struct EdgeCommon {
  ::velstrand::EdgeDirection direction = ::velstrand::EdgeDirection::Outgoing;
  std::string from_alias;
  std::string to_alias;
  std::vector<std::string> label_filter;
  std::optional<query::EdgeFilter> filter;
};

PyResult<void> read_edge_head(PyObject* dict, std::string_view context, EdgeCommon& out) {
  PY_TRY(reject_legacy_where_keys(dict, context));
  // Without a "direction" key, out keeps the Outgoing it was initialised with.
  if (auto d = PY_TRY(dict_opt_direction(dict))) out.direction = *d;
  return {};
}

// Moves the shared fields into an edge or variable-length piece.
template <typename Piece>
void take_common(EdgeCommon& c, Piece& p) {
  p.direction = c.direction;
  p.from_alias = std::move(c.from_alias);
  p.to_alias = std::move(c.to_alias);
  p.label_filter = std::move(c.label_filter);
  p.filter = std::move(c.filter);
}

// Runs after the caller has read its own aliases, which keeps the reported key stable when several
// are bad. It fills out in place, so after a failure out may be partly filled and must be dropped,
// as both callers do by returning.
PyResult<void> read_edge_tail(PyObject* dict, std::string_view context, EdgeCommon& out) {
  out.from_alias = PY_TRY(check_exclusive_keys(dict, context, "from", "from_alias"));
  out.to_alias = PY_TRY(check_exclusive_keys(dict, context, "to", "to_alias"));
  out.label_filter = PY_TRY(parse_label_or_filter(dict, context));
  PyRef filter = PY_TRY(dict_opt_object(dict, "filter"));
  if (filter) {
    out.filter = PY_TRY(parse_edge_filter(filter.get(), kEdgeQueryMetadataFields, sub_path(context, "filter")));
  }
  return {};
}

// The alias is read between the shared head and tail, so a bad "direction" is reported before a
// bad "alias", and that before a bad "from".
PyResult<GraphPatternPiece> parse_edge(PyObject* dict, std::string_view context) {
  EdgeCommon c;
  PY_TRY(read_edge_head(dict, context, c));
  GraphEdgePattern e;
  e.alias = PY_TRY(dict_opt_str(dict, "alias"));
  PY_TRY(read_edge_tail(dict, context, c));
  // This empties c by moving its strings and filter out, so it has to come after read_edge_tail
  // and be the last use of c.
  take_common(c, e);
  return GraphPatternPiece(std::move(e));
}

PyResult<GraphPatternPiece> parse_path_step(PyObject* dict, std::string_view context) {
  EdgeCommon c;
  PY_TRY(read_edge_head(dict, context, c));
  GraphVariableLengthPattern p;
  p.path_alias = PY_TRY(dict_opt_str(dict, "path_alias"));
  p.edge_alias = PY_TRY(dict_opt_str(dict, "edge_alias"));
  PY_TRY(read_edge_tail(dict, context, c));
  // Both hop bounds are required, unlike the two aliases, and are read after the tail, so a bad
  // filter is reported ahead of a missing bound.
  p.min_hops = PY_TRY(dict_req_hops(dict, "min_hops", context));
  p.max_hops = PY_TRY(dict_req_hops(dict, "max_hops", context));
  take_common(c, p);
  return GraphPatternPiece(std::move(p));
}

// Recurses with parse_pattern_pieces: each piece goes back through the kind dispatch, which may
// land here again one level deeper. The nesting check comes first, so the recursion stops at the
// cap before the group's contents are touched.
PyResult<GraphPatternPiece> parse_optional(PyObject* dict, std::string_view context, PieceLevels levels) {
  PY_TRY(check_nesting(levels.group, context));
  PyRef pieces = PY_TRY(dict_opt_object(dict, "pieces"));
  if (!pieces) return fail(err_requires_pieces(context));
  auto items = PY_TRY(list_snapshot(pieces.get()));
  GraphOptionalGroup g;
  // Only the group level grows. A group at level 1 hands its pieces level 2, while the expression
  // level stays the same, because a "where" inside a nested group is still the root of its own
  // expression.
  const PieceLevels inner{levels.group + 1, levels.expr};
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    if (!PyDict_Check(item)) return fail(wrong_type(item, "dict"));
    g.pieces.push_back(PY_TRY(parse_pattern_pieces(item, fmt::format("{} pieces[{}]", context, i), inner)));
  }
  // Here "where" is a current key holding a graph expression, whereas edges and node patterns
  // refuse it as legacy. It is read after the pieces, so a bad piece is reported first.
  PyRef where = PY_TRY(dict_opt_object(dict, "where"));
  if (where) g.where_ = PY_TRY(parse_graph_expr(where.get(), fmt::format("{} where", context), levels.expr));
  return GraphPatternPiece(std::move(g));
}

}  // namespace

// The legacy "label" check names a fixed "node pattern" in its message, while the later checks use
// the caller's context path.
PyResult<query::GraphNodePattern> parse_node_pattern_dict(PyObject* dict, std::string_view context) {
  PY_TRY(reject_legacy_label_key(dict, "node pattern"));
  query::GraphNodePattern out;
  out.alias = PY_TRY(dict_req_str(dict, "alias"));
  auto filter = PY_TRY(node_label_filter(dict, context));
  // The filter is moved from here and must not be used below. String keys do not depend on it,
  // since parse_key reads the dict itself.
  if (filter) out.label_filter = to_node_label_filter(std::move(*filter));
  PyRef ids = PY_TRY(dict_opt_object(dict, "ids"));
  if (ids) out.ids = PY_TRY(u64_list_value(ids.get(), sub_path(context, "ids")));
  PyRef keys = PY_TRY(dict_opt_object(dict, "keys"));
  if (keys) {
    auto items = PY_TRY(list_snapshot(keys.get()));
    out.keys.reserve(items.size());
    for (size_t j = 0; j < items.size(); ++j) out.keys.push_back(PY_TRY(parse_key(dict, items[j].get(), context, j)));
  }
  PY_TRY(reject_legacy_where_keys(dict, context));
  PyRef node_filter = PY_TRY(dict_opt_object(dict, "filter"));
  if (node_filter) out.filter = PY_TRY(parse_node_filter(node_filter.get(), sub_path(context, "filter")));
  return out;
}

// Only the optional reading needs levels, as edges and variable-length paths hold neither groups
// nor graph expressions. An unknown kind is refused with its text in the message rather than
// skipped.
PyResult<GraphPatternPiece> parse_pattern_pieces(PyObject* dict, std::string_view context, PieceLevels levels) {
  std::string kind = PY_TRY(dict_req_str(dict, "kind"));
  if (kind == "variable_length") return parse_path_step(dict, context);
  if (kind == "optional") return parse_optional(dict, context, levels);
  if (kind == "edge") return parse_edge(dict, context);
  return value_error(
      fmt::format("{} kind must be 'edge', 'optional', or 'variable_length', got '{}'", context, kind));
}

}  // namespace velstrand::py
