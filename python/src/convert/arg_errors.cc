// The binding's own texts for malformed request arguments, one builder per
// message family.
#include "convert/arg_errors.h"

#include <fmt/format.h>

namespace velstrand::py {

namespace {

// Builds each refusal in two steps: a builder words the text, then one of two local helpers fixes
// the exception kind and returns the PyFail. Context strings are copied into the text by
// fmt::format, so a caller's string_view need not outlive the call. ValueError covers missing or
// malformed content, TypeError an argument of the wrong Python type.
PyFail value(std::string text) { return PyFail::make(ExcKind::ValueError, std::move(text)); }
PyFail type(std::string text) { return PyFail::make(ExcKind::TypeError, std::move(text)); }

}  // namespace

PyFail err_missing_edge_id() { return value("Missing 'edge_id'"); }
PyFail err_missing_valid_to() { return value("Missing 'valid_to'"); }
PyFail err_node_key_ref_label_count() {
  return value("node key ref labels must contain exactly one label");
}
// The context opens the sentence: with c = "where" the text is "where must be a graph expression".
PyFail err_not_graph_expression(std::string_view c) {
  return type(fmt::format("{} must be a graph expression", c));
}
PyFail err_invalid_json(std::string_view what, std::string_view detail) {
  return value(fmt::format("Invalid JSON in {}: {}", what, detail));
}
PyFail err_invalid_utf8(std::string_view what, std::string_view detail) {
  return value(fmt::format("Invalid UTF-8 in {}: {}", what, detail));
}
PyFail err_op_requires(std::string_view op, std::string_view key) {
  return value(fmt::format("{} requires {}", op, key));
}
// The dollar sign is literal and only the braces are replaced, so the name comes without it: param
// = "ids" gives "GQL parameter '$ids' map keys must be strings".
PyFail err_gql_map_keys(std::string_view param) {
  return type(fmt::format("GQL parameter '${}' map keys must be strings", param));
}
PyFail err_case_requires_when(std::string_view c) { return value(fmt::format("{} requires when", c)); }
PyFail err_case_requires_then(std::string_view c) { return value(fmt::format("{} requires then", c)); }
PyFail err_fn_requires_args(std::string_view c) {
  return value(fmt::format("{} function requires args", c));
}
// Here "not" is the operator's name: c = "filter" gives "filter not requires expr".
PyFail err_not_requires_expr(std::string_view c) {
  return value(fmt::format("{} not requires expr", c));
}
PyFail err_neg_requires_expr(std::string_view c) {
  return value(fmt::format("{} neg requires expr", c));
}
// Left and right have separate builders so that the text names the operand that is absent.
PyFail err_binary_op_requires_left(std::string_view c) {
  return value(fmt::format("{} binary op requires left", c));
}
PyFail err_binary_op_requires_right(std::string_view c) {
  return value(fmt::format("{} binary op requires right", c));
}
// A schema of the wrong type is a TypeError, while an absent one, worded by the next builder, is a
// ValueError.
PyFail err_schema_must_be_mapping(std::string_view c) {
  return type(fmt::format("{} schema must be a mapping", c));
}
PyFail err_schema_required(std::string_view c) { return value(fmt::format("{} schema is required", c)); }
PyFail err_requires_pieces(std::string_view c) { return value(fmt::format("{} requires pieces", c)); }
PyFail err_requires_expr(std::string_view c) { return value(fmt::format("{} requires expr", c)); }
PyFail err_index_fields_not_list() {
  return type("invalid secondary index: fields must be a list");
}
PyFail err_pipeline_requires_stages() { return value("graph pipeline request requires stages"); }
PyFail err_requires_min_hops(std::string_view c) {
  return value(fmt::format("{} requires min_hops", c));
}
PyFail err_requires_max_hops(std::string_view c) {
  return value(fmt::format("{} requires max_hops", c));
}
PyFail err_requires_from(std::string_view c) { return value(fmt::format("{} requires from", c)); }
PyFail err_requires_to(std::string_view c) { return value(fmt::format("{} requires to", c)); }

}  // namespace velstrand::py
