// A direct reader from the JSON text of a binary batch record's props to a
// property map, skipping the document tree of the general parser.
#include "convert/json_props_fast.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "convert/stored_prop_forms.h"
#include "core/msgpack.h"  // is_valid_utf8, append_utf8
#include "manifest/json_value.h"  // json_short_escape

namespace velstrand::py {

namespace {

// Far below the general parser's limit, so that nothing it refuses for depth
// is accepted here.
constexpr int kMaxDepth = 64;
// Every integer of this many digits fits a signed 64-bit value.
constexpr size_t kMaxIntegerDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number of the plain case: an integer of up to 18 digits, or a finite
// double.
struct JsonNumber {
  bool integer = true;
  int64_t int_value = 0;
  double float_value = 0;
};

// The tokens both readers take. Each member returns false to give up; where
// the cursor is left then does not matter.
class JsonScan {
 public:
  explicit JsonScan(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

 protected:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool number(JsonNumber& out) {
    const char* start = p_;
    const bool negative = consume('-');
    const char* int_start = p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return false;  // a leading zero
    } else if (!digits()) {
      return false;
    }
    const char* int_end = p_;
    bool integer = true;
    if (consume('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (integer) {
      if (static_cast<size_t>(int_end - int_start) > kMaxIntegerDigits) return false;
      int64_t mag = 0;
      for (const char* d = int_start; d != int_end; ++d) mag = mag * 10 + (*d - '0');
      // "-0" is the integer 0, not a float.
      out.int_value = negative ? -mag : mag;
      return true;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // Out of range (overflow is an error, underflow a signed zero) is the
    // general parser's to settle.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out.integer = false;
    out.float_value = d;
    return true;
  }

  // Four hex digits; -1 when they are not.
  int32_t hex4() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(*p_++);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  // At the opening quote; leaves the cursor after the closing one. The text
  // goes to the end of `out`, a std::string or Bytes.
  template <typename Out>
  bool string(Out& out) {
    ++p_;
    while (true) {
      const char* run = p_;
      unsigned char high = 0;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++p_;
      }
      // A run ends at ASCII, so it holds whole sequences exactly when the
      // general parser would accept each of them.
      std::string_view text(run, static_cast<size_t>(p_ - run));
      if ((high & 0x80) != 0 && !is_valid_utf8(text)) return false;
      out.insert(out.end(), text.begin(), text.end());
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control character, or the end
      const char e = *p_++;
      if (auto plain = json_short_escape(e)) {
        out.push_back(static_cast<typename Out::value_type>(*plain));
        continue;
      }
      if (e != 'u') return false;
      int32_t cp = hex4();
      if (cp < 0 || (cp >= 0xdc00 && cp <= 0xdfff)) return false;
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (!word("\\u")) return false;
        int32_t lo = hex4();
        if (lo < 0xdc00 || lo > 0xdfff) return false;
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
      }
      std::string& utf8 = utf8_;
      utf8.clear();
      append_utf8(utf8, static_cast<uint32_t>(cp));
      out.insert(out.end(), utf8.begin(), utf8.end());
    }
  }

  const char* p_;
  const char* end_;
  std::string utf8_;  // one escaped code point's bytes
};

class FastReader : JsonScan {
 public:
  using JsonScan::JsonScan;

  bool document(PropMap& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(out, 1)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // At '{'.
  bool object(PropMap& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (consume('}')) return true;
    while (true) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (!consume(':')) return false;
      PropValue v;
      if (!value(v, depth)) return false;
      out.insert_or_assign(std::move(key), std::move(v));
      skip_ws();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  // At '['.
  bool array(PropArray& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (consume(']')) return true;
    while (true) {
      PropValue v;
      if (!value(v, depth)) return false;
      out.push_back(std::move(v));
      skip_ws();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  // `depth` is that of the container holding the value.
  bool value(PropValue& out, int depth) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n': return word("null");  // `out` is already null
      case 't':
        out = PropValue::boolean(true);
        return word("true");
      case 'f':
        out = PropValue::boolean(false);
        return word("false");
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = PropValue::string(std::move(s));
        return true;
      }
      case '[': {
        PropArray items;
        if (!array(items, depth + 1)) return false;
        out = PropValue::array(std::move(items));
        return true;
      }
      case '{': {
        PropMap members;
        if (!object(members, depth + 1)) return false;
        out = PropValue::map(std::move(members));
        return true;
      }
      default: {
        JsonNumber n;
        if (!number(n)) return false;
        out = n.integer ? PropValue::int64(n.int_value) : PropValue::float64(n.float_value);
        return true;
      }
    }
  }
};

// The same text straight into its stored MessagePack form. A map's keys are
// written in the order they come and put into byte order at the map's end;
// a count is known only there, so each container's header takes one byte
// first and is widened in place when its count needs more.
class FastEncoder : JsonScan {
 public:
  FastEncoder(std::string_view s, Bytes& out, JsonPropsEncoder::Scratch& scratch)
      : JsonScan(s), w_(out), scratch_(scratch) {}

  bool document(uint32_t& count) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(1, count)) return false;
    skip_ws();
    return p_ == end_ && !w_.failed();
  }

 private:
  using Entry = JsonPropsEncoder::Scratch::Entry;

  Bytes& out() { return w_.buffer(); }

  // The header of a container of `count` items in place of the one byte
  // written at `at`.
  void patch_header(size_t at, size_t count, bool is_map) {
    if (count < 16) {
      out()[at] = static_cast<uint8_t>((is_map ? 0x80 : 0x90) | count);
      return;
    }
    Bytes& header = scratch_.header;
    header.clear();
    MsgpackWriter hw(header);
    if (is_map) {
      hw.map_header(count);
    } else {
      hw.array_header(count);
    }
    out()[at] = header[0];
    out().insert(out().begin() + static_cast<ptrdiff_t>(at) + 1, header.begin() + 1, header.end());
  }

  // The string at the opening quote as MessagePack writes it, straight into
  // the output: its text is written behind a one-byte header, which is
  // widened in place when the length needs more. `len` is the text's.
  bool str(size_t& len) {
    Bytes& o = out();
    const size_t header_at = o.size();
    o.push_back(0xa0);
    if (!string(o)) return false;
    len = o.size() - header_at - 1;
    if (len < 32) {
      o[header_at] = static_cast<uint8_t>(0xa0 | len);
      return true;
    }
    if (len > std::numeric_limits<uint32_t>::max()) return false;
    const int width = len <= 0xff ? 1 : len <= 0xffff ? 2 : 4;
    o.insert(o.begin() + static_cast<ptrdiff_t>(header_at) + 1, static_cast<size_t>(width), 0);
    o[header_at] = width == 1 ? 0xd9 : width == 2 ? 0xda : 0xdb;
    for (int k = 0; k < width; ++k) {
      o[header_at + 1 + static_cast<size_t>(k)] = static_cast<uint8_t>(len >> (8 * (width - 1 - k)));
    }
    return true;
  }

  std::string_view key_of(const Entry& e) {
    return std::string_view(reinterpret_cast<const char*>(w_.buffer().data()) + e.key_at, e.key_len);
  }

  // At '{'; `depth` is the map's own nesting, the props map being 1.
  bool object(int depth, uint32_t& count) {
    if (depth > kMaxDepth) return false;
    ++p_;
    const size_t header_at = out().size();
    out().push_back(0x80);
    const size_t body_at = out().size();
    std::vector<Entry>& entries = scratch_.entries;
    const size_t first = entries.size();
    bool in_order = true;
    skip_ws();
    if (!consume('}')) {
      while (true) {
        skip_ws();
        if (p_ == end_ || *p_ != '"') return false;
        const size_t at = out().size();
        size_t key_len = 0;
        if (!str(key_len)) return false;
        Entry e{at, out().size() - key_len, key_len, 0};
        skip_ws();
        if (!consume(':') || !value(depth)) return false;
        e.end = out().size();
        if (entries.size() > first && !(key_of(entries.back()) < key_of(e))) in_order = false;
        entries.push_back(e);
        skip_ws();
        if (consume('}')) break;
        if (!consume(',')) return false;
      }
    }
    const auto begin = entries.begin() + static_cast<ptrdiff_t>(first);
    if (!in_order) {
      auto less = [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); };
      if (entries.end() - begin <= 16) {
        // Props maps are small: insertion sort, without std::sort's set-up.
        for (auto e = begin + 1; e != entries.end(); ++e) {
          const Entry moving = *e;
          auto to = e;
          for (; to != begin && less(moving, *(to - 1)); --to) *to = *(to - 1);
          *to = moving;
        }
      } else {
        std::sort(begin, entries.end(), less);
      }
      // A repeated key keeps its later value in the map route; that is left
      // to it.
      if (std::adjacent_find(begin, entries.end(), [&](const Entry& a, const Entry& b) {
            return key_of(a) == key_of(b);
          }) != entries.end()) {
        return false;
      }
      Bytes& moved = scratch_.reorder;
      moved.assign(out().begin() + static_cast<ptrdiff_t>(body_at), out().end());
      uint8_t* to = out().data() + body_at;
      for (auto e = begin; e != entries.end(); ++e) {
        std::memcpy(to, moved.data() + (e->at - body_at), e->end - e->at);
        to += e->end - e->at;
      }
    }
    const size_t n = entries.size() - first;
    entries.resize(first);
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    count = static_cast<uint32_t>(n);
    patch_header(header_at, n, /*is_map=*/true);
    return true;
  }

  // At '['; `depth` is the array's own nesting.
  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    const size_t header_at = out().size();
    out().push_back(0x90);
    size_t n = 0;
    skip_ws();
    if (!consume(']')) {
      while (true) {
        if (!value(depth)) return false;
        ++n;
        skip_ws();
        if (consume(']')) break;
        if (!consume(',')) return false;
      }
    }
    patch_header(header_at, n, /*is_map=*/false);
    return true;
  }

  // `depth` is that of the container holding the value.
  bool value(int depth) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n':
        stored_form::put(w_, stored_form::kNull);
        return word("null");
      case 't':
        stored_form::put(w_, stored_form::kBool);
        w_.boolean(true);
        return word("true");
      case 'f':
        stored_form::put(w_, stored_form::kBool);
        w_.boolean(false);
        return word("false");
      case '"': {
        stored_form::put(w_, stored_form::kString);
        size_t len = 0;
        return str(len);
      }
      case '[':
        stored_form::put(w_, stored_form::kArray);
        return array(depth + 1);
      case '{': {
        stored_form::put(w_, stored_form::kMap);
        uint32_t count = 0;
        return object(depth + 1, count);
      }
      default: {
        JsonNumber n;
        if (!number(n)) return false;
        if (n.integer) {
          stored_form::put(w_, stored_form::kInt);
          w_.sint(n.int_value);
        } else {
          stored_form::put(w_, stored_form::kFloat);
          w_.float64(n.float_value);
        }
        return true;
      }
    }
  }

  MsgpackWriter w_;
  JsonPropsEncoder::Scratch& scratch_;
};

}  // namespace

std::optional<PropMap> json_object_to_props_fast(std::string_view text) {
  PropMap out;
  if (!FastReader(text).document(out)) return std::nullopt;
  return out;
}

std::optional<uint32_t> JsonPropsEncoder::append(std::string_view text, Bytes& out) {
  const size_t start = out.size();
  uint32_t count = 0;
  if (!FastEncoder(text, out, scratch_).document(count)) {
    scratch_.entries.clear();
    out.resize(start);
    return std::nullopt;
  }
  return count;
}

}  // namespace velstrand::py
