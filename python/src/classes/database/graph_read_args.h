// Argument conversions shared by the graph read methods (neighbours,
// traversal, degrees): the direction text, the edge-label name list, the
// node id list and the optional numbers, each raised as its argument's
// error before the database is touched.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binder/arg_convert.h"
#include "engine/api/edge_direction.h"

namespace velstrand::py {

// Default "outgoing" when not given; None is refused as a wrong type. The
// text is parsed separately (parse_direction) once every argument is read.
PyResult<std::string> arg_direction_text(const BoundArgs& a, size_t i);
// parse_direction, as the engine's direction.
PyResult<velstrand::EdgeDirection> engine_direction(std::string_view text);

// None or not given: no filter. A single str is refused.
PyResult<std::optional<std::vector<std::string>>> arg_edge_labels(const BoundArgs& a, size_t i);

// Any sequence but a str, each item an unsigned 64-bit id.
PyResult<std::vector<uint64_t>> arg_node_ids(const BoundArgs& a, size_t i);

PyResult<std::optional<uint64_t>> arg_opt_u64(const BoundArgs& a, size_t i);

// The float conversion narrowed to 32 bits; NaN and infinities (also a
// finite number too large for 32 bits) are refused with ValueError
// "{name} must be a finite number".
PyResult<std::optional<float>> arg_opt_finite_f32(const BoundArgs& a, size_t i);

}  // namespace velstrand::py
