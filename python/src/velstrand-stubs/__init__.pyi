# Type information for the extension module velstrand.
#
# This file follows the module's registration tables and states exactly what
# the module registers today, no more: the members of __all__ in their order,
# each class's methods in the order of its method table
# (classes/database/velstrand_methods.h, classes/transaction/write_txn.h)
# with the parameters of the table row (names, kinds and defaults), and each
# result class's attributes (the getter tables under classes/). A
# method whose body is not bound yet is absent here as it is at run time.
#
# The docstrings here are the module's doc texts (functions, classes,
# methods and attributes): scripts/gen_doc_texts.py turns them into
# python/src/classes/doc_texts.h, which the method tables and the class
# registry compile in, so help() shows what an editor shows.
#
# Adding a method: its table row gets a body, and its line goes here at the
# same place in table order, parameters spelled as in the row, with a
# docstring (one line of what it does; Args, Returns, Raises), e.g.
#     def compact(self) -> CompactionStats | None:
#         """Merge every segment into one. ..."""
# then run scripts/gen_doc_texts.py. tests/python/test_stubs.py compares this
# file with the built module and fails on any difference; stubtest
# (python -m mypy.stubtest velstrand) must report nothing.

from collections.abc import Callable, Sequence  # Callable: the progress callback of compact_with_progress
from typing import Any, ClassVar, Literal, NoReturn, Protocol, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Required, TypedDict, Unpack

__all__ = [
    "scrub_path",
    "Velstrand",
    "WriteTxn",
    "DbStats",
    "NodeView",
    "EdgeView",
    "PatchResult",
    "TxnCommitResult",
    "NeighborEntry",
    "TraversalHit",
    "VectorHit",
    "NodeLabelInfo",
    "EdgeLabelInfo",
    "NodePropertyIndexInfo",
    "EdgePropertyIndexInfo",
    "NodeSchemaInfo",
    "EdgeSchemaInfo",
    "SchemaValidationReport",
    "GraphSchemaValidationReportEntry",
    "GraphSchemaCheckReport",
    "GraphSchemaDropTargetResult",
    "GraphSchemaPublishResult",
    "SchemaViolation",
    "PropertyRangeBound",
    "PropertyRangeCursor",
    "TraversalCursor",
    "ShortestPath",
    "Subgraph",
    "PruneResult",
    "NamedPrunePolicy",
    "SegmentInfo",
    "CompactionStats",
    "CompactionProgress",
    "IdPageResult",
    "NodePageResult",
    "EdgePageResult",
    "NeighborPageResult",
    "PropertyRangePageResult",
    "TraversalPageResult",
    "PprApproxMeta",
    "PprResult",
    "ExportEdge",
    "AdjacencyExport",
    "IdArray",
    "IdArrayIter",
    "ScrubReport",
    "SegmentScrubResult",
    "ComponentScrubFinding",
    "DatabaseScrubReport",
    "ManifestScrubSummary",
    "DatabaseScrubFinding",
    "WalScrubResult",
    "OrphanSegmentScrubResult",
    "VelstrandError",
]

# --- argument shapes (names for the stub's own use, not module members) ---

# One label name or a sequence of them.
_Labels = str | Sequence[str]
# A property map: str keys; values are None, bool, int, float, str, bytes,
# lists and dicts of those.
_Props = dict[str, Any]
# A dense vector: floats, or a one-dimensional float32, float64 or integer
# array (integers are stored as the nearest float32).
_DenseVector = Sequence[float] | npt.NDArray[np.float32] | npt.NDArray[np.float64] | npt.NDArray[np.integer[Any]]
_SparseVector = Sequence[tuple[int, float]]
# A range bound or cursor value: an int or a finite float.
_RangeValue = int | float
_RangeDomain = Literal["int", "uint", "float"]

class _OpenOptions(TypedDict, total=False):
    create_if_missing: bool
    edge_uniqueness: bool
    memtable_flush_threshold: int
    compact_after_n_flushes: int
    wal_sync_mode: Literal["immediate", "group_commit"]
    group_commit_interval_ms: int
    memtable_hard_cap_bytes: int
    max_immutable_memtables: int
    dense_vector_dimension: int
    dense_vector_metric: Literal["cosine", "euclidean", "dot_product"]

# Write inputs: node and edge dicts of the batches and graph patches, key
# lookups, and the references and operations of a write transaction.
_LabelList = list[str] | tuple[str, ...]

class _NodeInput(TypedDict, total=False):
    labels: Required[_LabelList]
    key: Required[str]
    props: _Props | None
    weight: float
    dense_vector: _DenseVector | None
    sparse_vector: _SparseVector | None

class _EdgeInput(TypedDict, total=False):
    from_id: Required[int]
    to_id: Required[int]
    label: Required[str]
    props: _Props | None
    weight: float
    valid_from: int | None
    valid_to: int | None

class _EdgeInvalidation(TypedDict):
    edge_id: int
    valid_to: int

class _GraphPatch(TypedDict, total=False):
    upsert_nodes: list[_NodeInput]
    upsert_edges: list[_EdgeInput]
    invalidate_edges: list[_EdgeInvalidation]
    delete_node_ids: Sequence[int]
    delete_edge_ids: Sequence[int]

class _NodeKeyRef(TypedDict):
    labels: _LabelList
    key: str

class _IdRef(TypedDict):
    id: int

class _LocalRef(TypedDict):
    local: str

_NodeRef = _IdRef | _NodeKeyRef | _LocalRef

_TripleRef = TypedDict("_TripleRef", {"from": _NodeRef, "to": _NodeRef, "label": str})

_EdgeRef = _IdRef | _TripleRef | _LocalRef

class _UpsertNodeOp(TypedDict, total=False):
    op: Required[Literal["upsert_node"]]
    alias: str
    labels: Required[_LabelList]
    key: Required[str]
    props: _Props | None
    weight: float
    dense_vector: _DenseVector | None
    sparse_vector: _SparseVector | None

_UpsertEdgeOp = TypedDict("_UpsertEdgeOp", {
    "op": Required[Literal["upsert_edge"]],
    "alias": str,
    "from": Required[_NodeRef],
    "to": Required[_NodeRef],
    "label": Required[str],
    "props": _Props | None,
    "weight": float,
    "valid_from": int | None,
    "valid_to": int | None,
}, total=False)

class _DeleteNodeOp(TypedDict):
    op: Literal["delete_node"]
    target: _NodeRef

class _DeleteEdgeOp(TypedDict):
    op: Literal["delete_edge"]
    target: _EdgeRef

class _InvalidateEdgeOp(TypedDict):
    op: Literal["invalidate_edge"]
    target: _EdgeRef
    valid_to: int

_TxnOp = _UpsertNodeOp | _UpsertEdgeOp | _DeleteNodeOp | _DeleteEdgeOp | _InvalidateEdgeOp

# --- request dicts (the keys and values the request readers accept) ---

class _RequestObject(Protocol):
    """An object that stands for a request dict."""
    def to_dict(self) -> dict[str, Any]: ...

_Direction = Literal["outgoing", "incoming", "both"]

class _LabelFilter(TypedDict, total=False):
    labels: Required[list[str]]
    mode: Literal["any", "all"]

class _I64Range(TypedDict, total=False):
    gt: int
    gte: int
    lt: int
    lte: int

class _F32Range(TypedDict, total=False):
    gt: float
    gte: float
    lt: float
    lte: float

# A property leaf: "property" and exactly one operator family (eq, in, the
# range bounds gt/gte/lt/lte, exists or missing).
_PropertyLeaf = TypedDict("_PropertyLeaf", {
    "property": Required[str],
    "eq": Any,
    "in": list[Any],
    "gt": Any,
    "gte": Any,
    "lt": Any,
    "lte": Any,
    "exists": Literal[True],
    "missing": Literal[True],
}, total=False)

_NodeAnd = TypedDict("_NodeAnd", {"and": list["_NodeFilter"]})
_NodeOr = TypedDict("_NodeOr", {"or": list["_NodeFilter"]})
_NodeNot = TypedDict("_NodeNot", {"not": "_NodeFilter"})

class _NodeUpdatedAt(TypedDict):
    updated_at: _I64Range

_NodeFilter = _NodeAnd | _NodeOr | _NodeNot | _PropertyLeaf | _NodeUpdatedAt

_EdgeAnd = TypedDict("_EdgeAnd", {"and": list["_EdgeFilter"]})
_EdgeOr = TypedDict("_EdgeOr", {"or": list["_EdgeFilter"]})
_EdgeNot = TypedDict("_EdgeNot", {"not": "_EdgeFilter"})

class _EdgeWeight(TypedDict):
    weight: _F32Range

class _EdgeUpdatedAt(TypedDict):
    updated_at: _I64Range

class _EdgeValidAt(TypedDict):
    valid_at: int

class _EdgeValidFrom(TypedDict):
    valid_from: _I64Range

class _EdgeValidTo(TypedDict):
    valid_to: _I64Range

_EdgeFilter = (_EdgeAnd | _EdgeOr | _EdgeNot | _PropertyLeaf | _EdgeWeight | _EdgeUpdatedAt
               | _EdgeValidAt | _EdgeValidFrom | _EdgeValidTo)

class _NodeQuery(TypedDict, total=False):
    label_filter: _LabelFilter
    ids: list[int]
    keys: list[str]
    filter: _NodeFilter
    limit: int | None
    after: int | None
    order_by: Literal["node_id_asc", "nodeIdAsc"]
    allow_full_scan: bool

class _EdgeQuery(TypedDict, total=False):
    label: str
    ids: list[int]
    from_ids: list[int]
    to_ids: list[int]
    endpoint_ids: list[int]
    filter: _EdgeFilter
    limit: int | None
    after: int | None
    allow_full_scan: bool

# Graph expressions: a literal, or a dict with exactly one discriminant.
class _AliasKey(TypedDict):
    alias: str
    key: str

class _NodeFieldRef(TypedDict):
    alias: str
    field: Literal["id", "labels", "key", "weight", "created_at", "updated_at"]

class _EdgeFieldRef(TypedDict):
    alias: str
    field: Literal["id", "from", "from_id", "to", "to_id", "label", "type", "weight", "created_at",
                   "updated_at", "valid_from", "valid_to"]

class _PathFieldRef(TypedDict):
    alias: str
    field: Literal["node_ids", "edge_ids", "length"]

class _ExprBytes(TypedDict):
    bytes: list[int]

class _ExprList(TypedDict):
    list: list[_Expr]

class _ExprMap(TypedDict):
    map: dict[str, _Expr]

class _ExprParam(TypedDict):
    param: str

class _ExprBinding(TypedDict):
    binding: str

class _ExprProperty(TypedDict):
    property: _AliasKey

class _ExprNodeField(TypedDict):
    node_field: _NodeFieldRef

class _ExprEdgeField(TypedDict):
    edge_field: _EdgeFieldRef

class _ExprPathField(TypedDict):
    path_field: _PathFieldRef

_FunctionName = Literal["id", "labels", "type", "length", "start_node", "end_node", "nodes",
                        "relationships", "coalesce", "to_string", "to_integer", "to_float", "abs",
                        "floor", "ceil", "round", "lower", "upper", "trim", "substring", "size",
                        "head", "last", "node_ids", "edge_ids"]

class _ExprFn(TypedDict):
    fn: _FunctionName
    args: list[_Expr]

class _AggregateSpec(TypedDict, total=False):
    function: Required[Literal["count", "sum", "avg", "min", "max", "collect"]]
    distinct: bool
    arg: _Expr

class _ExprAggregate(TypedDict):
    aggregate: _AggregateSpec

class _ExprExists(TypedDict):
    exists: _CallBody

_BinaryOp = Literal["or", "and", "=", "==", "eq", "!=", "<>", "neq", "<", "<=", ">", ">=", "in", "+",
                   "add", "-", "sub", "*", "mul", "/", "div", "starts_with", "ends_with",
                   "contains"]

class _ExprBinary(TypedDict):
    op: _BinaryOp
    left: _Expr
    right: _Expr

class _ExprUnary(TypedDict):
    op: Literal["not", "neg", "-"]
    expr: _Expr

class _CaseBranch(TypedDict):
    when: _Expr
    then: _Expr

_CaseSpec = TypedDict("_CaseSpec", {
    "branches": Required[list[_CaseBranch]],
    "operand": _Expr,
    "else": _Expr,
}, total=False)

class _ExprCase(TypedDict):
    case: _CaseSpec

class _ExprIsNull(TypedDict):
    is_null: _Expr

class _ExprIsNotNull(TypedDict):
    is_not_null: _Expr

_Expr = (None | bool | int | float | str | bytes | _ExprBytes | _ExprList | _ExprMap | _ExprParam
         | _ExprBinding | _ExprProperty | _ExprNodeField | _ExprEdgeField | _ExprPathField | _ExprFn
         | _ExprAggregate | _ExprExists | _ExprBinary | _ExprUnary | _ExprCase | _ExprIsNull
         | _ExprIsNotNull)

class _NodeKey(TypedDict):
    label: str
    key: str

class _NodePattern(TypedDict, total=False):
    alias: Required[str]
    label_filter: _LabelFilter
    ids: list[int]
    keys: list[str | _NodeKey]
    filter: _NodeFilter

_EdgePiece = TypedDict("_EdgePiece", {
    "kind": Required[Literal["edge"]],
    "alias": str,
    "direction": _Direction,
    "from": str,
    "from_alias": str,
    "to": str,
    "to_alias": str,
    "labels": list[str],
    "label_filter": list[str],
    "filter": _EdgeFilter,
}, total=False)

_VariableLengthPiece = TypedDict("_VariableLengthPiece", {
    "kind": Required[Literal["variable_length"]],
    "path_alias": str,
    "edge_alias": str,
    "direction": _Direction,
    "from": str,
    "from_alias": str,
    "to": str,
    "to_alias": str,
    "labels": list[str],
    "label_filter": list[str],
    "filter": _EdgeFilter,
    "min_hops": Required[int],
    "max_hops": Required[int],
}, total=False)

class _OptionalPiece(TypedDict, total=False):
    kind: Required[Literal["optional"]]
    pieces: Required[list[_Piece]]
    where: _Expr

_Piece = _EdgePiece | _VariableLengthPiece | _OptionalPiece

class _SelectedNode(TypedDict, total=False):
    id: bool
    labels: bool
    key: bool
    props: bool | Literal["all", "none"] | list[str]
    weight: bool
    created_at: bool
    updated_at: bool
    vectors: Literal["none", "dense", "sparse", "both", "all"]

_SelectedEdge = TypedDict("_SelectedEdge", {
    "from_id": bool,
    "from": bool,
    "to_id": bool,
    "to": bool,
    "id": bool,
    "label": bool,
    "props": bool | Literal["all", "none"] | list[str],
    "weight": bool,
    "created_at": bool,
    "updated_at": bool,
    "valid_from": bool,
    "valid_to": bool,
}, total=False)

class _SelectedPath(TypedDict, total=False):
    node_ids: bool
    edge_ids: bool
    nodes: _SelectedNode
    edges: _SelectedEdge

class _Selected(TypedDict, total=False):
    node: _SelectedNode
    edge: _SelectedEdge
    path: _SelectedPath

_ElementDetail = Literal["id", "id_only", "compact", "element", "full"]

class _ProjectionElement(TypedDict):
    element: _ElementDetail

class _ProjectionSelected(TypedDict):
    selected: _Selected

_Projection = (Literal["auto", "element_id"] | _ElementDetail | _ProjectionElement
               | _ProjectionSelected)

_ReturnItem = TypedDict("_ReturnItem", {
    "expr": Required[_Expr],
    "as": str,
    "alias": str,
    "projection": _Projection,
}, total=False)

class _OrderItem(TypedDict, total=False):
    expr: Required[_Expr]
    direction: Literal["asc", "desc"]

class _OutputOptions(TypedDict, total=False):
    mode: Literal["ids", "elements", "projected"]
    compact_rows: bool
    include_vectors: bool

class _GraphRowOptions(TypedDict, total=False):
    allow_full_scan: bool
    max_intermediate_bindings: int
    max_frontier: int
    max_path_hops: int
    max_paths_per_start: int
    max_page_limit: int
    max_order_materialization: int
    max_cursor_bytes: int
    max_query_bytes: int
    include_plan: bool
    profile: bool

_GraphRowRequest = TypedDict("_GraphRowRequest", {
    "nodes": list[_NodePattern],
    "pieces": list[_Piece],
    "where": _Expr,
    "return": list[_ReturnItem],
    "order_by": list[_OrderItem],
    "skip": int,
    "limit": int,
    "cursor": str | None,
    "params": dict[str, Any],
    "at_epoch": int | None,
    "output": _OutputOptions,
    "options": _GraphRowOptions,
}, total=False)

class _PipelineOptions(TypedDict, total=False):
    allow_full_scan: bool
    max_rows: int
    max_pipeline_rows: int
    max_groups: int
    max_collect_items: int
    max_union_branches: int
    max_subquery_invocations: int
    max_subquery_depth: int
    max_shortest_path_pairs: int
    max_intermediate_bindings: int
    max_frontier: int
    max_path_hops: int
    max_paths_per_start: int
    max_order_materialization: int
    max_skip: int
    max_cursor_bytes: int
    max_query_bytes: int
    max_param_bytes: int
    max_ast_depth: int
    max_literal_items: int
    include_plan: bool
    profile: bool

class _MatchStage(TypedDict, total=False):
    kind: Required[Literal["match"]]
    nodes: list[_NodePattern]
    pieces: list[_Piece]
    optional: bool
    where: _Expr
    optional_candidate_where: _Expr

class _ProjectStage(TypedDict, total=False):
    kind: Required[Literal["project", "with", "return"]]
    project_kind: Literal["with", "return"]
    items: Literal["*", "star"] | list[_ReturnItem]
    distinct: bool
    where: _Expr
    order_by: list[_OrderItem]
    skip: _Expr
    limit: _Expr

_UnionStage = TypedDict("_UnionStage", {
    "kind": Required[Literal["union"]],
    "branches": Required[list["_PipelineRequest"]],
    "all": bool,
}, total=False)

class _CallBody(TypedDict, total=False):
    query: Required[_PipelineRequest]
    import_aliases: list[str]

class _CallStage(_CallBody, total=False):
    kind: Required[Literal["call"]]

class _EndpointAlias(TypedDict):
    alias: str

class _EndpointId(TypedDict):
    node_id: int

class _EndpointKey(TypedDict):
    node_key: _NodeKey

class _EndpointExpr(TypedDict):
    expr: _Expr

_Endpoint = str | int | _EndpointAlias | _EndpointId | _EndpointKey | _EndpointExpr

_ShortestPathStage = TypedDict("_ShortestPathStage", {
    "kind": Required[Literal["shortest_path", "shortestPath"]],
    "direction": _Direction,
    "mode": Literal["one", "all"],
    "max_cost": float,
    "optional": bool,
    "output_path_alias": Required[str],
    "from": Required[_Endpoint],
    "to": Required[_Endpoint],
    "edge_label_filter": list[str],
    "min_hops": Required[int],
    "max_hops": Required[int],
    "weight_field": str,
    "max_paths": int,
}, total=False)

_Stage = _MatchStage | _ProjectStage | _UnionStage | _CallStage | _ShortestPathStage

class _PipelineRequest(TypedDict, total=False):
    stages: Required[list[_Stage]]
    params: dict[str, Any]
    skip: int
    limit: int
    cursor: str | None
    at_epoch: int | None
    output: _OutputOptions
    options: _PipelineOptions

# Schemas.
class _SchemaBound(TypedDict, total=False):
    value: Required[Any]
    inclusive: bool

_SchemaValueType = Literal["bool", "int", "uint", "float", "number", "string", "bytes", "array",
                           "map"]

class _PropertyRule(TypedDict, total=False):
    required: bool
    nullable: bool
    types: list[_SchemaValueType]
    numeric_min: _SchemaBound
    numeric_max: _SchemaBound
    string_min_bytes: int
    string_max_bytes: int
    bytes_min_len: int
    bytes_max_len: int
    array_min_items: int
    array_max_items: int
    map_min_entries: int
    map_max_entries: int
    enum_values: list[Any]

class _LabelConstraints(TypedDict, total=False):
    all_of: list[str]
    any_of: list[str]
    none_of: list[str]

class _KeyRule(TypedDict, total=False):
    min_bytes: int
    max_bytes: int
    enum_values: list[str]

class _WeightRule(TypedDict, total=False):
    min: _SchemaBound
    max: _SchemaBound
    finite: bool

_Presence = Literal["optional", "required", "forbidden"]

class _DenseVectorRule(TypedDict, total=False):
    presence: _Presence
    dimension: int

class _SparseVectorRule(TypedDict, total=False):
    presence: _Presence
    min_entries: int
    max_entries: int
    max_dimension_id: int

class _NodeSchema(TypedDict, total=False):
    additional_properties: Literal["allow", "reject"]
    properties: dict[str, _PropertyRule]
    key: _KeyRule
    label_constraints: _LabelConstraints
    weight: _WeightRule
    dense_vector: _DenseVectorRule
    sparse_vector: _SparseVectorRule

class _ValidityRule(TypedDict, total=False):
    require_valid_from_before_valid_to: bool
    valid_from_min: int
    valid_from_max: int
    valid_to_min: int
    valid_to_max: int
    allow_open_ended_valid_to: bool

_EdgeSchema = TypedDict("_EdgeSchema", {
    "additional_properties": Literal["allow", "reject"],
    "properties": dict[str, _PropertyRule],
    "from": _LabelConstraints,
    "to": _LabelConstraints,
    "allow_self_loops": bool,
    "weight": _WeightRule,
    "validity": _ValidityRule,
}, total=False)

class _NodeSchemaEntry(TypedDict):
    label: str
    schema: _NodeSchema

class _EdgeSchemaEntry(TypedDict):
    label: str
    schema: _EdgeSchema

class _GraphSchema(TypedDict, total=False):
    node_schemas: list[_NodeSchemaEntry]
    edge_schemas: list[_EdgeSchemaEntry]

class _SetNodeSchemaOp(TypedDict):
    kind: Literal["set_node"]
    label: str
    schema: _NodeSchema

class _SetEdgeSchemaOp(TypedDict):
    kind: Literal["set_edge"]
    label: str
    schema: _EdgeSchema

class _DropSchemaOp(TypedDict):
    kind: Literal["drop_node", "drop_edge"]
    label: str

_SchemaOperation = _SetNodeSchemaOp | _SetEdgeSchemaOp | _DropSchemaOp

# Property index specs.
class _PropertyIndexField(TypedDict):
    source: Literal["property"]
    key: str

class _MetadataIndexField(TypedDict):
    source: Literal["metadata"]
    field: str

class _IndexSpec(TypedDict):
    kind: Literal["equality", "range"]
    fields: list[_PropertyIndexField | _MetadataIndexField]

def scrub_path(path: str, **kwargs: Any) -> DatabaseScrubReport:
    """Audit a database directory that is not open, without opening it.

    Args:
        path: the database directory.
        **kwargs: validate_wal (bool), include_orphan_segments (bool) and
            check_manifest_stability (bool); any other keyword is refused.

    Returns:
        A DatabaseScrubReport of the manifest, segments, WAL files and findings.

    Raises:
        ValueError: an unknown option.
        VelstrandError: the directory cannot be read.
    """

@final
class Velstrand:
    """An open database: one directory, used from any number of threads.

    Open it with Velstrand.open(path, **options); close it with close() or use it
    as a context manager. Every read sees the writes committed before it began.
    """
    @staticmethod
    def open(path: str, **kwargs: Unpack[_OpenOptions]) -> Velstrand:
        """Open the database in directory `path`, creating it when allowed.

        Args:
            path: the database directory.
            **kwargs: create_if_missing (bool, default True), edge_uniqueness (bool),
                memtable_flush_threshold (bytes), compact_after_n_flushes,
                wal_sync_mode ("immediate" or "group_commit"),
                group_commit_interval_ms, memtable_hard_cap_bytes,
                max_immutable_memtables, dense_vector_dimension and
                dense_vector_metric ("cosine", "euclidean" or "dot_product").

        Returns:
            The open Velstrand.

        Raises:
            ValueError: an unknown option, wal_sync_mode or dense_vector_metric.
            TypeError: an option of the wrong type (the message names it).
            OverflowError: an integer option out of range.
            VelstrandError: the directory is missing, locked, damaged or unreadable.
        """
    def close(self, force: bool = False) -> None:
        """Close the database: let running work finish, flush and release it.

        The final flush builds the dense-vector graph of the vectors still in
        memtables, which takes a while for many of them (see
        docs/maintenance.md).

        Args:
            force: close at once: cancel a running compaction and leave the
                memtables unflushed (the log keeps them for the next open,
                which replays them into memtables; their vectors are scanned
                exactly until a flush builds their graph).

        Returns:
            None. Every later call on this object raises VelstrandError;
            closing again does nothing.

        Raises:
            VelstrandError: the final flush, sync or manifest update failed.
        """
    def __enter__(self) -> Velstrand:
        """Enter a `with` block; returns the database itself."""
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> Literal[False]:
        """Leave a `with` block: close the database; exceptions propagate.

        Returns:
            False, so that an exception raised in the block is not suppressed.
        """
    def stats(self) -> DbStats:
        """Read the database's runtime counters.

        Returns:
            A DbStats: log bytes not yet flushed, segments, tombstones, memtables,
            pending flushes and WAL generations.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def scrub(self) -> ScrubReport:
        """Audit the payload digests of every segment of the open database.

        Returns:
            A ScrubReport with one SegmentScrubResult per segment.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def ensure_node_label(self, label: str) -> int:
        """Register a node label and return its id (the existing id if known).

        Args:
            label: the label name.

        Returns:
            The label's numeric id.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def ensure_edge_label(self, label: str) -> int:
        """Register an edge label and return its id (the existing id if known).

        Args:
            label: the label name.

        Returns:
            The label's numeric id.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_node_label_id(self, label: str) -> int | None:
        """Look up the numeric id of a node label.

        Args:
            label: the label name.

        Returns:
            The id, or None when the label was never registered.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edge_label_id(self, label: str) -> int | None:
        """Look up the numeric id of an edge label.

        Args:
            label: the label name.

        Returns:
            The id, or None when the label was never registered.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_node_label(self, label_id: int) -> str | None:
        """Look up the name of a node label id.

        Args:
            label_id: the numeric label id.

        Returns:
            The name, or None when no label has that id.

        Raises:
            OverflowError: a negative or too large id.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edge_label(self, label_id: int) -> str | None:
        """Look up the name of an edge label id.

        Args:
            label_id: the numeric label id.

        Returns:
            The name, or None when no label has that id.

        Raises:
            OverflowError: a negative or too large id.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_node_labels(self) -> list[NodeLabelInfo]:
        """List every registered node label.

        Returns:
            A list of NodeLabelInfo (name and id), in id order.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_edge_labels(self) -> list[EdgeLabelInfo]:
        """List every registered edge label.

        Returns:
            A list of EdgeLabelInfo (name and id), in id order.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def set_node_schema(self, label: str, schema: _NodeSchema, *, max_violations: int = 1, chunk_size: int = 4096, scan_limit: int | None = None) -> NodeSchemaInfo:
        """Publish the schema of a node label after checking the stored nodes against it.

        Args:
            label: the node label the schema applies to.
            schema: the schema dict (see docs/schemas.md for its keys).
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            The published NodeSchemaInfo.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: stored nodes violate the schema (the message lists
                them), or the engine reports an error.
        """
    def check_node_schema(self, label: str, schema: _NodeSchema, *, max_violations: int = 100, chunk_size: int = 4096, scan_limit: int | None = None) -> SchemaValidationReport:
        """Check the stored nodes of a label against a schema without publishing it.

        Args:
            label: the node label.
            schema: the schema dict.
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            A SchemaValidationReport.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def drop_node_schema(self, label: str) -> bool:
        """Remove the schema of a node label.

        Args:
            label: the node label.

        Returns:
            True when a schema was removed, False when the label had none.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_node_schema(self, label: str) -> NodeSchemaInfo | None:
        """Read the published schema of a node label.

        Args:
            label: the node label.

        Returns:
            The NodeSchemaInfo, or None when the label has no schema.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_node_schemas(self) -> list[NodeSchemaInfo]:
        """List every published node schema.

        Returns:
            A list of NodeSchemaInfo, ordered by label.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def set_edge_schema(self, label: str, schema: _EdgeSchema, *, max_violations: int = 1, chunk_size: int = 4096, scan_limit: int | None = None) -> EdgeSchemaInfo:
        """Publish the schema of an edge label after checking the stored edges against it.

        Args:
            label: the edge label the schema applies to.
            schema: the schema dict (see docs/schemas.md for its keys).
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            The published EdgeSchemaInfo.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: stored edges violate the schema (the message lists
                them), or the engine reports an error.
        """
    def check_edge_schema(self, label: str, schema: _EdgeSchema, *, max_violations: int = 100, chunk_size: int = 4096, scan_limit: int | None = None) -> SchemaValidationReport:
        """Check the stored edges of a label against a schema without publishing it.

        Args:
            label: the edge label.
            schema: the schema dict.
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            A SchemaValidationReport.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def drop_edge_schema(self, label: str) -> bool:
        """Remove the schema of an edge label.

        Args:
            label: the edge label.

        Returns:
            True when a schema was removed, False when the label had none.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edge_schema(self, label: str) -> EdgeSchemaInfo | None:
        """Read the published schema of an edge label.

        Args:
            label: the edge label.

        Returns:
            The EdgeSchemaInfo, or None when the label has no schema.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_edge_schemas(self) -> list[EdgeSchemaInfo]:
        """List every published edge schema.

        Returns:
            A list of EdgeSchemaInfo, ordered by label.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def set_graph_schema(self, schema: _GraphSchema, *, max_violations: int = 1, chunk_size: int = 4096, scan_limit: int | None = None) -> GraphSchemaPublishResult:
        """Replace every node and edge schema by a whole-graph schema, checked first.

        Args:
            schema: {"node_schemas": [{"label": ..., "schema": ...}, ...],
                "edge_schemas": [...]}; labels not named lose their schema.
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            A GraphSchemaPublishResult.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: stored data violates it, or the engine reports an error.
        """
    def alter_graph_schema(self, operations: list[_SchemaOperation] | tuple[_SchemaOperation, ...], *, max_violations: int = 1, chunk_size: int = 4096, scan_limit: int | None = None) -> GraphSchemaPublishResult:
        """Apply schema operations to several labels at once, checked first.

        Args:
            operations: a list of {"kind": "set_node" | "set_edge", "label": ...,
                "schema": ...}, or of {"kind": "drop_node" | "drop_edge", "label":
                ...}; one call does not mix sets and drops.
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            A GraphSchemaPublishResult.

        Raises:
            ValueError, TypeError: a malformed operation.
            VelstrandError: stored data violates it, or the engine reports an error.
        """
    def check_graph_schema_set(self, schema: _GraphSchema, *, max_violations: int = 100, chunk_size: int = 4096, scan_limit: int | None = None) -> GraphSchemaCheckReport:
        """Check stored data against a whole-graph schema as set_graph_schema would, publishing nothing.

        Args:
            schema: the whole-graph schema dict.
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            A GraphSchemaCheckReport.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def check_graph_schema_add(self, schema: _GraphSchema, *, max_violations: int = 100, chunk_size: int = 4096, scan_limit: int | None = None) -> GraphSchemaCheckReport:
        """Check stored data against schemas added to the current ones, publishing nothing.

        Args:
            schema: the whole-graph schema dict of the labels to add.
            max_violations: violations to collect before the check stops.
            chunk_size: records checked per step.
            scan_limit: stop the check after this many records (None: all).

        Returns:
            A GraphSchemaCheckReport.

        Raises:
            ValueError, TypeError: a malformed schema.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def drop_graph_schema(self) -> GraphSchemaPublishResult:
        """Remove every node and edge schema.

        Returns:
            A GraphSchemaPublishResult naming what was dropped.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def upsert_node(self, labels: _Labels, key: str, *, props: _Props | None = None, weight: float = 1.0, dense_vector: _DenseVector | None = None, sparse_vector: _SparseVector | None = None) -> int:
        """Insert a node, or replace the node with the same label and key.

        Args:
            labels: one label or a sequence of labels.
            key: the node's key, unique within each of its labels.
            props: the property map (str keys; None, bool, int, float, str, bytes,
                lists and dicts of those).
            weight: a finite float.
            dense_vector: a sequence of floats of the database's dimension.
            sparse_vector: a sequence of (dimension id, value) pairs.

        Returns:
            The node id (the existing id when the key is already there).

        Raises:
            TypeError, ValueError: a bad argument (non-finite weight, bad vector).
            VelstrandError: a schema refuses the node, or the engine reports an error.
        """
    def add_node_label(self, node_id: int, label: str) -> bool:
        """Add a label to an existing node.

        Args:
            node_id: the node.
            label: the label to add.

        Returns:
            True when the label was added, False when the node already had it.

        Raises:
            VelstrandError: no such node, a key conflict under the new label, or
                the engine reports an error.
        """
    def remove_node_label(self, node_id: int, label: str) -> bool:
        """Remove a label from an existing node.

        Args:
            node_id: the node.
            label: the label to remove.

        Returns:
            True when the label was removed, False when the node did not have it.

        Raises:
            VelstrandError: no such node, the node's last label, or the engine
                reports an error.
        """
    def upsert_edge(self, from_id: int, to_id: int, label: str, *, props: _Props | None = None, weight: float = 1.0, valid_from: int | None = None, valid_to: int | None = None) -> int:
        """Insert an edge between two nodes (with edge_uniqueness: upsert by triple).

        Args:
            from_id: the source node id.
            to_id: the target node id.
            label: the edge label.
            props: the property map.
            weight: a finite float.
            valid_from: start of the validity interval, in ms (default: now).
            valid_to: end of the validity interval, in ms (default: open).

        Returns:
            The edge id: a new one for every call, or with the open option
            edge_uniqueness the id of the edge of the same (from, to, label).

        Raises:
            TypeError, ValueError: a bad argument.
            VelstrandError: a schema refuses the edge, or the engine reports an
                error.
        """
    def get_node(self, id: int) -> NodeView | None:
        """Read a node by id.

        Args:
            id: the node id.

        Returns:
            A NodeView, or None when the node does not exist or is deleted.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edge(self, id: int) -> EdgeView | None:
        """Read an edge by id.

        Args:
            id: the edge id.

        Returns:
            An EdgeView, or None when the edge does not exist or is deleted.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_node_by_key(self, label: str, key: str) -> NodeView | None:
        """Read the node with a label and key.

        Args:
            label: one of the node's labels.
            key: the node's key.

        Returns:
            A NodeView, or None.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edge_by_triple(self, from_id: int, to_id: int, label: str) -> EdgeView | None:
        """Read the newest edge of a (from, to, label) triple.

        Args:
            from_id: the source node id.
            to_id: the target node id.
            label: the edge label.

        Returns:
            An EdgeView, or None.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def delete_node(self, id: int) -> None:
        """Delete a node and its edges.

        Args:
            id: the node id; deleting a missing node is not an error.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def delete_edge(self, id: int) -> None:
        """Delete an edge.

        Args:
            id: the edge id; deleting a missing edge is not an error.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def invalidate_edge(self, id: int, valid_to: int) -> EdgeView | None:
        """End an edge's validity interval at `valid_to`, keeping the edge.

        Args:
            id: the edge id.
            valid_to: the end of the interval, in ms.

        Returns:
            The updated EdgeView, or None when the edge does not exist.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def batch_upsert_nodes(self, nodes: list[_NodeInput]) -> list[int]:
        """Upsert many nodes in one write.

        Args:
            nodes: a list of dicts with "labels" and "key", and
                optionally "props", "weight", "dense_vector", "sparse_vector".

        Returns:
            The node ids, in input order.

        Raises:
            TypeError, ValueError: a malformed node dict (nothing is written).
            VelstrandError: a schema refuses a node, or the engine reports an error.
        """
    def batch_upsert_edges(self, edges: list[_EdgeInput]) -> list[int]:
        """Upsert many edges in one write.

        Args:
            edges: a list of dicts with "from_id", "to_id" and "label", and
                optionally "props", "weight", "valid_from", "valid_to".

        Returns:
            The edge ids, in input order.

        Raises:
            TypeError, ValueError: a malformed edge dict (nothing is written).
            VelstrandError: a schema refuses an edge, or the engine reports an error.
        """
    def get_nodes(self, ids: Sequence[int]) -> list[NodeView | None]:
        """Read many nodes by id.

        Args:
            ids: a sequence of node ids.

        Returns:
            A list with a NodeView or None for each id, in input order.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_nodes_by_keys(self, keys: list[_NodeKeyRef]) -> list[NodeView | None]:
        """Read many nodes by label and key.

        Args:
            keys: a list of {"labels": [...], "key": ...} dicts.

        Returns:
            A list with a NodeView or None for each dict, in input order.

        Raises:
            TypeError, ValueError: a malformed key dict.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edges(self, ids: Sequence[int]) -> list[EdgeView | None]:
        """Read many edges by id.

        Args:
            ids: a sequence of edge ids.

        Returns:
            A list with an EdgeView or None for each id, in input order.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def graph_patch(self, patch: _GraphPatch) -> PatchResult:
        """Apply node and edge upserts, invalidations and deletes as one atomic write.

        Args:
            patch: a dict of optional lists: "upsert_nodes" (node dicts),
                "upsert_edges" (edge dicts), "invalidate_edges" ({"edge_id": ...,
                "valid_to": ...}), "delete_node_ids" and "delete_edge_ids".

        Returns:
            A PatchResult with the ids of the upserted nodes and edges.

        Raises:
            TypeError, ValueError: a malformed patch (nothing is written).
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def begin_write_txn(self) -> WriteTxn:
        """Begin a write transaction over a snapshot of the database.

        Returns:
            A WriteTxn; nothing it stages is visible until commit().

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def find_nodes(self, label: str, prop_key: str, prop_value: Any) -> IdArray:
        """Find the nodes of a label whose property equals a value.

        Args:
            label: the node label.
            prop_key: the property name.
            prop_value: the value compared for equality.

        Returns:
            An IdArray of node ids, ascending.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def query_node_ids(self, request: _NodeQuery | _RequestObject) -> IdPageResult:
        """Run a node query and return one page of matching node ids.

        Args:
            request: a node query dict (see docs/queries.md), or an object whose
                to_dict() returns one.

        Returns:
            An IdPageResult: ids ascending and next_cursor, the "after" value of
            the next page (None on the last page).

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the query would scan everything without
                "allow_full_scan", or the engine reports an error.
        """
    def query_nodes(self, request: _NodeQuery | _RequestObject) -> NodePageResult:
        """Run a node query and return one page of matching nodes.

        Args:
            request: a node query dict (see docs/queries.md), or an object whose
                to_dict() returns one.

        Returns:
            A NodePageResult: the nodes in id order and next_cursor.

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the query would scan everything without
                "allow_full_scan", or the engine reports an error.
        """
    def query_edge_ids(self, request: _EdgeQuery | _RequestObject) -> IdPageResult:
        """Run an edge query and return one page of matching edge ids.

        Args:
            request: an edge query dict (see docs/queries.md), or an object whose
                to_dict() returns one.

        Returns:
            An IdPageResult: ids ascending and next_cursor, the "after" value of
            the next page (None on the last page).

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the query would scan everything without
                "allow_full_scan", or the engine reports an error.
        """
    def query_edges(self, request: _EdgeQuery | _RequestObject) -> EdgePageResult:
        """Run an edge query and return one page of matching edges.

        Args:
            request: an edge query dict (see docs/queries.md), or an object whose
                to_dict() returns one.

        Returns:
            A EdgePageResult: the edges in id order and next_cursor.

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the query would scan everything without
                "allow_full_scan", or the engine reports an error.
        """
    def query_pattern(self, _request: Any) -> NoReturn:
        """Not available: always raises; use query_graph_rows.

        Raises:
            VelstrandError: pattern queries are not supported.
        """
    def explain_node_query(self, request: _NodeQuery | _RequestObject) -> dict[str, Any]:
        """Plan a node query without running it.

        Args:
            request: a node query dict, or an object whose to_dict() returns one.

        Returns:
            A dict: "kind", the plan tree ("root"), "estimated_candidates",
            "public_inputs", "notes" and "warnings".

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def explain_edge_query(self, request: _EdgeQuery | _RequestObject) -> dict[str, Any]:
        """Plan an edge query without running it.

        Args:
            request: an edge query dict, or an object whose to_dict() returns one.

        Returns:
            A dict: "kind", the plan tree ("root"), "estimated_candidates",
            "public_inputs", "notes" and "warnings".

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def explain_pattern_query(self, _request: Any) -> NoReturn:
        """Not available: always raises; use explain_graph_rows.

        Raises:
            VelstrandError: pattern queries are not supported.
        """
    def query_graph_rows(self, request: _GraphRowRequest | _RequestObject) -> dict[str, Any]:
        """Match a graph pattern and return one page of rows.

        Args:
            request: a graph-row request dict: "nodes" (node patterns), "pieces"
                (edges, variable-length trails, optional groups), "where",
                "return", "order_by", "skip", "limit", "cursor", "params",
                "at_epoch", "output" and "options" (see docs/graph_rows.md).

        Returns:
            A dict with "columns", "rows", "next_cursor", "stats" and "plan".

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: a cap was exceeded, a full scan was not allowed, a
                stale cursor, or the engine reports an error.
        """
    def explain_graph_rows(self, request: _GraphRowRequest | _RequestObject) -> dict[str, Any]:
        """Plan a graph-row request without returning its rows.

        Args:
            request: a graph-row request dict.

        Returns:
            A dict: "plan" (the anchor choice and the steps with their
            estimates), "columns", "order", "projection", "row_ops", "caps",
            "cursor", "fingerprint", "summaries", "notes" and "warnings".

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def query_graph_pipeline(self, request: _PipelineRequest | _RequestObject) -> dict[str, Any]:
        """Run a pipeline of stages and return one page of rows.

        Args:
            request: a pipeline request dict: "stages" (match, with/return/project,
                call, union, shortest_path), "params", "skip", "limit", "cursor",
                "at_epoch", "output" and "options" (see docs/graph_rows.md).

        Returns:
            A dict with "columns", "rows", "next_cursor", "stats" and "plan".

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: a cap was exceeded, a full scan was not allowed, a
                stale cursor, or the engine reports an error.
        """
    def explain_graph_pipeline(self, request: _PipelineRequest | _RequestObject) -> dict[str, Any]:
        """Plan a pipeline request without running it.

        Args:
            request: a pipeline request dict.

        Returns:
            A dict: "stages" (each stage's plan), "columns", "order",
            "projection", "row_ops", "caps", "cursor", "fingerprint",
            "summaries", "stats", "notes" and "warnings".

        Raises:
            TypeError, ValueError: a malformed request.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def execute_gql(self, query: str, params: dict[str, Any] | None = None, *, mode: Literal["auto", "read_only"] = "auto", allow_full_scan: bool = False, max_rows: int | None = None, cursor: str | None = None, max_cursor_bytes: int | None = None, max_mutation_rows: int | None = None, max_mutation_ops: int | None = None, max_pipeline_rows: int | None = None, max_groups: int | None = None, max_collect_items: int | None = None, max_union_branches: int | None = None, max_subquery_invocations: int | None = None, max_subquery_depth: int | None = None, max_shortest_path_pairs: int | None = None, max_intermediate_bindings: int | None = None, max_frontier: int | None = None, max_path_hops: int | None = None, max_paths_per_start: int | None = None, max_order_materialization: int | None = None, max_skip: int | None = None, max_query_bytes: int | None = None, max_param_bytes: int | None = None, max_ast_depth: int | None = None, max_literal_items: int | None = None, include_plan: bool = False, profile: bool = False, compact_rows: bool = False, include_vectors: bool = False) -> dict[str, Any]:
        """Run one GQL statement: a read query, a mutation, or a schema or property-index statement.

        Args:
            query: the GQL statement text.
            params: values of the $parameters the statement uses.
            mode: "auto", or "read_only" to refuse anything but a read.
            allow_full_scan: allow reads that scan a whole label or graph.
            max_rows: rows per page; cursor: the next_cursor of an earlier page.
            max_*: caps on the work and sizes of the statement (None: defaults).
            include_plan, profile: add the plan, and timings, to the result.
            compact_rows: rows as lists instead of dicts.
            include_vectors: include node vectors in returned elements.

        Returns:
            A dict with "kind", "columns", "rows", "next_cursor", "stats",
            "mutation_stats", "schema_stats", "index_stats" and "plan".

        Raises:
            TypeError, ValueError: a bad argument.
            VelstrandError: a syntax or semantic error (with line and column), an
                unsupported feature, a cap, or an engine error.
        """
    def explain_gql(self, query: str, params: dict[str, Any] | None = None, *, mode: Literal["auto", "read_only"] = "auto", allow_full_scan: bool = False, max_rows: int | None = None, cursor: str | None = None, max_cursor_bytes: int | None = None, max_mutation_rows: int | None = None, max_mutation_ops: int | None = None, max_pipeline_rows: int | None = None, max_groups: int | None = None, max_collect_items: int | None = None, max_union_branches: int | None = None, max_subquery_invocations: int | None = None, max_subquery_depth: int | None = None, max_shortest_path_pairs: int | None = None, max_intermediate_bindings: int | None = None, max_frontier: int | None = None, max_path_hops: int | None = None, max_paths_per_start: int | None = None, max_order_materialization: int | None = None, max_skip: int | None = None, max_query_bytes: int | None = None, max_param_bytes: int | None = None, max_ast_depth: int | None = None, max_literal_items: int | None = None, include_plan: bool = False, profile: bool = False, compact_rows: bool = False, include_vectors: bool = False) -> dict[str, Any]:
        """Plan one GQL statement without running it.

        Args:
            query: the GQL statement text.
            params: values of the $parameters the statement uses.
            mode: "auto", or "read_only" to refuse anything but a read.
            allow_full_scan: allow reads that scan a whole label or graph.
            max_rows: rows per page; cursor: the next_cursor of an earlier page.
            max_*: caps on the work and sizes of the statement (None: defaults).
            include_plan, profile: add the plan, and timings, to the result.
            compact_rows: rows as lists instead of dicts.
            include_vectors: include node vectors in returned elements.

        Returns:
            A dict with "kind", "columns" and the plan of its kind: "read",
            "mutation", "schema" or "index" (the others None), with "caps",
            "warnings" and "notes".

        Raises:
            TypeError, ValueError: a bad argument.
            VelstrandError: a syntax or semantic error, or an engine error.
        """
    def ensure_node_property_index(self, label: str, spec: _IndexSpec) -> NodePropertyIndexInfo:
        """Declare a property index on a node label and start building it.

        Args:
            label: the node label.
            spec: {"kind": "equality" | "range", "fields": [field, ...]}, each
                field {"source": "property", "key": name} or
                {"source": "metadata", "field": name}.

        Returns:
            The NodePropertyIndexInfo; its state is "building" until the index is
            ready ("ready") or its build failed ("failed"). Declaring an existing
            index returns it unchanged.

        Raises:
            ValueError, TypeError: a malformed spec.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def drop_node_property_index(self, label: str, spec: _IndexSpec) -> bool:
        """Drop a declared property index of a node label.

        Args:
            label: the node label.
            spec: the spec the index was declared with.

        Returns:
            True when an index was dropped, False when there was none.

        Raises:
            ValueError, TypeError: a malformed spec.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_node_property_indexes(self) -> list[NodePropertyIndexInfo]:
        """List the declared node property indexes with their build state.

        Returns:
            A list of NodePropertyIndexInfo.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def ensure_edge_property_index(self, label: str, spec: _IndexSpec) -> EdgePropertyIndexInfo:
        """Declare a property index on an edge label and start building it.

        Args:
            label: the edge label.
            spec: {"kind": "equality" | "range", "fields": [field, ...]}, each
                field {"source": "property", "key": name} or
                {"source": "metadata", "field": name}.

        Returns:
            The EdgePropertyIndexInfo; its state is "building" until the index is
            ready ("ready") or its build failed ("failed"). Declaring an existing
            index returns it unchanged.

        Raises:
            ValueError, TypeError: a malformed spec.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def drop_edge_property_index(self, label: str, spec: _IndexSpec) -> bool:
        """Drop a declared property index of an edge label.

        Args:
            label: the edge label.
            spec: the spec the index was declared with.

        Returns:
            True when an index was dropped, False when there was none.

        Raises:
            ValueError, TypeError: a malformed spec.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_edge_property_indexes(self) -> list[EdgePropertyIndexInfo]:
        """List the declared edge property indexes with their build state.

        Returns:
            A list of EdgePropertyIndexInfo.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def nodes_by_labels(self, labels: _Labels) -> IdArray:
        """List the ids of the nodes that carry all the given labels.

        Args:
            labels: one label or a sequence of labels.

        Returns:
            An IdArray of node ids, ascending.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_nodes_by_labels(self, labels: _Labels) -> list[NodeView]:
        """Read the nodes that carry all the given labels.

        Args:
            labels: one label or a sequence of labels.

        Returns:
            A list of NodeView in id order.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def edges_by_label(self, label: str) -> IdArray:
        """List the ids of the edges of a label.

        Args:
            label: the edge label.

        Returns:
            An IdArray of edge ids, ascending.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edges_by_label(self, label: str) -> list[EdgeView]:
        """Read the edges of a label.

        Args:
            label: the edge label.

        Returns:
            A list of EdgeView in id order.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def count_nodes_by_labels(self, labels: _Labels) -> int:
        """Count the nodes that carry all the given labels.

        Args:
            labels: one label or a sequence of labels.

        Returns:
            The number of visible nodes.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def count_edges_by_label(self, label: str) -> int:
        """Count the edges of a label.

        Args:
            label: the edge label.

        Returns:
            The number of visible edges.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def find_nodes_by_time_range(self, label: str, from_ms: int, to_ms: int) -> IdArray:
        """Find the nodes of a label last updated within a time range.

        Args:
            label: the node label.
            from_ms: the start of the range, in ms, inclusive.
            to_ms: the end of the range, in ms, inclusive.

        Returns:
            An IdArray of node ids, ascending.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def find_nodes_range(self, label: str, prop_key: str, lower: PropertyRangeBound | None = None, upper: PropertyRangeBound | None = None) -> IdArray:
        """Find the nodes of a label whose numeric property lies between two bounds.

        Args:
            label: the node label.
            prop_key: the property name.
            lower: the lower PropertyRangeBound (None: unbounded).
            upper: the upper PropertyRangeBound (None: unbounded).

        Returns:
            An IdArray of node ids, ascending.

        Raises:
            TypeError: a bound that is not a PropertyRangeBound.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def neighbors(self, node_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, limit: int | None = None, at_epoch: int | None = None, decay_lambda: float | None = None) -> list[NeighborEntry]:
        """List the neighbours of a node over its visible edges.

        Args:
            node_id: the node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            limit: at most this many entries (None: all).
            at_epoch: only edges valid at this time, in ms.
            decay_lambda: decay the weights by edge age with this rate.

        Returns:
            A list of NeighborEntry.

        Raises:
            ValueError: a bad direction or a non-finite decay_lambda.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def traverse(self, start: int, max_depth: int, *, min_depth: int = 1, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, emit_node_label_filter: _LabelFilter | None = None, at_epoch: int | None = None, decay_lambda: float | None = None, limit: int | None = None, cursor: TraversalCursor | None = None) -> TraversalPageResult:
        """Walk breadth-first from a node and return one page of the nodes reached.

        Args:
            start: the start node.
            max_depth: the deepest level to walk.
            min_depth: the shallowest level returned.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            emit_node_label_filter: {"labels": [...], "mode": "any" | "all"}:
                return only nodes with these labels (the walk passes all).
            at_epoch: only edges valid at this time, in ms.
            decay_lambda: give each hit a score that decays with edge age at this
                rate.
            limit: hits per page (None: all).
            cursor: the next_cursor of the previous page.

        Returns:
            A TraversalPageResult of TraversalHit.

        Raises:
            ValueError: a bad direction or a non-finite decay_lambda.
            OverflowError: a negative depth or limit.
            VelstrandError: min_depth above max_depth, a closed database, or an
                engine error.
        """
    def top_k_neighbors(self, node_id: int, k: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, scoring: Literal["weight", "recency", "decay"] = "weight", at_epoch: int | None = None, decay_lambda: float | None = None) -> list[NeighborEntry]:
        """Return the k best neighbours of a node by weight, recency or decayed weight.

        Args:
            node_id: the node.
            k: the number of neighbours.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            scoring: "weight", "recency" or "decay".
            at_epoch: only edges valid at this time, in ms.
            decay_lambda: the decay rate of "decay" scoring.

        Returns:
            A list of at most k NeighborEntry, best first.

        Raises:
            ValueError: a bad direction or scoring, or a non-finite decay_lambda.
            OverflowError: a negative k.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def extract_subgraph(self, start_node_id: int, max_depth: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, node_label_filter: _LabelFilter | None = None, at_epoch: int | None = None) -> Subgraph:
        """Collect the nodes and edges within max_depth hops of a node.

        Args:
            start_node_id: the start node.
            max_depth: the number of hops.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            node_label_filter: {"labels": [...], "mode": "any" | "all"}: only
                nodes with these labels.
            at_epoch: only edges valid at this time, in ms.

        Returns:
            A Subgraph of NodeView and EdgeView.

        Raises:
            TypeError, ValueError: a bad direction or node_label_filter.
            OverflowError: a negative max_depth.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def neighbors_batch(self, node_ids: Sequence[int], *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, at_epoch: int | None = None, decay_lambda: float | None = None) -> dict[int, list[NeighborEntry]]:
        """Batch neighbor query: fetch neighbors for multiple nodes in one call.
        Returns dict[int, list[NeighborEntry]] mapping each queried node_id to its neighbors.
        """
    def degree(self, node_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, at_epoch: int | None = None) -> int:
        """Count a node's visible edges.

        Args:
            node_id: the node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            at_epoch: only edges valid at this time, in ms.

        Returns:
            The number of edges.

        Raises:
            ValueError: a bad direction.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def sum_edge_weights(self, node_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, at_epoch: int | None = None) -> float:
        """Sum the weights of a node's visible edges.

        Args:
            node_id: the node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            at_epoch: only edges valid at this time, in ms.

        Returns:
            The sum (0.0 without edges).

        Raises:
            ValueError: a bad direction.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def avg_edge_weight(self, node_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, at_epoch: int | None = None) -> float | None:
        """Average the weights of a node's visible edges.

        Args:
            node_id: the node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            at_epoch: only edges valid at this time, in ms.

        Returns:
            The mean, or None without edges.

        Raises:
            ValueError: a bad direction.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def degrees(self, node_ids: Sequence[int], *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, at_epoch: int | None = None) -> dict[int, int]:
        """Count the visible edges of many nodes.

        Args:
            node_ids: the nodes.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            at_epoch: only edges valid at this time, in ms.

        Returns:
            A dict from each node id to its degree.

        Raises:
            ValueError: a bad direction.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def shortest_path(self, from_id: int, to_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, weight_field: str | None = None, at_epoch: int | None = None, max_depth: int | None = None, max_cost: float | None = None) -> ShortestPath | None:
        """Find one shortest path between two nodes, by hops or by cost.

        Args:
            from_id: the start node.
            to_id: the end node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            weight_field: the edge property used as cost (None: hop count;
                "weight": the edge weight).
            at_epoch: only edges valid at this time, in ms.
            max_depth: the most hops a path may have.
            max_cost: the highest total cost a path may have.

        Returns:
            A ShortestPath, or None when no path is within the limits.

        Raises:
            ValueError: a bad direction, or a negative or non-finite max_cost.
            OverflowError: a negative max_depth.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def is_connected(self, from_id: int, to_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, at_epoch: int | None = None, max_depth: int | None = None) -> bool:
        """Tell whether a path leads from one node to another.

        Args:
            from_id: the start node.
            to_id: the end node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            at_epoch: only edges valid at this time, in ms.
            max_depth: the most hops a path may have.

        Returns:
            True when a path exists within max_depth.

        Raises:
            ValueError: a bad direction.
            OverflowError: a negative max_depth.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def all_shortest_paths(self, from_id: int, to_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, weight_field: str | None = None, at_epoch: int | None = None, max_depth: int | None = None, max_cost: float | None = None, max_paths: int | None = None) -> list[ShortestPath]:
        """List every shortest path between two nodes.

        Args:
            from_id: the start node.
            to_id: the end node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            weight_field: the edge property used as cost (None: hop count;
                "weight": the edge weight).
            at_epoch: only edges valid at this time, in ms.
            max_depth: the most hops a path may have.
            max_cost: the highest total cost a path may have.
            max_paths: return at most this many paths.

        Returns:
            A list of ShortestPath, all of the same minimal cost.

        Raises:
            ValueError: a bad direction, or a negative or non-finite max_cost.
            OverflowError: a negative max_depth or max_paths.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def batch_upsert_nodes_binary(self, buffer: bytes) -> list[int]:
        """Batch upsert nodes from a packed binary buffer.

        Binary format (little-endian):
          [magic: "VLNB"][version: u16 = 2][count: u32]
          per node:
            [label_count: u8] repeated labels: [label_len: u16][label: utf8]
            [weight: f32][key_len: u16][key: utf8][props_len: u32][props: json utf8]
        """
    def batch_upsert_edges_binary(self, buffer: bytes) -> list[int]:
        """Batch upsert edges from a packed binary buffer.

        Binary format (little-endian):
          [count: u32]
          per edge:
            [from: u64][to: u64][label_len: u16][label: utf8][weight: f32]
            [valid_from: i64][valid_to: i64][props_len: u32][props: json utf8]
        """
    def prune(self, *, max_age_ms: int | None = None, max_weight: float | None = None, label: str | None = None) -> PruneResult:
        """Delete the nodes (and their edges) that are too old or too light, once.

        Args:
            max_age_ms: prune what was last updated longer ago than this.
            max_weight: prune what weighs at most this much.
            label: only nodes of this label (None: all).

        Returns:
            A PruneResult with the numbers of nodes and edges pruned.

        Raises:
            ValueError, TypeError: a value of the wrong type or range.
            VelstrandError: neither max_age_ms nor max_weight given, the database
                is closed, or the engine reports an error.
        """
    def set_prune_policy(self, name: str, *, max_age_ms: int | None = None, max_weight: float | None = None, label: str | None = None) -> None:
        """Store a named prune policy: reads hide what it matches, compaction drops it.

        Args:
            name: the policy's name (replaces a policy of the same name).
            max_age_ms: prune what was last updated longer ago than this.
            max_weight: prune what weighs at most this much.
            label: only nodes of this label (None: all).

        Raises:
            ValueError, TypeError: a value of the wrong type or range.
            VelstrandError: neither max_age_ms nor max_weight given, the database
                is closed, or the engine reports an error.
        """
    def remove_prune_policy(self, name: str) -> bool:
        """Remove a named prune policy.

        Args:
            name: the policy's name.

        Returns:
            True when a policy was removed, False when there was none.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def list_prune_policies(self) -> list[NamedPrunePolicy]:
        """List the stored prune policies.

        Returns:
            A list of NamedPrunePolicy, ordered by name.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def sync(self) -> None:
        """Make every acknowledged write durable in the log (fsync).

        Raises:
            VelstrandError: the sync failed, or the database is closed.
        """
    def flush(self) -> SegmentInfo | None:
        """Write the memtables out as a new segment and wait for it.

        The segment gets a dense-vector graph over its dense vectors, built
        before the call returns.

        Returns:
            The SegmentInfo of the new segment, or None when there was nothing to
            flush.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def ingest_mode(self) -> None:
        """Enter ingest mode: automatic compaction pauses until end_ingest().

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def end_ingest(self) -> CompactionStats | None:
        """Leave ingest mode (automatic compaction resumes), then compact as compact() does.

        Returns:
            The CompactionStats, or None when fewer than two segments remained
            to merge.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def compact(self) -> CompactionStats | None:
        """Flush, then merge every segment into one, dropping deleted, superseded and pruned records.

        Returns:
            The CompactionStats, or None when fewer than two segments remained
            to merge.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def compact_with_progress(self, callback: Callable[[CompactionProgress], object]) -> CompactionStats | None:
        """Compact as compact() does, reporting progress to a callback.

        Args:
            callback: called with a CompactionProgress at each step; an exception
                it raises stops the compaction and is raised again here.

        Returns:
            The CompactionStats, or None when there was nothing to compact.

        Raises:
            TypeError: callback is not callable (raised at its first call,
                which stops the compaction).
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def nodes_by_labels_paged(self, labels: _Labels, *, limit: int | None = None, after: int | None = None) -> IdPageResult:
        """List one page of the ids of the nodes that carry all the given labels.

        Args:
            labels: one label or a sequence of labels.
            limit: items per page (None: the default page size).
            after: the next_cursor of the previous page (None: from the start).

        Returns:
            An IdPageResult.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def edges_by_label_paged(self, label: str, *, limit: int | None = None, after: int | None = None) -> IdPageResult:
        """List one page of the ids of the edges of a label.

        Args:
            label: the edge label.
            limit: items per page (None: the default page size).
            after: the next_cursor of the previous page (None: from the start).

        Returns:
            An IdPageResult.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_nodes_by_labels_paged(self, labels: _Labels, *, limit: int | None = None, after: int | None = None) -> NodePageResult:
        """Read one page of the nodes that carry all the given labels.

        Args:
            labels: one label or a sequence of labels.
            limit: items per page (None: the default page size).
            after: the next_cursor of the previous page (None: from the start).

        Returns:
            A NodePageResult.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def get_edges_by_label_paged(self, label: str, *, limit: int | None = None, after: int | None = None) -> EdgePageResult:
        """Read one page of the edges of a label.

        Args:
            label: the edge label.
            limit: items per page (None: the default page size).
            after: the next_cursor of the previous page (None: from the start).

        Returns:
            An EdgePageResult.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def find_nodes_paged(self, label: str, prop_key: str, prop_value: Any, *, limit: int | None = None, after: int | None = None) -> IdPageResult:
        """Find one page of the nodes of a label whose property equals a value.

        Args:
            label: the node label.
            prop_key: the property name.
            prop_value: the value compared for equality.
            limit: items per page (None: the default page size).
            after: the next_cursor of the previous page (None: from the start).

        Returns:
            An IdPageResult.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def find_nodes_by_time_range_paged(self, label: str, from_ms: int, to_ms: int, *, limit: int | None = None, after: int | None = None) -> IdPageResult:
        """Find one page of the nodes of a label last updated within a time range.

        Args:
            label: the node label.
            from_ms: the start of the range, in ms, inclusive.
            to_ms: the end of the range, in ms, inclusive.
            limit: items per page (None: the default page size).
            after: the next_cursor of the previous page (None: from the start).

        Returns:
            An IdPageResult.

        Raises:
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def find_nodes_range_paged(self, label: str, prop_key: str, lower: PropertyRangeBound | None = None, upper: PropertyRangeBound | None = None, *, limit: int | None = None, after: PropertyRangeCursor | None = None) -> PropertyRangePageResult:
        """Find one page of the nodes whose numeric property lies between two bounds.

        Args:
            label: the node label.
            prop_key: the property name.
            lower: the lower PropertyRangeBound (None: unbounded).
            upper: the upper PropertyRangeBound (None: unbounded).
            limit: items per page (None: the default page size).
            after: the PropertyRangeCursor of the previous page.

        Returns:
            A PropertyRangePageResult, in (value, id) order.

        Raises:
            TypeError: a bound or cursor of the wrong type.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def neighbors_paged(self, node_id: int, *, direction: Literal["outgoing", "incoming", "both"] = "outgoing", edge_label_filter: Sequence[str] | None = None, limit: int | None = None, after: int | None = None, at_epoch: int | None = None, decay_lambda: float | None = None) -> NeighborPageResult:
        """List one page of the neighbours of a node.

        Args:
            node_id: the node.
            direction: "outgoing", "incoming" or "both".
            edge_label_filter: only edges of these labels (None: all).
            limit: entries per page (None: the default page size).
            after: the next_cursor of the previous page.
            at_epoch: only edges valid at this time, in ms.
            decay_lambda: decay the weights by edge age with this rate.

        Returns:
            A NeighborPageResult.

        Raises:
            ValueError: a bad direction or a non-finite decay_lambda.
            OverflowError: a negative limit or cursor.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def personalized_pagerank(self, seed_node_ids: Sequence[int], *, algorithm: Literal["exact", "exact_power_iteration", "approx", "approx_forward_push"] | None = None, damping_factor: float | None = None, max_iterations: int | None = None, epsilon: float | None = None, approx_residual_tolerance: float | None = None, edge_label_filter: Sequence[str] | None = None, max_results: int | None = None) -> PprResult:
        """Rank nodes by personalized PageRank from a set of seed nodes.

        Args:
            seed_node_ids: the seeds (the restart distribution).
            algorithm: "exact" (power iteration, the default) or "approx"
                (forward push).
            damping_factor: the probability of following an edge, in (0, 1).
            max_iterations: the iteration cap of "exact".
            epsilon: the convergence threshold of "exact".
            approx_residual_tolerance: the residual threshold of "approx".
            edge_label_filter: only edges of these labels.
            max_results: return only the best this many nodes.

        Returns:
            A PprResult, node ids and scores best first (empty without seeds).

        Raises:
            ValueError: an unknown algorithm or a non-finite value.
            VelstrandError: a value out of range (damping_factor outside (0, 1)),
                a closed database, or an engine error.
        """
    def export_adjacency(self, *, node_label_filter: _LabelFilter | None = None, edge_label_filter: Sequence[str] | None = None, include_weights: bool = True) -> AdjacencyExport:
        """Export the visible graph as node and edge lists for analysis elsewhere.

        Args:
            node_label_filter: {"labels": [...], "mode": "any" | "all"}: only
                nodes with these labels (and edges between them).
            edge_label_filter: only edges of these labels.
            include_weights: include each edge's weight.

        Returns:
            An AdjacencyExport.

        Raises:
            ValueError: a malformed filter.
            VelstrandError: the database is closed, or the engine reports an error.
        """
    def connected_components(self, *, edge_label_filter: Sequence[str] | None = None, node_label_filter: _LabelFilter | None = None, at_epoch: int | None = None) -> dict[int, int]:
        """Weakly connected components over the visible graph.

        Returns a dict mapping each visible node ID to its component ID
        (the minimum node ID in that component). WCC treats all edges as
        undirected. Isolated nodes become singleton components.
        """
    def component_of(self, node_id: int, *, edge_label_filter: Sequence[str] | None = None, node_label_filter: _LabelFilter | None = None, at_epoch: int | None = None) -> list[int]:
        """Returns the sorted list of node IDs in the same weakly connected
        component as the given node. Returns an empty list if the node
        doesn't exist, is deleted, or is hidden by prune policy.
        """
    def vector_search(self, mode: Literal["dense", "sparse", "hybrid"], k: int, *, dense_query: _DenseVector | None = None, sparse_query: _SparseVector | None = None, label_filter: _LabelFilter | None = None, ef_search: int | None = None, scope_start_node_id: int | None = None, scope_max_depth: int | None = None, scope_direction: Literal["outgoing", "incoming", "both"] | None = None, scope_edge_label_filter: Sequence[str] | None = None, scope_at_epoch: int | None = None, dense_weight: float | None = None, sparse_weight: float | None = None, fusion_mode: Literal["weighted_rank", "reciprocal_rank", "weighted_score"] | None = None) -> list[VectorHit]:
        """Find the k nodes nearest to a query vector: dense, sparse or both fused.

        Args:
            mode: "dense", "sparse" or "hybrid".
            k: the number of hits.
            dense_query: the dense query vector (dense and hybrid).
            sparse_query: (dimension id, value) pairs (sparse and hybrid).
            label_filter: {"labels": [...], "mode": "any" | "all"}.
            ef_search: the HNSW search breadth (higher: better recall, slower).
            scope_*: search only the nodes within scope_max_depth hops of
                scope_start_node_id (direction, edge labels, time as for traverse).
            dense_weight, sparse_weight, fusion_mode: how hybrid mode fuses the
                two hit lists ("weighted_rank", "reciprocal_rank" or
                "weighted_score").

        Returns:
            A list of at most k VectorHit, best first.

        Raises:
            TypeError, ValueError, OverflowError: an argument of the wrong type
                or range (a bad mode, a malformed vector).
            VelstrandError: a missing query for the mode, a dimension mismatch,
                a NaN or infinite value, a closed database, or an engine error.
        """

@final
class WriteTxn:
    """A write transaction: stage writes, read them back, then commit or roll back.

    Made by Velstrand.begin_write_txn(). Staged writes are invisible to others
    until commit(), which applies them all or none and fails on a conflict with
    a write committed since the transaction began.
    """
    def upsert_node(self, labels: _Labels, key: str, *, props: _Props | None = None, weight: float = 1.0, dense_vector: _DenseVector | None = None, sparse_vector: _SparseVector | None = None) -> dict[str, Any]:
        """Stage a node upsert.

        Args:
            labels: one label or a sequence of labels.
            key: the node's key.
            props: the property map.
            weight: a finite float.
            dense_vector: a sequence of floats.
            sparse_vector: a sequence of (dimension id, value) pairs.

        Returns:
            The node's reference dict ({"labels": [...], "key": key}), usable as
            an edge endpoint.

        Raises:
            TypeError, ValueError: a bad argument.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def upsert_node_as(self, alias: str, labels: _Labels, key: str, *, props: _Props | None = None, weight: float = 1.0, dense_vector: _DenseVector | None = None, sparse_vector: _SparseVector | None = None) -> dict[str, Any]:
        """Stage a node upsert under an alias that later operations can name.

        Args:
            alias: the local name ({"local": alias} refers to the node).
            labels: one label or a sequence of labels.
            key: the node's key.
            props: the property map.
            weight: a finite float.
            dense_vector: a sequence of floats.
            sparse_vector: a sequence of (dimension id, value) pairs.

        Returns:
            The node reference dict {"local": alias}.

        Raises:
            TypeError, ValueError: a bad argument.
            VelstrandError: the alias is already in use, or the transaction is
                closed (committed or rolled back).
        """
    def add_node_label(self, target: _NodeRef, label: str) -> bool:
        """Stage adding a label to a node.

        Args:
            target: the node: {"id": n}, {"labels": [...], "key": k} or
                {"local": alias}.
            label: the label to add.

        Returns:
            True when the node did not have the label yet.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def remove_node_label(self, target: _NodeRef, label: str) -> bool:
        """Stage removing a label from a node.

        Args:
            target: the node reference.
            label: the label to remove.

        Returns:
            True when the node had the label.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def upsert_edge(self, from_ref: _NodeRef, to_ref: _NodeRef, label: str, *, props: _Props | None = None, weight: float = 1.0, valid_from: int | None = None, valid_to: int | None = None) -> dict[str, Any]:
        """Stage an edge upsert.

        Args:
            from_ref: the source node: {"id": n}, {"labels": [...], "key": k}
                or {"local": alias} of a node staged in this transaction.
            to_ref: the target node, in the same forms.
            label: the edge label.
            props: the property map.
            weight: a finite float.
            valid_from: start of the validity interval, in ms.
            valid_to: end of the validity interval, in ms.

        Returns:
            The edge's reference dict ({"from": ref, "to": ref, "label": label}),
            usable by later operations.

        Raises:
            TypeError, ValueError: a bad argument or reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def upsert_edge_as(self, alias: str, from_ref: _NodeRef, to_ref: _NodeRef, label: str, *, props: _Props | None = None, weight: float = 1.0, valid_from: int | None = None, valid_to: int | None = None) -> dict[str, Any]:
        """Stage an edge upsert under an alias that later operations can name.

        Args:
            alias: the local name ({"local": alias} refers to the edge).
            from_ref: the source node: {"id": n}, {"labels": [...], "key": k}
                or {"local": alias} of a node staged in this transaction.
            to_ref: the target node, in the same forms.
            label: the edge label.
            props: the property map.
            weight: a finite float.
            valid_from: start of the validity interval, in ms.
            valid_to: end of the validity interval, in ms.

        Returns:
            The edge reference dict {"local": alias}.

        Raises:
            TypeError, ValueError: a bad argument or reference.
            VelstrandError: the alias is already in use, or the transaction is
                closed (committed or rolled back).
        """
    def delete_node(self, target: _NodeRef) -> None:
        """Stage deleting a node.

        Args:
            target: the node reference.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def delete_edge(self, target: _EdgeRef) -> None:
        """Stage deleting an edge.

        Args:
            target: the edge: {"id": n}, {"from": ref, "to": ref, "label": l} or
                {"local": alias}.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def invalidate_edge(self, target: _EdgeRef, valid_to: int) -> None:
        """Stage ending an edge's validity interval.

        Args:
            target: the edge reference.
            valid_to: the end of the interval, in ms.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def stage(self, operations: list[_TxnOp]) -> None:
        """Stage a list of operations in order.

        Args:
            operations: dicts with "op": "upsert_node" (labels, key, props, ...,
                alias), "upsert_edge" (from, to, label, ..., alias), "delete_node"
                (target), "delete_edge" (target) or "invalidate_edge" (target,
                valid_to).

        Raises:
            TypeError, ValueError: a malformed operation (none of the list is
                staged).
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def get_node(self, target: _NodeRef) -> dict[str, Any] | None:
        """Read a node as this transaction sees it (its staged writes included).

        Args:
            target: the node reference.

        Returns:
            A dict of the node's fields, or None.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def get_edge(self, target: _EdgeRef) -> dict[str, Any] | None:
        """Read an edge as this transaction sees it.

        Args:
            target: the edge reference.

        Returns:
            A dict of the edge's fields, or None.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def get_node_by_key(self, label: str, key: str) -> dict[str, Any] | None:
        """Read the node with a label and key as this transaction sees it.

        Args:
            label: one of the node's labels.
            key: the node's key.

        Returns:
            A dict of the node's fields, or None.

        Raises:
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def get_edge_by_triple(self, from_ref: _NodeRef, to_ref: _NodeRef, label: str) -> dict[str, Any] | None:
        """Read the edge of a (from, to, label) triple as this transaction sees it.

        Args:
            from_ref: the source node reference.
            to_ref: the target node reference.
            label: the edge label.

        Returns:
            A dict of the edge's fields, or None.

        Raises:
            TypeError, ValueError: a malformed reference.
            VelstrandError: the transaction is closed (committed or rolled back).
        """
    def commit(self) -> TxnCommitResult:
        """Apply every staged write atomically; the transaction closes.

        Returns:
            A TxnCommitResult with the ids of the written nodes and edges and of
            each alias.

        Raises:
            VelstrandError: a conflict with a write committed since the
                transaction began, a schema refusal, a closed transaction, or an
                engine error; nothing is applied.
        """
    def rollback(self) -> None:
        """Discard every staged write; the transaction closes.

        Raises:
            VelstrandError: the transaction is closed (committed or rolled back).
        """

@final
class DbStats:
    """Runtime counters of an open database, as Velstrand.stats() returns them."""
    @property
    def pending_wal_bytes(self) -> int:
        """Log bytes written but not yet synced."""
    @property
    def segment_count(self) -> int:
        """How many segments there are."""
    @property
    def node_tombstone_count(self) -> int:
        """Node deletions not yet compacted away."""
    @property
    def edge_tombstone_count(self) -> int:
        """Edge deletions not yet compacted away."""
    @property
    def last_compaction_ms(self) -> int | None:
        """When the last compaction finished, in ms, or None."""
    @property
    def wal_sync_mode(self) -> Literal["immediate", "group-commit"]:
        """"immediate" or "group-commit"."""
    @property
    def active_memtable_bytes(self) -> int:
        """Bytes held by the active memtable."""
    @property
    def immutable_memtable_bytes(self) -> int:
        """Bytes held by frozen memtables waiting for flush."""
    @property
    def immutable_memtable_count(self) -> int:
        """How many frozen memtables there are."""
    @property
    def pending_flush_count(self) -> int:
        """How many frozen memtables wait for their flush."""
    @property
    def active_wal_generation_id(self) -> int:
        """The WAL generation being written."""
    @property
    def oldest_retained_wal_generation_id(self) -> int:
        """The oldest WAL generation still kept."""
    @property
    def unverified_component_count(self) -> int:
        """Segment components whose payload digest the background check has not verified yet."""

@final
class NodeView:
    """One node as read: id, labels, key, times (ms), weight, vectors and props."""
    @property
    def id(self) -> int:
        """The node id."""
    @property
    def labels(self) -> list[str]:
        """The node's labels."""
    @property
    def key(self) -> str:
        """The node's key."""
    @property
    def created_at(self) -> int:
        """When it was first written, in ms since the epoch."""
    @property
    def updated_at(self) -> int:
        """When it was last written, in ms since the epoch."""
    @property
    def weight(self) -> float:
        """The node's weight."""
    @property
    def dense_vector(self) -> list[float] | None:
        """The dense vector, or None."""
    @property
    def sparse_vector(self) -> list[tuple[int, float]] | None:
        """The sparse vector as (dimension id, value) pairs, or None."""
    @property
    def props(self) -> dict[str, Any]:
        """The property map."""

@final
class EdgeView:
    """One edge as read: id, endpoints, label, times (ms), weight, validity interval and props."""
    @property
    def id(self) -> int:
        """The edge id."""
    @property
    def from_id(self) -> int:
        """The source node id."""
    @property
    def to_id(self) -> int:
        """The target node id."""
    @property
    def label(self) -> str:
        """The edge label."""
    @property
    def created_at(self) -> int:
        """When it was first written, in ms since the epoch."""
    @property
    def updated_at(self) -> int:
        """When it was last written, in ms since the epoch."""
    @property
    def weight(self) -> float:
        """The edge's weight."""
    @property
    def valid_from(self) -> int:
        """The start of the edge's validity interval, in ms."""
    @property
    def valid_to(self) -> int:
        """The end of the edge's validity interval, in ms (the largest int64 when open)."""
    @property
    def props(self) -> dict[str, Any]:
        """The property map."""

@final
class PatchResult:
    """The ids that Velstrand.graph_patch wrote: node_ids and edge_ids, in input order."""
    @property
    def node_ids(self) -> list[int]:
        """The ids of the upserted nodes, in input order."""
    @property
    def edge_ids(self) -> list[int]:
        """The ids of the upserted edges, in input order."""

@final
class TxnCommitResult:
    """What WriteTxn.commit wrote: node and edge ids, and the id of each alias."""
    @property
    def node_ids(self) -> list[int]:
        """The ids of the nodes written, in staging order."""
    @property
    def edge_ids(self) -> list[int]:
        """The ids of the edges written, in staging order."""
    @property
    def node_aliases(self) -> dict[str, int]:
        """The node id of each node alias."""
    @property
    def edge_aliases(self) -> dict[str, int]:
        """The edge id of each edge alias."""

@final
class NeighborEntry:
    """One neighbour of a node: the neighbour's id, the edge's id, label, weight and validity."""
    @property
    def node_id(self) -> int:
        """The neighbour's node id."""
    @property
    def edge_id(self) -> int:
        """The id of the edge that leads to it."""
    @property
    def label(self) -> str:
        """The edge's label."""
    @property
    def weight(self) -> float:
        """The edge's weight (decayed when decay_lambda was given)."""
    @property
    def valid_from(self) -> int:
        """The start of the edge's validity interval, in ms."""
    @property
    def valid_to(self) -> int:
        """The end of the edge's validity interval, in ms (the largest int64 when open)."""

@final
class TraversalHit:
    """One node reached by Velstrand.traverse: its id, depth, the edge it was reached by and its score."""
    @property
    def node_id(self) -> int:
        """The node id."""
    @property
    def depth(self) -> int:
        """How many hops from the start."""
    @property
    def via_edge_id(self) -> int | None:
        """The edge it was first reached by, or None for the start."""
    @property
    def score(self) -> float | None:
        """The decayed score when decay_lambda was given, else None."""

@final
class VectorHit:
    """One hit of Velstrand.vector_search: the node id and its score (hits come best first)."""
    @property
    def node_id(self) -> int:
        """The node id."""
    @property
    def score(self) -> float:
        """The score; hits come best first."""

@final
class NodeLabelInfo:
    """A registered node label: its name and numeric id."""
    @property
    def label(self) -> str:
        """The label name."""
    @property
    def label_id(self) -> int:
        """The label's numeric id."""

@final
class EdgeLabelInfo:
    """A registered edge label: its name and numeric id."""
    @property
    def label(self) -> str:
        """The label name."""
    @property
    def label_id(self) -> int:
        """The label's numeric id."""

@final
class NodePropertyIndexInfo:
    """A declared node property index: id, label, fields, kind, build state and last error."""
    @property
    def index_id(self) -> int:
        """The index's id."""
    @property
    def label(self) -> str:
        """The node label the index serves."""
    @property
    def fields(self) -> list[dict[str, str]]:
        """The indexed fields, as {"source", "key"} or {"source", "field"} dicts."""
    @property
    def kind(self) -> Literal["equality", "range"]:
        """"equality" or "range"."""
    @property
    def state(self) -> Literal["building", "ready", "failed"]:
        """"building", "ready" or "failed"."""
    @property
    def last_error(self) -> str | None:
        """Why the last build failed, or None."""
    @property
    def compound(self) -> bool:
        """True when the index has several fields or a metadata field."""

@final
class EdgePropertyIndexInfo:
    """A declared edge property index: id, label, fields, kind, build state and last error."""
    @property
    def index_id(self) -> int:
        """The index's id."""
    @property
    def label(self) -> str:
        """The edge label the index serves."""
    @property
    def fields(self) -> list[dict[str, str]]:
        """The indexed fields, as {"source", "key"} or {"source", "field"} dicts."""
    @property
    def kind(self) -> Literal["equality", "range"]:
        """"equality" or "range"."""
    @property
    def state(self) -> Literal["building", "ready", "failed"]:
        """"building", "ready" or "failed"."""
    @property
    def last_error(self) -> str | None:
        """Why the last build failed, or None."""
    @property
    def compound(self) -> bool:
        """True when the index has several fields or a metadata field."""

@final
class NodeSchemaInfo:
    """The published schema of a node label: the label and the schema dict."""
    @property
    def label(self) -> str:
        """The node label."""
    @property
    def schema(self) -> dict[str, Any]:
        """The schema as a dict, every rule spelled out."""

@final
class EdgeSchemaInfo:
    """The published schema of an edge label: the label and the schema dict."""
    @property
    def label(self) -> str:
        """The edge label."""
    @property
    def schema(self) -> dict[str, Any]:
        """The schema as a dict, every rule spelled out."""

@final
class SchemaValidationReport:
    """The outcome of checking stored records against a schema: counts and the violations found."""
    @property
    def checked_records(self) -> int:
        """How many records were checked."""
    @property
    def violation_count(self) -> int:
        """How many violations were found."""
    @property
    def truncated(self) -> bool:
        """True when more violations were found than were collected."""
    @property
    def scan_limit_hit(self) -> bool:
        """True when the check stopped at its scan_limit."""
    @property
    def violations(self) -> list[SchemaViolation]:
        """The violations collected (at most max_violations)."""

_GraphSchemaOperation = Literal["add", "set", "drop", "drop_all", "check_add", "check_set"]

@final
class GraphSchemaValidationReportEntry:
    """The check report of one label within a whole-graph schema check."""
    @property
    def target_kind(self) -> Literal["node", "edge"]:
        """"node" or "edge"."""
    @property
    def label(self) -> str:
        """The label checked."""
    @property
    def report(self) -> SchemaValidationReport:
        """The SchemaValidationReport of that label."""

@final
class GraphSchemaCheckReport:
    """The outcome of checking stored data against a whole-graph schema: totals and one entry per label."""
    @property
    def operation(self) -> _GraphSchemaOperation:
        """The operation: "add", "set", "drop", "drop_all", "check_add" or "check_set"."""
    @property
    def checked_records(self) -> int:
        """How many records were checked."""
    @property
    def violation_count(self) -> int:
        """How many violations were found."""
    @property
    def truncated(self) -> bool:
        """True when more violations were found than were collected."""
    @property
    def scan_limit_hit(self) -> bool:
        """True when the check stopped at its scan_limit."""
    @property
    def entries(self) -> list[GraphSchemaValidationReportEntry]:
        """One entry per label checked."""

@final
class GraphSchemaDropTargetResult:
    """One label whose schema a whole-graph operation dropped (or found absent)."""
    @property
    def target_kind(self) -> Literal["node", "edge"]:
        """"node" or "edge"."""
    @property
    def label(self) -> str:
        """The label."""
    @property
    def action(self) -> Literal["dropped", "not_found"]:
        """"dropped", or "not_found" when the label had no schema."""

@final
class GraphSchemaPublishResult:
    """The outcome of a whole-graph schema operation: its check and the schemas published and dropped."""
    @property
    def operation(self) -> _GraphSchemaOperation:
        """The operation: "add", "set", "drop", "drop_all", "check_add" or "check_set"."""
    @property
    def validation(self) -> GraphSchemaCheckReport:
        """The check that preceded the publication."""
    @property
    def targets_published(self) -> int:
        """How many labels got a schema."""
    @property
    def targets_dropped(self) -> int:
        """How many labels lost their schema."""
    @property
    def node_schemas_dropped(self) -> int:
        """How many node schemas were dropped."""
    @property
    def edge_schemas_dropped(self) -> int:
        """How many edge schemas were dropped."""
    @property
    def node_schemas(self) -> list[NodeSchemaInfo]:
        """The node schemas published."""
    @property
    def edge_schemas(self) -> list[EdgeSchemaInfo]:
        """The edge schemas published."""
    @property
    def drop_targets(self) -> list[GraphSchemaDropTargetResult]:
        """What each dropped label's schema became."""

@final
class SchemaViolation:
    """One violation of a schema: where (path), what (message) and which record (target)."""
    @property
    def path(self) -> str:
        """Where in the record: "properties.age", "key", "weight", ..."""
    @property
    def message(self) -> str:
        """What the rule expected and what the record holds."""
    @property
    def target(self) -> dict[str, Any]:
        """Which record: its kind, id, key and labels."""

@final
class PropertyRangeBound:
    """A bound of a property range find: a value of a domain ("int", "uint" or "float"), inclusive or not."""
    def __new__(cls, value: _RangeValue, *, inclusive: bool = True, domain: _RangeDomain) -> PropertyRangeBound: ...
    @property
    def inclusive(self) -> bool:
        """True when the bound value itself is in the range."""
    @property
    def value(self) -> _RangeValue:
        """The bound value."""
    @property
    def domain(self) -> _RangeDomain:
        """"int", "uint" or "float"."""

@final
class PropertyRangeCursor:
    """The position after the last hit of a range find page: the value, its domain and the node id."""
    def __new__(cls, value: _RangeValue, node_id: int, *, domain: _RangeDomain) -> PropertyRangeCursor: ...
    @property
    def node_id(self) -> int:
        """The node id of the last hit."""
    @property
    def value(self) -> _RangeValue:
        """The property value of the last hit."""
    @property
    def domain(self) -> _RangeDomain:
        """"int", "uint" or "float"."""

@final
class TraversalCursor:
    """The position after the last hit of a traversal page: its depth and node id."""
    def __new__(cls, depth: int, last_node_id: int) -> TraversalCursor: ...
    @property
    def depth(self) -> int:
        """The depth of the last hit."""
    @property
    def last_node_id(self) -> int:
        """The node id of the last hit."""

@final
class ShortestPath:
    """A path found by the shortest-path methods: node ids, edge ids and total cost."""
    @property
    def nodes(self) -> list[int]:
        """The node ids along the path, start first."""
    @property
    def edges(self) -> list[int]:
        """The edge ids along the path."""
    @property
    def total_cost(self) -> float:
        """The sum of the edge costs (the hop count without a weight field)."""

@final
class Subgraph:
    """The nodes and edges that Velstrand.extract_subgraph collected."""
    @property
    def nodes(self) -> list[NodeView]:
        """The nodes reached, as NodeView."""
    @property
    def edges(self) -> list[EdgeView]:
        """The edges between them, as EdgeView."""

@final
class PruneResult:
    """What Velstrand.prune deleted: numbers of nodes and edges."""
    @property
    def nodes_pruned(self) -> int:
        """How many nodes were deleted."""
    @property
    def edges_pruned(self) -> int:
        """How many edges were deleted."""

@final
class NamedPrunePolicy:
    """A stored prune policy: name, max_age_ms, max_weight and label."""
    @property
    def name(self) -> str:
        """The policy's name."""
    @property
    def max_age_ms(self) -> int | None:
        """Prune what was last updated longer ago than this, or None."""
    @property
    def max_weight(self) -> float | None:
        """Prune what weighs at most this, or None."""
    @property
    def label(self) -> str | None:
        """The node label it applies to, or None for all."""

@final
class SegmentInfo:
    """A segment written by Velstrand.flush: its id and numbers of nodes and edges."""
    @property
    def id(self) -> int:
        """The segment id."""
    @property
    def node_count(self) -> int:
        """How many node records it holds."""
    @property
    def edge_count(self) -> int:
        """How many edge records it holds."""

@final
class CompactionStats:
    """What a compaction did: segments merged, records kept and removed, duration and output segment."""
    @property
    def segments_merged(self) -> int:
        """How many segments were merged."""
    @property
    def nodes_kept(self) -> int:
        """Node records written to the output."""
    @property
    def nodes_removed(self) -> int:
        """Node records dropped (deleted or superseded)."""
    @property
    def edges_kept(self) -> int:
        """Edge records written to the output."""
    @property
    def edges_removed(self) -> int:
        """Edge records dropped (deleted or superseded)."""
    @property
    def duration_ms(self) -> int:
        """How long it took, in ms."""
    @property
    def output_segment_id(self) -> int:
        """The id of the segment written."""
    @property
    def nodes_auto_pruned(self) -> int:
        """Node records dropped by prune policies."""
    @property
    def edges_auto_pruned(self) -> int:
        """Edge records dropped by prune policies."""

@final
class CompactionProgress:
    """The progress of a compaction, as compact_with_progress reports it: phase and counts."""
    @property
    def phase(self) -> Literal["collecting_tombstones", "merging_nodes", "merging_edges", "writing_output"]:
        """"collecting_tombstones", "merging_nodes", "merging_edges" or "writing_output"."""
    @property
    def segments_processed(self) -> int:
        """Segments done so far."""
    @property
    def total_segments(self) -> int:
        """Segments to merge."""
    @property
    def records_processed(self) -> int:
        """Records done so far."""
    @property
    def total_records(self) -> int:
        """Records to merge."""

@final
class IdPageResult:
    """One page of ids: items (an IdArray) and next_cursor (None on the last page)."""
    @property
    def items(self) -> IdArray:
        """The ids of this page, as an IdArray."""
    @property
    def next_cursor(self) -> int | None:
        """The "after" value of the next page, or None on the last page."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class NodePageResult:
    """One page of nodes: items (NodeView list) and next_cursor (None on the last page)."""
    @property
    def next_cursor(self) -> int | None:
        """The "after" value of the next page, or None on the last page."""
    @property
    def items(self) -> list[NodeView]:
        """The nodes of this page."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class EdgePageResult:
    """One page of edges: items (EdgeView list) and next_cursor (None on the last page)."""
    @property
    def next_cursor(self) -> int | None:
        """The "after" value of the next page, or None on the last page."""
    @property
    def items(self) -> list[EdgeView]:
        """The edges of this page."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class NeighborPageResult:
    """One page of neighbours: items (NeighborEntry list) and next_cursor (None on the last page)."""
    @property
    def next_cursor(self) -> int | None:
        """The "after" value of the next page, or None on the last page."""
    @property
    def items(self) -> list[NeighborEntry]:
        """The neighbours of this page."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class PropertyRangePageResult:
    """One page of a range find: items (an IdArray) and next_cursor (a PropertyRangeCursor or None)."""
    @property
    def items(self) -> IdArray:
        """The node ids of this page, as an IdArray."""
    @property
    def next_cursor(self) -> PropertyRangeCursor | None:
        """The cursor of the next page, or None on the last page."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class TraversalPageResult:
    """One page of a traversal: items (TraversalHit list) and next_cursor (a TraversalCursor or None)."""
    @property
    def items(self) -> list[TraversalHit]:
        """The hits of this page."""
    @property
    def next_cursor(self) -> TraversalCursor | None:
        """The cursor of the next page, or None on the last page."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class PprApproxMeta:
    """Details of an approximate PageRank run: residual tolerance, pushes and the largest residual left."""
    @property
    def residual_tolerance(self) -> float:
        """The residual threshold the push used."""
    @property
    def pushes(self) -> int:
        """How many pushes ran."""
    @property
    def max_remaining_residual(self) -> float:
        """The largest residual left at the end."""

@final
class PprResult:
    """Personalized PageRank scores: node ids and scores best first, iterations, convergence and algorithm."""
    @property
    def node_ids(self) -> list[int]:
        """The ranked node ids, best first."""
    @property
    def scores(self) -> list[float]:
        """Their scores, in the same order."""
    @property
    def iterations(self) -> int:
        """How many iterations ran."""
    @property
    def converged(self) -> bool:
        """True when the run met its convergence threshold."""
    @property
    def algorithm(self) -> Literal["exact", "approx"]:
        """"exact" or "approx"."""
    @property
    def approx(self) -> PprApproxMeta | None:
        """Details of an approximate run, or None."""

@final
class ExportEdge:
    """One edge of an adjacency export: endpoints, the index of its label and its weight."""
    @property
    def from_id(self) -> int:
        """The source node id."""
    @property
    def to_id(self) -> int:
        """The target node id."""
    @property
    def edge_label_index(self) -> int:
        """The index of the edge's label in AdjacencyExport.edge_labels."""
    @property
    def weight(self) -> float | None:
        """The weight, or None without include_weights."""

@final
class AdjacencyExport:
    """The visible graph as lists: node ids and labels, edge labels and ExportEdge list."""
    @property
    def node_ids(self) -> list[int]:
        """The node ids, ascending."""
    @property
    def node_labels(self) -> list[str]:
        """Every node label that occurs."""
    @property
    def node_label_indexes(self) -> list[list[int]]:
        """For each node, the indexes of its labels in node_labels."""
    @property
    def edge_labels(self) -> list[str]:
        """Every edge label that occurs."""
    @property
    def edges(self) -> list[ExportEdge]:
        """The edges, as ExportEdge."""

@final
class IdArray:
    """An immutable array of ids: a sequence of int that compares equal to a list of the same ids."""
    def to_list(self) -> list[int]:
        """Materialize as a plain Python list."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def __contains__(self, value: object, /) -> bool: ...
    def __bool__(self) -> bool: ...
    def __iter__(self) -> IdArrayIter: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class IdArrayIter:
    """An iterator over an IdArray."""
    def __iter__(self) -> IdArrayIter: ...
    def __next__(self) -> int: ...

@final
class ScrubReport:
    """The outcome of Velstrand.scrub: totals and one SegmentScrubResult per segment."""
    @property
    def total_components_checked(self) -> int:
        """How many components were checked."""
    @property
    def total_components_ok(self) -> int:
        """How many components passed."""
    @property
    def total_components_failed(self) -> int:
        """How many components failed."""
    @property
    def total_bytes_digested(self) -> int:
        """How many payload bytes were hashed."""
    @property
    def duration_ms(self) -> int:
        """How long it took, in ms."""
    @property
    def segments(self) -> list[SegmentScrubResult]:
        """One result per segment."""

@final
class SegmentScrubResult:
    """The audit of one segment: components checked, bytes digested and findings."""
    @property
    def segment_id(self) -> int:
        """The segment id."""
    @property
    def components_ok(self) -> int:
        """How many components passed."""
    @property
    def bytes_digested(self) -> int:
        """How many payload bytes were hashed."""
    @property
    def findings(self) -> list[ComponentScrubFinding]:
        """The problems found."""

@final
class ComponentScrubFinding:
    """One problem the audit found in a segment component."""
    @property
    def component_kind(self) -> str:
        """The kind of component concerned."""
    @property
    def finding_type(self) -> str:
        """What kind of problem it is."""
    @property
    def detail(self) -> str:
        """A description of the problem."""

@final
class DatabaseScrubReport:
    """The outcome of scrub_path: manifest, segments, WAL generations, orphans and findings."""
    @property
    def total_components_checked(self) -> int:
        """How many components were checked."""
    @property
    def total_components_ok(self) -> int:
        """How many components passed."""
    @property
    def total_components_failed(self) -> int:
        """How many components failed."""
    @property
    def total_bytes_digested(self) -> int:
        """How many payload bytes were hashed."""
    @property
    def total_wal_records_checked(self) -> int:
        """How many WAL records were checked."""
    @property
    def total_wal_bytes_checked(self) -> int:
        """How many WAL bytes were checked."""
    @property
    def duration_ms(self) -> int:
        """How long it took, in ms."""
    @property
    def manifest(self) -> ManifestScrubSummary | None:
        """The manifest read, or None when none could be."""
    @property
    def findings(self) -> list[DatabaseScrubFinding]:
        """The problems found."""
    @property
    def segments(self) -> list[SegmentScrubResult]:
        """One result per segment."""
    @property
    def wal_generations(self) -> list[WalScrubResult]:
        """One result per WAL generation file."""
    @property
    def orphan_segments(self) -> list[OrphanSegmentScrubResult]:
        """The segment directories the manifest does not list."""

@final
class ManifestScrubSummary:
    """The manifest that scrub_path read: which copy and what it lists."""
    @property
    def source(self) -> Literal["Current", "Tmp", "Prev"]:
        """Which copy was read: "Current", "Tmp" or "Prev"."""
    @property
    def segment_count(self) -> int:
        """How many segments it lists."""
    @property
    def pending_flush_count(self) -> int:
        """How many pending flushes it lists."""
    @property
    def active_wal_generation_id(self) -> int:
        """The WAL generation being written."""
    @property
    def next_wal_generation_id(self) -> int:
        """The id the next WAL generation will get."""

@final
class DatabaseScrubFinding:
    """One problem scrub_path found, with its severity."""
    @property
    def component_kind(self) -> str:
        """The kind of component concerned."""
    @property
    def finding_type(self) -> str:
        """What kind of problem it is."""
    @property
    def severity(self) -> Literal["info", "warning", "error"]:
        """"info", "warning" or "error"."""
    @property
    def detail(self) -> str:
        """A description of the problem."""

@final
class WalScrubResult:
    """The audit of one WAL generation file: its role, lengths, records checked and findings."""
    @property
    def generation_id(self) -> int:
        """The WAL generation id."""
    @property
    def role(self) -> Literal["Active", "FrozenPendingFlush", "PublishedPendingRetire"]:
        """"Active", "FrozenPendingFlush" or "PublishedPendingRetire"."""
    @property
    def epoch_id(self) -> int | None:
        """The memtable epoch it belongs to, or None."""
    @property
    def segment_id(self) -> int | None:
        """The segment its records were flushed to, or None."""
    @property
    def file_len(self) -> int:
        """The file's length in bytes."""
    @property
    def durable_len(self) -> int:
        """The length known to be synced."""
    @property
    def trailing_bytes(self) -> int:
        """Bytes after the last whole record."""
    @property
    def records_checked(self) -> int:
        """How many records were checked."""
    @property
    def bytes_checked(self) -> int:
        """How many bytes were checked."""
    @property
    def findings(self) -> list[DatabaseScrubFinding]:
        """The problems found."""

@final
class OrphanSegmentScrubResult:
    """The audit of a segment directory that the manifest does not list."""
    @property
    def segment_id(self) -> int | None:
        """The id its directory name gives, or None."""
    @property
    def path(self) -> str:
        """The directory."""
    @property
    def components_ok(self) -> int:
        """How many components passed."""
    @property
    def bytes_digested(self) -> int:
        """How many payload bytes were hashed."""
    @property
    def semantic_checks_skipped(self) -> bool:
        """True when only the files, not the records, could be checked."""
    @property
    def findings(self) -> list[ComponentScrubFinding]:
        """The problems found."""

class VelstrandError(Exception): ...
