// The values of graph rows.
//
// RowValue is what graph rows compute with: scalar slots, expression
// results, function and operator operands. Its nodes and edges are entries
// known by id whose stored record is attached only once hydrated.
// GraphValue is what results carry out to the binding and what the property
// maps of hydrated nodes and edges hold; it keeps bare ids apart from
// hydrated elements.
//
// The variant order of each union is its numbering wherever a variant is
// numbered, and never changes. Maps keep their keys in ascending byte order.
// Every field of a hydrated element is optional: a value carries only the
// fields that were loaded or selected. Copies are deep and, like
// destruction, never recurse (value_tree.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/labels.h"
#include "core/records.h"
#include "query/expr/graph_box.h"
#include "query/expr/value_map.h"
#include "query/expr/value_tree.h"
#include "util/bytes.h"
#include "util/variant_alt.h"

namespace velstrand::query {

// The constructors and accessors of the nine variants every value union
// opens with (Null, Bool, Int, UInt, Float, String, Bytes, List, Map, in
// that order), written once for GraphValue and RowValue. `Kind`
// names the variants of `Value`; its first nine enumerators are these.
template <typename Value, typename Kind>
struct ValueScalars {
  static Value null() { return {}; }
  static Value boolean(bool b) { return make<Kind::Bool>(b); }
  static Value int64(int64_t i) { return make<Kind::Int>(i); }
  static Value uint64(uint64_t u) { return make<Kind::UInt>(u); }
  static Value float64(double f) { return make<Kind::Float>(f); }
  static Value string(std::string s) { return make<Kind::String>(std::move(s)); }
  static Value bytes(Bytes b) { return make<Kind::Bytes>(std::move(b)); }
  static Value list(std::vector<Value> l) { return make<Kind::List>(std::move(l)); }
  static Value map(ValueMap<Value> m) { return make<Kind::Map>(std::move(m)); }

  Kind kind() const { return static_cast<Kind>(self().v.index()); }
  bool is_null() const { return self().v.index() == 0; }

  bool as_bool() const { return alt<Kind::Bool>(self().v); }
  int64_t as_int() const { return alt<Kind::Int>(self().v); }
  uint64_t as_uint() const { return alt<Kind::UInt>(self().v); }
  double as_float() const { return alt<Kind::Float>(self().v); }
  const std::string& as_string() const { return alt<Kind::String>(self().v); }
  std::string& as_string() { return alt<Kind::String>(self().v); }
  const Bytes& as_bytes() const { return alt<Kind::Bytes>(self().v); }
  Bytes& as_bytes() { return alt<Kind::Bytes>(self().v); }
  const std::vector<Value>& as_list() const { return alt<Kind::List>(self().v); }
  std::vector<Value>& as_list() { return alt<Kind::List>(self().v); }
  const ValueMap<Value>& as_map() const { return alt<Kind::Map>(self().v); }
  ValueMap<Value>& as_map() { return alt<Kind::Map>(self().v); }

 protected:
  // The alternative of `K`, built in place in a null value.
  template <Kind K, typename T>
  static Value make(T&& payload) {
    Value out;
    out.v.template emplace<static_cast<size_t>(K)>(std::forward<T>(payload));
    return out;
  }

 protected:
  const Value& self() const { return static_cast<const Value&>(*this); }
  Value& self() { return static_cast<Value&>(*this); }
};

struct GraphValue;
using GraphValueList = std::vector<GraphValue>;
using GraphValueMap = ValueMap<GraphValue>;

struct GraphNodeValue {
  std::optional<NodeId> id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> key;
  std::optional<GraphValueMap> props;
  std::optional<float> weight;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  // A mutation statement's own element while the statement runs (a created
  // one, or the staged copy of an existing one): a field it has not got,
  // such as a created element's id, reads Null rather than failing as an
  // unloaded field.
  bool staged = false;
};

struct GraphEdgeValue {
  std::optional<EdgeId> id;
  std::optional<NodeId> from;
  std::optional<NodeId> to;
  std::optional<std::string> label;
  std::optional<GraphValueMap> props;
  std::optional<float> weight;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  // As GraphNodeValue::staged.
  bool staged = false;
};

// At least one node id and exactly one more node id than edge ids.
struct GraphPathValue {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  std::optional<std::vector<GraphNodeValue>> nodes;
  std::optional<std::vector<GraphEdgeValue>> edges;
};

// The hydrated elements GraphValue holds in boxes: their constructors and
// accessors. The payloads are always set (empty only after a move).
template <typename Value, typename Kind>
struct HydratedValue : ValueScalars<Value, Kind> {
  static Value node(GraphNodeValue n) { return Base::template make<Kind::Node>(std::move(n)); }
  static Value edge(GraphEdgeValue e) { return Base::template make<Kind::Edge>(std::move(e)); }
  static Value path(GraphPathValue p) { return Base::template make<Kind::Path>(std::move(p)); }

  const GraphBox<GraphNodeValue>& node_box() const { return alt<Kind::Node>(this->self().v); }
  GraphBox<GraphNodeValue>& node_box() { return alt<Kind::Node>(this->self().v); }
  const GraphBox<GraphEdgeValue>& edge_box() const { return alt<Kind::Edge>(this->self().v); }
  GraphBox<GraphEdgeValue>& edge_box() { return alt<Kind::Edge>(this->self().v); }
  const GraphBox<GraphPathValue>& path_box() const { return alt<Kind::Path>(this->self().v); }
  GraphBox<GraphPathValue>& path_box() { return alt<Kind::Path>(this->self().v); }

 private:
  using Base = ValueScalars<Value, Kind>;
};

enum class GraphValueKind : uint8_t {
  Null = 0,
  Bool,
  Int,
  UInt,
  Float,
  String,
  Bytes,
  List,
  Map,
  NodeId,
  EdgeId,
  Node,
  Edge,
  Path,
};

struct GraphValue : HydratedValue<GraphValue, GraphValueKind> {
  using List = GraphValueList;
  using Map = GraphValueMap;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map,
                               NodeId, EdgeId, GraphBox<GraphNodeValue>, GraphBox<GraphEdgeValue>, GraphBox<GraphPathValue>>;
  Storage v;

  GraphValue() = default;
  // Scalars copy and drop inline; only values that can hold others walk.
  GraphValue(const GraphValue& other) {
    if (other.may_have_children()) {
      value_tree::deep_copy(other, *this);
    } else {
      v = other.v;
    }
  }
  GraphValue(GraphValue&&) noexcept = default;
  GraphValue& operator=(const GraphValue& other);
  GraphValue& operator=(GraphValue&&) noexcept = default;
  ~GraphValue() {
    if (may_have_children()) drop_children();
  }

  static GraphValue node_id(NodeId id) { return make<GraphValueKind::NodeId>(id); }
  static GraphValue edge_id(EdgeId id) { return make<GraphValueKind::EdgeId>(id); }

  NodeId as_node_id() const { return alt<GraphValueKind::NodeId>(v); }
  EdgeId as_edge_id() const { return alt<GraphValueKind::EdgeId>(v); }

  // value_tree hooks.
  bool has_children() const;
  void take_children(std::vector<GraphValue>& out);
  void copy_shallow(const GraphValue& src, std::vector<std::pair<const GraphValue*, GraphValue*>>& todo);

 private:
  // List, Map, Node, Edge and Path.
  bool may_have_children() const {
    const size_t i = v.index();
    return i == 7 || i == 8 || i >= 11;
  }
  void drop_children();
};

// A node known by id; `node` is empty until it is hydrated. Once the entry
// is bound into a row, a present value's id equals `id`.
struct NodeEntry {
  NodeId id = 0;
  GraphBox<GraphNodeValue> node;

  NodeEntry() = default;
  explicit NodeEntry(NodeId id_) : id(id_) {}
  NodeEntry(NodeId id_, GraphNodeValue value) : id(id_), node(std::move(value)) {}
  NodeEntry(NodeId id_, GraphBox<GraphNodeValue> value) : id(id_), node(std::move(value)) {}
};

struct EdgeEntry {
  EdgeId id = 0;
  GraphBox<GraphEdgeValue> edge;

  EdgeEntry() = default;
  explicit EdgeEntry(EdgeId id_) : id(id_) {}
  EdgeEntry(EdgeId id_, GraphEdgeValue value) : id(id_), edge(std::move(value)) {}
  EdgeEntry(EdgeId id_, GraphBox<GraphEdgeValue> value) : id(id_), edge(std::move(value)) {}
};

// At least one node id and exactly one more node id than edge ids; `nodes`
// and `edges` hold the hydrated entries, position by position.
struct RowPathValue {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  std::vector<NodeEntry> nodes;
  std::vector<EdgeEntry> edges;
};

enum class RowValueKind : uint8_t {
  Null = 0,
  Bool,
  Int,
  UInt,
  Float,
  String,
  Bytes,
  List,
  Map,
  Node,
  Edge,
  Path,
};

struct RowValue : ValueScalars<RowValue, RowValueKind> {
  using List = std::vector<RowValue>;
  using Map = ValueMap<RowValue>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map,
                               NodeEntry, EdgeEntry, GraphBox<RowPathValue>>;
  Storage v;

  RowValue() = default;
  RowValue(const RowValue& other) {
    if (other.is_container()) {
      value_tree::deep_copy(other, *this);
    } else {
      v = other.v;
    }
  }
  RowValue(RowValue&&) noexcept = default;
  RowValue& operator=(const RowValue& other);
  RowValue& operator=(RowValue&&) noexcept = default;
  ~RowValue() {
    if (is_container()) drop_children();
  }

  static RowValue node(NodeEntry n) { return make<RowValueKind::Node>(std::move(n)); }
  static RowValue node(NodeId id) { return node(NodeEntry(id)); }
  static RowValue edge(EdgeEntry e) { return make<RowValueKind::Edge>(std::move(e)); }
  static RowValue edge(EdgeId id) { return edge(EdgeEntry(id)); }
  static RowValue path(RowPathValue p) { return make<RowValueKind::Path>(std::move(p)); }

  // Int, UInt or Float (finite or not).
  bool is_number() const { return v.index() >= 2 && v.index() <= 4; }
  // List or Map: the variants whose copy and destruction walk.
  bool is_container() const { return v.index() == 7 || v.index() == 8; }

  const NodeEntry& as_node() const { return alt<RowValueKind::Node>(v); }
  const EdgeEntry& as_edge() const { return alt<RowValueKind::Edge>(v); }
  const RowPathValue& as_path() const { return *alt<RowValueKind::Path>(v); }
  // Move the element out; the value is left holding a moved-from entry.
  NodeEntry take_node() && { return std::move(alt<RowValueKind::Node>(v)); }
  EdgeEntry take_edge() && { return std::move(alt<RowValueKind::Edge>(v)); }
  RowPathValue take_path() && { return std::move(*alt<RowValueKind::Path>(v)); }

  // value_tree hooks.
  bool has_children() const;
  void take_children(std::vector<RowValue>& out);
  void copy_shallow(const RowValue& src, std::vector<std::pair<const RowValue*, RowValue*>>& todo);

 private:
  void drop_children();
};

// Deep copies: lists, maps, hydrated records and path vectors are copied.
inline RowValue clone_row_value(const RowValue& v) { return v; }
inline RowPathValue clone_row_path_value(const RowPathValue& p) { return p; }

// The text form of a kind as messages print it ("Int", "Path").
std::string_view row_value_kind_name(RowValueKind kind);

}  // namespace velstrand::query
