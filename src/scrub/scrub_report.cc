// The records of an integrity audit.
#include "scrub/scrub_report.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace velstrand {

namespace {

// Turns audit enumerators into report text and folds component findings into counts. Findings
// collect in a per-segment tally, and the totals then derive failures from the distinct kinds in
// that tally, so a passed component leaves only a count while a failed one leaves only its
// findings.
constexpr std::string_view kComponentFindingNames[] = {VS_COMPONENT_SCRUB_FINDING_TYPES(VS_ENUMERATOR_TEXT)};
constexpr std::string_view kDatabaseFindingNames[] = {VS_DATABASE_SCRUB_FINDING_TYPES(VS_ENUMERATOR_TEXT)};
// Written out by hand, unlike the tables expanded from the enumerator lists, so a change to
// ScrubSeverity has to be repeated here in the same order.
constexpr std::string_view kSeverityNames[] = {"info", "warning", "error"};
constexpr std::string_view kWalRoleNames[] = {VS_WAL_SCRUB_ROLES(VS_ENUMERATOR_TEXT)};
constexpr std::string_view kCandidateNames[] = {"Current", "Tmp", "Prev"};

}  // namespace

std::string_view component_finding_type_name(ComponentScrubFindingType t) {
  return enum_table_name(kComponentFindingNames, t, ComponentScrubFindingType::IoError);
}

std::string_view database_finding_type_name(DatabaseScrubFindingType t) {
  return enum_table_name(kDatabaseFindingNames, t, DatabaseScrubFindingType::ManifestMissing);
}

std::string_view severity_name(ScrubSeverity s) { return enum_table_name(kSeverityNames, s, ScrubSeverity::Error); }

std::string_view wal_role_name(WalScrubRole r) { return enum_table_name(kWalRoleNames, r, WalScrubRole::Active); }

std::string_view manifest_candidate_name(ManifestCandidate c) {
  return enum_table_name(kCandidateNames, c, ManifestCandidate::Current);
}

uint64_t failed_component_count(std::span<const ComponentScrubFinding> findings) {
  // The views borrow the findings' own strings, which outlive this local set.
  absl::flat_hash_set<std::string_view> kinds;
  for (const ComponentScrubFinding& f : findings) kinds.insert(f.component_kind);
  return kinds.size();
}

void ComponentScrubTally::add_component(std::vector<ComponentScrubFinding>& found) {
  if (found.empty()) ++components_ok;
  // The elements are moved from but `found` keeps its size, so the caller must not read or add it
  // again.
  for (auto& f : found) findings.push_back(std::move(f));
}

// Two "NodeSemantic" findings and one "segment" finding with components_ok at 5 add 2 failed, 5 ok
// and 7 checked.
void ComponentScrubTotals::add(const ComponentScrubTally& audited) {
  const uint64_t failed = failed_component_count(audited.findings);
  total_components_failed += failed;
  total_components_ok += audited.components_ok;
  total_components_checked += failed + audited.components_ok;
  total_bytes_digested += audited.bytes_digested;
}

std::string short_digest(const Sha256Digest& digest) {
  return fmt::format("{:02x}..{:02x}", digest.front(), digest.back());
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point end) {
  // Without this test a negative count would wrap to a huge unsigned value.
  if (end < start) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

}  // namespace velstrand
