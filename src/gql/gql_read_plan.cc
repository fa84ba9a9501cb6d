/*
 * Turns a lowered read and the pipeline's explain record into the plan shown for a read query.
 * render_gql_pipeline_plan is the outer step: it calls render_pipeline_explain for the read part,
 * then copies that part's columns and warnings to the statement level and gathers the notes.
 * Nothing is executed here; the input records are only read and formatted as text. Warnings and
 * notes come out sorted, while native plan lines keep pipeline order.
 */
#include "gql/gql_read_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "gql/gql_expr_format.h"

namespace velstrand::gql {

namespace {

// Sorting gives a stable output whatever source each text came from, at the cost of the order in
// which they were added.
void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  dedup_strings(texts);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Each stage is followed by its notes and, if it has a nested graph row, by that row's plan and
// row operations. The pipeline's own row operations come after all stages, and the cursor line is
// always last.
std::vector<std::string> native_plan_lines(const query::GraphPipelineExplain& e) {
  std::vector<std::string> lines;
  for (const query::PipelineStageNote& s : e.stages) {
    lines.push_back(fmt::format("graph pipeline stage {}: {}: {}", s.index, s.kind, s.detail.value_or("")));
    for (const std::string& n : s.notes) lines.push_back(fmt::format("graph pipeline stage note: {}", n));
    if (!s.graph_row) continue;
    for (const query::PlanDetailNode& node : s.graph_row->plan) {
      lines.push_back(fmt::format("nested graph row plan: stage {}: {}: {}", s.index, node.kind, node.detail));
    }
    for (const query::GraphRowRowOp& op : s.graph_row->row_ops) {
      lines.push_back(fmt::format("nested graph row row op: stage {}: {}: {}", s.index, op.kind, op.detail));
    }
  }
  for (const query::PipelineRowOp& op : e.row_ops) {
    lines.push_back(fmt::format("graph pipeline row op: {}: {}", op.kind, op.detail));
  }
  lines.push_back(fmt::format("graph pipeline cursor: supplied={}, codec_implemented={}, message={}",
                              e.cursor.supplied, e.cursor.codec_implemented,
                              e.cursor.message.empty() ? std::string_view("none") : e.cursor.message));
  return lines;
}

}  // namespace

std::string_view gql_row_op_name(GqlRowOpCode code) {
  switch (code) {
    case GqlRowOpCode::ResidualFilter: return "residual_filter";
    case GqlRowOpCode::Projection: return "projection";
    case GqlRowOpCode::Sort: return "sort";
    case GqlRowOpCode::Skip: return "skip";
    case GqlRowOpCode::Limit: return "limit";
  }
  // Reached only by a value outside the enum.
  return "projection";
}

// Lists only the operations the read uses, with projection always present and last. A read with an
// order and a limit but no filter or skip gives sort, limit, projection.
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

GqlReadPlan render_pipeline_explain(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain) {
  GqlReadPlan plan;
  plan.native_plan = native_plan_lines(explain);
  plan.columns = explain.columns;
  plan.target = "graph_pipeline_query";
  for (const GqlPushdownNote& n : read.pushdown_notes) {
    plan.pushed_down.push_back(fmt::format("{}: {}", n.alias, n.text));
  }
  plan.residual = gql_residual_lines(read);
  // Matches the kind text exactly, so the names in the table below must equal those the pipeline
  // reports.
  auto holds = [&](std::string_view kind) {
    return std::any_of(explain.row_ops.begin(), explain.row_ops.end(),
                       [&](const query::PipelineRowOp& op) { return op.kind == kind; });
  };
  const std::pair<std::string_view, GqlRowOpCode> kinds[] = {
      {"Filter", GqlRowOpCode::ResidualFilter}, {"Sort", GqlRowOpCode::Sort},
      {"Skip", GqlRowOpCode::Skip}, {"Limit", GqlRowOpCode::Limit}};
  // The table fixes the order, and each operation is listed at most once: Limit, Sort, Limit in
  // the pipeline gives sort, limit. Kinds not in the table are left out here but still appear in
  // the native plan.
  for (const auto& [kind, code] : kinds) {
    if (holds(kind)) plan.row_ops.emplace_back(gql_row_op_name(code));
  }
  plan.row_ops.emplace_back(gql_row_op_name(GqlRowOpCode::Projection));
  // Warnings from lowering and from the pipeline are merged, and one raised by both should show
  // once.
  plan.warnings = read.warnings;
  append(plan.warnings, explain.warnings);
  sort_unique(plan.warnings);
  return plan;
}

GqlStatementPlan render_gql_pipeline_plan(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain) {
  GqlStatementPlan p;
  p.kind = GqlResultKind::Query;
  p.read = render_pipeline_explain(read, explain);
  p.columns = p.read->columns;
  p.warnings = p.read->warnings;
  p.notes = read.plan_notes;
  append(p.notes, explain.notes);
  // Stage notes are repeated here without the stage index; the native plan lines carry them as
  // well, next to their stage.
  for (const query::PipelineStageNote& s : explain.stages) append(p.notes, s.notes);
  sort_unique(p.notes);
  return p;
}

}  // namespace velstrand::gql
