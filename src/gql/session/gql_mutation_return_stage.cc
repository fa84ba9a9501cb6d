// A mutation's RETURN around the commit. Before it, on the snapshot: the
// caps, the ORDER BY and DISTINCT checks, one read-back of what the order
// keys read, the keys of every row, the sort (ties by row order), the
// SKIP/LIMIT window, one read-back of what the items read, every item
// evaluated on every selected row (so a RETURN that cannot succeed fails
// with nothing written), DISTINCT over the window, the final max_rows.
// After it, on the view captured right after the commit: one read-back
// (the created elements by their committed ids), then the rows.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "gql/session/gql_mutation_return_rows.h"
#include "gql/syntax/gql_names.h"
#include "gql/bind/gql_semantic.h"
#include "query/exec/stages/row_distinct.h"
#include "query/exec/stages/row_window.h"
#include "query/expr/canonical_key.h"
#include "query/expr/bound_eval.h"
#include "query/expr/graph_value_walk.h"
#include "query/expr/nesting.h"
#include "query/expr/sort_atom.h"
#include "query/expr/value_errors.h"
#include "util/byte_order.h"
#include "util/saturating.h"

namespace velstrand::gql {

namespace {

using query::CursorSortAtom;
using query::RowValue;
using query::RowValueKind;
using namespace mutation_return_detail;

// Runs a mutation's RETURN in two phases, with ReturnStage carrying a MutationReturnProjection
// from the first to the second. The prepare phase collects ids through ReadCollector, hydrates
// them, evaluates keys and items, and leaves the chosen row indexes with the ids and created
// positions still to be read. The project phase turns created positions into committed ids and
// evaluates the items again on the surviving rows. Row indexes point into the GqlMutationRowSet,
// so both phases must be given the same set.
EngineError row_index_error() {
  return EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds");
}

// Null for anything but a bare variable. The pointer aims into `e`, so it is valid only while the
// expression lives.
const std::string* variable_name(const GqlExpr& e) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  return v == nullptr ? nullptr : &v->name;
}

// ---- what the evaluation of an expression will read ----

enum class ReadMode : uint8_t { OrderKey, Return };

// Existing elements are kept by id; created ones are kept by their position in the row set's
// created lists, because their committed id is known only from the TxnCommitResult.
struct ReturnReads {
  std::set<NodeId> read_nodes;
  std::set<EdgeId> read_edges;
  std::set<size_t> created_nodes;
  std::set<size_t> created_edges;
};

// An alias binding enters here only when the statement did not create the alias, so one walk can
// record fewer ids here than in ReturnReads. Members of a path enter both.
struct ObservedIds {
  std::set<NodeId> nodes;
  std::set<EdgeId> edges;
};

// Walks one expression and records, for the given rows only, which elements its evaluation will
// need. It holds references throughout, so it must not outlive the call that builds it, and its
// const methods still write through `reads` and `observed`.
struct ReadCollector {
  const GqlMutationPlan& plan;
  const GqlMutationRowSet& set;
  const std::vector<uint64_t>& rows;
  ReadMode mode;
  ReturnReads& reads;
  ObservedIds& observed;

  template <typename F>
  void each_row(F&& f) const {
    for (uint64_t i : rows) {
      // An index past the row set is passed over here without an error; the loops that evaluate
      // the items return row_index_error for it.
      if (i < set.rows.size()) f(set.rows[i]);
    }
  }

  void add_path_node(NodeId id) const {
    reads.read_nodes.insert(id);
    observed.nodes.insert(id);
  }
  void add_path_edge(EdgeId id) const {
    reads.read_edges.insert(id);
    observed.edges.insert(id);
  }

  // Records what reading the element behind `name` needs on each row. Created bindings are looked
  // up before existing ones and end the row's turn when found, so a node or edge alias adds at
  // most one position or one id per row. An unknown alias or a null binding adds nothing.
  void alias(const std::string& name) const {
    const GqlMutationBinding* b = mutation_binding_of(plan, name);
    if (b == nullptr) return;
    bool created = is_statement_created(*b);
    each_row([&](const GqlMutationRow& row) {
      switch (b->kind) {
        case GqlAliasKind::Node: {
          if (auto it = row.created_node_bindings.find(name); it != row.created_node_bindings.end()) {
            // A created position is of use only to the projection after the commit. The order keys
            // are hydrated by existing ids alone, so in OrderKey mode the position is dropped.
            if (created && mode == ReadMode::Return) reads.created_nodes.insert(it->second);
            return;
          }
          auto it = row.node_bindings.find(name);
          if (it == row.node_bindings.end() || !it->second) return;
          reads.read_nodes.insert(*it->second);
          // An alias the statement can create may still be bound to an existing id on some rows.
          // Such an element is read back but does not count as observed.
          if (!created) observed.nodes.insert(*it->second);
          return;
        }
        case GqlAliasKind::Edge: {
          if (auto it = row.created_edge_bindings.find(name); it != row.created_edge_bindings.end()) {
            if (created && mode == ReadMode::Return) reads.created_edges.insert(it->second);
            return;
          }
          auto it = row.edge_bindings.find(name);
          if (it == row.edge_bindings.end() || !it->second) return;
          reads.read_edges.insert(*it->second);
          if (!created) observed.edges.insert(*it->second);
          return;
        }
        case GqlAliasKind::Path: {
          // A bare path used as an order key needs no record: order_atom builds its atom from the
          // id lists alone.
          if (mode != ReadMode::Return) return;
          auto it = row.path_bindings.find(name);
          if (it == row.path_bindings.end() || !it->second) return;
          for (NodeId id : it->second->first) add_path_node(id);
          for (EdgeId id : it->second->second) add_path_edge(id);
          return;
        }
        case GqlAliasKind::Scalar:
          return;
      }
    });
  }

  // Narrows the reads to the members the function returns. On a path with nodes 4, 7, 9,
  // "startnode" adds 4, "endnode" adds 9, "nodes" adds all three, and none of them adds an edge.
  // The emptiness tests guard front() and back().
  void path_function(const std::string& name, std::string_view lowered) const {
    const GqlMutationBinding* b = mutation_binding_of(plan, name);
    if (b == nullptr || b->kind != GqlAliasKind::Path) return;
    each_row([&](const GqlMutationRow& row) {
      auto it = row.path_bindings.find(name);
      if (it == row.path_bindings.end() || !it->second) return;
      const auto& [nodes, edges] = *it->second;
      if (lowered == "nodes") {
        for (NodeId id : nodes) add_path_node(id);
      } else if (lowered == "startnode" && !nodes.empty()) {
        add_path_node(nodes.front());
      } else if (lowered == "endnode" && !nodes.empty()) {
        add_path_node(nodes.back());
      } else if (lowered == "relationships") {
        for (EdgeId id : edges) add_path_edge(id);
      }
    });
  }

  void walk(const GqlExpr& e) const {
    if (const std::string* name = variable_name(e)) return alias(*name);
    if (const auto* p = std::get_if<GqlExpr::Property>(&e.node)) {
      if (const std::string* name = variable_name(*p->base)) {
        const GqlMutationBinding* b = mutation_binding_of(plan, *name);
        // A property on a path variable adds no read. On a node or edge alias the whole element is
        // recorded, whichever property is named, since the read-back fetches all properties.
        if (b == nullptr || b->kind != GqlAliasKind::Path) alias(*name);
        return;
      }
      return walk(*p->base);
    }
    if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
      // The endpoint form is matched before the plain function names: it reads the element behind
      // its variable, while id() of a bare variable further down adds neither a read nor an
      // observed id.
      if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(call->name, call->args)) {
        return alias(*variable_name(*id_of->variable));
      }
      if (call->args.empty()) return;
      const std::string* name = variable_name(call->args[0]);
      // Without a bare variable in first place the call says nothing about an alias by itself, so
      // each argument is walked. With one, the function's name decides what is read.
      if (name == nullptr) {
        for (const GqlExpr& a : call->args) walk(a);
        return;
      }
      std::string lowered = ascii_lowercase(call->name);
      if (lowered == "id") return;
      if (lowered == "type" || lowered == "labels" || gql_metadata_field_from_name(lowered)) return alias(*name);
      if (lowered == "nodes" || lowered == "startnode" || lowered == "endnode" || lowered == "relationships") {
        // Path functions are collected for items only; the sources used for order keys are built
        // with path_members false.
        if (mode == ReadMode::Return) path_function(*name, lowered);
      }
      return;
    }
    if (std::holds_alternative<GqlExpr::Exists>(e.node)) return;
    (void)for_each_child(e, [&](const GqlExpr& child) -> Result<void> {
      walk(child);
      return {};
    });
  }
};

void collect_return_reads(const GqlMutationPlan& plan, const GqlMutationRowSet& set, const GqlExpr& e,
                          const std::vector<uint64_t>& rows, ReadMode mode, ReturnReads& reads,
                          ObservedIds& observed) {
  // Adds to `reads` and `observed` without clearing them, so calling it once per item builds the
  // union that a single read-back then covers.
  ReadCollector{plan, set, rows, mode, reads, observed}.walk(e);
}

// ---- ORDER BY keys ----

// Whether some row binds `alias` to an existing element whose staged copy
// differs from the snapshot: its updatedAt is assigned by this commit.
bool alias_updated_by_statement(const GqlMutationRowSet& set, std::string_view alias, GqlAliasKind kind) {
  if (set.rows.empty()) return false;
  for (const GqlMutationRow& row : set.rows) {
    if (kind == GqlAliasKind::Node) {
      auto it = row.node_bindings.find(alias);
      if (it == row.node_bindings.end() || !it->second) continue;
      auto c = set.node_cache.find(*it->second);
      // Being in the cache is not enough: the two copies must differ in content. One such row
      // decides for the alias as a whole, even if its other rows bind unchanged elements.
      if (c != set.node_cache.end() && !same_node_content(c->second.snapshot, c->second.staged)) return true;
    } else if (kind == GqlAliasKind::Edge) {
      auto it = row.edge_bindings.find(alias);
      if (it == row.edge_bindings.end() || !it->second) continue;
      auto c = set.edge_cache.find(*it->second);
      if (c != set.edge_cache.end() && !same_edge_content(c->second.snapshot, c->second.staged)) return true;
    }
  }
  return false;
}

// The alias an id(), createdAt() or updatedAt() call reads, with the field.
std::optional<std::pair<const GqlMutationBinding*, GqlMetadataField>> timed_metadata_target(
    const GqlMutationPlan& plan, const GqlExpr::FunctionCall& call) {
  // The name is lowercased first, so updatedAt() and UPDATEDAT() find the same field.
  std::optional<GqlMetadataField> field = gql_metadata_field_from_name(ascii_lowercase(call.name));
  if (!field || (*field != GqlMetadataField::Id && *field != GqlMetadataField::CreatedAt &&
                 *field != GqlMetadataField::UpdatedAt)) {
    return std::nullopt;
  }
  const GqlExpr* target = nullptr;
  if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(call.name, call.args)) {
    target = id_of->variable;
  } else if (!call.args.empty()) {
    target = &call.args[0];
  }
  const std::string* name = target == nullptr ? nullptr : variable_name(*target);
  const GqlMutationBinding* b = name == nullptr ? nullptr : mutation_binding_of(plan, *name);
  if (b == nullptr) return std::nullopt;
  return std::pair{b, *field};
}

// Refuses keys whose value only the commit settles, because the rows are sorted before it and are
// not sorted again: id(), createdAt() and updatedAt() of an element alias the statement creates,
// and updatedAt() of an existing element it changed. Aggregates and Exists are refused wherever
// they occur in the key. An aggregate's error points at the aggregate itself, the others at the
// whole ORDER BY item.
Result<void> check_mutation_order_expr(const GqlMutationPlan& plan, const GqlMutationRowSet& set, const GqlExpr& e,
                                       SourceSpan item_span) {
  if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) return Err(mutation_order_key_error(e.span));
  if (std::holds_alternative<GqlExpr::Exists>(e.node)) return Err(mutation_order_key_error(item_span));
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
    if (auto target = timed_metadata_target(plan, *call)) {
      const GqlMutationBinding& b = *target->first;
      bool element = b.kind == GqlAliasKind::Node || b.kind == GqlAliasKind::Edge;
      if (is_statement_created(b) && element) return Err(mutation_order_key_error(item_span));
      // This test depends on the rows and not only on the text: the same ORDER BY updatedAt(n)
      // passes when every bound n is unchanged and fails when one of them differs from its
      // snapshot.
      if (!is_statement_created(b) && target->second == GqlMetadataField::UpdatedAt &&
          alias_updated_by_statement(set, b.name, b.kind)) {
        return Err(mutation_order_key_error(item_span));
      }
    }
  }
  // A property of a bare variable is a leaf, with no call, aggregate or subquery below it left to
  // check.
  if (const auto* p = std::get_if<GqlExpr::Property>(&e.node); p != nullptr && variable_name(*p->base)) return {};
  return for_each_child(e, [&](const GqlExpr& child) { return check_mutation_order_expr(plan, set, child, item_span); });
}

// A path becomes an atom of its node ids, its edge ids and its length in edges, so 3 nodes joined
// by 2 edges have length 2. Other values go through row_value_order_atom.
Result<CursorSortAtom> order_atom(const RowValue& v, SourceSpan item_span) {
  if (v.kind() == RowValueKind::Path) {
    const query::RowPathValue& path = v.as_path();
    query::PathSortAtom p{path.node_ids, path.edge_ids, path.edge_ids.size()};
    CursorSortAtom atom;
    atom.v = query::GraphBox<query::PathSortAtom>(std::move(p));
    return atom;
  }
  // Relies on the declaration order of RowValueKind: kinds declared after Bytes cannot be order
  // keys. Paths are dealt with above, so this test never decides about them.
  if (v.kind() > RowValueKind::Bytes) return Err(mutation_order_key_error(item_span));
  Result<CursorSortAtom> atom = query::row_value_order_atom(v);
  // The cause is replaced by the order-key error, so the caller sees the position of the ORDER BY
  // item.
  if (!atom) return Err(mutation_order_key_error(item_span));
  return atom;
}

// ---- DISTINCT ----

Result<void> check_mutation_distinct_expr(const GqlMutationPlan& plan, const GqlMutationRowSet& set,
                                          const GqlExpr& e) {
  if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) {
    return Err(return_expr_error("aggregate functions are not supported in mutation RETURN", e.span));
  }
  if (std::holds_alternative<GqlExpr::Exists>(e.node)) {
    return Err(return_expr_error("GQL mutation RETURN does not support subquery expressions", e.span));
  }
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
    // DISTINCT keys are written before the commit, while a changed element's updatedAt() is
    // assigned by it, so the keys would compare values the output does not show. Created aliases
    // are left out of this test; check_return_rows runs check_commit_assigned_metadata over the
    // items beforehand.
    if (gql_metadata_field_from_name(ascii_lowercase(call->name)) == GqlMetadataField::UpdatedAt &&
        !call->args.empty()) {
      const std::string* name = variable_name(call->args[0]);
      const GqlMutationBinding* b = name == nullptr ? nullptr : mutation_binding_of(plan, *name);
      if (b != nullptr && !is_statement_created(*b) && alias_updated_by_statement(set, b->name, b->kind)) {
        return Err(return_expr_error("GQL mutation RETURN DISTINCT cannot use same-mutation updatedAt() metadata", e.span));
      }
    }
  }
  if (const auto* p = std::get_if<GqlExpr::Property>(&e.node); p != nullptr && variable_name(*p->base)) return {};
  return for_each_child(e, [&](const GqlExpr& child) { return check_mutation_distinct_expr(plan, set, child); });
}

// A component of a row's DISTINCT key, written self-delimiting so that
// equal byte strings are equal keys: a tag (0 scalar, 1 node, 2 edge, 3
// path, 4 list, 5 map), then for a scalar its canonical value, for an
// element its identity (0 existing id, 1 created position), for a path its
// id lists, for a list or map its count and entries.
void put_u64(Bytes& out, uint64_t v) {
  // Eight bytes, most significant first: 258 is written as six zero bytes, then 1, then 2. The
  // fixed width is what lets counts and ids stand in a key without a separator.
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// The second byte keeps a created position apart from an id of the same number: created node
// position 3 begins 1, 1 and existing node 3 begins 1, 0.
void put_identity(Bytes& out, uint8_t tag, bool created, uint64_t v) {
  out.push_back(tag);
  out.push_back(created ? 1 : 0);
  put_u64(out, v);
}
// The counts mark where each list ends, so the members of a path cannot be confused with the
// column that follows it. Members carry flag 0 because a path holds ids, not created positions.
void put_path(Bytes& out, const std::vector<NodeId>& nodes, const std::vector<EdgeId>& edges) {
  out.push_back(3);
  put_u64(out, nodes.size());
  for (NodeId id : nodes) put_identity(out, 1, false, id);
  put_u64(out, edges.size());
  for (EdgeId id : edges) put_identity(out, 2, false, id);
}

// The created position an element entry stands for before the commit: a
// created element's value is staged and has no id.
template <typename Value>
std::optional<size_t> created_position(uint64_t id, const query::GraphBox<Value>& value, size_t created) {
  // Empty when the entry has no value, when the value is not staged, or when it already has an id.
  // The key writer then uses the entry's own id with the created flag at 0.
  if (!value || !value->staged || value->id) return std::nullopt;
  return created_entry_position(id, created);
}

// Appends to the buffer it is given, so a row's key is its columns' components one after another.
// After an error the buffer may hold part of a component and must be dropped, as
// distinct_mutation_rows does by returning.
struct DistinctKeyWriter {
  const GqlMutationRowSet& set;

  Result<void> put(Bytes& out, const RowValue& v, size_t depth) const {
    // Tested on entry, so a value nested too deeply fails before the recursion goes further. A
    // column starts at depth 0 and a depth equal to the limit is still accepted.
    if (depth > query::kMaxRequestNesting) return Err(query::value_nesting_error());
    switch (v.kind()) {
      case RowValueKind::List:
        out.push_back(4);
        put_u64(out, v.as_list().size());
        for (const RowValue& item : v.as_list()) VS_TRY(put(out, item, depth + 1));
        return {};
      case RowValueKind::Map:
        out.push_back(5);
        put_u64(out, v.as_map().size());
        // The key's length comes before its bytes, so the key "ab" is written as 2, a, b and
        // cannot run into its value. Entries follow the map's iteration order, so two maps share a
        // key only if they iterate alike.
        for (const auto& [key, item] : v.as_map()) {
          put_u64(out, key.size());
          out.insert(out.end(), key.begin(), key.end());
          VS_TRY(put(out, item, depth + 1));
        }
        return {};
      case RowValueKind::Node: {
        const query::NodeEntry& n = v.as_node();
        // Only identity enters the key: two rows holding the same node count as duplicates without
        // a look at its properties or labels.
        const std::optional<size_t> created = created_position(n.id, n.node, set.created_nodes.size());
        put_identity(out, 1, created.has_value(), created.value_or(n.id));
        return {};
      }
      case RowValueKind::Edge: {
        const query::EdgeEntry& e = v.as_edge();
        const std::optional<size_t> created = created_position(e.id, e.edge, set.created_edges.size());
        put_identity(out, 2, created.has_value(), created.value_or(e.id));
        return {};
      }
      case RowValueKind::Path:
        put_path(out, v.as_path().node_ids, v.as_path().edge_ids);
        return {};
      default: {
        // The canonical value is built before the tag is written, so a value that has none adds no
        // byte to the key.
        query::CanonicalValue c = VS_TRY(query::build_canonical_value(v));
        out.push_back(0);
        return query::append_canonical_value_bytes(out, c);
      }
    }
  }
};

// The rows of `selected` whose items' values (`values`, one list per row
// of `selected`) differ from every earlier row's.
Result<std::vector<uint64_t>> distinct_mutation_rows(const GqlMutationRowSet& set,
                                                     const std::vector<uint64_t>& selected,
                                                     const std::vector<std::vector<RowValue>>& values,
                                                     uint64_t max_groups) {
  // The first row with a given key is kept and later ones are dropped, so the incoming order
  // survives. Selected rows 4, 1, 3 with keys A, B, A give 4, 1.
  std::set<Bytes, BytesLess> seen;
  std::vector<uint64_t> out;
  const DistinctKeyWriter writer{set};
  for (size_t k = 0; k < selected.size(); ++k) {
    Bytes key;
    // values[k] belongs to selected[k], so the caller must fill both lists in the same order and
    // to the same length.
    for (const RowValue& v : values[k]) VS_TRY(writer.put(key, v, 0));
    const query::DistinctKeyVerdict verdict = query::admit_distinct_key(seen, std::move(key), max_groups);
    if (verdict == query::DistinctKeyVerdict::Repeat) continue;
    if (verdict == query::DistinctKeyVerdict::OverCap) {
      // Reports one group more than the set holds: with 2 keys in `seen` the error names 3. The
      // addition saturates so that the count cannot wrap.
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

}  // namespace

EngineError mutation_committed_return_error(std::string_view cause_text) {
  return EngineError::invalid_operation(fmt::format("{}{}", kMutationCommittedReturnFailed, cause_text));
}

EngineError mutation_committed_return_error(const EngineError& cause) {
  if (cause.is(EngineErrorKind::InvalidOperation)) return mutation_committed_return_error(cause.message());
  return mutation_committed_return_error(cause.to_string());
}

namespace {

// The sources of one phase of the RETURN: before the commit (`commit`
// null) on the snapshot's read-back, after it on the committed view's.
MutationReturnSources return_sources(const GqlMutationRowSet& set, const MutationReadBack& read_back,
                                     const TxnCommitResult* commit, const GqlOptions& options, bool path_members) {
  // The result points at `set`, `read_back` and `commit` and copies none of them, so all three
  // must outlive it. Callers therefore keep the read-back in a local of their own for as long as
  // they evaluate.
  MutationReturnSources s;
  s.elements = GqlMutationElements{&set.created_nodes, &set.created_edges, &set.node_cache, &set.edge_cache};
  s.read_back = &read_back;
  s.commit = commit;
  s.include_vectors = options.include_vectors;
  s.path_members = path_members;
  index_created_elements(s);
  return s;
}

// `text`: the statement's, for the function names as written.
Result<RowValue> eval_return_expr(const GqlBoundReturnExpr& e, const query::GraphBindingRow& row, bool order_key,
                                  std::string_view text) {
  // An error stored with the bound expression is returned only on evaluation, so when no row is
  // selected it does not surface from here.
  if (e.error) return Err(*e.error);
  if (!e.bound) return Err(EngineError::invalid_operation("GQL mutation RETURN expression is missing from the plan"));
  const query::PositionedEval how{GqlSemanticCode::InvalidPropertyAccess, query::EvalDialect::MutationReturn,
                                  order_key, text};
  return query::eval_graph_expr_positioned(*e.bound, row, how);
}

// Every item on `row`, in column order.
Result<std::vector<RowValue>> eval_return_items(const MutationReturnTail& tail, const GqlMutationPlan& plan,
                                                const GqlMutationRow& row, const MutationReturnSources& sources) {
  // One binding row serves all items of the row. Evaluation stops at the first item that fails, so
  // the leftmost failing column decides the error.
  const query::GraphBindingRow bindings = VS_TRY(mutation_return_binding_row(plan, row, sources));
  std::vector<RowValue> out;
  out.reserve(tail.bound_items.size());
  for (const GqlBoundReturnExpr& item : tail.bound_items) {
    out.push_back(VS_TRY(eval_return_expr(item, bindings, false, plan.statement.text)));
  }
  return out;
}

// The statement's own checks of the tail against the rows it wrote.
Result<void> check_return_rows(const GqlMutationPlan& plan, const MutationReturnTail& tail,
                               const GqlOptions& options, const GqlMutationRowSet& set) {
  // Nothing here reads from a view, so a statement over its caps or with a refused key fails
  // before the first read-back.
  const uint64_t n = set.rows.size();
  // Sorting needs a key from every row, whatever the window: LIMIT 1 over 500 rows still counts as
  // 500. A count equal to the cap passes.
  if (!tail.order_by.empty() && n > options.max_order_materialization) {
    return Err(mutation_cap_error("max_order_materialization", n, options.max_order_materialization));
  }
  // Without DISTINCT the window alone fixes the size of the output, so 10 rows under SKIP 2 LIMIT
  // 5 are checked as 5. With DISTINCT the size is known only once duplicates are gone, and
  // prepare_mutation_return checks it then.
  if (!tail.distinct) {
    const uint64_t m = mutation_return_window_rows(tail, n);
    if (m > options.max_rows) return Err(mutation_cap_error("max_rows", m, options.max_rows));
  }
  for (const GqlOrderItem& item : tail.order_by) VS_TRY(check_mutation_order_expr(plan, set, item.expr, item.span));
  if (tail.distinct) {
    // A separate pass, so metadata assigned by the commit is reported first, even when an earlier
    // column would fail the DISTINCT check below.
    for (const GqlMutationReturnColumn& item : tail.items) {
      VS_TRY(check_commit_assigned_metadata(plan, item.expression, false));
    }
    for (const GqlMutationReturnColumn& item : tail.items) {
      VS_TRY(check_mutation_distinct_expr(plan, set, item.expression));
    }
  }
  return {};
}

// The rows in output order before DISTINCT: the order keys of every row,
// from one read-back of what they read, sorted, cut to the window unless
// DISTINCT comes first.
Result<std::vector<uint64_t>> select_return_rows(const GqlMutationPlan& plan, const MutationReturnTail& tail,
                                                 const GqlOptions& options, const GqlMutationRowSet& set,
                                                 const ReadView& snapshot, ObservedIds& observed) {
  const uint64_t n = set.rows.size();
  // The order keys decide which rows the window keeps, so the reads for them cover all rows and
  // not a selection.
  std::vector<uint64_t> rows = all_rows(n);
  ReturnReads reads;
  for (const GqlOrderItem& item : tail.order_by) {
    collect_return_reads(plan, set, item.expr, rows, ReadMode::OrderKey, reads, observed);
  }
  // Without an ORDER BY both sets are empty and nothing is fetched.
  MutationReadBack read_back = VS_TRY(hydrate_return_elements(snapshot, reads.read_nodes, reads.read_edges));
  std::vector<query::SortAtomList> order;
  if (!tail.order_by.empty()) {
    const MutationReturnSources sources = return_sources(set, read_back, nullptr, options, false);
    for (uint64_t i = 0; i < n; ++i) {
      const query::GraphBindingRow bindings = VS_TRY(mutation_return_binding_row(plan, set.rows[i], sources));
      // Entry i of `order` belongs to row i. The loop must not skip a row, or the keys would shift
      // against the row indexes.
      query::SortAtomList& atoms = order.emplace_back();
      for (size_t k = 0; k < tail.order_by.size(); ++k) {
        // bound_order_by runs parallel to order_by: position k gives the bound form to evaluate
        // and the source span for its error.
        RowValue v = VS_TRY(eval_return_expr(tail.bound_order_by[k], bindings, true, plan.statement.text));
        atoms.push_back(VS_TRY(order_atom(v, tail.order_by[k].span)));
      }
    }
  }
  // The last argument cuts to the window only without DISTINCT. Cutting first would let duplicates
  // use up the limit: values A, A, B under LIMIT 2 would end as A alone where A, B is due.
  return select_mutation_return_rows(std::move(order), tail, n, !tail.distinct);
}

}  // namespace

Result<MutationReturnProjection> prepare_mutation_return(const GqlMutationPlan& plan, MutationReturnTail tail,
                                                         const GqlOptions& options, const GqlMutationRowSet& set,
                                                         const ReadView& snapshot) {
  VS_TRY(check_return_rows(plan, tail, options, set));
  // Shared by the order-key pass and the item pass, so an element read for a key stays observed
  // even if the window drops its row: its value helped decide which rows are returned.
  ObservedIds observed;
  std::vector<uint64_t> selected = VS_TRY(select_return_rows(plan, tail, options, set, snapshot, observed));

  // Every item on every selected row, so that a RETURN that cannot succeed
  // fails before the commit; DISTINCT keeps the values for its keys.
  ReturnReads item_reads;
  for (const GqlMutationReturnColumn& item : tail.items) {
    collect_return_reads(plan, set, item.expression, selected, ReadMode::Return, item_reads, observed);
  }
  // A second read-back, apart from the one for the keys, because it covers the selected rows only.
  // It stays in this local since `sources` points into it.
  const MutationReadBack read_back =
      VS_TRY(hydrate_return_elements(snapshot, item_reads.read_nodes, item_reads.read_edges));
  const MutationReturnSources sources = return_sources(set, read_back, nullptr, options, true);
  std::vector<std::vector<RowValue>> values;
  for (uint64_t i : selected) {
    if (i >= set.rows.size()) return Err(row_index_error());
    std::vector<RowValue> row = VS_TRY(eval_return_items(tail, plan, set.rows[i], sources));
    // Without DISTINCT the values are discarded: this evaluation is a trial, and the output is
    // computed afresh from the committed view.
    if (tail.distinct) values.push_back(std::move(row));
  }
  if (tail.distinct) {
    // Duplicates go first and the window falls on what is left. Rows 0, 1, 2, 3 with values A, A,
    // B, C become 0, 2, 3, and SKIP 1 LIMIT 1 then leaves row 2.
    selected = VS_TRY(distinct_mutation_rows(set, selected, values, options.max_groups));
    query::keep_row_window(selected, tail.skip, tail.limit);
  }
  // For DISTINCT this is the only max_rows check, as check_return_rows could not yet know the
  // count. The cap applies after the window, so rows it removed do not count.
  if (selected.size() > options.max_rows) return Err(mutation_cap_error("max_rows", selected.size(), options.max_rows));
  // The reads gathered earlier cover rows that DISTINCT or the window has since dropped. They are
  // collected again for the surviving rows, so that the projection does not fetch elements it will
  // not return.
  if (tail.distinct) {
    ReturnReads kept;
    ObservedIds kept_observed;
    for (const GqlMutationReturnColumn& item : tail.items) {
      collect_return_reads(plan, set, item.expression, selected, ReadMode::Return, kept, kept_observed);
    }
    item_reads = std::move(kept);
    // The observed ids are merged, not replaced: the values of the dropped rows were compared too,
    // so the outcome depends on them.
    observed.nodes.merge(kept_observed.nodes);
    observed.edges.merge(kept_observed.edges);
  }

  // Created positions travel apart from the ids because only the commit result can turn them into
  // ids. The sets moved here are not used again in this function.
  MutationReturnProjection out;
  out.tail = std::move(tail);
  out.row_indexes = std::move(selected);
  out.read_node_ids = std::move(item_reads.read_nodes);
  out.read_edge_ids = std::move(item_reads.read_edges);
  out.created_node_ordinals = std::move(item_reads.created_nodes);
  out.created_edge_ordinals = std::move(item_reads.created_edges);
  out.observed_node_ids = std::move(observed.nodes);
  out.observed_edge_ids = std::move(observed.edges);
  return out;
}

namespace {

// A result cell: nodes, edges and path members as the records the row
// held, with the staged marks dropped.
query::GraphValue return_graph_value(RowValue value) {
  // An entry with a value yields that record, its own id included. An entry without one yields a
  // default record that carries only the entry's id.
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
      // Everything that is neither a node nor an edge is taken as a path, so the callback relies
      // on the walk handing it no other kind.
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

Result<std::vector<std::vector<query::GraphValue>>> project_mutation_return(
    const GqlMutationPlan& plan, const GqlMutationRowSet& set, const TxnCommitResult& commit,
    const MutationReturnProjection& projection, const ReadView* committed, const GqlOptions& options) {
  std::vector<std::vector<query::GraphValue>> rows;
  // Tested before the view, so a null `committed` is acceptable when no row is returned.
  // ReturnStage::needs_committed_view reports this same condition.
  if (projection.row_indexes.empty()) return rows;
  if (committed == nullptr) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN projection requires the committed read view"));
  }
  // Copied because the projection is const and the committed ids of created elements are about to
  // be added.
  std::set<NodeId> nodes = projection.read_node_ids;
  std::set<EdgeId> edges = projection.read_edge_ids;
  for (size_t ordinal : projection.created_node_ordinals) {
    if (ordinal >= set.created_nodes.size()) continue;
    // The commit result maps the element's local handle to its committed id. If position 1 has a
    // local that maps to 42, node 42 joins the batch. A position with no mapping adds nothing.
    if (auto it = commit.node_locals.find(set.created_nodes[ordinal].local); it != commit.node_locals.end()) {
      nodes.insert(it->second);
    }
  }
  for (size_t ordinal : projection.created_edge_ordinals) {
    // An edge's local is optional, unlike a node's, so its presence is tested before it is
    // dereferenced below.
    if (ordinal >= set.created_edges.size() || !set.created_edges[ordinal].local) continue;
    if (auto it = commit.edge_locals.find(*set.created_edges[ordinal].local); it != commit.edge_locals.end()) {
      edges.insert(it->second);
    }
  }
  // From here on the write is already committed, so an error means that the rows could not be
  // produced, not that the mutation was undone.
  const MutationReadBack read_back = VS_TRY(hydrate_return_elements(*committed, nodes, edges));
  const MutationReturnSources sources = return_sources(set, read_back, &commit, options, true);
  // Follows the order settled before the commit. Nothing is sorted or deduplicated again, so the
  // committed view can change the values shown but not which rows appear or where.
  for (uint64_t i : projection.row_indexes) {
    if (i >= set.rows.size()) return Err(row_index_error());
    std::vector<RowValue> values = VS_TRY(eval_return_items(projection.tail, plan, set.rows[i], sources));
    std::vector<query::GraphValue>& row = rows.emplace_back();
    row.reserve(values.size());
    for (RowValue& v : values) row.push_back(return_graph_value(std::move(v)));
  }
  return rows;
}

namespace {

// The stage the driver runs: the prevalidated tail until prepare, then
// the projection until project.
class ReturnStage final : public GqlMutationReturnStage {
 public:
  // Keeps a reference to the plan, which must outlive the stage, but its own copy of the options.
  // `tail_` also serves as the state: engaged until prepare succeeds, empty from then on.
  ReturnStage(const GqlMutationPlan& plan, const GqlOptions& options, MutationReturnTail tail)
      : plan_(plan), options_(options), tail_(std::move(tail)) {}

  Result<void> prepare(const GqlMutationRowSet& rows, const ReadView& snapshot) override {
    if (!tail_) return Err(EngineError::invalid_operation("GQL mutation RETURN was already prepared"));
    projection_ = VS_TRY(prepare_mutation_return(plan_, std::move(*tail_), options_, rows, snapshot));
    // Reached only on success, so after a failed prepare `tail_` is still engaged and project
    // refuses to run.
    tail_.reset();
    return {};
  }
  // The observed ids, needs_committed_view and work all read `projection_`, which is empty until
  // prepare succeeds. Asked earlier, they answer with empty sets, false and 0.
  const std::set<NodeId>& observed_node_ids() const override { return projection_.observed_node_ids; }
  const std::set<EdgeId>& observed_edge_ids() const override { return projection_.observed_edge_ids; }
  bool needs_committed_view() const override { return !projection_.row_indexes.empty(); }
  // Adds up the sizes of the sets, so an element both read and observed counts twice: 3 nodes
  // read, 2 of them also observed, make 5. The sum saturates and does not wrap.
  uint64_t work() const override {
    uint64_t w = 0;
    for (uint64_t s : {projection_.read_node_ids.size(), projection_.read_edge_ids.size(),
                       projection_.created_node_ordinals.size(), projection_.created_edge_ordinals.size(),
                       projection_.observed_node_ids.size(), projection_.observed_edge_ids.size()}) {
      w = saturating_add(w, s);
    }
    return w;
  }
  Result<std::vector<std::vector<query::GraphValue>>> project(const GqlMutationRowSet& rows,
                                                              const TxnCommitResult& commit,
                                                              const ReadView* committed) override {
    // An engaged tail means that there is no projection yet. The test keeps an unprepared stage
    // from passing off its empty row list as a result with no rows.
    if (tail_) return Err(EngineError::invalid_operation("GQL mutation RETURN was projected before it was prepared"));
    return project_mutation_return(plan_, rows, commit, projection_, committed, options_);
  }

 private:
  const GqlMutationPlan& plan_;
  GqlOptions options_;
  std::optional<MutationReturnTail> tail_;
  MutationReturnProjection projection_;
};

}  // namespace

Result<std::unique_ptr<GqlMutationReturnStage>> begin_mutation_return(const GqlMutationPlan& plan,
                                                                      const GqlParamMap& params,
                                                                      const GqlOptions& options) {
  std::optional<MutationReturnTail> tail = VS_TRY(prevalidate_mutation_return(plan, params, options));
  // No tail gives a null pointer and not an error, so the caller must test the result before using
  // it. Errors from the prevalidation are returned before any stage exists.
  if (!tail) return std::unique_ptr<GqlMutationReturnStage>();
  // `params` is used only by the prevalidation and is not kept, whereas the stage goes on
  // referring to `plan`.
  return std::unique_ptr<GqlMutationReturnStage>(std::make_unique<ReturnStage>(plan, options, std::move(*tail)));
}

}  // namespace velstrand::gql
