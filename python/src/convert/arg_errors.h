// The binding's own texts for malformed request arguments, one builder per
// message family. {} is the error context of the element where the message
// has one.
#pragma once

#include <string_view>

#include "errors.h"

namespace velstrand::py {

PyFail err_missing_edge_id();                   // "Missing 'edge_id'"
PyFail err_missing_valid_to();                  // "Missing 'valid_to'"
PyFail err_node_key_ref_label_count();          // exactly one label
PyFail err_not_graph_expression(std::string_view context);
PyFail err_invalid_json(std::string_view what, std::string_view detail);  // "Invalid JSON in {what}: {}"
PyFail err_invalid_utf8(std::string_view what, std::string_view detail);  // "Invalid UTF-8 in {what}: {}"
PyFail err_op_requires(std::string_view op, std::string_view key);        // "{op} requires {key}"
PyFail err_gql_map_keys(std::string_view param);
PyFail err_case_requires_when(std::string_view context);
PyFail err_case_requires_then(std::string_view context);
PyFail err_fn_requires_args(std::string_view context);
PyFail err_not_requires_expr(std::string_view context);
PyFail err_neg_requires_expr(std::string_view context);
PyFail err_binary_op_requires_left(std::string_view context);
PyFail err_binary_op_requires_right(std::string_view context);
PyFail err_schema_must_be_mapping(std::string_view context);
PyFail err_schema_required(std::string_view context);
PyFail err_requires_pieces(std::string_view context);
PyFail err_requires_expr(std::string_view context);
PyFail err_index_fields_not_list();
PyFail err_pipeline_requires_stages();
PyFail err_requires_min_hops(std::string_view context);
PyFail err_requires_max_hops(std::string_view context);
PyFail err_requires_from(std::string_view context);
PyFail err_requires_to(std::string_view context);

}  // namespace velstrand::py
