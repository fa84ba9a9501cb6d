// Index-health observations: what a read learned about a declared secondary
// index whose data it could not use, turned into a report for the commit
// coordinator (report_index_health) only when it differs from what the
// read's view records for the declaration, so steady states cause no
// reports.
//
// An outcome is either no error (the index data was missing) or the error
// met. No error, and an IoError of a file that does not exist, ask for
// Building without a last error; any other error asks for Failed with the
// error's display text, for a field-list declaration normalised to start
// once with "compound secondary index unavailable: ".
//
// Pure: nothing here fails or touches storage.
//
// Also here: the view's Ready declaration of a single-property index, the
// one a read takes before it reads the index and observes its health.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/indexes/index_health_report.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "engine/view/read_view.h"
#include "util/engine_error.h"

namespace velstrand {

// Scope codes (report_kind): 0 single-property equality, 1 single-property
// range, 2 field-list equality, 3 field-list range.
using IndexHealthObservation = IndexHealthReport;
using IndexHealthObservations = std::vector<IndexHealthObservation>;

// For Range declarations; nothing for an unknown id or another kind.
std::optional<IndexHealthObservation> observe_index_health(
    const SourceList& sources, uint64_t index_id, const std::optional<EngineError>& outcome);
// The same for Equality declarations.
std::optional<IndexHealthObservation> observe_equality_index_health(
    const SourceList& sources, uint64_t index_id, const std::optional<EngineError>& outcome);
// observe_index_health when `range`, else observe_equality_index_health.
std::optional<IndexHealthObservation> observe_index_health_for_kind(
    const SourceList& sources, uint64_t index_id, const std::optional<EngineError>& outcome,
    bool range);

// The view's declaration of the label's property index of `kind` on nodes
// or edges, when it is Ready.
std::optional<SecondaryIndexManifestEntry> ready_property_index(const ReadView& view, bool edge,
                                                                LabelId label, std::string_view key,
                                                                SecondaryIndexKind kind);

}  // namespace velstrand
