// The one-line (or, on request, indented multi-line) debug text of an explain
// plan node, as graph-row and pipeline explain details print it.
#include "query/explain/plan_debug_text.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "util/quoted_text.h"

namespace velstrand::query {

using namespace fmt::literals;
namespace {

// Indexed by the numeric value of QueryPlanNodeKind, so the order must follow the enum exactly. A
// kind inserted in the middle of the enum needs its name at the same place here, or all later
// names shift by one.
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

// This table and the next are indexed by the enum values of node_field and edge_field, so their
// order is fixed in the same way.
constexpr std::array<std::string_view, 5> kNodeFieldNames = {"Id", "Key", "Weight", "CreatedAt",
                                                             "UpdatedAt"};
constexpr std::array<std::string_view, 8> kEdgeFieldNames = {
    "Id", "From", "To", "Weight", "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};

// Builds the text of nested records, lists and wrappers in either form.
// Nesting of plan nodes is bounded by the planner (a filter tree has a fixed
// depth cap), so the recursion below follows a bounded depth.
class DebugWriter {
 public:
  // Opens and closes must pair up, innermost first, and field() or item() may be called only
  // inside an open bracket, since both read the last entry of first_.
  explicit DebugWriter(bool multiline) : multiline_(multiline) {}

  // Moves the text out, so it is the last call on a writer.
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
    // Depth is raised on opening, so elements of the outermost bracket get 4 spaces and those one
    // level further in get 8.
    out_.append(static_cast<size_t>(depth_) * 4, ' ');
  }
  // Before a record field: " " first, ", " after.
  void separator() {
    // In multi-line form the comma that ends the previous element is written only once the next
    // one starts, ahead of the line break.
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
    // Read before the pop, which would uncover the flag of the enclosing bracket.
    const bool empty = first_.back();
    first_.pop_back();
    // Lowered before the line break below, so the closing bracket lines up with the line that
    // opened it.
    --depth_;
    if (multiline_) {
      if (!empty) {
        // The last element gets a comma too: a multi-line Some(7) prints "Some(", then "7,"
        // indented by four spaces, then ")".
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
  // One flag per open bracket, true until its first element is written; its size equals depth_.
  // Nested brackets need separate flags so that closing an inner one leaves the outer one's comma
  // state intact.
  std::vector<bool> first_;
  std::string out_;
};

void write_index_field(DebugWriter& w, const SecondaryIndexFieldManifest& f) {
  // NodeMetadata(Weight): the field's name from the list of its element.
  const auto metadata = [&w](std::string_view tuple, std::span<const std::string_view> names, size_t i) {
    w.open_tuple(tuple);
    w.item();
    // An enum value past the end of its table prints "Unknown" instead of reading out of bounds.
    w.raw(i < names.size() ? names[i] : std::string_view("Unknown"));
    w.close_tuple();
  };
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property:
      w.open_record("Property");
      w.field("key");
      w.raw(debug_quoted(f.key));
      w.close_record();
      return;
    case SecondaryIndexFieldKind::NodeMetadata:
      metadata("NodeMetadata", kNodeFieldNames, static_cast<size_t>(f.node_field));
      return;
    case SecondaryIndexFieldKind::EdgeMetadata:
      metadata("EdgeMetadata", kEdgeFieldNames, static_cast<size_t>(f.edge_field));
      return;
  }
}

// Some(x) or None.
template <typename T, typename Fn>
void write_option(DebugWriter& w, const std::optional<T>& v, Fn write) {
  if (!v) {
    w.raw("None");
    return;
  }
  w.open_tuple("Some");
  w.item();
  write(*v);
  w.close_tuple();
}

// A field's value by its type.
void write_value(DebugWriter& w, bool b) { w.raw(b ? "true" : "false"); }
// Overloads are chosen by exact type. An int argument would be ambiguous between bool and
// uint64_t, and a string literal would pick bool, as a pointer converts to bool before it converts
// to std::string.
void write_value(DebugWriter& w, uint64_t n) { w.raw(fmt::format("{}"_cf, n)); }
void write_value(DebugWriter& w, const std::string& text) { w.raw(debug_quoted(text)); }
void write_value(DebugWriter& w, const SecondaryIndexFieldManifest& f) { write_index_field(w, f); }
template <typename T>
void write_value(DebugWriter& w, const std::optional<T>& v) {
  // Goes back through the overloads for the inner value, so an optional text holding ab prints as
  // Some("ab") and nested types need no code of their own.
  write_option(w, v, [&w](const T& x) { write_value(w, x); });
}
template <typename T>
void write_value(DebugWriter& w, const std::vector<T>& v) {
  w.open_list();
  for (const T& x : v) {
    w.item();
    write_value(w, x);
  }
  w.close_list();
}

void write_details(DebugWriter& w, const CompoundIndexPlanDetails& d) {
  // Picks the write_value() overload from the member's type. The order of the calls below is the
  // order of the printed fields.
  const auto field = [&w](std::string_view name, const auto& value) {
    w.field(name);
    write_value(w, value);
  };
  w.open_record("CompoundIndexPlanDetails");
  field("index_id", d.index_id);
  w.field("target_kind");
  // Written raw because write_value() would put quotes around a text; the same goes for `kind`
  // below.
  w.raw(d.edge ? "Edge" : "Node");
  field("label", d.label);
  w.field("kind");
  w.raw(d.kind == SecondaryIndexKind::Range ? "Range" : "Equality");
  field("fields", d.fields);
  field("compound", d.compound);
  field("matched_prefix_len", d.matched_prefix_len);
  field("range_field", d.range_field);
  field("in_expansions", d.in_expansions);
  field("estimated_candidates", d.estimated_candidates);
  field("coverage", d.coverage);
  field("residual_predicates", d.residual_predicates);
  field("final_verification", d.final_verification);
  field("fallback_reason", d.fallback_reason);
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
      // Recurses into each input with the same writer, which keeps indentation and commas right at
      // any depth. A node without inputs prints "inputs: []".
      for (const QueryPlanNode& in : node.inputs) {
        w.item();
        write_node(w, in);
      }
      w.close_list();
      w.field("mode");
      // Any mode other than Streamed prints as Eager.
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
        // A wrapper prints its first input only.
        write_node(w, node.inputs.front());
      }
      w.close_record();
      return;
    case QueryPlanNodeKind::CompoundEqualityIndex:
    case QueryPlanNodeKind::CompoundRangeIndex:
      w.open_record(name);
      w.field("details");
      // A node without details prints a default-constructed record, so the shape of the text stays
      // the same.
      write_details(w, node.details ? *node.details : CompoundIndexPlanDetails{});
      w.close_record();
      return;
    // The remaining kinds are leaves and print as their bare name; inputs or details on such a
    // node would not show.
    default:
      w.raw(name);
      return;
  }
}

}  // namespace

std::string_view query_plan_node_kind_name(QueryPlanNodeKind kind) {
  // The unsigned cast turns a negative value into a huge one, so the single comparison covers both
  // ends of the table.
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
  // Matches the one-line form that write_option() gives, without needing a writer: 7 prints as
  // "Some(7)", and a present 0 as "Some(0)", not "None".
  return value ? fmt::format("Some({})"_cf, *value) : std::string("None");
}

}  // namespace velstrand::query
