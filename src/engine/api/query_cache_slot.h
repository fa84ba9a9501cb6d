// QueryCacheSlot: what an open engine keeps for the layers above it (the
// query layer's prepared requests, query/plan/prepared_requests.h, and the
// GQL front end's lowered statements, gql/session/gql_statement_cache.h)
// without knowing their types. The engine only owns them: a layer makes its
// own on first use under a read, and close drops both once the reads have
// left.
#pragma once

#include <atomic>
#include <memory>

namespace velstrand {

class QueryCacheSlot {
 public:
  virtual ~QueryCacheSlot() = default;
};

using QueryCacheSlotCell = std::atomic<std::shared_ptr<QueryCacheSlot>>;

// The cache in `cell`, which only ever holds a `Cache`; null when none was
// made yet.
template <typename Cache>
std::shared_ptr<Cache> loaded_cache_slot(const QueryCacheSlotCell& cell) {
  return std::static_pointer_cast<Cache>(cell.load(std::memory_order_acquire));
}

// The cache in `cell`, made if there is none; of two calls that race, both
// get the one that was stored first.
template <typename Cache>
std::shared_ptr<Cache> ensured_cache_slot(QueryCacheSlotCell& cell) {
  std::shared_ptr<QueryCacheSlot> current = cell.load(std::memory_order_acquire);
  while (!current) {
    std::shared_ptr<QueryCacheSlot> made = std::make_shared<Cache>();
    if (cell.compare_exchange_weak(current, made, std::memory_order_acq_rel)) return std::static_pointer_cast<Cache>(made);
  }
  return std::static_pointer_cast<Cache>(current);
}

}  // namespace velstrand
