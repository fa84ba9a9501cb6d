// The runtime's memtable generations.
#include "engine/runtime/memtable_set.h"

#include <algorithm>

#include "memtable/memtable_declared_index.h"

namespace velstrand {

// Each generation moves one way: start_active sets the active one, add_frozen puts a frozen one at
// the front, and retire_flushed finds it by epoch and moves it to the retired ones. Because new
// entries go to the front, the reverse walks meet the oldest first. Active bytes are computed on
// each call but the frozen total is cached, so changing frozen postings in place calls for a
// recount.
uint64_t generation_bytes(const MemtableHandle& memtable, const DegreeCache& degrees) {
  return memtable_approx_bytes(*memtable) + degrees.owned_bytes();
}

uint64_t generation_bytes(const ImmutableMemtable& frozen) {
  return generation_bytes(frozen.memtable, frozen.degree_deltas);
}

uint64_t frozen_generation_bytes(const std::vector<ImmutableMemtable>& frozen) {
  uint64_t total = 0;
  for (const ImmutableMemtable& f : frozen) total += generation_bytes(f);
  return total;
}

uint64_t MemtableSet::active_bytes() const {
  return active_ ? generation_bytes(active_, active_degrees_) : 0;
}

bool MemtableSet::any_poisoned() const {
  if (active_ && active_->poisoned()) return true;
  for (const ImmutableMemtable& m : frozen_) {
    if (m.memtable->poisoned()) return true;
  }
  return false;
}

bool MemtableSet::any_in_flight() const {
  for (const ImmutableMemtable& m : frozen_) {
    if (m.in_flight) return true;
  }
  return false;
}

bool MemtableSet::any_waiting() const {
  for (const ImmutableMemtable& m : frozen_) {
    if (!m.in_flight) return true;
  }
  return false;
}

const ImmutableMemtable* MemtableSet::oldest_waiting() const {
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    if (!it->in_flight) return &*it;
  }
  return nullptr;
}

void MemtableSet::start_active(MemtableHandle memtable, DegreeCache degrees) {
  active_ = std::move(memtable);
  active_degrees_ = std::move(degrees);
}

void MemtableSet::add_frozen(ImmutableMemtable frozen) {
  frozen_.insert(frozen_.begin(), std::move(frozen));
  recount_frozen_bytes();
  // The backlog gets the size of the whole list, so a generation in flight still counts until
  // retire_flushed takes it out.
  backlog_->set_waiting(frozen_.size());
}

void MemtableSet::mark_oldest_waiting_in_flight() {
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    if (!it->in_flight) {
      it->in_flight = true;
      return;
    }
  }
}

// Generations that were in flight count as waiting again, so oldest_waiting can return them for
// another flush.
void MemtableSet::clear_in_flight() {
  for (ImmutableMemtable& m : frozen_) m.in_flight = false;
}

void MemtableSet::retire_flushed(uint64_t epoch_id) {
  for (auto it = frozen_.begin(); it != frozen_.end(); ++it) {
    if (it->epoch_id != epoch_id) continue;
    // Moved out before the erase, so the memtable outlives its list entry. The erase invalidates
    // the iterator, hence the return; an epoch not in the list changes nothing.
    retired_.push_back(std::move(*it));
    frozen_.erase(it);
    recount_frozen_bytes();
    backlog_->set_waiting(frozen_.size());
    return;
  }
}

void MemtableSet::add_orphaned_in_flight(uint64_t epoch_id) {
  frozen_.push_back(ImmutableMemtable{empty_memtable(), {}, epoch_id, epoch_id, true});
  backlog_->set_waiting(frozen_.size());
}

void MemtableSet::ask_for_spare(uint64_t active_bytes, uint64_t threshold) {
  // Halving a threshold of 0 or 1 gives 0, so the separate zero test is what keeps the division
  // below from a zero divisor.
  if (active_bytes < threshold / 2 || active_bytes == 0 || !spare_.idle()) return;
  // At most twice what the memtable holds now: it is past half the way.
  const double grown = std::min(2.0, static_cast<double>(threshold) / static_cast<double>(active_bytes));
  // With a threshold of 60 and 40 active bytes the factor is 1.5, so 1001 keys become 1501: the
  // cast drops the fraction.
  auto scaled = [grown](size_t n) { return static_cast<size_t>(static_cast<double>(n) * grown); };
  MemtableShape shape = memtable_shape(*active_);
  for (MemtableShape::LabelRoom& l : shape.labels) {
    l.keys = scaled(l.keys);
    l.members = scaled(l.members);
    l.times = scaled(l.times);
  }
  spare_.make_ahead(std::move(shape));
}

void MemtableSet::add_index_declaration(const SecondaryIndexManifestEntry& decl) {
  // start_active must have run first, since the active handle is dereferenced here.
  memtable_add_index_declaration(*active_, decl);
  for (const ImmutableMemtable& f : frozen_) memtable_add_index_declaration(*f.memtable, decl);
  recount_frozen_bytes();
}

void MemtableSet::remove_index_declaration(uint64_t index_id) {
  memtable_remove_index_declaration(*active_, index_id);
  for (const ImmutableMemtable& f : frozen_) memtable_remove_index_declaration(*f.memtable, index_id);
  recount_frozen_bytes();
}

}  // namespace velstrand
