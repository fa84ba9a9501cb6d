// The keyword options of Velstrand.open, read into DbOptions.
#pragma once

#include <Python.h>

#include "engine/db_options.h"
#include "errors.h"

namespace velstrand::py {

// `kwargs` is the dict of keyword options (may be empty). Every key is
// checked before any value is read; an option given as None is converted
// like any other value and fails with its conversion's error.
PyResult<DbOptions> parse_open_options(PyObject* kwargs);

}  // namespace velstrand::py
