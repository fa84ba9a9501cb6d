// Graph-row normalization: tables of requests built in C++. Each invalid
// one is refused with its message at the step the checks run in (the page
// first, parameters in name order, aliases, pattern, expressions, output);
// accepted ones get their slot numbers, nullable marks, hidden occurrence
// numbers, RETURN * order and column names.
#include <gtest/gtest.h>

#include <functional>

#include "query/requests/graph_debug_text.h"
#include "query/requests/graph_pattern_checks.h"
#include "query/requests/graph_row_normalize.h"

namespace velstrand::query {
namespace graph_row_normalize_test {

using E = GraphExpr;

// With no labels given, the filter stays unset rather than holding an empty list. The anchor cases
// below depend on this: node("a", {"L"}) can start a pattern, while node("b") has to be reached
// from another node or found by a full scan.
GraphNodePattern node(std::string alias, std::vector<std::string> labels = {}) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  if (!labels.empty()) n.label_filter = NodeLabelFilter{std::move(labels), NodeLabelFilterMode::Any};
  return n;
}

// The direction is fixed to outgoing, so from and to are also the source order that fixed path
// scopes are matched against. An edge built without an alias ends up with a hidden occurrence slot
// in the schema.
GraphPatternPiece edge(std::string from, std::string to, std::optional<std::string> alias = std::nullopt,
                       std::vector<std::string> labels = {}) {
  return GraphEdgePattern{std::move(alias), std::move(from), std::move(to), EdgeDirection::Outgoing,
                          std::move(labels), std::nullopt};
}

// The path alias comes before the edge alias. A case that wants just an edge alias must pass
// std::nullopt first, as in path("a", "b", 1, 2, std::nullopt, "e").
GraphPatternPiece path(std::string from, std::string to, uint8_t min, uint8_t max,
                       std::optional<std::string> path_alias = std::nullopt,
                       std::optional<std::string> edge_alias = std::nullopt) {
  GraphVariableLengthPattern v;
  v.from_alias = std::move(from);
  v.to_alias = std::move(to);
  v.min_hops = min;
  v.max_hops = max;
  v.path_alias = std::move(path_alias);
  v.edge_alias = std::move(edge_alias);
  return v;
}

// Groups may hold other groups, which is how the tests check that numbering, predicates and
// parameters are handled at every depth they use.
GraphPatternPiece group(std::vector<GraphPatternPiece> pieces, std::optional<E> where = std::nullopt) {
  return GraphOptionalGroup{std::move(pieces), std::move(where)};
}

// Members of a braced list are initialized left to right, so the label is copied from the alias
// before the alias is moved into the next field; swapping the two would read a moved-from string.
// The label argument counts only when there is no alias. The index is passed as 0 because
// normalization numbers the slots itself.
GraphBindingSlot slot(std::optional<std::string> alias, GraphBindingKind kind, bool nullable,
                      std::string label = "") {
  return GraphBindingSlot{alias ? *alias : label, std::move(alias), 0, nullable, kind};
}

// The smallest edge filter the anchor cases need: the edge must have a property w. Whether such a
// filter is enough to start a pattern depends on the piece it is put on.
EdgeFilter edge_filter() {
  EdgeFilter f;
  f.kind = FilterKind::PropertyExists;
  f.key = "w";
  return f;
}

GraphProjectItem item(E e, std::optional<std::string> alias = std::nullopt,
                      GraphItemProjection p = GraphItemProjection::auto_mode()) {
  return GraphProjectItem{std::move(e), std::move(alias), std::move(p)};
}

// A request and the inputs only some callers give.
struct Request {
  GraphRowQuery q;
  // Keyed by edge alias. The presence of an entry is not enough to anchor its edge: an empty list
  // is refused, while {5} is accepted.
  GraphEdgeIdBindings edge_ids;
  // Each scope lists the piece indexes leading down to its optional group (empty for the top
  // level), then the path alias, its node aliases in order, the edge pieces it covers, and the
  // piece after which the path is put together.
  std::vector<GraphFixedPathScope> fixed;
  // Slots bound before this query's own pattern runs. Their aliases take part in the collision
  // checks, and a node pattern may name one again to go on from it.
  std::vector<GraphBindingSlot> incoming;
  std::vector<GraphEdgeDistinctGroup> distinct;

  // (a:L)-[r]->(b)
  Request() {
    // The label on a anchors the request and r carries that on to b, so the unedited request is
    // valid. An edit therefore decides on its own why a row is refused. The return items are left
    // at their default, which is RETURN *.
    q.nodes = {node("a", {"L"}), node("b")};
    q.pieces = {edge("a", "b", "r")};
  }

  // Being const, this hands q over as an lvalue and leaves the request unchanged, so a test can
  // run it again or compare against it. The last argument is left out, which means parts that
  // share no node are refused.
  Result<NormalizedGraphRowQuery> run() const {
    return normalize_graph_row_query(q, edge_ids, std::nullopt, fixed, incoming, distinct);
  }
};

// The null leaf counts as a level, so the loop starts at 1: nest(65) is 64 NOTs around a null.
// Zero and one both give the bare null.
E nest(size_t levels) {
  E e = E::null();
  for (size_t i = 1; i < levels; ++i) e = E::unary(GraphUnaryOp::Not, std::move(e));
  return e;
}

E fn(FunctionId f, std::vector<E> args) { return E::function(f, std::move(args)); }

struct Refusal {
  const char* name;
  // Applied to a fresh default request. It can change the query as well as the edge ids, fixed
  // paths, incoming slots and distinct groups.
  std::function<void(Request&)> edit;
  const char* message;
  // The code the error carries, by which callers route it.
  RefusalCode code = RefusalCode::Other;
};

// Rows with several faults pin the order of the checks, because the expected message shows which
// one ran first. When adding a row, make sure the rest of the request is valid up to the step
// under test, or an earlier check will answer instead.
const Refusal kRefusals[] = {
    // The page comes first, whatever else is wrong.
    {"zero limit before a bad pattern",
     [](Request& r) {
       r.q.page.limit = 0;
       r.q.nodes[0].alias = "";
       r.q.where_ = E::param("missing");
     },
     "graph row page limit must be > 0"},
    {"limit above max", [](Request& r) { r.q.page.limit = 10001; },
     "graph row page limit 10001 exceeds max_page_limit 10000"},
    {"nesting before parameters",
     [](Request& r) {
       // nest(65) is already over the limit of 64 and the AND adds one more level. The missing
       // parameter on the right would be reported if the depth were not measured first.
       r.q.where_ = E::binary(nest(65), GraphBinaryOp::And, E::param("missing"));
     },
     "graph row expression nests deeper than 64 levels", RefusalCode::TooDeep},
    {"parameters in name order",
     [](Request& r) {
       // b stands on the left, so a plain left-to-right walk would report it. Expecting a shows
       // that missing names are taken in name order, not in the order they are met.
       r.q.where_ = E::binary(E::param("b"), GraphBinaryOp::Eq, E::param("a"));
     },
     "graph row expression references missing param 'a'", RefusalCode::MissingParameter},
    {"parameter of an optional predicate",
     [](Request& r) {
       // Supplying a shows that one present parameter does not hide another that is absent. The
       // edge also ends at c, which no node pattern declares; that fault belongs to the later
       // alias step too, so z is still the one reported.
       r.q.params.emplace("a", PropValue::int64(1));
       r.q.pieces.push_back(group({edge("b", "c", std::nullopt, {"R"})}, E::param("z")));
       r.q.nodes[0].alias = "";  // aliases are checked after the parameters
     },
     "graph row expression references missing param 'z'", RefusalCode::MissingParameter},
    {"parameter of a RETURN item", [](Request& r) { r.q.return_items = GraphReturn::of_items({item(E::param("p"), "x")}); },
     "graph row expression references missing param 'p'", RefusalCode::MissingParameter},
    // Aliases.
    {"empty node alias", [](Request& r) { r.q.nodes[1].alias = ""; }, "graph row node alias must be non-empty"},
    {"repeated node alias", [](Request& r) { r.q.nodes.push_back(node("a")); },
     "graph row node alias 'a' is introduced more than once"},
    {"node alias bound as an edge before",
     [](Request& r) { r.incoming = {slot("b", GraphBindingKind::Edge, false)}; },
     "graph row node alias 'b' collides with an existing non-node alias"},
    {"empty incoming alias", [](Request& r) { r.incoming = {slot("", GraphBindingKind::Path, false)}; },
     "graph row path alias must be non-empty"},
    {"unknown endpoint", [](Request& r) { r.q.pieces.push_back(edge("b", "zz")); },
     "graph row pattern references unknown node alias 'zz'"},
    {"edge alias equal to a node alias", [](Request& r) { r.q.pieces.push_back(edge("a", "b", "b")); },
     "graph row edge alias 'b' collides with a node alias"},
    {"edge alias equal to a scalar alias",
     [](Request& r) { r.incoming = {slot("r", GraphBindingKind::Scalar, true)}; },
     "graph row edge alias 'r' collides with a scalar alias"},
    {"edge alias equal to a path alias",
     [](Request& r) { r.q.pieces = {path("a", "b", 1, 2, "p"), edge("a", "b", "p")}; },
     "graph row edge alias 'p' collides with a path alias"},
    {"edge alias twice", [](Request& r) { r.q.pieces.push_back(edge("b", "a", "r")); },
     "graph row edge alias 'r' is introduced more than once"},
    {"edge alias of an earlier stage", [](Request& r) { r.incoming = {slot("r", GraphBindingKind::Edge, false)}; },
     "graph row edge alias 'r' is introduced more than once"},
    {"path alias equal to an edge alias", [](Request& r) { r.q.pieces.push_back(path("a", "b", 1, 2, "r")); },
     "graph row path alias 'r' collides with a node, edge, or scalar alias"},
    {"path alias twice",
     [](Request& r) { r.q.pieces = {path("a", "b", 1, 2, "p"), path("b", "a", 1, 2, "p")}; },
     "graph row path alias 'p' is introduced more than once"},
    // Variable-length shapes and hops.
    {"min above max", [](Request& r) { r.q.pieces = {path("a", "b", 3, 2)}; },
     "graph row variable-length pattern has min_hops 3 greater than max_hops 2"},
    {"edge alias of a 1..2 piece", [](Request& r) { r.q.pieces = {path("a", "b", 1, 2, std::nullopt, "e")}; },
     "graph row variable-length edge_alias is only supported for 1..1 patterns"},
    {"hops above the option, inside a group",
     [](Request& r) {
       // Five hops would pass under the default limit of 16, so the option has to be lowered for
       // the row to fail. Placing the path inside a group shows that the check goes down into
       // groups.
       r.q.options.max_path_hops = 4;
       r.q.pieces.push_back(group({path("b", "c", 1, 5)}));
       r.q.nodes.push_back(node("c"));
     },
     "graph row variable-length max_hops 5 exceeds max_path_hops 4"},
    // Fixed path scopes.
    {"scope names an edge piece",
     [](Request& r) { r.fixed = {GraphFixedPathScope{{0}, "p", {"a", "b"}, {0}, 0}}; },
     "graph row fixed path scope references non-optional piece 0"},
    {"scope out of range", [](Request& r) { r.fixed = {GraphFixedPathScope{{3}, "p", {"a", "b"}, {0}, 0}}; },
     "graph row fixed path scope references out-of-range piece 3"},
    {"no edges", [](Request& r) { r.fixed = {GraphFixedPathScope{{}, "p", {"a"}, {}, 0}}; },
     "graph row fixed path alias 'p' requires at least one edge"},
    {"two edges and two nodes",
     [](Request& r) {
       // Two edges in a row visit three nodes, for example a, b, a. Both edges exist and the path
       // is put together after the second, so the count of aliases is the one thing wrong.
       r.q.pieces.push_back(edge("b", "a"));
       r.fixed = {GraphFixedPathScope{{}, "p", {"a", "b"}, {0, 1}, 1}};
     },
     "graph row fixed path alias 'p' must have exactly one more node alias than edge reference"},
    {"edge-distinct scope not optional", [](Request& r) { r.distinct = {GraphEdgeDistinctGroup{{0}, {0}}}; },
     "graph row edge-distinct group scope references piece 0, not an optional group"},
    {"edge-distinct piece out of range", [](Request& r) { r.distinct = {GraphEdgeDistinctGroup{{}, {0, 1}}}; },
     "graph row edge-distinct group references piece 1, not an edge piece"},
    {"after piece out of range", [](Request& r) { r.fixed = {GraphFixedPathScope{{}, "p", {"a", "b"}, {0}, 1}}; },
     "graph row fixed path alias 'p' references out-of-range after_piece_index 1"},
    {"edge after the composition point",
     [](Request& r) {
       // Piece 1 exists, so the range check passes. The path is to be put together after piece 0,
       // though, when piece 1 has not run and its edge is not yet bound.
       r.q.pieces.push_back(edge("a", "b"));
       r.fixed = {GraphFixedPathScope{{}, "p", {"a", "b"}, {1}, 0}};
     },
     "graph row fixed path alias 'p' has edge piece 1 after composition point 0"},
    {"variable-length piece in a fixed path",
     [](Request& r) {
       // The index is in range and not past the composition point, which leaves the kind of piece
       // as the fault: a fixed path is made of single edges.
       r.q.pieces.push_back(path("a", "b", 1, 2));
       r.fixed = {GraphFixedPathScope{{}, "p", {"a", "b"}, {1}, 1}};
     },
     "graph row fixed path alias 'p' references non-fixed edge piece 1"},
    {"aliases out of source order",
     [](Request& r) { r.fixed = {GraphFixedPathScope{{}, "p", {"b", "a"}, {0}, 0}}; },
     "graph row fixed path alias 'p' edge piece 0 does not match source-order node aliases"},
    {"fixed path alias equal to a piece's path alias",
     [](Request& r) {
       // The two aliases come from different places, a pattern piece and a fixed path scope, yet
       // they share one set of names.
       r.q.pieces.push_back(path("a", "b", 1, 2, "p"));
       r.fixed = {GraphFixedPathScope{{}, "p", {"a", "b"}, {0}, 0}};
     },
     "graph row path alias 'p' is introduced more than once"},
    // Anchors.
    {"one unanchored node", [](Request& r) { r.q.nodes = {node("a", {})}, r.q.pieces.clear(); },
     "graph row query requires an anchor or allow_full_scan=true", RefusalCode::FullScanRequired},
    {"two nodes without pieces, even with a full scan",
     [](Request& r) {
       // A full scan lifts the need for an anchor but does not say how a and b relate, so the
       // request is still refused.
       r.q.pieces.clear();
       r.q.options.allow_full_scan = true;
     },
     "graph row queries with multiple unconnected node aliases are out of scope"},
    {"anchoring flows forward only",
     [](Request& r) {
       // Pieces are taken in list order. At b->c neither end is bound or labelled, and the
       // labelled a comes in only with the second piece. The same two edges in the other order are
       // accepted in kAccepted.
       r.q.nodes.push_back(node("c"));
       r.q.pieces = {edge("b", "c"), edge("a", "b")};
     },
     "graph row required edge pattern requires an anchor or allow_full_scan=true", RefusalCode::FullScanRequired},
    {"an empty edge id list anchors nothing",
     [](Request& r) {
       // Dropping the label leaves the edge ids as the only possible start. The entry for r exists
       // but is empty, so this tells having an entry apart from having ids.
       r.q.nodes[0].label_filter.reset();
       r.edge_ids["r"] = {};
     },
     "graph row required edge pattern requires an anchor or allow_full_scan=true", RefusalCode::FullScanRequired},
    {"a 1..3 piece's filter is no anchor",
     [](Request& r) {
       // Without the label the filter is all that could start the pattern. The same filter on a
       // 1..1 piece is accepted in kAccepted, so the hop range decides.
       r.q.nodes[0].label_filter.reset();
       GraphPatternPiece p = path("a", "b", 1, 3);
       p.variable_length()->filter = edge_filter();
       r.q.pieces = {std::move(p)};
     },
     "graph row variable-length pattern requires an anchor or allow_full_scan=true", RefusalCode::FullScanRequired},
    {"an optional group held only by an edge filter",
     [](Request& r) {
       // The group shares no alias with a->b, so the outer rows give it no starting point, and c
       // and d carry no labels. What remains is the filter on its edge, which does not count as an
       // internal anchor.
       r.q.nodes.push_back(node("c"));
       r.q.nodes.push_back(node("d"));
       GraphPatternPiece e = edge("c", "d");
       e.edge()->filter = edge_filter();
       r.q.pieces.push_back(group({std::move(e)}));
     },
     "graph row optional group requires correlation, an internal anchor, or allow_full_scan=true",
     RefusalCode::FullScanRequired},
    // Optional predicates see the aliases bound at the group.
    {"optional predicate names a later endpoint",
     [](Request& r) {
       // c is declared as a node, but the first piece to touch it comes after the group, so it is
       // not bound when the predicate runs. A declared node that no piece touches is different:
       // kAccepted has an optional predicate that reads one.
       r.q.nodes.push_back(node("c"));
       r.q.pieces = {edge("a", "b", "r"), group({edge("b", "b")}, E::binding("c")), edge("b", "c")};
     },
     "graph row expression references unknown alias 'c'"},
    // WHERE.
    {"property of a path", [](Request& r) {
       // p is a known alias, so the lookup succeeds and the row tests its kind rather than its
       // name.
       r.q.pieces.push_back(path("a", "b", 1, 2, "p"));
       r.q.where_ = E::property("p", "x");
     },
     "graph row property expression cannot reference path alias 'p'"},
    {"property of an outer scalar",
     [](Request& r) {
       r.incoming = {slot("s", GraphBindingKind::Scalar, true)};
       r.q.where_ = E::property("s", "x");
     },
     "graph row property expression requires a node or edge alias, got scalar alias 's'"},
    {"unknown alias", [](Request& r) { r.q.where_ = E::property("nobody", "x"); },
     "graph row expression references unknown alias 'nobody'"},
    {"node field of an edge", [](Request& r) { r.q.where_ = E::node_field("r", GraphNodeField::Key); },
     "graph row node field references non-node alias 'r'"},
    {"edge field of a node", [](Request& r) { r.q.where_ = E::edge_field("a", GraphEdgeField::From); },
     "graph row edge field references non-edge alias 'a'"},
    {"path field of a node", [](Request& r) { r.q.where_ = E::path_field("a", GraphPathField::Length); },
     "graph row path field references non-path alias 'a'"},
    {"coalesce of nothing", [](Request& r) { r.q.where_ = fn(FunctionId::Coalesce, {}); },
     "graph row function coalesce expects at least one argument"},
    {"substring of one", [](Request& r) { r.q.where_ = fn(FunctionId::Substring, {E::string("s")}); },
     "graph row function substring expects two or three arguments"},
    {"id of two", [](Request& r) { r.q.where_ = fn(FunctionId::Id, {E::binding("a"), E::binding("b")}); },
     "graph row function id expects exactly one argument"},
    {"start_node of an edge", [](Request& r) { r.q.where_ = fn(FunctionId::StartNode, {E::binding("r")}); },
     "graph row function start_node expects a path, got an edge"},
    {"head of a node list",
     [](Request& r) {
       // nodes(p) is a list, but one of nodes, and head accepts only lists of values. The row
       // shows that the kind of the elements is followed through a nested call.
       r.q.pieces.push_back(path("a", "b", 1, 2, "p"));
       r.q.where_ = fn(FunctionId::Head, {fn(FunctionId::Nodes, {E::binding("p")})});
     },
     "graph row function head expects scalar, list, map, or null input, got a node list"},
    {"adding to a node, left named first",
     [](Request& r) { r.q.where_ = E::binary(E::binding("a"), GraphBinaryOp::Add, E::binding("r")); },
     "graph row operator + expects scalar operands, got a node"},
    {"NOT of an edge", [](Request& r) { r.q.where_ = E::unary(GraphUnaryOp::Not, E::binding("r")); },
     "graph row operator NOT expects scalar operands, got an edge"},
    {"CASE WHEN a node",
     [](Request& r) {
       // With no operand before the first WHEN, each branch condition is tested by itself and so
       // has to be a scalar.
       r.q.where_ = E::case_of(std::nullopt, {GraphCaseBranch{E::binding("a"), E::int64(1)}}, std::nullopt);
     },
     "graph row operator CASE WHEN expects scalar operands, got a node"},
    {"aggregate", [](Request& r) {
       // The aggregate sits below a comparison, so a check of the top expression alone would miss
       // it.
       r.q.where_ = E::binary(E::aggregate(GraphAggregateFunction::Count, false, std::nullopt), GraphBinaryOp::Gt,
                              E::int64(1));
     },
     "aggregate expressions require graph pipeline projection execution"},
    {"EXISTS", [](Request& r) { r.q.where_ = E::exists(GraphSubqueryStage(GraphPipelineQuery{})); },
     "EXISTS subqueries require graph pipeline predicate execution"},
    {"map entry of a node", [](Request& r) { r.q.where_ = E::map_entry(E::binding("a"), "k"); },
     "graph row map entry access expects a map, got a node"},
    // ORDER BY, connectivity, RETURN.
    {"ordering by a list", [](Request& r) { r.q.order_by = {GraphOrderItem{fn(FunctionId::Labels, {E::binding("a")})}}; },
     "graph row order expression must not be a list or map value"},
    {"an unused node pattern",
     [](Request& r) { r.q.nodes.push_back(node("c", {"L"})); },
     "graph row required fixed patterns must be connected"},
    {"empty RETURN items", [](Request& r) { r.q.return_items = GraphReturn::of_items({}); },
     "graph row return_items must not be empty"},
    {"RETURN * without aliases",
     [](Request& r) {
       // With no nodes there is nothing to anchor or connect, so the request gets past those
       // checks and fails at the expansion of RETURN *, which finds no alias to return.
       r.q.nodes.clear();
       r.q.pieces.clear();
     },
     "graph row RETURN * requires at least one user-visible alias"},
    {"projected mode with RETURN *", [](Request& r) { r.q.output.mode = GraphOutputMode::Projected; },
     "graph row projected output mode requires selected return projections"},
    {"vectors without include_vectors",
     [](Request& r) {
       // The vectors are asked for two levels down, in the node part of a path projection, so the
       // check has to look inside the path's own selection.
       GraphSelectedPathProjection p;
       p.nodes = GraphSelectedNodeProjection{};
       p.nodes->vectors = GraphVectorSelection::Dense;
       r.q.pieces = {path("a", "b", 1, 2, "p")};
       r.q.return_items = GraphReturn::of_items({item(E::binding("p"), std::nullopt, GraphItemProjection::selected(p))});
     },
     "graph row selected vector projection requires include_vectors=true"},
    {"element projection of a scalar",
     [](Request& r) {
       r.q.return_items = GraphReturn::of_items(
           {item(E::property("a", "x"), std::nullopt, GraphItemProjection::element(GraphElementDetail::Full))});
     },
     "graph row element projection expects a node, edge, or path, got a scalar"},
    {"selected edge projection of a CASE of node and edge",
     [](Request& r) {
       // The CASE may yield a node or an edge. The edge branch would suit the projection, but each
       // outcome has to fit, so the message names the node.
       E c = E::case_of(std::nullopt, {GraphCaseBranch{E::boolean(true), E::binding("a")}}, E::binding("r"));
       r.q.return_items = GraphReturn::of_items(
           {item(std::move(c), "x", GraphItemProjection::selected(GraphSelectedEdgeProjection{}))});
     },
     "graph row selected edge projection expects an edge or edge list, got a node"},
    {"empty column alias", [](Request& r) { r.q.return_items = GraphReturn::of_items({item(E::binding("a"), "")}); },
     "graph row return alias must be non-empty"},
    {"complex item without alias",
     [](Request& r) {
       // A column name can be derived for a plain alias, a property or a field, such as a.name. A
       // function call has no such name, so it needs an alias.
       r.q.pieces = {path("a", "b", 1, 2, "p")};
       r.q.return_items = GraphReturn::of_items({item(fn(FunctionId::Length, {E::binding("p")}))});
     },
     "graph row complex return expressions require an alias"},
};

TEST(GraphRowNormalize, EachInvalidRequestIsRefusedAtItsStep) {
  // The unedited request must pass first; otherwise a row could be refused for a fault that its
  // edit did not put there.
  ASSERT_TRUE(Request().run().has_value()) << Request().run().error().message();
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // A new request for each row keeps one edit from leaking into the next.
    Request r;
    c.edit(r);
    auto out = r.run();
    // Asserting stops the test here, because the lines below read the error, which exists only
    // after a refusal.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(out.error().message(), c.message);
    // Rows that set no code expect Other, so this also catches a code given to a refusal that
    // should not carry one.
    EXPECT_EQ(out.error().refusal(), c.code);
    // The name travels in the error beside the text. Rebuilding the message from it proves that
    // both speak of the same parameter.
    if (out.error().refuses(RefusalCode::MissingParameter)) {
      EXPECT_EQ("graph row expression references missing param '" + out.error().param_name() + "'", c.message);
    }
    // Handed over, the request is refused alike and left as it was.
    GraphRowQuery moved = r.q;
    // std::move is only a cast and takes nothing by itself, so the debug text of the request can
    // still be compared after the call. It shows whether a refused call had already taken
    // something out of it.
    auto moved_out =
        normalize_graph_row_query(std::move(moved), r.edge_ids, std::nullopt, r.fixed, r.incoming, r.distinct);
    ASSERT_FALSE(moved_out.has_value());
    EXPECT_EQ(moved_out.error().message(), c.message);
    EXPECT_EQ(moved_out.error().refusal(), c.code);
    EXPECT_EQ(graph_debug_text(moved), graph_debug_text(r.q));
  }
}

TEST(GraphRowNormalize, PartsThatShareNoNodePassOnlyAsAProduct) {
  // (a:L)-[r]->(b), (c:L)-[s]->(d): two parts, and a node pattern no edge
  // touches.
  Request r;
  // The label on c anchors the second part, which leaves the missing link between the parts as the
  // only reason to refuse.
  r.q.nodes.push_back(node("c", {"L"}));
  r.q.nodes.push_back(node("d"));
  r.q.pieces.push_back(edge("c", "d", "s"));
  // The request lives outside the loop, so the second round adds e to the two parts of the first.
  // Its label again rules out a missing anchor.
  for (bool extra_node : {false, true}) {
    SCOPED_TRACE(extra_node);
    if (extra_node) r.q.nodes.push_back(node("e", {"L"}));
    auto refused = r.run();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "graph row required fixed patterns must be connected");
    // The final true is the caller's consent to a product of the parts. The result is marked so
    // that the caller can tell it from a connected pattern.
    auto product = normalize_graph_row_query(r.q, r.edge_ids, std::nullopt, r.fixed, r.incoming, r.distinct, true);
    ASSERT_TRUE(product.has_value()) << product.error().message();
    EXPECT_TRUE(product->product_of_parts);
  }
  EXPECT_FALSE(Request().run().value().product_of_parts);
}

TEST(GraphRowNormalize, ARunOfFixedEdgesFallsIntoPartsPastWhatTheRowsBind) {
  // The function looks at one run of fixed edges at a time. A path or a group ends the run, and
  // its nodes count as bound for the runs after it. Bound nodes act as one common node, so edges
  // touching different ones are joined.
  const auto unjoined = [](std::vector<GraphPatternPiece> pieces, GraphAliasSet outer = {}) {
    return pattern_has_unjoined_parts(pieces, outer);
  };
  EXPECT_FALSE(unjoined({edge("a", "b"), edge("b", "c")}));
  EXPECT_TRUE(unjoined({edge("a", "b"), edge("c", "d")}));
  EXPECT_FALSE(unjoined({edge("a", "b"), edge("c", "d"), edge("b", "c")}));  // joined by a later edge
  // Nodes the rows bind join what touches them: incoming ones, a path's
  // ends, an optional group's nodes.
  EXPECT_FALSE(unjoined({edge("x", "b"), edge("y", "d")}, {"x", "y"}));
  // x is bound and holds the first edge, but c->d touches neither a bound node nor the other edge,
  // so the run has two parts.
  EXPECT_TRUE(unjoined({edge("x", "b"), edge("c", "d")}, {"x"}));
  EXPECT_FALSE(unjoined({path("a", "b", 1, 2), edge("a", "c"), edge("b", "d")}));
  // The path binds a and b, and b->c hangs on to them; d->e touches none of a, b or c. In the case
  // above, both edges start at an end of the path.
  EXPECT_TRUE(unjoined({path("a", "b", 1, 2), edge("b", "c"), edge("d", "e")}));
  EXPECT_FALSE(unjoined({group({edge("a", "g")}), edge("a", "b"), edge("g", "d")}));
  // Runs apart, each of one part.
  EXPECT_FALSE(unjoined({edge("a", "b"), path("c", "d", 1, 2), edge("e", "f")}));
}

TEST(GraphRowNormalize, AHandedOverRequestNormalizesAsACopiedOne) {
  Request r;
  NodeFilter any;
  any.kind = FilterKind::Or;
  // The values are out of order and 1 appears twice on purpose. If normalization sorted the
  // alternatives or dropped the repeat, the comparison with the original node below would fail.
  for (int64_t v : {3, 1, 2, 1}) {
    NodeFilter eq;
    eq.kind = FilterKind::PropertyEquals;
    eq.key = "age";
    eq.value = PropValue::int64(v);
    any.children.push_back(std::move(eq));
  }
  r.q.nodes[1].filter = std::move(any);
  r.q.where_ = E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::int64(3));
  r.q.order_by = {GraphOrderItem{E::property("b", "name"), GraphOrderDirection::Desc}};
  r.q.return_items = GraphReturn::of_items({item(E::property("a", "name")), item(E::binding("b"), "t")});
  // The first round uses explicit items and the second replaces them with RETURN *, which covers
  // both the kept and the absent form of the requested items.
  for (bool star : {false, true}) {
    SCOPED_TRACE(star);
    if (star) r.q.return_items = GraphReturn::star();
    auto copied = r.run();
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    // The request is copied first so that r.q stays whole for the comparison and for the next
    // round.
    GraphRowQuery q = r.q;
    auto moved = normalize_graph_row_query(std::move(q), r.edge_ids, std::nullopt, r.fixed, r.incoming);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    ASSERT_EQ(moved->nodes.size(), copied->nodes.size());
    for (size_t i = 0; i < copied->nodes.size(); ++i) {
      EXPECT_EQ(graph_debug_text(moved->nodes[i]), graph_debug_text(copied->nodes[i]));
    }
    // Comparing the two results would not notice a change made to both, so the node is also
    // checked against the request itself.
    EXPECT_EQ(graph_debug_text(moved->nodes[1]), graph_debug_text(r.q.nodes[1]));
    EXPECT_EQ(moved->requested_where, copied->requested_where);
    ASSERT_EQ(moved->requested_order_by.size(), 1u);
    EXPECT_EQ(moved->requested_order_by[0].expr, copied->requested_order_by[0].expr);
    // Requested items are kept only when the caller listed some. For RETURN * there are none, and
    // the expanded columns are compared instead.
    ASSERT_EQ(moved->requested_return.has_value(), !star);
    if (!star) {
      ASSERT_EQ(moved->requested_return->size(), copied->requested_return->size());
      for (size_t i = 0; i < copied->requested_return->size(); ++i) {
        EXPECT_EQ((*moved->requested_return)[i].expr, (*copied->requested_return)[i].expr);
      }
    }
    EXPECT_EQ(moved->output_columns, copied->output_columns);
    for (size_t g = 0; g < copied->property_needs.size(); ++g) {
      EXPECT_EQ(graph_debug_text(moved->property_needs[g]), graph_debug_text(copied->property_needs[g]));
    }
  }
}

TEST(GraphRowNormalize, CursorLengthIsBoundByMaxCursorBytes) {
  // The results fit four characters for every three bytes, rounded up, plus 8. For 16384 bytes
  // that is 21846 + 8 = 21854, and for 2 bytes it is 3 + 8 = 11.
  EXPECT_EQ(graph_row_cursor_text_bound(16384), 21854u);
  EXPECT_EQ(graph_row_cursor_text_bound(0), 8u);
  EXPECT_EQ(graph_row_cursor_text_bound(2), 11u);
  // At 3 * 2^62 bytes the four-thirds part is exactly 2^64, which no longer fits, so there is no
  // bound. One byte less gives 2^64 - 1, which fits, and adding the 8 then stops at the maximum
  // instead of wrapping round.
  EXPECT_EQ(graph_row_cursor_text_bound(uint64_t{3} << 62), std::nullopt);
  EXPECT_EQ(graph_row_cursor_text_bound((uint64_t{3} << 62) - 1), std::numeric_limits<uint64_t>::max());
  Request r;
  // This is the largest length allowed under the default of 16384 bytes, and the next request is
  // one character longer. The two differ in nothing else, so the length alone decides.
  r.q.page.cursor = std::string(21854, 'x');
  EXPECT_TRUE(r.run().has_value());
  r.q.page.cursor = std::string(21855, 'x');
  auto out = r.run();
  ASSERT_FALSE(out.has_value());
  // A bad cursor has its own error kind, unlike the refusals in the table, which are all
  // InvalidOperation.
  EXPECT_EQ(out.error().kind(), EngineErrorKind::InvalidCursor);
  EXPECT_EQ(out.error().message(), "encoded graph row cursor is too large to decode within max_cursor_bytes 16384");
}

struct Accepted {
  const char* name;
  std::function<void(Request&)> edit;
};

// Requests the checks must let through (the edge cases that look close to a
// refusal).
const Accepted kAccepted[] = {
    {"max_hops equal to the option", [](Request& r) { r.q.pieces.push_back(path("b", "a", 1, 16)); }},
    {"a parameter only in a filter",
     [](Request& r) {
       // No parameter p is supplied. The name appears only as a filter key, which is not an
       // expression, so the search for missing parameters must not trip over it.
       NodeFilter f;
       f.kind = FilterKind::PropertyExists;
       f.key = "$p";
       r.q.nodes[1].filter = f;
     }},
    {"bound edge ids anchor an edge",
     [](Request& r) {
       // The accepted twin of the empty id list: one id is enough to start from r when neither
       // node has a label.
       r.q.nodes[0].label_filter.reset();
       r.edge_ids["r"] = {5};
     }},
    {"a 1..1 piece with a filter anchors itself",
     [](Request& r) {
       r.q.nodes[0].label_filter.reset();
       GraphPatternPiece p = path("a", "b", 1, 1);
       p.variable_length()->filter = edge_filter();
       r.q.pieces = {std::move(p)};
     }},
    {"edges a-b then b-c from a", [](Request& r) {
       // c has no label and hangs on b, which the first edge has already reached from a. This is
       // the accepted order of the forward-only row in kRefusals.
       r.q.nodes.push_back(node("c"));
       r.q.pieces.push_back(edge("b", "c"));
     }},
    {"an unused node next to a variable-length piece",
     [](Request& r) {
       // c is touched by no piece, which is refused when the pattern holds fixed edges alone. With
       // a variable-length piece present that connectivity rule does not apply.
       r.q.nodes.push_back(node("c"));
       r.q.pieces.push_back(path("b", "a", 1, 2));
     }},
    {"one anchored node, no pieces", [](Request& r) {
       r.q.nodes = {node("a", {"L"})};
       r.q.pieces.clear();
     }},
    {"an unanchored node with a full scan",
     [](Request& r) {
       r.q.nodes = {node("a")};
       r.q.pieces.clear();
       r.q.options.allow_full_scan = true;
     }},
    {"two nodes, one of them outer",
     [](Request& r) {
       // b arrives already bound, so a is the only new node, and its label anchors it. Without the
       // incoming slot these would be two unconnected nodes.
       r.q.pieces.clear();
       r.incoming = {slot("b", GraphBindingKind::Node, false)};
     }},
    {"optional predicates over earlier aliases",
     [](Request& r) {
       r.q.nodes.push_back(node("c"));
       r.q.nodes.push_back(node("u"));  // used by no piece: bound before any runs
       r.q.pieces = {edge("a", "b", "r"), group({edge("b", "c", "s", {"S"})}),
                     group({edge("c", "a", std::nullopt, {"T"})},
                           E::binary(E::property("s", "w"), GraphBinaryOp::Eq, E::property("u", "w")))};
       // fp covers piece 0 and is put together right after it, so the group at index 2 can read
       // its length.
       r.fixed = {GraphFixedPathScope{{}, "fp", {"a", "b"}, {0}, 0}};
       // The predicate is moved out, wrapped in an AND with the path test, and put back, so a
       // single predicate reads an alias from an earlier group, an untouched node and a fixed
       // path.
       E earlier = std::move(*r.q.pieces[2].optional()->where_);
       r.q.pieces[2].optional()->where_ =
           E::binary(std::move(earlier), GraphBinaryOp::And,
                     E::binary(E::path_field("fp", GraphPathField::Length), GraphBinaryOp::Gt, E::int64(1)));
     }},
    {"kinds that pass",
     [](Request& r) {
       r.q.pieces.push_back(path("a", "b", 1, 2, "p"));
       // Nodes may be compared for inequality, although adding them is refused.
       r.q.where_ = E::binary(E::binding("a"), GraphBinaryOp::Neq, E::binding("b"));
       // Ordering by labels(a) is refused because it is a list; size turns it into a number that
       // can be ordered. A path can be ordered by directly.
       r.q.order_by = {GraphOrderItem{fn(FunctionId::Size, {fn(FunctionId::Labels, {E::binding("a")})})},
                       GraphOrderItem{E::binding("p"), GraphOrderDirection::Desc}};
       // A node selection also fits a list of nodes, whether written out or returned by nodes(p).
       // The CASE yields 1 or a node, and the scalar branch does not spoil the element projection,
       // while an item that is purely a scalar is refused.
       r.q.return_items = GraphReturn::of_items(
           {item(E::list({E::binding("a"), E::binding("b")}), "l",
                 GraphItemProjection::selected(GraphSelectedNodeProjection{})),
            item(fn(FunctionId::Nodes, {E::binding("p")}), "n",
                 GraphItemProjection::selected(GraphSelectedNodeProjection{})),
            item(E::case_of(std::nullopt, {GraphCaseBranch{E::boolean(true), E::int64(1)}}, E::binding("a")), "c",
                 GraphItemProjection::element(GraphElementDetail::Compact)),
            item(E::binding("a"), "a")});
     }},
};

TEST(GraphRowNormalize, CloseCallsAreAccepted) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    Request r;
    c.edit(r);
    auto out = r.run();
    // An expectation rather than an assertion, so one wrongly refused row does not hide the rows
    // after it.
    EXPECT_TRUE(out.has_value()) << out.error().message();
  }
}

// Writes each slot as label, marks, kind and index, so an optional edge s at index 2 reads
// "s?:edge2 ". A slot without an alias is marked internal. Each entry ends in a space, including
// the last, and the expected strings have to match that.
std::string slots_text(const GraphBindingSchema& s) {
  std::string out;
  for (const GraphBindingSlot& x : s.slots) {
    out += fmt::format("{}{}{}:{}{} ", x.label, x.alias ? "" : "(internal)", x.nullable ? "?" : "",
                       graph_binding_kind_text(x.kind), x.index);
  }
  return out;
}

TEST(GraphRowNormalize, SlotsFollowTheAliasOrderAndOptionalMarks) {
  Request r;
  // a, b, c, d, e: c first referenced inside a group, s an edge alias there;
  // t a required edge after the group; hidden occurrences counted across
  // pieces and groups.
  r.q.nodes = {node("a", {"L"}), node("b"), node("c"), node("d"), node("e")};
  // Named pieces take no hidden number. The unnamed ones are, in order, b->d (0), c->d in the
  // first group (1), the path e->a (2) and the path in the nested group (3). Those inside groups
  // are nullable. The edge t gets index 1 before s gets 2, because required edges are numbered
  // ahead of optional ones even when they come later.
  r.q.pieces = {edge("a", "b", "r"),
                edge("b", "d"),
                group({edge("b", "c", "s", {"S"}), edge("c", "d")}),
                path("d", "e", 1, 3, "p"),
                path("e", "a", 1, 2),
                edge("a", "e", "t"),
                group({group({path("c", "a", 2, 2)})}, std::nullopt)};
  auto out = r.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(slots_text(out->schema),
            "a:node0 b:node1 c?:node2 d:node3 e:node4 r:edge0 t:edge1 s?:edge2 p:path0 "
            "__hidden_edge_occurrence_0(internal):hidden0 __hidden_edge_occurrence_1(internal)?:hidden1 "
            "__hidden_path_occurrence_2(internal):hidden2 __hidden_path_occurrence_3(internal)?:hidden3 ");
  // RETURN *: required nodes, required edges, paths, optional aliases.
  EXPECT_EQ(out->output_columns, (std::vector<std::string>{"a", "b", "d", "e", "r", "t", "p", "c", "s"}));
  // RETURN * leaves no requested items, though the expanded ones are all present in return_items.
  EXPECT_EQ(out->requested_return, std::nullopt);
  for (const GraphProjectItem& i : out->return_items) EXPECT_EQ(i.projection.kind(), GraphItemProjection::Kind::Auto);
  EXPECT_TRUE(out->initially_bound_slots.empty());
  // The schema has 13 slots, and the four hidden ones are left out of RETURN *, which leaves nine
  // items.
  EXPECT_EQ(out->bound_return_items.size(), 9u);
}

TEST(GraphRowNormalize, HiddenOccurrencesShareOneCounter) {
  Request r;
  r.q.nodes = {node("a", {"L"}), node("b")};
  // The unnamed edge takes 0, the named path takes none, the unnamed path takes 1 and the optional
  // edge takes 2. Edges and paths draw on the same counter, so a number belongs to one occurrence
  // whatever its kind.
  r.q.pieces = {edge("a", "b"), path("a", "b", 1, 2, "p"), path("b", "a", 1, 2),
                group({edge("b", "a", std::nullopt, {"R"})})};
  auto out = r.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(slots_text(out->schema),
            "a:node0 b:node1 p:path0 __hidden_edge_occurrence_0(internal):hidden0 "
            "__hidden_path_occurrence_1(internal):hidden1 __hidden_edge_occurrence_2(internal)?:hidden2 ");
  // The label of a hidden slot is not an alias, so looking it up finds nothing and an expression
  // cannot reach the slot by that name.
  EXPECT_EQ(lookup_binding_alias(out->schema, "__hidden_edge_occurrence_0").kind, GraphBindingKind::NoSlot);
}

TEST(GraphRowNormalize, IncomingSlotsKeepTheirPlaceAndMarks) {
  Request r;
  // All six slots come in with index 0 and are numbered again by kind. The mix covers nullable and
  // required slots, two scalars of which one has no alias, and a hidden slot that has to be
  // dropped.
  r.incoming = {slot("x", GraphBindingKind::Node, true), slot(std::nullopt, GraphBindingKind::Scalar, false, "__k"),
                slot(std::nullopt, GraphBindingKind::Hidden, false, "__h"), slot("e0", GraphBindingKind::Edge, true),
                slot("s", GraphBindingKind::Scalar, true), slot("b", GraphBindingKind::Node, false)};
  // x and b name incoming node slots, so they go on from those instead of being refused as
  // repeated aliases. Only a gets a new node slot, numbered 2 after the incoming two.
  r.q.nodes = {node("x"), node("a", {"L"}), node("b")};
  r.q.pieces = {edge("a", "b", "r"), edge("b", "x")};
  r.q.return_items = GraphReturn::star();
  auto out = r.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // x keeps the outer slot and its nullable mark; no hidden slot is carried.
  EXPECT_EQ(slots_text(out->schema),
            "x?:node0 __k(internal):scalar0 e0?:edge0 s?:scalar1 b:node1 a:node2 r:edge1 "
            "__hidden_edge_occurrence_0(internal):hidden0 ");
  // Listed by kind and then by index, not in incoming order. The scalar without an alias is
  // included because it is bound too, but having no alias it gives no column for RETURN *.
  EXPECT_EQ(out->initially_bound_slots,
            (std::vector<SlotRef>{{0, GraphBindingKind::Node}, {1, GraphBindingKind::Node},
                                  {0, GraphBindingKind::Edge}, {0, GraphBindingKind::Scalar},
                                  {1, GraphBindingKind::Scalar}}));
  // RETURN *: b and a (the nullable outer x is not a required node), the
  // required edge r, the optional outer edge e0, the scalar s.
  EXPECT_EQ(out->output_columns, (std::vector<std::string>{"b", "a", "r", "e0", "s"}));
}

TEST(GraphRowNormalize, ParametersBecomeLiteralsAndColumnsAreNamed) {
  Request r;
  r.q.params.emplace("min", PropValue::int64(3));
  r.q.params.emplace("tags", PropValue::array({PropValue::string("x")}));
  // A parameter that nothing refers to is accepted, and it must not show up among the used ones.
  r.q.params.emplace("unused", PropValue::null());
  r.q.where_ = E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::param("min"));
  r.q.order_by = {GraphOrderItem{E::edge_field("r", GraphEdgeField::ValidFrom), GraphOrderDirection::Desc}};
  // Two items share the alias t, and both columns are kept under that name. The items without an
  // alias take their names from the expression, so the labels field of b becomes "b.labels".
  r.q.return_items = GraphReturn::of_items({item(E::property("a", "name")), item(E::edge_field("r", GraphEdgeField::ValidFrom)),
                                            item(E::binary(E::param("tags"), GraphBinaryOp::Eq, E::list({})), "t"),
                                            item(E::binding("b"), "t"), item(E::node_field("b", GraphNodeField::Labels))});
  auto out = r.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->output_columns, (std::vector<std::string>{"a.name", "r.valid_from", "t", "t", "b.labels"}));
  ASSERT_EQ(out->used_params.size(), 2u);
  EXPECT_EQ(out->used_params[0].first, "min");
  EXPECT_EQ(out->used_params[1].first, "tags");
  // The executable form holds the value 3 where the parameter stood, while the requested form
  // checked next still holds the parameter reference.
  EXPECT_EQ(graph_debug_text(*out->where_), R"(Binary { left: Property { alias: "a", key: "age" }, op: Gt, right: Int(3) })");
  EXPECT_EQ(*out->requested_where, *r.q.where_);
  // An array parameter turns into a list expression, the same form that a list written in the
  // query has.
  EXPECT_EQ(graph_debug_text(out->return_items[2].expr),
            R"(Binary { left: List([String("x")]), op: Eq, right: List([]) })");
  ASSERT_TRUE(out->requested_return.has_value());
  EXPECT_EQ((*out->requested_return)[2].expr, r.q.return_items.items[2].expr);
  EXPECT_EQ(out->order_by[0].direction, GraphOrderDirection::Desc);
  EXPECT_EQ(out->bound_order_by.size(), 1u);
  EXPECT_TRUE(out->bound_where.has_value());
}

TEST(GraphRowNormalize, OptionalPredicatesAreValidatedInTheCopiedPieces) {
  Request r;
  r.q.nodes.push_back(node("c"));
  r.q.params.emplace("w", PropValue::float64(0.5));
  // The predicate sits two groups deep and reads s, which is bound by the edge of that same inner
  // group.
  r.q.pieces.push_back(group({group({edge("b", "c", "s", {"S"})},
                                    E::binary(E::property("s", "w"), GraphBinaryOp::Lt, E::param("w")))}));
  auto out = r.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Piece 1 is the outer group and its first piece is the inner one, whose predicate should now
  // hold 0.5 in place of the parameter.
  const auto& inner = out->pieces[1].optional()->pieces[0].optional()->where_;
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(graph_debug_text(*inner), R"(Binary { left: Property { alias: "s", key: "w" }, op: Lt, right: Float(0.5) })");
  // The request keeps its parameter reference.
  EXPECT_EQ(r.q.pieces[1].optional()->pieces[0].optional()->where_->as<E::Binary>()->right->tag(), GraphExprTag::Param);
  // A parameter found only in a nested optional predicate still counts as used.
  EXPECT_EQ(out->used_params.size(), 1u);
}

}  // namespace graph_row_normalize_test
}  // namespace velstrand::query
