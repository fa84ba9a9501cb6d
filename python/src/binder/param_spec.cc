// Argument binding driven by a method's declared parameters.
#include "binder/param_spec.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velstrand::py {

namespace {

// Turns a declared parameter list into a ParamSpec and binds the arguments of a call against it.
// parse cuts the text into ordered parameters, and a parameter's index there is also its slot
// index in BoundArgs. Both bind functions keep one order: check the positional count, fill slots
// by position, resolve keywords through find, make sure the extra-keyword dict exists, and look
// for missing arguments last. Slots hold borrowed pointers, so the caller's arguments must outlive
// their use.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits on commas outside quotes (defaults such as "outgoing" never hold a
// comma today, but a quoted default must not break the parse).
std::vector<std::string_view> split_params(std::string_view params) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= params.size(); ++i) {
    if (i < params.size() && params[i] == '"') quoted = !quoted;
    // The extra step at i == size flushes the last item, which has no comma after it. Empty items
    // are dropped, so "a, , b" and "a, b," both give two.
    if (i == params.size() || (params[i] == ',' && !quoted)) {
      std::string_view item = trim(params.substr(start, i - start));
      if (!item.empty()) out.push_back(item);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

ParamSpec ParamSpec::parse(std::string_view method_name, std::string_view params) {
  ParamSpec spec;
  spec.method_name_ = std::string(method_name);
  bool keyword_only = false;
  for (std::string_view item : split_params(params)) {
    // Tested before the item is looked at, so even a '*' or a second '**' after **kwargs is
    // refused.
    if (spec.has_kwargs_) throw std::invalid_argument("parameter after **kwargs");
    if (item == "*") {
      if (keyword_only) throw std::invalid_argument("two '*' markers");
      keyword_only = true;
      continue;
    }
    if (item.starts_with("**")) {
      spec.has_kwargs_ = true;
      continue;
    }
    Param p;
    // Without '=' eq is npos and substr takes the whole item: "key" is required, while
    // "weight=1.0" gives the optional name "weight" and its default text is discarded.
    size_t eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    p.required = eq == std::string_view::npos;
    p.keyword_only = keyword_only;
    if (p.name.empty()) throw std::invalid_argument("empty parameter name");
    spec.params_.push_back(std::move(p));
    // Counts only what precedes '*': "labels, key, *, props=None" leaves positional_ at 2 with
    // three params, so props has index 2 but cannot be filled by position.
    if (!keyword_only) spec.positional_ = spec.params_.size();
  }
  // BoundArgs indexes a fixed array of kMaxParams slots without a bounds check; this limit keeps
  // parameter indexes inside it.
  if (spec.params_.size() > kMaxParams) throw std::invalid_argument("too many parameters");
  return spec;
}

void ParamSpec::intern_names() const {
  interned_made_ = true;
  interned_.reserve(params_.size());
  for (const Param& p : params_) {
    PyObject* s = PyUnicode_InternFromString(p.name.c_str());
    // The null entry keeps interned_ aligned with params_. It matches no name, and the text
    // comparison in find still covers that parameter.
    if (s == nullptr) PyErr_Clear();
    interned_.push_back(s);
  }
}

Py_ssize_t ParamSpec::find(PyObject* name) const {
  // The keywords a call spells out, and the keys of a dict of literal
  // names it unpacks, are interned: one pointer comparison each finds
  // them. Any other str is compared by its text.
  if (!interned_made_) intern_names();
  for (size_t i = 0; i < interned_.size(); ++i) {
    if (interned_[i] == name) return static_cast<Py_ssize_t>(i);
  }
  for (size_t i = 0; i < params_.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, params_[i].name.c_str()) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

PyResult<void> BoundArgs::bind_keyword(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) return type_error("keywords must be strings");
  Py_ssize_t index = spec_->find(key);
  if (index < 0) {
    if (spec_->has_kwargs()) {
      if (!kwargs_) {
        kwargs_ = PyRef::steal(PyDict_New());
        if (!kwargs_) return fail_pending();
      }
      // The dict takes its own references to key and value, unlike the slots, which only borrow.
      if (PyDict_SetItem(kwargs_.get(), key, value) != 0) return fail_pending();
      return {};
    }
    PyRef text = PyRef::steal(PyUnicode_AsUTF8String(key));
    if (!text) return fail_pending();
    return type_error(fmt::format("{}() got an unexpected keyword argument '{}'",
                                  spec_->method_name(), PyBytes_AsString(text.get())));
  }
  // The slot was filled by position or by an earlier keyword: for "labels, key", a call f(1,
  // labels=2) finds slot 0 taken.
  if (slots_[index] != nullptr) {
    return type_error(fmt::format("{}() got multiple values for argument '{}'",
                                  spec_->method_name(), spec_->params()[index].name));
  }
  slots_[index] = value;
  return {};
}

// Reports only the first gap in declaration order. An explicit None is a non-null pointer and
// counts as given.
PyResult<void> BoundArgs::check_required() const {
  const auto& params = spec_->params();
  for (size_t i = 0; i < params.size(); ++i) {
    if (slots_[i] != nullptr || !params[i].required) continue;
    if (params[i].keyword_only) {
      return type_error(fmt::format("{}() missing required keyword-only argument '{}'",
                                    spec_->method_name(), params[i].name));
    }
    return type_error(fmt::format("{}() missing required argument '{}' (pos {})",
                                  spec_->method_name(), params[i].name, i + 1));
  }
  return {};
}

namespace {

PyFail too_many_positional(const ParamSpec& spec, Py_ssize_t given) {
  if (spec.positional_count() == 0) {
    return PyFail::make(ExcKind::TypeError,
                        fmt::format("{}() takes no positional arguments ({} given)",
                                    spec.method_name(), given));
  }
  return PyFail::make(ExcKind::TypeError,
                      fmt::format("{}() takes at most {} positional argument{} ({} given)",
                                  spec.method_name(), spec.positional_count(),
                                  spec.positional_count() == 1 ? "" : "s", given));
}

}  // namespace

PyResult<void> BoundArgs::bind_fastcall(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  // Must come before the copy loop, or surplus positionals would land in keyword-only slots or
  // past the array.
  if (static_cast<size_t>(nargs) > spec_->positional_count()) {
    return fail(too_many_positional(*spec_, nargs));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // The fastcall layout puts keyword values right after the positionals, in kwnames order:
      // with nargs 2, the first keyword's value is args[2].
      PY_TRY(bind_keyword(PyTuple_GetItem(kwnames, k), args[nargs + k]));
    }
  }
  if (spec_->has_kwargs() && !kwargs_) {
    kwargs_ = PyRef::steal(PyDict_New());
    if (!kwargs_) return fail_pending();
  }
  return check_required();
}

PyResult<void> BoundArgs::bind_tuple(PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (static_cast<size_t>(nargs) > spec_->positional_count()) {
    return fail(too_many_positional(*spec_, nargs));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) PY_TRY(bind_keyword(key, value));
  }
  if (spec_->has_kwargs() && !kwargs_) {
    kwargs_ = PyRef::steal(PyDict_New());
    if (!kwargs_) return fail_pending();
  }
  return check_required();
}

}  // namespace velstrand::py
