// Node properties to Python from their stored bytes, and the shared texts
// that the node views' keys and label names are made of.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// The dict of a stored property map: the same dict props_to_py_dict makes
// of the decoded map. A plain map (core/plain_props.h) is converted as it
// is walked; any other is decoded first, and a map that cannot be decoded
// raises the engine's CorruptRecord error for `node`.
PyResult<PyRef> stored_props_to_py_dict(uint64_t node, std::span<const uint8_t> bytes);

// A str of `text` (UTF-8), shared between calls for short texts: a fixed
// table remembers the last str made for each slot its bytes hash to, so
// the texts that recur across reads -- property keys, label names -- are
// made and hashed once. Interpreter lock held.
PyResult<PyRef> shared_text(std::string_view text);

}  // namespace velstrand::py
