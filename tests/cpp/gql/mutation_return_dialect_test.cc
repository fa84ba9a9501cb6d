// The bound evaluator's two dialects over one fixed row, each case an
// expression lowered as a mutation's RETURN lowers it and evaluated as
// Read and as MutationReturn: where the two routes have always answered
// differently, both answers are pinned side by side.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>

#include "gql/lower/read/gql_lower_expr.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/syntax/gql_parse.h"
#include "gql_expr_test_util.h"
#include "query/expr/bound_eval.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_validate_expr.h"
#include "testing/small_stack_child.h"

namespace mutation_return_dialect_test {

using namespace velstrand;
using namespace velstrand::gql;
using query::EvalDialect;
using query::GraphBindingKind;
using query::GraphEdgeValue;
using query::GraphNodeValue;
using query::RowValue;
using query::RowValueKind;

using gql_expr_test_util::kPrefix;
using gql_expr_test_util::parse_expr;

// Declared ahead because lists and single values render each other.
std::string row_text(const RowValue& v);

std::string row_list_text(const RowValue::List& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + row_text(l[i]);
  return out + "]";
}

// The text keeps the number kinds apart: an Int prints as 1, a UInt as 1u, and a Float gets an f.
// This is how the cases can tell that length(p) is a UInt in one dialect and an Int in the other.
// Nodes and edges show just their id and a path just the word, so differences in loaded fields
// stay invisible here and need checks of their own.
std::string row_text(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null: return "null";
    case RowValueKind::Bool: return v.as_bool() ? "true" : "false";
    case RowValueKind::Int: return fmt::format("{}", v.as_int());
    case RowValueKind::UInt: return fmt::format("{}u", v.as_uint());
    case RowValueKind::Float: return fmt::format("{}f", v.as_float());
    case RowValueKind::String: return "'" + v.as_string() + "'";
    case RowValueKind::Bytes: return fmt::format("bytes({})", v.as_bytes().size());
    case RowValueKind::List: return row_list_text(v.as_list());
    case RowValueKind::Map: {
      std::string out = "{";
      bool first = true;
      // The entries follow the map's own order, not the written one: {b: 1, a: $five} prints as
      // {a: 5, b: 1}.
      for (const auto& [k, e] : v.as_map()) {
        out += (first ? "" : ", ") + k + ": " + row_text(e);
        first = false;
      }
      return out + "}";
    }
    case RowValueKind::Node: return fmt::format("node({})", v.as_node().id);
    case RowValueKind::Edge: return fmt::format("edge({})", v.as_edge().id);
    case RowValueKind::Path: return "path";
  }
  // The switch has no default, so a compiler can warn about a kind added later. This line covers a
  // value outside the listed kinds.
  return "?";
}

// Labels and props are filled in, which counts as loaded. Weight, creation time and key are left
// unset on purpose of the cases: weight(n), createdAt(n) and elementKey(n) depend on their
// absence, so setting them here would change the expected answers.
GraphNodeValue node(NodeId id, const char* name) {
  GraphNodeValue n;
  n.id = id;
  n.labels = std::vector<std::string>{"P"};
  n.props.emplace();
  n.props->emplace("name", query::GraphValue::string(name));
  return n;
}

// The props are present but empty, and the weight and the validity start are not set, which
// weight(e) and validFrom(e) rely on. The ends 1 and 2 match the ids of n and m.
GraphEdgeValue edge() {
  GraphEdgeValue e;
  e.id = 7;
  e.from = 1;
  e.to = 2;
  e.label = "KNOWS";
  e.props.emplace();
  return e;
}

// n and m are nodes, n2 a second view of n's id with other fields, e an
// edge from n to m, p the path n-e->m, s the scalar 5.
struct Fixture {
  // Lowering looks aliases up in scope, while binding resolves them to slots through schema. Both
  // must know the same names with the same kinds.
  GqlAliasScope scope;
  query::GraphBindingSchema schema;
  query::GraphBindingRow row;
  GqlParamMap params;

  Fixture() {
    // Slots are numbered per kind in the order of this list: n, n2 and m take node slots 0, 1 and
    // 2, and the other names each take slot 0 of their kind. The assignments below use these
    // numbers directly, so a node inserted in the middle would shift them.
    for (auto [name, kind] : {std::pair{"n", GraphBindingKind::Node}, {"n2", GraphBindingKind::Node},
                              {"m", GraphBindingKind::Node}, {"e", GraphBindingKind::Edge},
                              {"p", GraphBindingKind::Path}, {"s", GraphBindingKind::Scalar}}) {
      scope.emplace(name, kind);
      (void)query::add_binding_slot(schema, name, kind, true).value();
    }
    // The row is made from the schema, so this has to come after the last slot is added.
    row = query::new_binding_row(schema);
    row.node_slots.set(0, {query::SlotState::Bound, query::NodeEntry(1, node(1, "Ann"))});
    // The id equals n's but the name differs, so a comparison of n with n2 shows whether identity
    // or content decides.
    row.node_slots.set(1, {query::SlotState::Bound, query::NodeEntry(1, node(1, "Other"))});
    row.node_slots.set(2, {query::SlotState::Bound, query::NodeEntry(2, node(2, "Bob"))});
    row.edge_slots.set(0, {query::SlotState::Bound, query::EdgeEntry(7, edge())});
    query::RowPathValue p;
    // The id lists and the record lists run in parallel: nodes[i] is the record for node_ids[i],
    // and likewise for edges.
    p.node_ids = {1, 2};
    p.edge_ids = {7};
    p.nodes = {query::NodeEntry(1, node(1, "Ann")), query::NodeEntry(2, node(2, "Bob"))};
    p.edges = {query::EdgeEntry(7, edge())};
    row.path_slots[0] = {query::SlotState::Bound, std::move(p)};
    row.scalar_slots[0] = {query::SlotState::Bound, RowValue::int64(5)};
    params.emplace("five", PropValue::int64(5));
    // This is 9223372036854775808, one more than the largest signed 64-bit integer. Its negation
    // fits exactly, as the smallest signed value, and it must compare greater than
    // 9223372036854775807.
    params.emplace("u63", PropValue::uint64(uint64_t{1} << 63));
    // NaN gets past parsing and binding as a parameter, so its refusal is left to the evaluation
    // of comparisons and numeric functions.
    params.emplace("nan", PropValue::float64(std::numeric_limits<double>::quiet_NaN()));
    params.emplace("list", PropValue::array({PropValue::int64(1), PropValue::null()}));
  }

  // Runs the steps in their required order: parse, lower the aliases, put in the parameter values,
  // resolve names to slots, evaluate. VS_TRY returns the first error, so a failure in lowering or
  // validation reaches the caller in the same form as one in evaluation.
  Result<RowValue> eval(std::string_view text, query::PositionedEval how) const {
    const GqlExpr parsed = parse_expr(text);
    query::GraphExpr lowered = VS_TRY(lower_gql_expr(parsed, scope, GqlPropertyBases::AnyValue));
    const PropMap graph_params = VS_TRY(gql_graph_params(params));
    // Parameters are replaced by their values before binding, so the evaluator needs no parameter
    // map.
    const query::GraphExpr substituted = VS_TRY(query::validate_graph_expr(lowered, graph_params));
    const query::BoundGraphExpr bound = VS_TRY(query::resolve_expr_bindings(schema, substituted));
    return query::eval_graph_expr_positioned(bound, row, how);
  }

  // Reduces a value or an error to one line, so a case can state either outcome as plain text.
  std::string text(std::string_view expr, EvalDialect dialect, bool elements_as_ids = false) const {
    query::PositionedEval how;
    how.property_access_code = GqlSemanticCode::InvalidPropertyAccess;
    how.dialect = dialect;
    how.elements_as_ids = elements_as_ids;
    // Positions refer to the expression with its prefix in front, so the source text handed to the
    // evaluator carries the prefix too.
    const std::string source = std::string(kPrefix) + std::string(expr);
    how.source_text = source;
    const Result<RowValue> r = eval(expr, how);
    if (!r) {
      const EngineError& e = r.error();
      if (e.is(EngineErrorKind::GqlSemantic)) {
        // Taking off the prefix length makes positions relative to the expression: in "true AND 1"
        // the bad operand is at byte 9 and prints as @9. The subtraction is unsigned, so a span
        // beginning inside the prefix would wrap to a huge number.
        return fmt::format("sem{}: {} @{}", static_cast<int>(e.semantic_code()), e.message(),
                           e.span().offset - kPrefix.size());
      }
      // These errors print their message unchanged. A column named inside it still counts the
      // prefix, which is why "n < m" reports column 18 although it is five characters long.
      if (e.is(EngineErrorKind::InvalidOperation)) return "op: " + e.message();
      return e.to_string();
    }
    return row_text(*r);
  }
};

// The two kinds of null are easily confused here: the text "null" expects a Null value, whereas a
// nullptr in the last field means that both dialects give the same answer.
struct Case {
  const char* expr;
  const char* read;
  const char* mutation;  // null: as read
};

// Where a case's third column is null the dialects agree. Skipped operands
// are written 1/0, which fails if evaluated.
TEST(MutationReturnDialect, BothDialectsOverOneRow) {
  // The fixture is const and evaluation does not change it, so cases can be added, removed or
  // reordered without affecting each other.
  const Fixture f;
  // The dialects differ mostly over graph elements used as scalars. Read lets the operator
  // complain about the value's type. MutationReturn looks for elements in the operands first, also
  // inside lists, and names a position. Thus -[1] fails alike in both, but NOT [n] does not. The
  // check precedes null handling: null + [n] is null for Read and an error for MutationReturn. In
  // coalesce(null, n) the position is 15, the start of the offending argument. Equality and IN
  // accept elements and compare them by id, also when nested, so {k: n} = {k: n2} is true.
  const Case cases[] = {
      {"$list", "[1, null]", nullptr},
      {"{a: 1, a: 2}", "{a: 2}", nullptr},
      {"{b: 1, a: $five}", "{a: 5, b: 1}", nullptr},
      {"NULL.x", "null", nullptr},
      {"{a: 1}.a", "1", nullptr},
      {"{a: 1}.b", "null", nullptr},
      {"'text'.a", "sem5: property access requires a map or bound alias @0", nullptr},
      {"n.name", "'Ann'", nullptr},
      {"n.name.first", "sem5: property access requires a map or bound alias @0", nullptr},
      {"(n).name", "'Ann'", nullptr},
      {"s.x", "sem5: property access requires a map or bound alias @0", "null"},
      {"true OR 1", "true", nullptr},
      {"false OR 1", "sem4: boolean operators require boolean or null operands @9", nullptr},
      {"true AND 1", "sem4: boolean operators require boolean or null operands @9", nullptr},
      {"null OR 'a'", "sem4: boolean operators require boolean or null operands @8", nullptr},
      {"false AND (1/0 = 1)", "false", nullptr},
      {"null AND (1/0 = 1)", "op: graph row division by zero", nullptr},
      {"NOT 1", "op: graph row boolean operators require boolean or null operands", nullptr},
      {"-true", "op: graph row numeric operators require numeric or null operands", nullptr},
      {"n IS NULL", "false", nullptr},
      {"n.age IS NULL", "true", nullptr},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "2", nullptr},
      {"CASE WHEN false THEN 1 END", "null", nullptr},
      {"CASE WHEN 1 THEN 2 END", "sem4: boolean operators require boolean or null operands @10", nullptr},
      {"CASE n WHEN n2 THEN 'same id' END", "'same id'", nullptr},
      {"CASE n WHEN m THEN 1 WHEN n THEN 2 END", "2", nullptr},
      {"CASE 1 WHEN 1.0 THEN 'one' END", "'one'", nullptr},
      {"CASE 1 WHEN 'a' THEN 2 ELSE 3 END", "3", nullptr},
      {"CASE $nan WHEN 1 THEN 2 END", "op: graph row non-finite floats are not valid in comparison contexts", nullptr},
      {"-n", "op: graph row numeric operators require numeric or null operands",
       "sem4: unary scalar expression requires scalar or null input @1"},
      {"NOT [n]", "op: graph row boolean operators require boolean or null operands",
       "sem4: unary scalar expression requires scalar or null input @4"},
      {"NOT n", "op: graph row boolean operators require boolean or null operands",
       "sem4: unary scalar expression requires scalar or null input @4"},
      {"-[1]", "op: graph row numeric operators require numeric or null operands", nullptr},
      {"n + 1", "op: graph row numeric operators require numeric or null operands",
       "sem4: scalar operator requires scalar, list, map, or null operands @0"},
      {"null + [n]", "null", "sem4: scalar operator requires scalar, list, map, or null operands @0"},
      {"'a' + 'b'", "op: graph row numeric operators require numeric or null operands", nullptr},
      {"n = m", "false", nullptr},
      {"n = n2", "true", nullptr},
      {"n <> n2", "false", nullptr},
      {"n < m", "op: graph row ordering comparison is not supported for these values: Node < Node, at line 1, column 18",
       "null"},
      {"n = 1", "false", nullptr},
      {"[n] = [n]", "true", nullptr},
      {"[n, 1] = [n, 1.0]", "true", nullptr},
      {"[n] = [n2]", "true", nullptr},
      {"{k: n} = {k: n2}", "true", nullptr},
      {"e = n", "false", nullptr},
      {"p = p", "true", nullptr},
      {"n IN 5", "op: graph row IN requires a list right-hand operand", "null"},
      {"n IN [m, n2]", "true", nullptr},
      {"n IN [m, null]", "null", nullptr},
      {"n IN [1, 2]", "false", nullptr},
      {"1 IN n", "op: graph row IN requires a list right-hand operand", "null"},
      {"1 IN 5", "op: graph row IN requires a list right-hand operand", nullptr},
      {"1 IN [1, NULL]", "true", nullptr},
      {"[1, null] = [1, null]", "true", nullptr},
      {"$nan = $nan", "op: graph row non-finite floats are not valid in comparison contexts", nullptr},
      {"1 < 'a'", "op: graph row ordering comparison is not supported for these values: Int < String, at line 1, column 18",
       nullptr},
      {"coalesce(n, 1)", "op: graph row function coalesce expects scalar, list, map, or null input",
       "sem4: function 'coalesce' expects scalar, list, map, or null input @9"},
      {"coalesce(null, n)", "op: graph row function coalesce expects scalar, list, map, or null input",
       "sem4: function 'coalesce' expects scalar, list, map, or null input @15"},
      {"size(e)", "op: graph row function size expects string, list, map, or null input",
       "sem4: function 'size' expects scalar, list, map, or null input @5"},
      {"size(n)", "op: graph row function size expects string, list, map, or null input",
       "sem4: function 'size' expects scalar, list, map, or null input @5"},
      {"toString(n)", "op: graph row function to_string expects a scalar numeric, boolean, string, or null value",
       "sem4: function 'toString' expects scalar, list, map, or null input @9"},
      {"TOSTRING(n)", "op: graph row function to_string expects a scalar numeric, boolean, string, or null value",
       "sem4: function 'TOSTRING' expects scalar, list, map, or null input @9"},
      {"size([n])", "1u", "sem4: function 'size' expects scalar, list, map, or null input @5"},
      {"head([n, 1])", "op: graph row function head expects scalar, list, map, or null input",
       "sem4: function 'head' expects scalar, list, map, or null input @5"},
      {"substring('abc')", "op: graph row function substring expects two or three arguments",
       "sem4: function 'substring' expects two or three arguments @0"},
      {"coalesce()", "op: graph row function coalesce expects at least one argument",
       "sem4: function 'coalesce' expects at least one argument @0"},
      {"ABS(1, 2)", "op: graph row function abs expects exactly one argument",
       "sem4: function 'ABS' expects exactly one argument @0"},
      {"abs($nan)", "op: graph row numeric expression must be finite", nullptr},
      {"id(startNode(e))", "1u", nullptr},
      {"id(n)", "1u", nullptr},
      {"id(e)", "7u", nullptr},
      {"labels(n)", "['P']", nullptr},
      {"type(e)", "'KNOWS'", nullptr},
      {"weight(e)", "op: graph row edge value for bound edge is missing loaded field 'weight'", "null"},
      {"weight(n)", "op: graph row node value for bound node is missing loaded field 'weight'", "null"},
      {"createdAt(n)", "op: graph row node value for bound node is missing loaded field 'created_at'", "null"},
      {"elementKey(n)", "op: graph row node value for bound node is missing loaded field 'key'", "null"},
      {"validFrom(e)", "op: graph row edge value for bound edge is missing loaded field 'valid_from'", "null"},
      {"startNode(e)", "op: graph row function startNode expects a path", "null"},
      {"startNode(p)", "node(1)", nullptr},
      {"nodes(p)", "[node(1), node(2)]", nullptr},
      {"relationships(p)", "[edge(7)]", nullptr},
      {"length(p)", "1u", "1"},
      {"nodeIds(p)", "[1u, 2u]", nullptr},
      {"labels(startNode(p))", "['P']", "sem4: function 'labels' expects a bound alias argument @0"},
      {"id(startNode(p))", "1u", "null"},
      {"[n, m]", "[node(1), node(2)]", nullptr},
      {"{k: n}", "{k: node(1)}", nullptr},
      {"n", "node(1)", nullptr},
      {"e", "edge(7)", nullptr},
      {"p", "path", nullptr},
      {"[p]", "[path]", nullptr},
      {"size(nodes(p))", "2u", "sem4: function 'size' expects scalar, list, map, or null input @5"},
      {"head(nodes(p))", "op: graph row function head expects scalar, list, map, or null input",
       "sem4: function 'head' expects scalar, list, map, or null input @5"},
      {"n.name + 1", "op: graph row numeric operators require numeric or null operands", nullptr},
      {"labels(e)", "op: graph row function labels expects a node", "null"},
      {"type(n)", "op: graph row function type expects an edge", "null"},
      {"labels(p)", "op: graph row function labels expects a node", "null"},
      {"id(p)", "op: graph row function id expects a node or edge", "null"},
      {"id(s)", "op: graph row function id expects a node or edge", "null"},
      {"id(startNode(n))", "op: graph row function startNode expects a path", "null"},
      {"id(startNode(p))", "1u", "null"},
      {"labels(n, 1/0)", "op: graph row function labels expects exactly one argument", "['P']"},
      {"startNode(n)", "op: graph row function startNode expects a path", "null"},
      {"length(n)", "op: graph row function length expects a path", "null"},
      {"n IN n", "op: graph row IN requires a list right-hand operand", "null"},
      {"[n] IN [[n2]]", "true", nullptr},
      {"[1, 2.0] = [1.0, 2]", "true", nullptr},
      {"[$nan] = [$nan]", "op: graph row non-finite floats are not valid in comparison contexts", nullptr},
      {"{a: n} = {a: n, b: 1}", "false", nullptr},
      {"CASE n WHEN 1 THEN 2 ELSE 3 END", "3", nullptr},
      {"CASE [n] WHEN [n2] THEN 2 ELSE 3 END", "2", nullptr},
      {"CASE 1 WHEN n THEN 2 ELSE 3 END", "3", nullptr},
      {"CASE WHEN n THEN 1 END", "sem4: boolean operators require boolean or null operands @10", nullptr},
      {"n AND true", "sem4: boolean operators require boolean or null operands @0", nullptr},
      {"true AND n", "sem4: boolean operators require boolean or null operands @9", nullptr},
      {"n = n AND true", "true", nullptr},
      {"n.name = 'Ann'", "true", nullptr},
      {"coalesce(null, [n])", "op: graph row function coalesce expects scalar, list, map, or null input",
       "sem4: function 'coalesce' expects scalar, list, map, or null input @15"},
      {"abs(n)", "op: graph row numeric operators require numeric or null operands",
       "sem4: function 'abs' expects scalar, list, map, or null input @4"},
      {"toInteger(p)", "op: graph row function to_integer expects numeric, string, or null input",
       "sem4: function 'toInteger' expects scalar, list, map, or null input @10"},
      {"'a' CONTAINS n", "op: graph row string predicates require string or null operands",
       "sem4: scalar operator requires scalar, list, map, or null operands @0"},
      {"n STARTS WITH 'a'", "op: graph row string predicates require string or null operands",
       "sem4: scalar operator requires scalar, list, map, or null operands @0"},
      {"n - n", "op: graph row numeric operators require numeric or null operands",
       "sem4: scalar operator requires scalar, list, map, or null operands @0"},
      {"[n] + [1]", "op: graph row numeric operators require numeric or null operands",
       "sem4: scalar operator requires scalar, list, map, or null operands @0"},
      {"true OR (1/0 = 1)", "true", nullptr},
      {"CASE 2 WHEN 1 THEN 1/0 WHEN 2 THEN 'two' WHEN 1/0 THEN 3 END", "'two'", nullptr},
      {"COALESCE(null, 1, 1/0)", "1", nullptr},
      {"abs(1, 1/0)", "op: graph row function abs expects exactly one argument",
       "sem4: function 'abs' expects exactly one argument @0"},
      {"-$u63", "-9223372036854775808", nullptr},
      {"9223372036854775807 + 1", "op: graph row integer addition overflowed", nullptr},
      {"'héllo' CONTAINS 'él'", "true", nullptr},
      {"$u63 > 9223372036854775807", "true", nullptr},
      {"substring('héllo', 1, 3)", "'éll'", nullptr},
      {"CASE WHEN true THEN m END", "node(2)", nullptr},
      {"[n, 1/0]", "op: graph row division by zero", nullptr},
      {"(n = m) OR (1/0 = 1)", "op: graph row division by zero", nullptr},
      {"coalesce(null, m.name)", "'Bob'", nullptr},
      {"CASE [n, null] WHEN [n2, null] THEN 1 ELSE 2 END", "1", nullptr},
      {"{a: n}.a.name", "sem5: property access requires a map or bound alias @0", nullptr},
  };
  // Some rules hold in both dialects. False AND skips its right side, but null AND must evaluate
  // it, since a false there would decide the result. CASE stops at its first match and coalesce at
  // its first non-null value, so a later 1/0 does no harm. CASE NULL WHEN NULL does not match, yet
  // [1, null] = [1, null] is true. Argument counts are checked before arguments are evaluated:
  // abs(1, 1/0) reports the count, not the division. The function substring counts characters, not
  // bytes: from 'héllo' it takes 'éll' at start 1 with length 3.
  for (const Case& c : cases) {
    // Read is strict about loading and argument types: weight(n) fails because the field was never
    // loaded, and labels(e) fails because e is no node. Its messages use canonical function names,
    // so toString and TOSTRING both report to_string.
    EXPECT_EQ(f.text(c.expr, EvalDialect::Read), c.read) << c.expr;
    // MutationReturn answers Null in many places where Read fails, such as weight(n), labels(e), n
    // < m or n IN 5, and it quotes a function's name as written. It does not check every argument
    // count: labels(n, 1/0) gives ['P'] without touching the second argument. It is stricter in
    // labels(startNode(p)), which needs a bound alias, and id(startNode(p)) is Null although Read
    // finds 1.
    EXPECT_EQ(f.text(c.expr, EvalDialect::MutationReturn), c.mutation ? c.mutation : c.read) << c.expr;
  }
}

// ORDER BY keys of a mutation read a path's members as ids and a path
// alias without its members; everything else as RETURN items do.
TEST(MutationReturnDialect, OrderKeysReadPathMembersAsIds) {
  const Fixture f;
  // With ids in place of records, size(nodes(p)) receives a list of integers and returns 2u, while
  // the same expression as a RETURN item is refused for holding nodes. The switch affects path
  // members only: the alias n remains a node, and -n is refused as before.
  const std::pair<const char*, const char*> cases[] = {
      {"nodes(p)", "[1u, 2u]"},
      {"relationships(p)", "[7u]"},
      {"startNode(p)", "1u"},
      {"endNode(p)", "2u"},
      {"size(nodes(p))", "2u"},
      {"length(p)", "1"},
      {"n", "node(1)"},
      {"-n", "sem4: unary scalar expression requires scalar or null input @1"},
  };
  for (const auto& [expr, expected] : cases) {
    EXPECT_EQ(f.text(expr, EvalDialect::MutationReturn, true), expected) << expr;
  }
  // The text form prints any path as "path", so the members have to be inspected on the value
  // itself.
  query::PositionedEval how;
  how.dialect = EvalDialect::MutationReturn;
  how.elements_as_ids = true;
  // The value is copied out because the Result it comes from is a temporary that ends with this
  // statement.
  const RowValue p = f.eval("p", how).value();
  ASSERT_EQ(p.kind(), RowValueKind::Path);
  EXPECT_EQ(p.as_path().node_ids, (std::vector<NodeId>{1, 2}));
  // The id lists checked above remain filled, so the path can still be ordered by identity without
  // its records.
  EXPECT_TRUE(p.as_path().nodes.empty() && p.as_path().edges.empty());
  how.elements_as_ids = false;
  // With the flag turned off the same expression brings both node records back, which shows that
  // the flag, not the row, removed them.
  EXPECT_EQ(f.eval("p", how).value().as_path().nodes.size(), 2u);
}

// Elements a statement created have staged records without ids before the
// commit: they compare equal to each other. What a record lacks reads Null
// in a mutation's RETURN (labels an empty list), staged or not. An element
// no source held (m, p's last node) fails there when evaluation first needs
// its record, and only then: id() and the id lists need none.
TEST(MutationReturnDialect, CreatedAndPartlyLoadedElements) {
  // Not const, unlike in the other tests, because the slots are overwritten below. Each test
  // builds its own fixture, so the changes do not spread.
  Fixture f;
  // A created node: staged, with labels and empty props but no id in its record. Therefore id(n)
  // is Null even though its entry is numbered 101.
  GraphNodeValue created;
  created.staged = true;
  created.labels = std::vector<std::string>{"New"};
  created.props.emplace();
  f.row.node_slots.set(0, {query::SlotState::Bound, query::NodeEntry(101, created)});
  // An entry with a record in which nothing is loaded and which is not staged. Read reports the
  // missing field for it, whereas for the staged n it gives Null: compare weight(n2) with
  // weight(n).
  f.row.node_slots.set(1, {query::SlotState::Bound, query::NodeEntry(102, GraphNodeValue{})});
  // An entry with an id and no record at all. This differs from the empty record above:
  // MutationReturn gives Null for a field missing from a record, but fails when there is no record
  // to look in.
  f.row.node_slots.set(2, {query::SlotState::Bound, query::NodeEntry(2)});
  GraphEdgeValue bare;
  f.row.edge_slots.set(0, {query::SlotState::Bound, query::EdgeEntry(103, bare)});
  // The path's last node loses its record as well, while node_ids still holds 1 and 2 and the
  // first node keeps its record. So nodeIds(p) and startNode(p) work, and p, nodes(p) and
  // endNode(p) fail.
  f.row.path_slots[0].value.nodes[1] = query::NodeEntry(2);
  // The two coalesce cases show that arguments are taken from left to right. In coalesce(n, m) the
  // node n is refused before m's record is needed, so the type error wins. In coalesce(m, n) the
  // missing record is met first. Comparison depends on the dialect too: Read compares the entry
  // numbers 101 and 102 and finds n and n2 different, while MutationReturn sees two records
  // without ids and calls them equal.
  const Case cases[] = {
      {"n = n2", "false", "true"},
      {"n IN [n2]", "false", "true"},
      {"id(n)", "null", nullptr},
      {"weight(n)", "null", nullptr},
      {"weight(n2)", "op: graph row node value for bound node is missing loaded field 'weight'", "null"},
      {"labels(n2)", "op: graph row node value for function argument is missing loaded field 'labels'", "[]"},
      {"n2.name", "op: graph row node value for bound node is missing loaded field 'props'", "null"},
      {"n.name", "null", nullptr},
      {"type(e)", "op: graph row edge value for function argument is missing loaded field 'label'", "null"},
      {"id(startNode(e))", "op: graph row edge value for bound edge is missing loaded field 'from'", "null"},
      {"m.name", "op: graph row node value for bound node is missing loaded field 'props'",
       "op: GQL mutation RETURN node 2 was not hydrated"},
      {"labels(m)", "op: graph row node value for function argument is missing loaded field 'labels'",
       "op: GQL mutation RETURN node 2 was not hydrated"},
      {"m", "node(2)", "op: GQL mutation RETURN node 2 was not hydrated"},
      {"[1, m]", "[1, node(2)]", "op: GQL mutation RETURN node 2 was not hydrated"},
      {"id(m)", "2u", nullptr},
      {"coalesce(n, m)", "op: graph row function coalesce expects scalar, list, map, or null input",
       "sem4: function 'coalesce' expects scalar, list, map, or null input @9"},
      {"coalesce(m, n)", "op: graph row function coalesce expects scalar, list, map, or null input",
       "op: GQL mutation RETURN node 2 was not hydrated"},
      {"p", "path", "op: GQL mutation RETURN node 2 was not hydrated"},
      {"nodes(p)", "[node(1), node(2)]", "op: GQL mutation RETURN node 2 was not hydrated"},
      {"endNode(p)", "node(2)", "op: GQL mutation RETURN node 2 was not hydrated"},
      {"startNode(p)", "node(1)", nullptr},
      {"relationships(p)", "[edge(7)]", nullptr},
      {"nodeIds(p)", "[1u, 2u]", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.text(c.expr, EvalDialect::Read), c.read) << c.expr;
    // A bare m fails here but not for Read, whose result prints from the id alone, because
    // returning an element needs its record.
    EXPECT_EQ(f.text(c.expr, EvalDialect::MutationReturn), c.mutation ? c.mutation : c.read) << c.expr;
  }
  // Order keys read no member records.
  EXPECT_EQ(f.text("nodes(p)", EvalDialect::MutationReturn, true), "[1u, 2u]");
  // Testing the path for null does not need its members either, so the missing last record does
  // not matter.
  EXPECT_EQ(f.text("p IS NULL", EvalDialect::MutationReturn, true), "false");
}

// A stored value nested a thousand levels deep is looked through for
// elements and compared without recursing (in a child on a small stack).
TEST(MutationReturnDialect, DeepValuesAreWalkedWithoutRecursion) {
  Fixture f;
  query::GraphValue deep = query::GraphValue::int64(1);
  // Each pass moves the value so far into a new one-element list, leaving the integer under 1000
  // lists. Moving avoids copying the growing value on each pass.
  for (int i = 0; i < 1000; ++i) {
    query::GraphValue::List l;
    l.push_back(std::move(deep));
    deep = query::GraphValue::list(std::move(l));
  }
  GraphNodeValue n = node(1, "Ann");
  // The value has to be added before the node is moved into its slot below.
  n.props->emplace("deep", std::move(deep));
  f.row.node_slots.set(0, {query::SlotState::Bound, query::NodeEntry(1, std::move(n))});
  // The child reports through its return code, so both checks are gathered into booleans and 0
  // means that both held.
  EXPECT_EQ(velstrand::testing::run_in_small_stack_child([&] {
              // The first elements are equal by id, so the comparison has to go on into the deep
              // values and down to their innermost integer.
              const bool same = f.text("[n, n.deep] = [n2, n.deep]", EvalDialect::MutationReturn) == "true";
              // The node stands after the deep value, so the search for elements passes through
              // all its levels before it finds n. The position 1 is the list after the minus sign.
              const bool refused = f.text("-[n.deep, n]", EvalDialect::MutationReturn) ==
                                   "sem4: unary scalar expression requires scalar or null input @1";
              return same && refused ? 0 : 1;
            }),
            0);
}

}  // namespace mutation_return_dialect_test
