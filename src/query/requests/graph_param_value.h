// GraphParamValue: the value of a request or GQL parameter. Not a graph
// value: it holds no nodes, edges, paths or ids. Lists keep their element
// order, maps their keys in ascending byte order. A plain owned tree: copies
// are deep (and recurse, so a caller that builds values in C++ checks their
// depth, graph_request_depth.h, before copying an unchecked one);
// destruction is iterative, whatever the depth.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"
#include "util/variant_alt.h"

namespace velstrand::query {

enum class GraphParamTag : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  String = 5,
  Bytes = 6,
  List = 7,
  Map = 8,
};

struct GraphParamValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using List = std::vector<GraphParamValue>;
  using Map = std::map<std::string, GraphParamValue, std::less<>>;
  // Alternatives in tag order.
  using Storage = std::variant<Null, bool, int64_t, uint64_t, double, std::string,
                               std::vector<uint8_t>, List, Map>;

  Storage v;

  GraphParamValue() = default;
  GraphParamValue(const GraphParamValue&) = default;
  GraphParamValue(GraphParamValue&&) noexcept = default;
  GraphParamValue& operator=(const GraphParamValue&) = default;
  GraphParamValue& operator=(GraphParamValue&&) noexcept = default;
  ~GraphParamValue();

  static GraphParamValue null() { return {}; }
  static GraphParamValue boolean(bool b) { return of(Storage(std::in_place_index<1>, b)); }
  static GraphParamValue int64(int64_t i) { return of(Storage(std::in_place_index<2>, i)); }
  static GraphParamValue uint64(uint64_t u) { return of(Storage(std::in_place_index<3>, u)); }
  static GraphParamValue float64(double f) { return of(Storage(std::in_place_index<4>, f)); }
  static GraphParamValue string(std::string s) { return of(Storage(std::in_place_index<5>, std::move(s))); }
  static GraphParamValue bytes(std::vector<uint8_t> b) { return of(Storage(std::in_place_index<6>, std::move(b))); }
  static GraphParamValue list(List l) { return of(Storage(std::in_place_index<7>, std::move(l))); }
  static GraphParamValue map(Map m) { return of(Storage(std::in_place_index<8>, std::move(m))); }

  GraphParamTag tag() const { return static_cast<GraphParamTag>(v.index()); }
  bool as_bool() const { return alt<GraphParamTag::Bool>(v); }
  int64_t as_int() const { return alt<GraphParamTag::Int>(v); }
  uint64_t as_uint() const { return alt<GraphParamTag::UInt>(v); }
  double as_float() const { return alt<GraphParamTag::Float>(v); }
  const std::string& as_string() const { return alt<GraphParamTag::String>(v); }
  const std::vector<uint8_t>& as_bytes() const { return alt<GraphParamTag::Bytes>(v); }
  const List& as_list() const { return alt<GraphParamTag::List>(v); }
  const Map& as_map() const { return alt<GraphParamTag::Map>(v); }

  // Structural: floats compare as doubles (NaN unequal), lists by element,
  // maps by entry. Recurses.
  bool operator==(const GraphParamValue& o) const { return v == o.v; }

 private:
  static GraphParamValue of(Storage s) {
    GraphParamValue p;
    p.v = std::move(s);
    return p;
  }
};

// The parameter map of a request: name to value, ascending by name.
using GraphParamMap = std::map<std::string, GraphParamValue, std::less<>>;

// The value of parameter `name` in `params`, or an invalid operation "graph
// {subject} expression references missing param '{name}'" (`subject` "row"
// or "pipeline"; GQL rewords the row form as a parameter error).
Result<const GraphParamValue*> find_graph_param(const GraphParamMap& params, const std::string& name,
                                                std::string_view subject = "row");

}  // namespace velstrand::query
