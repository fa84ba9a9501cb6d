// Edge steps and variable-length pieces over a real database against a
// brute-force join of the same records: a table of patterns (each
// direction, self loops, parallel edges, label alternatives, edge and node
// filters, chains, 0..N hops, cycles) run from one empty row through the
// lowered pieces, in every storage state (memtable, a segment, a segment
// under newer updates and deletes, two segments, after reopen) and with
// every source forced. Rows compare as multisets of their bindings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/explain/graph_row_plan_notes.h"
#include "query/expr/filter_builders.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace graph_row_pattern_test {

using testing::TempDir;
using node_query_test_util::open_unattended_engine;

// Reads happen at this instant. The fixture sets its expired and not-yet-valid edges at half and
// twice this value, so changing it keeps them on the right sides.
constexpr int64_t kAt = 1'000'000;

// The model's copy of a stored node. person stands for the label (true is P, false is C) and n
// mirrors the property of the same name.
struct NodeM {
  bool person = false;
  int64_t n = 0;
};
// The model's copy of a stored edge. The validity interval is half-open, and the defaults describe
// an edge valid from 0 with no end.
struct EdgeM {
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
  float weight = 1.0f;
  int64_t w = 0;
  int64_t valid_from = 0;
  int64_t valid_to = std::numeric_limits<int64_t>::max();
};

// An unset optional constrains nothing, so a spec with just an alias fits every node.
struct NodeSpec {
  std::string alias;
  std::optional<bool> person;       // label P (true) or C (false)
  std::optional<int64_t> n_below;   // property n < value
};

// One pattern step in a form that both the model and request() can read. The hop bounds and path
// alias count only when variable is set; a fixed step looks at its edge alias alone. Both hop
// bounds are inclusive.
struct PieceSpec {
  std::optional<std::string> alias;  // edge alias
  std::string from;
  std::string to;
  EdgeDirection dir = EdgeDirection::Outgoing;
  std::vector<std::string> labels;
  std::optional<float> min_weight;
  std::optional<int64_t> w_eq;
  bool variable = false;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
  std::optional<std::string> path;
};

// Pieces join through shared aliases: a name used by two pieces must hold the same node in both.
// The name is also the lookup key for case_named, so renaming a case means updating the tests that
// ask for it.
struct Case {
  std::string name;
  std::vector<NodeSpec> nodes;
  std::vector<PieceSpec> pieces;
};

using Assignment = std::map<std::string, std::string>;

// The expected side of every comparison. Fixture applies each write and delete here as well as to
// the engine, and rows() then answers a case by trying every record, without indexes or planning.
struct Model {
  std::map<NodeId, NodeM> nodes;
  std::map<EdgeId, EdgeM> edges;

  // An edge needs both endpoints alive, so removing a node from the map hides its edges even
  // though they stay in the edge map. valid_to is exclusive: an edge ending exactly at kAt is
  // already gone, while one starting at kAt is visible.
  bool edge_visible(const EdgeM& e) const {
    return nodes.count(e.from) && nodes.count(e.to) && e.valid_from <= kAt && kAt < e.valid_to;
  }
  static bool node_fits(const NodeSpec& s, const NodeM& n) {
    if (s.person && *s.person != n.person) return false;
    if (s.n_below && !(n.n < *s.n_below)) return false;
    return true;
  }
  // Labels are alternatives, and an empty list accepts any label. The weight bound is inclusive,
  // so an edge of weight 0.5 passes a minimum of 0.5.
  static bool edge_fits(const PieceSpec& p, const EdgeM& e) {
    if (!p.labels.empty() && std::find(p.labels.begin(), p.labels.end(), e.label) == p.labels.end()) return false;
    if (p.min_weight && !(e.weight >= *p.min_weight)) return false;
    if (p.w_eq && e.w != *p.w_eq) return false;
    return true;
  }
  // (from side, to side) of every orientation of `e` the direction allows.
  static std::vector<std::pair<NodeId, NodeId>> orientations(EdgeDirection d, const EdgeM& e) {
    if (d == EdgeDirection::Outgoing) return {{e.from, e.to}};
    if (d == EdgeDirection::Incoming) return {{e.to, e.from}};
    // A self loop reads the same both ways, so it must be returned once. Listing two orientations
    // would double its rows under Both.
    if (e.from == e.to) return {{e.from, e.to}};
    return {{e.from, e.to}, {e.to, e.from}};
  }

  // Binds `alias` to `id` in `a`: false when it holds another node or the
  // node misses the alias's pattern.
  bool bind_node(const Case& c, Assignment& a, const std::string& alias, NodeId id) const {
    const std::string v = std::to_string(id);
    auto it = a.find(alias);
    // This is what makes a repeated alias a join. For a piece from a to a over an edge 3 -> 4, a
    // is first set to 3 and the second call compares 4 with 3 and rejects the edge. The node spec
    // was already checked when the alias was first bound.
    if (it != a.end()) return it->second == v;
    for (const NodeSpec& s : c.nodes) {
      // at() cannot miss, because callers pass endpoints of visible edges or nodes taken from the
      // map itself.
      if (s.alias == alias && !node_fits(s, nodes.at(id))) return false;
    }
    a[alias] = v;
    return true;
  }

  // Joins the pieces left to right, replacing the row set after each one. Duplicates are kept,
  // since parallel edges must give separate rows. Edges are not kept distinct between pieces: on
  // the first batch, "chain back to the start" gives three rows, 1-7-1, 7-1-7, and node 3 with its
  // loop serving as both e1 and e2.
  std::vector<Assignment> rows(const Case& c) const {
    // The join starts from one empty row, not from none; with an empty list the first piece would
    // have nothing to extend and every case would come out empty.
    std::vector<Assignment> rows{Assignment{}};
    uint64_t hidden = 0;
    for (const PieceSpec& p : c.pieces) {
      const bool named = p.variable ? (p.path || p.alias) : p.alias.has_value();
      // Unnamed pieces get the keys #0, #1 and so on. The counter moves only for them, which keeps
      // the numbers in step with the hidden slot indexes printed by run_pattern.
      const std::string hidden_key = named ? "" : fmt::format("#{}", hidden++);
      std::vector<Assignment> next;
      for (const Assignment& row : rows) {
        if (!p.variable) {
          for (const auto& [id, e] : edges) {
            if (!edge_visible(e) || !edge_fits(p, e)) continue;
            for (auto [f, t] : orientations(p.dir, e)) {
              // Each candidate binds into its own copy, so a half-finished binding, with from set
              // and to rejected, is dropped without touching the row.
              Assignment a = row;
              if (!bind_node(c, a, p.from, f) || !bind_node(c, a, p.to, t)) continue;
              a[p.alias ? *p.alias : hidden_key] = std::to_string(id);
              next.push_back(std::move(a));
            }
          }
          continue;
        }
        // Trails from every node (or the bound from node), by an explicit stack.
        for (const auto& [start, sn] : nodes) {
          // A trail in progress: the visited nodes and the edges between them, so ns is always one
          // longer than es.
          struct Partial {
            std::vector<NodeId> ns;
            std::vector<EdgeId> es;
          };
          std::vector<Partial> stack{{{start}, {}}};
          while (!stack.empty()) {
            Partial cur = std::move(stack.back());
            stack.pop_back();
            // A trail long enough to count is emitted here and may still be extended below. With
            // min_hops 0 the bare start is emitted first, as text like "5|" with no edges, and
            // both ends then bind to that one node.
            if (cur.es.size() >= p.min_hops) {
              Assignment a = row;
              // The start is not filtered before the search; a wrong or conflicting start is
              // rejected here. That costs extra work but leaves all node checks in bind_node.
              if (bind_node(c, a, p.from, cur.ns.front()) && bind_node(c, a, p.to, cur.ns.back())) {
                std::string text = fmt::format("{}|{}", fmt::join(cur.ns, ","), fmt::join(cur.es, ","));
                if (p.path) a[*p.path] = text;
                // A zero-hop trail has no edge to give the alias, so the key is left out of the
                // row.
                if (p.alias && !cur.es.empty()) a[*p.alias] = std::to_string(cur.es.front());
                if (!named) a[hidden_key] = text;
                next.push_back(std::move(a));
              }
            }
            if (cur.es.size() >= p.max_hops) continue;
            for (const auto& [id, e] : edges) {
              if (!edge_visible(e) || !edge_fits(p, e)) continue;
              // Edges may not repeat within one trail, but nodes may. This allows 1 -> 7 -> 1 and
              // lets a self loop be walked once.
              if (std::find(cur.es.begin(), cur.es.end(), id) != cur.es.end()) continue;
              for (auto [f, t] : orientations(p.dir, e)) {
                if (f != cur.ns.back()) continue;
                Partial n = cur;
                n.ns.push_back(t);
                n.es.push_back(id);
                stack.push_back(std::move(n));
              }
            }
          }
        }
      }
      rows = std::move(next);
    }
    return rows;
  }
};

// Gives rows a canonical text so two results compare as sorted vectors. Map order fixes the order
// inside a row, as in "a=1 b=2 e=7", and sorting without removing duplicates makes the comparison
// one of multisets.
std::vector<std::string> row_texts(const std::vector<Assignment>& rows) {
  std::vector<std::string> out;
  for (const Assignment& a : rows) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : a) parts.push_back(k + "=" + v);
    out.push_back(fmt::format("{}", fmt::join(parts, " ")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Translates a case into the engine's request. It must mean the same as node_fits and edge_fits: a
// new field in either spec needs both a check in the model and a filter here, or the two sides
// answer different questions.
GraphRowQuery request(const Case& c, bool allow_full_scan) {
  GraphRowQuery q;
  for (const NodeSpec& s : c.nodes) {
    GraphNodePattern n;
    n.alias = s.alias;
    if (s.person) n.label_filter = NodeLabelFilter{{*s.person ? "P" : "C"}, NodeLabelFilterMode::All};
    // The upper bound is exclusive to match the model's n < value.
    if (s.n_below) n.filter = filter_builders::range("n", std::nullopt, filter_builders::exc(*s.n_below));
    q.nodes.push_back(std::move(n));
  }
  for (const PieceSpec& p : c.pieces) {
    std::vector<EdgeFilter> parts;
    if (p.min_weight) parts.push_back(filter_builders::weight(*p.min_weight, std::nullopt));
    if (p.w_eq) parts.push_back(filter_builders::eq("w", *p.w_eq));
    std::optional<EdgeFilter> filter;
    // A single condition is passed bare and two are wrapped in And; with none, the filter stays
    // unset.
    if (parts.size() == 1) filter = parts[0];
    if (parts.size() > 1) filter = filter_builders::op(FilterKind::And, parts);
    if (p.variable) {
      GraphVariableLengthPattern v;
      v.path_alias = p.path;
      v.edge_alias = p.alias;
      v.from_alias = p.from;
      v.to_alias = p.to;
      v.direction = p.dir;
      v.label_filter = p.labels;
      v.filter = filter;
      v.min_hops = p.min_hops;
      v.max_hops = p.max_hops;
      q.pieces.emplace_back(std::move(v));
    } else {
      GraphEdgePattern e;
      e.alias = p.alias;
      e.from_alias = p.from;
      e.to_alias = p.to;
      e.direction = p.dir;
      e.label_filter = p.labels;
      e.filter = filter;
      q.pieces.emplace_back(std::move(e));
    }
  }
  q.options.allow_full_scan = allow_full_scan;
  return q;
}

// Prints a bound slot in the same form as Model::rows: a bare id for nodes and edges, and
// "nodes|edges" with commas for paths. Changing the format on one side makes all path comparisons
// fail.
std::string slot_text(const GraphBindingRow& row, SlotRef s) {
  switch (s.kind) {
    case GraphBindingKind::Node: return std::to_string(row.node_slots[s.index].value.id);
    case GraphBindingKind::Edge: return std::to_string(row.edge_slots[s.index].value.id);
    case GraphBindingKind::Path: {
      const RowPathValue& p = row.path_slots[s.index].value;
      return fmt::format("{}|{}", fmt::join(p.node_ids, ","), fmt::join(p.edge_ids, ","));
    }
    case GraphBindingKind::Hidden: {
      const HiddenOccurrenceValue& v = row.hidden_slots[s.index].value;
      // A hidden slot holds either an edge or a path occurrence, depending on the kind of unnamed
      // piece. std::get throws if it holds anything else.
      if (const auto* e = std::get_if<EdgeOccurrence>(&v)) return std::to_string(e->edge_id);
      const auto& p = std::get<PathOccurrence>(v);
      return fmt::format("{}|{}", fmt::join(p.node_ids, ","), fmt::join(p.edge_ids, ","));
    }
    // No model value is ever "?", so an unexpected slot kind shows up as a row mismatch.
    default: return "?";
  }
}

// Settings for one run. The defaults let the run choose its sources and allow full scans, with
// caps that the table's cases fit. The caps and the hop text also appear literally in expected
// notes, so changing the cap defaults means changing those strings.
struct RunOptions {
  std::optional<EdgeCandidateSourceKind> forced;
  bool allow_full_scan = true;
  uint64_t max_frontier = 65536;
  uint64_t max_intermediate_bindings = 65536;
  uint64_t max_paths_per_start = 4096;
  // Every edge step and path reads these ids instead (ExplicitIds).
  std::optional<std::vector<EdgeId>> explicit_ids;
  bool anchored = false;
  std::optional<std::string> node_anchor;  // the first segment starts at this alias
  // The run plans every node anchor query and edge source itself instead of
  // taking those the anchor planning made.
  bool replan = false;
  GraphRowRunCounters* counters = nullptr;  // filled when given
};

// The pieces run in their lowered order from one empty row.
Result<std::vector<std::string>> run_pattern(const ReadView& view, const Case& c, const RunOptions& ro,
                                             GraphRowPlanNotes* notes = nullptr) {
  // Takes the request through normalize, resolve, plan and run, adjusting the result between
  // stages as RunOptions asks. A failure at any stage returns its error, and some tests compare
  // that message exactly.
  GraphRowQuery req = request(c, ro.allow_full_scan);
  req.options.max_frontier = ro.max_frontier;
  req.options.max_intermediate_bindings = ro.max_intermediate_bindings;
  req.options.max_paths_per_start = ro.max_paths_per_start;
  const NormalizedGraphRowQuery nq = VS_TRY(normalize_graph_row_query(req));
  ResolvedGraphRowQuery resolved = VS_TRY(resolve_graph_row_query(view, nq));
  if (ro.explicit_ids) {
    // The ids go into the resolved query before planning, so the anchor plan is built from the
    // same query that the run executes.
    for (ResolvedEdgePattern& e : resolved.edges) e.edge_ids = *ro.explicit_ids;
    for (GraphRowRuntimePiece& piece : resolved.pieces) {
      if (auto* v = std::get_if<VariableLengthPathRuntime>(&piece.v)) v->edge_ids = *ro.explicit_ids;
    }
  }
  // The anchor plan binds a node first where one anchors a segment;
  // without anchors every segment starts from one empty row.
  GraphRowPhysicalPlan plan = VS_TRY(plan_graph_row_anchor(view, nq.options, kAt, resolved, false));
  // The default throws away the planned drivers, so the pieces themselves have to find their first
  // rows.
  if (!ro.anchored) {
    for (GraphRowRequiredSegment& segment : plan.required_segments) {
      segment.driver = GraphRowInitialDriver::empty_row("test");
    }
  }
  // This comes after the reset above, which would otherwise overwrite the chosen driver. It lets a
  // test bind one node first while the other segments still start from an empty row.
  if (ro.node_anchor && !plan.required_segments.empty()) {
    const uint64_t index = resolved.node_index.at(*ro.node_anchor);
    plan.required_segments[0].driver =
        GraphRowInitialDriver{GraphRowInitialDriver::Tag::NodeAnchor, {}, index, *ro.node_anchor};
  }
  if (ro.replan) {
    plan.node_plans.clear();
    plan.unbound_edge_sources.clear();
  }
  // Every run needs somewhere to count, so a local takes over when the caller passes no counters.
  GraphRowRunCounters own_counters;
  GraphRowRunCounters& counters = ro.counters != nullptr ? *ro.counters : own_counters;
  std::vector<IndexHealthReport> followups;
  GraphRowRunContext cx;
  // The context holds pointers to the view, query, counters and record, all of which must outlive
  // the run below.
  cx.view = &view;
  cx.query = &nq;
  cx.at_epoch = kAt;
  cx.index_followups = &followups;
  cx.counters = &counters;
  GraphRowRunRecord record;
  if (notes != nullptr) cx.record = &record;
  cx.forced_edge_source = ro.forced;
  const std::vector<GraphBindingRow> rows = VS_TRY(run_graph_row_plan(cx, resolved, plan, std::nullopt, false));
  // Reached only by a successful run, so after an error the caller's notes are unchanged.
  if (notes != nullptr) append_run_record(*notes, record);
  std::vector<std::string> out;
  for (const GraphBindingRow& row : rows) {
    std::vector<std::string> parts;
    for (const auto& [alias, slot] : nq.schema.alias_slots) parts.push_back(alias + "=" + slot_text(row, slot));
    // Unnamed pieces have no alias in the schema, so their slots are added by index under the
    // model's # keys.
    for (uint64_t h = 0; h < row.hidden_slots.size(); ++h) {
      parts.push_back(fmt::format("#{}={}", h, slot_text(row, SlotRef{h, GraphBindingKind::Hidden})));
    }
    // Sorting whole "key=value" texts gives the same order as the model's map for the aliases used
    // here: # keys first, then a, b, c, e or e1 and e2, then p.
    std::sort(parts.begin(), parts.end());
    out.push_back(fmt::format("{}", fmt::join(parts, " ")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

PieceSpec edge(std::optional<std::string> alias, std::string from, std::string to, EdgeDirection d,
               std::vector<std::string> labels = {}) {
  PieceSpec p;
  p.alias = std::move(alias);
  p.from = std::move(from);
  p.to = std::move(to);
  p.dir = d;
  p.labels = std::move(labels);
  return p;
}
// Builds on edge() with no edge alias, so the piece is named by its path alias alone. Passing
// nullopt makes it an unnamed piece that is compared through its hidden slot.
PieceSpec path(std::optional<std::string> path_alias, std::string from, std::string to, EdgeDirection d,
               uint8_t lo, uint8_t hi, std::vector<std::string> labels = {}) {
  PieceSpec p = edge(std::nullopt, std::move(from), std::move(to), d, std::move(labels));
  p.variable = true;
  p.path = std::move(path_alias);
  p.min_hops = lo;
  p.max_hops = hi;
  return p;
}
PieceSpec with_weight(PieceSpec p, float w) {
  p.min_weight = w;
  return p;
}
PieceSpec with_w(PieceSpec p, int64_t w) {
  p.w_eq = w;
  return p;
}

using D = EdgeDirection;

// The table shared by all tests in this file. Cases must also run over the mutated data, so they
// refer to nodes by label and property and never by id.
std::vector<Case> cases() {
  const NodeSpec a{"a"}, b{"b"}, c{"c"};
  // With n equal to the node's position, b_small admits nodes 1 to 4.
  const NodeSpec a_person{"a", true}, b_company{"b", false}, b_small{"b", std::nullopt, 5};
  std::vector<Case> out;
  out.push_back({"outgoing KNOWS", {a_person, b}, {edge("e", "a", "b", D::Outgoing, {"KNOWS"})}});
  out.push_back({"both, any label", {a, b}, {edge("e", "a", "b", D::Both)}});
  out.push_back({"incoming, label alternatives", {a, b_company}, {edge("e", "a", "b", D::Incoming, {"KNOWS", "WORKS"})}});
  out.push_back({"weight filter, small far node", {a, b_small}, {with_weight(edge("e", "a", "b", D::Outgoing), 0.5f)}});
  out.push_back({"property filter, both", {a, b}, {with_w(edge("e", "a", "b", D::Both, {"KNOWS", "WORKS"}), 2)}});
  out.push_back({"self loop alias", {a}, {edge("e", "a", "a", D::Outgoing)}});
  // Gives the same rows as the outgoing case before it, the loops on 3 and 5 in the first batch,
  // because a loop has one orientation.
  out.push_back({"self loop alias, both", {a}, {edge("e", "a", "a", D::Both)}});
  out.push_back({"anonymous edge", {a_person, b}, {edge(std::nullopt, "a", "b", D::Outgoing, {"WORKS"})}});
  out.push_back({"chain", {a_person, b, c},
                 {edge("e1", "a", "b", D::Outgoing, {"KNOWS"}), with_weight(edge("e2", "b", "c", D::Both), 0.3f)}});
  out.push_back({"chain back to the start", {a, b},
                 {edge("e1", "a", "b", D::Outgoing, {"KNOWS"}), edge("e2", "b", "a", D::Outgoing)}});
  out.push_back({"unknown label", {a, b}, {edge("e", "a", "b", D::Outgoing, {"NOPE"})}});
  out.push_back({"path 0..2", {a_person, b}, {path("p", "a", "b", D::Outgoing, 0, 2)}});
  out.push_back({"path 1..3 both KNOWS", {a_person, b}, {path("p", "a", "b", D::Both, 1, 3, {"KNOWS"})}});
  out.push_back({"path 2..3 incoming filtered, company end", {a, b_company},
                 {with_weight(path("p", "a", "b", D::Incoming, 2, 3), 0.3f)}});
  out.push_back({"path with a property filter", {a, b}, {with_w(path("p", "a", "b", D::Outgoing, 1, 3), 1)}});
  // The builder leaves the edge alias empty, so the lambda fills it in afterwards. With exactly
  // one hop, the path and the edge alias describe the same edge.
  out.push_back({"one-hop path with edge alias", {a, b_small},
                 [] {
                   PieceSpec p = path("p", "a", "b", D::Both, 1, 1);
                   p.alias = "e";
                   return std::vector<PieceSpec>{p};
                 }()});
  out.push_back({"anonymous path cycles", {a_person}, {path(std::nullopt, "a", "a", D::Outgoing, 1, 3)}});
  out.push_back({"edge then path from its end", {a_person, b, c},
                 {edge("e", "a", "b", D::Outgoing, {"KNOWS"}), path("p", "b", "c", D::Outgoing, 0, 2, {"WORKS", "KNOWS"})}});
  out.push_back({"path then edge back", {a_person, b},
                 {path("p", "a", "b", D::Outgoing, 1, 2, {"KNOWS"}), edge("e", "b", "a", D::Both)}});
  // a fits every node while b fits node 1 alone, so the far end is much the cheaper side to start
  // from.
  out.push_back({"path to a small node, reversed start", {{"a", std::nullopt, 100}, {"b", true, 3}},
                 {path("p", "a", "b", D::Outgoing, 1, 2)}});
  // No edge matches the label, so just the zero-hop trails remain: one row per person, with a and
  // b the same node.
  out.push_back({"path 0..2 over an unknown label", {a_person, b}, {path("p", "a", "b", D::Both, 0, 2, {"NOPE"})}});
  // The edge has already bound both ends when the path runs, so a trail counts only if it leads
  // from that a to that b.
  out.push_back({"path between bound ends", {a_person, b},
                 {edge("e", "a", "b", D::Outgoing, {"KNOWS"}), path("p", "a", "b", D::Both, 1, 3)}});
  out.push_back({"incoming path from a bound end", {a_person, b, c},
                 {edge("e", "a", "b", D::Both, {"WORKS"}), path("p", "b", "c", D::Incoming, 1, 2, {"KNOWS"})}});
  return out;
}

// Nodes 1..12 (odd P, even C, n = position); edges with self loops,
// parallel edges, both labels, weights and the property w, one expired
// and one not yet valid.
struct Fixture {
  // Declared before the engine handle so that it is destroyed after it, as members are destroyed
  // in reverse order.
  TempDir dir;
  EngineHandle db;
  Model model;
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> written;  // every edge id written, deleted ones too

  Fixture() { db = open_unattended_engine(dir.path()); }

  NodeId add_node(int i) {
    NodeInput n;
    n.labels.push_back(i % 2 ? "P" : "C");
    n.key = "k" + std::to_string(i);
    n.props.emplace("n", PropValue::int64(i));
    NodeId id = upsert_node(*db, std::move(n)).value();
    model.nodes[id] = NodeM{i % 2 == 1, i};
    return id;
  }
  // The same values go to the engine and the model, keyed by the id the engine returned. An absent
  // end time becomes the largest int64 in the model. The label is copied rather than moved because
  // the model entry still needs it.
  EdgeId add_edge(NodeId from, NodeId to, std::string label, float weight, int64_t w, int64_t vf = 0,
                  std::optional<int64_t> vt = std::nullopt) {
    EdgeInput e;
    e.from_id = from;
    e.to_id = to;
    e.label = label;
    e.weight = weight;
    e.valid_from = vf;
    e.valid_to = vt;
    e.props.emplace("w", PropValue::int64(w));
    EdgeId id = upsert_edge(*db, std::move(e)).value();
    written.push_back(id);
    model.edges[id] = EdgeM{from, to, label, weight, w, vf, vt.value_or(std::numeric_limits<int64_t>::max())};
    return id;
  }
  void first_batch() {
    for (int i = 1; i <= 12; ++i) node_ids.push_back(add_node(i));
    // Positions are 1-based, so n(1) reads node_ids[0].
    auto n = [&](int i) { return node_ids[i - 1]; };
    for (int i = 1; i <= 12; ++i) {
      // A ring: i % 12 + 1 leads 12 back to 1. Weights run from 0 to 0.9, falling to 0 at i = 10,
      // and w cycles through 0, 1 and 2.
      add_edge(n(i), n(i % 12 + 1), "KNOWS", 0.1f * (i % 10), i % 3);
      // For multiples of 3 this lands on the ring's next node, so each WORKS edge runs beside a
      // KNOWS edge. For i = 9, 45 % 12 + 1 is 10, the same target as the ring edge 9 -> 10.
      if (i % 3 == 0) add_edge(n(i), n((i * 5) % 12 + 1), "WORKS", 0.25f * (i % 4), i % 2);
    }
    add_edge(n(3), n(3), "KNOWS", 0.9f, 2);   // self loop
    add_edge(n(5), n(5), "WORKS", 0.4f, 1);   // self loop
    add_edge(n(2), n(3), "WORKS", 0.6f, 2);   // beside a KNOWS 2 -> 3
    add_edge(n(7), n(1), "KNOWS", 0.8f, 1);
    add_edge(n(1), n(7), "KNOWS", 0.7f, 1);
    add_edge(n(4), n(9), "KNOWS", 0.5f, 0, 0, kAt / 2);  // expired at kAt
    add_edge(n(9), n(4), "KNOWS", 0.5f, 0, kAt * 2);     // not yet valid
  }
  // Needs first_batch to have filled node_ids. It returns void because the ASSERT macros require
  // that, and a failed assertion leaves just this function, not the test.
  void mutate() {
    auto n = [&](int i) { return node_ids[i - 1]; };
    // Delete a few edges, update some, delete a node, add parallel ones.
    std::vector<EdgeId> ids;
    // The ids are copied first because the loop below erases from the map it would otherwise be
    // walking.
    for (const auto& [id, e] : model.edges) ids.push_back(id);
    // Takes every fifth edge in id order: positions 0, 5, 10, 15 and 20 of the 23 written by the
    // first batch.
    for (size_t i = 0; i < ids.size(); i += 5) {
      ASSERT_TRUE(delete_edge(*db, ids[i]));
      model.edges.erase(ids[i]);
    }
    ASSERT_TRUE(delete_node(*db, n(6)));
    // The node's edges are left in the model on purpose, as edge_visible drops any edge with a
    // missing endpoint.
    model.nodes.erase(n(6));
    add_edge(n(8), n(9), "KNOWS", 0.95f, 2);
    add_edge(n(8), n(9), "KNOWS", 0.15f, 1);
    add_edge(n(11), n(1), "WORKS", 0.55f, 2);
    add_edge(n(1), n(1), "KNOWS", 0.35f, 1);
    add_edge(n(10), n(12), "WORKS", 0.3f, 2);
  }
  void flush() { ASSERT_TRUE(flush_database(*db)); }
  void reopen() {
    ASSERT_TRUE(close_database(*db, false));
    // The old handle is dropped before the new engine opens. With a single assignment the right
    // side would run first, and two handles would exist for one directory.
    db = EngineHandle();
    db = open_unattended_engine(dir.path());
  }
};

// The empty entry leaves the choice to the run; the others force one source kind. Rows must not
// depend on which is used.
const std::vector<std::optional<EdgeCandidateSourceKind>> kSources = {
    std::nullopt, EdgeCandidateSourceKind::EndpointAdjacency, EdgeCandidateSourceKind::EdgeCandidateSource,
    EdgeCandidateSourceKind::DelegatedEdgeQuery};

// Runs each case thirteen times against one read view: eight for four sources with and without
// anchors, one with explicit ids, and four comparing handed-over plans with replanned ones. The
// guard ends on return, before the caller changes the storage state.
void check_all(Fixture& fx, const std::string& state) {
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  for (const Case& c : cases()) {
    const std::vector<std::string> want = row_texts(fx.model.rows(c));
    for (const auto& forced : kSources) {
      for (bool anchored : {false, true}) {
        RunOptions ro;
        ro.forced = forced;
        ro.anchored = anchored;
        Result<std::vector<std::string>> got = run_pattern(view, c, ro);
        ASSERT_TRUE(got.has_value()) << state << " / " << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, want) << state << " / " << c.name << " / source "
                              << (forced ? edge_candidate_source_kind_name(*forced) : "chosen")
                              << (anchored ? " / anchored" : "");
      }
    }
    RunOptions ro;
    // The list includes deleted, expired and non-matching edges, so the rows come out right only
    // if the run still applies visibility, labels and filters to ids it is given.
    ro.explicit_ids = fx.written;
    Result<std::vector<std::string>> got = run_pattern(view, c, ro);
    ASSERT_TRUE(got.has_value()) << state << " / " << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << state << " / " << c.name << " / explicit ids";
    // The node queries and edge sources the anchor planning hands to the run
    // read as the run's own would: same rows, same notes, same peaks.
    for (bool anchored : {false, true}) {
      GraphRowPlanNotes handed, replanned;
      GraphRowRunCounters handed_counters, replanned_counters;
      RunOptions a;
      a.anchored = anchored;
      a.counters = &handed_counters;
      RunOptions b = a;
      b.replan = true;
      // b was copied from a and still points at a's counters. Without this line both runs would
      // share one struct and the peak comparison would prove nothing.
      b.counters = &replanned_counters;
      Result<std::vector<std::string>> first = run_pattern(view, c, a, &handed);
      Result<std::vector<std::string>> second = run_pattern(view, c, b, &replanned);
      ASSERT_TRUE(first.has_value() && second.has_value()) << state << " / " << c.name;
      EXPECT_EQ(*first, *second) << state << " / " << c.name;
      EXPECT_EQ(handed.entries, replanned.entries) << state << " / " << c.name;
      EXPECT_EQ(handed_counters.frontier_peak, replanned_counters.frontier_peak) << state << " / " << c.name;
      EXPECT_EQ(handed_counters.intermediate_bindings_peak, replanned_counters.intermediate_bindings_peak)
          << state << " / " << c.name;
    }
  }
}

// Each step builds on the storage left by the one before, so the order is part of the test. The
// rows are recomputed from the model in each state.
TEST(GraphRowPatterns, RowsEqualTheBruteForceJoinInEveryStorageState) {
  Fixture fx;
  fx.first_batch();
  check_all(fx, "memtable");
  fx.flush();
  check_all(fx, "segment");
  fx.mutate();
  check_all(fx, "segment under memtable updates");
  fx.flush();
  check_all(fx, "two segments");
  fx.reopen();
  check_all(fx, "reopened");
}

}  // namespace graph_row_pattern_test
}  // namespace velstrand::query

namespace velstrand::query {
namespace graph_row_pattern_test {

// Returns a reference into the given vector, so the caller must keep that vector alive; a
// temporary cases() would dangle. An unknown name records a failure and returns the first case,
// which needs a non-empty table.
const Case& case_named(const std::vector<Case>& all, std::string_view name) {
  for (const Case& c : all) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no case " << name;
  return all.front();
}

// The smallest cap that lets the case run, the run at it equal to the
// brute-force rows, and the error one below it.
template <typename Set>
void expect_cap_edge(const ReadView& view, const Case& c, const std::vector<std::string>& want, std::string_view cap,
                     std::string_view suffix, Set set) {
  // Raises the cap from 0 one step at a time and checks the message at each refusal. The first
  // success at n therefore also shows that n - 1 was refused with the exact text.
  uint64_t n = 0;
  for (;; ++n) {
    // Bounds the search, so a run that fails for a reason unrelated to the cap cannot loop
    // forever.
    ASSERT_LT(n, 10000u) << c.name;
    RunOptions ro;
    set(ro, n);
    Result<std::vector<std::string>> got = run_pattern(view, c, ro);
    if (!got) {
      EXPECT_EQ(got.error().message(), fmt::format("graph row {} exceeded configured cap {}{}", cap, n, suffix))
          << c.name;
      continue;
    }
    EXPECT_EQ(*got, want) << c.name << " " << cap << " " << n;
    break;
  }
  // Cap 0 must have been refused at least once, or no error message was checked at all.
  EXPECT_GT(n, 0u) << c.name << " " << cap;
}

TEST(GraphRowPatterns, CapsPassAtTheirValueAndFailOneBelow) {
  Fixture fx;
  fx.first_batch();
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  const std::vector<Case> all = cases();
  struct CapCase {
    const char* name;
    const char* suffix;  // the cap context of a variable-length piece
  };
  for (const CapCase& cc : {CapCase{"outgoing KNOWS", ""}, CapCase{"chain", ""},
                            CapCase{"path 0..2", "; path=p; piece_index=0"},
                            CapCase{"path 1..3 both KNOWS", "; path=p; piece_index=0"},
                            CapCase{"anonymous path cycles", "; path=variable_length_piece_0; piece_index=0"}}) {
    const Case& c = case_named(all, cc.name);
    const std::vector<Assignment> model_rows = fx.model.rows(c);
    const std::vector<std::string> want = row_texts(model_rows);
    // A case without rows might never reach a cap, and the search would then show nothing.
    ASSERT_FALSE(want.empty()) << cc.name;
    expect_cap_edge(view, c, want, "max_intermediate_bindings", cc.suffix,
                    [](RunOptions& ro, uint64_t n) { ro.max_intermediate_bindings = n; });
    expect_cap_edge(view, c, want, "max_frontier", cc.suffix, [](RunOptions& ro, uint64_t n) { ro.max_frontier = n; });
    if (c.pieces[0].variable && c.pieces[0].from != c.pieces[0].to) {
      // The most paths one row holds from one first node. (With one alias
      // at both ends, paths that end elsewhere count as well before the
      // binding drops them.)
      std::map<std::string, uint64_t> per_first;
      for (const Assignment& a : model_rows) {
        const std::string& text = c.pieces[0].path ? a.at(*c.pieces[0].path) : a.at("#0");
        // Cuts the text at the first comma or bar to get the starting node: both "3,4|17" and the
        // zero-hop "3|" give "3".
        ++per_first[text.substr(0, text.find_first_of(",|"))];
      }
      // In "path 0..2" the most is 8, from node 3: itself, three single hops (two edges to 4 and
      // the loop), two trails on to 5, and two that take the loop before going to 4. A cap of 8
      // must pass and 7 must fail.
      uint64_t most = 0;
      for (const auto& [first, count] : per_first) most = std::max(most, count);
      RunOptions at;
      at.max_paths_per_start = most;
      EXPECT_EQ(run_pattern(view, c, at).value_or(std::vector<std::string>{"error"}), want) << cc.name;
      RunOptions below;
      below.max_paths_per_start = most - 1;
      EXPECT_EQ([&] { auto r = run_pattern(view, c, below); return r ? std::string("ok") : r.error().message(); }(),
                fmt::format("graph row max_paths_per_start exceeded configured cap {}{}", most - 1, cc.suffix));
    }
  }
}

TEST(GraphRowPatterns, AnchorsAndStartSides) {
  Fixture fx;
  fx.first_batch();
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  const NodeSpec a{"a"}, b{"b"};
  RunOptions closed;
  closed.allow_full_scan = false;
  // Nothing anchors either end, and no full scan: both kinds refuse.
  const Case open_path{"open path", {a, b}, {path("p", "a", "b", D::Outgoing, 1, 2)}};
  EXPECT_EQ([&] { auto r = run_pattern(view, open_path, closed); return r ? std::string("ok") : r.error().message(); }(),
            "graph row variable-length pattern requires an anchor or allow_full_scan=true");
  const Case open_edge{"open edge", {a, b}, {edge("e", "a", "b", D::Outgoing)}};
  EXPECT_EQ([&] { auto r = run_pattern(view, open_edge, closed); return r ? std::string("ok") : r.error().message(); }(),
            "graph row required edge pattern requires an anchor or allow_full_scan=true");
  // A label anchors the edge; a constrained end anchors the path.
  const Case labelled{"labelled edge", {a, b}, {edge("e", "a", "b", D::Outgoing, {"WORKS"})}};
  EXPECT_EQ([&] { auto r = run_pattern(view, labelled, closed); return r ? *r : std::vector<std::string>{r.error().message()}; }(), row_texts(fx.model.rows(labelled)));
  // b fits the persons below 4, nodes 1 and 3, which is enough of an anchor even without a full
  // scan.
  const Case anchored{"anchored path", {a, {"b", true, 4}}, {path("p", "a", "b", D::Outgoing, 1, 3)}};
  EXPECT_EQ([&] { auto r = run_pattern(view, anchored, closed); return r ? *r : std::vector<std::string>{r.error().message()}; }(), row_texts(fx.model.rows(anchored)));
  // The from side, a full scan of every node, passes max_frontier; the
  // small to side serves the search (reversed) and the answer is whole.
  RunOptions narrow;
  // Ten is less than the fixture's twelve nodes, so a holds too many to start from, while b below
  // fits node 1 alone.
  narrow.max_frontier = 10;
  const Case reversed{"reversed", {a, {"b", true, 2}}, {path("p", "a", "b", D::Both, 1, 2, {"KNOWS"})}};
  EXPECT_EQ([&] { auto r = run_pattern(view, reversed, narrow); return r ? *r : std::vector<std::string>{r.error().message()}; }(), row_texts(fx.model.rows(reversed)));
}

TEST(GraphRowPatterns, ExistsModeStopsAtTheFirstRow) {
  Fixture fx;
  fx.first_batch();
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  // Calls the stages directly because run_pattern always asks for all rows; the final true is what
  // requests existence. The plan keeps its own drivers here. A case without matches, such as
  // "unknown label", must still give zero rows.
  for (const Case& c : cases()) {
    GraphRowQuery req = request(c, true);
    const NormalizedGraphRowQuery nq = normalize_graph_row_query(req).value();
    const ResolvedGraphRowQuery resolved = resolve_graph_row_query(view, nq).value();
    const GraphRowPhysicalPlan plan = plan_graph_row_anchor(view, nq.options, kAt, resolved, false).value();
    GraphRowRunCounters counters;
    std::vector<IndexHealthReport> followups;
    // Initialised by position, so the values must follow the order in which the context declares
    // its fields.
    GraphRowRunContext cx{&view, &nq, kAt, std::nullopt, &followups, &counters, nullptr, std::nullopt};
    const std::vector<GraphBindingRow> rows = run_graph_row_plan(cx, resolved, plan, std::nullopt, true).value();
    EXPECT_EQ(rows.size(), std::min<size_t>(1, fx.model.rows(c).size())) << c.name;
  }
}

// True when a single entry of the given kind contains all the parts, in any order. Parts spread
// over several entries do not count, so one call can tie a choice to its edge.
bool has_entry(const GraphRowPlanNotes& notes, std::string_view kind, std::vector<std::string_view> parts) {
  for (const PlanDetailNode& e : notes.entries) {
    if (e.kind != kind) continue;
    bool all = true;
    for (std::string_view p : parts) all = all && e.detail.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST(GraphRowPatterns, SourceReadsAreNoted) {
  Fixture fx;
  fx.first_batch();
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  // Kept in a local because case_named returns a reference into it.
  const std::vector<Case> all = cases();
  GraphRowPlanNotes notes;
  ASSERT_TRUE(run_pattern(view, case_named(all, "chain"), RunOptions{}, &notes));
  // The first step binds nothing yet: the step alone is queried.
  EXPECT_TRUE(has_entry(notes, "GraphRowSourceRead",
                        {"edge=alias:e1; choice=DelegatedEdgeQuery", "planned_driver=EndpointAdjacency",
                         "materialized_source=DelegatedEdgeQuery{buckets=unbound; label_branches=1"}));
  // The second is filtered and its rows bind b at either end.
  EXPECT_TRUE(has_entry(notes, "GraphRowSourceRead",
                        {"edge=alias:e2; choice=DelegatedEdgeQuery", "buckets=both; label_branches=1"}));

  GraphRowPlanNotes adjacency;
  RunOptions ro;
  ro.forced = EdgeCandidateSourceKind::EndpointAdjacency;
  ASSERT_TRUE(run_pattern(view, case_named(all, "chain back to the start"), ro, &adjacency));
  EXPECT_TRUE(has_entry(adjacency, "GraphRowSourceRead",
                        {"edge=alias:e2; choice=EndpointAdjacency", "materialized_source=EndpointAdjacency; "
                                                               "fallback_source=none; skipped_due_to_empty_frontier=false"}));

  GraphRowPlanNotes empty;
  const NodeSpec a{"a"}, b{"b"}, c{"c"};
  // The label matches no edge, so e1 leaves zero rows for the pieces after it. They must be
  // skipped yet still noted, which is what the three checks below look for. piece_index counts
  // from 0, so the path in third place is 2.
  const Case nothing{"nothing first", {a, b, c},
                     {edge("e1", "a", "b", D::Outgoing, {"NOPE"}), edge("e2", "b", "c", D::Outgoing),
                      path("p", "c", "a", D::Outgoing, 1, 2)}};
  ASSERT_TRUE(run_pattern(view, nothing, RunOptions{}, &empty));
  EXPECT_TRUE(has_entry(empty, "GraphRowSourceRead", {"edge=alias:e1; choice=EmptyResult", "candidate_ids_after_source=0"}));
  EXPECT_TRUE(has_entry(empty, "GraphRowSourceRead",
                        {"edge=alias:e2; choice=SkippedEmptyFrontier", "skipped_due_to_empty_frontier=true"}));
  EXPECT_TRUE(has_entry(empty, "VariableLengthPathRuntime",
                        {"piece_index=2; path=p; left_rows=0; output_rows=0; skipped_due_to_empty_frontier=true"}));

  GraphRowPlanNotes paths;
  ASSERT_TRUE(run_pattern(view, case_named(all, "edge then path from its end"), RunOptions{}, &paths));
  EXPECT_TRUE(has_entry(paths, "VariableLengthPathRuntime",
                        {"piece_index=1; path=p;", "min_hops=0; max_hops=2; direction=Outgoing",
                         "relationship_simple=true; max_frontier=65536; max_paths_per_start=4096"}));
}

}  // namespace graph_row_pattern_test
}  // namespace velstrand::query

namespace velstrand::query {
namespace graph_row_pattern_test {

// The step's own source read whole serves while it fits max_frontier and
// gives way to the endpoints' adjacency when it does not; the rows stay.
TEST(GraphRowPatterns, TooBroadSubsetFallsBackToAdjacency) {
  Fixture fx;
  fx.first_batch();
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  // a admits node 1 alone, so few rows are needed, while the KNOWS label covers 17 stored edges,
  // 15 of them valid at kAt. The caps of 64 and 10 used below fall on either side of both numbers.
  const Case c{"narrow start", {{"a", std::nullopt, 2}, {"b"}, {"c"}},
               {edge("e1", "a", "b", D::Outgoing, {"KNOWS"}), edge("e2", "b", "c", D::Outgoing)}};
  const std::vector<std::string> want = row_texts(fx.model.rows(c));
  // Failed runs below are replaced by an empty list, so an empty expectation would let an error
  // pass as a match.
  ASSERT_FALSE(want.empty());
  RunOptions ro;
  ro.forced = EdgeCandidateSourceKind::EdgeCandidateSource;
  // Binding a first gives step e1 a known endpoint, which the adjacency fallback needs to start
  // from.
  ro.node_anchor = "a";
  GraphRowPlanNotes whole;
  ro.max_frontier = 64;
  EXPECT_EQ(run_pattern(view, c, ro, &whole).value_or(std::vector<std::string>{}), want);
  EXPECT_TRUE(has_entry(whole, "GraphRowSourceRead",
                        {"edge=alias:e1; choice=EdgeCandidateSource", "materialized_source=EdgeLabelIndex; "
                                                                       "fallback_source=none",
                         "subset_intersection_source_materialized=none"}));
  GraphRowPlanNotes broad;
  ro.max_frontier = 10;
  EXPECT_EQ(run_pattern(view, c, ro, &broad).value_or(std::vector<std::string>{}), want);
  EXPECT_TRUE(has_entry(broad, "GraphRowSourceRead",
                        {"edge=alias:e1; choice=EdgeCandidateSource", "fallback_source=EndpointAdjacency",
                         "subset_intersection_source_materialized=too_broad"}));
}

}  // namespace graph_row_pattern_test
}  // namespace velstrand::query
