// The common form of the result classes: an object holds its fields in
// native form (never a Python object) and converts a field on every read of
// its attribute. ResultObject<Data> is the object layout, make_result builds
// one, and the getter templates below serve the attribute tables.
#pragma once

#include <Python.h>

#include <array>
#include <new>
#include <utility>

#include "binder/method_table.h"
#include "classes/class_registry.h"
#include "convert/native_to_py.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

template <typename Data>
struct ResultObject {
  PyObject ob_base;
  Data data;
};

template <typename Data>
Data& data_of(PyObject* self) {
  return reinterpret_cast<ResultObject<Data>*>(self)->data;
}

// Allocates an instance of the class through the type's allocation slot.
PyResult<PyObject*> alloc_instance(ClassId id);

// A new object of class `id` holding `data`.
template <typename Data>
PyResult<PyRef> make_result(ClassId id, Data data) {
  PyObject* obj = PY_TRY(alloc_instance(id));
  new (&reinterpret_cast<ResultObject<Data>*>(obj)->data) Data(std::move(data));
  return PyRef::steal(obj);
}

namespace result_maker_detail {
// The slots of each class's type, filled by its first ResultMaker::of and
// guarded by the interpreter lock.
struct SeenClass {
  PyTypeObject* type = nullptr;
  allocfunc alloc = nullptr;
  bool plain = false;
};
inline std::array<SeenClass, kClassCount> g_seen_classes{};
}  // namespace result_maker_detail

// Makes many objects of one class, its type and allocation slot looked up
// once (a list of results). The class is one result_class_def made for the
// Data it is given: its instances are sizeof(ResultObject<Data>) bytes.
class ResultMaker {
 public:
  // A class's type, once made, is never replaced: what was looked up for
  // it stays, and a point read, which makes one object per call, finds it
  // without a call.
  static PyResult<ResultMaker> of(ClassId id) {
    const Seen& s = seen_[static_cast<size_t>(id)];
    if (s.type != nullptr) return ResultMaker(s.type, s.alloc, s.plain);
    return look_up(id);
  }

  PyResult<PyObject*> allocate() const {
    PyObject* obj = alloc_(type_, 0);
    if (obj == nullptr) return fail_pending();
    return obj;
  }

  template <typename Data>
  PyResult<PyRef> make(Data data) const {
    PyObject* obj = PY_TRY(allocate_for<Data>());
    new (&reinterpret_cast<ResultObject<Data>*>(obj)->data) Data(std::move(data));
    return PyRef::steal(obj);
  }

  // A new object whose Data is default-initialised in place (each member
  // by its own initialiser, no zero fill) and then filled by `fill(data)`,
  // which cannot fail.
  template <typename Data, typename Fill>
  PyResult<PyRef> build(Fill&& fill) const {
    PyObject* obj = PY_TRY(allocate_for<Data>());
    fill(*new (&reinterpret_cast<ResultObject<Data>*>(obj)->data) Data);
    return PyRef::steal(obj);
  }

  // A new object whose Data is built in place, as Data{args...}.
  template <typename Data, typename... Args>
  PyResult<PyRef> emplace(Args&&... args) const {
    PyObject* obj = PY_TRY(allocate_for<Data>());
    new (&reinterpret_cast<ResultObject<Data>*>(obj)->data) Data{std::forward<Args>(args)...};
    return PyRef::steal(obj);
  }

 private:
  using Seen = result_maker_detail::SeenClass;
  static constexpr auto& seen_ = result_maker_detail::g_seen_classes;

  static PyResult<ResultMaker> look_up(ClassId id);

  ResultMaker(PyTypeObject* type, allocfunc alloc, bool plain) : type_(type), alloc_(alloc), plain_(plain) {}
  PyTypeObject* type_;
  allocfunc alloc_;
  // The type allocates generically and is not tracked by the collector.
  bool plain_;

  template <typename Data>
  PyResult<PyObject*> allocate_for() const {
    if (!plain_) return allocate();
    // The generic allocation without its zero fill: every byte past the
    // header is the Data the caller builds.
    auto* obj = static_cast<PyObject*>(PyObject_Malloc(sizeof(ResultObject<Data>)));
    if (obj == nullptr) {
      raise_out_of_memory();
      return fail_pending();
    }
    return PyObject_Init(obj, type_);
  }
};

// The type's free slot (PyObject_Free when it has none).
freefunc instance_free(PyTypeObject* type);

// Releases the native fields, the memory and the (heap) type's reference.
template <typename Data>
void result_dealloc(PyObject* self) {
  reinterpret_cast<ResultObject<Data>*>(self)->data.~Data();
  // Every class of one Data comes from the same slot table: its free slot
  // is looked up once.
  static const freefunc free_fn = instance_free(Py_TYPE(self));
  PyTypeObject* type = Py_TYPE(self);
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Getter of a field converted by to_py (native_to_py.h).
template <typename Data, auto Member>
PyObject* member_getter(PyObject* self, void* /*closure*/) {
  return guarded_call([&]() -> PyResult<PyRef> { return to_py(data_of<Data>(self).*Member); });
}

// Getter computed by `Fn(const Data&)`.
template <typename Data, PyResult<PyRef> (*Fn)(const Data&)>
PyObject* computed_getter(PyObject* self, void* /*closure*/) {
  return guarded_call([&]() -> PyResult<PyRef> { return Fn(data_of<Data>(self)); });
}

// tp_repr from `Fn(const Data&) -> PyResult<std::string>`.
template <typename Data, PyResult<std::string> (*Fn)(const Data&)>
PyObject* repr_slot(PyObject* self) {
  return guarded_call([&]() -> PyResult<PyRef> {
    std::string text = PY_TRY(Fn(data_of<Data>(self)));
    return to_py(text);
  });
}

// tp_repr from a function that cannot fail.
template <typename Data, std::string (*Fn)(const Data&)>
PyObject* plain_repr_slot(PyObject* self) {
  return guarded_call([&]() -> PyResult<PyRef> { return to_py(Fn(data_of<Data>(self))); });
}

#define VS_GETTER(Data, field) \
  PyGetSetDef { #field, &::velstrand::py::member_getter<Data, &Data::field>, nullptr, nullptr, nullptr }
#define VS_COMPUTED(Data, name, fn) \
  PyGetSetDef { name, &::velstrand::py::computed_getter<Data, fn>, nullptr, nullptr, nullptr }
#define VS_GETSET_END \
  PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }

}  // namespace velstrand::py
