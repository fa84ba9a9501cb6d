// Declared-index postings: what one record version contributes to the
// equality, range and field-list postings of the indexes registered for its
// labels, and how one write adds and withdraws them. Everything here runs
// under the memtable's write lock (inside apply or a declaration's back-fill).
//
// Every posting is a presence flag: a withdrawal stores false at the
// withdrawing write's sequence instead of removing anything, so an index
// read at a snapshot sees the index as of that snapshot.
#pragma once

#include <span>
#include <vector>

#include "memtable/memtable_tables.h"

namespace velstrand {

struct EqPosting {
  uint64_t index_id = 0;
  uint64_t value_hash = 0;
  uint64_t record_id = 0;
  bool present = false;
};

struct RangePosting {
  uint64_t index_id = 0;
  NumericRangeSortKey key{};
  uint64_t record_id = 0;
  bool present = false;
};

struct FieldPosting {
  Bytes key;
  uint64_t index_id = 0;
  uint64_t record_id = 0;
  bool present = false;
};

// One write's postings, stored in this order: equality, range, field.
struct PostingLists {
  std::vector<EqPosting> eq;
  std::vector<RangePosting> range;
  std::vector<FieldPosting> field;
};

// The field-list key of a record under a field-list declaration. A key that
// cannot be built for a validated declaration stops the process.
Bytes node_field_index_key(LabelId label, std::span<const SecondaryIndexFieldManifest> fields,
                           const NodeRecord& node);
Bytes edge_field_index_key(LabelId label, std::span<const SecondaryIndexFieldManifest> fields,
                           const EdgeRecord& edge);

// Postings of one version under one of its labels (rules: equality and range
// per registered property, then one field posting per field-list index).
void collect_node_property_postings(const MemtableTables& t, LabelId label, NodeId id,
                                    const PropMap& props, bool present, PostingLists& out);
void collect_node_field_postings(const MemtableTables& t, LabelId label, const NodeRecord& node,
                                 bool present, PostingLists& out);
void collect_edge_property_postings(const MemtableTables& t, const EdgeRecord& edge, bool present,
                                    PostingLists& out);
void collect_edge_field_postings(const MemtableTables& t, LabelId label, const EdgeRecord& edge,
                                 bool present, PostingLists& out);

// Store one posting by the put rule, with its size delta.
void apply_eq_posting(MemtableTables& t, uint64_t index_id, uint64_t value_hash,
                      uint64_t record_id, bool present, EngineSeq seq);
void apply_range_posting(MemtableTables& t, uint64_t index_id, const NumericRangeSortKey& key,
                         uint64_t record_id, bool present, EngineSeq seq);
void apply_field_posting(MemtableTables& t, uint64_t index_id, Bytes key, uint64_t record_id,
                         bool present, EngineSeq seq);

// Stores the lists (equality, range, field), all at `seq`.
void store_postings(MemtableTables& t, PostingLists& lists, EngineSeq seq);

// Withdraws every posting of an edge version under its label, stored at once.
void remove_edge_postings(MemtableTables& t, const EdgeRecord& edge, EngineSeq seq);

// The posting step of each write kind. `old` is the newest Live version of
// the id here before the write, or null. Runs before the new version is
// stored; returns at once while no index of the record's side is declared.
void index_postings_node_upsert(MemtableTables& t, const NodeRecord* old, const NodeRecord& now,
                                EngineSeq seq);
void index_postings_node_delete(MemtableTables& t, const NodeRecord& old, EngineSeq seq);
void index_postings_edge_upsert(MemtableTables& t, const EdgeRecord* old, const EdgeRecord& now,
                                EngineSeq seq);
void index_postings_edge_delete(MemtableTables& t, const EdgeRecord& old, EngineSeq seq);

}  // namespace velstrand
