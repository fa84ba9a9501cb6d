// Result<T>: a value or an EngineError. VS_TRY keeps call sites flat.
#pragma once

#include <expected>
#include <utility>

#include "util/engine_error.h"

namespace velstrand {

template <typename T = void>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> Err(EngineError e) { return std::unexpected(std::move(e)); }

}  // namespace velstrand

// Evaluates `expr` (a Result); on error returns the error from the enclosing
// function, else yields the value (nothing for Result<void>). Each use names
// its temporary apart (__COUNTER__), so that uses nest inside one another's
// argument without one hiding the other.
#define VS_TRY(expr) VS_TRY_NAMED_(expr, VS_TRY_CONCAT_(vs_try_result_, __COUNTER__))
#define VS_TRY_CONCAT_(a, b) VS_TRY_CONCAT2_(a, b)
#define VS_TRY_CONCAT2_(a, b) a##b
#define VS_TRY_NAMED_(expr, result)                      \
  ({                                                     \
    auto&& result = (expr);                              \
    if (!result) [[unlikely]]                            \
      return ::std::unexpected(std::move(result).error()); \
    std::move(result).value();                           \
  })
