// MessagePack of records described by a stored field list (util's
// field_list): a record is the array of its fields in stored order, a list
// an array, an absent optional nil, a fixed array (a digest, a range key)
// the array of its elements, unsigned numbers uint and signed ones sint in
// their shortest forms, an enumeration its stored variant name. Found by
// argument-dependent lookup: `stored_fields(const R*)` gives a record's
// list and `stored_enum(E)` an enumeration's {name, variants}.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/msgpack.h"
#include "util/bytes.h"

namespace velstrand {

template <typename T>
concept StoredRecordType = requires(const T* p) { stored_fields(p); };
template <typename T>
concept StoredEnumType = std::is_enum_v<T> && requires(T v) { stored_enum(v); };

class StoredRecordWriter {
 public:
  explicit StoredRecordWriter(Bytes& out) : w_(out) {}

  void put(bool v) { w_.boolean(v); }
  template <std::unsigned_integral T>
  void put(T v) {
    w_.uint(v);
  }
  void put(int64_t v) { w_.sint(v); }
  void put(const std::string& s) { w_.str(s); }
  template <StoredEnumType T>
  void put(T v) {
    w_.str(stored_enum(v).variants[static_cast<size_t>(v)]);
  }
  template <typename T>
  void put(const std::optional<T>& v) {
    if (v) {
      put(*v);
    } else {
      w_.nil();
    }
  }
  template <typename T, size_t N>
  void put(const std::array<T, N>& items) {
    w_.array_header(N);
    for (const T& item : items) put(item);
  }
  template <typename T>
  void put(const std::vector<T>& items) {
    w_.array_header(items.size());
    for (const T& item : items) put(item);
  }
  template <StoredRecordType T>
  void put(const T& record) {
    std::apply(
        [&](const auto&... f) {
          w_.array_header(sizeof...(f));
          (put(record.*f.member), ...);
        },
        stored_fields(&record).fields);
  }

  // A list or text longer than 2^32 - 1 latches an error here instead of
  // being written with a truncated length.
  MsgpackResult<void> status() const { return w_.status(); }

 private:
  MsgpackWriter w_;
};

}  // namespace velstrand
