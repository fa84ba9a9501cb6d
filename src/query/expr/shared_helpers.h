// Small helpers that many query files use, defined once here: a copy in
// each file would clash where the test build compiles files in batches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <absl/strings/string_view.h>

#include "util/engine_error.h"

namespace velstrand::query {

// EngineError::invalid_operation: the error of a request the query side refuses.
inline EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// EngineError::invalid_cursor: the error of a cursor the query side cannot resume.
inline EngineError cursor_error(std::string message) { return EngineError::invalid_cursor(std::move(message)); }

// d + 1, or d when that would wrap.
inline uint64_t saturating_inc(uint64_t d) { return d == UINT64_MAX ? d : d + 1; }

// The view abseil's hash containers take for heterogeneous lookups.
inline absl::string_view absl_key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace velstrand::query
