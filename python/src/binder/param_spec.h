// Argument binding driven by a method's declared parameters. The declaration
// is the parameter list of the method's text signature, e.g.
// "labels, key, *, props=None, weight=1.0": names before "*" are positional or
// keyword, names after it keyword-only, "=..." marks an optional parameter
// (its default is applied by the method body), "**kwargs" collects every
// further keyword into a dict.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

inline constexpr size_t kMaxParams = 40;

struct Param {
  std::string name;
  bool keyword_only = false;
  bool required = true;
};

class ParamSpec {
 public:
  // Throws std::invalid_argument for a malformed declaration (a programming
  // error, caught at module import).
  static ParamSpec parse(std::string_view method_name, std::string_view params);

  const std::string& method_name() const { return method_name_; }
  const std::vector<Param>& params() const { return params_; }
  size_t positional_count() const { return positional_; }
  bool has_kwargs() const { return has_kwargs_; }
  // Index of the parameter named by the Python str `name`, or -1. Under
  // the interpreter lock.
  Py_ssize_t find(PyObject* name) const;

 private:
  void intern_names() const;

  std::string method_name_;
  std::vector<Param> params_;
  size_t positional_ = 0;
  bool has_kwargs_ = false;
  // The parameter names as interned str objects (null where one could not
  // be made), made by the first find; never released, as the interned
  // keys of the result dicts are not.
  mutable std::vector<PyObject*> interned_;
  mutable bool interned_made_ = false;
};

// The arguments of one call, one borrowed object (or null when not given) per
// declared parameter, and the collected extra keywords when declared.
class BoundArgs {
 public:
  explicit BoundArgs(const ParamSpec& spec) : spec_(&spec) { slots_.fill(nullptr); }

  PyResult<void> bind_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  PyResult<void> bind_tuple(PyObject* args, PyObject* kwargs);

  const ParamSpec& spec() const { return *spec_; }
  // The argument of parameter `i`, or null when the call did not give it.
  PyObject* get(size_t i) const { return slots_[i]; }
  // The argument, or null when not given or given as None.
  PyObject* given(size_t i) const { return slots_[i] == Py_None ? nullptr : slots_[i]; }
  const char* name(size_t i) const { return spec_->params()[i].name.c_str(); }
  // The dict of extra keywords (never null after binding a **kwargs method).
  PyObject* kwargs() const { return kwargs_.get(); }

 private:
  PyResult<void> bind_keyword(PyObject* key, PyObject* value);
  PyResult<void> check_required() const;

  const ParamSpec* spec_;
  std::array<PyObject*, kMaxParams> slots_;
  PyRef kwargs_;
};

}  // namespace velstrand::py
