// A mutation's RETURN around the commit. Before it, on the snapshot: the
// caps, the ORDER BY and DISTINCT checks, one read-back of what the order
// keys read, the keys of every row, the sort (ties by row order), the
// SKIP/LIMIT window, one read-back of what the items read, every item
// evaluated on every selected row (so a RETURN that cannot succeed fails
// with nothing written), DISTINCT over the window, the final max_rows.
// After it, on the view captured right after the commit: one read-back
// (the created elements by their committed ids), then the rows.
#include "query/exec/mutate/mutation_return.h"

#include <fmt/format.h>

#include "query/exec/rows/binding_hydration.h"
#include "query/exec/stages/pipeline_project.h"
#include "query/exec/stages/row_distinct.h"
#include "query/exec/stages/row_order.h"
#include "query/exec/stages/row_window.h"
#include "query/expr/bound_eval.h"
#include "query/expr/canonical_key.h"
#include "query/expr/graph_value_walk.h"
#include "query/expr/sort_atom.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

using query::CursorSortAtom;
using query::RowValue;
using query::RowValueKind;
using ReadKind = MutationReturnRead::Kind;

EngineError row_index_error() {
  return EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds");
}

EngineError return_expr_error(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

EngineError mutation_order_key_error(SourceSpan span) {
  return return_expr_error(std::string(query::kOrderKeyRefusal), span);
}

// ---- what the evaluation of an expression will read ----

enum class ReadMode : uint8_t { OrderKey, Return };

struct ReadCollector {
  const MutationPlan& plan;
  const GqlMutationRowSet& set;
  const std::vector<uint64_t>& rows;
  ReadMode mode;
  MutationReturnProjection& reads;  // its read and created ids
  MutationElementIds& observed;

  template <typename F>
  void each_row(F&& f) const {
    for (uint64_t i : rows) {
      if (i < set.rows.size()) f(set.rows[i]);
    }
  }

  void add_path_node(NodeId id) const {
    reads.read.nodes.insert(id);
    observed.nodes.insert(id);
  }
  void add_path_edge(EdgeId id) const {
    reads.read.edges.insert(id);
    observed.edges.insert(id);
  }

  // A node or edge alias of `row`: a created element (read only by an
  // item, after the commit by its committed id), else the existing one it
  // names.
  template <typename Id>
  void element(const std::string& name, bool created,
               const std::map<std::string, size_t, std::less<>>& created_bindings, const auto& bindings, std::set<size_t>& created_reads, std::set<Id>& element_reads,
               std::set<Id>& observed_ids) const {
    if (auto it = created_bindings.find(name); it != created_bindings.end()) {
      if (created && mode == ReadMode::Return) created_reads.insert(it->second);
      return;
    }
    auto it = bindings.find(name);
    if (it == bindings.end() || !it->second) return;
    element_reads.insert(*it->second);
    if (!created) observed_ids.insert(*it->second);
  }

  // The members of path `name` of `row` that `kind` reads.
  void path_members(const GqlMutationRow& row, const std::string& name, ReadKind kind) const {
    auto it = row.path_bindings.find(name);
    if (it == row.path_bindings.end() || !it->second) return;
    const auto& [nodes, edges] = *it->second;
    const bool all = kind == ReadKind::Alias;
    if (all || kind == ReadKind::PathNodes) {
      for (NodeId id : nodes) add_path_node(id);
    } else if (kind == ReadKind::PathStartNode && !nodes.empty()) {
      add_path_node(nodes.front());
    } else if (kind == ReadKind::PathEndNode && !nodes.empty()) {
      add_path_node(nodes.back());
    }
    if (all || kind == ReadKind::PathRelationships) {
      for (EdgeId id : edges) add_path_edge(id);
    }
  }

  void read(const MutationReturnRead& r) const {
    const GqlMutationBinding* b = find_mutation_binding(plan.bindings, r.alias);
    if (b == nullptr) return;
    const bool created = is_statement_created(*b);
    if (r.kind != ReadKind::Alias && b->kind != GqlAliasKind::Path) return;
    each_row([&](const GqlMutationRow& row) {
      switch (b->kind) {
        case GqlAliasKind::Node:
          return element<NodeId>(r.alias, created, row.created_node_bindings, row.node_bindings, reads.created_nodes,
                                 reads.read.nodes, observed.nodes);
        case GqlAliasKind::Edge:
          return element<EdgeId>(r.alias, created, row.created_edge_bindings, row.edge_bindings, reads.created_edges,
                                 reads.read.edges, observed.edges);
        case GqlAliasKind::Path:
          if (mode == ReadMode::Return) path_members(row, r.alias, r.kind);
          return;
        case GqlAliasKind::Scalar: return;
      }
    });
  }
};

void collect_return_reads(const MutationPlan& plan, const GqlMutationRowSet& set, const MutationReturnExpr& e,
                          const std::vector<uint64_t>& rows, ReadMode mode, MutationReturnProjection& reads,
                          MutationElementIds& observed) {
  const ReadCollector c{plan, set, rows, mode, reads, observed};
  for (const MutationReturnRead& r : e.reads) c.read(r);
}

// ---- the checks that depend on the rows ----

// Whether some row binds `alias` to an existing element whose staged copy
// differs from the snapshot: its updatedAt is assigned by this commit.
bool alias_updated_by_statement(const GqlMutationRowSet& set, std::string_view alias, GqlAliasKind kind) {
  for (const GqlMutationRow& row : set.rows) {
    if (kind == GqlAliasKind::Node) {
      auto it = row.node_bindings.find(alias);
      if (it == row.node_bindings.end() || !it->second) continue;
      auto c = set.node_cache.find(*it->second);
      if (c != set.node_cache.end() && staged_copy_changed(c->second)) return true;
    } else if (kind == GqlAliasKind::Edge) {
      auto it = row.edge_bindings.find(alias);
      if (it == row.edge_bindings.end() || !it->second) continue;
      auto c = set.edge_cache.find(*it->second);
      if (c != set.edge_cache.end() && staged_copy_changed(c->second)) return true;
    }
  }
  return false;
}

// The first use of `e` whose updatedAt the commit assigns, if any.
const MutationUpdatedAtUse* updated_by_statement(const GqlMutationRowSet& set, const MutationReturnExpr& e) {
  for (const MutationUpdatedAtUse& use : e.updated_at) {
    if (alias_updated_by_statement(set, use.alias, use.kind)) return &use;
  }
  return nullptr;
}

Result<CursorSortAtom> order_atom(const RowValue& v, SourceSpan item_span) {
  if (v.kind() == RowValueKind::Path) {
    const query::RowPathValue& path = v.as_path();
    query::PathSortAtom p{path.node_ids, path.edge_ids, path.edge_ids.size()};
    CursorSortAtom atom;
    atom.v = query::GraphBox<query::PathSortAtom>(std::move(p));
    return atom;
  }
  if (v.kind() > RowValueKind::Bytes) return Err(mutation_order_key_error(item_span));
  Result<CursorSortAtom> atom = query::row_value_order_atom(v);
  if (!atom) return Err(mutation_order_key_error(item_span));
  return atom;
}

// ---- DISTINCT ----

// The rows of `selected` whose items' values (`values`, one list per row
// of `selected`) differ from every earlier row's, by canonical key as every
// DISTINCT keys its rows: a node or edge by its id, which for a created
// element is its entry id, one per created position.
Result<std::vector<uint64_t>> distinct_mutation_rows(const std::vector<uint64_t>& selected,
                                                     const std::vector<std::vector<RowValue>>& values,
                                                     uint64_t max_groups) {
  std::set<query::GraphCanonicalKey, query::CanonicalKeyLess> seen;
  std::vector<uint64_t> out;
  for (size_t k = 0; k < selected.size(); ++k) {
    const query::DistinctKeyVerdict verdict =
        query::admit_distinct_key(seen, VS_TRY(query::canonical_key_of(values[k])), max_groups);
    if (verdict == query::DistinctKeyVerdict::Repeat) continue;
    if (verdict == query::DistinctKeyVerdict::OverCap) {
      return Err(mutation_cap_error("max_groups", saturating_add(seen.size(), 1), max_groups));
    }
    out.push_back(selected[k]);
  }
  return out;
}

std::vector<uint64_t> all_rows(size_t n) {
  std::vector<uint64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// ---- evaluation ----

// The sources of one phase of the RETURN: before the commit (`commit`
// null) on the snapshot's read-back, after it on the committed view's.
MutationReturnSources return_sources(const GqlMutationRowSet& set, const MutationReadBack& read_back,
                                     const TxnCommitResult* commit, bool include_vectors, bool path_members) {
  MutationReturnSources s;
  s.elements = set.elements();
  s.read_back = &read_back;
  s.commit = commit;
  s.include_vectors = include_vectors;
  s.path_members = path_members;
  index_created_elements(s);
  return s;
}

// One item or key on `row`, as a Project stage evaluates its columns, in
// the MutationReturn dialect (`order_key`: a path's members as ids).
Result<RowValue> eval_return_expr(const MutationReturnExpr& e, const query::GraphBindingRow& row, bool order_key,
                                  std::string_view text) {
  if (e.bind_error) return Err(*e.bind_error);
  if (!e.column.row_expr) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN expression is missing from the plan"));
  }
  const query::PositionedEval how{GqlSemanticCode::InvalidPropertyAccess, query::EvalDialect::MutationReturn,
                                  order_key, text};
  return query::eval_project_column(e.column, row, &how);
}

// Every item on `row`, in column order.
Result<std::vector<RowValue>> eval_return_items(const MutationReturnPlan& tail, const MutationPlan& plan,
                                                const GqlMutationRow& row, const MutationReturnSources& sources) {
  const query::GraphBindingRow bindings = VS_TRY(mutation_return_binding_row(plan, row, sources));
  std::vector<RowValue> out;
  out.reserve(tail.items.size());
  for (const MutationReturnExpr& item : tail.items) {
    out.push_back(VS_TRY(eval_return_expr(item, bindings, false, tail.source_text)));
  }
  return out;
}

// The statement's own checks of the tail against the rows it wrote.
Result<void> check_return_rows(const MutationReturnPlan& tail, const query::GraphPipelineOptions& limits,
                               const GqlMutationRowSet& set) {
  const uint64_t n = set.rows.size();
  if (!tail.order_by.empty() && n > limits.max_order_materialization) {
    return Err(mutation_cap_error("max_order_materialization", n, limits.max_order_materialization));
  }
  if (!tail.distinct) {
    const uint64_t m = query::cut_row_window(n, tail.skip, tail.limit).size();
    if (m > limits.max_rows) return Err(mutation_cap_error("max_rows", m, limits.max_rows));
  }
  for (const MutationReturnExpr& key : tail.order_by) {
    if (updated_by_statement(set, key) != nullptr) return Err(mutation_order_key_error(key.span));
  }
  if (tail.distinct) {
    if (tail.distinct_refusal) return Err(*tail.distinct_refusal);
    for (const MutationReturnExpr& item : tail.items) {
      if (const MutationUpdatedAtUse* use = updated_by_statement(set, item)) {
        return Err(return_expr_error("GQL mutation RETURN DISTINCT cannot use same-mutation updatedAt() metadata",
                                     use->span));
      }
    }
  }
  return {};
}

// The rows in output order before DISTINCT: the order keys of every row,
// from one read-back of what they read, sorted the way every ORDER BY
// sorts (a NULL key last whatever the direction, ties in row order), cut
// to the window unless DISTINCT comes first.
Result<std::vector<uint64_t>> select_return_rows(const MutationPlan& plan, const MutationReturnPlan& tail,
                                                 const GqlMutationRowSet& set, const ReadView& snapshot,
                                                 MutationElementIds& observed) {
  const uint64_t n = set.rows.size();
  std::vector<uint64_t> rows = all_rows(n);
  std::vector<query::RowOrderEntry> entries;
  if (!tail.order_by.empty()) {
    MutationReturnProjection reads;
    for (const MutationReturnExpr& key : tail.order_by) {
      collect_return_reads(plan, set, key, rows, ReadMode::OrderKey, reads, observed);
    }
    const MutationReadBack read_back = VS_TRY(hydrate_return_elements(snapshot, reads.read.nodes, reads.read.edges));
    const MutationReturnSources sources = return_sources(set, read_back, nullptr, tail.include_vectors, false);
    std::vector<query::GraphOrderDirection> directions;
    for (const MutationReturnExpr& key : tail.order_by) directions.push_back(key.direction);
    entries.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const query::GraphBindingRow bindings = VS_TRY(mutation_return_binding_row(plan, set.rows[i], sources));
      query::RowOrderEntry& entry = entries.emplace_back();
      entry.index = i;
      for (const MutationReturnExpr& key : tail.order_by) {
        RowValue v = VS_TRY(eval_return_expr(key, bindings, true, tail.source_text));
        entry.sort_key.push_back(VS_TRY(order_atom(v, key.span)));
      }
    }
    // No logical row key: rows whose keys tie keep their row order.
    query::sort_row_entries(entries, directions);
    rows = query::take_in_entry_order(rows, entries);
  }
  if (!tail.distinct) query::keep_row_window(rows, tail.skip, tail.limit);
  return rows;
}

}  // namespace

Result<void> MutationReturnStage::prepare(const GqlMutationRowSet& set, const ReadView& snapshot) {
  if (prepared_) return Err(EngineError::invalid_operation("GQL mutation RETURN was already prepared"));
  prepared_ = true;
  VS_TRY(check_return_rows(tail_, options_, set));
  MutationReturnProjection out;
  std::vector<uint64_t> selected = VS_TRY(select_return_rows(plan_, tail_, set, snapshot, out.observed));

  // Every item on every selected row, so that a RETURN that cannot succeed
  // fails before the commit; DISTINCT keeps the values for its keys.
  for (const MutationReturnExpr& item : tail_.items) {
    collect_return_reads(plan_, set, item, selected, ReadMode::Return, out, out.observed);
  }
  const MutationReadBack read_back = VS_TRY(hydrate_return_elements(snapshot, out.read.nodes, out.read.edges));
  const MutationReturnSources sources = return_sources(set, read_back, nullptr, tail_.include_vectors, true);
  std::vector<std::vector<RowValue>> values;
  for (uint64_t i : selected) {
    if (i >= set.rows.size()) return Err(row_index_error());
    std::vector<RowValue> row = VS_TRY(eval_return_items(tail_, plan_, set.rows[i], sources));
    if (tail_.distinct) values.push_back(std::move(row));
  }
  if (tail_.distinct) {
    selected = VS_TRY(distinct_mutation_rows(selected, values, options_.max_groups));
    query::keep_row_window(selected, tail_.skip, tail_.limit);
  }
  if (selected.size() > options_.max_rows) {
    return Err(mutation_cap_error("max_rows", selected.size(), options_.max_rows));
  }
  if (tail_.distinct) {
    // What the rows DISTINCT kept read, on top of what every row was seen
    // to read.
    MutationReturnProjection kept;
    for (const MutationReturnExpr& item : tail_.items) {
      collect_return_reads(plan_, set, item, selected, ReadMode::Return, kept, kept.observed);
    }
    out.read = std::move(kept.read);
    out.created_nodes = std::move(kept.created_nodes);
    out.created_edges = std::move(kept.created_edges);
    out.observed.nodes.merge(kept.observed.nodes);
    out.observed.edges.merge(kept.observed.edges);
  }
  out.row_indexes = std::move(selected);
  projection_ = std::move(out);
  return {};
}

uint64_t MutationReturnStage::work() const {
  uint64_t w = 0;
  for (uint64_t s : {projection_.read.nodes.size(), projection_.read.edges.size(), projection_.created_nodes.size(),
                     projection_.created_edges.size(), projection_.observed.nodes.size(),
                     projection_.observed.edges.size()}) {
    w = saturating_add(w, s);
  }
  return w;
}

namespace {

// A result cell: nodes, edges and path members as the records the row
// held, with the staged marks dropped.
query::GraphValue return_graph_value(RowValue value) {
  auto node_record = [](query::NodeEntry e) {
    query::GraphNodeValue n = e.node ? std::move(*e.node) : query::GraphNodeValue{};
    if (!e.node) n.id = e.id;
    n.staged = false;
    return n;
  };
  auto edge_record = [](query::EdgeEntry e) {
    query::GraphEdgeValue r = e.edge ? std::move(*e.edge) : query::GraphEdgeValue{};
    if (!e.edge) r.id = e.id;
    r.staged = false;
    return r;
  };
  query::GraphValue out;
  // Every RowValue has a GraphValue: the walk cannot fail.
  (void)query::move_graph_value_into(value, out, [&](RowValue& s, query::GraphValue& d) -> Result<void> {
    switch (s.kind()) {
      case RowValueKind::Node: d = query::GraphValue::node(node_record(std::move(s).take_node())); break;
      case RowValueKind::Edge: d = query::GraphValue::edge(edge_record(std::move(s).take_edge())); break;
      default: {
        query::RowPathValue p = std::move(s).take_path();
        query::GraphPathValue g;
        g.node_ids = std::move(p.node_ids);
        g.edge_ids = std::move(p.edge_ids);
        std::vector<query::GraphNodeValue> nodes;
        nodes.reserve(p.nodes.size());
        for (query::NodeEntry& n : p.nodes) nodes.push_back(node_record(std::move(n)));
        std::vector<query::GraphEdgeValue> edges;
        edges.reserve(p.edges.size());
        for (query::EdgeEntry& e : p.edges) edges.push_back(edge_record(std::move(e)));
        g.nodes = std::move(nodes);
        g.edges = std::move(edges);
        d = query::GraphValue::path(std::move(g));
        break;
      }
    }
    return {};
  });
  return out;
}

}  // namespace

Result<std::vector<std::vector<query::GraphValue>>> MutationReturnStage::project(const GqlMutationRowSet& set,
                                                                                  const TxnCommitResult& commit,
                                                                                  const ReadView* committed) const {
  if (!prepared_) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN was projected before it was prepared"));
  }
  std::vector<std::vector<query::GraphValue>> rows;
  if (projection_.row_indexes.empty()) return rows;
  if (committed == nullptr) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN projection requires the committed read view"));
  }
  std::set<NodeId> nodes = projection_.read.nodes;
  std::set<EdgeId> edges = projection_.read.edges;
  for (size_t ordinal : projection_.created_nodes) {
    if (ordinal >= set.created_nodes.size()) continue;
    if (auto id = committed_id(commit.node_locals, set.created_nodes[ordinal].local)) nodes.insert(*id);
  }
  for (size_t ordinal : projection_.created_edges) {
    if (ordinal >= set.created_edges.size() || !set.created_edges[ordinal].local) continue;
    if (auto id = committed_id(commit.edge_locals, *set.created_edges[ordinal].local)) edges.insert(*id);
  }
  const MutationReadBack read_back = VS_TRY(hydrate_return_elements(*committed, nodes, edges));
  const MutationReturnSources sources = return_sources(set, read_back, &commit, tail_.include_vectors, true);
  for (uint64_t i : projection_.row_indexes) {
    if (i >= set.rows.size()) return Err(row_index_error());
    std::vector<RowValue> values = VS_TRY(eval_return_items(tail_, plan_, set.rows[i], sources));
    std::vector<query::GraphValue>& row = rows.emplace_back();
    row.reserve(values.size());
    for (RowValue& v : values) row.push_back(return_graph_value(std::move(v)));
  }
  return rows;
}

Result<MutationReadBack> hydrate_return_elements(const ReadView& view, const std::set<NodeId>& nodes,
                                                 const std::set<EdgeId>& edges) {
  MutationReadBack out;
  std::vector<NodeId> node_ids(nodes.begin(), nodes.end());
  std::vector<EdgeId> edge_ids(edges.begin(), edges.end());
  std::vector<std::optional<query::GraphNodeValue>> node_values;
  std::vector<std::optional<query::GraphEdgeValue>> edge_values;
  if (!node_ids.empty()) {
    query::GraphNodeNeed need{query::PropertySelection::all(), true, true, query::GraphVectorSelection::Both};
    node_values = VS_TRY(query::fetch_node_values_for_need(view, node_ids, need));
  }
  if (!edge_ids.empty()) {
    query::GraphEdgeNeed need{query::PropertySelection::all(), true};
    edge_values = VS_TRY(query::fetch_edge_values_for_need(view, edge_ids, need));
  }
  if (node_values.size() != node_ids.size() || edge_values.size() != edge_ids.size()) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN read-back returned a wrong number of records"));
  }
  for (size_t i = 0; i < node_ids.size(); ++i) {
    if (!node_values[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN node {} was not visible in the projection view", node_ids[i])));
    }
    out.nodes.emplace(node_ids[i], std::move(*node_values[i]));
  }
  for (size_t i = 0; i < edge_ids.size(); ++i) {
    if (!edge_values[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", edge_ids[i])));
    }
    out.edges.emplace(edge_ids[i], std::move(*edge_values[i]));
  }
  return out;
}

EngineError mutation_committed_return_error(std::string_view cause_text) {
  return EngineError::invalid_operation(fmt::format("{}{}", kMutationCommittedReturnFailed, cause_text));
}

EngineError mutation_committed_return_error(const EngineError& cause) {
  if (cause.is(EngineErrorKind::InvalidOperation)) return mutation_committed_return_error(cause.message());
  return mutation_committed_return_error(cause.to_string());
}

}  // namespace velstrand::query
