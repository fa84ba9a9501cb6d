// IdArray: a read-only sequence of node or edge ids kept in one native array
// that is shared (never copied) between a page, its arrays and their
// iterators. A Python int is made only for an id that is read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// Immutable once built, so sharing needs no lock.
using IdStore = std::shared_ptr<const std::vector<uint64_t>>;

inline IdStore make_id_store(std::vector<uint64_t> ids) {
  return std::make_shared<const std::vector<uint64_t>>(std::move(ids));
}

PyResult<PyRef> make_id_array(IdStore ids);

}  // namespace velstrand::py
