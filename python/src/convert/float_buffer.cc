// The binding is built for the stable ABI of 3.10, which leaves out the
// buffer interface; 3.11 added it to that ABI. This one file compiles
// against the 3.11 declarations and calls them only after checking that the
// running interpreter is 3.11 or newer (the module itself still loads on
// 3.10, whose interpreter exports the same functions). It is compiled on its
// own, without the binding's precompiled Python.h (python/CMakeLists.txt).
#undef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#include <Python.h>

#include "convert/float_buffer.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "convert/py_values.h"

namespace velstrand::py {

namespace {

bool buffer_interface_available() {
  static const bool available = [] {
    // "3.11.7 (main, ...)"
    const char* version = Py_GetVersion();
    char* end = nullptr;
    const long major = std::strtol(version, &end, 10);
    if (end == version || *end != '.') return false;
    const long minor = std::strtol(end + 1, nullptr, 10);
    return major > 3 || (major == 3 && minor >= 11);
  }();
  return available;
}

// The item kind of a struct-module format string: 'f' or 'd' in native
// byte order ("f", "@d", "=f", and "<d" on a little-endian machine), else 0.
char native_float_kind(const char* format) {
  if (format == nullptr) return 0;  // unsigned bytes
  std::string_view f(format);
  if (!f.empty() && (f[0] == '@' || f[0] == '=' ||
                     (f[0] == '<' && std::endian::native == std::endian::little) ||
                     (f[0] == '>' && std::endian::native == std::endian::big))) {
    f.remove_prefix(1);
  }
  if (f == "f" || f == "d") return f[0];
  return 0;
}

class BufferView {
 public:
  explicit BufferView(PyObject* v) {
    held_ = PyObject_GetBuffer(v, &view_, PyBUF_RECORDS_RO) == 0;
    // An exporter that cannot give this form (or none at all): the element
    // conversion reports whatever is wrong with the object.
    if (!held_) PyErr_Clear();
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  bool held() const { return held_; }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

template <typename T>
void copy_items(const Py_buffer& view, std::vector<float>& out) {
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides[0];
  const char* base = static_cast<const char*>(view.buf);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T item;
    std::memcpy(&item, base + i * stride, sizeof(T));
    if constexpr (sizeof(T) == sizeof(float)) {
      out[static_cast<size_t>(i)] = item;
    } else {
      out[static_cast<size_t>(i)] = round_to_f32(item);
    }
  }
}

}  // namespace

int buffer_dimensions(PyObject* v) {
  if (!buffer_interface_available() || !PyObject_CheckBuffer(v)) return -1;
  BufferView buffer(v);
  return buffer.held() ? buffer.view().ndim : -1;
}

bool f32_buffer_value(PyObject* v, std::vector<float>& out, int* dimensions) {
  if (!buffer_interface_available() || !PyObject_CheckBuffer(v)) return false;
  BufferView buffer(v);
  if (!buffer.held()) return false;
  const Py_buffer& view = buffer.view();
  if (dimensions != nullptr) *dimensions = view.ndim;
  if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr || view.suboffsets != nullptr) {
    return false;
  }
  const char kind = native_float_kind(view.format);
  if (kind == 'f' && view.itemsize == sizeof(float)) {
    copy_items<float>(view, out);
    return true;
  }
  if (kind == 'd' && view.itemsize == sizeof(double)) {
    copy_items<double>(view, out);
    return true;
  }
  return false;
}

}  // namespace velstrand::py
