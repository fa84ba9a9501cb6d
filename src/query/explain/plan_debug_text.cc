// The one-line (or, on request, indented multi-line) debug text of an explain
// plan node, as graph-row and pipeline explain details print it.
#include "query/explain/plan_debug_text.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/quoted_text.h"

namespace velstrand::query {
namespace {

constexpr std::array<std::string_view, 32> kKindNames = {
    "ExplicitIds", "KeyLookup", "NodeLabelIndex", "NodeLabelAnyIndex", "CompoundEqualityIndex",
    "CompoundRangeIndex", "PropertyEqualityIndex", "PropertyRangeIndex", "TimestampIndex",
    "AdjacencyExpansion", "ExplicitEdgeIds", "EdgeLabelIndex", "EdgeTripleIndex",
    "EdgeEndpointAdjacency", "EdgeWeightIndex", "EdgeUpdatedAtIndex", "EdgeValidityIndex",
    "EdgeMetadataScan", "EdgePropertyEqualityIndex", "EdgePropertyRangeIndex", "Intersect",
    "Union", "StreamedSource", "BufferedIdSort", "VerifyNodeFilter", "VerifyEdgeFilter",
    "VerifyEdgePredicates", "FallbackNodeLabelScan", "FallbackFullNodeScan",
    "FallbackEdgeLabelScan", "FallbackFullEdgeScan", "EmptyResult",
};

constexpr std::array<std::string_view, 5> kNodeFieldNames = {"Id", "Key", "Weight", "CreatedAt",
                                                             "UpdatedAt"};
constexpr std::array<std::string_view, 8> kEdgeFieldNames = {
    "Id", "From", "To", "Weight", "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};

// Builds the text of nested records, lists and wrappers in either form.
// Nesting of plan nodes is bounded by the planner (a filter tree has a fixed
// depth cap), so the recursion below follows a bounded depth.
class DebugWriter {
 public:
  explicit DebugWriter(bool multiline) : multiline_(multiline) {}

  std::string take() { return std::move(out_); }
  void raw(std::string_view text) { out_.append(text); }

  // name { f: v, ... }: call field() for each field between open and close.
  void open_record(std::string_view name) {
    out_.append(name);
    out_.append(" {");
    ++depth_;
    first_.push_back(true);
  }
  void field(std::string_view name) {
    separator();
    out_.append(name);
    out_.append(": ");
  }
  void close_record() { close('}', " }"); }

  // [a, b]: call item() before each element.
  void open_list() {
    out_.push_back('[');
    ++depth_;
    first_.push_back(true);
  }
  void item() { separator_tight(); }
  void close_list() { close(']', "]"); }

  // Name(v): call item() before the value.
  void open_tuple(std::string_view name) {
    out_.append(name);
    out_.push_back('(');
    ++depth_;
    first_.push_back(true);
  }
  void close_tuple() { close(')', ")"); }

 private:
  void newline_indent() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 4, ' ');
  }
  // Before a record field: " " first, ", " after.
  void separator() {
    if (multiline_) {
      if (!first_.back()) out_.push_back(',');
      newline_indent();
    } else {
      out_.append(first_.back() ? " " : ", ");
    }
    first_.back() = false;
  }
  // Before a list or tuple element: nothing first, ", " after.
  void separator_tight() {
    if (multiline_) {
      if (!first_.back()) out_.push_back(',');
      newline_indent();
    } else if (!first_.back()) {
      out_.append(", ");
    }
    first_.back() = false;
  }
  void close(char bracket, std::string_view inline_close) {
    const bool empty = first_.back();
    first_.pop_back();
    --depth_;
    if (multiline_) {
      if (!empty) {
        out_.push_back(',');
        newline_indent();
      }
      out_.push_back(bracket);
    } else if (empty) {
      // "Name {}" has no inner space; empty lists print as [].
      out_.push_back(bracket);
    } else {
      out_.append(inline_close);
    }
  }

  bool multiline_;
  int depth_ = 0;
  std::vector<bool> first_;
  std::string out_;
};

void write_index_field(DebugWriter& w, const SecondaryIndexFieldManifest& f) {
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property:
      w.open_record("Property");
      w.field("key");
      w.raw(debug_quoted(f.key));
      w.close_record();
      return;
    case SecondaryIndexFieldKind::NodeMetadata: {
      const auto i = static_cast<size_t>(f.node_field);
      w.open_tuple("NodeMetadata");
      w.item();
      w.raw(i < kNodeFieldNames.size() ? kNodeFieldNames[i] : std::string_view("Unknown"));
      w.close_tuple();
      return;
    }
    case SecondaryIndexFieldKind::EdgeMetadata: {
      const auto i = static_cast<size_t>(f.edge_field);
      w.open_tuple("EdgeMetadata");
      w.item();
      w.raw(i < kEdgeFieldNames.size() ? kEdgeFieldNames[i] : std::string_view("Unknown"));
      w.close_tuple();
      return;
    }
  }
}

void write_optional_text(DebugWriter& w, const std::optional<std::string>& text) {
  if (!text) {
    w.raw("None");
    return;
  }
  w.open_tuple("Some");
  w.item();
  w.raw(debug_quoted(*text));
  w.close_tuple();
}

void write_details(DebugWriter& w, const CompoundIndexPlanDetails& d) {
  w.open_record("CompoundIndexPlanDetails");
  w.field("index_id");
  w.raw(fmt::format("{}", d.index_id));
  w.field("target_kind");
  w.raw(d.edge ? "Edge" : "Node");
  w.field("label");
  write_optional_text(w, d.label);
  w.field("kind");
  w.raw(d.kind == SecondaryIndexKind::Range ? "Range" : "Equality");
  w.field("fields");
  w.open_list();
  for (const SecondaryIndexFieldManifest& f : d.fields) {
    w.item();
    write_index_field(w, f);
  }
  w.close_list();
  w.field("compound");
  w.raw(d.compound ? "true" : "false");
  w.field("matched_prefix_len");
  w.raw(fmt::format("{}", d.matched_prefix_len));
  w.field("range_field");
  if (d.range_field) {
    w.open_tuple("Some");
    w.item();
    write_index_field(w, *d.range_field);
    w.close_tuple();
  } else {
    w.raw("None");
  }
  w.field("in_expansions");
  w.raw(fmt::format("{}", d.in_expansions));
  w.field("estimated_candidates");
  if (d.estimated_candidates) {
    w.open_tuple("Some");
    w.item();
    w.raw(fmt::format("{}", *d.estimated_candidates));
    w.close_tuple();
  } else {
    w.raw("None");
  }
  w.field("coverage");
  w.raw(debug_quoted(d.coverage));
  w.field("residual_predicates");
  w.raw(fmt::format("{}", d.residual_predicates));
  w.field("final_verification");
  w.raw(d.final_verification ? "true" : "false");
  w.field("fallback_reason");
  write_optional_text(w, d.fallback_reason);
  w.close_record();
}

void write_node(DebugWriter& w, const QueryPlanNode& node) {
  const std::string_view name = query_plan_node_kind_name(node.kind);
  switch (node.kind) {
    case QueryPlanNodeKind::Intersect:
    case QueryPlanNodeKind::Union:
      w.open_record(name);
      w.field("inputs");
      w.open_list();
      for (const QueryPlanNode& in : node.inputs) {
        w.item();
        write_node(w, in);
      }
      w.close_list();
      w.field("mode");
      w.raw(node.mode == PlanSourceMode::Streamed ? "Streamed" : "Eager");
      w.close_record();
      return;
    case QueryPlanNodeKind::StreamedSource:
    case QueryPlanNodeKind::BufferedIdSort:
    case QueryPlanNodeKind::VerifyNodeFilter:
    case QueryPlanNodeKind::VerifyEdgeFilter:
    case QueryPlanNodeKind::VerifyEdgePredicates:
      w.open_record(name);
      w.field("input");
      if (node.inputs.empty()) {
        w.raw("EmptyResult");  // a wrapper is always built with its input
      } else {
        write_node(w, node.inputs.front());
      }
      w.close_record();
      return;
    case QueryPlanNodeKind::CompoundEqualityIndex:
    case QueryPlanNodeKind::CompoundRangeIndex:
      w.open_record(name);
      w.field("details");
      write_details(w, node.details ? *node.details : CompoundIndexPlanDetails{});
      w.close_record();
      return;
    default:
      w.raw(name);
      return;
  }
}

}  // namespace

std::string_view query_plan_node_kind_name(QueryPlanNodeKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("Unknown");
}

std::string debug_quoted(std::string_view text) { return quoted_text(text); }

std::string query_plan_node_debug_text(const QueryPlanNode& node, bool multiline) {
  DebugWriter w(multiline);
  write_node(w, node);
  return w.take();
}

std::string compound_index_plan_details_debug_text(const CompoundIndexPlanDetails& details,
                                                   bool multiline) {
  DebugWriter w(multiline);
  write_details(w, details);
  return w.take();
}

std::string debug_optional_count(const std::optional<uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace velstrand::query
