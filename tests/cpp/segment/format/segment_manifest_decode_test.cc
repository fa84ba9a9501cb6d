// The manifest payload decoder against hand-built MessagePack: every record
// in positional or keyed form, and the exact failure of each malformed shape.
#include <gtest/gtest.h>

#include "core/msgpack.h"
#include "segment/format/segment_manifest.h"
#include "segment/format/segment_manifest_fixture.h"

namespace velstrand {
namespace segment_manifest_decode_test {

using testing::filled;

// A MessagePack value tree, so tests can reshape records before encoding.
struct V {
  // The kind decides which member below is used; the others keep their defaults. Map shares items
  // with Arr, so its entry count is half of items.size().
  enum Kind { Nil, UInt, Raw, Float, Str, Bin, Arr, Map } kind = Nil;
  uint64_t u = 0;
  double f = 0;
  std::string s;          // Str and Bin bytes
  Bytes raw;              // Raw: bytes copied as they are
  std::vector<V> items;   // Arr; Map as key, value, key, value...

  static V nil() { return {}; }
  static V uint(uint64_t v) { V x; x.kind = UInt; x.u = v; return x; }
  // Lets a test use encodings the tree has no node for, such as signed integers, booleans or the
  // reserved byte c1. The parent counts it as one item, whatever the bytes hold.
  static V raw_bytes(Bytes b) { V x; x.kind = Raw; x.raw = std::move(b); return x; }
  static V flt(double v) { V x; x.kind = Float; x.f = v; return x; }
  static V str(std::string v) { V x; x.kind = Str; x.s = std::move(v); return x; }
  static V bin(std::string v) { V x; x.kind = Bin; x.s = std::move(v); return x; }
  static V arr(std::vector<V> v) { V x; x.kind = Arr; x.items = std::move(v); return x; }
  // Takes keys and values in turn, so the list must have an even length: four items become a
  // header of two pairs.
  static V map(std::vector<V> kv) { V x; x.kind = Map; x.items = std::move(kv); return x; }

  void write(MsgpackWriter& w) const {
    switch (kind) {
      case Nil: w.nil(); break;
      case UInt: w.uint(u); break;
      case Raw: w.raw(raw); break;
      case Float: w.float64(f); break;
      case Str: w.str(s); break;
      case Bin: w.bin(as_bytes(s)); break;
      case Arr:
        // The header holds just the count and the items follow with no end mark, so the count must
        // equal the number of values written.
        w.array_header(items.size());
        for (const auto& i : items) i.write(w);
        break;
      case Map:
        w.map_header(items.size() / 2);
        for (const auto& i : items) i.write(w);
        break;
    }
  }
  Bytes encode() const {
    Bytes out;
    MsgpackWriter w(out);
    write(w);
    return out;
  }
};

// Digests are written as an array of 32 integers, not as binary, which is the form the encoder
// under test uses too.
V digest(const Digest32& d) {
  std::vector<V> bytes;
  for (uint8_t b : d) bytes.push_back(V::uint(b));
  return V::arr(std::move(bytes));
}
template <typename T>
V opt(const std::optional<T>& v) {
  if (!v) return V::nil();
  // The choice has to be made at compile time, because a Digest32 cannot be passed to V::uint.
  // Smaller integers widen to 64 bits.
  if constexpr (std::is_same_v<T, Digest32>) {
    return digest(*v);
  } else {
    return V::uint(*v);
  }
}

// Positional writes an array, the other two a map keyed by field name or by field index. Fields a
// and b become [a, b], then a map with keys "a" and "b", then a map with keys 0 and 1.
enum class Form { Positional, ByName, ByPosition };

// A record as its named fields in declaration order.
struct Fields {
  // The order is part of the format: the index in this vector is both the array position and the
  // integer key.
  std::vector<std::pair<std::string, V>> fields;
  // Converts this level alone; nested records got their form when their values were built.
  V as(Form form) const {
    std::vector<V> out;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (form == Form::ByName) out.push_back(V::str(fields[i].first));
      if (form == Form::ByPosition) out.push_back(V::uint(i));
      out.push_back(fields[i].second);
    }
    return form == Form::Positional ? V::arr(std::move(out)) : V::map(std::move(out));
  }
  V& at(std::string_view name) {
    for (auto& f : fields) {
      if (f.first == name) return f.second;
    }
    // A misspelled field name stops the run here instead of letting a test edit nothing and still
    // pass.
    std::abort();
  }
  // Fits the form keyed by name. In the other two the later fields would move down one place and
  // be read as their neighbours.
  void drop(std::string_view name) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  }
};

// Names and order must match what the decoder expects. Absent values become nil rather than being
// left out, which keeps the later positions right.
Fields dependency_fields(const ComponentDependencyWireV1& d) {
  return {{{"dependency_tag", V::uint(d.dependency_tag)},
           {"component_kind_tag", opt(d.component_kind_tag)},
           {"component_index_id", opt(d.component_index_id)},
           {"component_id", opt(d.component_id)},
           {"group_tag", opt(d.group_tag)},
           {"group_id", opt(d.group_id)},
           {"index_id", opt(d.index_id)},
           {"target_kind_tag", opt(d.target_kind_tag)},
           {"secondary_index_kind_tag", opt(d.secondary_index_kind_tag)},
           {"fingerprint", opt(d.fingerprint)}}};
}

Fields handle_fields(const ComponentHandleWireV1& h) {
  return {{{"handle_tag", V::uint(h.handle_tag)},
           {"relative_path", h.relative_path ? V::str(*h.relative_path) : V::nil()},
           {"payload_offset", V::uint(h.payload_offset)},
           {"payload_len", V::uint(h.payload_len)},
           {"container_component_id", opt(h.container_component_id)},
           {"offset", V::uint(h.offset)},
           {"len", V::uint(h.len)}}};
}

// The form applies to the handle and the dependencies inside; the caller picks the record's own
// form by calling as().
Fields record_fields(const SegmentComponentRecordWireV1& r, Form form) {
  std::vector<V> deps;
  for (const auto& d : r.dependencies) deps.push_back(dependency_fields(d).as(form));
  return {{{"component_id", digest(r.component_id)},
           {"kind_tag", V::uint(r.kind_tag)},
           {"index_id", opt(r.index_id)},
           {"logical_format_version", V::uint(r.logical_format_version)},
           {"created_generation", V::uint(r.created_generation)},
           {"requirement_tag", V::uint(r.requirement_tag)},
           {"fallback_tag", V::uint(r.fallback_tag)},
           {"trust_class_tag", V::uint(r.trust_class_tag)},
           {"handle", handle_fields(r.handle).as(form)},
           {"payload_len", V::uint(r.payload_len)},
           {"payload_digest", opt(r.payload_digest)},
           {"dependency_digest", digest(r.dependency_digest)},
           {"dependencies", V::arr(std::move(deps))},
           {"build_fingerprint", V::uint(r.build_fingerprint)}}};
}

// The inner form covers the records and what they contain, while the manifest's own form is left
// to the caller, so the two can be mixed.
Fields manifest_fields(const SegmentComponentManifestWireV1& m, Form inner) {
  std::vector<V> records;
  for (const auto& r : m.components) records.push_back(record_fields(r, inner).as(inner));
  return {{{"format_version", V::uint(m.format_version)},
           {"segment_format_version", V::uint(m.segment_format_version)},
           {"segment_id", V::uint(m.segment_id)},
           {"generation", V::uint(m.generation)},
           {"built_at_ms", V::uint(static_cast<uint64_t>(m.built_at_ms))},
           {"build_kind_tag", V::uint(m.build_kind_tag)},
           {"segment_data_id", digest(m.segment_data_id)},
           {"node_count", V::uint(m.node_count)},
           {"edge_count", V::uint(m.edge_count)},
           {"components", V::arr(std::move(records))}}};
}

// Encodes the shared fixture, skips the 28 bytes in front of the payload and decodes the rest.
// Both steps must succeed, so these tests build on a working round trip of the plain positional
// form.
SegmentComponentManifestWireV1 fixture_wire() {
  const Bytes file = *encode_segment_manifest_file(testing::fixture_manifest());
  return *decode_segment_manifest_payload(std::span(file).subspan(28));
}

// A manifest holding one record given as `record`.
Bytes with_record(const V& record) {
  // The manifest around the record is valid, so an error has to come from the record itself.
  auto m = manifest_fields(fixture_wire(), Form::Positional);
  m.at("components") = V::arr({record});
  return m.as(Form::Positional).encode();
}

std::string err_of(const Result<SegmentComponentManifestWireV1>& r) {
  return r ? "" : r.error().message();
}

// Gives the empty string on success, so a table can list good and bad payloads together. EXPECT is
// used because a fatal ASSERT cannot appear in a function that returns a value.
std::string decode_error(const Bytes& payload) {
  auto r = decode_segment_manifest_payload(payload);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), EngineErrorKind::SerializationError);
  return r.error().message();
}

// Returns a reference into m, so with a temporary manifest the record must be used or copied
// within the same statement, as the callers do. It has to be a record with at least one
// dependency, since a test below extends the first.
const SegmentComponentRecordWireV1& planner_record(const SegmentComponentManifestWireV1& m) {
  return m.components.back();
}

TEST(SegmentManifestDecode, EveryFormDecodesToTheSameRecords) {
  const auto wire = fixture_wire();
  const Bytes file = *encode_segment_manifest_file(testing::fixture_manifest());
  // Our own encoding equals the tree's positional form.
  EXPECT_EQ(manifest_fields(wire, Form::Positional).as(Form::Positional).encode(),
            Bytes(file.begin() + 28, file.end()));
  // The first form is for the manifest, the second for the records inside. The last two pairs mix
  // them, so the decoder cannot settle on one form for the whole payload.
  const std::pair<Form, Form> forms[] = {{Form::ByName, Form::ByName},
                                         {Form::ByPosition, Form::ByPosition},
                                         {Form::ByName, Form::Positional},
                                         {Form::Positional, Form::ByPosition}};
  for (auto [top, inner] : forms) {
    auto decoded = decode_segment_manifest_payload(manifest_fields(wire, inner).as(top).encode());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, wire);
  }
}

TEST(SegmentManifestDecode, KeyedRecordsAbsentDuplicateAndExtraFields) {
  const auto wire = fixture_wire();
  auto keyed = [&] { return record_fields(planner_record(wire), Form::ByName); };

  auto optional_left_out = keyed();
  optional_left_out.drop("index_id");
  optional_left_out.drop("payload_digest");
  auto m = decode_segment_manifest_payload(with_record(optional_left_out.as(Form::ByName)));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->components[0].index_id);
  EXPECT_FALSE(m->components[0].payload_digest);

  auto tag_only = keyed();
  // The tag alone is enough for a dependency: the other nine fields are optional and decode to no
  // value.
  tag_only.at("dependencies") = V::arr({V::map({V::str("dependency_tag"), V::uint(5)})});
  m = decode_segment_manifest_payload(with_record(tag_only.as(Form::ByName)));
  ASSERT_TRUE(m) << m.error().message();
  ComponentDependencyWireV1 bare;
  bare.dependency_tag = 5;
  EXPECT_EQ(m->components[0].dependencies, std::vector{bare});

  // Unknown keys are skipped with their whole value.
  V extra = keyed().as(Form::ByName);
  extra.items.push_back(V::str("future_field"));
  // The nested value checks that skipping finds the right end; if it stopped early, the 14 that
  // follows would not be read as a key. The last position is 13, so 14 counts as unknown.
  extra.items.push_back(V::map({V::uint(1), V::arr({V::arr({V::nil(), V::flt(2.5)}), V::bin("x")})}));
  extra.items.push_back(V::uint(14));
  extra.items.push_back(V::str("beyond the last position"));
  m = decode_segment_manifest_payload(with_record(extra));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->components[0], planner_record(wire));

  auto no_handle = keyed();
  no_handle.drop("handle");
  auto no_kind_no_len = keyed();
  // payload_len is dropped first, yet kind_tag is reported: it comes earlier in declaration order.
  no_kind_no_len.drop("payload_len");
  no_kind_no_len.drop("kind_tag");
  V duplicate = keyed().as(Form::ByName);
  // Key 1 is the position of kind_tag, which was already given by name, so both key styles lead to
  // one field.
  duplicate.items.push_back(V::uint(1));
  duplicate.items.push_back(V::uint(24));
  V signed_key = keyed().as(Form::ByName);
  // items[2] is the second key, kind_tag. Bytes d0 01 encode 1 as a signed integer, which is
  // refused as a key although payload_len accepts such an encoding as a value.
  signed_key.items[2] = V::raw_bytes({0xd0, 0x01});
  V nil_key = keyed().as(Form::ByName);
  nil_key.items[2] = V::nil();
  V bin_key = keyed().as(Form::ByName);
  // A binary key is accepted when its bytes spell a field name.
  bin_key.items[2] = V::bin("kind_tag");

  EXPECT_EQ(decode_error(with_record(no_handle.as(Form::ByName))), "missing field `handle`");
  EXPECT_EQ(decode_error(with_record(no_kind_no_len.as(Form::ByName))), "missing field `kind_tag`");
  EXPECT_EQ(decode_error(with_record(duplicate)), "duplicate field `kind_tag`");
  EXPECT_EQ(decode_error(with_record(signed_key)),
            "invalid type: integer `1`, expected field identifier");
  EXPECT_EQ(decode_error(with_record(nil_key)), "invalid type: unit value, expected field identifier");
  EXPECT_EQ(decode_error(with_record(bin_key)), "");
}

TEST(SegmentManifestDecode, PositionalLengths) {
  const auto rec = record_fields(planner_record(fixture_wire()), Form::Positional);
  V short_rec = rec.as(Form::Positional);
  // A short array fails with the length found, 13, while a long one is refused with another
  // message that gives just the expected length.
  short_rec.items.pop_back();
  V long_rec = rec.as(Form::Positional);
  long_rec.items.push_back(V::uint(0));
  EXPECT_EQ(decode_error(with_record(short_rec)),
            "invalid length 13, expected struct SegmentComponentRecordWireV1 with 14 elements");
  EXPECT_EQ(decode_error(with_record(long_rec)), "array had incorrect length, expected 14");

  auto no_path = rec;
  // Position 1 of the handle is relative_path; nil there means absent and keeps the length at 7.
  no_path.at("handle").items[1] = V::nil();
  auto m = decode_segment_manifest_payload(with_record(no_path.as(Form::Positional)));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->components[0].handle.relative_path);

  auto short_handle = rec;
  short_handle.at("handle").items.resize(3);
  EXPECT_EQ(decode_error(with_record(short_handle.as(Form::Positional))),
            "invalid length 3, expected struct ComponentHandleWireV1 with 7 elements");
  auto long_dep = rec;
  // One nil more makes 11 elements. Even an empty extra value is refused in the positional form,
  // unlike an unknown key in a map.
  long_dep.at("dependencies").items[0].items.push_back(V::nil());
  EXPECT_EQ(decode_error(with_record(long_dep.as(Form::Positional))),
            "array had incorrect length, expected 10");
}

TEST(SegmentManifestDecode, IntegerRules) {
  const auto rec = record_fields(planner_record(fixture_wire()), Form::Positional);
  // Edits a copy, so the cases do not affect one another.
  auto set = [&](std::string_view field, V value) {
    auto r = rec;
    r.at(field) = std::move(value);
    return with_record(r.as(Form::Positional));
  };
  auto top = [](std::string_view field, V value) {
    auto m = manifest_fields(fixture_wire(), Form::Positional);
    m.at(field) = std::move(value);
    return m.as(Form::Positional).encode();
  };
  struct Case {
    Bytes payload;
    std::string message;
  };
  // A signed encoding is accepted if the value fits the field. 4294967296 is 2^32, one above the
  // u32 limit; ff is -1; d0 07 is a signed 7; fb is -5, valid for the signed built_at_ms. The
  // float 3.0 is refused though it is whole. The string and c1 are reported by marker, not as an
  // invalid type.
  const Case cases[] = {
      {set("kind_tag", V::uint(4294967296)), "invalid value: integer `4294967296`, expected u32"},
      {set("requirement_tag", V::uint(256)), "invalid value: integer `256`, expected u8"},
      {set("requirement_tag", V::raw_bytes({0xff})), "invalid value: integer `-1`, expected u8"},
      {set("payload_len", V::raw_bytes({0xd0, 0x07})), ""},
      {set("payload_len", V::nil()), "invalid type: unit value, expected u64"},
      {set("payload_len", V::raw_bytes({0xc3})), "invalid type: boolean `true`, expected u64"},
      {set("payload_len", V::raw_bytes({0xc1})), "wrong msgpack marker Reserved"},
      {set("build_fingerprint", V::str("7")), "wrong msgpack marker FixStr(1)"},
      {top("node_count", V::flt(3.0)), "invalid type: floating point `3.0`, expected u64"},
      {top("built_at_ms", V::raw_bytes({0xfb})), ""},
      {top("built_at_ms", V::uint(uint64_t{1} << 63)),
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.payload), c.message);

  // An empty error says nothing about the value, so the two accepted signed encodings are read
  // back.
  auto m = decode_segment_manifest_payload(set("payload_len", V::raw_bytes({0xd0, 0x07})));
  EXPECT_EQ(m->components[0].payload_len, 7u);
  m = decode_segment_manifest_payload(top("built_at_ms", V::raw_bytes({0xfb})));
  EXPECT_EQ(m->built_at_ms, -5);
}

TEST(SegmentManifestDecode, DigestTextAndListShapes) {
  const auto rec = record_fields(planner_record(fixture_wire()), Form::Positional);
  // Copies the id, since the temporary manifest is gone after this statement.
  const Digest32 id = planner_record(fixture_wire()).component_id;
  const std::string id_bytes(as_text(id));
  auto set = [&](std::string_view field, V value) {
    auto r = rec;
    r.at(field) = std::move(value);
    return with_record(r.as(Form::Positional));
  };
  auto set_path = [&](V value) {
    auto r = rec;
    r.at("handle").items[1] = std::move(value);
    return with_record(r.as(Form::Positional));
  };
  std::vector<V> as_u8;
  // cc marks an 8-bit unsigned integer. Using it for bytes below 128 too gives a longer encoding
  // than needed, which must decode alike.
  for (uint8_t b : id) as_u8.push_back(V::raw_bytes({0xcc, b}));
  std::vector<V> too_many = digest(id).items;
  too_many.push_back(V::uint(0));
  std::vector<V> bad_element = digest(id).items;
  bad_element[5] = V::uint(256);
  std::vector<V> short_array = digest(id).items;
  short_array.resize(20);

  // The last one has 40 bytes: binary longer than 32 is accepted and its tail ignored, unlike the
  // array of 33 elements below.
  for (const V& same : {V::arr(as_u8), V::bin(id_bytes), V::bin(id_bytes + "12345678")}) {
    auto m = decode_segment_manifest_payload(set("component_id", same));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->components[0].component_id, id);
  }
  struct Case {
    Bytes payload;
    std::string message;
  };
  // Where a list or record is expected, binary is read as a sequence of small integers. An empty
  // one is thus an empty dependency list, 05 offers the integer 5 as a dependency, and 01 02
  // offers 1 as a record's component_id. A path may also come as binary, provided it is valid
  // UTF-8.
  const Case cases[] = {
      {set("component_id", V::bin(id_bytes.substr(0, 31))),
       "invalid length 31, expected an array of length 32"},
      {set("component_id", V::arr(too_many)), "array had incorrect length, expected 32"},
      {set("component_id", V::arr(bad_element)), "invalid value: integer `256`, expected u8"},
      {set("component_id", V::arr(short_array)), "invalid length 20, expected an array of length 32"},
      {set("component_id", V::map({})), "invalid type: map, expected an array of length 32"},
      {set("payload_digest", V::str("x")), "invalid type: string \"x\", expected an array of length 32"},
      {set_path(V::bin("from/bin.dat")), ""},
      {set_path(V::str("\xff")), "string found to be invalid utf8"},
      {set_path(V::bin("\xc3")), "invalid value: byte array, expected a string"},
      {set_path(V::uint(3)), "invalid type: integer `3`, expected a string"},
      {set("dependencies", V::bin("")), ""},
      {set("dependencies", V::bin("\x05")),
       "invalid type: integer `5`, expected struct ComponentDependencyWireV1"},
      {set("dependencies", V::map({})), "invalid type: map, expected a sequence"},
      {with_record(V::bin("")), "invalid length 0, expected struct SegmentComponentRecordWireV1 with 14 elements"},
      {with_record(V::bin("\x01\x02")),
       "invalid type: integer `1`, expected an array of length 32"},
      {with_record(V::str("r")), "invalid type: string \"r\", expected struct SegmentComponentRecordWireV1"},
  };
  for (const auto& c : cases) {
    const std::string got = decode_error(c.payload);
    // Compares just the start, so a message may go on with further detail.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    // An empty prefix matches whatever came back, so expected success has to be checked
    // separately.
    EXPECT_EQ(got.empty(), c.message.empty()) << got;
  }
  auto m = decode_segment_manifest_payload(set_path(V::bin("from/bin.dat")));
  EXPECT_EQ(m->components[0].handle.relative_path, "from/bin.dat");
  m = decode_segment_manifest_payload(set("dependencies", V::bin("")));
  EXPECT_TRUE(m->components[0].dependencies.empty());
}

TEST(SegmentManifestDecode, WholePayloadShapes) {
  const Bytes good = manifest_fields(fixture_wire(), Form::Positional)
                         .as(Form::Positional)
                         .encode();
  // A truncated payload fails; trailing bytes are not looked at.
  for (size_t cut : {good.size() - 1, size_t{1}, size_t{40}}) {
    const std::string e = decode_error(Bytes(good.begin(), good.begin() + cut));
    EXPECT_TRUE(e == "IO error while reading marker: failed to fill whole buffer" ||
                e == "IO error while reading data: failed to fill whole buffer")
        << e;
  }
  Bytes trailing = good;
  // c1 is refused when it is read, so success shows that decoding stopped at the end of the
  // manifest.
  trailing.push_back(0xc1);
  EXPECT_EQ(decode_error(trailing), "");

  // 9a opens an array of ten and cd announces a two-byte integer, of which one byte is there.
  Bytes cut_in_data = {0x9a, 0xcd, 0x01};
  EXPECT_EQ(decode_error(cut_in_data), "IO error while reading data: failed to fill whole buffer");
  EXPECT_EQ(decode_error({}), "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(decode_error(V::nil().encode()),
            "invalid type: unit value, expected struct SegmentComponentManifestWireV1");
  // The three bytes fill format_version, segment_format_version and segment_id, then the sequence
  // runs out.
  EXPECT_EQ(decode_error(V::bin("\x01\x0a\x01").encode()),
            "invalid length 3, expected struct SegmentComponentManifestWireV1 with 10 elements");
  // Six bytes fill the fields up to build_kind_tag; the seventh, 9, lands on segment_data_id,
  // which needs a sequence.
  EXPECT_EQ(decode_error(V::bin("\x01\x0a\x01\x01\x01\x01\x09\x01").encode()),
            "invalid type: integer `9`, expected an array of length 32");
  EXPECT_EQ(decode_error({0xc1}), "wrong msgpack marker Reserved");
  // d4 starts a MessagePack extension value, here of type 1 with one data byte: well formed, but
  // not a record.
  EXPECT_EQ(decode_error({0xd4, 0x01, 0x00}),
            "invalid type: newtype struct, expected struct SegmentComponentManifestWireV1");

  // Nesting inside a skipped value counts against the budget.
  V deep = V::arr({});
  // 1100 levels are more than the default budget allows. The manifest is keyed at the top because
  // a positional one has no room for an unknown field to skip.
  for (int i = 0; i < 1100; ++i) deep = V::arr({deep});
  auto m = manifest_fields(fixture_wire(), Form::Positional).as(Form::ByName);
  m.items.push_back(V::str("deep"));
  m.items.push_back(deep);
  EXPECT_EQ(decode_error(m.encode()), "depth limit exceeded");
  // The budget bounds depth, not the number of records: six levels
  // (manifest, list, record, dependency list, dependency, digest) need 7.
  auto enough = decode_segment_manifest_payload(good, 7);
  EXPECT_TRUE(enough) << enough.error().message();
  // One less fails on the same bytes, which fixes 7 as the exact need.
  EXPECT_EQ(err_of(decode_segment_manifest_payload(good, 6)), "depth limit exceeded");
}

}  // namespace segment_manifest_decode_test
}  // namespace velstrand
