#include "convert/json_props_fast.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// Each member returns false to give up; where the cursor is left then does
// not matter.
class FastReader {
 public:
  explicit FastReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool document(PropMap& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(out, 1)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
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
      default: return number(out);
    }
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool number(PropValue& out) {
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
      out = PropValue::int64(negative ? -mag : mag);
      return true;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // Out of range (overflow is an error, underflow a signed zero) is the
    // general parser's to settle.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = PropValue::float64(d);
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

  // At the opening quote; leaves the cursor after the closing one.
  bool string(std::string& out) {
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
      out.append(text);
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control character, or the end
      const char e = *p_++;
      if (auto plain = json_short_escape(e)) {
        out.push_back(*plain);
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
      append_utf8(out, static_cast<uint32_t>(cp));
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<PropMap> json_object_to_props_fast(std::string_view text) {
  PropMap out;
  if (!FastReader(text).document(out)) return std::nullopt;
  return out;
}

}  // namespace velstrand::py
