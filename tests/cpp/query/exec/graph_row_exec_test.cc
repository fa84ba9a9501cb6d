// Graph-row queries end to end against a brute-force model of the same
// visible graph: a table of patterns (each direction, loops, parallel
// edges, one alias at both ends, chains, optional groups correlated,
// uncorrelated and nested with WHERE, WHERE and ORDER BY with ties and
// nulls) run while every row is in the memtable, after a flush, with
// deletes, updates and expired edges over a segment, over two segments,
// after a reopen and after a compaction into one segment again. Cursor
// pages of several sizes give the full result in order; every runtime cap
// passes at the measured count and fails below it.
#include "query/exec/rows/graph_row_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "query/exec/ids/graph_row_node_verify.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/explain/graph_row_explain.h"
#include "query/exec/graph_value_text.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"
#include "query/expr/filter_builders.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace velstrand::query {
namespace graph_row_exec_test {

using testing::TempDir;
using X = GraphExpr;
using Dir = EdgeDirection;

// --- the model ---

struct MNode {
  // The name is odd for one label, but the model keeps a single label per node, because node()
  // below writes its input with one label. ElementsCarryTheNewestRecords relies on this when it
  // compares the returned label list with a list of one.
  std::string label;
  // Empty means the node has no age property at all, which is different from age 0. Such a node
  // fails an age comparison in WHERE and sorts last in either direction.
  std::optional<int64_t> age;
  std::string team;
};
struct MEdge {
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
  std::string kind;
};

// The graph as a reader should see it, kept in step by the Db helpers. Edges are not erased when
// an endpoint is deleted; they stay in the map and visible() hides them, so code that walks the
// edges has to ask visible() first, as extend() does.
struct Model {
  std::map<NodeId, MNode> nodes;
  std::map<EdgeId, MEdge> edges;  // unexpired only
  bool visible(const MEdge& e) const { return nodes.contains(e.from) && nodes.contains(e.to); }
};

// Holds an engine and its model, and each write goes to both. The directory is declared before the
// engine handle, so on destruction the handle goes first and the files are not pulled away from
// under an open engine.
struct Db {
  TempDir dir;
  EngineHandle db;
  Model m;
  // Index i is the node written as key "k" + i. Ids of deleted nodes stay here, so ids[4] can
  // still be used after changes() to test that a deleted id is rejected.
  std::vector<NodeId> ids;  // by creation number
  EdgeId expired_edge = 0;

  Db() { db = node_query_test_util::open_unattended_engine(dir.path()); }

  // Upserts under the key built from i and records the state under the id the engine returns.
  // Calling it again with the same i and label is how tests update a node: the returned id
  // replaces the model entry, and the caller then leaves ids alone. The label is copied into the
  // input first and moved into the model only afterwards.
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
  // Writes the edge and mirrors it in the model unless it is expired. An expired edge gets the
  // validity window 0 to 1000, which lies far behind the current time but contains the epoch 500
  // that AtEpochDecidesEdgeValidity asks for.
  EdgeId edge(NodeId from, NodeId to, std::string label, std::string kind, bool expired = false) {
    EdgeInput e{from, to, label, {}};
    e.props.emplace("kind", PropValue::string(kind));
    if (expired) {
      e.valid_from = 0;
      e.valid_to = 1000;
    }
    const EdgeId id = upsert_edge(*db, std::move(e)).value();
    if (expired) {
      // For a new id this does nothing. If the upsert returned an id the model already holds, the
      // live entry has to go, because the stored edge now carries the expired window.
      m.edges.erase(id);
    } else {
      m.edges[id] = MEdge{from, to, std::move(label), std::move(kind)};
    }
    return id;
  }
  // The node's edges are left in the model on purpose: visible() hides them from then on. An
  // ASSERT in this and the other void helpers returns from the helper only, so the calling test
  // carries on after a failure.
  void remove_node(NodeId id) {
    ASSERT_TRUE(delete_node(*db, id));
    m.nodes.erase(id);
  }
  void remove_edge(EdgeId id) {
    ASSERT_TRUE(delete_edge(*db, id));
    m.edges.erase(id);
  }
  void flush() { ASSERT_TRUE(flush_database(*db)); }
  // The model and ids are not touched, so whatever is compared after this call must have come back
  // from the files in the directory. The old handle is closed before the same directory is opened
  // again.
  void reopen() {
    ASSERT_TRUE(close_database(*db, false));
    db = node_query_test_util::open_unattended_engine(dir.path());
  }

  // Twelve nodes (every fourth a City, every fifth without an age), two
  // KNOWS edges out of each, LIKES edges that are loops at 0, 3, 6 and 9,
  // parallel LIKES beside some KNOWS, and an edge long expired.
  void base() {
    // Ages are i * 7 modulo 40, so node 6 gets 2 and node 7 gets 9, while nodes 0, 5 and 10 have
    // none. Cities are 3, 7 and 11, all of them odd and therefore red. Several expected counts
    // further down follow from these values, so changing the formula changes them too.
    for (int i = 0; i < 12; ++i) {
      std::optional<int64_t> age;
      if (i % 5 != 0) age = (i * 7) % 40;
      ids.push_back(node(i, i % 4 == 3 ? "City" : "Person", age, i % 2 ? "red" : "blue"));
    }
    // The target i * 5 modulo 12 equals i exactly when i is a multiple of 3, which gives the
    // loops: 3 * 5 = 15 becomes 3. The same four nodes get a second LIKES edge to i + 1, parallel
    // to their KNOWS edge, so the loop writes 12 * 3 + 4 = 40 edges.
    for (int i = 0; i < 12; ++i) {
      const std::string kind = i % 3 == 0 ? "x" : "y";
      edge(ids[i], ids[(i + 1) % 12], "KNOWS", kind);
      edge(ids[i], ids[(i + 3) % 12], "KNOWS", i % 2 ? "x" : "y");
      edge(ids[i], ids[(i * 5) % 12], "LIKES", kind);
      if (i % 3 == 0) edge(ids[i], ids[(i + 1) % 12], "LIKES", "y");
    }
    // The loop has already written a KNOWS edge from 2 to 5, with kind y. This one differs by its
    // kind x and its validity window, so a query at the current time must not return it.
    expired_edge = edge(ids[2], ids[5], "KNOWS", "x", true);
  }
  // Over a flushed base: a node and an edge deleted, a node's age and team
  // changed, new nodes and edges that reach into the segment.
  std::vector<EdgeId> extra;
  // Needs base() to have run, and once only: it indexes ids by creation number and appends the new
  // nodes as entries 12 and 13. Node 1 turns from age 7 and red into 33 and blue. Node 12 brings a
  // KNOWS loop, where base() has loops on LIKES only, and node 13 is the first City that is blue
  // and has no age.
  void changes() {
    remove_node(ids[4]);
    // Walks a copy of the edges because remove_edge() erases from the map itself. One edge goes,
    // the first KNOWS edge out of node 7 in id order, so node 7 keeps its other one.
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
  // A node pattern; an empty optional puts no constraint on that property. An alias that an edge
  // names but no NP lists would match any existing node in the model.
  std::string alias;
  std::optional<std::string> label;
  std::optional<std::string> team;
};
struct EP {
  std::optional<std::string> alias;
  std::string from;
  std::string to;
  Dir dir = Dir::Outgoing;
  // An empty list accepts every label, and several labels are alternatives, as in the spec over
  // KNOWS and LIKES.
  std::vector<std::string> labels;
  std::optional<std::string> kind;
};
struct AgeGt {
  std::string alias;
  int64_t value = 0;
};
// One optional group. Its edges are matched first, then the nested groups are applied to those
// matches, and the condition is tested last, so it may refer to aliases that either of them bound.
struct OG {
  std::vector<EP> edges;
  std::vector<OG> nested;
  std::optional<AgeGt> where;
};
// One query in a form that request() turns into an engine request and evaluate() answers from the
// model. Two rules hold for a new entry: each alias in ret has to be bound by some node, edge or
// group, because cell_of() looks it up with at(), and the alias of order_age has to be in ret,
// because order_ages() finds its column there.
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

// Edges go in before nested groups, the same order in which apply_optional() evaluates them. Both
// sides must agree on this, since a nested group is correlated on what the edges before it bound.
GraphOptionalGroup group_of(const OG& g) {
  GraphOptionalGroup out;
  for (const EP& e : g.edges) out.pieces.push_back(edge_pattern(e));
  for (const OG& n : g.nested) out.pieces.push_back(group_of(n));
  if (g.where) out.where_ = age_gt(*g.where);
  return out;
}

// Required edges come first in the piece list and optional groups after them. That order fixes the
// piece numbers ExistsModeAndRuntimeNotes looks for: a group behind one required edge is piece 1,
// and a group without required edges is piece 0.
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
  // Some specs, such as the one with a single unconstrained alias at both ends, give no label or
  // property to start from, so the request has to permit a full scan.
  q.options.allow_full_scan = true;
  return q;
}

using Row = std::map<std::string, std::optional<uint64_t>>;  // alias: id, or null

// A null result is meaningful: node_matches() then accepts any existing node, and cell_of() takes
// the alias for an edge. For that reason edge aliases must not also appear among a spec's nodes.
const NP* node_spec(const Spec& s, const std::string& alias) {
  for (const NP& n : s.nodes) {
    if (n.alias == alias) return &n;
  }
  return nullptr;
}

// A deleted id fails before any pattern is looked at, so even an unconstrained alias matches
// existing nodes only.
bool node_matches(const Model& m, const Spec& s, const std::string& alias, NodeId id) {
  auto it = m.nodes.find(id);
  if (it == m.nodes.end()) return false;
  const NP* p = node_spec(s, alias);
  if (p == nullptr) return true;
  return (!p->label || it->second.label == *p->label) && (!p->team || it->second.team == *p->team);
}

// An alias that is already in the row is compared, not rebound. This closes triangles and makes
// one alias at both ends match loops only. An entry that is present but null equals no id, so a
// group correlated on a slot that an earlier optional left null finds nothing. A call may bind an
// alias even if the caller's next call fails, so extend() passes a scratch copy.
bool bind_node(const Model& m, const Spec& s, Row& row, const std::string& alias, NodeId id) {
  auto it = row.find(alias);
  if (it != row.end()) return it->second == id;
  if (!node_matches(m, s, alias, id)) return false;
  row[alias] = id;
  return true;
}

// Depth-first search over the pattern edges from i on: each edge and orientation that fits extends
// a copy of the row, and a row is emitted once all patterns are used up. Nothing stops one stored
// edge from serving two pattern edges in the same row. An empty edge list emits the incoming row
// unchanged, which evaluate() depends on.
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
    // Each pair gives the nodes for p.from and p.to. With Both, an edge 0 to 1 yields (0, 1) and
    // (1, 0), so it can give two rows, while the loop 0 to 0 yields (0, 0) once. Without the test
    // for unequal ends every loop would be counted twice.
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

// A comparison with null does not pass: the result is false if the alias is absent from the row,
// if it is null, or if its node has no age. The alias must name a node, because its value is
// looked up among the nodes.
bool where_passes(const Model& m, const std::optional<AgeGt>& w, const Row& row) {
  if (!w) return true;
  auto it = row.find(w->alias);
  if (it == row.end() || !it->second) return false;
  const std::optional<int64_t> age = m.nodes.at(*it->second).age;
  return age && *age > w->value;
}

// Collects nested aliases as well, so that a group without a match nulls everything it could have
// introduced at any depth.
void group_aliases(const OG& g, std::set<std::string>& out) {
  for (const EP& e : g.edges) {
    out.insert(e.from);
    out.insert(e.to);
    if (e.alias) out.insert(*e.alias);
  }
  for (const OG& n : g.nested) group_aliases(n, out);
}

// A left outer join. Each left row is extended by the group's edges and nested groups, and the
// rows that pass the group's condition are kept. If none passes, the left row survives once with
// the group's aliases set to null. A nested group without a match does not drop its outer match;
// it only adds nulls to it.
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
        // Aliases the left row already holds keep their value. In the correlated spec over a
        // required edge, a stays bound and only f and c become null.
        if (!row.contains(a)) nulled[a] = std::nullopt;
      }
      out.push_back(std::move(nulled));
    }
  }
  return out;
}

// Computes in a fixed order: required edges, then node aliases standing alone, then optional
// groups from left to right, and the outer condition last. With no required edges extend() gives
// one empty row, which is the seed for the steps after it; without it such specs would have no
// rows at all.
std::vector<Row> evaluate(const Model& m, const Spec& s) {
  std::vector<Row> rows;
  extend(m, s, s.edges, 0, Row{}, rows);
  // Node aliases no piece mentions range over every node of their pattern.
  std::set<std::string> in_groups;
  for (const OG& g : s.optionals) group_aliases(g, in_groups);
  for (const NP& n : s.nodes) {
    bool in_edges = false;
    for (const EP& e : s.edges) in_edges = in_edges || e.from == n.alias || e.to == n.alias;
    // Aliases in an optional group are left for the group to bind. If they were enumerated here,
    // an unmatched group would keep one row per node combination where a single row with nulls is
    // due.
    if (in_edges || in_groups.contains(n.alias)) continue;
    std::vector<Row> next;
    // A cross product: each row so far is paired with every node that fits. For the uncorrelated
    // spec on the base graph this gives three left rows, one for each of the Cities 3, 7 and 11.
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

// Prints ids in the form graph_value_text gives them, such as n5 for a node and e7 for an edge, so
// that model and engine cells compare as plain strings.
std::string cell_of(const Spec& s, const Row& row, const std::string& alias) {
  const std::optional<uint64_t>& v = row.at(alias);
  if (!v) return "null";
  return (node_spec(s, alias) != nullptr ? "n" : "e") + std::to_string(*v);
}

// The rows come in the model's own search order, which promises nothing about the engine's order.
// Callers sort both sides; duplicates are kept and must agree in number.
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
  // If the alias were missing from ret, this would be one past the last column and the reads below
  // would run out of the row.
  const size_t col = std::find(s.ret.begin(), s.ret.end(), s.order_age->first) - s.ret.begin();
  for (const Cells& c : rows) {
    if (c[col] == "null") {
      out.push_back("-");
      continue;
    }
    // Drops the leading n of the cell to get the id back. The age is taken from the model, so the
    // order is judged by the node's current value and not by anything the engine reports.
    const std::optional<int64_t> age = m.nodes.at(std::stoull(c[col].substr(1))).age;
    out.push_back(age ? std::to_string(*age) : "-");
  }
  return out;
}

// Non-null ages ascending or descending, nulls last in both directions.
std::vector<std::string> expected_ages(const Model& m, const Spec& s, const std::vector<Cells>& rows) {
  // The expectation is a rearrangement of the ages of the very rows under test, so it checks their
  // order alone; check_table() compares the set of rows separately. Ages 7, null, 2 become 7, 2,
  // null when descending. Rows with equal ages may stand in any order among themselves.
  std::vector<std::string> ages = order_ages(m, s, rows);
  std::vector<int64_t> known;
  size_t nulls = 0;
  // The comma and zero give the second arm a value, since push_back returns void and the
  // conditional needs two arms of compatible type.
  for (const std::string& a : ages) a == "-" ? ++nulls : (known.push_back(std::stoll(a)), 0);
  std::sort(known.begin(), known.end());
  if (s.order_age->second == GraphOrderDirection::Desc) std::reverse(known.begin(), known.end());
  std::vector<std::string> out;
  for (int64_t a : known) out.push_back(std::to_string(a));
  out.insert(out.end(), nulls, "-");
  return out;
}

// The table is built once and shared by the tests, which pick entries by exact name through
// spec(). Renaming an entry has effects beyond its trace text: ExistsModeAndRuntimeNotes also
// tells optional specs apart by whether the name starts with "optional" or "nested".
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
      {"optional group introducing every alias", {{"a", "Person"}, {"c", "City"}}, {},
       {{{{"e", "a", "c", Dir::Outgoing, {}}}, {}, {}}}, {}, {}, {"a", "e", "c"}},
      {"optional group introducing every alias, with WHERE", {{"a", "Person"}, {"b"}}, {},
       {{{{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}}, {}, AgeGt{"b", 20}}}, {}, {}, {"a", "e", "b"}},
      {"optional, correlated over a required edge", {{"a", "City"}, {"b"}, {"c"}}, {{"e", "b", "a", Dir::Outgoing, {}}},
       {{{{"f", "a", "c", Dir::Outgoing, {"LIKES"}}}, {}, {}}}, {}, {}, {"a", "b", "c", "f"}},
      {"optional, uncorrelated", {{"a", "City"}, {"x", std::nullopt, "red"}, {"y", "City"}}, {},
       {{{{"g", "x", "y", Dir::Outgoing, {"LIKES"}}}, {}, {}}}, {}, {}, {"a", "x", "g", "y"}},
      {"optional, uncorrelated without a match", {{"a", "City"}, {"x", "City"}, {"y", "City"}}, {},
       {{{{"g", "x", "y", Dir::Outgoing, {"KNOWS"}, "x"}}, {}, AgeGt{"y", 100}}}, {}, {}, {"a", "x", "g", "y"}},
      {"correlated on a slot an earlier optional left null",
       {{"a", "Person", "red"}, {"b", "Person"}, {"x"}, {"y"}},
       {{"e", "a", "b", Dir::Outgoing, {"KNOWS"}}},
       {{{{"f", "b", "x", Dir::Outgoing, {"KNOWS"}, "x"}}, {}, AgeGt{"x", 10}},
        {{{"g", "x", "y", Dir::Both, {"LIKES"}}}, {}, {}}},
       {}, {}, {"a", "b", "x", "f", "y", "g"}},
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

// An unknown name fails the test but still returns the first entry, so the caller has a valid
// reference to go on with.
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

// The function returns a value, so it can't use ASSERT: a failed query is recorded and an empty
// result comes back. The error text is evaluated only if the check fails, when an error is there
// to be read.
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
    // Both sides are sorted because specs without ORDER BY fix no order. The comparison is of
    // whole lists, so a row returned twice or a lost parallel edge shows up as a difference.
    EXPECT_EQ(sorted(got), sorted(model_rows(d.m, s)));
    // The request sets no limit, so the single page is expected to hold the whole result and leave
    // nothing to resume.
    EXPECT_FALSE(r.next_cursor.has_value());
    EXPECT_EQ(r.columns, s.ret);
    EXPECT_EQ(r.stats.rows_returned, got.size());
    if (s.order_age) {
      EXPECT_EQ(order_ages(d.m, s, got), expected_ages(d.m, s, got));
    }
  }
}

// Pages of `size` rows from `skip` on, followed by their cursors, give the
// rows of one page from the same skip, in order.
void check_pages(Db& d, const Spec& s, uint64_t size, uint64_t skip) {
  SCOPED_TRACE(std::string(s.name) + " pages of " + std::to_string(size) + " from " + std::to_string(skip));
  GraphRowQuery whole = request(s);
  whole.page.skip = skip;
  // The expected rows come from the engine's own undivided page and not from the model, because
  // the model has no order to compare with. That those rows are the right ones is what
  // check_table() establishes.
  const std::vector<Cells> expected = engine_rows(run(d, whole));
  std::vector<Cells> got;
  GraphRowQuery q = request(s);
  q.page.limit = size;
  q.page.skip = skip;
  // The bound turns a cursor that fails to advance into a mismatch at the end instead of an
  // endless loop. It also limits the specs: with pages of one row, a result of more than 100 rows
  // would be cut short here.
  for (int pages = 0; pages < 100; ++pages) {
    GraphRowQueryResult r = run(d, q);
    const std::vector<Cells> rows = engine_rows(r);
    EXPECT_LE(rows.size(), size);
    got.insert(got.end(), rows.begin(), rows.end());
    if (!r.next_cursor) break;
    // A page that hands out a cursor must be full; a short page is acceptable only as the last
    // one.
    EXPECT_EQ(rows.size(), size);
    if (pages == 0) {
      // The explain of the next page accepts the cursor as its own.
      GraphRowQuery next = q;
      next.page.cursor = r.next_cursor;
      auto x = explain_graph_rows(*d.db, next);
      EXPECT_TRUE(x) << x.error().to_string();
    }
    q.page.cursor = r.next_cursor;
    // The skip counts from the start of the whole result and was used up by the first page. Left
    // in place, it would ask for rows to be dropped again on the following pages.
    q.page.skip = 0;
  }
  EXPECT_EQ(got, expected);
}

TEST(GraphRowExec, RowsEqualTheModelAcrossMemtableSegmentsDeletesAndReopen) {
  Db d;
  // The order of the stages matters, because each one builds on the storage state the last one
  // left. The update of node 2 has to come before changes(), whose deletes and new edges end the
  // state in which the segment holds all the edges.
  d.base();
  check_table(d, "memtable");
  d.flush();
  check_table(d, "one segment");
  // A memtable that holds node writes only leaves the segment the one
  // source of edges; the nodes' newest versions still come from the
  // memtable.
  d.node(2, "Person", 21, "red");
  check_table(d, "one segment under node writes");
  d.changes();
  check_table(d, "segment and memtable changes");
  d.flush();
  check_table(d, "two segments");
  d.reopen();
  check_table(d, "reopened");
  // One segment again, holding what the deletes left.
  ASSERT_TRUE(compact_database(*d.db));
  check_table(d, "compacted");
  // A tombstone in the memtable over that one segment.
  d.remove_node(d.ids[6]);
  // Node 6 has a loop as well as edges to and from other nodes, so its removal must hide all of
  // these even though the edge records themselves are still in the segment.
  check_table(d, "one segment under a memtable delete");
}

TEST(GraphRowExec, CursorPagesVisitEveryRowOnceInOrder) {
  Db d;
  d.base();
  d.flush();
  d.changes();
  for (const Spec& s : specs()) {
    for (uint64_t size : {1u, 3u, 7u}) check_pages(d, s, size, 0);
    // With a skip of 2 and a limit of 4, the first page holds rows 3 to 6 of the full result, and
    // its cursor must go on at row 7.
    check_pages(d, s, 4, 2);
  }
}

TEST(GraphRowExec, ACursorSurvivesAFlushAndReopen) {
  Db d;
  d.base();
  const Spec& s = spec("outgoing");
  GraphRowQuery q = request(s);
  // Taken while everything is still in the memtable. The later pages are read from a segment after
  // a reopen, so the final comparison also requires that row order does not depend on where the
  // rows are stored.
  const std::vector<Cells> expected = engine_rows(run(d, q));
  q.page.limit = 5;
  GraphRowQueryResult first = run(d, q);
  d.flush();
  d.reopen();
  std::vector<Cells> got = engine_rows(first);
  q.page.cursor = first.next_cursor;
  // If the first page had no cursor, the loop would not run and the comparison would fail, since
  // nine Persons with KNOWS edges to two nodes each give far more than 5 rows.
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
  // Replaces the last character by A, or by B if it was A already, so the text differs from the
  // original while its length stays the same.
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
  // One cap to probe: measured reads the matching counter from an uncapped run, and set writes a
  // value into the option of the same name. The cap string must be spelled as the engine's error
  // message has it, because the message is compared in full.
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
    // Makes sure that n - 1 is at least 1, so the failing run does not use a cap of zero, and the
    // page of one row in the last case still fits under the lowered cap. The failure then comes
    // from the number of rows and not from the page window.
    ASSERT_GT(n, 1u);
    GraphRowQuery at = request(s);
    c.set(at, n);
    // The order materialization case asks for a page of one row, so one row is expected there
    // instead of the full model result. Wrapping the literal in std::string compares the text; two
    // plain character pointers would compare addresses.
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
  // Without this gap the next query would prove nothing. On the base graph ten rows pass: nodes 3,
  // 4, 8, 9 and 11 are older than 14, node 2 with exactly 14 is not, and each of the five has two
  // KNOWS edges coming in. A cap of 10 therefore holds the passing rows but not the rows that must
  // be read to find them.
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

  // A WHERE on ids reads nothing: more runtime rows than the cap pass on to
  // the filter, and only the rows that pass it count.
  GraphRowQuery by_id = request(s);
  by_id.where_ = X::binary(X::node_field("b", GraphNodeField::Id), GraphBinaryOp::Gt, X::uint64(d.ids[5]));
  const GraphRowQueryResult counted = run(d, by_id);
  const uint64_t passed = counted.stats.rows_after_filter;
  ASSERT_LT(passed, counted.stats.intermediate_bindings_peak);
  // Keeps passed - 1 above the page of one row, so the refusal below can only come from the count
  // of rows that pass the filter.
  ASSERT_GT(passed, 2u);
  by_id.page.limit = 1;
  by_id.options.max_order_materialization = passed;
  EXPECT_EQ(run(d, by_id).rows.size(), 1u);
  by_id.options.max_order_materialization = passed - 1;
  r = query_graph_rows(*d.db, by_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("graph row max_order_materialization exceeded configured cap {}", passed - 1));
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
  // The page is limited to 3 rows, yet both of these counters cover the whole filtered result,
  // which on the base graph is ten rows. Only rows_returned follows the limit.
  EXPECT_EQ(r.stats.rows_after_filter, all);
  EXPECT_EQ(r.stats.rows_seen_for_page, all);
  EXPECT_GE(r.stats.intermediate_bindings_peak, all);
  EXPECT_GT(r.stats.frontier_peak, 0u);
  EXPECT_EQ(r.stats.db_hits, 0u);
  EXPECT_TRUE(r.stats.elapsed_us && r.stats.planning_ns && r.stats.execution_ns);
  ASSERT_TRUE(r.plan.has_value());
  const GraphRowExplain plan = render_graph_row_explain(*r.plan);
  EXPECT_EQ(plan.columns, spec("WHERE on an endpoint").ret);
  bool source_read = false;
  // Looks at the top level of the plan only; has_note() further down also searches the children.
  for (const PlanDetailNode& n : plan.plan) source_read = source_read || n.kind == "GraphRowSourceRead";
  EXPECT_TRUE(source_read);
  // Without the flags: no plan, no timings.
  const GraphRowQueryResult plain = run(d, request(spec("WHERE on an endpoint")));
  EXPECT_FALSE(plain.plan || plain.stats.elapsed_us || plain.stats.planning_ns || plain.stats.execution_ns);
  EXPECT_GT(plain.stats.effective_at_epoch, 0);
}

// An explicit at_epoch sees the edges valid then: only the one that has
// long expired.
TEST(GraphRowExec, AtEpochDecidesEdgeValidity) {
  Db d;
  d.base();
  d.flush();
  GraphRowQuery q = request(spec("outgoing"));
  // Lies inside the window 0 to 1000 of the expired edge. The other edges were written without a
  // window of their own and are expected not to be valid that early, so a single row remains and
  // no sorting is needed.
  q.at_epoch = 500;
  const GraphRowQueryResult r = run(d, q);
  const std::vector<Cells> expected = {
      {"n" + std::to_string(d.ids[2]), "e" + std::to_string(d.expired_edge), "n" + std::to_string(d.ids[5])}};
  EXPECT_EQ(engine_rows(r), expected);
  EXPECT_EQ(r.stats.effective_at_epoch, 500);
}

// Searches the tree depth first for an entry with exactly this kind whose detail starts with the
// given text. Matching a prefix lets a test fix the leading fields and ignore counts that come
// after them.
bool has_note(const std::vector<PlanDetailNode>& nodes, std::string_view kind, std::string_view detail_start) {
  for (const PlanDetailNode& n : nodes) {
    if (n.kind == kind && n.detail.starts_with(detail_start)) return true;
    if (has_note(n.children, kind, detail_start)) return true;
  }
  return false;
}

// A named fixed path over an aliased and an anonymous edge holds the chain's
// node and edge ids in path order.
TEST(GraphRowExec, FixedPathsComposeFromTheirSlots) {
  Db d;
  d.base();
  d.flush();
  Spec s = spec("chain of two");
  GraphRowQuery q = request(s);
  // The second edge loses its alias, so it has no column of its own. The path still has to find
  // it, which works through the piece numbers 0 and 1 given in edge_pieces.
  q.pieces[1].edge()->alias.reset();
  q.return_items = GraphReturn::of_items({{X::binding("a"), std::nullopt, {}},
                                          {X::binding("e1"), std::nullopt, {}},
                                          {X::binding("b"), std::nullopt, {}},
                                          {X::binding("c"), std::nullopt, {}},
                                          {X::path_field("p", GraphPathField::NodeIds), std::string("nodes"), {}},
                                          {X::path_field("p", GraphPathField::EdgeIds), std::string("edges"), {}},
                                          {X::path_field("p", GraphPathField::Length), std::string("hops"), {}}});
  GraphFixedPathScope path;
  path.alias = "p";
  path.node_aliases = {"a", "b", "c"};
  path.edge_pieces = {0, 1};
  path.after_piece_index = 1;
  auto normalized = normalize_graph_row_query(q, {}, std::nullopt, {path}, {});
  ASSERT_TRUE(normalized) << normalized.error().to_string();
  // The guard must outlive the run, because the view passed to the runtime is obtained from it.
  ReadGuard guard = begin_read(*d.db).value();
  const GraphRowPageState page = graph_row_page_state(q, now_millis()).value();
  normalized->options.include_plan = true;
  auto r = run_graph_row_query(guard.view(), *normalized, page);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->plan);
  EXPECT_TRUE(has_note(render_graph_row_explain(*r->plan).plan, "FixedPathComposeRuntime", "path=p; rows="));
  // The model has to follow the change made to the request above: the anonymous edge gets no entry
  // in the row, so e2 must leave the returned aliases as well.
  s.edges[1].alias.reset();
  s.ret = {"a", "e1", "b", "c"};
  std::vector<Cells> model = model_rows(d.m, s);
  ASSERT_EQ(r->rows.size(), model.size());
  ASSERT_FALSE(model.empty());
  // Ids print as "n5" and "e7"; the path's id lists as lists of numbers.
  const auto num = [](const GraphValue& v) { return graph_value_text::text(v).substr(1) + "u"; };
  std::vector<Cells> from_paths;
  for (const auto& row : r->rows) {
    EXPECT_EQ(graph_value_text::text(row[4]), "[" + num(row[0]) + ", " + num(row[2]) + ", " + num(row[3]) + "]");
    const std::string edges = graph_value_text::text(row[5]);
    // Only the first edge id is known from the row, since the second edge has no cell. The comma
    // after it shows that another id follows.
    EXPECT_TRUE(edges.starts_with("[" + num(row[1]) + ", ")) << edges;
    EXPECT_EQ(graph_value_text::text(row[6]), "2u");
    from_paths.push_back({graph_value_text::text(row[0]), graph_value_text::text(row[1]), graph_value_text::text(row[2]),
                          graph_value_text::text(row[3])});
  }
  EXPECT_EQ(sorted(from_paths), sorted(model));
}

// Keeps the three stages of one query together. A GraphRowRunContext holds a pointer to the query
// member, so a Prepared must stay alive, and in place, for as long as the context is used.
struct Prepared {
  NormalizedGraphRowQuery query;
  ResolvedGraphRowQuery resolved;
  GraphRowPhysicalPlan plan;
};

// Each stage reads the result of the one before, so the moves into the result wait until the plan
// exists.
Prepared prepare(const ReadView& view, const Spec& s) {
  NormalizedGraphRowQuery n = normalize_graph_row_query(request(s)).value();
  ResolvedGraphRowQuery r = resolve_graph_row_query(view, n).value();
  GraphRowPhysicalPlan p = plan_graph_row_anchor(view, n.options, n.at_epoch, r, false).value();
  return {std::move(n), std::move(r), std::move(p)};
}

// Exists mode stops the last piece at its first row; the notes of a run
// tell what each piece did.
TEST(GraphRowExec, ExistsModeAndRuntimeNotes) {
  Db d;
  d.base();
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  for (const char* name : {"one node pattern (the node-only path)", "chain of two", "optional group introducing every alias",
                           "optional, uncorrelated", "optional, correlated over a required edge",
                           "nested optional groups with WHERE"}) {
    SCOPED_TRACE(name);
    const std::string_view n(name);
    const Prepared p = prepare(view, spec(name));
    std::vector<IndexHealthReport> followups;
    for (bool exists : {false, true}) {
      // Counters and record are new for each run; shared between the two modes, they would let a
      // note from the first run satisfy a check on the second.
      GraphRowRunCounters counters;
      GraphRowRunRecord record;
      GraphRowRunContext cx{&view, &p.query, 1'900'000'000'000, std::nullopt, &followups, &counters, &record};
      auto rows = run_graph_row_plan(cx, p.resolved, p.plan, std::nullopt, exists);
      ASSERT_TRUE(rows) << rows.error().to_string();
      GraphRowPlanNotes notes;
      append_run_record(notes, record);
      // An optional group ends its rows whatever the mode: it is not cut.
      const size_t all = model_rows(d.m, spec(name)).size();
      const bool cut = exists && !n.starts_with("optional") && !n.starts_with("nested");
      // In exists mode a spec without optional groups ends with at most one row, and an empty
      // result would stay empty. All other runs must give the full count of the model.
      EXPECT_EQ(rows->size(), cut ? std::min<size_t>(all, 1) : all);
      EXPECT_EQ(counters.intermediate_bindings_peak >= rows->size(), true);
      if (n == "optional group introducing every alias") {
        // With no required piece before the group, its left side is the one empty starting row, as
        // in evaluate(). The uncorrelated spec below has three left rows instead, the Cities 3, 7
        // and 11.
        EXPECT_TRUE(has_note(notes.entries, "OptionalApplyRuntime", "piece_index=0; correlated=false; left_rows=1;"));
      }
      if (n == "optional, uncorrelated") {
        EXPECT_TRUE(has_note(notes.entries, "OptionalApplyRuntime", "piece_index=0; correlated=false; left_rows=3;"));
      }
      if (n == "optional, correlated over a required edge") {
        EXPECT_TRUE(has_note(notes.entries, "OptionalApplyRuntime", "piece_index=1; correlated=true; left_rows="));
      }
      if (n == "chain of two") {
        EXPECT_TRUE(has_note(notes.entries, "GraphRowSourceRead", "edge=alias:e1;"));
      }
    }
  }
  // Rows whose required endpoint is null never reach a source.
  const Prepared p = prepare(view, spec("outgoing"));
  GraphRowRunCounters counters;
  GraphRowRunRecord record;
  std::vector<IndexHealthReport> followups;
  GraphRowRunContext cx{&view, &p.query, 1'900'000'000'000, std::nullopt, &followups, &counters, &record};
  GraphBindingRow row = new_binding_row(p.query.schema);
  // Slot 0 is taken to be the alias a, the first node of the spec. As in bind_node(), a null
  // endpoint matches no edge, so the run must end with no rows and record that the source was
  // skipped.
  row.node_slots.set_state_empty(0, SlotState::Null);
  auto rows = run_graph_row_plan(cx, p.resolved, p.plan, std::vector<GraphBindingRow>{row}, false);
  ASSERT_TRUE(rows) << rows.error().to_string();
  GraphRowPlanNotes notes;
  append_run_record(notes, record);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(has_note(notes.entries, "GraphRowSourceRead", "edge=alias:e; choice=SkippedEmptyFrontier"));
}

// Seeded slots keep a row only when each constrained pattern accepts its
// node; a null or unbound seeded slot rejects it, and a pattern that
// constrains nothing is not consulted.
TEST(GraphRowExec, SeededNodesAreVerifiedAgainstTheirPatterns) {
  Db d;
  d.base();
  d.flush();
  d.changes();
  ReadGuard guard = begin_read(*d.db).value();
  // The spec serves node_matches() and the patterns; its edge list is empty because the two edges
  // are added to the request by hand. They tie a, b and c together in one pattern.
  const Spec s{"seeded", {{"a", "Person", "red"}, {"b"}, {"c", "City"}}, {}, {}, {}, {}, {"a", "b", "c"}};
  GraphRowQuery q = request(s);
  q.pieces.push_back(GraphEdgePattern{std::nullopt, "a", "b", Dir::Outgoing, {}, std::nullopt});
  q.pieces.push_back(GraphEdgePattern{std::nullopt, "b", "c", Dir::Outgoing, {}, std::nullopt});
  const NormalizedGraphRowQuery n = normalize_graph_row_query(q).value();
  const ResolvedGraphRowQuery r = resolve_graph_row_query(guard.view(), n).value();
  const SlotRef a = r.nodes[0].slot;
  const SlotRef b = r.nodes[1].slot;
  const SlotRef c = r.nodes[2].slot;
  std::vector<GraphBindingRow> rows;
  std::vector<bool> expected;
  // Every pairing of (a, c) over all node ids ever written (deleted ones
  // included), plus rows with a null or unbound seeded slot.
  for (NodeId x : d.ids) {
    // The four partners are a City from the segment, the City added later, a deleted Person and a
    // live Person. With 14 ids for x this makes 56 rows, of which six are to be kept: nodes 5, 9
    // and 12 are red Persons, and each is paired with the two Cities.
    for (NodeId y : {d.ids[3], d.ids[13], d.ids[4], d.ids[0]}) {
      GraphBindingRow row = new_binding_row(n.schema);
      ASSERT_TRUE(bind_node_slot(row.node_slots, a.index, a.kind, NodeEntry(x)));
      ASSERT_TRUE(bind_node_slot(row.node_slots, b.index, b.kind, NodeEntry(y)));
      ASSERT_TRUE(bind_node_slot(row.node_slots, c.index, c.kind, NodeEntry(y)));
      rows.push_back(std::move(row));
      expected.push_back(node_matches(d.m, s, "a", x) && node_matches(d.m, s, "c", y));
    }
  }
  GraphBindingRow null_row = new_binding_row(n.schema);
  null_row.node_slots.set_state_empty(a.index, SlotState::Null);
  // Slot c gets a node that fits, so the null in a is the sole reason for the rejection.
  ASSERT_TRUE(bind_node_slot(null_row.node_slots, c.index, c.kind, NodeEntry(d.ids[3])));
  rows.push_back(null_row);
  expected.push_back(false);
  rows.push_back(new_binding_row(n.schema));
  expected.push_back(false);
  std::vector<Cells> want_kept;
  std::vector<Cells> want_rejected;
  // Null and unbound slots both print as a dash. Slot b is left out because its pattern constrains
  // nothing and does not decide the outcome.
  const auto cells = [&](const GraphBindingRow& row) {
    Cells out;
    for (SlotRef slot : {a, c}) {
      const NodeSlot& ns = row.node_slots[slot.index];
      out.push_back(ns.state == SlotState::Bound ? std::to_string(ns.value.id) : "-");
    }
    return out;
  };
  // Splits the rows in input order. The lists are later compared unsorted, so verification has to
  // preserve that order in the kept as well as the rejected rows.
  for (size_t i = 0; i < rows.size(); ++i) (expected[i] ? want_kept : want_rejected).push_back(cells(rows[i]));
  const std::vector<SlotRef> seeded = {a, b, c};
  auto v = verify_seeded_match_nodes(*guard.view().sources, seeded, r.nodes, rows);
  ASSERT_TRUE(v) << v.error().to_string();
  std::vector<Cells> kept;
  std::vector<Cells> rejected;
  for (const GraphBindingRow& row : v->kept) kept.push_back(cells(row));
  for (const GraphBindingRow& row : v->rejected) rejected.push_back(cells(row));
  EXPECT_EQ(kept, want_kept);
  EXPECT_EQ(rejected, want_rejected);
  ASSERT_FALSE(want_kept.empty());
  // Only the unconstrained pattern seeded: every row is kept.
  const std::vector<SlotRef> only_b = {b};
  v = verify_seeded_match_nodes(*guard.view().sources, only_b, r.nodes, rows);
  ASSERT_TRUE(v);
  // All 58 rows stay, including those whose b is the deleted node 4 and the two rows in which b
  // was not bound.
  EXPECT_EQ(v->kept.size(), rows.size());
  // Endpoint verification of many repeated ids gives each accepted id once.
  std::vector<NodeId> many;
  // 300 entries over 14 ids repeat each id at least 21 times. The accepted set must still be just
  // the red Persons, nodes 5, 9 and 12.
  for (int i = 0; i < 300; ++i) many.push_back(d.ids[i % d.ids.size()]);
  const absl::flat_hash_set<NodeId> accepted =
      verify_endpoint_node_candidates(*guard.view().sources, r.nodes[0], many).value();
  std::set<NodeId> model;
  for (NodeId id : d.ids) {
    if (node_matches(d.m, s, "a", id)) model.insert(id);
  }
  EXPECT_EQ(std::set<NodeId>(accepted.begin(), accepted.end()), model);
}

// Elements mode hydrates what the page shows, after WHERE and ORDER BY
// loaded what they read: every node and edge cell carries its newest
// record's properties, on both paths.
TEST(GraphRowExec, ElementsCarryTheNewestRecords) {
  Db d;
  d.base();
  d.flush();
  d.changes();
  for (const char* name : {"one node pattern (the node-only path)", "WHERE on an endpoint",
                           "ORDER BY with ties and nulls", "optional, correlated over a required edge"}) {
    SCOPED_TRACE(name);
    const Spec& s = spec(name);
    GraphRowQuery q = request(s);
    q.output.mode = GraphOutputMode::Elements;
    q.page.limit = 5;
    const GraphRowQueryResult r = run(d, q);
    ASSERT_FALSE(r.rows.empty());
    for (const auto& row : r.rows) {
      for (const GraphValue& cell : row) {
        const std::string text = graph_value_text::text(cell);
        // The numbers 11 and 12 are positions in the GraphValue variant, used here for node and
        // edge elements. Inserting or moving an alternative in that variant shifts them, so they
        // need to be changed along with it.
        if (const auto* node = std::get_if<11>(&cell.v)) {
          const MNode& m = d.m.nodes.at((*node)->id.value());
          ASSERT_TRUE((*node)->props.has_value()) << text;
          EXPECT_EQ(graph_value_text::text((*node)->props->find("team")->second), "'" + m.team + "'") << text;
          // A node without an age must lack the property altogether; a property that is present
          // but null would fail here.
          EXPECT_EQ((*node)->props->contains("age"), m.age.has_value()) << text;
          EXPECT_EQ((*node)->labels, std::vector<std::string>{m.label}) << text;
        } else if (const auto* edge = std::get_if<12>(&cell.v)) {
          const MEdge& m = d.m.edges.at((*edge)->id.value());
          ASSERT_TRUE((*edge)->props.has_value()) << text;
          EXPECT_EQ(graph_value_text::text((*edge)->props->find("kind")->second), "'" + m.kind + "'") << text;
          EXPECT_EQ((*edge)->from, m.from);
        } else {
          // Cells that are neither node nor edge can only be nulls, which arise in the optional
          // spec when a City has no LIKES edge going out.
          EXPECT_EQ(text, "null");
        }
      }
    }
  }
}

}  // namespace graph_row_exec_test
}  // namespace velstrand::query
