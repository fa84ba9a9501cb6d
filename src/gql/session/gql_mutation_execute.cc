// One mutation statement as one write transaction: RETURN validated first,
// the transaction opened on a snapshot, the read prefix run on that
// snapshot and its rows turned into mutation rows, the clauses applied,
// RETURN prepared, the CREATE targets checked absent, everything staged
// and committed at once, RETURN projected on the committed state, and the
// statement's statistics assembled. Until the commit nothing reaches the
// store: any earlier failure drops the transaction and leaves no trace.
#include <fmt/format.h>

#include "engine/engine.h"
#include "gql/lower/write/gql_mutation_return_tail.h"
#include "gql/session/gql_mutation_execute.h"
#include "gql/session/gql_read_run.h"
#include "query/exec/mutate/mutation_return.h"
#include "util/clock.h"
#include "util/saturating.h"

namespace velstrand::gql {

using query::apply_mutation_clauses;
using query::check_create_targets_absent;
using query::evaluate_mutation_slot;
using query::GqlMutationRow;
using query::GqlMutationRowSet;
using query::GraphValue;
using query::GraphValueKind;
using query::mutation_cap_error;
using query::mutation_committed_return_error;
using query::MutationReturnStage;

namespace {

// Slots the statement evaluates itself: neither evaluated by the apply loop
// nor computed by the read prefix.
std::vector<uint64_t> pending_slots(const GqlMutationPlan& plan) {
  // Stays empty when the plan has no read prefix, so that each slot that is not write_bound then
  // counts as pending.
  std::set<uint64_t> from_read;
  if (plan.read_target) {
    for (const GqlHiddenColumn& c : plan.read_target->hidden_columns) {
      if (c.kind == GqlHiddenColumn::Kind::Slot) from_read.insert(c.slot);
    }
  }
  std::vector<uint64_t> out;
  // The result follows the order of plan.expressions. Example: with slots 0, 1 and 2, slot 1
  // write_bound and slot 2 carried by a Slot column of the read prefix, the result is {0}.
  // eval_pending_slots uses these numbers as indexes into plan.expressions, so a slot's number has
  // to equal its position there.
  for (const GqlExpressionSlot& slot : plan.expressions) {
    if (!slot.write_bound && !from_read.contains(slot.number)) out.push_back(slot.number);
  }
  return out;
}

// The values of the pending slots: the same for every row, since they name
// no alias, so they are evaluated once per statement.
Result<std::vector<std::pair<uint64_t, GraphValue>>> eval_pending_slots(const GqlMutationPlan& plan,
                                                                        const std::vector<uint64_t>& pending) {
  std::vector<std::pair<uint64_t, GraphValue>> out;
  // An empty row takes the place of the input row, so a value computed here cannot depend on what
  // one particular row has bound.
  const GqlMutationRow no_aliases;
  for (uint64_t s : pending) {
    // Guards the index into plan.expressions below, and also the later writes to row.values[slot],
    // because read_mutation_rows works with rows sized to plan.expressions.
    if (s >= plan.expressions.size()) {
      return Err(EngineError::invalid_operation(fmt::format("mutation operation expression id {} is not available", s)));
    }
    std::optional<GraphValue> value = VS_TRY(evaluate_mutation_slot(plan, plan.expressions[s], no_aliases, {}));
    // An empty optional means that the expression gave no value at all, which is an error here. A
    // GraphValue of kind Null is a value and is kept.
    if (!value) {
      return Err(EngineError::invalid_operation("GQL CREATE operation expression cannot produce graph elements"));
    }
    out.emplace_back(s, std::move(*value));
  }
  return out;
}

// A cell as messages show it: its kind, and its content for a scalar.
std::string cell_text(const GraphValue& cell) {
  // There is no default case: each listed kind returns on its own, and the "?" after the switch is
  // reached only by a kind without a case. Lists, maps and bytes show just their length, which
  // keeps error messages short whatever the cell holds.
  switch (cell.kind()) {
    case GraphValueKind::Null: return "Null";
    case GraphValueKind::Bool: return fmt::format("Bool({})", cell.as_bool());
    case GraphValueKind::Int: return fmt::format("Int({})", cell.as_int());
    case GraphValueKind::UInt: return fmt::format("UInt({})", cell.as_uint());
    case GraphValueKind::Float: return fmt::format("Float({})", cell.as_float());
    case GraphValueKind::String: return fmt::format("String({})", txn_quoted(cell.as_string()));
    case GraphValueKind::Bytes: return fmt::format("Bytes(len {})", cell.as_bytes().size());
    case GraphValueKind::List: return fmt::format("List(len {})", cell.as_list().size());
    case GraphValueKind::Map: return fmt::format("Map(len {})", cell.as_map().size());
    case GraphValueKind::NodeId: return fmt::format("NodeId({})", cell.as_node_id());
    case GraphValueKind::EdgeId: return fmt::format("EdgeId({})", cell.as_edge_id());
    case GraphValueKind::Node: return "Node";
    case GraphValueKind::Edge: return "Edge";
    case GraphValueKind::Path: return "Path";
  }
  return "?";
}

// Reads a cell as an element id, or gives nullopt when it cannot be one. Null ends in the default
// case too, so callers test for Null first if "bound to nothing" has to differ from "not an id".
std::optional<uint64_t> cell_id(const GraphValue& cell) {
  switch (cell.kind()) {
    case GraphValueKind::Int: {
      const int64_t v = cell.as_int();
      // The cast would turn a negative number into a huge id: -1 would become
      // 18446744073709551615. Such a cell is reported as a non-id value instead.
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    case GraphValueKind::UInt: return cell.as_uint();
    case GraphValueKind::NodeId: return cell.as_node_id();
    case GraphValueKind::EdgeId: return cell.as_edge_id();
    default: return std::nullopt;
  }
}

// Example: alias n with a cell of Int(-3) gives "mutation read-prefix alias 'n' returned non-id
// value Int(-3)".
EngineError non_id(std::string_view alias, const GraphValue& cell) {
  return EngineError::invalid_operation(
      fmt::format("mutation read-prefix alias '{}' returned non-id value {}", alias, cell_text(cell)));
}

// Turns one list cell of a path into ids, keeping their order and any repeats; an empty list gives
// an empty vector. One bad entry fails the whole path. `which` only names the column in messages.
// A cell that is Null as a whole is handled by mutation_row_of before the call.
Result<std::vector<uint64_t>> path_ids(std::string_view alias, const GraphValue& cell, std::string_view which) {
  if (cell.kind() != GraphValueKind::List) {
    return Err(EngineError::invalid_operation(fmt::format("mutation read-prefix path alias '{}' returned non-list {} value {}",
                                                          alias, which, cell_text(cell))));
  }
  std::vector<uint64_t> out;
  for (const GraphValue& item : cell.as_list()) {
    // Tested before cell_id, which would give nullopt for Null as well and so lead to the less
    // exact non-id message.
    if (item.kind() == GraphValueKind::Null) {
      return Err(EngineError::invalid_operation(
          fmt::format("mutation read-prefix path alias '{}' returned null {} entry", alias, which)));
    }
    std::optional<uint64_t> id = cell_id(item);
    if (!id) return Err(non_id(alias, item));
    out.push_back(*id);
  }
  return out;
}

// One read row as a mutation row, its cells taken in the hidden columns'
// order; cells past the last column are ignored.
Result<GqlMutationRow> mutation_row_of(std::vector<GraphValue>& cells, const GqlMutationPlan& plan) {
  GqlMutationRow row;
  // One empty entry per expression. Entries that the read prefix does not fill stay empty, and
  // that is how read_mutation_rows later knows where a pending value belongs.
  row.values.resize(plan.expressions.size());
  // The cursor is shared by all columns, so each case must advance it by exactly the cells it
  // owns: two for PathIds, one for the others. Example: the columns ElementId, PathIds, Slot read
  // cell 0, cells 1 and 2, and cell 3.
  size_t at = 0;
  auto missing = [](std::string_view what) {
    return EngineError::invalid_operation(fmt::format("mutation read prefix returned fewer {} than planned", what));
  };
  for (const GqlHiddenColumn& c : plan.read_target->hidden_columns) {
    switch (c.kind) {
      case GqlHiddenColumn::Kind::ElementId: {
        if (at >= cells.size()) return Err(missing("internal columns"));
        const GraphValue& cell = cells[at++];
        std::optional<uint64_t> id;
        // A Null cell leaves the id empty but the alias is still entered below, so later steps
        // find it as an alias bound to nothing rather than as an unknown one.
        if (cell.kind() != GraphValueKind::Null) {
          id = cell_id(cell);
          if (!id) return Err(non_id(c.alias, cell));
        }
        if (c.binding_kind == GqlAliasKind::Node) {
          row.node_bindings.insert_or_assign(c.alias, id);
        } else if (c.binding_kind == GqlAliasKind::Edge) {
          row.edge_bindings.insert_or_assign(c.alias, id);
        } else if (c.binding_kind == GqlAliasKind::Path) {
          // A path needs two lists of ids and arrives through a PathIds column, so a single id
          // cell for a path alias is refused.
          return Err(EngineError::invalid_operation("path aliases are not scalar mutation targets"));
        } else {
          return Err(EngineError::invalid_operation("scalar aliases are not mutation targets"));
        }
        break;
      }
      case GqlHiddenColumn::Kind::PathIds: {
        if (at >= cells.size()) return Err(missing("path node columns"));
        // Checked apart from the node cell so that the message names the half that is absent: with
        // 3 cells and the cursor at 2, the node list is there and the edge list is not.
        if (at + 1 >= cells.size()) return Err(missing("path edge columns"));
        const GraphValue& nodes = cells[at];
        const GraphValue& edges = cells[at + 1];
        at += 2;
        // If either half is Null, the path as a whole is bound to nothing; no path is kept with
        // only its nodes or only its edges.
        if (nodes.kind() == GraphValueKind::Null || edges.kind() == GraphValueKind::Null) {
          row.path_bindings.insert_or_assign(c.alias, std::nullopt);
          break;
        }
        std::vector<uint64_t> node_ids = VS_TRY(path_ids(c.alias, nodes, "node_ids"));
        std::vector<uint64_t> edge_ids = VS_TRY(path_ids(c.alias, edges, "edge_ids"));
        row.path_bindings.insert_or_assign(
            c.alias, std::make_pair(std::vector<NodeId>(node_ids.begin(), node_ids.end()),
                                    std::vector<EdgeId>(edge_ids.begin(), edge_ids.end())));
        break;
      }
      case GqlHiddenColumn::Kind::Scalar: {
        if (at >= cells.size()) return Err(missing("scalar columns"));
        row.scalar_values.insert_or_assign(c.alias, std::move(cells[at++]));
        break;
      }
      case GqlHiddenColumn::Kind::Slot: {
        if (at >= cells.size()) return Err(missing("expression columns"));
        // A slot number beyond the plan's expressions is dropped, but its cell is still consumed
        // below, so that the following columns stay aligned with their cells.
        if (c.slot < row.values.size()) row.values[c.slot] = std::move(cells[at]);
        ++at;
        break;
      }
    }
  }
  return row;
}

EngineError row_cap_error(std::string_view name, uint64_t attempted, uint64_t cap) {
  return mutation_cap_error(name, attempted, cap);
}

GqlMutationStats mutation_stats_of(const GqlMutationRowSet& rows, uint64_t rows_matched, uint64_t db_hits,
                                   std::optional<uint64_t> elapsed_us, const std::vector<std::string>& warnings) {
  // The initializer is positional. Several neighbours are plain counts, so swapping two of them
  // could compile and silently report the wrong figures; keep the order in step with the fields of
  // GqlMutationStats.
  return GqlMutationStats{rows.counts, rows_matched, rows.mutation_rows, rows.mutation_ops,
                          db_hits,     elapsed_us,   warnings};
}

std::optional<uint64_t> elapsed_since(GqlClock::time_point start) {
  auto d = GqlClock::now() - start;
  // A negative span would become a huge number in the unsigned cast, so it counts as 0. Otherwise
  // fractions of a microsecond are cut off: 1999 ns gives 1.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

EngineError gql_mutation_shape_unsupported(const GqlMutationPlan& plan) {
  return EngineError::gql_unsupported(
      "GQL mutation execution",
      "GQL mutation execution for the supplied clause combination is not supported by the current implementation",
      plan.statement.span);
}

namespace {

// The rows the apply loop runs over: one row of the pending slots without a
// read prefix, else the read prefix's rows on the statement's snapshot,
// held to the row cap.
struct MutationInputRows {
  std::vector<GqlMutationRow> rows;
  // Stays 0 without a read prefix; it goes into db_hits when the statement is profiled.
  uint64_t read_work = 0;
};

Result<MutationInputRows> read_mutation_rows(DatabaseEngine& engine, const ReadView& view, const GqlMutationPlan& plan,
                                             const GqlOptions& options) {
  // Evaluated only once some row needs them, so that a statement without
  // rows evaluates nothing.
  const std::vector<uint64_t> pending = pending_slots(plan);
  MutationInputRows out;
  if (!plan.read_target) {
    // Without a read prefix the statement still runs on one implied row, so a cap of 0 is already
    // exceeded: 1 attempted, 0 allowed.
    if (options.max_mutation_rows == 0) return Err(row_cap_error("max_mutation_rows", 1, 0));
    GqlMutationRow row;
    row.values.resize(plan.expressions.size());
    for (auto& [slot, value] : VS_TRY(eval_pending_slots(plan, pending))) row.values[slot] = std::move(value);
    out.rows.push_back(std::move(row));
    return out;
  }
  // Reads through the view that begin_write_txn supplied, so the rows and the writes derived from
  // them rest on the same state.
  GqlViewReadRows read = VS_TRY(
      run_gql_read_on_view(engine, view, *plan.read_target->lowered));
  const uint64_t n = read.rows.size();
  if (n > options.max_mutation_rows) return Err(row_cap_error("max_mutation_rows", n, options.max_mutation_rows));
  if (read.more) {
    // The read stopped with more rows to come, and the error names the smaller of the two limits,
    // or max_intermediate_bindings when they are equal. Example: with 1000 bindings and 100
    // mutation rows allowed, 100 rows and more to come report max_mutation_rows with 101
    // attempted; with 50 bindings allowed, 50 rows report max_intermediate_bindings with 51.
    const bool by_rows = options.max_intermediate_bindings > options.max_mutation_rows;
    return Err(row_cap_error(by_rows ? "max_mutation_rows" : "max_intermediate_bindings", saturating_add(n, 1),
                             by_rows ? options.max_mutation_rows : options.max_intermediate_bindings));
  }
  out.read_work = read.work;
  std::vector<std::pair<uint64_t, GraphValue>> pending_values;
  if (n > 0) pending_values = VS_TRY(eval_pending_slots(plan, pending));
  out.rows.reserve(read.rows.size());
  for (std::vector<GraphValue>& cells : read.rows) {
    GqlMutationRow row = VS_TRY(mutation_row_of(cells, plan));
    // The values are copied, not moved, because every row needs its own. A slot that the read
    // prefix has already filled keeps the value from the read.
    for (const auto& [slot, value] : pending_values) {
      if (!row.values[slot]) row.values[slot] = value;
    }
    out.rows.push_back(std::move(row));
    // mutation_row_of has moved values out of these cells; what remains is released row by row
    // instead of being held until the loop ends.
    cells.clear();
  }
  return out;
}

// Stages the loop's operations and replacements, commits, and projects the
// RETURN rows on the commit (an error of that projection says that the
// statement was committed).
Result<std::vector<std::vector<query::GraphValue>>> commit_mutation(WriteTxn& txn, GqlMutationRowSet& applied,
                                                                  const MutationReturnStage* returning,
                                                                  const ReadView& view, const GqlOptions& options) {
  // Set before staging, so that the limit and the names used to report it are in place when
  // stage_txn_ops runs.
  txn.cap = TxnOpCap{"GQL mutation", "max_mutation_ops", options.max_mutation_ops};
  VS_TRY(stage_txn_ops(txn, std::move(applied.operations)));
  // The caller goes on using `applied` for the projection and the statistics, so the handed-over
  // lists are left plainly empty rather than in a moved-from state.
  applied.operations.clear();
  for (TxnReplacement& r : applied.intents) txn.replacements.push_back(std::move(r));
  applied.intents.clear();

  Result<std::vector<std::vector<query::GraphValue>>> projected;
  if (returning && returning->needs_committed_view()) {
    TxnCommitWithView committed = VS_TRY(commit_write_txn_with_view(txn));
    // Joins the committed sources and their labels with the schemas and edge uniqueness of the
    // statement's own view. Both `committed` and `after` end with this block, so the projected
    // rows must not point into them.
    const ReadView after{committed.sources, committed.sources->labels, view.schemas, view.edge_uniqueness};
    projected = returning->project(applied, committed.result, &after);
  } else {
    TxnCommitResult committed = VS_TRY(commit_write_txn(txn));
    // Without RETURN the commit has still been made; there are simply no rows to give back.
    if (!returning) return std::vector<std::vector<query::GraphValue>>{};
    projected = returning->project(applied, committed, nullptr);
  }
  // Only projection errors get this wrapping. A failed commit has already left through VS_TRY
  // above, so it is never described as committed.
  if (!projected) return Err(mutation_committed_return_error(projected.error()));
  return std::move(*projected);
}

}  // namespace

Result<GqlResult> execute_gql_mutation(DatabaseEngine& engine, GqlMutationPlan& plan, const GqlParamMap& params,
                                       const GqlOptions& options, GqlClock::time_point start) {
  if (plan.write_ops.empty()) return Err(gql_mutation_shape_unsupported(plan));
  std::optional<MutationReturnPlan> return_plan = VS_TRY(lower_mutation_return(plan, params, options));
  std::optional<MutationReturnStage> returning;
  if (return_plan) returning.emplace(plan, std::move(*return_plan), options);

  // Takes shared ownership from the engine's weak pointer. If no owner is left, the statement ends
  // as database closed; otherwise the handle keeps the engine alive until this function returns.
  std::shared_ptr<DatabaseEngine> strong = engine.self.lock();
  if (!strong) return Err(EngineError::database_closed());
  const EngineHandle handle(std::move(strong));
  // Filled by begin_write_txn and to be used only after it. The read prefix, the clauses, the
  // preparation of RETURN and the CREATE check all work on this one view.
  ReadViewHandle view;
  WriteTxn txn = VS_TRY(begin_write_txn(handle, view));
  MutationInputRows input = VS_TRY(read_mutation_rows(engine, *view, plan, options));

  // The clock is read once, so all rows of the statement are given the same time.
  const int64_t now_ms = static_cast<int64_t>(now_millis());
  GqlMutationRowSet applied = VS_TRY(apply_mutation_clauses(plan, std::move(input.rows), txn,
                                                            txn.edge_uniqueness, options.max_mutation_ops, now_ms,
                                                            *view));
  const uint64_t rows_matched = applied.rows.size();
  // Must come before the commit, so that a RETURN that fails here still leaves nothing written,
  // and before the observed ids are taken from the stage below.
  if (returning) VS_TRY(returning->prepare(applied, *view));
  VS_TRY(check_create_targets_absent(*view, applied, txn.edge_uniqueness));
  if (returning) {
    // The ids of the elements that RETURN has observed join the transaction's read-back sets while
    // it is still open; after the commit it would be too late for them to count.
    txn.read_back_node_ids.insert(returning->observed_node_ids().begin(), returning->observed_node_ids().end());
    txn.read_back_edge_ids.insert(returning->observed_edge_ids().begin(), returning->observed_edge_ids().end());
  }

  GqlResult out;
  out.kind = GqlResultKind::Mutation;
  // The point of no return. Nothing below returns an error, so a committed statement is not
  // reported as failed because of its statistics.
  out.rows = VS_TRY(commit_mutation(txn, applied, returning ? &*returning : nullptr, *view, options));

  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;
  if (options.profile) {
    // Example: 40 units of read work, 12 of applying and 3 of RETURN give 55. Without profiling
    // db_hits stays 0 and elapsed_us stays empty.
    db_hits = saturating_add(input.read_work, applied.work);
    if (returning) db_hits = saturating_add(db_hits, returning->work());
    elapsed_us = elapsed_since(start);
  }
  if (returning) out.columns = plan.result_columns;
  // Can be smaller than rows_matched, because SKIP and LIMIT cut only the returned rows: 10
  // matched rows with LIMIT 3 give 3 here and 10 below.
  out.stats.rows_returned = out.rows.size();
  out.stats.rows_matched = rows_matched;
  // No separate count is kept for filtering or for bindings, so these two fields repeat the number
  // of matched rows.
  out.stats.rows_after_filter = rows_matched;
  out.stats.intermediate_bindings = rows_matched;
  out.stats.db_hits = db_hits;
  out.stats.elapsed_us = elapsed_us;
  out.stats.warnings = plan.warnings;
  out.mutation_stats = mutation_stats_of(applied, rows_matched, db_hits, elapsed_us, plan.warnings);
  return out;
}

}  // namespace velstrand::gql
