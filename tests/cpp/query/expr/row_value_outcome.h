// The outcome of a value rule as one line of text, for case tables: "null",
// "true", "Int 3", "UInt 3", "Float 2.5", "String 'x'", another kind's name,
// or the error's message.
#pragma once

#include <cstdio>
#include <string>

#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query::row_value_test_util {

inline std::string row_value_outcome(const Result<RowValue>& r) {
  if (!r) return r.error().message();
  const RowValue& v = *r;
  switch (v.kind()) {
    case RowValueKind::Null: return "null";
    case RowValueKind::Bool: return v.as_bool() ? "true" : "false";
    case RowValueKind::Int: return "Int " + std::to_string(v.as_int());
    case RowValueKind::UInt: return "UInt " + std::to_string(v.as_uint());
    case RowValueKind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "Float %.17g", v.as_float());
      return buf;
    }
    case RowValueKind::String: return "String '" + v.as_string() + "'";
    default: return std::string(row_value_kind_name(v.kind()));
  }
}

}  // namespace velstrand::query::row_value_test_util
