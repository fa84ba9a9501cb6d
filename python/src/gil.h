// Releasing the interpreter lock around engine work. While released, no
// Python object may be touched: the released section works on engine values
// and deferred errors only.
#pragma once

#include <Python.h>

namespace velstrand::py {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `fn` with the interpreter lock released and returns its result. The
// result must not hold Python objects.
template <typename Fn>
auto without_gil(Fn&& fn) {
  GilRelease release;
  return fn();
}

}  // namespace velstrand::py
