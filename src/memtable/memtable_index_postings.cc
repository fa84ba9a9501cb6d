#include "memtable/memtable_index_postings.h"

namespace velstrand {

// No index declarations can be registered yet, so no write has postings.
void index_postings_node_upsert(MemtableTables&, const NodeRecord*, const NodeRecord&, EngineSeq) {}
void index_postings_node_delete(MemtableTables&, const NodeRecord&, EngineSeq) {}
void index_postings_edge_upsert(MemtableTables&, const EdgeRecord*, const EdgeRecord&, EngineSeq) {}
void index_postings_edge_delete(MemtableTables&, const EdgeRecord&, EngineSeq) {}

}  // namespace velstrand
