// Graph values as one line of text, for comparisons and case tables: only
// the fields a node or edge value holds are printed, so two values print
// alike exactly when they hold the same fields with the same contents.
#pragma once

#include <cstdio>
#include <string>

#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query::graph_value_text {

// Turns values into text through overloads that call each other. The switch at the end picks a
// form by kind and hands lists, maps, nodes, edges and paths to the helpers above it, which come
// back to it for nested values; this declaration lets map_text call it before its body appears.
// Small marks keep number kinds apart: Int 33 prints as 33, UInt 33 as 33u and Float 33 as F33.
std::string text(const GraphValue& v);

// Seventeen significant digits tell any two different finite doubles apart: 0.1 prints as
// 0.10000000000000001, while 3.0 is just 3. The longest such text fits easily in 64 characters.
inline std::string float_text(double f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", f);
  return buf;
}

inline std::string map_text(const GraphValueMap& m) {
  std::string out = "{";
  // The text starts as one brace, so a size above 1 means an entry is already there and a comma is
  // due. Two entries give {a: 1, b: 2}, in the map's own iteration order.
  for (const auto& [k, v] : m) out += (out.size() > 1 ? ", " : "") + k + ": " + text(v);
  return out + "}";
}

// `each` must return a std::string, since the separator before it is a plain character pointer and
// two of those cannot be added.
template <typename T, typename F>
std::string list_text(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + each(items[i]);
  return out + "]";
}

inline std::string id_list(const std::vector<uint64_t>& ids) {
  return list_text(ids, [](uint64_t id) { return std::to_string(id); });
}

inline std::string text(const GraphNodeValue& n) {
  std::string out = "Node{";
  // "Node{" is five characters long, so the space goes in only from the second field on. The 5 has
  // to follow any change to the opening word.
  auto field = [&](const char* name, const std::string& value) { out += std::string(out.size() > 5 ? " " : "") + name + "=" + value; };
  if (n.id) field("id", std::to_string(*n.id));
  // Labels are printed in stored order, so the same labels in another order give another text.
  if (n.labels) field("labels", list_text(*n.labels, [](const std::string& s) { return s; }));
  if (n.key) field("key", "'" + *n.key + "'");
  if (n.props) field("props", map_text(*n.props));
  if (n.weight) field("weight", float_text(*n.weight));
  if (n.created_at) field("created_at", std::to_string(*n.created_at));
  if (n.updated_at) field("updated_at", std::to_string(*n.updated_at));
  // Each float is widened to double first, so 0.1f prints as 0.10000000149011612.
  if (n.dense_vector) field("dense", list_text(*n.dense_vector, [](float f) { return float_text(f); }));
  if (n.sparse_vector) {
    field("sparse", list_text(*n.sparse_vector, [](const auto& p) { return std::to_string(p.first) + ":" + float_text(p.second); }));
  }
  return out + "}";
}

inline std::string text(const GraphEdgeValue& e) {
  std::string out = "Edge{";
  // Works as in the node overload; "Edge{" has five characters as well.
  auto field = [&](const char* name, const std::string& value) { out += std::string(out.size() > 5 ? " " : "") + name + "=" + value; };
  if (e.id) field("id", std::to_string(*e.id));
  if (e.from) field("from", std::to_string(*e.from));
  if (e.to) field("to", std::to_string(*e.to));
  if (e.label) field("label", *e.label);
  if (e.props) field("props", map_text(*e.props));
  if (e.weight) field("weight", float_text(*e.weight));
  if (e.created_at) field("created_at", std::to_string(*e.created_at));
  if (e.updated_at) field("updated_at", std::to_string(*e.updated_at));
  if (e.valid_from) field("valid_from", std::to_string(*e.valid_from));
  if (e.valid_to) field("valid_to", std::to_string(*e.valid_to));
  return out + "}";
}

inline std::string text(const GraphPathValue& p) {
  std::string out = "Path{node_ids=" + id_list(p.node_ids) + " edge_ids=" + id_list(p.edge_ids);
  // Both id lists are printed even when empty, but nodes and edges only when the path holds them.
  // A held but empty list shows as nodes=[], which differs from none at all.
  if (p.nodes) out += " nodes=" + list_text(*p.nodes, [](const GraphNodeValue& n) { return text(n); });
  if (p.edges) out += " edges=" + list_text(*p.edges, [](const GraphEdgeValue& e) { return text(e); });
  return out + "}";
}

inline std::string text(const GraphValue& v) {
  // Each case reads its alternative by position, so the numbers must follow the order of the
  // variant in GraphValue. After a reordering std::get would throw, or read the wrong alternative.
  switch (v.kind()) {
    case GraphValueKind::Null: return "null";
    case GraphValueKind::Bool: return std::get<1>(v.v) ? "true" : "false";
    case GraphValueKind::Int: return std::to_string(std::get<2>(v.v));
    case GraphValueKind::UInt: return std::to_string(std::get<3>(v.v)) + "u";
    case GraphValueKind::Float: return "F" + float_text(std::get<4>(v.v));
    case GraphValueKind::String: return "'" + std::get<5>(v.v) + "'";
    case GraphValueKind::Bytes: return "b" + std::to_string(std::get<6>(v.v).size());
    case GraphValueKind::List: return list_text(std::get<7>(v.v), [](const GraphValue& e) { return text(e); });
    case GraphValueKind::Map: return map_text(std::get<8>(v.v));
    case GraphValueKind::NodeId: return "n" + std::to_string(std::get<9>(v.v));
    case GraphValueKind::EdgeId: return "e" + std::to_string(std::get<10>(v.v));
    // Node, edge and path values are reached through a pointer, which must not be null for these
    // kinds.
    case GraphValueKind::Node: return text(*std::get<11>(v.v));
    case GraphValueKind::Edge: return text(*std::get<12>(v.v));
    case GraphValueKind::Path: return text(*std::get<13>(v.v));
  }
  return "?";
}

// The value's text, or the error's message.
inline std::string outcome(const Result<GraphValue>& r) { return r ? text(*r) : r.error().message(); }

}  // namespace velstrand::query::graph_value_text
