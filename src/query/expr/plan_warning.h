// Plan warnings: the advisory tags a plan carries when it settled for less
// than an index-backed, capped plan. A warning never changes an answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velstrand::query {

enum class PlanWarning : uint8_t {
  MissingReadyIndex = 0,
  UsingFallbackScan = 1,
  FullScanRequiresOptIn = 2,
  FullScanExplicitlyAllowed = 3,
  EdgePropertyPostFilter = 4,
  IndexSkippedAsBroad = 5,
  CandidateCapExceeded = 6,
  RangeCandidateCapExceeded = 7,
  TimestampCandidateCapExceeded = 8,
  VerifyOnlyFilter = 9,
  BooleanBranchFallback = 10,
  PlanningProbeBudgetExceeded = 11,
  CompoundIndexPrefixNotSatisfied = 12,
  StreamedInputBufferCapExceeded = 13,
  UnknownNodeLabel = 14,
  UnknownEdgeLabel = 15,
};

// The lower snake-case code of explain output ("missing_ready_index").
std::string_view plan_warning_code(PlanWarning warning);
// The variant name ("MissingReadyIndex").
std::string_view plan_warning_name(PlanWarning warning);

// A list holding each warning at most once, in the order first raised.
inline void add_warning(std::vector<PlanWarning>& list, PlanWarning w) {
  if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
}

inline void sort_warnings(std::vector<PlanWarning>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace velstrand::query
