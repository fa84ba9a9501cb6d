// QueryCacheSlot: what an open engine keeps for the query layer above it
// (query/plan/prepared_requests.h) without knowing its type. The engine
// only owns it: the query layer makes it on first use under a read, and
// close drops it once the reads have left.
#pragma once

namespace velstrand {

class QueryCacheSlot {
 public:
  virtual ~QueryCacheSlot() = default;
};

}  // namespace velstrand
