// IdArray.
#include "classes/results/id_array.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "classes/class_defs.h"
#include "classes/doc_texts.h"
#include "classes/results/result_object.h"
#include "convert/py_values.h"

namespace velstrand::py {

namespace {

// Gives Python indexing, membership tests, equality, iteration and list conversion over a vector
// of ids held by a shared pointer. make_id_array stores the pointer in an object, and the array's
// slot functions reach the vector through ids_of. Iterating creates a second object with its own
// share of the pointer and a position, so it keeps working after the array is gone. The vector
// itself is never changed; the iterator's position is the only state that moves.
struct IdArrayData {
  IdStore ids;
};

struct IdArrayIterData {
  IdStore ids;
  size_t position = 0;  // ids already returned
};

// The store must not be null, as it is dereferenced without a test. The reference is valid while
// `self` is alive.
const std::vector<uint64_t>& ids_of(PyObject* self) { return *data_of<IdArrayData>(self).ids; }

Py_ssize_t id_array_len(PyObject* self) { return static_cast<Py_ssize_t>(ids_of(self).size()); }

int id_array_bool(PyObject* self) { return ids_of(self).empty() ? 0 : 1; }

// Accepts an int or an object with __index__. A slice has no __index__, so it ends in the type
// error.
PyObject* id_array_getitem(PyObject* self, PyObject* key) {
  return guarded_call([&]() -> PyResult<PyRef> {
    PyRef index_obj = PyRef::steal(PyNumber_Index(key));
    if (!index_obj) return fail(wrap_argument_type_error("index"));
    long long index = PyLong_AsLongLong(index_obj.get());
    // -1 is both a valid index and the error return of PyLong_AsLongLong; only a pending exception
    // tells them apart.
    if (index == -1 && PyErr_Occurred()) return fail(wrap_argument_error("index"));
    const auto& ids = ids_of(self);
    auto len = static_cast<long long>(ids.size());
    // Negative indexes count from the end. With three ids, -1 becomes 2 and -3 becomes 0, while -4
    // becomes -1 and is rejected below, as is 3.
    if (index < 0) index += len;
    if (index < 0 || index >= len) return index_error("index out of range");
    return to_py(ids[static_cast<size_t>(index)]);
  });
}

// An unsigned 64-bit id from an int or an object with __index__.
PyResult<uint64_t> id_from_py(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return fail_pending();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit id equals the error return, so the pending exception decides here too.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
  return static_cast<uint64_t>(v);
}

// Scans the ids from the front, so the cost grows with the length. A value that cannot be an id,
// such as a str or a negative int, is an error and not a False.
int id_array_contains(PyObject* self, PyObject* value) {
  return guarded_int([&]() -> PyResult<int> {
    uint64_t id = PY_TRY(named_value("argument 'val'", [&]() { return id_from_py(value); }));
    const auto& ids = ids_of(self);
    return std::find(ids.begin(), ids.end(), id) != ids.end() ? 1 : 0;
  });
}

// Reads `other` as a sequence of ids; nothing when it is not one.
std::optional<std::vector<uint64_t>> read_id_sequence(PyObject* other) {
  // A str is a sequence too, and without this test an empty one would compare equal to an empty
  // array.
  if (PyUnicode_Check(other) || !PySequence_Check(other)) return std::nullopt;
  Py_ssize_t n = PySequence_Size(other);
  if (n < 0) {
    // The caller answers False for what it cannot read, so the exception must not stay pending
    // beside a successful result.
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(other, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto id = id_from_py(item.get());
    if (!id) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(*id);
  }
  return out;
}

PyObject* id_array_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded_call([&]() -> PyResult<PyRef> {
    if (op == Py_NE) {
      // Derived from == so that the two operators cannot contradict each other.
      PyRef eq = PY_TRY(checked(PyObject_RichCompare(self, other, Py_EQ)));
      int truth = PyObject_IsTrue(eq.get());
      if (truth < 0) return fail_pending();
      return py_bool(truth == 0);
    }
    // For <, <=, > and >=, Python then tries the other operand and raises TypeError if that
    // declines as well.
    if (op != Py_EQ) return PyRef::borrow(Py_NotImplemented);
    const auto& ids = ids_of(self);
    // Two arrays compare natively, without making Python ints. Other sequences are read first: ids
    // 3 and 5 equal [3, 5] but not [5, 3].
    if (is_instance(other, ClassId::IdArray)) return py_bool(ids == ids_of(other));
    auto seq = read_id_sequence(other);
    return py_bool(seq.has_value() && *seq == ids);
  });
}

PyObject* id_array_iter(PyObject* self) {
  return guarded_call([&]() -> PyResult<PyRef> {
    // Copies the shared pointer, not the ids; each iterator starts at 0 independently of the
    // others.
    return make_result(ClassId::IdArrayIter, IdArrayIterData{data_of<IdArrayData>(self).ids, 0});
  });
}

PyObject* id_array_repr(PyObject* self) {
  return guarded_call(
      [&]() -> PyResult<PyRef> { return to_py(fmt::format("IdArray(len={})", ids_of(self).size())); });
}

PyResult<PyRef> id_array_to_list(PyObject* self) { return to_py(ids_of(self)); }

PyMethodDef g_id_array_methods[] = {
    // The signature block gives inspect.signature and the type stubs the
    // parameters; __doc__ is the text after it.
    {"to_list", &noargs_entry<&id_array_to_list>, METH_NOARGS,
     "to_list($self)\n--\n\n" VS_DOC_IdArray_to_list},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* id_array_iter_next(PyObject* self) {
  auto& d = data_of<IdArrayIterData>(self);
  if (d.position >= d.ids->size()) return nullptr;  // exhausted: StopIteration, no error
  return guarded_call([&]() -> PyResult<PyRef> { return to_py((*d.ids)[d.position++]); });
}

// Since an array can equal a list, which is unhashable, hash() is turned off here and raises
// TypeError.
PyType_Slot g_id_array_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<IdArrayData>)},
    {Py_mp_length, reinterpret_cast<void*>(&id_array_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(&id_array_getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(&id_array_contains)},
    {Py_nb_bool, reinterpret_cast<void*>(&id_array_bool)},
    {Py_tp_iter, reinterpret_cast<void*>(&id_array_iter)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&id_array_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_tp_repr, reinterpret_cast<void*>(&id_array_repr)},
    {Py_tp_methods, g_id_array_methods},
    {0, nullptr},
};

// PyObject_SelfIter makes iter() on the iterator return the iterator itself, so a partly used one
// continues where it stopped.
PyType_Slot g_id_array_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<IdArrayIterData>)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&id_array_iter_next)},
    {0, nullptr},
};

}  // namespace

ClassDef id_array_class_def() {
  return {static_cast<int>(sizeof(ResultObject<IdArrayData>)), g_id_array_slots};
}

ClassDef id_array_iter_class_def() {
  return {static_cast<int>(sizeof(ResultObject<IdArrayIterData>)), g_id_array_iter_slots};
}

PyResult<PyRef> make_id_array(IdStore ids) {
  return make_result(ClassId::IdArray, IdArrayData{std::move(ids)});
}

}  // namespace velstrand::py
