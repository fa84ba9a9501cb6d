/*
 * Turns a lowered read, and the explain of its graph-row or pipeline request, into the text lines
 * of a plan. A graph-row plan starts from a shared base of columns, pushed-down texts, residual
 * texts and row operations, and its projection lines are then added with or without an explain at
 * hand. A pipeline plan instead takes its row operations from the explain, and the statement plan
 * wraps it and gathers notes. When a bound request is passed, its pushdown notes stand in for
 * those of the read. The functions share no state and leave their inputs unchanged.
 */
#include "gql/lower/read/gql_read_plan.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <absl/container/flat_hash_set.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "gql/syntax/gql_expr_format.h"
#include "query/explain/graph_row_field_lines.h"
#include "util/enum_text.h"

namespace velstrand::gql {

using namespace fmt::literals;

namespace {

// `to` and `from` must be two different vectors: inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Lines follow the explain's own order, unsorted and with repeats kept: the stages with what is
// nested in them, then the pipeline's row operations, then one cursor line. That last line is
// always written, so the result is never empty.
std::vector<std::string> native_plan_lines(const query::GraphPipelineExplain& e) {
  std::vector<std::string> lines;
  for (const query::PipelineStageNote& s : e.stages) {
    // A stage without detail keeps the separator and ends in empty text: index 2 and kind "Sort"
    // give "graph pipeline stage 2: Sort: ".
    lines.push_back(fmt::format("graph pipeline stage {}: {}: {}"_cf, s.index, s.kind, s.detail.value_or("")));
    for (const std::string& n : s.notes) lines.push_back(fmt::format("graph pipeline stage note: {}"_cf, n));
    // The stage's notes are already written by now; a stage without a nested graph row has nothing
    // further to show.
    if (!s.graph_row) continue;
    for (const query::PlanDetailNode& node : s.graph_row->plan) {
      lines.push_back(fmt::format("nested graph row plan: stage {}: {}: {}"_cf, s.index, node.kind, node.detail));
    }
    for (const query::GraphRowRowOp& op : s.graph_row->row_ops) {
      lines.push_back(fmt::format("nested graph row row op: stage {}: {}: {}"_cf, s.index, op.kind, op.detail));
    }
  }
  for (const query::PipelineRowOp& op : e.row_ops) {
    lines.push_back(fmt::format("graph pipeline row op: {}: {}"_cf, op.kind, op.detail));
  }
  // An empty message is shown as "none", so the line does not end in a bare "message=".
  lines.push_back(fmt::format("graph pipeline cursor: supplied={}, codec_implemented={}, message={}"_cf,
                              e.cursor.supplied, e.cursor.codec_implemented,
                              e.cursor.message.empty() ? std::string_view("none") : e.cursor.message));
  return lines;
}

// The columns, pushed-down and residual texts and row operations every
// graph-row plan has.
GqlReadPlan graph_row_plan_base(const GqlLoweredRead& read, const std::vector<GqlOutputColumn>& columns,
                                const GqlGraphRowBinding* bound) {
  GqlReadPlan plan;
  for (const GqlOutputColumn& c : columns) plan.columns.push_back(c.name);
  plan.target = "graph_row_query";
  // The bound request's notes replace the read's rather than add to them. After a key slot is
  // rebound from "a" to "b", the read's note still names "a", and showing it would report a key
  // this call does not look up.
  for (const GqlPushdownNote& n : bound ? bound->pushdown_notes : read.pushdown_notes) {
    plan.pushed_down.push_back(fmt::format("{}: {}"_cf, n.alias, n.text));
  }
  plan.residual = gql_residual_lines(read);
  for (GqlRowOpCode op : gql_graph_row_ops(read)) plan.row_ops.emplace_back(gql_row_op_name(op));
  return plan;
}

void append_column_and_order_lines(std::vector<std::string>& lines, const std::vector<GqlOutputColumn>& columns,
                                   const std::vector<GqlOrderItem>& order_items) {
  for (const GqlOutputColumn& c : columns) lines.push_back(fmt::format("output column: {}"_cf, c.name));
  // Positions are shown from 1: the item at index 0 becomes "order key 1".
  for (size_t i = 0; i < order_items.size(); ++i) {
    lines.push_back(fmt::format("order key {}: {} {}"_cf, i + 1, format_graph_expr(order_items[i].expr),
                                order_items[i].descending ? "Desc" : "Asc"));
  }
}

// Appends in the explain's own order. The caller must have finished sorting `lines` before this,
// or the plan steps would lose their sequence.
void append_graph_row_explain_lines(std::vector<std::string>& lines, const query::GraphRowExplain& e) {
  for (const query::PlanDetailNode& n : e.plan) lines.push_back(fmt::format("graph row plan: {}: {}"_cf, n.kind, n.detail));
  for (const query::GraphRowRowOp& op : e.row_ops) {
    lines.push_back(fmt::format("graph row row op: {}: {}"_cf, op.kind, op.detail));
  }
  lines.push_back(fmt::format("graph row order: explicit={}, items={}, stable_logical_row_key={}"_cf,
                              e.order.explicit_order, e.order.items, e.order.stable_logical_row_key));
  lines.push_back(fmt::format("graph row cursor: supplied={}, codec_implemented={}, message={}"_cf, e.cursor.supplied,
                              e.cursor.codec_implemented,
                              e.cursor.message.empty() ? std::string_view("none") : e.cursor.message));
  lines.push_back(fmt::format(
      "graph row caps: allow_full_scan={}, max_frontier={}, max_intermediate_bindings={}, "
      "max_order_materialization={}, max_page_limit={}, max_cursor_bytes={}, max_query_bytes={}"_cf,
      e.caps.allow_full_scan, e.caps.max_frontier, e.caps.max_intermediate_bindings,
      e.caps.max_order_materialization, e.caps.max_page_limit, e.caps.max_cursor_bytes, e.caps.max_query_bytes));
  for (const std::string& n : e.notes) lines.push_back(fmt::format("graph row note: {}"_cf, n));
}

}  // namespace

// Needs no normalized query or explain, so it has no selected-field lines. Columns and order keys
// stay as written, and repeated column names or warnings are kept, unlike in
// explain_gql_graph_rows.
GqlReadPlan render_gql_graph_row_plan(const GqlLoweredRead& read, const std::vector<GqlOutputColumn>& columns,
                                      const std::vector<GqlOrderItem>& order_items, const GqlGraphRowBinding* bound) {
  GqlReadPlan plan = graph_row_plan_base(read, columns, bound);
  append_column_and_order_lines(plan.projection, columns, order_items);
  plan.warnings = read.warnings;
  return plan;
}

GqlReadPlan explain_gql_graph_rows(const GqlLoweredRead& read, const std::vector<GqlOutputColumn>& columns,
                                   const std::vector<GqlOrderItem>& order_items, const GqlOptions& options,
                                   const query::NormalizedGraphRowQuery& normalized,
                                   const query::GraphRowExplain& explain, const GqlGraphRowBinding* bound) {
  GqlReadPlan plan = graph_row_plan_base(read, columns, bound);
  plan.warnings = read.warnings;
  append(plan.warnings, explain.warnings);
  // The read and the explain may carry the same warning; sorting the joined list leaves it once.
  sort_dedup_strings(plan.warnings);

  std::vector<std::string>& lines = plan.projection;
  const std::pair<query::GraphNeedGroup, std::string_view> sets[] = {
      {query::GraphNeedGroup::Residual, "residual selected field"},
      {query::GraphNeedGroup::Order, "order selected field"},
      {query::GraphNeedGroup::Output, "output selected field"}};
  // The group's enum value is the index into `property_needs`, so that array must stay laid out in
  // the order of GraphNeedGroup.
  for (const auto& [group, name] : sets) {
    query::render_property_needs_lines(lines, name, normalized.property_needs[static_cast<size_t>(group)],
                                       options.include_vectors);
  }
  for (const query::GraphProjectItem& item : normalized.return_items) {
    query::render_binding_field_lines(lines, normalized.schema, item, options.include_vectors);
  }
  append_column_and_order_lines(lines, columns, order_items);
  // Must come before the explain lines are appended, since their order has meaning. Sorting is by
  // text, so "order key 10" lands ahead of "order key 2". Two output columns of one name leave a
  // single line here, while `plan.columns` still lists both.
  sort_dedup_strings(lines);
  append_graph_row_explain_lines(lines, explain);
  return plan;
}

std::string_view gql_row_op_name(GqlRowOpCode code) {
  // Names stand at their code's enum value, not in the order the operations apply: Projection is 1
  // and Sort is 2. A new code needs its name at the matching position.
  static constexpr std::array<std::string_view, 5> kNames = {"residual_filter", "projection", "sort", "skip",
                                                             "limit"};
  return enum_text(code, kNames, "projection");
}

// A read with a residual filter and a limit but no order or skip gives residual_filter, limit,
// projection.
std::vector<GqlRowOpCode> gql_graph_row_ops(const GqlLoweredRead& read) {
  std::vector<GqlRowOpCode> ops;
  if (!read.residual_filters.empty()) ops.push_back(GqlRowOpCode::ResidualFilter);
  if (!read.order_items.empty()) ops.push_back(GqlRowOpCode::Sort);
  if (read.skip) ops.push_back(GqlRowOpCode::Skip);
  if (read.limit) ops.push_back(GqlRowOpCode::Limit);
  ops.push_back(GqlRowOpCode::Projection);
  return ops;
}

std::vector<std::string> gql_residual_lines(const GqlLoweredRead& read) {
  std::vector<std::string> lines;
  lines.reserve(read.residual_filters.size());
  for (const GqlExpr& e : read.residual_filters) lines.push_back("residual filter: " + format_graph_expr(e));
  return lines;
}

GqlReadPlan render_pipeline_explain(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain,
                                    const GqlGraphRowBinding* bound) {
  GqlReadPlan plan;
  plan.native_plan = native_plan_lines(explain);
  plan.columns = gql_output_column_names(read);
  plan.target = "graph_pipeline_query";
  for (const GqlPushdownNote& n : bound ? bound->pushdown_notes : read.pushdown_notes) {
    plan.pushed_down.push_back(fmt::format("{}: {}"_cf, n.alias, n.text));
  }
  plan.residual = gql_residual_lines(read);
  auto holds = [&](std::string_view kind) {
    return std::any_of(explain.row_ops.begin(), explain.row_ops.end(),
                       [&](const query::PipelineRowOp& op) { return op.kind == kind; });
  };
  // The table's order decides the output order, and a kind is listed once however often it occurs:
  // explain operations Limit, Sort, Sort give sort, limit, projection. A kind absent from the
  // table shows up only in `native_plan`.
  const std::pair<std::string_view, GqlRowOpCode> kinds[] = {
      {"Filter", GqlRowOpCode::ResidualFilter}, {"Sort", GqlRowOpCode::Sort},
      {"Skip", GqlRowOpCode::Skip}, {"Limit", GqlRowOpCode::Limit}};
  for (const auto& [kind, code] : kinds) {
    if (holds(kind)) plan.row_ops.emplace_back(gql_row_op_name(code));
  }
  plan.row_ops.emplace_back(gql_row_op_name(GqlRowOpCode::Projection));
  plan.warnings = read.warnings;
  append(plan.warnings, explain.warnings);
  sort_dedup_strings(plan.warnings);
  return plan;
}

GqlStatementPlan render_gql_pipeline_plan(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain,
                                          const GqlGraphRowBinding* bound) {
  GqlStatementPlan p;
  p.kind = GqlResultKind::Query;
  // Filled first, because the statement's columns and warnings are copied out of it.
  p.read = render_pipeline_explain(read, explain, bound);
  p.columns = p.read->columns;
  p.warnings = p.read->warnings;
  // The stages of a long chain repeat the same few notes: each is taken
  // once as it comes rather than all gathered to be thinned after. The
  // views are into `read` and `explain`, which outlive the set.
  p.notes = read.plan_notes;
  // The views must not point into `p.notes`: it grows in the loop below, and a reallocation would
  // leave them dangling.
  absl::flat_hash_set<std::string_view> seen(read.plan_notes.begin(), read.plan_notes.end());
  auto take = [&](const std::vector<std::string>& notes) {
    for (const std::string& n : notes) {
      // `second` is true only on a text's first insertion, so notes already among the plan notes
      // or taken from an earlier stage are passed over.
      if (seen.insert(n).second) p.notes.push_back(n);
    }
  };
  take(explain.notes);
  for (const query::PipelineStageNote& s : explain.stages) take(s.notes);
  // Still has to drop repeats, since the plan notes were copied in unchecked: plan notes b, b and
  // an explain note a give b, b, a here, and end as a, b.
  sort_dedup_strings(p.notes);
  return p;
}

}  // namespace velstrand::gql
