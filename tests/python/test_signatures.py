"""Every registered method publishes the text signature of its table row, in
table order; rows whose body has not landed yet are simply absent."""
import inspect

import pytest

import velstrand

S = "*, max_violations=1, chunk_size=4096, scan_limit=None"
C = "*, max_violations=100, chunk_size=4096, scan_limit=None"
G = 'direction="outgoing", edge_label_filter=None'
GQL = (
    'query, params=None, *, mode="auto", allow_full_scan=False, max_rows=None, cursor=None, '
    "max_cursor_bytes=None, max_mutation_rows=None, max_mutation_ops=None, "
    "max_pipeline_rows=None, max_groups=None, max_collect_items=None, max_union_branches=None, "
    "max_subquery_invocations=None, max_subquery_depth=None, max_shortest_path_pairs=None, "
    "max_intermediate_bindings=None, max_frontier=None, max_path_hops=None, "
    "max_paths_per_start=None, max_order_materialization=None, max_skip=None, "
    "max_query_bytes=None, max_param_bytes=None, max_ast_depth=None, max_literal_items=None, "
    "include_plan=False, profile=False, compact_rows=False, include_vectors=False"
)

VELSTRAND = [
    ("open", "path, **kwargs"), ("close", "force=False"), ("__enter__", ""),
    ("__exit__", "_exc_type=None, _exc_val=None, _exc_tb=None"), ("stats", ""), ("scrub", ""),
    ("ensure_node_label", "label"), ("ensure_edge_label", "label"),
    ("get_node_label_id", "label"), ("get_edge_label_id", "label"),
    ("get_node_label", "label_id"), ("get_edge_label", "label_id"),
    ("list_node_labels", ""), ("list_edge_labels", ""),
    ("set_node_schema", "label, schema, " + S), ("check_node_schema", "label, schema, " + C),
    ("drop_node_schema", "label"), ("get_node_schema", "label"), ("list_node_schemas", ""),
    ("set_edge_schema", "label, schema, " + S), ("check_edge_schema", "label, schema, " + C),
    ("drop_edge_schema", "label"), ("get_edge_schema", "label"), ("list_edge_schemas", ""),
    ("set_graph_schema", "schema, " + S), ("alter_graph_schema", "operations, " + S),
    ("check_graph_schema_set", "schema, " + C), ("check_graph_schema_add", "schema, " + C),
    ("drop_graph_schema", ""),
    ("upsert_node", "labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None"),
    ("add_node_label", "node_id, label"), ("remove_node_label", "node_id, label"),
    ("upsert_edge", "from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None"),
    ("get_node", "id"), ("get_edge", "id"), ("get_node_by_key", "label, key"),
    ("get_edge_by_triple", "from_id, to_id, label"), ("delete_node", "id"), ("delete_edge", "id"),
    ("invalidate_edge", "id, valid_to"), ("batch_upsert_nodes", "nodes"),
    ("batch_upsert_edges", "edges"), ("get_nodes", "ids"), ("get_nodes_by_keys", "keys"),
    ("get_edges", "ids"), ("graph_patch", "patch"), ("begin_write_txn", ""),
    ("find_nodes", "label, prop_key, prop_value"), ("query_node_ids", "request"),
    ("query_nodes", "request"), ("query_edge_ids", "request"), ("query_edges", "request"),
    ("query_pattern", "_request"), ("explain_node_query", "request"),
    ("explain_edge_query", "request"), ("explain_pattern_query", "_request"),
    ("query_graph_rows", "request"), ("explain_graph_rows", "request"),
    ("query_graph_pipeline", "request"), ("explain_graph_pipeline", "request"),
    ("execute_gql", GQL), ("explain_gql", GQL),
    ("ensure_node_property_index", "label, spec"), ("drop_node_property_index", "label, spec"),
    ("list_node_property_indexes", ""), ("ensure_edge_property_index", "label, spec"),
    ("drop_edge_property_index", "label, spec"), ("list_edge_property_indexes", ""),
    ("nodes_by_labels", "labels"), ("get_nodes_by_labels", "labels"), ("edges_by_label", "label"),
    ("get_edges_by_label", "label"), ("count_nodes_by_labels", "labels"),
    ("count_edges_by_label", "label"), ("find_nodes_by_time_range", "label, from_ms, to_ms"),
    ("find_nodes_range", "label, prop_key, lower=None, upper=None"),
    ("neighbors", f"node_id, *, {G}, limit=None, at_epoch=None, decay_lambda=None"),
    ("traverse", f"start, max_depth, *, min_depth=1, {G}, emit_node_label_filter=None, "
                 "at_epoch=None, decay_lambda=None, limit=None, cursor=None"),
    ("top_k_neighbors", f'node_id, k, *, {G}, scoring="weight", at_epoch=None, decay_lambda=None'),
    ("extract_subgraph", f"start_node_id, max_depth, *, {G}, node_label_filter=None, at_epoch=None"),
    ("neighbors_batch", f"node_ids, *, {G}, at_epoch=None, decay_lambda=None"),
    ("degree", f"node_id, *, {G}, at_epoch=None"),
    ("sum_edge_weights", f"node_id, *, {G}, at_epoch=None"),
    ("avg_edge_weight", f"node_id, *, {G}, at_epoch=None"),
    ("degrees", f"node_ids, *, {G}, at_epoch=None"),
    ("shortest_path", f"from_id, to_id, *, {G}, weight_field=None, at_epoch=None, max_depth=None, max_cost=None"),
    ("is_connected", f"from_id, to_id, *, {G}, at_epoch=None, max_depth=None"),
    ("all_shortest_paths", f"from_id, to_id, *, {G}, weight_field=None, at_epoch=None, "
                           "max_depth=None, max_cost=None, max_paths=None"),
    ("batch_upsert_nodes_binary", "buffer"), ("batch_upsert_edges_binary", "buffer"),
    ("prune", "*, max_age_ms=None, max_weight=None, label=None"),
    ("set_prune_policy", "name, *, max_age_ms=None, max_weight=None, label=None"),
    ("remove_prune_policy", "name"), ("list_prune_policies", ""), ("sync", ""), ("flush", ""),
    ("ingest_mode", ""), ("end_ingest", ""), ("compact", ""), ("compact_with_progress", "callback"),
    ("nodes_by_labels_paged", "labels, *, limit=None, after=None"),
    ("edges_by_label_paged", "label, *, limit=None, after=None"),
    ("get_nodes_by_labels_paged", "labels, *, limit=None, after=None"),
    ("get_edges_by_label_paged", "label, *, limit=None, after=None"),
    ("find_nodes_paged", "label, prop_key, prop_value, *, limit=None, after=None"),
    ("find_nodes_by_time_range_paged", "label, from_ms, to_ms, *, limit=None, after=None"),
    ("find_nodes_range_paged", "label, prop_key, lower=None, upper=None, *, limit=None, after=None"),
    ("neighbors_paged", f"node_id, *, {G}, limit=None, after=None, at_epoch=None, decay_lambda=None"),
    ("personalized_pagerank", "seed_node_ids, *, algorithm=None, damping_factor=None, "
                              "max_iterations=None, epsilon=None, approx_residual_tolerance=None, "
                              "edge_label_filter=None, max_results=None"),
    ("export_adjacency", "*, node_label_filter=None, edge_label_filter=None, include_weights=True"),
    ("connected_components", "*, edge_label_filter=None, node_label_filter=None, at_epoch=None"),
    ("component_of", "node_id, *, edge_label_filter=None, node_label_filter=None, at_epoch=None"),
    ("vector_search", "mode, k, *, dense_query=None, sparse_query=None, label_filter=None, "
                      "ef_search=None, scope_start_node_id=None, scope_max_depth=None, "
                      "scope_direction=None, scope_edge_label_filter=None, scope_at_epoch=None, "
                      "dense_weight=None, sparse_weight=None, fusion_mode=None"),
]

WRITE_TXN = [
    ("upsert_node", "labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None"),
    ("upsert_node_as", "alias, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None"),
    ("add_node_label", "target, label"), ("remove_node_label", "target, label"),
    ("upsert_edge", "from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, valid_to=None"),
    ("upsert_edge_as", "alias, from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, valid_to=None"),
    ("delete_node", "target"), ("delete_edge", "target"), ("invalidate_edge", "target, valid_to"),
    ("stage", "operations"), ("get_node", "target"), ("get_edge", "target"),
    ("get_node_by_key", "label, key"), ("get_edge_by_triple", "from_ref, to_ref, label"),
    ("commit", ""), ("rollback", ""),
]

DOC_TEXT = {
    "neighbors_batch": "Batch neighbor query: fetch neighbors for multiple nodes in one call.\n"
                       "Returns dict[int, list[NeighborEntry]] mapping each queried node_id to its neighbors.",
    "component_of": "Returns the sorted list of node IDs in the same weakly connected\n"
                    "component as the given node. Returns an empty list if the node\n"
                    "doesn't exist, is deleted, or is hidden by prune policy.",
}


def expected_sig(name, params, static=False):
    if static:
        return f"({params})"
    return f"($self, {params})" if params else "($self)"


def registered(cls, table):
    return [(name, params) for name, params in table if name in cls.__dict__]


@pytest.mark.parametrize("cls,table", [(velstrand.Velstrand, VELSTRAND),
                                       (velstrand.WriteTxn, WRITE_TXN)])
def test_registered_methods_match_the_table(cls, table):
    assert len(VELSTRAND) == 113 and len(WRITE_TXN) == 16
    present = registered(cls, table)
    assert present, "no method registered"
    for name, params in present:
        method = getattr(cls, name)
        assert method.__text_signature__ == expected_sig(name, params, name == "open"), name
        if name in DOC_TEXT:
            assert method.__doc__ == DOC_TEXT[name]
    # Registration keeps the table's order.
    names = [n for n in cls.__dict__ if n in dict(table)]
    assert names == [n for n, _ in present]


def test_write_txn_has_every_method():
    assert [n for n, _ in registered(velstrand.WriteTxn, WRITE_TXN)] == [n for n, _ in WRITE_TXN]


def test_calling_conventions():
    V = velstrand.Velstrand
    assert isinstance(V.__dict__["open"], staticmethod)
    assert str(inspect.signature(V.open)) == "(path, **kwargs)"
    with pytest.raises(TypeError):
        V.close(1)  # an instance is required
    with pytest.raises(TypeError, match="at most 2 positional"):
        velstrand.TraversalCursor(1, 2, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        velstrand.TraversalCursor(1, 2, x=3)
    with pytest.raises(TypeError, match="multiple values for argument 'depth'"):
        velstrand.TraversalCursor(1, 2, depth=3)
    with pytest.raises(TypeError, match="missing required argument 'last_node_id'"):
        velstrand.TraversalCursor(1)


class OddTypeError(TypeError):
    def __init__(self, a, b):
        super().__init__(a, b)


class BadIndex:
    def __index__(self):
        raise OddTypeError("odd", 2)


@pytest.mark.parametrize("args,exc,name,cause", [
    (("x", 1), TypeError, "depth", TypeError),
    ((-1, 1), OverflowError, "depth", OverflowError),
    ((1, 2.5), TypeError, "last_node_id", TypeError),
    # A TypeError subclass that cannot be built from one message still
    # becomes the argument's TypeError, with the original as its cause.
    ((BadIndex(), 1), TypeError, "depth", OddTypeError),
])
def test_conversion_errors_name_the_argument_and_keep_the_cause(args, exc, name, cause):
    with pytest.raises(exc) as e:
        velstrand.TraversalCursor(*args)
    assert type(e.value) is exc
    assert str(e.value).startswith(f"argument '{name}': ")
    assert type(e.value.__cause__) is cause
