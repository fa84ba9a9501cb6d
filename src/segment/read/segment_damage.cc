// Damage of a segment's packed payloads found after its open, by the check
// of their digests.
#include <algorithm>

#include <fmt/format.h>

#include "segment/read/segment_reader.h"

namespace velstrand {

std::vector<std::pair<ComponentKindCode, Digest32>> LoadedSegment::packed_payload_digests() const {
  std::vector<std::pair<ComponentKindCode, Digest32>> out;
  for (const auto& [kind, record] : components_->records()) {
    if (kind.has_index_id() || is_external(record.handle) || !record.payload_digest) continue;
    // Only what the open mapped: a component it left unopened is never read.
    if (!payloads_[kind.ordinal()]) continue;
    out.emplace_back(kind.code(), *record.payload_digest);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string LoadedSegment::mark_payload_damaged(ComponentKindCode kind, const Digest32& computed) const {
  const ComponentRecord* record = components_->find_component_record(ComponentKind(kind));
  const Digest32 stored = record != nullptr && record->payload_digest ? *record->payload_digest : Digest32{};
  std::string text = fmt::format(
      "segment {} component {} payload digest mismatch: stored {:02x}..{:02x}, computed {:02x}..{:02x}",
      segment_id_, ComponentKind(kind).to_string(), stored.front(), stored.back(), computed.front(),
      computed.back());
  components_->mark_failed(ComponentKind(kind), text);
  return text;
}

}  // namespace velstrand
