// Mutation explain, in record order: the RETURN columns; the read prefix
// explained like a read statement, with the hidden columns that carry its
// rows into the writes; SKIP and LIMIT evaluated (SKIP held against
// max_skip); one operation row per elementary write; the labels the
// statement may create elements under; the flags; warnings sorted without
// repeats; the three fixed notes. Nothing is written and no label is
// resolved against the catalogue, so no label token is allocated.
#include "gql/session/gql_mutation_explain.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_return_tail.h"
#include "gql/session/gql_read_run.h"
#include "gql/lower/read/gql_lower_expr.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::gql {

namespace {

// Used for every operation except MERGE, which has the two overlay texts below: the key one for
// nodes and the triple one for relationships.
constexpr std::string_view kPerRow = "per mutation input row";
constexpr std::string_view kPerRowKeyOverlay = "per mutation input row with statement-local key overlay";
constexpr std::string_view kPerRowTripleOverlay = "per mutation input row with statement-local triple overlay";

constexpr std::string_view kSideEffectNote =
    "Mutation explain is side-effect-free and does not open write transactions, allocate label tokens, append WAL "
    "records, mutate memtables, or enqueue index followups";
constexpr std::string_view kExecutionNote =
    "CREATE, MERGE, SET, REMOVE, DELETE, and DETACH DELETE execution are supported through one WriteTxn; MERGE uses "
    "batch transaction snapshot lookups plus statement-local overlays; SET and REMOVE use internal by-ID record "
    "replacement adapters; DETACH DELETE reuses the transaction's cascade planning";
constexpr std::string_view kReturnNote =
    "mutation RETURN supports row operations, compact-row-compatible rows, include_vectors projection, post-commit "
    "batch hydration, and internal read-set validation of returned aliases for CREATE, SET, and REMOVE; RETURN after "
    "DELETE or DETACH DELETE remains rejected";
// Not one of the fixed notes: it is placed inside return_plan and so appears only for a statement
// that has a RETURN.
constexpr std::string_view kPostCommitNote =
    "mutation RETURN prevalidates expressions and row operations before staging, applies ORDER BY, SKIP, and LIMIT "
    "to returned rows only, guards returned existing aliases and hydrated path elements with an internal read set "
    "before commit, then performs deterministic post-commit batch projection";

// Takes any range of strings and keeps its order, so a vector prints as given and a set prints
// sorted. Each name is quoted, which keeps a comma inside a name apart from the separators. An
// empty range gives "[]".
std::string name_list(const auto& names) {
  std::string out = "[";
  bool first = true;
  for (const std::string& n : names) {
    if (!first) out += ", ";
    first = false;
    out += query::graph_debug_quoted(n);
  }
  out += "]";
  return out;
}

// Drops the slot numbers and keeps the keys in map order, which is sorted by key: properties
// written as b, a are listed as a, b.
std::vector<std::string> property_keys(const std::map<std::string, uint64_t>& properties) {
  std::vector<std::string> out;
  for (const auto& [key, slot] : properties) out.push_back(key);
  return out;
}

GqlMutationExplainOp row(std::string op, std::optional<std::string> alias, std::string_view multiplicity,
                         std::string detail) {
  return GqlMutationExplainOp{std::move(op), std::move(alias), std::string(multiplicity), std::move(detail)};
}

// Appends to `out` because one CREATE can give many rows. Within a pattern all nodes come before
// all relationships, whatever the written order: (a)-[:R]->(b) gives two node rows and then the
// edge row.
void create_rows(const GqlWriteOp::Create& create, std::vector<GqlMutationExplainOp>& out) {
  for (const GqlWriteOp::CreatePattern& pattern : create.patterns) {
    for (const GqlWriteOp::CreateNode& node : pattern.nodes) {
      // A node whose create flag is off only refers to an element bound elsewhere, so it is shown
      // as used. would_create tests the same flag and leaves out its labels; the two have to
      // agree.
      out.push_back(row(node.create ? "CREATE NODE" : "USE NODE", node.alias, kPerRow,
                        fmt::format("labels={}; properties={}; staged through WriteTxn during execution",
                                    name_list(node.labels), name_list(property_keys(node.properties)))));
    }
    for (const GqlWriteOp::CreateRelationship& rel : pattern.relationships) {
      out.push_back(row("CREATE EDGE", rel.alias, kPerRow,
                        fmt::format("{} -[:{}]-> {}; properties={}; staged through WriteTxn during execution",
                                    rel.from_alias, rel.label, rel.to_alias, name_list(property_keys(rel.properties)))));
    }
  }
}

GqlMutationExplainOp set_row(const GqlWriteOp::SetItem& item) {
  return std::visit(
      [](const auto& i) -> GqlMutationExplainOp {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, GqlWriteOp::SetItem::Property>) {
          // The value appears only as the number of its slot, since explain does not evaluate it.
          // When the read prefix carries that slot, its expression is printed under the same
          // number by internal_columns.
          return row("SET PROPERTY", i.alias, kPerRow,
                     fmt::format("{}.{} = expr #{}; by-ID replacement adapter required", gql_alias_kind_name(i.kind),
                                 i.key, i.slot));
        } else if constexpr (std::is_same_v<T, GqlWriteOp::SetItem::Metadata>) {
          return row("SET METADATA", i.alias, kPerRow,
                     fmt::format("{} {}() = expr #{}; by-ID replacement adapter required", gql_alias_kind_name(i.kind),
                                 i.function, i.slot));
        } else if constexpr (std::is_same_v<T, GqlWriteOp::SetItem::MergeMap>) {
          return row("SET MAP MERGE", i.alias, kPerRow,
                     fmt::format("{} map merge from expr #{}; by-ID replacement adapter required",
                                 gql_alias_kind_name(i.kind), i.slot));
        } else {
          // The remaining case is the added label. A new kind of SET item would land here, and
          // would be reported as a label if it happened to have an alias and a label too, so give
          // it a branch of its own.
          return row("SET NODE LABEL", i.alias, kPerRow,
                     fmt::format("add label {}; by-ID replacement adapter required", query::graph_debug_quoted(i.label)));
        }
      },
      item.v);
}

GqlMutationExplainOp remove_row(const GqlWriteOp::RemoveItem& item) {
  if (const auto* p = std::get_if<GqlWriteOp::RemoveItem::Property>(&item.v)) {
    return row("REMOVE PROPERTY", p->alias, kPerRow,
               fmt::format("{}.{}; by-ID replacement adapter required", gql_alias_kind_name(p->kind), p->key));
  }
  // Relies on there being just two kinds of REMOVE item. A third kind would compile and then throw
  // std::bad_variant_access here at run time.
  const auto& l = std::get<GqlWriteOp::RemoveItem::Label>(item.v);
  return row("REMOVE NODE LABEL", l.alias, kPerRow,
             fmt::format("remove label {}; by-ID replacement adapter required", query::graph_debug_quoted(l.label)));
}

// One MERGE gives one row. Its ON CREATE and ON MATCH items are only counted, not listed: two of
// the first and one of the second show as "ON CREATE items=2; ON MATCH items=1".
GqlMutationExplainOp merge_row(const GqlWriteOp::Merge& merge) {
  if (const auto* node = std::get_if<GqlWriteOp::MergeNode>(&merge.target)) {
    return row("MERGE NODE", node->alias, kPerRowKeyOverlay,
               fmt::format("label={}; key expr #{}; ON CREATE items={}; ON MATCH items={}; staged through WriteTxn "
                           "during execution",
                           query::graph_debug_quoted(node->label), node->identity_slot, merge.on_create.size(),
                           merge.on_match.size()));
  }
  // As in remove_row, whatever is not a node is taken to be a relationship, and another kind of
  // target would throw here.
  const auto& rel = std::get<GqlWriteOp::MergeRelationship>(merge.target);
  // The need for edge uniqueness is only stated in the text; this function does not look at the
  // setting.
  return row("MERGE EDGE", rel.alias, kPerRowTripleOverlay,
             fmt::format("{} -[:{}]-> {}; requires edge_uniqueness=true; ON CREATE items={}; ON MATCH items={}; "
                         "staged through WriteTxn during execution",
                         rel.from_alias, rel.label, rel.to_alias, merge.on_create.size(), merge.on_match.size()));
}

PropValue text(std::string_view s) { return PropValue::string(std::string(s)); }

PropValue text_list(const auto& items) {
  PropArray out;
  for (const std::string& s : items) out.push_back(text(s));
  return PropValue::array(std::move(out));
}

PropValue operation_cell(const GqlMutationExplainOp& op) {
  return PropValue::map(PropMap{
      {"op", text(op.op)},
      {"target_alias", op.target_alias ? text(*op.target_alias) : PropValue::null()},
      {"row_multiplicity", text(op.row_multiplicity)},
      {"detail", text(op.detail)},
  });
}

// The lines of the hidden columns that carry read-prefix rows into the
// writes, with the aliases they identify and the number of value columns.
struct InternalColumns {
  std::vector<std::string> lines;
  std::vector<std::string> target_aliases;
  uint64_t expression_columns = 0;
};

// Gives one line per hidden column, in the order in which mutation_row_of reads their cells.
// Example: an ElementId column for n, a PathIds column for p and one Slot column give three lines,
// the target aliases n and p, and an expression_columns of 1. A path takes two cells in a row but
// only one line here.
Result<InternalColumns> internal_columns(const GqlMutationPlan& plan, const GqlMutationRead& read) {
  GqlAliasScope scope;
  // Lowering a scalar alias below needs to know what kind of thing each name is bound to, so the
  // scope is filled from all bindings of the plan before the loop starts.
  for (const auto& [name, binding] : plan.bindings) scope[name] = graph_binding_kind_of(binding.kind);
  InternalColumns out;
  for (const GqlHiddenColumn& c : read.hidden_columns) {
    switch (c.kind) {
      case GqlHiddenColumn::Kind::ElementId:
        out.lines.push_back(fmt::format("target id: {} ({})", c.alias, gql_alias_kind_name(c.binding_kind)));
        out.target_aliases.push_back(c.alias);
        break;
      case GqlHiddenColumn::Kind::PathIds:
        out.lines.push_back(fmt::format("target path identity: {}", c.alias));
        out.target_aliases.push_back(c.alias);
        break;
      case GqlHiddenColumn::Kind::Scalar: {
        // The alias is wrapped as a variable expression and lowered, so that its text has the same
        // form as the lowered expressions printed for slots.
        query::GraphExpr e = VS_TRY(lower_gql_expr(GqlExpr{GqlExpr::Variable{c.alias}, {}}, scope));
        out.lines.push_back(fmt::format("scalar value: {} = {}", c.columns.at(0), query::graph_debug_text(e)));
        ++out.expression_columns;
        break;
      }
      case GqlHiddenColumn::Kind::Slot: {
        // The expression's text is read from plan.expressions, so a number beyond its end has
        // nothing to show and fails the explain. When rows are built, the value of such a slot is
        // skipped instead.
        if (c.slot >= plan.expressions.size()) {
          return Err(EngineError::invalid_operation(
              fmt::format("GQL mutation expression ref #{} is missing from the execution plan", c.slot)));
        }
        out.lines.push_back(
            fmt::format("expr value #{}: {}", c.slot, query::graph_debug_text(plan.expressions[c.slot].lowered)));
        ++out.expression_columns;
        break;
      }
    }
  }
  return out;
}

// The read prefix's own columns; its read plan is the statement plan's
// read part, which the binding places beside them.
PropValue read_prefix_cell(InternalColumns internal) {
  return PropValue::map(PropMap{
      {"internal_columns", text_list(internal.lines)},
      {"target_aliases", text_list(internal.target_aliases)},
      {"expression_columns", PropValue::uint64(internal.expression_columns)},
  });
}

struct WouldCreate {
  // Sets, so that a label named by several clauses is listed once and the output is sorted
  // whatever the clause order.
  std::set<std::string> node_labels;
  std::set<std::string> edge_labels;
  // True once any clause is a MERGE; explain then reports that the transaction snapshot is used
  // even without a read prefix.
  bool merges = false;
  // True once any clause is a MERGE, SET or REMOVE; reported as replacement_adapters.
  bool replaces = false;
};

// Collects what might be created, not what will be: the label of a MERGE is included although the
// element may turn out to exist. A label added by SET is not collected, as SET creates no element,
// and DELETE contributes nothing.
WouldCreate would_create(const std::vector<GqlWriteOp>& write_ops) {
  WouldCreate out;
  for (const GqlWriteOp& op : write_ops) {
    if (const auto* create = std::get_if<GqlWriteOp::Create>(&op.v)) {
      for (const GqlWriteOp::CreatePattern& p : create->patterns) {
        for (const GqlWriteOp::CreateNode& n : p.nodes) {
          if (n.create) out.node_labels.insert(n.labels.begin(), n.labels.end());
        }
        for (const GqlWriteOp::CreateRelationship& r : p.relationships) out.edge_labels.insert(r.label);
      }
    } else if (const auto* merge = std::get_if<GqlWriteOp::Merge>(&op.v)) {
      out.merges = true;
      // Set for every MERGE, even one without ON CREATE or ON MATCH items.
      out.replaces = true;
      if (const auto* node = std::get_if<GqlWriteOp::MergeNode>(&merge->target)) {
        out.node_labels.insert(node->label);
      } else {
        out.edge_labels.insert(std::get<GqlWriteOp::MergeRelationship>(merge->target).label);
      }
    } else if (std::holds_alternative<GqlWriteOp::Set>(op.v) || std::holds_alternative<GqlWriteOp::Remove>(op.v)) {
      out.replaces = true;
    }
  }
  return out;
}

}  // namespace

// Works from the write clauses alone and keeps their order. Each item of SET, REMOVE or DELETE
// gets its own row, while a MERGE gets one. Example: CREATE (a)-[:R]->(b) followed by a SET with
// two items gives 3 + 2 = 5 rows.
std::vector<GqlMutationExplainOp> mutation_explain_operations(const std::vector<GqlWriteOp>& write_ops) {
  std::vector<GqlMutationExplainOp> out;
  for (const GqlWriteOp& op : write_ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, GqlWriteOp::Create>) {
            create_rows(o, out);
          } else if constexpr (std::is_same_v<T, GqlWriteOp::Merge>) {
            out.push_back(merge_row(o));
          } else if constexpr (std::is_same_v<T, GqlWriteOp::Set>) {
            for (const GqlWriteOp::SetItem& item : o.items) out.push_back(set_row(item));
          } else if constexpr (std::is_same_v<T, GqlWriteOp::Remove>) {
            for (const GqlWriteOp::RemoveItem& item : o.items) out.push_back(remove_row(item));
          } else {
            // The last branch is for DELETE. A new kind of clause would end up here and fail to
            // compile unless it had targets and a detach flag, which is a hint to add a branch
            // above.
            for (const GqlWriteOp::DeleteTarget& t : o.targets) {
              out.push_back(row(o.detach ? "DETACH DELETE" : "DELETE", t.alias, kPerRow,
                                fmt::format("{} target; staged through WriteTxn delete intents during execution",
                                            gql_alias_kind_name(t.kind))));
            }
          }
        },
        op.v);
  }
  return out;
}

// Takes the plan by value because the lowered read is moved out of it. An error in the hidden
// columns, in the explain of the read or in the counts of SKIP and LIMIT fails the whole explain;
// no partial result is given.
Result<GqlStatementPlan> explain_gql_mutation(DatabaseEngine& engine, GqlMutationPlan plan,
                                              const GqlParamMap& params, const GqlOptions& options) {
  GqlStatementPlan out;
  out.kind = GqlResultKind::Mutation;
  out.columns = plan.result_columns;
  std::vector<std::string> warnings = plan.warnings;
  PropMap section;
  if (plan.read_target) {
    InternalColumns internal = VS_TRY(internal_columns(plan, *plan.read_target));
    // A copy, so that the dropped cursor and the prefix's own row limit apply to this read only.
    // The counts of SKIP and LIMIT further down still see the caller's options.
    GqlOptions read_options = options;
    read_options.cursor.reset();
    read_options.max_rows = plan.read_target->max_rows;
    // Only the lowered read is moved away. plan.read_target itself stays set, and
    // uses_transaction_snapshot below depends on that.
    GqlStatementPlan read = VS_TRY(explain_gql_read(engine, std::move(*plan.read_target->lowered), nullptr, read_options));
    if (read.read) {
      // The warnings have to be copied before read.read is moved into the result two steps later.
      warnings.insert(warnings.end(), read.read->warnings.begin(), read.read->warnings.end());
      section.emplace("read_prefix", read_prefix_cell(std::move(internal)));
      out.read = std::move(read.read);
      // Overwrites the reported limit with the prefix's own, so that the plan shows the number of
      // rows this read is really held to.
      out.read->max_rows = read_options.max_rows;
    }
  }
  PropArray operations;
  for (const GqlMutationExplainOp& op : mutation_explain_operations(plan.write_ops)) {
    operations.push_back(operation_cell(op));
  }
  section.emplace("operations", PropValue::array(std::move(operations)));
  // RETURN needs both a clause in the statement and columns that are not None; otherwise the
  // section has no return_plan key at all.
  if (plan.statement.returning && !std::holds_alternative<GqlMutationReturn::None>(plan.return_columns.v)) {
    // Evaluated with the statement's parameters, so explain shows actual numbers. SKIP 5 without
    // LIMIT gives a skip of 5 and a limit of null, which differs from a limit of 0.
    GqlEvaluatedTail counts = VS_TRY(eval_mutation_tail_counts(plan, params, options));
    section.emplace("return_plan",
                    PropValue::map(PropMap{
                        {"columns", text_list(plan.result_columns)},
                        {"order_items", PropValue::uint64(plan.statement.returning->order_by.size())},
                        {"skip", PropValue::uint64(counts.skip)},
                        {"limit", counts.limit ? PropValue::uint64(*counts.limit) : PropValue::null()},
                        {"post_commit_hydration", text(kPostCommitNote)},
                    }));
  }
  WouldCreate creates = would_create(plan.write_ops);
  section.emplace("would_create_node_labels", text_list(creates.node_labels));
  section.emplace("would_create_edge_labels", text_list(creates.edge_labels));
  // Example: a lone CREATE gives false, while a MERGE gives true even without a read prefix.
  section.emplace("uses_transaction_snapshot", PropValue::boolean(plan.read_target.has_value() || creates.merges));
  section.emplace("uses_write_txn", PropValue::boolean(true));
  section.emplace("replacement_adapters", PropValue::boolean(creates.replaces));
  section.emplace("atomic_commit", PropValue::boolean(true));
  out.section = std::move(section);
  // Warnings of the plan and of its read prefix were joined above and may overlap; sorting also
  // makes the result independent of the order in which they were gathered.
  sort_dedup_strings(warnings);
  out.warnings = std::move(warnings);
  out.notes = {std::string(kSideEffectNote), std::string(kExecutionNote), std::string(kReturnNote)};
  return out;
}

}  // namespace velstrand::gql
