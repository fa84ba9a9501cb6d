// Names the operation and the file of an I/O error: "write <path>: <OS
// error text>". Other error kinds pass unchanged.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "util/result.h"

namespace velstrand {

inline EngineError io_error_context(EngineError e, std::string_view op, std::string_view path) {
  if (!e.is(EngineErrorKind::IoError)) return e;
  return e.with_context(fmt::format("{} {}", op, path));
}

template <typename T>
Result<T> with_io_context(Result<T> r, std::string_view op, std::string_view path) {
  if (!r) return Err(io_error_context(std::move(r).error(), op, path));
  return r;
}

}  // namespace velstrand
