// The values of graph rows.
//
// RowValue is what graph rows compute with: scalar slots, expression
// results, function and operator operands. Its nodes and edges are entries
// known by id whose stored record is attached only once hydrated.
// GraphValue is what results carry out to the binding and what the property
// maps of hydrated nodes and edges hold; it keeps bare ids apart from
// hydrated elements. GqlValue is the GQL evaluator's value, with hydrated
// elements in place of entries.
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

struct GraphValue {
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

  static GraphValue null() { return {}; }
  static GraphValue boolean(bool b) { return GraphValue(Storage(std::in_place_index<1>, b)); }
  static GraphValue int64(int64_t i) { return GraphValue(Storage(std::in_place_index<2>, i)); }
  static GraphValue uint64(uint64_t u) { return GraphValue(Storage(std::in_place_index<3>, u)); }
  static GraphValue float64(double f) { return GraphValue(Storage(std::in_place_index<4>, f)); }
  static GraphValue string(std::string s) { return GraphValue(Storage(std::in_place_index<5>, std::move(s))); }
  static GraphValue bytes(Bytes b) { return GraphValue(Storage(std::in_place_index<6>, std::move(b))); }
  static GraphValue list(List l) { return GraphValue(Storage(std::in_place_index<7>, std::move(l))); }
  static GraphValue map(Map m) { return GraphValue(Storage(std::in_place_index<8>, std::move(m))); }
  static GraphValue node_id(NodeId id) { return GraphValue(Storage(std::in_place_index<9>, id)); }
  static GraphValue edge_id(EdgeId id) { return GraphValue(Storage(std::in_place_index<10>, id)); }
  static GraphValue node(GraphNodeValue n) { return GraphValue(Storage(std::in_place_index<11>, std::move(n))); }
  static GraphValue edge(GraphEdgeValue e) { return GraphValue(Storage(std::in_place_index<12>, std::move(e))); }
  static GraphValue path(GraphPathValue p) { return GraphValue(Storage(std::in_place_index<13>, std::move(p))); }
  // The Node, Edge and Path payloads are always set (empty only after a move).

  GraphValueKind kind() const { return static_cast<GraphValueKind>(v.index()); }

  bool as_bool() const { return alt<GraphValueKind::Bool>(v); }
  int64_t as_int() const { return alt<GraphValueKind::Int>(v); }
  uint64_t as_uint() const { return alt<GraphValueKind::UInt>(v); }
  double as_float() const { return alt<GraphValueKind::Float>(v); }
  const std::string& as_string() const { return alt<GraphValueKind::String>(v); }
  std::string& as_string() { return alt<GraphValueKind::String>(v); }
  const Bytes& as_bytes() const { return alt<GraphValueKind::Bytes>(v); }
  Bytes& as_bytes() { return alt<GraphValueKind::Bytes>(v); }
  const List& as_list() const { return alt<GraphValueKind::List>(v); }
  List& as_list() { return alt<GraphValueKind::List>(v); }
  const Map& as_map() const { return alt<GraphValueKind::Map>(v); }
  Map& as_map() { return alt<GraphValueKind::Map>(v); }
  NodeId as_node_id() const { return alt<GraphValueKind::NodeId>(v); }
  EdgeId as_edge_id() const { return alt<GraphValueKind::EdgeId>(v); }
  const GraphBox<GraphNodeValue>& node_box() const { return alt<GraphValueKind::Node>(v); }
  GraphBox<GraphNodeValue>& node_box() { return alt<GraphValueKind::Node>(v); }
  const GraphBox<GraphEdgeValue>& edge_box() const { return alt<GraphValueKind::Edge>(v); }
  GraphBox<GraphEdgeValue>& edge_box() { return alt<GraphValueKind::Edge>(v); }
  const GraphBox<GraphPathValue>& path_box() const { return alt<GraphValueKind::Path>(v); }
  GraphBox<GraphPathValue>& path_box() { return alt<GraphValueKind::Path>(v); }

  // value_tree hooks.
  bool has_children() const;
  void take_children(std::vector<GraphValue>& out);
  void copy_shallow(const GraphValue& src, std::vector<std::pair<const GraphValue*, GraphValue*>>& todo);

 private:
  explicit GraphValue(Storage s) : v(std::move(s)) {}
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

struct RowValue {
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

  static RowValue null() { return {}; }
  static RowValue boolean(bool b) { return RowValue(Storage(std::in_place_index<1>, b)); }
  static RowValue int64(int64_t i) { return RowValue(Storage(std::in_place_index<2>, i)); }
  static RowValue uint64(uint64_t u) { return RowValue(Storage(std::in_place_index<3>, u)); }
  static RowValue float64(double f) { return RowValue(Storage(std::in_place_index<4>, f)); }
  static RowValue string(std::string s) { return RowValue(Storage(std::in_place_index<5>, std::move(s))); }
  static RowValue bytes(Bytes b) { return RowValue(Storage(std::in_place_index<6>, std::move(b))); }
  static RowValue list(List l) { return RowValue(Storage(std::in_place_index<7>, std::move(l))); }
  static RowValue map(Map m) { return RowValue(Storage(std::in_place_index<8>, std::move(m))); }
  static RowValue node(NodeEntry n) { return RowValue(Storage(std::in_place_index<9>, std::move(n))); }
  static RowValue node(NodeId id) { return node(NodeEntry(id)); }
  static RowValue edge(EdgeEntry e) { return RowValue(Storage(std::in_place_index<10>, std::move(e))); }
  static RowValue edge(EdgeId id) { return edge(EdgeEntry(id)); }
  static RowValue path(RowPathValue p) { return RowValue(Storage(std::in_place_index<11>, std::move(p))); }

  RowValueKind kind() const { return static_cast<RowValueKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  // Int, UInt or Float (finite or not).
  bool is_number() const { return v.index() >= 2 && v.index() <= 4; }
  // List or Map: the variants whose copy and destruction walk.
  bool is_container() const { return v.index() == 7 || v.index() == 8; }

  bool as_bool() const { return alt<RowValueKind::Bool>(v); }
  int64_t as_int() const { return alt<RowValueKind::Int>(v); }
  uint64_t as_uint() const { return alt<RowValueKind::UInt>(v); }
  double as_float() const { return alt<RowValueKind::Float>(v); }
  const std::string& as_string() const { return alt<RowValueKind::String>(v); }
  std::string& as_string() { return alt<RowValueKind::String>(v); }
  const Bytes& as_bytes() const { return alt<RowValueKind::Bytes>(v); }
  Bytes& as_bytes() { return alt<RowValueKind::Bytes>(v); }
  const List& as_list() const { return alt<RowValueKind::List>(v); }
  List& as_list() { return alt<RowValueKind::List>(v); }
  const Map& as_map() const { return alt<RowValueKind::Map>(v); }
  Map& as_map() { return alt<RowValueKind::Map>(v); }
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
  explicit RowValue(Storage s) : v(std::move(s)) {}
  void drop_children();
};

// The GQL evaluator's value: RowValue's twelve variants with the hydrated
// elements themselves in place of entries.
struct GqlValue {
  using List = std::vector<GqlValue>;
  using Map = ValueMap<GqlValue>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map,
                               GraphBox<GraphNodeValue>, GraphBox<GraphEdgeValue>, GraphBox<GraphPathValue>>;
  Storage v;

  GqlValue() = default;
  GqlValue(const GqlValue& other);
  GqlValue(GqlValue&&) noexcept = default;
  GqlValue& operator=(const GqlValue& other);
  GqlValue& operator=(GqlValue&&) noexcept = default;
  ~GqlValue();

  static GqlValue null() { return {}; }
  static GqlValue boolean(bool b) { return GqlValue(Storage(std::in_place_index<1>, b)); }
  static GqlValue int64(int64_t i) { return GqlValue(Storage(std::in_place_index<2>, i)); }
  static GqlValue uint64(uint64_t u) { return GqlValue(Storage(std::in_place_index<3>, u)); }
  static GqlValue float64(double f) { return GqlValue(Storage(std::in_place_index<4>, f)); }
  static GqlValue string(std::string s) { return GqlValue(Storage(std::in_place_index<5>, std::move(s))); }
  static GqlValue bytes(Bytes b) { return GqlValue(Storage(std::in_place_index<6>, std::move(b))); }
  static GqlValue list(List l) { return GqlValue(Storage(std::in_place_index<7>, std::move(l))); }
  static GqlValue map(Map m) { return GqlValue(Storage(std::in_place_index<8>, std::move(m))); }
  static GqlValue node(GraphNodeValue n) { return GqlValue(Storage(std::in_place_index<9>, std::move(n))); }
  static GqlValue edge(GraphEdgeValue e) { return GqlValue(Storage(std::in_place_index<10>, std::move(e))); }
  static GqlValue path(GraphPathValue p) { return GqlValue(Storage(std::in_place_index<11>, std::move(p))); }

  RowValueKind kind() const { return static_cast<RowValueKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }

  bool as_bool() const { return alt<RowValueKind::Bool>(v); }
  int64_t as_int() const { return alt<RowValueKind::Int>(v); }
  uint64_t as_uint() const { return alt<RowValueKind::UInt>(v); }
  double as_float() const { return alt<RowValueKind::Float>(v); }
  const std::string& as_string() const { return alt<RowValueKind::String>(v); }
  std::string& as_string() { return alt<RowValueKind::String>(v); }
  const Bytes& as_bytes() const { return alt<RowValueKind::Bytes>(v); }
  Bytes& as_bytes() { return alt<RowValueKind::Bytes>(v); }
  const List& as_list() const { return alt<RowValueKind::List>(v); }
  List& as_list() { return alt<RowValueKind::List>(v); }
  const Map& as_map() const { return alt<RowValueKind::Map>(v); }
  Map& as_map() { return alt<RowValueKind::Map>(v); }
  const GraphBox<GraphNodeValue>& node_box() const { return alt<RowValueKind::Node>(v); }
  GraphBox<GraphNodeValue>& node_box() { return alt<RowValueKind::Node>(v); }
  const GraphBox<GraphEdgeValue>& edge_box() const { return alt<RowValueKind::Edge>(v); }
  GraphBox<GraphEdgeValue>& edge_box() { return alt<RowValueKind::Edge>(v); }
  const GraphBox<GraphPathValue>& path_box() const { return alt<RowValueKind::Path>(v); }
  GraphBox<GraphPathValue>& path_box() { return alt<RowValueKind::Path>(v); }

  // value_tree hooks.
  bool has_children() const;
  void take_children(std::vector<GqlValue>& out);
  void copy_shallow(const GqlValue& src, std::vector<std::pair<const GqlValue*, GqlValue*>>& todo);

 private:
  explicit GqlValue(Storage s) : v(std::move(s)) {}
};

// Deep copies: lists, maps, hydrated records and path vectors are copied.
inline RowValue clone_row_value(const RowValue& v) { return v; }
inline RowPathValue clone_row_path_value(const RowPathValue& p) { return p; }

// The text form of a kind as messages print it ("Int", "Path").
std::string_view row_value_kind_name(RowValueKind kind);

}  // namespace velstrand::query
