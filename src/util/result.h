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
// function, else yields the value (nothing for Result<void>).
#define VS_TRY(expr)                                             \
  ({                                                             \
    auto&& vs_try_result_ = (expr);                              \
    if (!vs_try_result_) [[unlikely]]                            \
      return ::std::unexpected(std::move(vs_try_result_).error()); \
    std::move(vs_try_result_).value();                           \
  })
