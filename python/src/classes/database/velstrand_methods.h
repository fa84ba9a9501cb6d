// The method table of the database class Velstrand: every method in table
// order with its declared parameters (the text signature without "$self")
// and its calling convention. A method is registered once its body is bound
// (velstrand_class.cc collects the bindings); rows without a body keep their
// place so that the order of the registered methods never changes.
// The type stubs (velstrand-stubs/__init__.pyi) must follow: binding a body
// adds the method's line there, in table order, with this row's parameters
// and a docstring, which scripts/gen_doc_texts.py makes the row's doc text
// (tests/python/test_stubs.py and test_docstrings.py fail until both are
// done).
#pragma once

#include <array>

#include "binder/method_table.h"
#include "classes/doc_texts.h"

namespace velstrand::py {

// Keyword-only tail shared by the rows set_node_schema, set_edge_schema, set_graph_schema and
// alter_graph_schema. It opens with the star and has no leading comma, so each row ends its own
// names with a comma and a space before the literals are joined. Argument indexes follow signature
// order and skip the star, as neighbors_body shows by reading direction at index 1. By that count
// max_violations is index 2 in set_node_schema but index 1 in set_graph_schema, which takes no
// label. Reordering names here therefore shifts indexes in four methods at once.
#define VS_SCHEMA_SET_PARAMS "*, max_violations=1, chunk_size=4096, scan_limit=None"
// The check rows use this tail. It holds the same names in the same order as VS_SCHEMA_SET_PARAMS,
// and only the default of max_violations differs: 100 here against 1 there. Using the wrong one of
// the two in a row still compiles and leaves each index unchanged, so the only trace is a
// different default in the signature. In check_node_schema the indexes are label 0, schema 1,
// max_violations 2, chunk_size 3 and scan_limit 4.
#define VS_SCHEMA_CHECK_PARAMS "*, max_violations=100, chunk_size=4096, scan_limit=None"
// The complete signature of both execute_gql and explain_gql, so the two methods accept the same
// arguments at the same indexes. The pieces are joined with nothing between them, which is why
// each piece but the last must end in a comma and a space. Each backslash must be the last
// character on its line or the macro ends early. The quotes around auto are escaped because they
// belong to the signature text. Only query and params may be positional; mode is index 2,
// allow_full_scan 3, max_rows 4. A name inserted in the middle moves all the later indexes.
#define VS_GQL_PARAMS                                                                           \
  "query, params=None, *, mode=\"auto\", allow_full_scan=False, max_rows=None, cursor=None, "   \
  "max_cursor_bytes=None, max_mutation_rows=None, max_mutation_ops=None, "                      \
  "max_pipeline_rows=None, max_groups=None, max_collect_items=None, max_union_branches=None, "  \
  "max_subquery_invocations=None, max_subquery_depth=None, max_shortest_path_pairs=None, "      \
  "max_intermediate_bindings=None, max_frontier=None, max_path_hops=None, "                     \
  "max_paths_per_start=None, max_order_materialization=None, max_skip=None, "                   \
  "max_query_bytes=None, max_param_bytes=None, max_ast_depth=None, max_literal_items=None, "    \
  "include_plan=False, profile=False, compact_rows=False, include_vectors=False"
// Two names that sit in the middle of a signature, so unlike the schema tails this text carries
// neither the star nor a comma at its ends; the row supplies both. In the neighbors row the result
// begins: node_id, *, direction, edge_label_filter, limit. The indexes depend on what stands
// before it: direction is 1 in neighbors, 2 in top_k_neighbors and shortest_path, and 3 in
// traverse, where min_depth comes between the star and this text. Rows that take a label filter
// without a direction, such as connected_components, spell it out.
#define VS_GRAPH_READ "direction=\"outgoing\", edge_label_filter=None"
// A row: the method name, its parameters, its flags; the doc text is the
// stub's docstring (doc_texts.h).
#define VS_METHOD(name, params, flags) {#name, params, VS_DOC_Velstrand_##name, flags}

// The row count is written out and must grow with each new row, because an extra initializer does
// not compile. VS_METHOD turns the bare name into the string used for lookup and also pastes it
// onto VS_DOC_Velstrand_, so a row needs a doc definition of exactly that name. The flags must
// agree with the parameter text: rows with empty parameters use kNoArgs, open uses kStaticVarKw
// for its **kwargs, and the others use kFastKw. Parameter order is a contract with the bodies,
// which fetch arguments by number, so changing it means changing the matching indexes there.
inline constexpr std::array<MethodSig, 113> kVelstrandMethods{{
    VS_METHOD(open, "path, **kwargs", kStaticVarKw),
    VS_METHOD(close, "force=False", kFastKw),
    VS_METHOD(__enter__, "", kNoArgs),
    VS_METHOD(__exit__, "_exc_type=None, _exc_val=None, _exc_tb=None", kFastKw),
    VS_METHOD(stats, "", kNoArgs),
    VS_METHOD(scrub, "", kNoArgs),
    VS_METHOD(ensure_node_label, "label", kFastKw),
    VS_METHOD(ensure_edge_label, "label", kFastKw),
    VS_METHOD(get_node_label_id, "label", kFastKw),
    VS_METHOD(get_edge_label_id, "label", kFastKw),
    VS_METHOD(get_node_label, "label_id", kFastKw),
    VS_METHOD(get_edge_label, "label_id", kFastKw),
    VS_METHOD(list_node_labels, "", kNoArgs),
    VS_METHOD(list_edge_labels, "", kNoArgs),
    VS_METHOD(set_node_schema, "label, schema, " VS_SCHEMA_SET_PARAMS, kFastKw),
    VS_METHOD(check_node_schema, "label, schema, " VS_SCHEMA_CHECK_PARAMS, kFastKw),
    VS_METHOD(drop_node_schema, "label", kFastKw),
    VS_METHOD(get_node_schema, "label", kFastKw),
    VS_METHOD(list_node_schemas, "", kNoArgs),
    VS_METHOD(set_edge_schema, "label, schema, " VS_SCHEMA_SET_PARAMS, kFastKw),
    VS_METHOD(check_edge_schema, "label, schema, " VS_SCHEMA_CHECK_PARAMS, kFastKw),
    VS_METHOD(drop_edge_schema, "label", kFastKw),
    VS_METHOD(get_edge_schema, "label", kFastKw),
    VS_METHOD(list_edge_schemas, "", kNoArgs),
    VS_METHOD(set_graph_schema, "schema, " VS_SCHEMA_SET_PARAMS, kFastKw),
    VS_METHOD(alter_graph_schema, "operations, " VS_SCHEMA_SET_PARAMS, kFastKw),
    VS_METHOD(check_graph_schema_set, "schema, " VS_SCHEMA_CHECK_PARAMS, kFastKw),
    VS_METHOD(check_graph_schema_add, "schema, " VS_SCHEMA_CHECK_PARAMS, kFastKw),
    VS_METHOD(drop_graph_schema, "", kNoArgs),
    VS_METHOD(upsert_node,
              "labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None",
              kFastKw),
    VS_METHOD(add_node_label, "node_id, label", kFastKw),
    VS_METHOD(remove_node_label, "node_id, label", kFastKw),
    VS_METHOD(upsert_edge,
              "from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None",
              kFastKw),
    VS_METHOD(get_node, "id", kFastKw),
    VS_METHOD(get_edge, "id", kFastKw),
    VS_METHOD(get_node_by_key, "label, key", kFastKw),
    VS_METHOD(get_edge_by_triple, "from_id, to_id, label", kFastKw),
    VS_METHOD(delete_node, "id", kFastKw),
    VS_METHOD(delete_edge, "id", kFastKw),
    VS_METHOD(invalidate_edge, "id, valid_to", kFastKw),
    VS_METHOD(batch_upsert_nodes, "nodes", kFastKw),
    VS_METHOD(batch_upsert_edges, "edges", kFastKw),
    VS_METHOD(get_nodes, "ids", kFastKw),
    VS_METHOD(get_nodes_by_keys, "keys", kFastKw),
    VS_METHOD(get_edges, "ids", kFastKw),
    VS_METHOD(graph_patch, "patch", kFastKw),
    VS_METHOD(begin_write_txn, "", kNoArgs),
    VS_METHOD(find_nodes, "label, prop_key, prop_value", kFastKw),
    VS_METHOD(query_node_ids, "request", kFastKw),
    VS_METHOD(query_nodes, "request", kFastKw),
    VS_METHOD(query_edge_ids, "request", kFastKw),
    VS_METHOD(query_edges, "request", kFastKw),
    VS_METHOD(query_pattern, "_request", kFastKw),
    VS_METHOD(explain_node_query, "request", kFastKw),
    VS_METHOD(explain_edge_query, "request", kFastKw),
    VS_METHOD(explain_pattern_query, "_request", kFastKw),
    VS_METHOD(query_graph_rows, "request", kFastKw),
    VS_METHOD(explain_graph_rows, "request", kFastKw),
    VS_METHOD(query_graph_pipeline, "request", kFastKw),
    VS_METHOD(explain_graph_pipeline, "request", kFastKw),
    VS_METHOD(execute_gql, VS_GQL_PARAMS, kFastKw),
    VS_METHOD(explain_gql, VS_GQL_PARAMS, kFastKw),
    VS_METHOD(ensure_node_property_index, "label, spec", kFastKw),
    VS_METHOD(drop_node_property_index, "label, spec", kFastKw),
    VS_METHOD(list_node_property_indexes, "", kNoArgs),
    VS_METHOD(ensure_edge_property_index, "label, spec", kFastKw),
    VS_METHOD(drop_edge_property_index, "label, spec", kFastKw),
    VS_METHOD(list_edge_property_indexes, "", kNoArgs),
    VS_METHOD(nodes_by_labels, "labels", kFastKw),
    VS_METHOD(get_nodes_by_labels, "labels", kFastKw),
    VS_METHOD(edges_by_label, "label", kFastKw),
    VS_METHOD(get_edges_by_label, "label", kFastKw),
    VS_METHOD(count_nodes_by_labels, "labels", kFastKw),
    VS_METHOD(count_edges_by_label, "label", kFastKw),
    VS_METHOD(find_nodes_by_time_range, "label, from_ms, to_ms", kFastKw),
    VS_METHOD(find_nodes_range, "label, prop_key, lower=None, upper=None", kFastKw),
    VS_METHOD(neighbors,
              "node_id, *, " VS_GRAPH_READ ", limit=None, at_epoch=None, decay_lambda=None",
              kFastKw),
    VS_METHOD(traverse,
              "start, max_depth, *, min_depth=1, " VS_GRAPH_READ
              ", emit_node_label_filter=None, at_epoch=None, decay_lambda=None, limit=None, "
              "cursor=None",
              kFastKw),
    VS_METHOD(top_k_neighbors,
              "node_id, k, *, " VS_GRAPH_READ
              ", scoring=\"weight\", at_epoch=None, decay_lambda=None", kFastKw),
    VS_METHOD(extract_subgraph,
              "start_node_id, max_depth, *, " VS_GRAPH_READ
              ", node_label_filter=None, at_epoch=None", kFastKw),
    VS_METHOD(neighbors_batch,
              "node_ids, *, " VS_GRAPH_READ ", at_epoch=None, decay_lambda=None", kFastKw),
    VS_METHOD(degree, "node_id, *, " VS_GRAPH_READ ", at_epoch=None", kFastKw),
    VS_METHOD(sum_edge_weights, "node_id, *, " VS_GRAPH_READ ", at_epoch=None", kFastKw),
    VS_METHOD(avg_edge_weight, "node_id, *, " VS_GRAPH_READ ", at_epoch=None", kFastKw),
    VS_METHOD(degrees, "node_ids, *, " VS_GRAPH_READ ", at_epoch=None", kFastKw),
    VS_METHOD(shortest_path,
              "from_id, to_id, *, " VS_GRAPH_READ
              ", weight_field=None, at_epoch=None, max_depth=None, max_cost=None", kFastKw),
    VS_METHOD(is_connected,
              "from_id, to_id, *, " VS_GRAPH_READ ", at_epoch=None, max_depth=None", kFastKw),
    VS_METHOD(all_shortest_paths,
              "from_id, to_id, *, " VS_GRAPH_READ
              ", weight_field=None, at_epoch=None, max_depth=None, max_cost=None, max_paths=None",
              kFastKw),
    VS_METHOD(batch_upsert_nodes_binary, "buffer", kFastKw),
    VS_METHOD(batch_upsert_edges_binary, "buffer", kFastKw),
    VS_METHOD(prune, "*, max_age_ms=None, max_weight=None, label=None", kFastKw),
    VS_METHOD(set_prune_policy, "name, *, max_age_ms=None, max_weight=None, label=None", kFastKw),
    VS_METHOD(remove_prune_policy, "name", kFastKw),
    VS_METHOD(list_prune_policies, "", kNoArgs),
    VS_METHOD(sync, "", kNoArgs),
    VS_METHOD(flush, "", kNoArgs),
    VS_METHOD(ingest_mode, "", kNoArgs),
    VS_METHOD(end_ingest, "", kNoArgs),
    VS_METHOD(compact, "", kNoArgs),
    VS_METHOD(compact_with_progress, "callback", kFastKw),
    VS_METHOD(nodes_by_labels_paged, "labels, *, limit=None, after=None", kFastKw),
    VS_METHOD(edges_by_label_paged, "label, *, limit=None, after=None", kFastKw),
    VS_METHOD(get_nodes_by_labels_paged, "labels, *, limit=None, after=None", kFastKw),
    VS_METHOD(get_edges_by_label_paged, "label, *, limit=None, after=None", kFastKw),
    VS_METHOD(find_nodes_paged, "label, prop_key, prop_value, *, limit=None, after=None", kFastKw),
    VS_METHOD(find_nodes_by_time_range_paged,
              "label, from_ms, to_ms, *, limit=None, after=None", kFastKw),
    VS_METHOD(find_nodes_range_paged,
              "label, prop_key, lower=None, upper=None, *, limit=None, after=None", kFastKw),
    VS_METHOD(neighbors_paged,
              "node_id, *, " VS_GRAPH_READ
              ", limit=None, after=None, at_epoch=None, decay_lambda=None", kFastKw),
    VS_METHOD(personalized_pagerank,
              "seed_node_ids, *, algorithm=None, damping_factor=None, max_iterations=None, "
              "epsilon=None, approx_residual_tolerance=None, edge_label_filter=None, "
              "max_results=None",
              kFastKw),
    VS_METHOD(export_adjacency,
              "*, node_label_filter=None, edge_label_filter=None, include_weights=True", kFastKw),
    VS_METHOD(connected_components,
              "*, edge_label_filter=None, node_label_filter=None, at_epoch=None", kFastKw),
    VS_METHOD(component_of,
              "node_id, *, edge_label_filter=None, node_label_filter=None, at_epoch=None", kFastKw),
    VS_METHOD(vector_search,
              "mode, k, *, dense_query=None, sparse_query=None, label_filter=None, ef_search=None, "
              "scope_start_node_id=None, scope_max_depth=None, scope_direction=None, "
              "scope_edge_label_filter=None, scope_at_epoch=None, dense_weight=None, "
              "sparse_weight=None, "
              "fusion_mode=None", kFastKw),
}};

#undef VS_SCHEMA_SET_PARAMS
#undef VS_SCHEMA_CHECK_PARAMS
#undef VS_GQL_PARAMS
#undef VS_GRAPH_READ
#undef VS_METHOD

// The method files bind the table's rows as T (bind_method<T, method_index(T,
// "open"), ...>), through `using velstrand_table::T;`: one alias, so that
// batched files can share it.
namespace velstrand_table {
// A reference, not a copy, so T names the same array object as kVelstrandMethods. That object has
// static storage, which lets bind_method take T as a template argument, and both are inline, so
// the source files that include this header share one definition. The small namespace keeps so
// short a name out of velstrand::py until a file asks for it with the using declaration. The
// parameter macros are already undefined at this point, which does no harm because the rows were
// expanded above.
inline constexpr auto& T = kVelstrandMethods;
}  // namespace velstrand_table

}  // namespace velstrand::py
