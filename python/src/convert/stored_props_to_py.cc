// Node properties to Python from their stored bytes, and the shared texts that
// the node views' keys and label names are made of.
#include "convert/stored_props_to_py.h"

#include <array>
#include <string>

#include "convert/native_to_py.h"
#include "convert/prop_to_py.h"
#include "core/plain_props.h"
#include "engine/api/stored_props.h"

namespace velstrand::py {

namespace {

constexpr size_t kSharedTextSlots = 512;
constexpr size_t kSharedTextMaxLen = 32;

struct SharedTextSlot {
  std::string text;
  PyObject* str = nullptr;  // owned; never released (lives as long as the module)
};

// Guarded by the interpreter lock.
std::array<SharedTextSlot, kSharedTextSlots> g_shared_texts;

// The keys of the last plain maps converted, by their place in the map:
// the rows of one label mostly share their keys, so a key equal to the one
// at its place last time takes that str without hashing its bytes. Guarded
// by the interpreter lock; the strs are owned and live as long as the
// module.
struct KeyAtPlace {
  std::string text;
  PyObject* str = nullptr;
};
constexpr size_t kKeyPlaces = 16;
std::array<KeyAtPlace, kKeyPlaces> g_keys_at;

// `a == b`, compared inline: property keys are a few bytes long, shorter
// than a library call's set-up.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The str of the key at `place` (below kKeyPlaces) in a plain map, borrowed
// from the table, which holds it until the key at that place changes.
PyResult<PyObject*> key_at_place(size_t place, std::string_view key) {
  KeyAtPlace& k = g_keys_at[place];
  if (k.str != nullptr && same_key(k.text, key)) return k.str;
  PyRef made = PY_TRY(shared_text(key));
  Py_XDECREF(k.str);
  k.str = made.release();
  k.text.assign(key);
  return k.str;
}

size_t slot_of(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h ^ (h >> 29)) % kSharedTextSlots;
}

// Out of line: inlined into the walk's visitor, GCC 12 at -O1 took the move
// of this message for a copy of a string's inline buffer (-Warray-bounds).
[[gnu::noinline]] PyFail unknown_tag_failure() {
  return PyFail::make(ExcKind::SystemError, "unknown property value tag");
}

PyResult<PyRef> plain_value_to_py(const PlainPropValue& v) {
  switch (v.tag) {
    case PropTag::Null: return py_none();
    case PropTag::Bool: return py_bool(v.b);
    case PropTag::Int: return to_py(v.i);
    case PropTag::UInt: return to_py(v.u);
    case PropTag::Float: return to_py(v.f);
    case PropTag::String: return to_py(v.s);
    default: return fail(unknown_tag_failure());
  }
}

}  // namespace

PyResult<PyRef> shared_text(std::string_view text) {
  if (text.size() > kSharedTextMaxLen) return to_py(text);
  SharedTextSlot& slot = g_shared_texts[slot_of(text)];
  if (slot.str != nullptr && slot.text == text) return PyRef::borrow(slot.str);
  PyRef made = PY_TRY(to_py(text));
  Py_XDECREF(slot.str);
  slot.str = made.get();
  Py_INCREF(slot.str);
  slot.text.assign(text);
  return made;
}

PyResult<PyRef> stored_props_to_py_dict(uint64_t node, std::span<const uint8_t> bytes) {
  PyRef dict = PY_TRY(checked(PyDict_New()));
  bool failed = false;
  size_t place = 0;
  const bool plain = walk_plain_props(bytes, [&](std::string_view key, const PlainPropValue& v) {
    // A key past the table's places, held for this entry.
    PyRef held;
    PyObject* k = nullptr;
    if (place < kKeyPlaces) {
      auto borrowed = key_at_place(place, key);
      if (!borrowed) return !(failed = true);
      k = *borrowed;
    } else {
      auto made = shared_text(key);
      if (!made) return !(failed = true);
      held = std::move(*made);
      k = held.get();
    }
    ++place;
    auto value = plain_value_to_py(v);
    if (!value) return !(failed = true);
    if (PyDict_SetItem(dict.get(), k, value->get()) != 0) return !(failed = true);
    return true;
  });
  if (failed) return fail_pending();
  if (plain) return dict;
  auto decoded = decode_stored_node_props(node, bytes);
  if (!decoded) return fail(raise_engine_error(decoded.error()));
  return props_to_py_dict(*decoded);
}

}  // namespace velstrand::py
