// Dictionary keys as interned str objects, made once per key text. Request
// readers look keys up and result writers insert them through this table,
// so neither builds nor hashes a fresh str per key per call.
#pragma once

#include <Python.h>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// The interned str of `key` (a new reference). Called with the interpreter
// lock held.
PyResult<PyRef> key_object(const char* key);

}  // namespace velstrand::py
