// The failure of a mutation's RETURN after its commit (its projection on
// the committed view, or the conversion of its rows for the caller): an
// InvalidOperation starting "GQL mutation was committed; RETURN projection
// failed: ", then the cause's text, so that a committed write is never
// reported as a plain failure.
#pragma once

#include <string_view>

#include "util/engine_error.h"

namespace velstrand::gql {

inline constexpr std::string_view kMutationCommittedReturnFailed =
    "GQL mutation was committed; RETURN projection failed: ";

// An InvalidOperation cause gives its message, any other its whole text.
EngineError mutation_committed_return_error(const EngineError& cause);
EngineError mutation_committed_return_error(std::string_view cause_text);

}  // namespace velstrand::gql
