#pragma once

// The names of the dense-vector metrics: the manifest stores them and the
// messages and debug texts show them.

#include <array>
#include <string_view>

#include "core/records.h"
#include "util/enum_text.h"

namespace velstrand {

// In DenseMetric's tag order.
inline constexpr std::array<std::string_view, 3> kDenseMetricNames = {"Cosine", "Euclidean", "DotProduct"};

// "Cosine", "Euclidean" or "DotProduct".
constexpr std::string_view dense_metric_name(DenseMetric metric) { return enum_text(metric, kDenseMetricNames); }

}  // namespace velstrand
