// Plan warnings: the advisory tags a plan carries when it settled for less than
// an index-backed, capped plan.
#include "query/expr/plan_warning.h"

#include <array>

namespace velstrand::query {
namespace {

// Both views point at string literals, so what the lookups return stays valid for the whole run.
struct WarningText {
  std::string_view name;
  std::string_view code;
};

// Rows are found by position, not by name: row i must describe the enumerator whose value is i, so
// MissingReadyIndex = 0 comes first and UnknownEdgeLabel = 15 last. A new enumerator needs its row
// at the same position and a larger array size; a size raised without a row leaves empty texts.
constexpr std::array<WarningText, 16> kWarnings = {{
    {"MissingReadyIndex", "missing_ready_index"},
    {"UsingFallbackScan", "using_fallback_scan"},
    {"FullScanRequiresOptIn", "full_scan_requires_opt_in"},
    {"FullScanExplicitlyAllowed", "full_scan_explicitly_allowed"},
    {"EdgePropertyPostFilter", "edge_property_post_filter"},
    {"IndexSkippedAsBroad", "index_skipped_as_broad"},
    {"CandidateCapExceeded", "candidate_cap_exceeded"},
    {"RangeCandidateCapExceeded", "range_candidate_cap_exceeded"},
    {"TimestampCandidateCapExceeded", "timestamp_candidate_cap_exceeded"},
    {"VerifyOnlyFilter", "verify_only_filter"},
    {"BooleanBranchFallback", "boolean_branch_fallback"},
    {"PlanningProbeBudgetExceeded", "planning_probe_budget_exceeded"},
    {"CompoundIndexPrefixNotSatisfied", "compound_index_prefix_not_satisfied"},
    {"StreamedInputBufferCapExceeded", "streamed_input_buffer_cap_exceeded"},
    {"UnknownNodeLabel", "unknown_node_label"},
    {"UnknownEdgeLabel", "unknown_edge_label"},
}};

}  // namespace

// The cast value indexes the table without a bounds check, so w must be a declared enumerator.
std::string_view plan_warning_code(PlanWarning w) { return kWarnings[static_cast<size_t>(w)].code; }
std::string_view plan_warning_name(PlanWarning w) { return kWarnings[static_cast<size_t>(w)].name; }

}  // namespace velstrand::query
