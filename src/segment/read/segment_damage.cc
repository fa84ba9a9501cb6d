// The verification of a segment's payload digests: by the first read of a
// kind (bytes), or by the background check after the open
// (verify_in_pieces), whichever comes first; what it finds marks the
// component failed, as a damaged header is at the open.
#include <algorithm>

#include <fmt/format.h>

#include "segment/read/segment_reader.h"
#include "util/hash.h"

namespace velstrand {

void LoadedSegment::start_payload_checks() {
  for (size_t k = 0; k < kComponentKindCount; ++k) {
    const auto kind = static_cast<ComponentKindCode>(k);
    const bool kept = payloads_[k].has_value() || (kind == ComponentKindCode::DegreeDelta && degree_);
    const ComponentRecord* record = kept ? components_->find_component_record(ComponentKind(kind)) : nullptr;
    // Nothing to verify: no payload kept, or no digest recorded for it.
    const bool digest = record != nullptr && record->payload_digest.has_value();
    payload_checks_[k].state.store(digest ? PayloadCheck::kUnverified : PayloadCheck::kVerified,
                                   std::memory_order_release);
    if (digest) digest_kinds_.push_back(kind);
  }
}

void LoadedSegment::settle_payload(ComponentKindCode kind, const Digest32& computed) const {
  PayloadCheck& check = payload_checks_[static_cast<size_t>(kind)];
  const ComponentRecord* record = components_->find_component_record(ComponentKind(kind));
  const Digest32 stored = record != nullptr && record->payload_digest ? *record->payload_digest : computed;
  if (computed == stored) {
    check.state.store(PayloadCheck::kVerified, std::memory_order_release);
    return;
  }
  check.damage = fmt::format(
      "segment {} component {} payload digest mismatch: stored {:02x}..{:02x}, computed {:02x}..{:02x}",
      segment_id_, ComponentKind(kind).to_string(), stored.front(), stored.back(), computed.front(),
      computed.back());
  components_->mark_failed(ComponentKind(kind), check.damage);
  check.state.store(PayloadCheck::kDamaged, std::memory_order_release);
}

Result<PayloadBytes> LoadedSegment::verified_bytes(ComponentKindCode kind) const {
  const size_t k = static_cast<size_t>(kind);
  PayloadCheck& check = payload_checks_[k];
  if (check.state.load(std::memory_order_acquire) < PayloadCheck::kVerified) {
    std::call_once(check.once, [&] {
      // Seen by the background check, which then leaves the kind to us.
      check.state.store(PayloadCheck::kVerifying, std::memory_order_release);
      settle_payload(kind, sha256(payload_bytes_[k]));
    });
  }
  if (check.state.load(std::memory_order_acquire) == PayloadCheck::kDamaged) {
    return Err(EngineError::corrupt_record(check.damage));
  }
  return payload_bytes_[k];
}

std::optional<std::string> LoadedSegment::verify_in_pieces(ComponentKindCode kind, size_t piece,
                                                           absl::FunctionRef<bool()> between) const {
  const size_t k = static_cast<size_t>(kind);
  PayloadCheck& check = payload_checks_[k];
  bool taken = check.state.load(std::memory_order_acquire) != PayloadCheck::kUnverified;
  if (!taken) {
    const PayloadBytes bytes = payload_bytes_[k];
    Sha256 sha;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (check.state.load(std::memory_order_acquire) != PayloadCheck::kUnverified) {
        taken = true;
        break;
      }
      sha.update(bytes.subspan(at, std::min(piece, bytes.size() - at)));
      if (!between()) return std::nullopt;
    }
    if (!taken) {
      const Digest32 got = sha.finish();
      std::call_once(check.once, [&] { settle_payload(kind, got); });
    }
  }
  // A reader that took the kind over settles it inside `once`: waiting on
  // it here runs nothing and returns once the reader is done.
  if (taken) std::call_once(check.once, [] {});
  if (check.state.load(std::memory_order_acquire) == PayloadCheck::kDamaged) return check.damage;
  return std::string();
}

const DegreeSidecarHandle* LoadedSegment::verified_degree_sidecar() const {
  if (!degree_ || !bytes(ComponentKindCode::DegreeDelta)) return nullptr;
  return &*degree_;
}

void LoadedSegment::trust_payloads() {
  for (PayloadCheck& check : payload_checks_) check.state.store(PayloadCheck::kVerified, std::memory_order_release);
}

void LoadedSegment::take_payload_checks(const LoadedSegment& from) {
  for (const ComponentKindCode kind : digest_kinds_) {
    const ComponentRecord* mine = components_->find_component_record(ComponentKind(kind));
    const ComponentRecord* theirs = from.components_->find_component_record(ComponentKind(kind));
    if (mine == nullptr || theirs == nullptr || mine->component_id != theirs->component_id) continue;
    const PayloadCheck& found = from.payload_checks_[static_cast<size_t>(kind)];
    PayloadCheck& check = payload_checks_[static_cast<size_t>(kind)];
    const uint8_t state = found.state.load(std::memory_order_acquire);
    if (state == PayloadCheck::kVerified) {
      check.state.store(PayloadCheck::kVerified, std::memory_order_release);
    } else if (state == PayloadCheck::kDamaged) {
      check.damage = found.damage;
      components_->mark_failed(ComponentKind(kind), check.damage);
      check.state.store(PayloadCheck::kDamaged, std::memory_order_release);
    }
  }
}

}  // namespace velstrand
