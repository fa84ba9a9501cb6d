/*
 * Checks that adding index declarations to a memtable and removing them keeps its registries,
 * postings and byte count in step. Adding a declaration indexes the newest live records already
 * held, later writes maintain the postings, and removal must give back the bytes and leave no id
 * behind. Probes over encoded compound keys, read at a chosen snapshot, show which records an
 * index selects. Sizes are compared with hand-computed sums, so a change in the memtable's size
 * accounting breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "index/compound_key.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_declared_reads.h"
#include "memtable/memtable_index_postings.h"
#include "memtable/memtable_property_reads.h"
#include "memtable/memtable_tables.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_declared_index_test {

using namespace velstrand::testing;
using Field = SecondaryIndexFieldManifest;

PropValue I(int64_t v) { return PropValue::int64(v); }

SecondaryIndexManifestEntry node_fields(uint64_t id, LabelId label, std::vector<Field> fields,
                                        SecondaryIndexKind kind = SecondaryIndexKind::Equality) {
  return declaration(id, SecondaryIndexTarget::node_field_index(label, std::move(fields)), kind);
}

SecondaryIndexManifestEntry edge_fields(uint64_t id, LabelId label, std::vector<Field> fields) {
  return declaration(id, SecondaryIndexTarget::edge_field_index(label, std::move(fields)),
                     SecondaryIndexKind::Equality);
}

// The key a node field-list index on `fields` of `label` gives `values`.
Bytes key_of(LabelId label, const std::vector<Field>& fields, std::vector<CompoundFieldValue> values) {
  // Giving fewer values than fields yields a prefix that sorts before the full keys extending it,
  // which the probes below rely on. The result is dereferenced at once, so the values must be
  // encodable for the fields.
  CompoundDeclarationContext ctx{false, label, fields};
  return *encode_compound_index_tuple(ctx, values);
}

// Every id of the index, over all keys.
std::vector<uint64_t> all_ids(const Memtable& m, uint64_t index, EngineSeq s) {
  // With no start, the probe covers the keys below its end, so this lists the whole index as long
  // as encoded keys sort below that one-byte end. Ids come out in key order, not id order.
  return memtable_declared_range_ids(m, index, DeclaredRangeProbe{Bytes(1, 0xff), std::nullopt, false}, s);
}

// True when nothing of the index id is left in the memtable.
bool no_trace(const Memtable& m, uint64_t index) {
  MemtableReadLock t(m);
  auto listed = [&](const PropertyIndexRegistry& r) {
    for (const auto& [label, by_key] : r) {
      for (const auto& [key, ids] : by_key) {
        if (std::find(ids.begin(), ids.end(), index) != ids.end()) return true;
      }
    }
    return false;
  };
  auto listed_field = [&](const FieldIndexRegistry& r) {
    for (const auto& [label, ids] : r) {
      if (std::find(ids.begin(), ids.end(), index) != ids.end()) return true;
    }
    return false;
  };
  // An id can linger in three places: the declarations, the registries that map labels to ids, and
  // the posting stores. A byte count alone would not tell which of them kept it.
  return !t->declared_indexes.contains(index) && !listed(t->node_eq_index_ids) &&
         !listed(t->node_range_index_ids) && !listed(t->edge_eq_index_ids) &&
         !listed(t->edge_range_index_ids) && !listed_field(t->node_field_index_ids) &&
         !listed_field(t->edge_field_index_ids) && !t->eq_postings.contains(index) &&
         !t->range_postings.contains(index) && !t->field_postings.contains(index);
}

TEST(DeclaredIndexTest, DeclarationAndRegistrySizes) {
  Memtable m;
  auto decl = node_eq(1, 1, "age");
  decl.last_error = "boom";
  memtable_add_index_declaration(m, decl);
  // 96 + key 3 + error 4, then the (label, key) entry: 3 + 48 + 8.
  EXPECT_EQ(memtable_charged_bytes(m), 103u + 59);
  memtable_add_index_declaration(m, decl);  // already held
  EXPECT_EQ(memtable_charged_bytes(m), 162u);
  memtable_add_index_declaration(m, node_range(2, 1, "age"));  // another registry
  EXPECT_EQ(memtable_charged_bytes(m), 162u + 99 + 59);
  // The (label, key) entry exists already, so the second id adds 8 bytes to its list instead of
  // another 59: 320 + 99 + 8 = 427.
  memtable_add_index_declaration(m, node_eq(3, 1, "age"));  // second id on the key
  EXPECT_EQ(memtable_charged_bytes(m), 320u + 99 + 8);

  // Id 3 still uses the same entry, so removal gives back the declaration and one list slot: 427 -
  // 103 - 8 = 316.
  memtable_remove_index_declaration(m, 1);
  EXPECT_EQ(memtable_charged_bytes(m), 427u - 103 - 8);
  memtable_remove_index_declaration(m, 1);  // not held: nothing
  memtable_remove_index_declaration(m, 42);
  EXPECT_EQ(memtable_charged_bytes(m), 316u);
  memtable_remove_index_declaration(m, 3);
  memtable_remove_index_declaration(m, 2);
  EXPECT_EQ(memtable_charged_bytes(m), 0u);
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(no_trace(m, id)) << id;
}

TEST(DeclaredIndexTest, FieldRegistrySizes) {
  Memtable m;
  // Declarations: 96 + 16 (metadata) and 96 + 1 ("p") + 16.
  memtable_add_index_declaration(m, node_fields(1, 1, {Field::node_metadata(NodeMetadataField::Key)}));
  EXPECT_EQ(memtable_charged_bytes(m), 112u + 56);
  memtable_add_index_declaration(
      m, node_fields(2, 1, {Field::property("p"), Field::node_metadata(NodeMetadataField::Id)}));
  EXPECT_EQ(memtable_charged_bytes(m), 168u + 113 + 8);
  {
    MemtableReadLock t(m);
    EXPECT_EQ(t->node_field_index_ids.at(1), (IndexIdList{1, 2}));
  }
  // Leaves 169 bytes: 113 for declaration 2 plus the 56-byte entry that now lists it alone. The
  // next removal takes both.
  memtable_remove_index_declaration(m, 1);
  EXPECT_EQ(memtable_charged_bytes(m), 289u - 112 - 8);
  memtable_remove_index_declaration(m, 2);
  EXPECT_EQ(memtable_charged_bytes(m), 0u);
  EXPECT_TRUE(no_trace(m, 1) && no_trace(m, 2));
}

TEST(DeclaredIndexTest, FieldPostingStore) {
  Memtable m;
  memtable_add_index_declaration(m, node_fields(1, 1, {Field::property("p")}));
  const uint64_t base = memtable_charged_bytes(m);
  MemtableWriteLock t(m);
  apply_field_posting(*t, 1, Bytes(12, 7), 5, true, 10);
  EXPECT_EQ(t->approx_bytes - base, 36u);
  // A withdrawal at a later sequence is kept beside the first posting and costs 16 more bytes,
  // since snapshots 10 to 19 must still find the id.
  apply_field_posting(*t, 1, Bytes(12, 7), 5, false, 20);
  EXPECT_EQ(t->approx_bytes - base, 52u);
  // Same key, id and sequence as the withdrawal, so its entry is overwritten and the size stays at
  // 52.
  apply_field_posting(*t, 1, Bytes(12, 7), 5, true, 20);
  EXPECT_EQ(t->approx_bytes - base, 52u);
}

TEST(DeclaredIndexTest, BackFillUsesNewestLiveVersions) {
  Memtable m;
  apply(m, node(1, {1}, "a", 100, props1("age", I(30))), 5);
  apply(m, node(1, {1}, "a", 100, props1("age", I(30))), 8);  // newest version at 8
  apply(m, node(2, {1}, "b"), 6);                             // lacks the property
  apply(m, node(3, {1}, "c", 100, props1("age", I(30))), 7);
  del_node(m, 3, 9);                                          // newest is Deleted
  apply(m, node(4, {2}, "d", 100, props1("age", I(30))), 10);  // other label
  const uint64_t before = memtable_charged_bytes(m);
  // Of the four nodes just one qualifies: node 2 has no age, node 3 is deleted and node 4 has
  // another label. Node 1 gets a single posting, stamped 8, although two of its versions hold 30.
  memtable_add_index_declaration(m, node_eq(1, 1, "age"));
  // Declaration 99, registry 59, one posting 16.
  EXPECT_EQ(memtable_charged_bytes(m) - before, 99u + 59 + 16);
  EXPECT_EQ(memtable_property_equality_ids(m, 1, "age", I(30), kNewest), std::vector<NodeId>{1});
  EXPECT_EQ(memtable_property_equality_ids(m, 1, "age", I(30), 8), std::vector<NodeId>{1});
  // Only the newest version is stamped: older snapshots find nothing here.
  EXPECT_TRUE(memtable_property_equality_ids(m, 1, "age", I(30), 7).empty());
  memtable_remove_index_declaration(m, 1);
  EXPECT_EQ(memtable_charged_bytes(m), before);
}

TEST(DeclaredIndexTest, RangeBackFillTakesFiniteNumbersOnly) {
  Memtable m;
  // The first three values have a range key, negative zero included. The string, NaN and infinity
  // have none and are passed over without failing the back-fill.
  const std::vector<PropValue> values = {I(7), PropValue::float64(7.5), PropValue::float64(-0.0),
                                         PropValue::string("7"), PropValue::float64(NAN),
                                         PropValue::float64(INFINITY)};
  for (size_t i = 0; i < values.size(); ++i) {
    apply(m, node(i + 1, {1}, std::to_string(i), 100, props1("v", values[i])), i + 1);
  }
  memtable_add_index_declaration(m, node_range(1, 1, "v"));
  EXPECT_EQ(memtable_property_range_count(m, 1, std::nullopt, std::nullopt, std::nullopt, kNewest), 3u);
}

TEST(DeclaredIndexTest, FieldListBackFill) {
  Memtable m;
  apply(m, node(1, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}, "a"), 1);  // label 9 among ten
  apply(m, node(2, {9}, "b", 100, props1("p", I(1))), 2);
  apply(m, node(3, {8}, "c"), 3);
  apply(m, edge(10, 1, 2, 4), 4);
  apply(m, edge(11, 1, 2, 5), 5);
  memtable_add_index_declaration(m, node_fields(1, 9, {Field::property("p"), Field::property("q")}));
  memtable_add_index_declaration(m, edge_fields(2, 4, {Field::edge_metadata(EdgeMetadataField::To)}));
  // Nodes lacking every property of the list are indexed too.
  EXPECT_EQ(all_ids(m, 1, kNewest), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(all_ids(m, 2, kNewest), (std::vector<uint64_t>{10}));
  EXPECT_EQ(memtable_declared_range_count(m, 2, DeclaredRangeProbe{Bytes(1, 0xff), std::nullopt, false}, kNewest), 1u);
}

// Postings written after a declaration follow every write.
TEST(DeclaredIndexTest, WritesMaintainFieldPostings) {
  Memtable m;
  const std::vector<Field> fields = {Field::property("age")};
  memtable_add_index_declaration(m, node_fields(1, 1, fields));
  apply(m, node(5, {1}, "k", 100, props1("age", I(1))), 10);
  apply(m, node(5, {1}, "k", 100, props1("age", I(2))), 20);
  const Bytes k1 = key_of(1, fields, {CompoundFieldValue::property(I(1))});
  const Bytes k2 = key_of(1, fields, {CompoundFieldValue::property(I(2))});
  // An equality probe is half-open, from its start up to but excluding its end. Here the key for 2
  // closes the range that holds the key for 1.
  DeclaredEqualityProbe at1{k1, key_of(1, fields, {CompoundFieldValue::property(I(2))})};
  struct Case {
    EngineSeq snapshot;
    uint64_t under_k1;
    uint64_t under_k2;
  };
  // The update at sequence 20 withdraws the id from k1 and adds it under k2 together: snapshot 19
  // counts 1 and 0, snapshot 20 counts 0 and 1. Once written, the node must not show up under both
  // keys or neither.
  for (const Case& c : std::vector<Case>{{9, 0, 0}, {10, 1, 0}, {19, 1, 0}, {20, 0, 1}, {kNewest, 0, 1}}) {
    EXPECT_EQ(memtable_declared_equality_count(m, 1, at1, c.snapshot), c.under_k1) << c.snapshot;
    // Appending a zero byte gives the smallest byte string above k2, so the range from k2 to it
    // holds k2 and nothing else.
    Bytes after_k2 = k2;
    after_k2.push_back(0);
    EXPECT_EQ(memtable_declared_equality_count(m, 1, DeclaredEqualityProbe{k2, after_k2}, c.snapshot),
              c.under_k2)
        << c.snapshot;
  }
  del_node(m, 5, 30);
  EXPECT_TRUE(all_ids(m, 1, 30).empty());
  // An index id not declared here.
  EXPECT_TRUE(all_ids(m, 77, kNewest).empty());
}

// Keys: (a, b) pairs over ids 1..5; (1, 1) id 4, (1, 1) id 2, (1, 2) id 1,
// (2, 1) id 3, (3, 1) id 5.
class DeclaredReadsTest : public ::testing::Test {
 protected:
  // The declaration comes first, so the rows reach the index through ordinary writes instead of
  // the back-fill. Id 4 is written before id 2 under the same key, so the ascending ids in the
  // results do not come from write order.
  void SetUp() override {
    memtable_add_index_declaration(m, node_fields(1, 1, fields, SecondaryIndexKind::Range));
    const std::vector<std::tuple<NodeId, int64_t, int64_t>> rows = {
        {4, 1, 1}, {2, 1, 1}, {1, 1, 2}, {3, 2, 1}, {5, 3, 1}};
    EngineSeq seq = 0;
    for (const auto& [id, a, b] : rows) {
      PropMap p{{"a", I(a)}, {"b", I(b)}};
      apply(m, node(id, {1}, std::to_string(id), 100, p), ++seq);
    }
  }
  // A key for a alone is a prefix of each key with that a, so the range from key(1) to key(2)
  // spans (1, 1) and (1, 2).
  Bytes key(int64_t a) { return key_of(1, fields, {CompoundFieldValue::property(I(a))}); }
  Bytes key(int64_t a, int64_t b) {
    return key_of(1, fields, {CompoundFieldValue::property(I(a)), CompoundFieldValue::property(I(b))});
  }
  const std::vector<Field> fields = {Field::property("a"), Field::property("b")};
  Memtable m;
};

TEST_F(DeclaredReadsTest, Probes) {
  struct Case {
    const char* name;
    std::optional<DeclaredEqualityProbe> eq;
    std::optional<DeclaredRangeProbe> range;
    std::vector<uint64_t> expected;
  };
  // Equality probes list start then end, but range probes list the end, then an optional start,
  // then whether that start is exclusive. The end is excluded in both. An exclusive start also
  // skips the keys it is a prefix of: after key(1), ids 2, 4 and 1 drop out and 3 and 5 remain.
  const std::vector<Case> cases = {
      {"prefix a = 1: key order, then ids ascending", DeclaredEqualityProbe{key(1), key(2)}, std::nullopt, {2, 4, 1}},
      {"exact key: every id of it", DeclaredEqualityProbe{key(1, 1), key(1, 2)}, std::nullopt, {2, 4}},
      {"a key equal to the end is not selected", DeclaredEqualityProbe{key(1, 2), key(2, 1)}, std::nullopt, {1}},
      {"start above end", DeclaredEqualityProbe{key(3), key(1)}, std::nullopt, {}},
      {"no start, end at the smallest key", std::nullopt, DeclaredRangeProbe{key(1, 1), std::nullopt, false}, {}},
      {"no start, end at a = 2", std::nullopt, DeclaredRangeProbe{key(2), std::nullopt, false}, {2, 4, 1}},
      {"inclusive start", std::nullopt, DeclaredRangeProbe{key(3), key(1, 2), false}, {1, 3}},
      {"exclusive start skips keys extending it", std::nullopt, DeclaredRangeProbe{key(9), key(1), true}, {3, 5}},
      {"exclusive full key", std::nullopt, DeclaredRangeProbe{key(9), key(2, 1), true}, {5}},
  };
  for (const Case& c : cases) {
    if (c.eq) {
      EXPECT_EQ(memtable_declared_equality_ids(m, 1, *c.eq, kNewest), c.expected) << c.name;
      EXPECT_EQ(memtable_declared_equality_count(m, 1, *c.eq, kNewest), c.expected.size()) << c.name;
    } else {
      EXPECT_EQ(memtable_declared_range_ids(m, 1, *c.range, kNewest), c.expected) << c.name;
      EXPECT_EQ(memtable_declared_range_count(m, 1, *c.range, kNewest), c.expected.size()) << c.name;
    }
  }
  // Not held here, or held without postings.
  DeclaredEqualityProbe any{key(1), key(9)};
  // Index 99 is unknown, index 2 covers label 7, which no row has, and snapshot 0 precedes the
  // first write. All three give empty results, not errors.
  EXPECT_TRUE(memtable_declared_equality_ids(m, 99, any, kNewest).empty());
  memtable_add_index_declaration(m, node_fields(2, 7, fields));
  EXPECT_EQ(memtable_declared_equality_count(m, 2, any, kNewest), 0u);
  EXPECT_TRUE(memtable_declared_equality_ids(m, 1, any, 0).empty());
}

// A declaration added, written through, read at two snapshots and removed
// leaves the memtable as if it had never been declared.
TEST(DeclaredIndexLifecycleTest, AddWriteReadRemove) {
  Memtable m;
  Memtable twin;  // same writes, never declared
  // Each op goes into both memtables at the same sequence, so a size difference at the end must
  // come from the indexes.
  auto both = [&](WalOp op, EngineSeq seq) {
    apply(m, op, seq);
    apply(twin, op, seq);
  };
  both(node(1, {1}, "a", 100, props1("age", I(30))), 1);
  both(edge(10, 1, 1, 2, props1("w", I(4))), 2);
  const uint64_t before = memtable_charged_bytes(m);
  memtable_add_index_declaration(m, node_eq(1, 1, "age"));
  memtable_add_index_declaration(m, node_range(2, 1, "age"));
  memtable_add_index_declaration(m, node_fields(3, 1, {Field::property("age"), Field::node_metadata(NodeMetadataField::Key)}));
  memtable_add_index_declaration(m, edge_eq(4, 2, "w"));
  EXPECT_GT(memtable_charged_bytes(m), before);

  // Node 1 leaves 30 for 31 at sequence 3 and node 2 takes 30 at 4. Age 30 thus finds node 1 at
  // snapshot 2 and node 2 at the newest, while the range index counts 1 at snapshot 3 and 2 at 4.
  both(node(1, {1}, "a", 100, props1("age", I(31))), 3);
  both(node(2, {1}, "b", 100, props1("age", I(30))), 4);
  both(edge(10, 1, 1, 2, props1("w", I(5))), 5);
  EXPECT_EQ(memtable_property_equality_ids(m, 1, "age", I(30), 2), std::vector<NodeId>{1});
  EXPECT_EQ(memtable_property_equality_ids(m, 1, "age", I(30), kNewest), std::vector<NodeId>{2});
  EXPECT_EQ(memtable_property_range_count(m, 2, std::nullopt, std::nullopt, std::nullopt, 3), 1u);
  EXPECT_EQ(memtable_property_range_count(m, 2, std::nullopt, std::nullopt, std::nullopt, 4), 2u);
  EXPECT_EQ(all_ids(m, 3, 2), std::vector<uint64_t>{1});
  EXPECT_EQ(all_ids(m, 3, kNewest), (std::vector<uint64_t>{2, 1}));  // key order: age 30 first
  EXPECT_EQ(memtable_property_value_count(m, 4, "w", I(4), 2), 1u);
  EXPECT_EQ(memtable_property_value_count(m, 4, "w", I(4), 5), 0u);

  // The frozen memtables never got the declarations, so removal has to pass over ids they do not
  // hold. The returned total covers the frozen memtables and leaves out the active one.
  std::vector<MemtableHandle> frozen = {empty_memtable(), empty_memtable()};
  apply(*frozen[0], node(9, {1}, "z", 100, props1("age", I(1))), 1);
  for (uint64_t id : {1, 2, 3, 4}) {
    uint64_t total = remove_index_from_memtables(m, frozen, id);
    EXPECT_EQ(total, memtable_approx_bytes(*frozen[0]) + memtable_approx_bytes(*frozen[1]));
    EXPECT_TRUE(no_trace(m, id));
  }
  EXPECT_EQ(memtable_charged_bytes(m), memtable_charged_bytes(twin));
  EXPECT_TRUE(memtable_property_equality_ids(m, 1, "age", I(30), kNewest).empty());
}

TEST(DeclaredIndexLifecycleTest, AddToAllMemtables) {
  MemtableHandle active = empty_memtable();
  std::vector<MemtableHandle> frozen = {empty_memtable()};
  apply(*frozen[0], node(9, {1}, "z", 100, props1("age", I(1))), 1);
  // The total is compared with the frozen size read after the call, so it must include the new
  // declaration and the back-filled posting for node 9. The active memtable is still empty and
  // indexes node 8 through a later write.
  uint64_t total = add_index_declaration_to_memtables(*active, frozen, node_eq(1, 1, "age"));
  EXPECT_EQ(total, memtable_approx_bytes(*frozen[0]));
  EXPECT_EQ(memtable_property_equality_ids(*frozen[0], 1, "age", I(1), kNewest), std::vector<NodeId>{9});
  apply(*active, node(8, {1}, "y", 100, props1("age", I(1))), 2);
  EXPECT_EQ(memtable_property_equality_ids(*active, 1, "age", I(1), kNewest), std::vector<NodeId>{8});
}

TEST(DeclaredIndexDeathTest, FieldRegistryWithoutDeclarationStops) {
  Memtable m;
  {
    // Plants a registry id with no declaration behind it. The inner block releases the write lock
    // before the write below runs.
    MemtableWriteLock t(m);
    t->node_field_index_ids[1].push_back(5);
  }
  // The write runs in a child process, and the check passes only if that process dies with this
  // text on its error output.
  EXPECT_DEATH(apply(m, node(1, {1}, "a"), 1), "node field-index lookup points at a declaration");
}

}  // namespace memtable_declared_index_test
}  // namespace velstrand
