#include "convert/interned_keys.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace velstrand::py {

namespace {

// The keys are a few hundred literals read and written over and over (once
// per element of a batch, once per result dict). Each becomes an interned
// str once and stays for the life of the process, so a lookup meets the
// caller's own interned keys by identity and an insertion reuses the cached
// hash. A key is found by the address of its text, which is the same
// literal on every call from one place, and confirmed by the text, so any
// key text is found correctly. Slots are probed from the address's own one
// onwards, so two keys one call uses side by side do not take one slot
// from each other on every call; only a run of full slots makes a new key
// take over the first of them. Only touched under the interpreter lock.
struct KeySlot {
  const char* at = nullptr;  // the text's address when the slot was filled
  std::string text;
  PyObject* key = nullptr;  // strong; released only when another key takes the slot
};
constexpr size_t kKeySlots = 1024;
constexpr size_t kKeyProbes = 8;
std::array<KeySlot, kKeySlots> g_key_slots;

}  // namespace

// A new reference: a key comparison run by a lookup may reach this table
// again and take the slot over.
PyResult<PyRef> key_object(const char* key) {
  const auto at = reinterpret_cast<uintptr_t>(key);
  const size_t home = static_cast<size_t>((uint64_t{at} * 0x9E3779B97F4A7C15ull) >> 54) % kKeySlots;
  KeySlot* free_slot = nullptr;
  for (size_t i = 0; i < kKeyProbes; ++i) {
    KeySlot& slot = g_key_slots[(home + i) % kKeySlots];
    if (slot.key == nullptr) {
      free_slot = &slot;
      break;
    }
    if (slot.at == key && std::strcmp(slot.text.c_str(), key) == 0) return PyRef::borrow(slot.key);
  }
  KeySlot& slot = free_slot != nullptr ? *free_slot : g_key_slots[home];
  PyObject* made = PyUnicode_InternFromString(key);
  if (made == nullptr) return fail_pending();
  Py_XDECREF(slot.key);
  slot.key = made;
  slot.at = key;
  slot.text.assign(key);
  return PyRef::borrow(made);
}

}  // namespace velstrand::py
