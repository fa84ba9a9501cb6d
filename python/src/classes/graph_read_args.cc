// Argument conversions shared by the graph read methods (neighbours, traversal,
// degrees).
#include "classes/graph_read_args.h"

#include <cmath>

#include <fmt/format.h>

#include "convert/collect.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"

namespace velstrand::py {

PyResult<std::string> arg_direction_text(const BoundArgs& a, size_t i) {
  if (a.get(i) == nullptr) return std::string("outgoing");
  return arg_str(a, i);
}

// Unknown text fails in parse_direction. The switch then maps the parsed enum onto the engine's
// own by name, not by numeric value; Both leaves the switch for the final return.
PyResult<velstrand::EdgeDirection> engine_direction(std::string_view text) {
  const EdgeDirection d = PY_TRY(parse_direction(text));
  switch (d) {
    case EdgeDirection::Outgoing:
      return velstrand::EdgeDirection::Outgoing;
    case EdgeDirection::Incoming:
      return velstrand::EdgeDirection::Incoming;
    case EdgeDirection::Both:
      break;
  }
  return velstrand::EdgeDirection::Both;
}

// An omitted argument gives an empty optional, while an empty list gives an optional holding an
// empty vector, so callers can tell the two apart.
PyResult<std::optional<std::vector<std::string>>> arg_edge_labels(const BoundArgs& a, size_t i) {
  using Out = std::optional<std::vector<std::string>>;
  if (a.given(i) == nullptr) return Out();
  return Out(PY_TRY(named_arg(a.name(i), [&] { return str_sequence_value(a.get(i)); })));
}

PyResult<std::vector<uint64_t>> arg_node_ids(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&]() -> PyResult<std::vector<uint64_t>> {
    PyObject* v = a.get(i);
    // A str is itself a sequence and would pass the next check, so "12" would be read item by item
    // as "1" and "2"; it is refused first with a clearer error.
    if (PyUnicode_Check(v)) return type_error("Can't extract `str` to `Vec`");
    // Sets and generators are refused here too, since they do not support the sequence protocol.
    if (!PySequence_Check(v)) return fail(wrong_type(v, "Sequence"));
    return collect_items<uint64_t>(v, [](PyObject* item, size_t) { return u64_value(item); });
  });
}

PyResult<std::optional<uint64_t>> arg_opt_u64(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<uint64_t>();
  return std::optional<uint64_t>(PY_TRY(arg_u64(a, i)));
}

PyResult<std::optional<float>> arg_opt_finite_f32(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<float>();
  const double d = PY_TRY(named_arg(a.name(i), [&] { return f64_value(a.get(i)); }));
  const float f = round_to_f32(d);
  // The check follows the rounding because a finite double such as 1e39 is beyond the 32-bit
  // range. This error is raised outside named_arg, so the message carries the argument name
  // itself.
  if (!std::isfinite(f)) return value_error(fmt::format("{} must be a finite number", a.name(i)));
  return std::optional<float>(f);
}

}  // namespace velstrand::py
