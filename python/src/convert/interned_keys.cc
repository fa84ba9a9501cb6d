#include "convert/interned_keys.h"

#include <link.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velstrand::py {

namespace {

// The keys are a few hundred literals read and written over and over (once
// per element of a batch, once per result dict). Each becomes an interned
// str once and stays for the life of the process, so a lookup meets the
// caller's own interned keys by identity and an insertion reuses the cached
// hash. A key is found by the address of its text, which is the same
// literal on every call from one place, and confirmed by the text, so any
// key text is found correctly; a text in this module's read-only image (a
// literal) cannot change at its address, so for those the address alone
// confirms it. Slots are probed from the address's own one onwards, so two
// keys one call uses side by side do not take one slot from each other on
// every call; only a run of full slots makes a new key take over the first
// of them. Only touched under the interpreter lock.
// The texts sit apart from the slots, which a lookup of a literal alone
// reads, so that the slots of one call's keys share fewer cache lines.
struct KeySlot {
  const char* at = nullptr;  // the text's address when the slot was filled
  PyObject* key = nullptr;   // strong; released only when another key takes the slot
  bool literal = false;      // `at` lies in this module's read-only image
};
constexpr size_t kKeySlots = 1024;
constexpr size_t kKeyProbes = 8;
std::array<KeySlot, kKeySlots> g_key_slots;
std::array<std::string, kKeySlots> g_key_texts;  // the text of each filled slot

// The address ranges of the loaded segments of this module that are never
// writable, found once; empty when they cannot be told, so every text is
// then confirmed by comparison.
using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;

int collect_read_only_segments(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* ranges = static_cast<Ranges*>(data);
  const auto self = reinterpret_cast<uintptr_t>(&collect_read_only_segments);
  Ranges found;
  bool ours = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t hi = lo + ph.p_memsz;
    if (self >= lo && self < hi) ours = true;
    if ((ph.p_flags & PF_W) == 0) found.emplace_back(lo, hi);
  }
  if (!ours) return 0;
  *ranges = std::move(found);
  return 1;
}

const Ranges& read_only_image() {
  static const Ranges ranges = [] {
    Ranges r;
    dl_iterate_phdr(&collect_read_only_segments, &r);
    return r;
  }();
  return ranges;
}

bool in_read_only_image(const char* text) {
  const auto at = reinterpret_cast<uintptr_t>(text);
  for (const auto& [lo, hi] : read_only_image()) {
    if (at >= lo && at < hi) return true;
  }
  return false;
}

}  // namespace

// A new reference: a key comparison run by a lookup may reach this table
// again and take the slot over.
PyResult<PyRef> key_object(const char* key) {
  const auto at = reinterpret_cast<uintptr_t>(key);
  const size_t home = static_cast<size_t>((uint64_t{at} * 0x9E3779B97F4A7C15ull) >> 54) % kKeySlots;
  size_t free_slot = kKeySlots;
  for (size_t i = 0; i < kKeyProbes; ++i) {
    const size_t at_slot = (home + i) % kKeySlots;
    const KeySlot& slot = g_key_slots[at_slot];
    if (slot.key == nullptr) {
      free_slot = at_slot;
      break;
    }
    if (slot.at == key && (slot.literal || std::strcmp(g_key_texts[at_slot].c_str(), key) == 0)) {
      return PyRef::borrow(slot.key);
    }
  }
  const size_t taken = free_slot != kKeySlots ? free_slot : home;
  KeySlot& slot = g_key_slots[taken];
  PyObject* made = PyUnicode_InternFromString(key);
  if (made == nullptr) return fail_pending();
  Py_XDECREF(slot.key);
  slot.key = made;
  slot.at = key;
  slot.literal = in_read_only_image(key);
  g_key_texts[taken].assign(key);
  return PyRef::borrow(made);
}

}  // namespace velstrand::py
