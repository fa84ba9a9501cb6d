// One list of a record's stored fields, each a name and a member pointer in
// stored order, that an encoder and a decoder both walk instead of each
// spelling the fields out again. `defaulted` marks a field a stored record
// may leave out, which then takes the member's default.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

namespace velstrand {

template <typename R, typename M>
struct StoredField {
  using Record = R;
  using Member = M;
  const char* name;
  M R::*member;
  bool defaulted = false;
};

template <typename R, typename... M>
struct StoredRecord {
  const char* name;
  std::tuple<StoredField<R, M>...> fields;
  static constexpr size_t kFieldCount = sizeof...(M);
};

template <typename R, typename M>
constexpr StoredField<R, M> stored_field(const char* name, M R::*member) {
  return {name, member, false};
}
template <typename R, typename M>
constexpr StoredField<R, M> defaulted_field(const char* name, M R::*member) {
  return {name, member, true};
}
template <typename R, typename... M>
constexpr StoredRecord<R, M...> stored_record(const char* name, StoredField<R, M>... fields) {
  return {name, {fields...}};
}

// `fn(field)` for field `i` of `fields` (a tuple of StoredField); the
// default of `fn`'s result when `i` is past the end.
template <size_t I = 0, typename Fields, typename Fn>
auto with_stored_field(const Fields& fields, size_t i, Fn&& fn) -> decltype(fn(std::get<0>(fields))) {
  using Out = decltype(fn(std::get<0>(fields)));
  if (i == I) return fn(std::get<I>(fields));
  if constexpr (I + 1 < std::tuple_size_v<Fields>) {
    return with_stored_field<I + 1>(fields, i, std::forward<Fn>(fn));
  } else {
    return Out();
  }
}

// The number of fields of the aggregate T, a base class counting as one:
// what a list of a record's fields checks its length against, so that a
// field added anywhere in the record stops the build until it is listed.
namespace field_list_detail {
struct AnyField {
  template <typename T>
  operator T() const;  // never defined: only asked whether it converts
};
}  // namespace field_list_detail

template <typename T, typename... A>
constexpr size_t aggregate_field_count() {
  if constexpr (requires { T{A{}..., field_list_detail::AnyField{}}; }) {
    return aggregate_field_count<T, A..., field_list_detail::AnyField>();
  } else {
    return sizeof...(A);
  }
}

// `fn(field)` for every field in order.
template <typename Fields, typename Fn>
constexpr void for_each_stored_field(const Fields& fields, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
}

}  // namespace velstrand
