// The verification of a segment's payload digests: one hash per kind,
// carried on piece by piece by whoever asks for the kind first (a read,
// bytes; the CPU pool or the background check after the open,
// verify_in_pieces), the background leaving the rest to a read that comes;
// what it finds marks the component failed, as a damaged header is at the
// open.
#include <algorithm>

#include "segment/read/segment_reader.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// The piece a read hashes under the lock: small enough that a reader that
// comes waits little for it, large enough that the lock costs nothing
// beside the hash.
constexpr size_t kReadHashPiece = size_t{1} << 20;

// `bytes` hashed in pieces, `between()` after each; nothing when it stops
// the hash or `taken()` says another has the bytes in hand.
std::optional<Digest32> hash_in_pieces(PayloadBytes bytes, size_t piece, absl::FunctionRef<bool()> between,
                                       absl::FunctionRef<bool()> taken) {
  Sha256 sha;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (taken()) return std::nullopt;
    sha.update(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    if (!between()) return std::nullopt;
  }
  return sha.finish();
}

}  // namespace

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
  if (record == nullptr || !record->payload_digest || computed == *record->payload_digest) {
    check.state.store(PayloadCheck::kVerified, std::memory_order_release);
    check.state.notify_all();
    return;
  }
  settle_damaged(kind, payload_digest_mismatch_text(segment_id_, ComponentKind(kind)));
}

void LoadedSegment::settle_damaged(ComponentKindCode kind, std::string text) const {
  PayloadCheck& check = payload_checks_[static_cast<size_t>(kind)];
  check.damage = std::move(text);
  components_->mark_failed(ComponentKind(kind), check.damage);
  check.state.store(PayloadCheck::kDamaged, std::memory_order_release);
  check.state.notify_all();
}

LoadedSegment::HashStep LoadedSegment::hash_piece(ComponentKindCode kind, size_t piece, bool for_reader) const {
  const size_t k = static_cast<size_t>(kind);
  PayloadCheck& check = payload_checks_[k];
  std::lock_guard lock(check.mu);
  if (check.state.load(std::memory_order_acquire) != PayloadCheck::kUnverified) return HashStep::settled;
  if (!for_reader && check.readers.load(std::memory_order_acquire) > 0) return HashStep::yielded;
  const PayloadBytes bytes = payload_bytes_[k];
  if (!check.sha) check.sha.emplace();
  const size_t n = std::min(piece, bytes.size() - check.hashed);
  check.sha->update(bytes.subspan(check.hashed, n));
  check.hashed += n;
  if (check.hashed < bytes.size()) return HashStep::more;
  const Digest32 computed = check.sha->finish();
  check.sha.reset();
  settle_payload(kind, computed);
  return HashStep::settled;
}

Result<PayloadBytes> LoadedSegment::verified_bytes(ComponentKindCode kind) const {
  const size_t k = static_cast<size_t>(kind);
  PayloadCheck& check = payload_checks_[k];
  // Counted, so that a background hasher leaves the rest to this thread
  // instead of taking turns with it: a reader never waits for a thread the
  // scheduler has put aside, only for the piece in hand when it came.
  check.readers.fetch_add(1, std::memory_order_acq_rel);
  while (hash_piece(kind, kReadHashPiece, true) == HashStep::more) {
  }
  check.readers.fetch_sub(1, std::memory_order_acq_rel);
  if (check.state.load(std::memory_order_acquire) == PayloadCheck::kDamaged) {
    return Err(EngineError::corrupt_record(check.damage));
  }
  return payload_bytes_[k];
}

std::optional<bool> LoadedSegment::hash_in_background(ComponentKindCode kind, size_t piece,
                                                      absl::FunctionRef<bool()> between) const {
  for (;;) {
    switch (hash_piece(kind, piece, false)) {
      case HashStep::settled:
        return true;
      case HashStep::yielded:
        return false;
      case HashStep::more:
        if (!between()) return std::nullopt;
    }
  }
}

std::optional<std::string> LoadedSegment::verify_in_pieces(ComponentKindCode kind, size_t piece,
                                                           absl::FunctionRef<bool()> between) const {
  const std::optional<bool> settled = hash_in_background(kind, piece, between);
  if (!settled) return std::nullopt;
  const PayloadCheck& check = payload_checks_[static_cast<size_t>(kind)];
  // A reader took the rest over: its outcome is this one too.
  if (!*settled) check.state.wait(PayloadCheck::kUnverified, std::memory_order_acquire);
  if (check.state.load(std::memory_order_acquire) == PayloadCheck::kDamaged) return check.damage;
  return std::string();
}

std::vector<ComponentKind> LoadedSegment::digest_sidecars() const {
  std::vector<ComponentKind> out;
  for (const auto& [kind, record] : components_->records()) {
    if (kind.has_index_id() && is_external(record.handle) && record.payload_digest) out.push_back(kind);
  }
  std::sort(out.begin(), out.end(), [](const ComponentKind& a, const ComponentKind& b) {
    return std::pair(a.code(), a.index_id()) < std::pair(b.code(), b.index_id());
  });
  return out;
}

Result<void> LoadedSegment::check_sidecar_digest(ComponentKind kind, std::span<const uint8_t> payload) const {
  const ComponentRecord* record = components_->find_component_record(kind);
  if (record == nullptr || components_->sidecar_digest_verified(kind)) return {};
  VS_TRY(check_component_payload_digest(segment_id_, *record, payload));
  components_->set_sidecar_digest_verified(kind);
  return {};
}

std::optional<std::string> LoadedSegment::verify_sidecar_in_pieces(ComponentKind kind, size_t piece,
                                                                   absl::FunctionRef<bool()> between) const {
  const ComponentRecord* record = components_->find_component_record(kind);
  if (record == nullptr || !record->payload_digest) return std::string();
  const std::optional<ComponentPayload> payload = components_->open_sidecar_component(nullptr, kind);
  if (!payload || !payload->mapping) return std::string();
  // A read that checked the mapping first leaves nothing to hash; one that
  // does so while this hashes stops it.
  const std::optional<Digest32> got = hash_in_pieces(payload->bytes(), piece, between,
                                                     [&] { return components_->sidecar_digest_verified(kind); });
  if (!got) {
    if (components_->sidecar_digest_verified(kind)) return std::string();
    return std::nullopt;
  }
  if (*got == *record->payload_digest) {
    components_->set_sidecar_digest_verified(kind);
    return std::string();
  }
  std::string text = payload_digest_mismatch_text(segment_id_, kind);
  // Recorded as a read's whole check records it (the error's display
  // text), so that what compactions and later reads take from the record
  // does not depend on which of the two met the damage first.
  components_->mark_failed(kind, EngineError::corrupt_record(text).to_string());
  return text;
}

const DegreeSidecarHandle* LoadedSegment::verified_degree_sidecar() const {
  if (!degree_ || !bytes(ComponentKindCode::DegreeDelta)) return nullptr;
  return &*degree_;
}

void LoadedSegment::trust_payloads() {
  for (PayloadCheck& check : payload_checks_) {
    check.trusted = true;
    check.state.store(PayloadCheck::kVerified, std::memory_order_release);
  }
}

Result<void> LoadedSegment::check_payload_for_merge(ComponentKindCode kind) const {
  const PayloadCheck& check = payload_checks_[static_cast<size_t>(kind)];
  if (check.trusted) {
    const ComponentRecord* record = components_->find_component_record(ComponentKind(kind));
    if (record == nullptr) return {};
    return check_component_payload_digest(segment_id_, *record, unchecked_bytes(kind));
  }
  VS_TRY(verified_bytes(kind));
  return {};
}

void LoadedSegment::take_payload_checks(const LoadedSegment& from) {
  components_->take_kept_sidecars(*from.components_);
  for (const ComponentKindCode kind : digest_kinds_) {
    const ComponentRecord* mine = components_->find_component_record(ComponentKind(kind));
    const ComponentRecord* theirs = from.components_->find_component_record(ComponentKind(kind));
    if (mine == nullptr || theirs == nullptr || mine->component_id != theirs->component_id) continue;
    const PayloadCheck& found = from.payload_checks_[static_cast<size_t>(kind)];
    PayloadCheck& check = payload_checks_[static_cast<size_t>(kind)];
    const uint8_t state = found.state.load(std::memory_order_acquire);
    if (state == PayloadCheck::kVerified) {
      check.trusted = found.trusted;
      check.state.store(PayloadCheck::kVerified, std::memory_order_release);
    } else if (state == PayloadCheck::kDamaged) {
      settle_damaged(kind, found.damage);
    }
  }
}

}  // namespace velstrand
