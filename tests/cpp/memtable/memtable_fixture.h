// Record builders and small helpers for the memtable tests.
#pragma once

#include <initializer_list>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/labels.h"
#include "core/records.h"
#include "core/value_keys.h"
#include "memtable/memtable.h"
#include "core/wal_op.h"

namespace velstrand::testing {

// No sequence can be larger, so a read at this snapshot sees the latest state of each record.
inline constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();

// `got` holds exactly `want`'s properties, each equal and of the same type.
inline void expect_same_props(const PropMap& got, const PropMap& want, const std::string& name) {
  // A failed ASSERT leaves this helper but not the calling test. Equal sizes plus every wanted key
  // found rule out extra keys.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << name << " " << k;
    EXPECT_TRUE(prop_values_equal(it->second, v)) << name << " " << k;
    // Checked apart from equality, so a value that compares equal under another type still fails.
    EXPECT_EQ(it->second.tag(), v.tag()) << name << " " << k;
  }
}

inline NodeLabelSet labels_of(std::initializer_list<LabelId> ids) {
  // Labels keep the order given, with no sorting or removal of duplicates, and the list has to fit
  // the capacity of `ids`.
  NodeLabelSet set;
  for (LabelId id : ids) set.ids[set.len++] = id;
  return set;
}

// created_at is fixed at 50, while updated_at is a parameter because the timestamp tests look
// nodes up by it.
inline NodeRecord node(NodeId id, std::initializer_list<LabelId> labels, std::string key,
                       int64_t updated_at = 100, PropMap props = {}) {
  NodeRecord r;
  r.id = id;
  r.labels = labels_of(labels);
  r.key = std::move(key);
  r.created_at = 50;
  r.updated_at = updated_at;
  r.props = std::move(props);
  return r;
}

inline EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label, PropMap props = {}) {
  EdgeRecord r;
  r.id = id;
  r.from_id = from;
  r.to_id = to;
  r.label_id = label;
  r.created_at = 60;
  r.updated_at = 100;
  r.props = std::move(props);
  return r;
}

// Takes the op by value so that node records, edge records and deletes all convert to it at the
// call. The caller picks the sequence; nothing here makes it rise.
inline void apply(Memtable& m, WalOp op, EngineSeq seq) { apply_op_to_memtable(m, op, seq); }
// `seq` places the delete among the other writes, while `at` is just stored in the op.
inline void del_node(Memtable& m, NodeId id, EngineSeq seq, int64_t at = 1000) {
  apply(m, WalDeleteNode{id, at}, seq);
}
inline void del_edge(Memtable& m, EdgeId id, EngineSeq seq, int64_t at = 1000) {
  apply(m, WalDeleteEdge{id, at}, seq);
}

}  // namespace velstrand::testing

#include "index/secondary_index.h"

namespace velstrand::testing {

// Builds the entry alone, with the remaining fields at their defaults. It takes effect once handed
// to memtable_add_index_declaration or add_index_declaration_to_memtables.
inline SecondaryIndexManifestEntry declaration(uint64_t id, SecondaryIndexTarget target,
                                               SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry e;
  e.index_id = id;
  e.target = std::move(target);
  e.kind = kind;
  return e;
}

inline SecondaryIndexManifestEntry node_eq(uint64_t id, LabelId label, std::string key) {
  return declaration(id, SecondaryIndexTarget::node_property(label, std::move(key)),
                     SecondaryIndexKind::Equality);
}
inline SecondaryIndexManifestEntry node_range(uint64_t id, LabelId label, std::string key) {
  return declaration(id, SecondaryIndexTarget::node_property(label, std::move(key)),
                     SecondaryIndexKind::Range);
}
inline SecondaryIndexManifestEntry edge_eq(uint64_t id, LabelId label, std::string key) {
  return declaration(id, SecondaryIndexTarget::edge_property(label, std::move(key)),
                     SecondaryIndexKind::Equality);
}
inline SecondaryIndexManifestEntry edge_range(uint64_t id, LabelId label, std::string key) {
  return declaration(id, SecondaryIndexTarget::edge_property(label, std::move(key)),
                     SecondaryIndexKind::Range);
}

inline PropMap props1(const std::string& key, PropValue v) {
  PropMap p;
  p.emplace(key, std::move(v));
  return p;
}

}  // namespace velstrand::testing
