#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_edge_scans.h"
#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_point_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace edge_store_test {

using namespace velstrand::testing;

void expect_same(const EdgeRecord& got, const EdgeRecord& want, EngineSeq seq, const std::string& name) {
  EXPECT_EQ(got.id, want.id) << name;
  EXPECT_EQ(got.from_id, want.from_id) << name;
  EXPECT_EQ(got.to_id, want.to_id) << name;
  EXPECT_EQ(got.label_id, want.label_id) << name;
  EXPECT_EQ(got.created_at, want.created_at) << name;
  EXPECT_EQ(got.updated_at, want.updated_at) << name;
  EXPECT_EQ(got.weight, want.weight) << name;
  EXPECT_EQ(got.valid_from, want.valid_from) << name;
  EXPECT_EQ(got.valid_to, want.valid_to) << name;
  expect_same_props(got.props, want.props, name);
  EXPECT_EQ(got.write_seq, seq) << name;
}

// Every field of a version comes back as it was applied, through the point
// read, the triple lookup and the flush listing, whatever its properties.
TEST(EdgeStoreTest, VersionsReadBackAsApplied) {
  struct Case {
    std::string name;
    EdgeRecord record;
  };
  std::vector<Case> cases;
  cases.push_back({"bare", edge(1, 10, 11, 1)});
  EdgeRecord rich = edge(2, 10, 12, 2,
                         PropMap{{"s", PropValue::string("v")},
                                 {"u", PropValue::uint64(7)},
                                 {"i", PropValue::int64(7)},
                                 {"b", PropValue::bytes({0, 255})},
                                 {"a", PropValue::array({PropValue::int64(1), PropValue::null()})},
                                 {"m", PropValue::map(PropMap{{"in", PropValue::boolean(true)}})}});
  rich.weight = 2.5f;
  rich.valid_from = -5;
  rich.valid_to = 900;
  cases.push_back({"rich", rich});
  cases.push_back({"long string", edge(3, 11, 10, 1, props1("big", PropValue::string(std::string(3 << 20, 'x'))))});
  // Properties without a stored form (never past the WAL) are still kept.
  cases.push_back({"unencodable", edge(4, 12, 12, 3, props1("bad", PropValue::string("\xff")))});

  Memtable m;
  EngineSeq seq = 10;
  for (const Case& c : cases) apply(m, c.record, seq++);
  seq = 10;
  for (const Case& c : cases) {
    const EdgeRecord& r = c.record;
    std::optional<EdgeRecord> got = memtable_get_edge_at(m, r.id, kNewest);
    ASSERT_TRUE(got) << c.name;
    expect_same(*got, r, seq, c.name);
    std::optional<EdgeRecord> by_triple = memtable_find_edge_by_triple(m, r.from_id, r.to_id, r.label_id, kNewest);
    ASSERT_TRUE(by_triple) << c.name;
    expect_same(*by_triple, r, seq, c.name);
    ++seq;
  }
  std::vector<EdgeRecord> live = memtable_live_edges(m);
  ASSERT_EQ(live.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) expect_same(live[i], cases[i].record, 10 + i, cases[i].name);
}

// Ids below the first one stored and far above it live outside the dense
// slots; every read finds them all the same, the flush listing comes out
// ascending, and a copy of the memtable keeps its own versions apart from
// the original's while both share the bytes written before the copy.
TEST(EdgeStoreTest, IdsOutsideTheDenseSpanAndCopies) {
  const std::vector<EdgeId> ids = {1000, 5, 1001, 1000 + (EdgeId{1} << 24) + 3, 4000, 1002};
  Memtable m;
  EngineSeq seq = 1;
  for (EdgeId id : ids) apply(m, edge(id, id, id + 1, 1, props1("n", PropValue::int64(static_cast<int64_t>(id)))), seq++);
  std::vector<EdgeId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<EdgeId> listed;
  for (const EdgeRecord& r : memtable_live_edges(m)) listed.push_back(r.id);
  EXPECT_EQ(listed, sorted);
  std::vector<EdgeId> scanned = memtable_edge_ids_where(m, kNewest, [](const EdgeRecord&) { return true; }, 100);
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned, sorted);
  for (EdgeId id : ids) {
    std::optional<EdgeRecord> got = memtable_get_edge_at(m, id, kNewest);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->props.at("n").as_int(), static_cast<int64_t>(id));
  }
  EXPECT_FALSE(memtable_get_edge_at(m, 1003, kNewest));
  EXPECT_FALSE(memtable_get_edge_at(m, 999, kNewest));

  MemtableHandle copy = copy_memtable(m);
  apply(*copy, edge(5, 5, 6, 1, props1("n", PropValue::string("copy"))), seq);
  apply(m, edge(1001, 1001, 1002, 1, props1("n", PropValue::string("original"))), seq);
  apply(*copy, edge(7, 1, 2, 2), seq + 1);
  EXPECT_EQ(memtable_get_edge_at(m, 5, kNewest)->props.at("n").as_int(), 5);
  EXPECT_EQ(memtable_get_edge_at(*copy, 5, kNewest)->props.at("n").as_string(), "copy");
  EXPECT_EQ(memtable_get_edge_at(*copy, 1001, kNewest)->props.at("n").as_int(), 1001);
  EXPECT_EQ(memtable_get_edge_at(m, 1001, kNewest)->props.at("n").as_string(), "original");
  EXPECT_EQ(memtable_get_edge_at(m, 1001, seq - 1)->props.at("n").as_int(), 1001);
  EXPECT_FALSE(memtable_get_edge_at(m, 7, kNewest));
  EXPECT_TRUE(memtable_get_edge_at(*copy, 7, kNewest));
  EXPECT_FALSE(memtable_get_edge_at(*copy, 7, seq));
}

// An edge's older versions keep their own validity, weight and properties
// whether or not the version that replaced them has the validity an edge
// gets by default (from its creation on); a snapshot between two puts reads the
// older one whole, a deletion reads as one, and a put at the same sequence
// replaces the newest version only.
TEST(EdgeStoreTest, OlderVersionsKeepTheirOwnValidityAtEverySnapshot) {
  auto version = [](NodeId to, int64_t valid_from, int64_t valid_to, PropMap props, float weight = 1.0f) {
    EdgeRecord r = edge(9, 1, to, 1, std::move(props));
    r.valid_from = valid_from;
    r.valid_to = valid_to;
    r.weight = weight;
    return r;
  };
  struct Put {
    std::string name;
    EngineSeq seq;
    std::optional<EdgeRecord> record;  // none: a deletion
  };
  const std::vector<Put> puts = {
      {"from its creation", 10, version(2, 60, kValidToOpenEnded, props1("a", PropValue::int64(1)))},
      {"own validity and weight", 20, version(3, -5, 900, {}, 0.5f)},
      {"deleted", 30, std::nullopt},
      {"from zero", 40, version(4, 0, kValidToOpenEnded, props1("b", PropValue::string("x")))},
      {"from its creation again", 50, version(5, 60, kValidToOpenEnded, {})},
      {"no stored form", 60, version(6, 60, kValidToOpenEnded, props1("bad", PropValue::string("\xff")))},
  };
  Memtable m;
  for (const Put& p : puts) {
    if (p.record) {
      apply(m, *p.record, p.seq);
    } else {
      del_edge(m, 9, p.seq, 77);
    }
  }
  // The same sequence as the newest put: it replaces that version alone.
  const EdgeRecord replaced = version(7, 60, 1000, {});
  apply(m, replaced, 60);

  auto check = [&](const Memtable& mt, const std::string& where) {
    EXPECT_FALSE(memtable_get_edge_at(mt, 9, 9)) << where;
    for (size_t i = 0; i < puts.size(); ++i) {
      const bool last = i + 1 == puts.size();
      for (EngineSeq snapshot : {puts[i].seq, puts[i].seq + 5}) {
        const std::string name = where + ": " + puts[i].name + " at " + std::to_string(snapshot);
        std::optional<EdgeRecord> got = memtable_get_edge_at(mt, 9, snapshot);
        if (!puts[i].record) {
          EXPECT_FALSE(got) << name;
          std::optional<DeletionMark> mark = memtable_edge_deletion_at(mt, 9, snapshot);
          ASSERT_TRUE(mark) << name;
          EXPECT_EQ(*mark, (DeletionMark{77, puts[i].seq})) << name;
          continue;
        }
        ASSERT_TRUE(got) << name;
        EXPECT_FALSE(memtable_edge_deletion_at(mt, 9, snapshot)) << name;
        expect_same(*got, last ? replaced : *puts[i].record, puts[i].seq, name);
      }
    }
    std::vector<EdgeRecord> live = memtable_live_edges(mt);
    ASSERT_EQ(live.size(), 1u) << where;
    expect_same(live[0], replaced, 60, where + ": flush listing");
  };
  check(m, "original");
  MemtableHandle copy = copy_memtable(m);
  check(*copy, "copy");
}

}  // namespace edge_store_test
}  // namespace velstrand
