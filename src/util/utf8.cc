/*
 * Checks one sequence against the length and byte ranges its lead byte sets.
 */
#include "util/utf8.h"

namespace velstrand {

size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const Utf8Lead lead = utf8_lead(byte(i));
  if (lead.length <= 1) return lead.length;
  // Keeps the reads below inside the text when its last sequence is cut off.
  if (i + lead.length > s.size()) return 0;
  if (byte(i + 1) < lead.second_lo || byte(i + 1) > lead.second_hi) return 0;
  for (size_t k = 2; k < lead.length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return lead.length;
}

}  // namespace velstrand
