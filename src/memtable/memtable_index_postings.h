// Declared-index postings of one write, computed and stored inside apply
// under the memtable's write lock. Each routine compares the write with the
// newest version of the id in this memtable only, and returns at once while
// the memtable holds no declared index of the record's side.
#pragma once

#include "memtable/memtable_tables.h"

namespace velstrand {

// `old` is the newest Live version before the write, or null. Runs before
// the new version is stored.
void index_postings_node_upsert(MemtableTables& t, const NodeRecord* old, const NodeRecord& now,
                                EngineSeq seq);
void index_postings_node_delete(MemtableTables& t, const NodeRecord& old, EngineSeq seq);
void index_postings_edge_upsert(MemtableTables& t, const EdgeRecord* old, const EdgeRecord& now,
                                EngineSeq seq);
void index_postings_edge_delete(MemtableTables& t, const EdgeRecord& old, EngineSeq seq);

}  // namespace velstrand
