// Stored records described once, as a list of fields, for both directions.
// A field is its name, its presence on read, the member that holds it and
// the codec of the member's type. The writer writes every field in list
// order; the reader takes the object or the array form by json_record's
// rules and leaves an absent field as the record's default.
//
// A codec is a type with
//   static void write(JsonWriter&, const T&);
//   static JsonResult<void> read(const JsonValue&, T&);
// and reads into the value it is given (nested optionals are built in
// place: one built apart and moved in trips a false maybe-uninitialized
// warning of GCC 12 in optimised builds).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "manifest/json_record.h"
#include "manifest/json_writer.h"
#include "manifest/prop_value_json.h"
#include "util/enum_text.h"
#include "util/result.h"

namespace velstrand::json_codec {

template <typename Rec>
struct Field {
  JsonFieldSpec spec;
  void (*write)(JsonWriter&, const Rec&);
  JsonResult<void> (*read)(const JsonValue&, Rec&);
};

template <typename M>
struct MemberOf;
template <typename Rec, typename T>
struct MemberOf<T Rec::*> {
  using Record = Rec;
};

// The field `name` held in `Member`, written and read with `Codec`; `Rec`
// names the record where the member belongs to a base it derives from.
template <auto Member, typename Codec, typename Rec = typename MemberOf<decltype(Member)>::Record>
constexpr auto field(std::string_view name, JsonFieldPresence presence) {
  return Field<Rec>{
      {name, presence},
      [](JsonWriter& w, const Rec& r) { Codec::write(w, r.*Member); },
      [](const JsonValue& v, Rec& r) { return Codec::read(v, r.*Member); },
  };
}

// A record's name (messages say "struct {name}") and fields, at most 64.
template <typename Rec, size_t N>
struct Record {
  using Type = Rec;
  std::string_view name;
  std::array<Field<Rec>, N> fields;
  std::array<JsonFieldSpec, N> specs;
};

template <typename Rec, size_t N>
constexpr Record<Rec, N> record(std::string_view name, std::array<Field<Rec>, N> fields) {
  std::array<JsonFieldSpec, N> specs{};
  for (size_t i = 0; i < N; ++i) specs[i] = fields[i].spec;
  return {name, fields, specs};
}

// The fields of `a` followed by those of `b`: a head shared by two records.
template <typename Rec, size_t N, size_t M>
constexpr std::array<Field<Rec>, N + M> concat(const std::array<Field<Rec>, N>& a,
                                               const std::array<Field<Rec>, M>& b) {
  std::array<Field<Rec>, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// A record (an object of its fields) described by the constant `Desc`.
template <const auto& Desc>
struct Object {
  template <typename Rec>
  static void write(JsonWriter& w, const Rec& r) {
    w.begin_object();
    for (const auto& f : Desc.fields) {
      w.key(f.spec.name);
      f.write(w, r);
    }
    w.end_object();
  }
  template <typename Rec>
  static JsonResult<void> read(const JsonValue& v, Rec& r) {
    const JsonRecordSpec spec{Desc.name, Desc.specs};
    return json_record(v, spec, [&](size_t i, const JsonValue& f) { return Desc.fields[i].read(f, r); });
  }
};

// A whole record read by `Desc`, its absent fields left at their defaults.
template <const auto& Desc>
JsonResult<typename std::decay_t<decltype(Desc)>::Type> read_object(const JsonValue& v) {
  typename std::decay_t<decltype(Desc)>::Type r;
  JSON_TRY(Object<Desc>::read(v, r));
  return r;
}

// A numeric field of type T, read by `Read` (json_u64, json_u32, ...).
template <typename T, JsonResult<T> (*Read)(const JsonValue&)>
struct Number {
  static void write(JsonWriter& w, T x) {
    if constexpr (std::is_signed_v<T>) {
      w.int_value(x);
    } else {
      w.uint_value(x);
    }
  }
  static JsonResult<void> read(const JsonValue& v, T& out) {
    out = VS_TRY(Read(v));
    return {};
  }
};
using U64 = Number<uint64_t, json_u64>;
using U32 = Number<uint32_t, json_u32>;
using U16 = Number<uint16_t, json_u16>;
using U8 = Number<uint8_t, json_u8>;
using I64 = Number<int64_t, json_i64>;

struct F32 {
  static void write(JsonWriter& w, float f) { w.f32_value(f); }
  static JsonResult<void> read(const JsonValue& v, float& out) {
    out = VS_TRY(json_f32(v));
    return {};
  }
};

struct Bool {
  static void write(JsonWriter& w, bool b) { w.bool_value(b); }
  static JsonResult<void> read(const JsonValue& v, bool& out) {
    out = VS_TRY(json_bool(v));
    return {};
  }
};

struct String {
  static void write(JsonWriter& w, const std::string& s) { w.string_value(s); }
  static JsonResult<void> read(const JsonValue& v, std::string& out) {
    out = VS_TRY(json_string(v));
    return {};
  }
};

struct Prop {
  static void write(JsonWriter& w, const PropValue& p) { write_prop_value_json(w, p); }
  static JsonResult<void> read(const JsonValue& v, PropValue& out) {
    out = VS_TRY(read_prop_value_json(v));
    return {};
  }
};

// Exactly 32 integers 0..255.
struct Bytes32 {
  static void write(JsonWriter& w, const std::array<uint8_t, 32>& bytes) {
    w.begin_array();
    for (uint8_t b : bytes) w.uint_value(b);
    w.end_array();
  }
  static JsonResult<void> read(const JsonValue& v, std::array<uint8_t, 32>& out) {
    out = VS_TRY(json_byte_array32(v));
    return {};
  }
};

// An enumeration without data, as its variant name out of `Names` (listed in
// the enumeration's order).
template <typename E, const auto& Names>
struct Variant {
  static void write(JsonWriter& w, E e) { w.string_value(enum_text(e, Names)); }
  static JsonResult<void> read(const JsonValue& v, E& out) {
    out = static_cast<E>(VS_TRY(json_unit_variant(v, Names)));
    return {};
  }
};

// null, or the value by `C`.
template <typename C>
struct Optional {
  template <typename T>
  static void write(JsonWriter& w, const std::optional<T>& x) {
    x ? C::write(w, *x) : w.null_value();
  }
  template <typename T>
  static JsonResult<void> read(const JsonValue& v, std::optional<T>& out) {
    out.reset();
    if (v.is_null()) return {};
    return C::read(v, out.emplace());
  }
};

// An array of values by `C`.
template <typename C>
struct List {
  template <typename T>
  static void write(JsonWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& x : items) C::write(w, x);
    w.end_array();
  }
  template <typename T>
  static JsonResult<void> read(const JsonValue& v, std::vector<T>& out) {
    out.clear();
    return json_seq(v, [&](const JsonValue& item) { return C::read(item, out.emplace_back()); });
  }
};

// A name-keyed map (an object, the later of two equal names winning) of
// values by `C`, written in the map's order.
template <typename C>
struct Map {
  template <typename M>
  static void write(JsonWriter& w, const M& map) {
    w.begin_object();
    for (const auto& [name, x] : map) {
      w.key(name);
      C::write(w, x);
    }
    w.end_object();
  }
  template <typename M>
  static JsonResult<void> read(const JsonValue& v, M& out) {
    out.clear();
    return json_map(v, [&](const std::string& name, const JsonValue& item) -> JsonResult<void> {
      typename M::mapped_type x{};
      JSON_TRY(C::read(item, x));
      out.insert_or_assign(name, std::move(x));
      return {};
    });
  }
};

// A record type whose form is written by hand, through its two functions.
template <typename T, void (*Write)(JsonWriter&, const T&), JsonResult<T> (*Read)(const JsonValue&)>
struct ByFunctions {
  static void write(JsonWriter& w, const T& x) { Write(w, x); }
  static JsonResult<void> read(const JsonValue& v, T& out) {
    out = VS_TRY(Read(v));
    return {};
  }
};

}  // namespace velstrand::json_codec
