// The records of an integrity audit.
#include "scrub/scrub_report.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace velstrand {

std::string_view component_finding_type_name(ComponentScrubFindingType t) {
  switch (t) {
    case ComponentScrubFindingType::PayloadDigestMismatch: return "PayloadDigestMismatch";
    case ComponentScrubFindingType::ComponentIdMismatch: return "ComponentIdMismatch";
    case ComponentScrubFindingType::DependencyDigestMismatch: return "DependencyDigestMismatch";
    case ComponentScrubFindingType::IdentityHeaderMismatch: return "IdentityHeaderMismatch";
    case ComponentScrubFindingType::ContainerIdMismatch: return "ContainerIdMismatch";
    case ComponentScrubFindingType::SegmentIdentityMismatch: return "SegmentIdentityMismatch";
    case ComponentScrubFindingType::SemanticMismatch: return "SemanticMismatch";
    case ComponentScrubFindingType::RangeOverflow: return "RangeOverflow";
    case ComponentScrubFindingType::RangeOverlap: return "RangeOverlap";
    case ComponentScrubFindingType::FileMissing: return "FileMissing";
    case ComponentScrubFindingType::IoError: return "IoError";
  }
  return "IoError";
}

std::string_view database_finding_type_name(DatabaseScrubFindingType t) {
  switch (t) {
    case DatabaseScrubFindingType::ManifestMissing: return "ManifestMissing";
    case DatabaseScrubFindingType::ManifestFileInvalid: return "ManifestFileInvalid";
    case DatabaseScrubFindingType::ManifestFallbackUsed: return "ManifestFallbackUsed";
    case DatabaseScrubFindingType::ManifestChangedDuringScrub: return "ManifestChangedDuringScrub";
    case DatabaseScrubFindingType::WalMissing: return "WalMissing";
    case DatabaseScrubFindingType::WalCorrupt: return "WalCorrupt";
    case DatabaseScrubFindingType::WalTrailingBytes: return "WalTrailingBytes";
    case DatabaseScrubFindingType::OrphanSegment: return "OrphanSegment";
    case DatabaseScrubFindingType::OrphanWal: return "OrphanWal";
    case DatabaseScrubFindingType::OrphanSegmentUnpinned: return "OrphanSegmentUnpinned";
    case DatabaseScrubFindingType::OrphanSegmentScrubSkipped: return "OrphanSegmentScrubSkipped";
  }
  return "ManifestMissing";
}

std::string_view severity_name(ScrubSeverity s) {
  switch (s) {
    case ScrubSeverity::Info: return "info";
    case ScrubSeverity::Warning: return "warning";
    case ScrubSeverity::Error: return "error";
  }
  return "error";
}

std::string_view wal_role_name(WalScrubRole r) {
  switch (r) {
    case WalScrubRole::Active: return "Active";
    case WalScrubRole::FrozenPendingFlush: return "FrozenPendingFlush";
    case WalScrubRole::PublishedPendingRetire: return "PublishedPendingRetire";
  }
  return "Active";
}

std::string_view manifest_candidate_name(ManifestCandidate c) {
  switch (c) {
    case ManifestCandidate::Current: return "Current";
    case ManifestCandidate::Tmp: return "Tmp";
    case ManifestCandidate::Prev: return "Prev";
  }
  return "Current";
}

uint64_t failed_component_count(std::span<const ComponentScrubFinding> findings) {
  absl::flat_hash_set<std::string_view> kinds;
  for (const ComponentScrubFinding& f : findings) kinds.insert(f.component_kind);
  return kinds.size();
}

std::string short_digest(const Sha256Digest& digest) {
  return fmt::format("{:02x}..{:02x}", digest.front(), digest.back());
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point end) {
  if (end < start) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

}  // namespace velstrand
