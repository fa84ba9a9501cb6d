// The method table of the database class Velstrand: every method in table
// order with its declared parameters (the text signature without "$self")
// and its calling convention. A method is registered once its body is bound
// (velstrand_class.cc collects the bindings); rows without a body keep their
// place so that the order of the registered methods never changes.
// The type stubs (velstrand-stubs/__init__.pyi) must follow: binding a body
// adds the method's line there, in table order, with this row's parameters
// (tests/python/test_stubs.py fails until it does).
#pragma once

#include <array>

#include "binder/method_table.h"

namespace velstrand::py {

inline constexpr const char kNeighborsBatchDoc[] =
    "Batch neighbor query: fetch neighbors for multiple nodes in one call.\n"
    "Returns dict[int, list[NeighborEntry]] mapping each queried node_id to its neighbors.";
inline constexpr const char kNodesBinaryDoc[] =
    "Batch upsert nodes from a packed binary buffer.\n"
    "\n"
    "Binary format (little-endian):\n"
    "  [magic: \"VLNB\"][version: u16 = 2][count: u32]\n"
    "  per node:\n"
    "    [label_count: u8] repeated labels: [label_len: u16][label: utf8]\n"
    "    [weight: f32][key_len: u16][key: utf8][props_len: u32][props: json utf8]";
inline constexpr const char kEdgesBinaryDoc[] =
    "Batch upsert edges from a packed binary buffer.\n"
    "\n"
    "Binary format (little-endian):\n"
    "  [count: u32]\n"
    "  per edge:\n"
    "    [from: u64][to: u64][label_len: u16][label: utf8][weight: f32]\n"
    "    [valid_from: i64][valid_to: i64][props_len: u32][props: json utf8]";
inline constexpr const char kConnectedComponentsDoc[] =
    "Weakly connected components over the visible graph.\n"
    "\n"
    "Returns a dict mapping each visible node ID to its component ID\n"
    "(the minimum node ID in that component). WCC treats all edges as\n"
    "undirected. Isolated nodes become singleton components.";
inline constexpr const char kComponentOfDoc[] =
    "Returns the sorted list of node IDs in the same weakly connected\n"
    "component as the given node. Returns an empty list if the node\n"
    "doesn't exist, is deleted, or is hidden by prune policy.";

#define VS_SCHEMA_SET_PARAMS "*, max_violations=1, chunk_size=4096, scan_limit=None"
#define VS_SCHEMA_CHECK_PARAMS "*, max_violations=100, chunk_size=4096, scan_limit=None"
#define VS_GQL_PARAMS                                                                           \
  "query, params=None, *, mode=\"auto\", allow_full_scan=False, max_rows=None, cursor=None, "   \
  "max_cursor_bytes=None, max_mutation_rows=None, max_mutation_ops=None, "                      \
  "max_pipeline_rows=None, max_groups=None, max_collect_items=None, max_union_branches=None, "  \
  "max_subquery_invocations=None, max_subquery_depth=None, max_shortest_path_pairs=None, "      \
  "max_intermediate_bindings=None, max_frontier=None, max_path_hops=None, "                     \
  "max_paths_per_start=None, max_order_materialization=None, max_skip=None, "                   \
  "max_query_bytes=None, max_param_bytes=None, max_ast_depth=None, max_literal_items=None, "    \
  "include_plan=False, profile=False, compact_rows=False, include_vectors=False"
#define VS_GRAPH_READ "direction=\"outgoing\", edge_label_filter=None"

inline constexpr std::array<MethodSig, 113> kVelstrandMethods{{
    {"open", "path, **kwargs", "", kStaticVarKw},
    {"close", "force=False", "", kFastKw},
    {"__enter__", "", "", kNoArgs},
    {"__exit__", "_exc_type=None, _exc_val=None, _exc_tb=None", "", kFastKw},
    {"stats", "", "", kNoArgs},
    {"scrub", "", "", kNoArgs},
    {"ensure_node_label", "label", "", kFastKw},
    {"ensure_edge_label", "label", "", kFastKw},
    {"get_node_label_id", "label", "", kFastKw},
    {"get_edge_label_id", "label", "", kFastKw},
    {"get_node_label", "label_id", "", kFastKw},
    {"get_edge_label", "label_id", "", kFastKw},
    {"list_node_labels", "", "", kNoArgs},
    {"list_edge_labels", "", "", kNoArgs},
    {"set_node_schema", "label, schema, " VS_SCHEMA_SET_PARAMS, "", kFastKw},
    {"check_node_schema", "label, schema, " VS_SCHEMA_CHECK_PARAMS, "", kFastKw},
    {"drop_node_schema", "label", "", kFastKw},
    {"get_node_schema", "label", "", kFastKw},
    {"list_node_schemas", "", "", kNoArgs},
    {"set_edge_schema", "label, schema, " VS_SCHEMA_SET_PARAMS, "", kFastKw},
    {"check_edge_schema", "label, schema, " VS_SCHEMA_CHECK_PARAMS, "", kFastKw},
    {"drop_edge_schema", "label", "", kFastKw},
    {"get_edge_schema", "label", "", kFastKw},
    {"list_edge_schemas", "", "", kNoArgs},
    {"set_graph_schema", "schema, " VS_SCHEMA_SET_PARAMS, "", kFastKw},
    {"alter_graph_schema", "operations, " VS_SCHEMA_SET_PARAMS, "", kFastKw},
    {"check_graph_schema_set", "schema, " VS_SCHEMA_CHECK_PARAMS, "", kFastKw},
    {"check_graph_schema_add", "schema, " VS_SCHEMA_CHECK_PARAMS, "", kFastKw},
    {"drop_graph_schema", "", "", kNoArgs},
    {"upsert_node",
     "labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None", "",
     kFastKw},
    {"add_node_label", "node_id, label", "", kFastKw},
    {"remove_node_label", "node_id, label", "", kFastKw},
    {"upsert_edge",
     "from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None", "",
     kFastKw},
    {"get_node", "id", "", kFastKw},
    {"get_edge", "id", "", kFastKw},
    {"get_node_by_key", "label, key", "", kFastKw},
    {"get_edge_by_triple", "from_id, to_id, label", "", kFastKw},
    {"delete_node", "id", "", kFastKw},
    {"delete_edge", "id", "", kFastKw},
    {"invalidate_edge", "id, valid_to", "", kFastKw},
    {"batch_upsert_nodes", "nodes", "", kFastKw},
    {"batch_upsert_edges", "edges", "", kFastKw},
    {"get_nodes", "ids", "", kFastKw},
    {"get_nodes_by_keys", "keys", "", kFastKw},
    {"get_edges", "ids", "", kFastKw},
    {"graph_patch", "patch", "", kFastKw},
    {"begin_write_txn", "", "", kNoArgs},
    {"find_nodes", "label, prop_key, prop_value", "", kFastKw},
    {"query_node_ids", "request", "", kFastKw},
    {"query_nodes", "request", "", kFastKw},
    {"query_edge_ids", "request", "", kFastKw},
    {"query_edges", "request", "", kFastKw},
    {"query_pattern", "_request", "", kFastKw},
    {"explain_node_query", "request", "", kFastKw},
    {"explain_edge_query", "request", "", kFastKw},
    {"explain_pattern_query", "_request", "", kFastKw},
    {"query_graph_rows", "request", "", kFastKw},
    {"explain_graph_rows", "request", "", kFastKw},
    {"query_graph_pipeline", "request", "", kFastKw},
    {"explain_graph_pipeline", "request", "", kFastKw},
    {"execute_gql", VS_GQL_PARAMS, "", kFastKw},
    {"explain_gql", VS_GQL_PARAMS, "", kFastKw},
    {"ensure_node_property_index", "label, spec", "", kFastKw},
    {"drop_node_property_index", "label, spec", "", kFastKw},
    {"list_node_property_indexes", "", "", kNoArgs},
    {"ensure_edge_property_index", "label, spec", "", kFastKw},
    {"drop_edge_property_index", "label, spec", "", kFastKw},
    {"list_edge_property_indexes", "", "", kNoArgs},
    {"nodes_by_labels", "labels", "", kFastKw},
    {"get_nodes_by_labels", "labels", "", kFastKw},
    {"edges_by_label", "label", "", kFastKw},
    {"get_edges_by_label", "label", "", kFastKw},
    {"count_nodes_by_labels", "labels", "", kFastKw},
    {"count_edges_by_label", "label", "", kFastKw},
    {"find_nodes_by_time_range", "label, from_ms, to_ms", "", kFastKw},
    {"find_nodes_range", "label, prop_key, lower=None, upper=None", "", kFastKw},
    {"neighbors",
     "node_id, *, " VS_GRAPH_READ ", limit=None, at_epoch=None, decay_lambda=None", "", kFastKw},
    {"traverse",
     "start, max_depth, *, min_depth=1, " VS_GRAPH_READ
     ", emit_node_label_filter=None, at_epoch=None, decay_lambda=None, limit=None, cursor=None",
     "", kFastKw},
    {"top_k_neighbors",
     "node_id, k, *, " VS_GRAPH_READ ", scoring=\"weight\", at_epoch=None, decay_lambda=None", "",
     kFastKw},
    {"extract_subgraph",
     "start_node_id, max_depth, *, " VS_GRAPH_READ ", node_label_filter=None, at_epoch=None", "",
     kFastKw},
    {"neighbors_batch", "node_ids, *, " VS_GRAPH_READ ", at_epoch=None, decay_lambda=None",
     kNeighborsBatchDoc, kFastKw},
    {"degree", "node_id, *, " VS_GRAPH_READ ", at_epoch=None", "", kFastKw},
    {"sum_edge_weights", "node_id, *, " VS_GRAPH_READ ", at_epoch=None", "", kFastKw},
    {"avg_edge_weight", "node_id, *, " VS_GRAPH_READ ", at_epoch=None", "", kFastKw},
    {"degrees", "node_ids, *, " VS_GRAPH_READ ", at_epoch=None", "", kFastKw},
    {"shortest_path",
     "from_id, to_id, *, " VS_GRAPH_READ
     ", weight_field=None, at_epoch=None, max_depth=None, max_cost=None",
     "", kFastKw},
    {"is_connected", "from_id, to_id, *, " VS_GRAPH_READ ", at_epoch=None, max_depth=None", "",
     kFastKw},
    {"all_shortest_paths",
     "from_id, to_id, *, " VS_GRAPH_READ
     ", weight_field=None, at_epoch=None, max_depth=None, max_cost=None, max_paths=None",
     "", kFastKw},
    {"batch_upsert_nodes_binary", "buffer", kNodesBinaryDoc, kFastKw},
    {"batch_upsert_edges_binary", "buffer", kEdgesBinaryDoc, kFastKw},
    {"prune", "*, max_age_ms=None, max_weight=None, label=None", "", kFastKw},
    {"set_prune_policy", "name, *, max_age_ms=None, max_weight=None, label=None", "", kFastKw},
    {"remove_prune_policy", "name", "", kFastKw},
    {"list_prune_policies", "", "", kNoArgs},
    {"sync", "", "", kNoArgs},
    {"flush", "", "", kNoArgs},
    {"ingest_mode", "", "", kNoArgs},
    {"end_ingest", "", "", kNoArgs},
    {"compact", "", "", kNoArgs},
    {"compact_with_progress", "callback", "", kFastKw},
    {"nodes_by_labels_paged", "labels, *, limit=None, after=None", "", kFastKw},
    {"edges_by_label_paged", "label, *, limit=None, after=None", "", kFastKw},
    {"get_nodes_by_labels_paged", "labels, *, limit=None, after=None", "", kFastKw},
    {"get_edges_by_label_paged", "label, *, limit=None, after=None", "", kFastKw},
    {"find_nodes_paged", "label, prop_key, prop_value, *, limit=None, after=None", "", kFastKw},
    {"find_nodes_by_time_range_paged", "label, from_ms, to_ms, *, limit=None, after=None", "",
     kFastKw},
    {"find_nodes_range_paged", "label, prop_key, lower=None, upper=None, *, limit=None, after=None",
     "", kFastKw},
    {"neighbors_paged",
     "node_id, *, " VS_GRAPH_READ
     ", limit=None, after=None, at_epoch=None, decay_lambda=None",
     "", kFastKw},
    {"personalized_pagerank",
     "seed_node_ids, *, algorithm=None, damping_factor=None, max_iterations=None, epsilon=None, "
     "approx_residual_tolerance=None, edge_label_filter=None, max_results=None",
     "", kFastKw},
    {"export_adjacency", "*, node_label_filter=None, edge_label_filter=None, include_weights=True",
     "", kFastKw},
    {"connected_components", "*, edge_label_filter=None, node_label_filter=None, at_epoch=None",
     kConnectedComponentsDoc, kFastKw},
    {"component_of", "node_id, *, edge_label_filter=None, node_label_filter=None, at_epoch=None",
     kComponentOfDoc, kFastKw},
    {"vector_search",
     "mode, k, *, dense_query=None, sparse_query=None, label_filter=None, ef_search=None, "
     "scope_start_node_id=None, scope_max_depth=None, scope_direction=None, "
     "scope_edge_label_filter=None, scope_at_epoch=None, dense_weight=None, sparse_weight=None, "
     "fusion_mode=None",
     "", kFastKw},
}};

#undef VS_SCHEMA_SET_PARAMS
#undef VS_SCHEMA_CHECK_PARAMS
#undef VS_GQL_PARAMS
#undef VS_GRAPH_READ

}  // namespace velstrand::py
