"""The floor of a point read from Python: what the interpreter and a bare
extension call cost, with no engine work.

    python3 bench/python/call_floor_bench.py [--calls 100000] [--runs 7]

A tiny extension module on the limited API is compiled into a temporary
directory (with the C++ compiler `c++`, or $CXX) and imported. Its methods
take the arguments of Velstrand.get_node (one int, fast-call) and
Velstrand.get_node_by_key (two str) and return a new object of a heap type
holding a native struct shaped like a NodeView's (id, key, times, weight,
inline property bytes). The loops are the ones point_read_bench.py times, so
the difference between the two benchmarks is what the engine and the
NodeView building add. Figures: median and min over the runs, ns per call,
with the bare loop (no call) beside them.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

SOURCE = r"""
#define Py_LIMITED_API 0x030A0000
#include <Python.h>
#include <cstring>
#include <new>
#include <string>

namespace {
struct Data {
  unsigned long long id;
  std::string key;
  long long created, updated;
  double weight;
  unsigned char props[48];
  unsigned props_len;
};
struct Obj { PyObject ob_base; Data d; };
PyTypeObject* g_type = nullptr;

void obj_dealloc(PyObject* self) {
  reinterpret_cast<Obj*>(self)->d.~Data();
  PyTypeObject* t = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(t));
}

PyObject* make(unsigned long long id, const char* key, Py_ssize_t n) {
  auto* o = static_cast<Obj*>(PyObject_Malloc(sizeof(Obj)));
  if (!o) return PyErr_NoMemory();
  PyObject_Init(reinterpret_cast<PyObject*>(o), g_type);
  Data* d = new (&o->d) Data();
  d->id = id;
  d->key.assign(key, n);
  d->props_len = 23;
  std::memset(d->props, 1, 23);
  return reinterpret_cast<PyObject*>(o);
}

PyObject* get_by_id(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) { PyErr_SetString(PyExc_TypeError, "one arg"); return nullptr; }
  unsigned long long id = PyLong_AsUnsignedLongLong(args[0]);
  if (id == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
  return make(id, "user00000001", 12);
}

PyObject* get_by_key(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) { PyErr_SetString(PyExc_TypeError, "two args"); return nullptr; }
  Py_ssize_t ln = 0, kn = 0;
  const char* l = PyUnicode_AsUTF8AndSize(args[0], &ln);
  if (!l) return nullptr;
  const char* k = PyUnicode_AsUTF8AndSize(args[1], &kn);
  if (!k) return nullptr;
  return make(7, k, kn);
}

PyObject* holder_new(PyTypeObject* t, PyObject*, PyObject*) { return PyType_GenericAlloc(t, 0); }

PyMethodDef holder_methods[] = {
    {"get_node", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_by_id)), METH_FASTCALL, nullptr},
    {"get_node_by_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_by_key)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot obj_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&obj_dealloc)}, {0, nullptr}};
PyType_Spec obj_spec = {"floor.View", sizeof(Obj), 0, Py_TPFLAGS_DEFAULT, obj_slots};
PyType_Slot holder_slots[] = {{Py_tp_methods, holder_methods}, {Py_tp_new, reinterpret_cast<void*>(&holder_new)}, {0, nullptr}};
PyType_Spec holder_spec = {"floor.Holder", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, holder_slots};
PyModuleDef mod = {PyModuleDef_HEAD_INIT, "floor", nullptr, -1, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_floor() {
  PyObject* m = PyModule_Create(&mod);
  if (!m) return nullptr;
  g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&obj_spec));
  PyObject* h = PyType_FromSpec(&holder_spec);
  if (!g_type || !h) return nullptr;
  PyModule_AddObject(m, "Holder", h);
  return m;
}
"""


def build(directory):
    source = os.path.join(directory, "floor.cc")
    with open(source, "w") as f:
        f.write(SOURCE)
    target = os.path.join(directory, "floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    cxx = os.environ.get("CXX", "c++")
    subprocess.run([cxx, "-O2", "-std=c++20", "-shared", "-fPIC",
                    "-I" + sysconfig.get_paths()["include"], source, "-o", target], check=True)
    sys.path.insert(0, directory)
    import floor
    return floor


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vs_call_floor_") as directory:
        floor = build(directory)
        holder = floor.Holder()
        rng = random.Random(11)
        ids = [rng.randrange(1_000_000) for _ in range(args.calls)]
        keys = [f"user{i:08d}" for i in ids]
        get_node, get_by_key = holder.get_node, holder.get_node_by_key

        def loop_only():
            for _ in ids:
                pass

        def by_id():
            for i in ids:
                get_node(i)

        def by_key():
            for k in keys:
                get_by_key("Person", k)

        for name, fn in (("loop only", loop_only), ("floor get_node", by_id),
                         ("floor get_node_by_key", by_key)):
            fn()  # warm-up
            ns = []
            for _ in range(args.runs):
                t = time.perf_counter()
                fn()
                ns.append((time.perf_counter() - t) * 1e9 / args.calls)
            print(f"{name:22s} median {statistics.median(ns):6.0f} ns  min {min(ns):6.0f}  "
                  f"({args.runs} runs)", flush=True)


if __name__ == "__main__":
    sys.exit(main())
