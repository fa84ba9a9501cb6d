// UTF-8 decoding, one character at a time, and the case mappings over the
// generated tables (unicode_case_tables.cc).
#include "query/expr/unicode_text.h"

#include <algorithm>
#include <vector>

#include "query/expr/unicode_case_tables.h"

namespace velstrand::query {

namespace {

using namespace unicode_tables;

// A malformed byte b decodes as kRawByte + b.
constexpr char32_t kRawByte = 0x110000;

// One decoded character: `cp` is a scalar value, or kRawByte + b for a malformed byte, and
// `length` is the number of bytes consumed. That is at least 1, which is what makes the loops over
// decode_at end.
struct Decoded {
  char32_t cp;
  size_t length;
};

// Needs i < s.size(). The lead byte fixes the length, the first payload bits and the smallest
// value that length may carry: E2 82 AC starts from cp 0x02, becomes 0x82, then 0x20AC with length
// 3.
Decoded decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kRawByte + b0, 1};
  }
  // A failure consumes just the lead byte, so the next call starts at the byte after it: a text
  // ending in E2 82 yields two raw characters.
  if (i + n > s.size()) return {kRawByte + b0, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRawByte + b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, below its
  // minimum 0x80, and so counts as two raw bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRawByte + b0, 1};
  return {cp, n};
}

// The inverse of decode_at. Raw bytes must be tested first, since their markers lie above every
// code point and would otherwise fall into the four-byte branch. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp >= kRawByte) {
    out.push_back(static_cast<char>(cp - kRawByte));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool in_ranges(const CodePointRange* ranges, size_t count, char32_t cp) {
  const CodePointRange* end = ranges + count;
  // Finds the first range that starts after cp; only the one before it can contain cp, because the
  // ranges are sorted and disjoint. When there is none before it, cp lies below the whole table.
  const CodePointRange* it =
      std::upper_bound(ranges, end, cp, [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) { return in_ranges(kCasedRanges, kCasedRangesCount, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, kCaseIgnorableRangesCount, cp); }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

void append_mapped(std::string& out, const CaseMapping* table, size_t count, char32_t cp) {
  const CaseMapping* end = table + count;
  const CaseMapping* it =
      std::lower_bound(table, end, cp, [](const CaseMapping& m, char32_t c) { return m.from < c; });
  // An unlisted character maps to itself; raw bytes take this path too and come out as the same
  // byte.
  if (it == end || it->from != cp) {
    append_utf8(out, cp);
    return;
  }
  for (size_t k = 0; k < it->length; ++k) append_utf8(out, kMappingPool[it->offset + k]);
}

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    out.push_back(d.cp);
    i += d.length;
  }
  return out;
}

// A capital sigma at `i` is final when a cased character precedes it and
// none follows it, case-ignorable characters between them skipped.
bool is_final_sigma(const std::vector<char32_t>& cps, size_t i) {
  size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (!is_case_ignorable(cps[j])) {
      cased_before = is_cased(cps[j]);
      break;
    }
  }
  if (!cased_before) return false;
  for (size_t k = i + 1; k < cps.size(); ++k) {
    if (!is_case_ignorable(cps[k])) return !is_cased(cps[k]);
  }
  return true;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

}  // namespace

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp >= kRawByte) return false;
    i += d.length;
  }
  return true;
}

uint64_t utf8_char_count(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).length;
  return n;
}

// Returns a view into `text`, whose storage must outlive it. Both cuts fall between characters: in
// "aéb", start 1 and length 1 select the two bytes at 1 and 2. Each loop also stops at the end of
// the text, whatever the arguments.
std::string_view utf8_substring(std::string_view text, uint64_t start, uint64_t length) {
  size_t i = 0;
  for (uint64_t skipped = 0; skipped < start && i < text.size(); ++skipped) i += decode_at(text, i).length;
  size_t j = i;
  for (uint64_t taken = 0; taken < length && j < text.size(); ++taken) j += decode_at(text, j).length;
  return text.substr(i, j - i);
}

std::string_view unicode_trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.length;
  }
  // From the end: find the last character that is not white space.
  size_t end = begin;
  // Scanned forward so that bytes group into characters as they do in the other functions. `end`
  // moves past each character that is not white space: for " a b " it goes 1, 2, 4. Text of white
  // space alone leaves it at `begin`, giving an empty view.
  for (size_t i = begin; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.length;
    if (!is_white_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  // All characters are decoded up front because the sigma rule looks both back and ahead.
  const std::vector<char32_t> cps = decode_all(text);
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == 0x03A3 && is_final_sigma(cps, i)) {
      append_utf8(out, 0x03C2);
    } else {
      append_mapped(out, kLowerMappings, kLowerMappingsCount, cps[i]);
    }
  }
  return out;
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    return out;
  }
  // No mapping here depends on neighbours, so one pass without a decoded copy is enough.
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    append_mapped(out, kUpperMappings, kUpperMappingsCount, d.cp);
    i += d.length;
  }
  return out;
}

}  // namespace velstrand::query
