// PublishedState: what the next ReadView exposes of frozen memtables,
// segments and index data, the generation it was built at, and the count of
// declarations the index statements took out of the memtables in place.
// Coordinator only (runtime mutex held, or open and close with no
// coordinator); readers get the sources through their views, and read the
// count through the shared copy each view carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/runtime/id_counters.h"
#include "util/non_copyable.h"

namespace velstrand {

struct PublishedReadSources;

class PublishedState : NonCopyable {
 public:
  // Absent until first built at open.
  const std::shared_ptr<const PublishedReadSources>& sources() const { return sources_; }
  // The generation the next rebuild is built at (the last one stays once
  // they are used up).
  uint64_t next_generation() const {
    return generation_ == UINT64_MAX ? UINT64_MAX : generation_ + 1;
  }
  // The rebuild of publication mode 3: `sources`, built at `generation`,
  // replace the published ones.
  void publish(std::shared_ptr<const PublishedReadSources> sources, uint64_t generation) {
    sources_ = std::move(sources);
    generation_ = generation;
  }

  // The shared count every view carries with the value it was built at
  // (memtable_postings_intact).
  const SharedCounter& declaration_removals() const { return declaration_removals_; }
  // Raised by an index statement before it takes a declaration out of the
  // memtables in place (a drop, the reset of a failed index).
  void note_declaration_removal() { declaration_removals_->fetch_add(1); }

 private:
  std::shared_ptr<const PublishedReadSources> sources_;
  uint64_t generation_ = 0;
  SharedCounter declaration_removals_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace velstrand
