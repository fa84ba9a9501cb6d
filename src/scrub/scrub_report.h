// The records of an integrity audit: component findings inside a segment,
// directory-level findings, the per-segment, per-WAL-generation and
// per-orphan results, and the two reports. Every problem the audit can look
// past is a finding; the records are plain values, filled once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_load.h"
#include "util/enum_list.h"
#include "util/hash.h"

namespace velstrand {

// Numbered from 0 in list order; the name is the enumerator.
#define VS_COMPONENT_SCRUB_FINDING_TYPES(X) \
  X(PayloadDigestMismatch) \
  X(ComponentIdMismatch) \
  X(DependencyDigestMismatch) \
  X(IdentityHeaderMismatch) \
  X(ContainerIdMismatch) \
  X(SegmentIdentityMismatch) \
  X(SemanticMismatch) \
  X(RangeOverflow) \
  X(RangeOverlap) \
  X(FileMissing) \
  X(IoError)
enum class ComponentScrubFindingType : uint8_t { VS_COMPONENT_SCRUB_FINDING_TYPES(VS_ENUMERATOR) };
std::string_view component_finding_type_name(ComponentScrubFindingType t);

#define VS_DATABASE_SCRUB_FINDING_TYPES(X) \
  X(ManifestMissing) \
  X(ManifestFileInvalid) \
  X(ManifestFallbackUsed) \
  X(ManifestChangedDuringScrub) \
  X(WalMissing) \
  X(WalCorrupt) \
  X(WalTrailingBytes) \
  X(OrphanSegment) \
  X(OrphanWal) \
  X(OrphanSegmentUnpinned) \
  X(OrphanSegmentScrubSkipped)
enum class DatabaseScrubFindingType : uint8_t { VS_DATABASE_SCRUB_FINDING_TYPES(VS_ENUMERATOR) };
std::string_view database_finding_type_name(DatabaseScrubFindingType t);

enum class ScrubSeverity : uint8_t { Info = 0, Warning = 1, Error = 2 };
// "info", "warning", "error".
std::string_view severity_name(ScrubSeverity s);

#define VS_WAL_SCRUB_ROLES(X) X(Active) X(FrozenPendingFlush) X(PublishedPendingRetire)
enum class WalScrubRole : uint8_t { VS_WAL_SCRUB_ROLES(VS_ENUMERATOR) };
std::string_view wal_role_name(WalScrubRole r);

// "Current", "Tmp", "Prev".
std::string_view manifest_candidate_name(ManifestCandidate c);

struct ComponentScrubFinding {
  std::string component_kind;
  ComponentScrubFindingType finding_type = ComponentScrubFindingType::IoError;
  std::string detail;
  bool operator==(const ComponentScrubFinding&) const = default;
};

// What the audit of one segment's components (a listed segment's or an
// orphan's) adds up.
struct ComponentScrubTally {
  uint64_t components_ok = 0;
  uint64_t bytes_digested = 0;
  std::vector<ComponentScrubFinding> findings;

  // Takes one component's findings; with none, it passed.
  void add_component(std::vector<ComponentScrubFinding>& found);
};

struct SegmentScrubResult : ComponentScrubTally {
  uint64_t segment_id = 0;
};

// The component totals of both reports, over the segments (and orphans)
// audited.
struct ComponentScrubTotals {
  uint64_t total_components_checked = 0;
  uint64_t total_components_ok = 0;
  uint64_t total_components_failed = 0;
  uint64_t total_bytes_digested = 0;

  void add(const ComponentScrubTally& audited);
  // These fields of either report, to copy them from the other: `a.totals() = b`.
  ComponentScrubTotals& totals() { return *this; }
};

struct ScrubReport : ComponentScrubTotals {
  uint64_t duration_ms = 0;
  std::vector<SegmentScrubResult> segments;
};

struct DatabaseScrubFinding {
  std::string component_kind;
  DatabaseScrubFindingType finding_type = DatabaseScrubFindingType::ManifestMissing;
  ScrubSeverity severity = ScrubSeverity::Error;
  std::string detail;
  bool operator==(const DatabaseScrubFinding&) const = default;
};

struct ManifestScrubSummary {
  ManifestCandidate source = ManifestCandidate::Current;
  uint64_t segment_count = 0;
  uint64_t pending_flush_count = 0;
  uint64_t active_wal_generation_id = 0;
  uint64_t next_wal_generation_id = 0;
};

// One WAL generation the selected manifest needs.
struct WalScrubReference {
  uint64_t generation_id = 0;
  WalScrubRole role = WalScrubRole::Active;
  std::optional<uint64_t> epoch_id;
  std::optional<uint64_t> segment_id;
};

// What the scan found of one needed generation.
struct WalScrubResult : WalScrubReference {
  uint64_t file_len = 0;
  uint64_t durable_len = 0;
  uint64_t trailing_bytes = 0;
  uint64_t records_checked = 0;
  uint64_t bytes_checked = 0;
  std::vector<DatabaseScrubFinding> findings;
};

struct OrphanSegmentScrubResult : ComponentScrubTally {
  std::optional<uint64_t> segment_id;
  std::string path;
  bool semantic_checks_skipped = true;
};

struct DatabaseScrubReport : ComponentScrubTotals {
  uint64_t total_wal_records_checked = 0;
  uint64_t total_wal_bytes_checked = 0;
  uint64_t duration_ms = 0;
  std::optional<ManifestScrubSummary> manifest;
  std::vector<DatabaseScrubFinding> findings;
  std::vector<SegmentScrubResult> segments;
  std::vector<WalScrubResult> wal_generations;
  std::vector<OrphanSegmentScrubResult> orphan_segments;
};


struct ScrubPathOptions {
  bool validate_wal = true;
  bool include_orphan_segments = false;
  bool check_manifest_stability = true;
};

// The number of distinct component_kind texts among `findings`: the
// components that failed.
uint64_t failed_component_count(std::span<const ComponentScrubFinding> findings);

// First and last byte in lower-case hex joined by "..": "3f..a9".
std::string short_digest(const Sha256Digest& digest);

// Whole milliseconds between two monotonic readings; 0 when `end` is
// earlier than `start`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point end);

}  // namespace velstrand
