// Range domains and range values: the numeric bounds and cursors of property-
// range finds.
#include "parse/range_values.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

#include "py_ref.h"

namespace velstrand::py {

// Gives back the spelling that parse_range_domain accepts. The return after the switch covers a
// value outside the enumerators.
const char* range_domain_name(RangeDomain domain) {
  switch (domain) {
    case RangeDomain::Int: return "int";
    case RangeDomain::UInt: return "uint";
    case RangeDomain::Float: return "float";
  }
  return "int";
}

PyResult<RangeDomain> parse_range_domain(std::string_view text) {
  if (text == "int") return RangeDomain::Int;
  if (text == "uint") return RangeDomain::UInt;
  if (text == "float") return RangeDomain::Float;
  return value_error(fmt::format(
      "Invalid range value type annotation '{}'. Must be 'int', 'uint', or 'float'.", text));
}

PyResult<PropValue> range_value_from_py(PyObject* obj, RangeDomain domain) {
  // bool is a subclass of int in Python, so without this check True would be read as 1.
  if (PyBool_Check(obj)) return type_error("property range values must be numeric, not bool");
  switch (domain) {
    case RangeDomain::Int: {
      long long v = PyLong_AsLongLong(obj);
      // -1 is also a valid value, so only a pending exception marks a failure. An int such as
      // 2**63 does not fit and raises OverflowError.
      if (v == -1 && PyErr_Occurred()) return fail_pending();
      return PropValue::int64(v);
    }
    case RangeDomain::UInt: {
      // PyLong_AsUnsignedLongLong takes only int objects and does not call __index__ itself, so
      // the object is turned into an int first. A negative int then fails with OverflowError.
      PyRef index = PyRef::steal(PyNumber_Index(obj));
      if (!index) return fail_pending();
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
      return PropValue::uint64(v);
    }
    case RangeDomain::Float: {
      double v = PyFloat_AsDouble(obj);
      if (v == -1.0 && PyErr_Occurred()) return fail_pending();
      if (!std::isfinite(v)) return value_error("property range float values must be finite");
      return PropValue::float64(v);
    }
  }
  return fail(ExcKind::SystemError, "unknown range domain");
}

PyResult<RangeDomain> check_range_value_kind(const PropValue& value, const char* subject) {
  switch (value.tag()) {
    case PropTag::Int: return RangeDomain::Int;
    case PropTag::UInt: return RangeDomain::UInt;
    case PropTag::Float:
      // Any comparison with NaN is false, so this one test turns away NaN as well as both
      // infinities.
      if (std::fabs(value.as_float()) <= DBL_MAX) return RangeDomain::Float;
      break;
    default: break;
  }
  return value_error(fmt::format("{} must use Int, UInt, or finite Float values", subject));
}

}  // namespace velstrand::py
