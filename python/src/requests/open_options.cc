// The keyword options of Velstrand.open, read into DbOptions.
#include "requests/open_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <string_view>

#include "convert/py_values.h"
#include "py_ref.h"

namespace velstrand::py {

namespace {

// In the order of DbOptions, which is the order of the error message.
constexpr std::array<const char*, 10> kOptionNames{
    "create_if_missing",       "edge_uniqueness",        "memtable_flush_threshold",
    "compact_after_n_flushes", "wal_sync_mode",          "group_commit_interval_ms",
    "memtable_hard_cap_bytes", "max_immutable_memtables", "dense_vector_dimension",
    "dense_vector_metric",
};

// Looks up every key in kOptionNames and stops at the first one it does not find. A key that is
// not a str matches no name and goes on to str_value, whose own error, if any, is returned in
// place of the "Unknown option" one.
PyResult<void> check_option_keys(PyObject* kwargs) {
  PyRef keys = PyRef::steal(PyDict_Keys(kwargs));
  if (!keys) return fail_pending();
  Py_ssize_t n = PyList_Size(keys.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from `keys`, which holds its own references for the whole loop.
    PyObject* key = PyList_GetItem(keys.get(), i);
    bool known = false;
    for (const char* name : kOptionNames) {
      // The type test must come first, because PyUnicode_CompareWithASCIIString requires a str
      // object.
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
        known = true;
        break;
      }
    }
    if (!known) {
      std::string key_text = PY_TRY(str_value(key));
      return value_error(fmt::format("Unknown option '{}'. Valid options: {}", key_text,
                                     fmt::join(kOptionNames, ", ")));
    }
  }
  return {};
}

// The option's value (borrowed), or null when the option is absent.
PyResult<PyObject*> option(PyObject* kwargs, const char* name) {
  PyObject* v = PyDict_GetItemString(kwargs, name);
  return v;
}

// An option's value converted by `conv`; a wrong type or an integer out of
// range names the option, as a method's argument is named.
template <typename Conv>
auto named_option(const char* name, Conv&& conv) -> decltype(conv()) {
  // The conversion runs exactly once. Success is handed back unchanged, and only an error is
  // rewritten to carry the option's name.
  auto r = conv();
  if (!r) return fail(name_argument_error(std::move(r.error()), name));
  return r;
}

PyResult<uint64_t> u64_option(PyObject* v, const char* name) {
  // The lambda captures `v` by reference, which is enough because named_option calls it before
  // returning.
  return named_option(name, [&] { return u64_value(v); });
}
PyResult<uint32_t> u32_option(PyObject* v, const char* name) {
  return named_option(name, [&] { return u32_value(v); });
}
PyResult<bool> bool_option(PyObject* v, const char* name) {
  return named_option(name, [&] { return bool_value(v); });
}
PyResult<std::string> str_option(PyObject* v, const char* name) {
  return named_option(name, [&] { return str_value(v); });
}

// A misspelt metric would answer every search in another one, so only the
// three names are taken.
PyResult<DenseMetric> dense_metric_option(PyObject* v) {
  // Going through str_option makes a value of the wrong type name the option. The comparisons
  // below are exact, so "Cosine" is refused.
  std::string text = PY_TRY(str_option(v, "dense_vector_metric"));
  if (text == "cosine") return DenseMetric::Cosine;
  if (text == "euclidean") return DenseMetric::Euclidean;
  if (text == "dot_product") return DenseMetric::DotProduct;
  return value_error(fmt::format(
      "Invalid dense_vector_metric '{}': expected 'cosine', 'euclidean' or 'dot_product'", text));
}

}  // namespace

// Starts from a default DbOptions and overwrites only what the caller gave, so an absent option
// keeps the default of its field. Null and empty `kwargs` both give all defaults.
PyResult<DbOptions> parse_open_options(PyObject* kwargs) {
  DbOptions options;
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) return options;
  PY_TRY(check_option_keys(kwargs));

  // option() gives null only for an absent key. Python's None is a real object, so it enters the
  // branch and reaches the conversion.
  if (PyObject* mode = PY_TRY(option(kwargs, "wal_sync_mode"))) {
    std::string text = PY_TRY(str_option(mode, "wal_sync_mode"));
    if (text == "immediate") {
      options.wal_sync_mode = WalImmediate{};
    } else if (text == "group_commit") {
      WalGroupCommit group;
      // The interval is read only under "group_commit". With "immediate", or with no
      // wal_sync_mode, its name is still checked but its value is never converted. When it is
      // absent, the default of WalGroupCommit stands.
      if (PyObject* interval = PY_TRY(option(kwargs, "group_commit_interval_ms"))) {
        group.interval_ms = PY_TRY(u64_option(interval, "group_commit_interval_ms"));
      }
      options.wal_sync_mode = group;
    } else {
      return value_error(fmt::format(
          "Invalid wal_sync_mode '{}': expected 'immediate' or 'group_commit'", text));
    }
  }

  if (PyObject* dimension = PY_TRY(option(kwargs, "dense_vector_dimension"))) {
    DenseVectorConfig config;
    // Read as 32 bits, so 4294967296 fails with an error naming the option.
    config.dimension = PY_TRY(u32_option(dimension, "dense_vector_dimension"));
    // Without a dimension the metric is not read at all.
    if (PyObject* metric = PY_TRY(option(kwargs, "dense_vector_metric"))) {
      config.metric = PY_TRY(dense_metric_option(metric));
    }
    // Stored only after dimension and metric have both converted. `dense_vector` stays as
    // DbOptions sets it when no dimension is given.
    options.dense_vector = config;
  }

  // The remaining options do not depend on one another, and their order only settles which error
  // comes first. A bad wal_sync_mode, for example, is reported before a bad create_if_missing.
  if (PyObject* v = PY_TRY(option(kwargs, "create_if_missing"))) {
    options.create_if_missing = PY_TRY(bool_option(v, "create_if_missing"));
  }
  if (PyObject* v = PY_TRY(option(kwargs, "edge_uniqueness"))) {
    options.edge_uniqueness = PY_TRY(bool_option(v, "edge_uniqueness"));
  }
  if (PyObject* v = PY_TRY(option(kwargs, "memtable_flush_threshold"))) {
    options.memtable_flush_threshold = PY_TRY(u64_option(v, "memtable_flush_threshold"));
  }
  if (PyObject* v = PY_TRY(option(kwargs, "compact_after_n_flushes"))) {
    // This count is 32 bits wide, unlike the thresholds and caps around it, which are 64, so the
    // helper has to match the field.
    options.compact_after_n_flushes = PY_TRY(u32_option(v, "compact_after_n_flushes"));
  }
  if (PyObject* v = PY_TRY(option(kwargs, "memtable_hard_cap_bytes"))) {
    options.memtable_hard_cap_bytes = PY_TRY(u64_option(v, "memtable_hard_cap_bytes"));
  }
  if (PyObject* v = PY_TRY(option(kwargs, "max_immutable_memtables"))) {
    options.max_immutable_memtables = PY_TRY(u64_option(v, "max_immutable_memtables"));
  }
  return options;
}

}  // namespace velstrand::py
