// PropValue: the value of one node or edge property, and PropMap, the
// property map of a record (ordered by unsigned key bytes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velstrand {

struct PropValue;

// Keys compare as unsigned bytes (std::char_traits<char> compares as
// unsigned char), so "B" < "a" < "ab".
using PropMap = std::map<std::string, PropValue, std::less<>>;
using PropArray = std::vector<PropValue>;
using PropBytes = std::vector<uint8_t>;

// Tag order is part of the stored form and of comparisons; never reorder.
enum class PropTag : uint8_t { Null = 0, Bool, Int, UInt, Float, String, Bytes, Array, Map };

struct PropValue {
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               PropBytes, PropArray, PropMap>;
  Storage v;

  PropValue() = default;
  PropValue(const PropValue&) = default;
  PropValue(PropValue&&) noexcept = default;
  PropValue& operator=(const PropValue&) = default;
  PropValue& operator=(PropValue&&) noexcept = default;
  // A value read from outside may nest arrays and maps far deeper than the
  // stack allows; the destructor frees them by a walk in place, neither
  // recursing nor allocating (it may run while memory is out). Scalars and
  // strings drop inline.
  ~PropValue() {
    if (v.index() >= 7) drop_children();
  }

  static PropValue null() { return {}; }
  static PropValue boolean(bool b) { return PropValue(Storage(std::in_place_index<1>, b)); }
  static PropValue int64(int64_t i) { return PropValue(Storage(std::in_place_index<2>, i)); }
  static PropValue uint64(uint64_t u) { return PropValue(Storage(std::in_place_index<3>, u)); }
  static PropValue float64(double f) { return PropValue(Storage(std::in_place_index<4>, f)); }
  static PropValue string(std::string s) {
    return PropValue(Storage(std::in_place_index<5>, std::move(s)));
  }
  static PropValue bytes(PropBytes b) { return PropValue(Storage(std::in_place_index<6>, std::move(b))); }
  static PropValue array(PropArray a) { return PropValue(Storage(std::in_place_index<7>, std::move(a))); }
  static PropValue map(PropMap m) { return PropValue(Storage(std::in_place_index<8>, std::move(m))); }

  // Same variant and payload, floats compared as doubles (NaN unequal,
  // -0.0 equal to 0.0), arrays by element, maps by entry: what two request
  // parameter maps must share. Recurses, so for values whose depth was
  // checked.
  bool operator==(const PropValue& o) const { return v == o.v; }

  PropTag tag() const { return static_cast<PropTag>(v.index()); }
  bool is_null() const { return v.index() == 0; }

  bool as_bool() const { return std::get<1>(v); }
  int64_t as_int() const { return std::get<2>(v); }
  uint64_t as_uint() const { return std::get<3>(v); }
  double as_float() const { return std::get<4>(v); }
  const std::string& as_string() const { return std::get<5>(v); }
  const PropBytes& as_bytes() const { return std::get<6>(v); }
  const PropArray& as_array() const { return std::get<7>(v); }
  const PropMap& as_map() const { return std::get<8>(v); }

 private:
  explicit PropValue(Storage s) : v(std::move(s)) {}
  void drop_children() noexcept;
};

// Structural identity (same variant, same payload; floats compared by bit
// pattern). Not the numeric equality of prop_values_equal.
bool prop_values_identical(const PropValue& a, const PropValue& b);

}  // namespace velstrand
