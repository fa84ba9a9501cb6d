// Graph-row queries end to end against a brute-force model of the same
// visible graph: a table of patterns (each direction, loops, parallel
// edges, one alias at both ends, chains, optional groups correlated,
// uncorrelated and nested with WHERE, WHERE and ORDER BY with ties and
// nulls) run while every row is in the memtable, after a flush, with
// deletes, updates and expired edges over a segment, over two segments and
// after a reopen. Cursor pages of several sizes give the full result in
// order; every runtime cap passes at the measured count and fails below it.
#include "query/exec/graph_row_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/graph_value_text.h"
#include "query/expr/filter_builders.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace graph_row_exec_test {

using testing::TempDir;
using X = GraphExpr;
using Dir = EdgeDirection;

// --- the model ---

struct MNode {
  std::string label;
  std::optional<int64_t> age;
  std::string team;
};
struct MEdge {
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
  std::string kind;
};

struct Model {
  std::map<NodeId, MNode> nodes;
  std::map<EdgeId, MEdge> edges;  // unexpired only
  bool visible(const MEdge& e) const { return nodes.contains(e.from) && nodes.contains(e.to); }
};

struct Db {
  TempDir dir;
  EngineHandle db;
  Model m;
  std::vector<NodeId> ids;  // by creation number

  Db() { db = node_query_test_util::open_unattended_engine(dir.path()); }

  NodeId node(int i, std::string label, std::optional<int64_t> age, std::string team) {
    NodeInput n;
    n.labels = {label};
    n.key = "k" + std::to_string(i);
    if (age) n.props.emplace("age", PropValue::int64(*age));
    n.props.emplace("team", PropValue::string(team));
    const NodeId id = upsert_node(*db, std::move(n)).value();
    m.nodes[id] = MNode{std::move(label), age, std::move(team)};
    return id;
  }
  EdgeId edge(NodeId from, NodeId to, std::string label, std::string kind, bool expired = false) {
    EdgeInput e{from, to, label, {}};
    e.props.emplace("kind", PropValue::string(kind));
    if (expired) {
      e.valid_from = 0;
      e.valid_to = 1000;
    }
    const EdgeId id = upsert_edge(*db, std::move(e)).value();
    if (expired) {
      m.edges.erase(id);
    } else {
      m.edges[id] = MEdge{from, to, std::move(label), std::move(kind)};
    }
    return id;
  }
  void remove_node(NodeId id) {
    ASSERT_TRUE(delete_node(*db, id));
    m.nodes.erase(id);
  }
  void remove_edge(EdgeId id) {
    ASSERT_TRUE(delete_edge(*db, id));
    m.edges.erase(id);
  }
  void flush() { ASSERT_TRUE(flush_database(*db)); }
  void reopen() {
    ASSERT_TRUE(close_database(*db, false));
    db = node_query_test_util::open_unattended_engine(dir.path());
  }

  // Twelve nodes (every fourth a City, every fifth without an age), two
  // KNOWS edges out of each, LIKES edges that are loops at 0, 3, 6 and 9,
  // parallel LIKES beside some KNOWS, and an edge long expired.
  void base() {
    for (int i = 0; i < 12; ++i) {
      std::optional<int64_t> age;
      if (i % 5 != 0) age = (i * 7) % 40;
      ids.push_back(node(i, i % 4 == 3 ? "City" : "Person", age, i % 2 ? "red" : "blue"));
    }
    for (int i = 0; i < 12; ++i) {
      const std::string kind = i % 3 == 0 ? "x" : "y";
      edge(ids[i], ids[(i + 1) % 12], "KNOWS", kind);
      edge(ids[i], ids[(i + 3) % 12], "KNOWS", i % 2 ? "x" : "y");
      edge(ids[i], ids[(i * 5) % 12], "LIKES", kind);
      if (i % 3 == 0) edge(ids[i], ids[(i + 1) % 12], "LIKES", "y");
    }
    edge(ids[2], ids[5], "KNOWS", "x", true);
  }
  // Over a flushed base: a node and an edge deleted, a node's age and team
  // changed, new nodes and edges that reach into the segment.
  std::vector<EdgeId> extra;
  void changes() {
    remove_node(ids[4]);
    for (const auto& [id, e] : std::map<EdgeId, MEdge>(m.edges)) {
      if (e.from == ids[7] && e.label == "KNOWS") {
        remove_edge(id);
        break;
      }
    }
    node(1, "Person", 33, "blue");
    ids.push_back(node(12, "Person", 12, "red"));
    ids.push_back(node(13, "City", std::nullopt, "blue"));
    edge(ids[12], ids[0], "KNOWS", "x");
    edge(ids[12], ids[12], "KNOWS", "y");
    edge(ids[5], ids[13], "LIKES", "x");
    edge(ids[13], ids[12], "KNOWS", "x");
  }
};

// --- pattern specs, as requests and as model evaluations ---

struct NP {
  std::string alias;
  std::optional<std::string> label;
  std::optional<std::string> team;
};
struct EP {
  std::optional<std::string> alias;
  std::string from;
  std::string to;
  Dir dir = Dir::Outgoing;
  std::vector<std::string> labels;
  std::optional<std::string> kind;
};
struct AgeGt {
  std::string alias;
  int64_t value = 0;
};
struct OG {
  std::vector<EP> edges;
  std::vector<OG> nested;
  std::optional<AgeGt> where;
};
struct Spec {
  const char* name;
  std::vector<NP> nodes;
  std::vector<EP> edges;
  std::vector<OG> optionals;
  std::optional<AgeGt> where;
  std::optional<std::pair<std::string, GraphOrderDirection>> order_age;
  std::vector<std::string> ret;
};

X age_gt(const AgeGt& w) { return X::binary(X::property(w.alias, "age"), GraphBinaryOp::Gt, X::int64(w.value)); }

GraphEdgePattern edge_pattern(const EP& e) {
  GraphEdgePattern p{e.alias, e.from, e.to, e.dir, e.labels, std::nullopt};
  if (e.kind) p.filter = filter_builders::eq("kind", PropValue::string(*e.kind));
  return p;
}

GraphOptionalGroup group_of(const OG& g) {
  GraphOptionalGroup out;
  for (const EP& e : g.edges) out.pieces.push_back(edge_pattern(e));
  for (const OG& n : g.nested) out.pieces.push_back(group_of(n));
  if (g.where) out.where_ = age_gt(*g.where);
  return out;
}

GraphRowQuery request(const Spec& s) {
  GraphRowQuery q;
  for (const NP& n : s.nodes) {
    GraphNodePattern p;
    p.alias = n.alias;
    if (n.label) p.label_filter = NodeLabelFilter{{*n.label}, NodeLabelFilterMode::Any};
    if (n.team) p.filter = filter_builders::eq("team", PropValue::string(*n.team));
    q.nodes.push_back(std::move(p));
  }
  for (const EP& e : s.edges) q.pieces.push_back(edge_pattern(e));
  for (const OG& g : s.optionals) q.pieces.push_back(group_of(g));
  if (s.where) q.where_ = age_gt(*s.where);
  if (s.order_age) q.order_by.push_back({X::property(s.order_age->first, "age"), s.order_age->second});
  std::vector<GraphProjectItem> items;
  for (const std::string& a : s.ret) items.push_back({X::binding(a), std::nullopt, {}});
  q.return_items = GraphReturn::of_items(std::move(items));
  q.options.allow_full_scan = true;
  return q;
}

using Row = std::map<std::string, std::optional<uint64_t>>;  // alias: id, or null

const NP* node_spec(const Spec& s, const std::string& alias) {
  for (const NP& n : s.nodes) {
    if (n.alias == alias) return &n;
  }
  return nullptr;
}

bool node_matches(const Model& m, const Spec& s, const std::string& alias, NodeId id) {
  auto it = m.nodes.find(id);
  if (it == m.nodes.end()) return false;
  const NP* p = node_spec(s, alias);
  if (p == nullptr) return true;
  return (!p->label || it->second.label == *p->label) && (!p->team || it->second.team == *p->team);
}

bool bind_node(const Model& m, const Spec& s, Row& row, const std::string& alias, NodeId id) {
  auto it = row.find(alias);
  if (it != row.end()) return it->second == id;
  if (!node_matches(m, s, alias, id)) return false;
  row[alias] = id;
  return true;
}

void extend(const Model& m, const Spec& s, const std::vector<EP>& edges, size_t i, const Row& row,
            std::vector<Row>& out) {
  if (i == edges.size()) {
    out.push_back(row);
    return;
  }
  const EP& p = edges[i];
  for (const auto& [id, e] : m.edges) {
    if (!m.visible(e)) continue;
    if (!p.labels.empty() && std::find(p.labels.begin(), p.labels.end(), e.label) == p.labels.end()) continue;
    if (p.kind && e.kind != *p.kind) continue;
    std::vector<std::pair<NodeId, NodeId>> ends;
    if (p.dir != Dir::Incoming) ends.push_back({e.from, e.to});
    if (p.dir == Dir::Incoming || (p.dir == Dir::Both && e.from != e.to)) ends.push_back({e.to, e.from});
    for (const auto& [f, t] : ends) {
      Row next = row;
      if (!bind_node(m, s, next, p.from, f) || !bind_node(m, s, next, p.to, t)) continue;
      if (p.alias) next[*p.alias] = id;
      extend(m, s, edges, i + 1, next, out);
    }
  }
}

bool where_passes(const Model& m, const std::optional<AgeGt>& w, const Row& row) {
  if (!w) return true;
  auto it = row.find(w->alias);
  if (it == row.end() || !it->second) return false;
  const std::optional<int64_t> age = m.nodes.at(*it->second).age;
  return age && *age > w->value;
}

void group_aliases(const OG& g, std::set<std::string>& out) {
  for (const EP& e : g.edges) {
    out.insert(e.from);
    out.insert(e.to);
    if (e.alias) out.insert(*e.alias);
  }
  for (const OG& n : g.nested) group_aliases(n, out);
}

std::vector<Row> apply_optional(const Model& m, const Spec& s, const OG& g, std::vector<Row> left) {
  std::vector<Row> out;
  for (const Row& row : left) {
    std::vector<Row> matches;
    extend(m, s, g.edges, 0, row, matches);
    for (const OG& n : g.nested) matches = apply_optional(m, s, n, std::move(matches));
    bool hit = false;
    for (Row& r : matches) {
      if (!where_passes(m, g.where, r)) continue;
      out.push_back(std::move(r));
      hit = true;
    }
    if (!hit) {
      Row nulled = row;
      std::set<std::string> introduced;
      group_aliases(g, introduced);
      for (const std::string& a : introduced) {
        if (!row.contains(a)) nulled[a] = std::nullopt;
      }
      out.push_back(std::move(nulled));
    }
  }
  return out;
}

std::vector<Row> evaluate(const Model& m, const Spec& s) {
  std::vector<Row> rows;
  extend(m, s, s.edges, 0, Row{}, rows);
  // Node aliases no piece mentions range over every node of their pattern.
  std::set<std::string> in_groups;
  for (const OG& g : s.optionals) group_aliases(g, in_groups);
  for (const NP& n : s.nodes) {
    bool in_edges = false;
    for (const EP& e : s.edges) in_edges = in_edges || e.from == n.alias || e.to == n.alias;
    if (in_edges || in_groups.contains(n.alias)) continue;
    std::vector<Row> next;
    for (const Row& r : rows) {
      for (const auto& [id, node] : m.nodes) {
        Row copy = r;
        if (bind_node(m, s, copy, n.alias, id)) next.push_back(std::move(copy));
      }
    }
    rows = std::move(next);
  }
  for (const OG& g : s.optionals) rows = apply_optional(m, s, g, std::move(rows));
  std::vector<Row> out;
  for (Row& r : rows) {
    if (where_passes(m, s.where, r)) out.push_back(std::move(r));
  }
  return out;
}

using Cells = std::vector<std::string>;

std::string cell_of(const Spec& s, const Row& row, const std::string& alias) {
  const std::optional<uint64_t>& v = row.at(alias);
  if (!v) return "null";
  return (node_spec(s, alias) != nullptr ? "n" : "e") + std::to_string(*v);
}

std::vector<Cells> model_rows(const Model& m, const Spec& s) {
  std::vector<Cells> out;
  for (const Row& r : evaluate(m, s)) {
    Cells c;
    for (const std::string& a : s.ret) c.push_back(cell_of(s, r, a));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Cells> engine_rows(const GraphRowQueryResult& r) {
  std::vector<Cells> out;
  for (const auto& row : r.rows) {
    Cells c;
    for (const GraphValue& v : row) c.push_back(graph_value_text::text(v));
    out.push_back(std::move(c));
  }
  return out;
}

// The ages of the ORDER BY alias down the rows: "-" for null.
std::vector<std::string> order_ages(const Model& m, const Spec& s, const std::vector<Cells>& rows) {
  std::vector<std::string> out;
  const size_t col = std::find(s.ret.begin(), s.ret.end(), s.order_age->first) - s.ret.begin();
  for (const Cells& c : rows) {
    if (c[col] == "null") {
      out.push_back("-");
      continue;
    }
    const std::optional<int64_t> age = m.nodes.at(std::stoull(c[col].substr(1))).age;
    out.push_back(age ? std::to_string(*age) : "-");
  }
  return out;
}

// Non-null ages ascending or descending, nulls last in both directions.
std::vector<std::string> expected_ages(const Model& m, const Spec& s, const std::vector<Cells>& rows) {
  std::vector<std::string> ages = order_ages(m, s, rows);
  std::vector<int64_t> known;
  size_t nulls = 0;
  for (const std::string& a : ages) a == "-" ? ++nulls : (known.push_back(std::stoll(a)), 0);
  std::sort(known.begin(), known.end());
  if (s.order_age->second == GraphOrderDirection::Desc) std::reverse(known.begin(), known.end());
  std::vector<std::string> out;
  for (int64_t a : known) out.push_back(std::to_string(a));
  out.insert(out.end(), nulls, "-");
  return out;
}

const std::vector<Spec>& specs() {
  using O = GraphOrderDirection;
  static const std::vector<Spec> table = {
      {"one node pattern (the node-only path)", {{"a", "Person"}}, {}, {}, {}, {}, {"a"}},
      {"outgoing", {{"a", "Person"}, {"b"}}, {{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}}, {}, {}, {}, {"a", "e", "b"}},
      {"incoming", {{"a", "City"}, {"b"}}, {{"e", "a", "b", Dir::Incoming, {}}}, {}, {}, {}, {"a", "e", "b"}},
      {"both ways with loops", {{"a", "Person", "blue"}, {"b"}}, {{"e", "a", "b", Dir::Both, {"LIKES"}}}, {}, {},
       {}, {"a", "e", "b"}},
      {"one alias at both ends", {{"a"}}, {{"e", "a", "a", Dir::Outgoing, {}}}, {}, {}, {}, {"a", "e"}},
      {"one alias at both ends, both ways", {{"a"}}, {{"e", "a", "a", Dir::Both, {}}}, {}, {}, {}, {"a", "e"}},
      {"parallel edges of two labels", {{"a", "Person"}, {"b", "Person"}},
       {{"e", "a", "b", Dir::Outgoing, {"KNOWS", "LIKES"}}}, {}, {}, {}, {"a", "e", "b"}},
      {"an edge filter and an anonymous edge", {{"a", std::nullopt, "red"}, {"b"}},
       {{std::nullopt, "a", "b", Dir::Outgoing, {}, "x"}}, {}, {}, {}, {"a", "b"}},
      {"chain of two", {{"a", "Person"}, {"b"}, {"c", "City"}},
       {{"e1", "a", "b", Dir::Outgoing, {"KNOWS"}}, {"e2", "b", "c", Dir::Outgoing, {}}}, {}, {}, {},
       {"a", "e1", "b", "e2", "c"}},
      {"triangle closing on its start", {{"a", "Person"}, {"b"}, {"c"}},
       {{"e1", "a", "b", Dir::Outgoing, {"KNOWS"}},
        {"e2", "b", "c", Dir::Outgoing, {"KNOWS"}},
        {"e3", "c", "a", Dir::Both, {}}},
       {}, {}, {}, {"a", "b", "c", "e3"}},
      {"WHERE on an endpoint", {{"a"}, {"b"}}, {{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}}, {}, AgeGt{"b", 14}, {},
       {"a", "e", "b"}},
      {"ORDER BY with ties and nulls", {{"a"}, {"b"}}, {{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}}, {}, {},
       std::pair{std::string("b"), O::Asc}, {"a", "e", "b"}},
      {"ORDER BY descending", {{"a", "Person"}}, {}, {}, {}, std::pair{std::string("a"), O::Desc}, {"a"}},
      {"optional, correlated", {{"a", "Person"}, {"c", "City"}}, {},
       {{{{"e", "a", "c", Dir::Outgoing, {}}}, {}, {}}}, {}, {}, {"a", "e", "c"}},
      {"optional, correlated with WHERE", {{"a", "Person"}, {"b"}}, {},
       {{{{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}}, {}, AgeGt{"b", 20}}}, {}, {}, {"a", "e", "b"}},
      {"optional after a required edge", {{"a", "City"}, {"b"}, {"c"}}, {{"e", "b", "a", Dir::Outgoing, {}}},
       {{{{"f", "a", "c", Dir::Outgoing, {"LIKES"}}}, {}, {}}}, {}, {}, {"a", "b", "c", "f"}},
      {"optional, uncorrelated", {{"a", "City"}, {"x", std::nullopt, "red"}, {"y", "City"}}, {},
       {{{{"g", "x", "y", Dir::Outgoing, {"LIKES"}}}, {}, {}}}, {}, {}, {"a", "x", "g", "y"}},
      {"optional, uncorrelated without a match", {{"a", "City"}, {"x", "City"}, {"y", "City"}}, {},
       {{{{"g", "x", "y", Dir::Outgoing, {"KNOWS"}, "x"}}, {}, AgeGt{"y", 100}}}, {}, {}, {"a", "x", "g", "y"}},
      {"nested optional groups with WHERE", {{"a", "Person", "red"}, {"b"}, {"c"}}, {},
       {{{{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}}, {{{{"f", "b", "c", Dir::Outgoing, {}}}, {}, AgeGt{"c", 10}}},
         AgeGt{"b", 5}}},
       {}, {}, {"a", "e", "b", "f", "c"}},
      {"WHERE on an optional alias", {{"a", "Person"}, {"b", "City"}}, {},
       {{{{"e", "a", "b", Dir::Outgoing, {}}}, {}, {}}}, AgeGt{"a", 3}, std::pair{std::string("a"), O::Asc},
       {"a", "e", "b"}},
  };
  return table;
}

const Spec& spec(std::string_view name) {
  for (const Spec& s : specs()) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no spec " << name;
  return specs().front();
}

std::vector<Cells> sorted(std::vector<Cells> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

GraphRowQueryResult run(Db& d, const GraphRowQuery& q) {
  auto r = query_graph_rows(*d.db, q);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : GraphRowQueryResult{};
}

// Every spec's single page against the model; `stage` names the state.
void check_table(Db& d, const char* stage) {
  for (const Spec& s : specs()) {
    SCOPED_TRACE(std::string(stage) + ": " + s.name);
    const GraphRowQueryResult r = run(d, request(s));
    const std::vector<Cells> got = engine_rows(r);
    EXPECT_EQ(sorted(got), sorted(model_rows(d.m, s)));
    EXPECT_FALSE(r.next_cursor.has_value());
    EXPECT_EQ(r.columns, s.ret);
    EXPECT_EQ(r.stats.rows_returned, got.size());
    if (s.order_age) EXPECT_EQ(order_ages(d.m, s, got), expected_ages(d.m, s, got));
  }
}

// Pages of `size` rows from `skip` on, followed by their cursors, give the
// rows of one page from the same skip, in order.
void check_pages(Db& d, const Spec& s, uint64_t size, uint64_t skip) {
  SCOPED_TRACE(std::string(s.name) + " pages of " + std::to_string(size) + " from " + std::to_string(skip));
  GraphRowQuery whole = request(s);
  whole.page.skip = skip;
  const std::vector<Cells> expected = engine_rows(run(d, whole));
  std::vector<Cells> got;
  GraphRowQuery q = request(s);
  q.page.limit = size;
  q.page.skip = skip;
  for (int pages = 0; pages < 100; ++pages) {
    GraphRowQueryResult r = run(d, q);
    const std::vector<Cells> rows = engine_rows(r);
    EXPECT_LE(rows.size(), size);
    got.insert(got.end(), rows.begin(), rows.end());
    if (!r.next_cursor) break;
    EXPECT_EQ(rows.size(), size);
    if (pages == 0) {
      // The explain of the next page accepts the cursor as its own.
      GraphRowQuery next = q;
      next.page.cursor = r.next_cursor;
      auto x = explain_graph_rows(*d.db, next);
      EXPECT_TRUE(x) << x.error().to_string();
    }
    q.page.cursor = r.next_cursor;
    q.page.skip = 0;
  }
  EXPECT_EQ(got, expected);
}

TEST(GraphRowExec, RowsEqualTheModelAcrossMemtableSegmentsDeletesAndReopen) {
  Db d;
  d.base();
  check_table(d, "memtable");
  d.flush();
  check_table(d, "one segment");
  d.changes();
  check_table(d, "segment and memtable changes");
  d.flush();
  check_table(d, "two segments");
  d.reopen();
  check_table(d, "reopened");
}

TEST(GraphRowExec, CursorPagesVisitEveryRowOnceInOrder) {
  Db d;
  d.base();
  d.flush();
  d.changes();
  for (const Spec& s : specs()) {
    for (uint64_t size : {1u, 3u, 7u}) check_pages(d, s, size, 0);
    check_pages(d, s, 4, 2);
  }
}

TEST(GraphRowExec, ACursorSurvivesAFlushAndReopen) {
  Db d;
  d.base();
  const Spec& s = spec("outgoing");
  GraphRowQuery q = request(s);
  const std::vector<Cells> expected = engine_rows(run(d, q));
  q.page.limit = 5;
  GraphRowQueryResult first = run(d, q);
  d.flush();
  d.reopen();
  std::vector<Cells> got = engine_rows(first);
  q.page.cursor = first.next_cursor;
  while (q.page.cursor) {
    GraphRowQueryResult r = run(d, q);
    const std::vector<Cells> rows = engine_rows(r);
    got.insert(got.end(), rows.begin(), rows.end());
    q.page.cursor = r.next_cursor;
  }
  EXPECT_EQ(got, expected);
}

TEST(GraphRowExec, ForeignAndDamagedCursorsAreRefused) {
  Db d;
  d.base();
  GraphRowQuery q = request(spec("outgoing"));
  q.page.limit = 2;
  const std::string cursor = run(d, q).next_cursor.value();
  GraphRowQuery other = request(spec("incoming"));
  other.page.cursor = cursor;
  auto r = query_graph_rows(*d.db, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid cursor: query fingerprint mismatch");
  GraphRowQuery damaged = q;
  damaged.page.cursor = cursor.substr(0, cursor.size() - 1) + (cursor.back() == 'A' ? "B" : "A");
  r = query_graph_rows(*d.db, damaged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor)) << r.error().to_string();
  // The node-only path resumes after its cursor's node, and refuses a cursor
  // of another shape.
  GraphRowQuery nodes = request(spec("one node pattern (the node-only path)"));
  nodes.page.limit = 2;
  nodes.page.cursor = cursor;
  r = query_graph_rows(*d.db, nodes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor)) << r.error().to_string();
}

// A cap set to what a query measured passes; one less fails with its name.
TEST(GraphRowExec, CapsPassAtTheMeasuredCountAndFailOneBelow) {
  Db d;
  d.base();
  d.flush();
  d.changes();
  struct Case {
    const char* cap;
    const char* spec;
    std::function<uint64_t(const GraphRowQueryResult&)> measured;
    std::function<void(GraphRowQuery&, uint64_t)> set;
  };
  const Case cases[] = {
      {"max_intermediate_bindings", "incoming", [](const GraphRowQueryResult& r) { return r.stats.intermediate_bindings_peak; },
       [](GraphRowQuery& q, uint64_t n) { q.options.max_intermediate_bindings = n; }},
      {"max_intermediate_bindings", "chain of two", [](const GraphRowQueryResult& r) { return r.stats.intermediate_bindings_peak; },
       [](GraphRowQuery& q, uint64_t n) { q.options.max_intermediate_bindings = n; }},
      {"max_intermediate_bindings", "optional, uncorrelated", [](const GraphRowQueryResult& r) { return r.stats.intermediate_bindings_peak; },
       [](GraphRowQuery& q, uint64_t n) { q.options.max_intermediate_bindings = n; }},
      {"max_frontier", "outgoing", [](const GraphRowQueryResult& r) { return r.stats.frontier_peak; },
       [](GraphRowQuery& q, uint64_t n) { q.options.max_frontier = n; }},
      {"max_frontier", "triangle closing on its start", [](const GraphRowQueryResult& r) { return r.stats.frontier_peak; },
       [](GraphRowQuery& q, uint64_t n) { q.options.max_frontier = n; }},
      // Rows passing WHERE, with a page window that fits below them.
      {"max_order_materialization", "outgoing", [](const GraphRowQueryResult& r) { return r.stats.rows_after_filter; },
       [](GraphRowQuery& q, uint64_t n) {
         q.options.max_order_materialization = n;
         q.page.limit = 1;
       }},
  };
  for (const Case& c : cases) {
    const Spec& s = spec(c.spec);
    SCOPED_TRACE(std::string(c.cap) + ": " + s.name);
    const uint64_t n = c.measured(run(d, request(s)));
    ASSERT_GT(n, 1u);
    GraphRowQuery at = request(s);
    c.set(at, n);
    EXPECT_EQ(sorted(engine_rows(run(d, at))).size(), c.cap == std::string("max_order_materialization")
                                                           ? 1u
                                                           : model_rows(d.m, s).size());
    GraphRowQuery below = request(s);
    c.set(below, n - 1);
    auto r = query_graph_rows(*d.db, below);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("graph row {} exceeded configured cap {}", c.cap, n - 1));
  }
}

// WHERE reads a property: the runtime's rows must fit the cap before they
// are hydrated, even when fewer of them would pass.
TEST(GraphRowExec, OrderMaterializationCountsRuntimeRowsWhenWhereReadsProperties) {
  Db d;
  d.base();
  const Spec& s = spec("WHERE on an endpoint");
  const GraphRowQueryResult all = run(d, request(s));
  ASSERT_LT(all.stats.rows_after_filter, all.stats.intermediate_bindings_peak);
  GraphRowQuery q = request(s);
  q.page.limit = 1;
  q.options.max_order_materialization = all.stats.rows_after_filter;
  auto r = query_graph_rows(*d.db, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("graph row max_order_materialization exceeded configured cap {}",
                                             all.stats.rows_after_filter));
  q.options.max_order_materialization = all.stats.intermediate_bindings_peak;
  EXPECT_EQ(run(d, q).rows.size(), 1u);
}

TEST(GraphRowExec, StatsAndPlan) {
  Db d;
  d.base();
  d.flush();
  GraphRowQuery q = request(spec("WHERE on an endpoint"));
  q.options.include_plan = true;
  q.options.profile = true;
  q.page.limit = 3;
  const GraphRowQueryResult r = run(d, q);
  const size_t all = model_rows(d.m, spec("WHERE on an endpoint")).size();
  EXPECT_EQ(r.stats.rows_returned, 3u);
  EXPECT_EQ(r.stats.rows_after_filter, all);
  EXPECT_EQ(r.stats.rows_seen_for_page, all);
  EXPECT_GE(r.stats.intermediate_bindings_peak, all);
  EXPECT_GT(r.stats.frontier_peak, 0u);
  EXPECT_EQ(r.stats.db_hits, 0u);
  EXPECT_TRUE(r.stats.elapsed_us && r.stats.planning_ns && r.stats.execution_ns);
  ASSERT_TRUE(r.plan.has_value());
  EXPECT_EQ(r.plan->columns, spec("WHERE on an endpoint").ret);
  bool source_read = false;
  for (const PlanDetailNode& n : r.plan->plan) source_read = source_read || n.kind == "GraphRowSourceRead";
  EXPECT_TRUE(source_read);
  // Without the flags: no plan, no timings.
  const GraphRowQueryResult plain = run(d, request(spec("WHERE on an endpoint")));
  EXPECT_FALSE(plain.plan || plain.stats.elapsed_us || plain.stats.planning_ns || plain.stats.execution_ns);
  EXPECT_GT(plain.stats.effective_at_epoch, 0);
}

}  // namespace graph_row_exec_test
}  // namespace velstrand::query
