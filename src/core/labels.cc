// Label names, node label-name lists and NodeLabelSet.
#include "core/labels.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velstrand {

namespace {

// Decodes one UTF-8 code point at `i` (the caller guarantees valid UTF-8 is
// not required: invalid bytes decode as themselves and are never whitespace).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  // `i` must be below s.size(); the length tests below keep every continuation byte that is read
  // inside the view.
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]) & 0x3f; };
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  if ((b >> 5) == 0x6 && i + 1 < s.size()) {
    *len = 2;
    // The lead byte gives the high bits and each continuation byte six more: C2 A0 becomes (2 <<
    // 6) | 0x20 = 0xA0, the no-break space.
    return ((b & 0x1f) << 6) | cont(1);
  }
  if ((b >> 4) == 0xe && i + 2 < s.size()) {
    *len = 3;
    return ((b & 0x0f) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b >> 3) == 0x1e && i + 3 < s.size()) {
    *len = 4;
    return ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  *len = 1;
  // A stray continuation byte or a sequence cut off by the end of the view lands here; U+FFFD is
  // not in the whitespace list, so it does not count as whitespace.
  return 0xFFFD;
}

bool is_unicode_whitespace(char32_t c) {
  // The zero-width space U+200B lies just outside the 0x2000 to 0x200a range, so a name may begin
  // or end with it.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Length of the last code point of `s` (1..4).
size_t last_char_len(std::string_view s) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a name ending in E3 80 80
  // gives 3 and the ideographic space is decoded whole.
  size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xc0) == 0x80) ++n;
  return n;
}

// Needs a non-empty view, because the first byte is read unconditionally;
// validate_label_token_name rejects the empty name before calling this. Whitespace inside the name
// is not looked at.
bool has_edge_whitespace(std::string_view s) {
  size_t len = 0;
  if (is_unicode_whitespace(decode_at(s, 0, &len))) return true;
  size_t last = last_char_len(s);
  size_t dummy = 0;
  return is_unicode_whitespace(decode_at(s, s.size() - last, &dummy));
}

EngineError reserved_token_error() {
  return EngineError::invalid_operation(label_token_id_zero_message("node label"));
}

// Brings the ids into the ascending, unique, non-zero form that node_label_set_contains relies on.
// Callers refuse an empty list first, so ids[0] is a real entry.
Result<NodeLabelSet> finish_set(NodeLabelSet set) {
  // Insertion sort over at most ten values.
  for (size_t i = 1; i < set.len; ++i) {
    LabelId v = set.ids[i];
    size_t j = i;
    while (j > 0 && set.ids[j - 1] > v) {
      set.ids[j] = set.ids[j - 1];
      --j;
    }
    set.ids[j] = v;
  }
  // After the sort a zero can only be at the front, so one test covers the whole set.
  if (set.ids[0] == 0) return Err(reserved_token_error());
  // Sorting has put equal ids next to each other, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < set.len; ++i) {
    if (set.ids[i] == set.ids[i - 1]) {
      return Err(EngineError::invalid_operation(
          fmt::format("node label set contains duplicate label ID {}", set.ids[i])));
    }
  }
  return set;
}

EngineError empty_set_error() {
  return EngineError::invalid_operation("node label set must contain at least one label");
}

EngineError too_many_error() {
  return EngineError::invalid_operation(
      fmt::format("node label set must contain at most {} labels", kMaxNodeLabels));
}

}  // namespace

Result<void> validate_label_token_name(std::string_view name) {
  if (name.empty()) return Err(EngineError::invalid_operation("label token name must not be empty"));
  // The limit counts bytes, not characters, so names in non-ASCII scripts reach it with fewer
  // letters.
  if (name.size() > kMaxLabelNameBytes) {
    return Err(EngineError::invalid_operation(fmt::format(
        "label token name must be at most {} UTF-8 bytes, got {}", kMaxLabelNameBytes, name.size())));
  }
  if (has_edge_whitespace(name)) {
    return Err(EngineError::invalid_operation(
        "label token name must not contain leading or trailing whitespace"));
  }
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the < 0x20 test; the
    // cast lets UTF-8 names through.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return Err(EngineError::invalid_operation(
          "label token name must not contain ASCII control characters or NUL"));
    }
  }
  return {};
}

namespace {

Result<void> check_node_label_names(std::span<const std::string> names) {
  // Names are checked before the count, so a bad name is reported even when the list is also too
  // long.
  for (const auto& n : names) VS_TRY(validate_label_token_name(n));
  if (names.empty()) return Err(empty_set_error());
  if (names.size() > kMaxNodeLabels) return Err(too_many_error());
  // Comparing every pair needs no allocation, and the size check above keeps the number of pairs
  // small.
  for (size_t i = 1; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) {
        return Err(EngineError::invalid_operation(
            fmt::format("node label set contains duplicate label '{}'", names[i])));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string_view>> validate_node_label_names(
    std::span<const std::string> names) {
  VS_TRY(check_node_label_names(names));
  // The views point into the caller's strings and are valid only while those live unchanged.
  return std::vector<std::string_view>(names.begin(), names.end());
}

// The same checks without building the view list: the write path calls it
// once per node input.
Result<void> validate_node_label_name_list(std::span<const std::string> names) {
  return check_node_label_names(names);
}

Result<NodeLabelSet> node_label_set_from_ids(std::span<const LabelId> ids) {
  if (ids.empty()) return Err(empty_set_error());
  if (ids.size() > kMaxNodeLabels) return Err(too_many_error());
  NodeLabelSet set;
  // The size check has to come before this copy, which writes into the set's own id storage
  // without a bound of its own.
  std::copy(ids.begin(), ids.end(), set.ids.begin());
  set.len = static_cast<uint8_t>(ids.size());
  return finish_set(set);
}

Result<NodeLabelSet> node_label_set_from_id_vec(std::vector<LabelId> ids) {
  return node_label_set_from_ids(ids);
}

Result<NodeLabelSet> node_label_set_from_iter(std::span<const LabelId> ids, LabelId removed) {
  NodeLabelSet set;
  for (LabelId id : ids) {
    // Removed ids do not count towards the limit: kMaxNodeLabels + 1 ids pass here if one of them
    // is `removed`.
    if (id == removed) continue;
    if (set.len == kMaxNodeLabels) return Err(too_many_error());
    set.ids[set.len++] = id;
  }
  // Taking away a node's only label ends here as an error, not as an empty set.
  if (set.len == 0) return Err(empty_set_error());
  return finish_set(set);
}

Result<NodeLabelSet> build_node_label_set(std::span<const LabelId> ascending_ids) {
  if (ascending_ids.empty()) return Err(empty_set_error());
  NodeLabelSet set;
  for (size_t i = 0; i < ascending_ids.size() && i < kMaxNodeLabels; ++i) {
    LabelId id = ascending_ids[i];
    if (id == 0) return Err(reserved_token_error());
    // Order is required rather than restored: {3, 5, 5} fails at the second 5, where
    // node_label_set_from_ids would sort first and name the duplicate.
    if (i > 0 && id <= ascending_ids[i - 1]) {
      return Err(EngineError::invalid_operation("node label IDs must be sorted ascending and unique"));
    }
    set.ids[i] = id;
  }
  set.len = static_cast<uint8_t>(std::min(ascending_ids.size(), kMaxNodeLabels));
  return set;
}

bool node_label_set_contains(const NodeLabelSet& set, LabelId id) {
  // Binary search works only on ascending ids, which finish_set and build_node_label_set
  // establish; a set filled in another way must keep that order too.
  return std::binary_search(set.begin(), set.end(), id);
}

std::string node_label_set_debug(const NodeLabelSet& set) {
  return fmt::format("NodeLabelSet([{}])", fmt::join(set.span(), ", "));
}

std::string label_token_id_zero_message(std::string_view space) {
  return fmt::format("{} token ID 0 is reserved", space);
}

std::string label_id_conflict_message(std::string_view space, LabelId id, std::string_view first,
                                      std::string_view second) {
  return fmt::format("{} token conflict: label_id {} is assigned to both '{}' and '{}'", space, id,
                     first, second);
}

}  // namespace velstrand
