// The stored MessagePack form of property values and property maps.
#include "core/prop_codec.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "util/append_rollback.h"

namespace velstrand {

namespace {

// Writes property values and maps as MessagePack and reads them back. An Encoder appends to the
// caller's buffer and stops at its first error, and encode_checked then cuts the buffer back. A
// Decoder descends recursively over the caller's reader, and decode_guarded restores that reader
// unless the whole decode succeeds. Both count nesting against the same budget. A variant's number
// is its index in these tables and its PropTag value, so the order of all three must agree.
constexpr std::array<std::string_view, 9> kVariantNames = {
    "Null", "Bool", "Int", "UInt", "Float", "String", "Bytes", "Array", "Map"};

// 81, the name as a fixstr, for each variant with a payload (index = tag).
constexpr std::array<std::string_view, 9> kVariantPrefix = {
    "",
    "\x81\xa4" "Bool",
    "\x81\xa3" "Int",
    "\x81\xa4" "UInt",
    "\x81\xa5" "Float",
    "\x81\xa6" "String",
    "\x81\xa5" "Bytes",
    "\x81\xa5" "Array",
    "\x81\xa3" "Map",
};
// Split after the escape like the prefixes above: a hex escape takes every hex digit that follows,
// so an unsplit \xa4Bool would swallow the B.
constexpr std::string_view kNullForm = "\xa4" "Null";

// Names 1023 for a budget of 1024, because enter refuses when one level is left.
MsgpackError depth_error() {
  return MsgpackError{fmt::format("depth limit exceeded: more than {} nested maps and arrays",
                                  kPropDecodeDepthBudget - 1)};
}

// ------------------------------------------------------------ encoding

class Encoder {
 public:
  // With `checked` false, depth and UTF-8 are not tested and error_ stays empty; only the writer's
  // own status can then report a failure.
  Encoder(Bytes& out, bool checked) : w_(out), checked_(checked) {}

  // Writes the ready-made prefix, then the payload. Bool true gives 81 a4 "Bool" c3. An error
  // leaves the bytes written so far in the buffer; removing them is up to encode_checked.
  void value(const PropValue& v) {
    if (error_) return;
    const auto tag = static_cast<size_t>(v.tag());
    Bytes& out = w_.buffer();
    const std::string_view prefix = tag == 0 ? kNullForm : kVariantPrefix[tag];
    const auto* p = reinterpret_cast<const uint8_t*>(prefix.data());
    out.insert(out.end(), p, p + prefix.size());
    if (tag == 0) return;
    switch (v.tag()) {
      case PropTag::Null: break;
      case PropTag::Bool: w_.boolean(v.as_bool()); break;
      case PropTag::Int: w_.sint(v.as_int()); break;
      case PropTag::UInt: w_.uint(v.as_uint()); break;
      case PropTag::Float: w_.float64(v.as_float()); break;
      case PropTag::String: text(v.as_string(), "string"); break;
      case PropTag::Bytes: bytes(v.as_bytes()); break;
      case PropTag::Array: {
        if (!enter()) return;
        const auto& items = v.as_array();
        w_.array_header(items.size());
        for (const auto& item : items) {
          value(item);
          // The error paths skip leave(), which does no harm because an Encoder writes nothing
          // more once error_ is set.
          if (error_) return;
        }
        leave();
        break;
      }
      case PropTag::Map: map(v.as_map()); break;
    }
  }

  // Serves both a nested Map payload, whose prefix value() has already written, and a top-level
  // property map, which has no prefix. Either way the map takes one level.
  void map(const PropMap& m) {
    if (error_ || !enter()) return;
    w_.map_header(m.size());
    for (const auto& [key, item] : m) {
      text(key, "property key");
      value(item);
      // One test covers both calls: if the key was refused, value() returned at once without
      // writing.
      if (error_) return;
    }
    leave();
  }

  // An error found here comes before the writer's own, such as a length too large for the format.
  MsgpackResult<void> status() const {
    if (error_) return std::unexpected(*error_);
    return w_.status();
  }

 private:
  bool enter() {
    if (!checked_) return true;
    // The 1023rd nested container brings the count from 2 down to 1; the 1024th finds 1 and is
    // refused.
    if (levels_left_ <= 1) {
      error_ = MsgpackError{fmt::format(
          "property value nests more than {} maps and arrays and could not be read back",
          kPropDecodeDepthBudget - 1)};
      return false;
    }
    --levels_left_;
    return true;
  }
  // Gives the level back, so that the budget limits depth and not the number of containers:
  // siblings reuse the same level.
  void leave() {
    if (checked_) ++levels_left_;
  }

  // `what` only names the text in the error message.
  void text(std::string_view s, const char* what) {
    if (checked_ && !is_valid_utf8(s)) {
      error_ = MsgpackError{fmt::format("{} is not valid UTF-8", what)};
      return;
    }
    w_.str(s);
  }

  void bytes(const PropBytes& b) {
    // The array of a Bytes payload counts as a container for the decoder.
    if (!enter()) return;
    w_.array_header(b.size());
    Bytes& out = w_.buffer();
    for (uint8_t x : b) {
      // Values up to 0x7f are their own one-byte encoding; larger ones need the uint 8 marker
      // first. The bytes 7f 80 are stored as 7f cc 80.
      if (x >= 0x80) out.push_back(0xcc);
      out.push_back(x);
    }
    leave();
  }

  MsgpackWriter w_;
  bool checked_;
  uint32_t levels_left_ = kPropDecodeDepthBudget;
  std::optional<MsgpackError> error_;
};

// Memory that runs out throws on, as any allocation does, so that the
// caller reports it as memory; `out` is cut back to where it was on every
// exit but success.
template <typename F>
MsgpackResult<void> encode_checked(Bytes& out, F body) {
  // Must be set up before the encoder appends anything, since this is the size `out` returns to.
  AppendRollback rollback(out);
  Encoder enc(out, /*checked=*/true);
  body(enc);
  MsgpackResult<void> r = enc.status();
  if (r) rollback.keep();
  return r;
}

// ------------------------------------------------------------ decoding

// Recursive descent, one frame per nesting level; the depth budget bounds
// the recursion. Results travel through out-parameters and the error sits in
// the decoder, and the non-recursive leaves are kept out of line, so that a
// level costs a small, fixed amount of stack.
class Decoder {
 public:
  // The reader is held by reference, so a failed decode leaves it somewhere inside the value until
  // decode_guarded rewinds it.
  explicit Decoder(MsgpackReader& r) : r_(r) {}

  // Meaningful only after value() or map() has returned false.
  const MsgpackError& error() const { return error_; }

  // Chooses by the first marker without consuming it: a bare string or integer can only stand for
  // Null, and a map carries a variant with its payload.
  bool value(PropValue& out) {
    if (r_.at_end()) return fail(msgpack_truncated_error());
    const uint8_t marker = r_.rest()[0];
    switch (msgpack_type_of(marker)) {
      case MsgpackType::Str: return bare_name(out);
      case MsgpackType::UInt:
      case MsgpackType::NegInt: return bare_index(out);
      case MsgpackType::Map: break;
      default: return fail(invalid_type(marker, "enum PropValue"));
    }
    size_t tag = 0;
    if (!variant_key(tag)) return false;
    switch (static_cast<PropTag>(tag)) {
      case PropTag::Array: return array(out);
      case PropTag::Map: return map_value(out);
      default: return scalar(tag, out);
    }
  }

  // Expects `m` to be empty at the start. On failure it may hold the entries read so far, which
  // decode_guarded discards.
  bool map(PropMap& m) {
    uint32_t n = 0;
    if (!enter() || !count(/*is_map=*/true, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view key;
      if (!map_key(key)) return false;
      PropValue v;
      if (!value(v)) return false;
      // Stored maps are in key order, so appending at the end is the norm.
      if (m.empty() || std::prev(m.end())->first < key) {
        // The key is greater than every key held, so the hint is exact and no search is needed.
        m.emplace_hint(m.end(), std::string(key), std::move(v));
      } else {
        // Reached by a key that is out of order or repeated. Stored as a=1, b=2, a=3, the map ends
        // up with a=3, b=2.
        m.insert_or_assign(std::string(key), std::move(v));
      }
    }
    leave();
    return true;
  }

 private:
  // Returns false in every case, so that a caller can record the error and leave in one statement.
  [[gnu::noinline]] bool fail(MsgpackError e) {
    error_ = std::move(e);
    return false;
  }

  static MsgpackError invalid_type(uint8_t marker, std::string_view expected) {
    return msgpack_type_error(marker, expected);
  }

  // A name that is not UTF-8 is replaced, which keeps its raw bytes out of the message.
  static MsgpackError unknown_variant(std::string_view name) {
    return MsgpackError{fmt::format(
        "unknown variant `{}`, expected one of `Null`, `Bool`, `Int`, `UInt`, `Float`, `String`, "
        "`Bytes`, `Array`, `Map`",
        is_valid_utf8(name) ? name : std::string_view("<invalid UTF-8>"))};
  }

  static MsgpackError bad_index(uint64_t i) {
    return MsgpackError{
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 9", i)};
  }

  // For a variant other than Null given without its map. A bare "Int" yields "expected newtype
  // variant `Int` with a payload".
  static MsgpackError needs_payload(size_t tag) {
    return MsgpackError{fmt::format(
        "invalid type: unit variant, expected {} variant `{}` with a payload",
        tag == 7 || tag == 6 ? "sequence" : tag == 8 ? "map" : "newtype", kVariantNames[tag])};
  }

  static std::optional<size_t> tag_of_name(std::string_view name) {
    // Every name is 3 to 6 bytes and the first byte tells most apart.
    if (name.size() < 3 || name.size() > 6) return std::nullopt;
    size_t tag;
    switch (name[0]) {
      case 'N': tag = 0; break;
      // Bool and Bytes share their first letter, so the length decides between them.
      case 'B': tag = name.size() == 4 ? 1 : 6; break;
      case 'I': tag = 2; break;
      case 'U': tag = 3; break;
      case 'F': tag = 4; break;
      case 'S': tag = 5; break;
      case 'A': tag = 7; break;
      case 'M': tag = 8; break;
      default: return std::nullopt;
    }
    // The switch only picks a candidate; this comparison settles it. "Ink" gets tag 2 from its
    // first letter and is turned away here.
    if (kVariantNames[tag] != name) return std::nullopt;
    return tag;
  }

  // Has to refuse at the same count as Encoder::enter, or a checked encode could store nesting
  // that cannot be read back.
  bool enter() {
    if (levels_left_ <= 1) return fail(depth_error());
    --levels_left_;
    return true;
  }
  void leave() { ++levels_left_; }

  // Peeks at the marker first, so that a key of another type is reported as such. `key` is set
  // only once the text has passed the UTF-8 check.
  [[gnu::noinline]] bool map_key(std::string_view& key) {
    auto marker = r_.peek_marker();
    if (!marker) return fail(marker.error());
    if (msgpack_type_of(*marker) != MsgpackType::Str) {
      return fail(invalid_type(*marker, "a string key"));
    }
    auto s = r_.read_str();
    if (!s) return fail(s.error());
    if (!is_valid_utf8(*s)) return fail(MsgpackError{"invalid UTF-8 in property key"});
    key = *s;
    return true;
  }

  [[gnu::noinline]] bool bare_name(PropValue& out) {
    auto s = r_.read_str();
    if (!s) return fail(s.error());
    auto tag = tag_of_name(*s);
    if (!tag) return fail(unknown_variant(*s));
    // Null is the one variant that is complete without a payload.
    if (*tag != 0) return fail(needs_payload(*tag));
    out = PropValue::null();
    return true;
  }

  [[gnu::noinline]] bool bare_index(PropValue& out) {
    auto i = r_.read_any_int();
    if (!i) return fail(i.error());
    if (i->negative) return fail(MsgpackError{"invalid type: integer, expected enum PropValue"});
    // Must come before needs_payload, which uses the number as an index into the nine names. A
    // lone 0 is null, 3 lacks its UInt payload, and 9 is out of range.
    if (i->bits > 8) return fail(bad_index(i->bits));
    if (i->bits != 0) return fail(needs_payload(i->bits));
    out = PropValue::null();
    return true;
  }

  // The one-entry variant map: header and key, leaving the reader at the
  // payload.
  [[gnu::noinline]] bool variant_key(size_t& tag) {
    auto n = r_.read_map_header();
    if (!n) return fail(n.error());
    // Any other count is refused, including an empty map, so exactly one key and one payload
    // follow.
    if (*n != 1) {
      return fail(MsgpackError{
          fmt::format("invalid length {}, expected a map of one entry for enum PropValue", *n)});
    }
    auto marker = r_.peek_marker();
    if (!marker) return fail(marker.error());
    switch (msgpack_type_of(*marker)) {
      case MsgpackType::Str:
      case MsgpackType::Bin: {
        std::string_view name;
        if (msgpack_type_of(*marker) == MsgpackType::Str) {
          auto s = r_.read_str();
          if (!s) return fail(s.error());
          name = *s;
        } else {
          // A name stored as bin is matched against the same names as a str one.
          auto b = r_.read_bin();
          if (!b) return fail(b.error());
          name = as_text(*b);
        }
        auto t = tag_of_name(name);
        if (!t) return fail(unknown_variant(name));
        tag = *t;
        return true;
      }
      // The variant may also be given by number: 81 02 05 reads as Int 5.
      case MsgpackType::UInt:
      case MsgpackType::NegInt: {
        auto i = r_.read_any_int();
        if (!i) return fail(i.error());
        if (i->negative) return fail(MsgpackError{"invalid type: integer, expected variant identifier"});
        if (i->bits > 8) return fail(bad_index(i->bits));
        tag = static_cast<size_t>(i->bits);
        return true;
      }
      default:
        return fail(invalid_type(*marker, "variant identifier"));
    }
  }

  // Common ending for payloads that need no check beyond the read itself. `out` is left unchanged
  // when the read failed.
  template <typename T>
  bool take(MsgpackResult<T> r, PropValue (*make)(T), PropValue& out) {
    if (!r) return fail(r.error());
    out = make(*r);
    return true;
  }

  // Every payload that holds no further values.
  [[gnu::noinline]] bool scalar(size_t tag, PropValue& out) {
    switch (static_cast<PropTag>(tag)) {
      // Null spelled as a map entry, by name or by number 0, must carry nil: 81 00 c0 reads as
      // null.
      case PropTag::Null: {
        auto r = r_.read_nil();
        if (!r) return fail(r.error());
        out = PropValue::null();
        return true;
      }
      case PropTag::Bool: return take<bool>(r_.read_bool(), &PropValue::boolean, out);
      case PropTag::Int: return take<int64_t>(r_.read_int(), &PropValue::int64, out);
      case PropTag::UInt: return take<uint64_t>(r_.read_uint(), &PropValue::uint64, out);
      case PropTag::Float:
        return take<double>(r_.read_number_as_double(), &PropValue::float64, out);
      case PropTag::String: {
        auto s = r_.read_str();
        if (!s) return fail(s.error());
        if (!is_valid_utf8(*s)) return fail(MsgpackError{"invalid UTF-8 in string"});
        // Copies the text, so the value does not depend on the input bytes afterwards.
        out = PropValue::string(std::string(*s));
        return true;
      }
      case PropTag::Bytes: return bytes(out);
      default: return fail(bad_index(tag));
    }
  }

  [[gnu::noinline]] bool map_value(PropValue& out) {
    out = PropValue::map({});
    // Fills the map inside `out` directly, so `out` must hold its empty map before this call.
    return map(std::get<PropMap>(out.v));
  }

  [[gnu::noinline]] bool count(bool is_map, uint32_t& n) {
    auto c = is_map ? r_.read_map_header() : r_.read_array_header();
    if (!c) return fail(c.error());
    n = *c;
    return true;
  }

  [[gnu::noinline]] bool array(PropValue& out) {
    uint32_t n = 0;
    // The level is taken before the header is read, so nesting that is too deep is reported ahead
    // of a damaged count.
    if (!enter() || !count(/*is_map=*/false, n)) return false;
    out = PropValue::array({});
    PropArray& items = std::get<PropArray>(out.v);
    // The count is bounded by the input, but every element is far larger in
    // memory than its smallest encoding, and each nesting level could claim
    // the same bytes again: reserve modestly and let growth follow what is
    // actually decoded.
    items.reserve(std::min<uint32_t>(n, 64));
    for (uint32_t i = 0; i < n; ++i) {
      // The element is added first and decoded in place. The reference stays valid because the
      // nested call changes only that element and never grows `items`.
      items.emplace_back();
      if (!value(items.back())) return false;
    }
    leave();
    return true;
  }

  bool bytes(PropValue& out) {
    auto marker = r_.peek_marker();
    if (!marker) return fail(marker.error());
    const MsgpackType t = msgpack_type_of(*marker);
    // The bin form is copied whole and takes no nesting level. The array form takes one, as it
    // does in Encoder::bytes.
    if (t == MsgpackType::Bin) {
      auto b = r_.read_bin();
      if (!b) return fail(b.error());
      out = PropValue::bytes(PropBytes(b->begin(), b->end()));
      return true;
    }
    if (t != MsgpackType::Array) return fail(invalid_type(*marker, "a byte array"));
    if (!enter()) return false;
    auto n = r_.read_array_header();
    if (!n) return fail(n.error());
    PropBytes b;
    b.reserve(*n);  // at least one input byte per element
    for (uint32_t i = 0; i < *n; ++i) {
      auto x = r_.read_uint();
      if (!x) return fail(x.error());
      // Tested before the narrowing cast, which would turn 256 into 0.
      if (*x > 0xff) return fail(MsgpackError{fmt::format("invalid value: integer `{}`, expected u8", *x)});
      b.push_back(static_cast<uint8_t>(*x));
    }
    leave();
    out = PropValue::bytes(std::move(b));
    return true;
  }

  MsgpackReader& r_;
  // Starts full for each Decoder, so a map embedded in a larger document is counted from the map
  // itself, not from the containers around it.
  uint32_t levels_left_ = kPropDecodeDepthBudget;
  MsgpackError error_;
};

// Like every failed MsgpackReader read, a failed decode consumes nothing,
// whether it fails or throws (memory that runs out throws on).
template <typename T, typename F>
MsgpackResult<T> decode_guarded(MsgpackReader& reader, F body) {
  struct Rewind {
    MsgpackReader& reader;
    const MsgpackReader saved;
    bool keep = false;
    // Runs on an early return and while an exception unwinds alike. The returned error has already
    // been built by then, so the rewind does not affect it.
    ~Rewind() {
      if (!keep) reader = saved;
    }
  } rewind{reader, reader};
  Decoder d(reader);
  T out;
  if (!body(d, out)) return std::unexpected(d.error());
  // Set only after the whole body has succeeded; from here the reader stays just past the decoded
  // value.
  rewind.keep = true;
  return out;
}

}  // namespace

// A value is written with its variant prefix, whereas encode_props_msgpack starts directly with
// the map header.
MsgpackResult<void> encode_prop_value_msgpack(const PropValue& value, Bytes& out) {
  return encode_checked(out, [&](Encoder& e) { e.value(value); });
}

MsgpackResult<void> encode_props_msgpack(const PropMap& props, Bytes& out) {
  return encode_checked(out, [&](Encoder& e) { e.map(props); });
}

void append_prop_value_form(const PropValue& value, Bytes& out) {
  Encoder enc(out, /*checked=*/false);
  enc.value(value);
  // Without checks neither depth nor UTF-8 can fail, so a failure here comes from the writer.
  if (!enc.status().has_value()) {
    std::fputs("PropValue must be serializable\n", stderr);
    std::abort();
  }
}

// The outermost container is the map itself, with no variant around it, so decoding starts at
// map() and not at value().
MsgpackResult<PropMap> read_props_msgpack(MsgpackReader& reader) {
  return decode_guarded<PropMap>(reader, [](Decoder& d, PropMap& out) { return d.map(out); });
}

MsgpackResult<PropValue> read_prop_value_msgpack(MsgpackReader& reader) {
  return decode_guarded<PropValue>(reader, [](Decoder& d, PropValue& out) { return d.value(out); });
}

MsgpackResult<PropMap> decode_props_msgpack(std::span<const uint8_t> bytes) {
  // The reader is local, so the position where decoding stopped is dropped and the caller does not
  // learn of bytes after the map.
  MsgpackReader reader(bytes);
  return read_props_msgpack(reader);
}

MsgpackResult<PropValue> decode_prop_value_msgpack(std::span<const uint8_t> bytes) {
  MsgpackReader reader(bytes);
  return read_prop_value_msgpack(reader);
}

}  // namespace velstrand
