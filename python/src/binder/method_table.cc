// Method tables and their entry functions.
#include "binder/method_table.h"

#include <fmt/format.h>

#include <deque>
#include <stdexcept>

namespace velstrand::py {

void raise_internal_failure(const char* what) {
  PyErr_SetString(PyExc_SystemError, fmt::format("velstrand internal error: {}", what).c_str());
}

void raise_out_of_memory() {
  // The text is a constant: under memory pressure no formatting is tried,
  // and where even the message cannot be built Python's own MemoryError
  // is raised.
  PyErr_SetString(PyExc_MemoryError,
                  "velstrand ran out of memory during the call; what the call had built was released");
}

std::string method_doc(const MethodSig& sig, bool class_methods) {
  bool instance = class_methods && (sig.flags & METH_STATIC) == 0;
  std::string params = sig.params;
  std::string list = instance ? (params.empty() ? "$self" : "$self, " + params) : params;
  return fmt::format("{}({})\n--\n\n{}", sig.name, list, sig.doc);
}

PyMethodDef* build_method_defs(std::span<const MethodSig> table,
                               std::span<const MethodBinding> bindings, bool class_methods) {
  // Doc strings and method definitions are referenced by the method objects
  // for the life of the process.
  static std::deque<std::string> docs;
  std::vector<PyCFunction> entries(table.size(), nullptr);
  for (const MethodBinding& b : bindings) {
    if (b.index >= table.size() || entries[b.index] != nullptr) {
      throw std::invalid_argument("method bound twice or out of table");
    }
    entries[b.index] = b.entry;
  }
  auto* defs = new PyMethodDef[bindings.size() + 1];
  size_t n = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    (void)ParamSpec::parse(table[i].name, table[i].params);  // validates the declaration
    if (entries[i] == nullptr) continue;
    docs.push_back(method_doc(table[i], class_methods));
    defs[n++] = PyMethodDef{table[i].name, entries[i], table[i].flags, docs.back().c_str()};
  }
  defs[n] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  return defs;
}

}  // namespace velstrand::py
