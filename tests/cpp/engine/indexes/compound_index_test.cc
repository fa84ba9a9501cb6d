// Compound indexes through the engine: sidecars written at flush and
// compaction and built by the worker for existing segments, the index
// becoming Ready, and lookups answering exactly what a model of the data
// and a brute-force scan answer, across memtables, several segments,
// updates, deletes, reopen and compaction; a damaged sidecar is never
// used, and fails its index (compound or single-property) with the same
// text whether a read or the background digest check meets it first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/access/finds.h"
#include "engine/indexes/compound_lookup.h"
#include "engine/indexes/index_statements.h"
#include "engine_test_helpers.h"
#include "index/compound_key.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace compound_index_test {

using testing::node_input;
using testing::TempDir;
using F = SecondaryIndexFieldManifest;
using V = CompoundFieldValue;

// With compact_after_n_flushes at 0 the tests decide when segments merge. Several rely on it:
// three flushes must leave three sidecars, and a compaction must find the separately flushed
// segments.
DbOptions options() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  return o;
}

// Field order matters: a lookup's prefix fills the fields from the left, and its bounds apply to
// the next one. So {city("a")} with bounds 3 and 6 means city a and age 3 to 6. The kind also
// decides the sidecar's file name, node_compound_eq_ or node_compound_range_.
PropertyIndexSpec city_age(SecondaryIndexKind kind = SecondaryIndexKind::Equality) {
  return PropertyIndexSpec{{F::property("city"), F::property("age")}, kind};
}

struct Row {
  std::string city;
  int64_t age = 0;
};

// What the database should hold for label P.
struct Model {
  // Ordered by id, so the expected ids gathered by walking the map come out ascending, the order
  // in which the lookups are compared. Rows of label P alone are kept here.
  std::map<NodeId, Row> live;
  // Runs on across calls of add, so a later batch makes new nodes instead of updating old ones:
  // add(60) then add(30) gives k0 to k59, then k60 to k89.
  int next_key = 0;

  // Writes to the database first and files the row under the id it returns, so an upsert of an
  // existing key replaces the old row in the model too.
  void upsert(DatabaseEngine& db, const std::string& label, std::string key, Row row) {
    NodeInput in = node_input(label, std::move(key));
    in.props.emplace("city", PropValue::string(row.city));
    in.props.emplace("age", PropValue::int64(row.age));
    NodeId id = upsert_node(db, std::move(in)).value();
    if (label == "P") live[id] = row;
  }
  void add(DatabaseEngine& db, int n) {
    for (int i = 0; i < n; ++i, ++next_key) {
      // City repeats every 3 keys and age every 10, so 30 keys in a row hold each (city, age) pair
      // once. Key 34 gives "abc"[1] = b and age 4, the same pair as key 4, so after add(60) two
      // nodes share each compound key.
      upsert(db, "P", fmt::format("k{}", next_key), {std::string(1, "abc"[next_key % 3]), next_key % 10});
      // Same values under another label: never an answer.
      if (next_key % 7 == 0) upsert(db, "Q", fmt::format("q{}", next_key), {"a", next_key % 10});
    }
  }
};

// The same question in two forms: the lookup for the index and a plain predicate for the model.
// They must be changed together, or a correct index will fail the comparison.
struct Query {
  const char* name;
  CompoundLookup lookup;
  std::function<bool(const Row&)> matches;
};

// Covers an empty prefix, a partial and a full one, closed, open and one-sided ranges, and a value
// no row has. The bounds follow the prefix as lower, lower inclusive, upper, upper inclusive. For
// city b, (4, 8) leaves ages 5, 6 and 7, which after add(60) are six nodes: k7, k16, k25, k37, k46
// and k55.
std::vector<Query> queries() {
  auto city = [](const char* c) { return V::property(PropValue::string(c)); };
  auto age = [](int64_t a) { return V::property(PropValue::int64(a)); };
  std::vector<Query> q;
  q.push_back({"all", {}, [](const Row&) { return true; }});
  q.push_back({"city a", {{city("a")}}, [](const Row& r) { return r.city == "a"; }});
  q.push_back({"city b age 4", {{city("b"), age(4)}}, [](const Row& r) { return r.city == "b" && r.age == 4; }});
  q.push_back({"city a age [3, 6]",
               {{city("a")}, age(3), true, age(6), true},
               [](const Row& r) { return r.city == "a" && r.age >= 3 && r.age <= 6; }});
  q.push_back({"city b age (4, 8)",
               {{city("b")}, age(4), false, age(8), false},
               [](const Row& r) { return r.city == "b" && r.age > 4 && r.age < 8; }});
  q.push_back({"city c age < 5", {{city("c")}, std::nullopt, true, age(5), false},
               [](const Row& r) { return r.city == "c" && r.age < 5; }});
  q.push_back({"city c age >= 7", {{city("c")}, age(7), true, std::nullopt, true},
               [](const Row& r) { return r.city == "c" && r.age >= 7; }});
  q.push_back({"city z", {{city("z")}}, [](const Row&) { return false; }});
  return q;
}

// Returns a copy of the entry published in this view. An unknown id records a test failure without
// stopping the test, and the caller goes on with a default entry.
SecondaryIndexManifestEntry declaration(const ReadView& view, uint64_t index_id) {
  for (const auto& d : view.sources->published->declarations) {
    if (d.index_id == index_id) return d;
  }
  ADD_FAILURE() << "no declaration " << index_id;
  return {};
}

// Checks every query; gives the number of segments answered by a scan.
uint64_t expect_lookups_match(DatabaseEngine& db, uint64_t index_id, const Model& model, const char* stage) {
  // One view serves the declaration, the index lookups and the scans, so all of them are answered
  // from the same state of the database.
  ReadGuard guard = begin_read(db).value();
  const SecondaryIndexManifestEntry d = declaration(guard.view(), index_id);
  uint64_t scanned = 0;
  for (const Query& q : queries()) {
    std::vector<uint64_t> want;
    for (const auto& [id, row] : model.live) {
      if (q.matches(row)) want.push_back(id);
    }
    const CompoundKeyRange range = compound_lookup_key_range(d, q.lookup).value();
    auto got = compound_index_ids(*guard.view().sources, d, range, UINT64_MAX);
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got) continue;
    EXPECT_EQ(got->ids, want) << stage << ": " << q.name;
    // The scan must agree with the model as well. If both checks fail, suspect the model or the
    // key range; if just the one above fails, suspect the index path.
    EXPECT_EQ(compound_index_scan_ids(*guard.view().sources, d, range, UINT64_MAX).value(), want)
        << stage << ": " << q.name;
    // A limit keeps the smallest ids.
    if (want.size() > 2) {
      auto two = compound_index_ids(*guard.view().sources, d, range, 2).value();
      EXPECT_EQ(two.ids, std::vector<uint64_t>(want.begin(), want.begin() + 2)) << stage << ": " << q.name;
    }
    // The maximum over the queries, not their sum: a result of 0 means that no successful lookup
    // had to scan a segment in place of its sidecar.
    scanned = std::max(scanned, got->scanned_segments);
  }
  return scanned;
}

// Polls every 5 ms until the index leaves Building. On timeout it returns Building, so the
// caller's comparison with Ready or Failed fails instead of the test hanging. An index missing
// from both lists is a test failure and is given back as Failed.
SecondaryIndexState settled_state(DatabaseEngine& db, uint64_t index_id, int limit_ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::optional<SecondaryIndexState> state;
    const auto nodes = list_node_property_indexes(db).value();
    const auto edges = list_edge_property_indexes(db).value();
    for (const auto& i : nodes) {
      if (i.index_id == index_id) state = i.state;
    }
    for (const auto& i : edges) {
      if (i.index_id == index_id) state = i.state;
    }
    if (!state) {
      ADD_FAILURE() << "index " << index_id << " is not listed";
      return SecondaryIndexState::Failed;
    }
    if (*state != SecondaryIndexState::Building || std::chrono::steady_clock::now() > until) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(CompoundIndex, LookupsMatchABruteForceScanThroughEveryStage) {
  TempDir dir;
  Model model;
  uint64_t index_id = 0;
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h);
    DatabaseEngine& db = **h;
    // Declared before there is any data, so the flush below has an index to write a sidecar for.
    // TheWorkerBuildsSidecarsForExistingSegments covers the opposite order.
    index_id = ensure_node_property_index(db, "P", city_age()).value().index_id;
    model.add(db, 60);
    ASSERT_TRUE(flush_database(db));
    EXPECT_EQ(settled_state(db, index_id), SecondaryIndexState::Ready);
    EXPECT_EQ(expect_lookups_match(db, index_id, model, "one segment"), 0u);

    // Updates that move nodes between keys, deletes, new nodes; a second
    // segment, then changes left in the memtable.
    auto it = model.live.begin();
    for (int i = 0; i < 10; ++i, ++it) {
      // A node with age 9 moves to (9 + 3) % 10 = 2 under city b. Its entry for the old key is
      // still in the first segment, and lookups must no longer return it. The upsert assigns to an
      // element already in the map, so the iterator stays valid.
      Row moved{"b", (it->second.age + 3) % 10};
      model.upsert(db, "P", fmt::format("k{}", i), moved);
    }
    for (int i = 0; i < 5; ++i) {
      // The map shrinks with each erase while the offset grows, so the victims are every second
      // node: positions 20, 22, 24, 26 and 28 of the map as it was before the loop.
      const NodeId victim = std::next(model.live.begin(), 20 + i)->first;
      ASSERT_TRUE(delete_node(db, victim));
      model.live.erase(victim);
    }
    model.add(db, 30);
    ASSERT_TRUE(flush_database(db));
    model.upsert(db, "P", "k30", {"c", 9});
    // The database delete has to come before the erase: both name the victim through rbegin(),
    // which points at another node once the model has dropped it.
    ASSERT_TRUE(delete_node(db, model.live.rbegin()->first));
    model.live.erase(model.live.rbegin()->first);
    model.add(db, 5);
    EXPECT_EQ(expect_lookups_match(db, index_id, model, "two segments and a memtable"), 0u);
    ASSERT_TRUE(close_database(db, false));
  }
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h) << h.error().to_string();
    DatabaseEngine& db = **h;
    EXPECT_EQ(settled_state(db, index_id), SecondaryIndexState::Ready);
    // The last update, delete and additions had not been flushed explicitly before the close, so
    // this also shows that they survive a reopen and still override the older segments.
    EXPECT_EQ(expect_lookups_match(db, index_id, model, "reopened"), 0u);
    ASSERT_TRUE(compact_database(db));
    EXPECT_EQ(settled_state(db, index_id), SecondaryIndexState::Ready);
    EXPECT_EQ(expect_lookups_match(db, index_id, model, "compacted"), 0u);
    {
      // The output's planner statistics describe the Ready compound index.
      ReadGuard guard = begin_read(db).value();
      const auto& segments = guard.view().sources->published->segments;
      ASSERT_EQ(segments.size(), 1u);
      const auto* loaded = std::get_if<PlannerStatsLoaded>(&segments[0]->planner_stats());
      ASSERT_NE(loaded, nullptr);
      ASSERT_EQ(loaded->record.compound_index_stats.size(), 1u);
      EXPECT_EQ(loaded->record.compound_index_stats[0].index_id, index_id);
      // One posting for each live P node: superseded versions, deleted nodes and Q nodes must not
      // be counted. With k30 still live when it was updated, that is 60 - 5 + 30 - 1 + 5 = 89.
      EXPECT_EQ(loaded->record.compound_index_stats[0].total_postings, model.live.size());
    }
    model.add(db, 10);
    ASSERT_TRUE(flush_database(db));
    // Merges the first compaction's output with a newly flushed segment, so a sidecar that
    // compaction wrote is now itself among the inputs.
    ASSERT_TRUE(compact_database(db));
    EXPECT_EQ(expect_lookups_match(db, index_id, model, "compacted twice"), 0u);
    ASSERT_TRUE(close_database(db, false));
  }
}

TEST(CompoundIndex, TheWorkerBuildsSidecarsForExistingSegments) {
  TempDir dir;
  Model model;
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h);
  DatabaseEngine& db = **h;
  for (int s = 0; s < 3; ++s) {
    model.add(db, 40);
    ASSERT_TRUE(flush_database(db));
  }
  // All three segments were flushed before the index existed, so none has a sidecar for it. The
  // index may become Ready only after each of them has got one, which the file count below
  // confirms.
  const uint64_t index_id =
      ensure_node_property_index(db, "P", city_age(SecondaryIndexKind::Range)).value().index_id;
  EXPECT_EQ(settled_state(db, index_id), SecondaryIndexState::Ready);
  EXPECT_EQ(expect_lookups_match(db, index_id, model, "built"), 0u);
  const auto files = std::filesystem::recursive_directory_iterator(dir.path() + "/segments");
  int sidecars = 0;
  for (const auto& e : files) {
    if (e.path().filename().string().rfind("node_compound_range_" + std::to_string(index_id), 0) == 0) ++sidecars;
  }
  EXPECT_EQ(sidecars, 3);
  ASSERT_TRUE(close_database(db, false));
}

// Flips one byte near the end (the postings) of every sidecar file whose
// name starts with `prefix`, or of the first one only.
int damage_sidecars(const std::string& db, const std::string& prefix, bool first_only = false) {
  int damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(db + "/segments")) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    // Opening for both input and output keeps the contents, so the file's size and all its other
    // bytes stay as they were.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = static_cast<std::streamoff>(std::filesystem::file_size(e.path())) - 60;
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    // XOR with 1 always yields a different byte, whatever was there; writing a fixed value could
    // leave the file unchanged.
    c ^= 0x01;
    // The read moved the position on by one, so without this seek the write would hit the next
    // byte. A file stream also needs a seek between reading and writing.
    f.seekp(at);
    f.write(&c, 1);
    ++damaged;
    if (first_only) break;
  }
  return damaged;
}

// One index of P whose sidecar gets damaged behind its digest, and a read
// through it that reports what it met, as the binding's reads do.
struct DamageCase {
  const char* name;
  PropertyIndexSpec spec;
  const char* file_prefix;
  std::function<std::vector<uint64_t>(DatabaseEngine&, uint64_t index_id)> read;
  std::function<bool(const Row&)> matches;
};

// The finds work on a read view and only hand back what they met. Passing the report to the engine
// is left to the caller, and without that step the index would not become Failed through the read.
template <typename Find>
std::vector<uint64_t> find_reporting(DatabaseEngine& db, Find find) {
  ReadGuard guard = begin_read(db).value();
  auto page = find(guard.view()).value();
  if (page.report) report_index_health(db, std::move(*page.report));
  return page.ids;
}

// The two compound cases call lookup_compound_index, which takes the engine itself and leaves the
// caller nothing to report. With the three nodes that are added, city b matches k1 alone, while
// the other cases expect all three nodes.
std::vector<DamageCase> damage_cases() {
  using K = SecondaryIndexKind;
  const PropertyIndexSpec age_range{{F::property("age")}, K::Range};
  const PropertyIndexSpec city{{F::property("city")}, K::Equality};
  auto compound = [](DatabaseEngine& db, uint64_t id) {
    return lookup_compound_index(db, id, {}, UINT64_MAX).value();
  };
  auto all = [](const Row&) { return true; };
  return {
      {"compound equality", city_age(), "node_compound_eq_", compound, all},
      {"compound range", city_age(K::Range), "node_compound_range_", compound, all},
      {"property equality", city, "node_prop_eq_",
       [](DatabaseEngine& db, uint64_t) {
         return find_reporting(db, [](const ReadView& v) {
           return find_nodes(v, "P", "city", PropValue::string("b"), IdPageRequest{});
         });
       },
       [](const Row& r) { return r.city == "b"; }},
      {"property range", age_range, "node_prop_range_",
       [](DatabaseEngine& db, uint64_t) {
         // In value order: sorted by id as the others come.
         std::vector<uint64_t> ids = find_reporting(db, [](const ReadView& v) {
           return find_nodes_range(v, "P", "age", ValueBound{PropValue::int64(0)}, std::nullopt, {});
         });
         std::sort(ids.begin(), ids.end());
         return ids;
       },
       all},
  };
}

// The index's last error once its read met the damage before the
// background digest check (`read_first`) or after it; the index is Failed
// either way, and every read answers from the records.
std::string damaged_sidecar_last_error(const DamageCase& c, bool read_first) {
  const std::string stage = fmt::format("{}, {} first", c.name, read_first ? "read" : "check");
  TempDir dir;
  Model model;
  uint64_t index_id = 0;
  {
    auto h = open_engine(dir.path(), options());
    EXPECT_TRUE(h);
    index_id = ensure_node_property_index(**h, "P", c.spec).value().index_id;
    // One key per node, so the tail of a compound file is postings.
    model.add(**h, 3);
    EXPECT_TRUE(flush_database(**h));
    EXPECT_EQ(settled_state(**h, index_id), SecondaryIndexState::Ready) << stage;
    EXPECT_TRUE(close_database(**h, false));
  }
  EXPECT_EQ(damage_sidecars(dir.path(), c.file_prefix), 1) << stage;
  // Set up before the open, so that the background check cannot reach the damage ahead of the
  // read. When the check is to come first, the hold is released at once.
  testing::DigestCheckHold hold;
  if (!read_first) hold.release();
  auto h = open_engine(dir.path(), options());
  EXPECT_TRUE(h) << h.error().to_string();
  DatabaseEngine& db = **h;
  std::vector<uint64_t> want;
  for (const auto& [id, row] : model.live) {
    if (c.matches(row)) want.push_back(id);
  }
  // Reports are handled in order: a request queued after them sees them
  // done.
  auto state_now = [&](const char* when) {
    EXPECT_TRUE(sync_database(db));
    const auto infos = list_node_property_indexes(db).value();
    EXPECT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].state, SecondaryIndexState::Failed) << stage << ", " << when;
    return infos[0].last_error.value_or("");
  };
  std::string first;
  if (read_first) {
    EXPECT_EQ(c.read(db, index_id), want) << stage;
    first = state_now("after the read");
    // The hold must go before the wait below, since the check being waited for cannot run while it
    // is held.
    hold.release();
    testing::wait_for_digest_check(db);
  } else {
    // The header is sound, so the open kept the index Ready; the check
    // alone fails it, before any read.
    testing::wait_for_digest_check(db);
    first = state_now("after the check");
  }
  // Later reads meet the damage the segment recorded: the same text, never
  // a sidecar still to be built.
  EXPECT_EQ(c.read(db, index_id), want) << stage;
  EXPECT_EQ(state_now("after both"), first) << stage;
  // More than one field means a compound index. This calls the lookup underneath, which returns
  // its health findings in the result: the ids are still right, the single segment was scanned,
  // and the raw error, once wrapped, equals the index's last error.
  if (c.spec.fields.size() > 1) {
    // Scanned, and the damage reported again.
    ReadGuard guard = begin_read(db).value();
    const SecondaryIndexManifestEntry d = declaration(guard.view(), index_id);
    const CompoundKeyRange range = compound_lookup_key_range(d, {}).value();
    auto got = compound_index_ids(*guard.view().sources, d, range, UINT64_MAX).value();
    EXPECT_EQ(got.ids, want) << stage;
    EXPECT_EQ(got.scanned_segments, 1u) << stage;
    EXPECT_EQ(got.health.size(), 1u) << stage;
    if (!got.health.empty() && got.health[0].error) {
      EXPECT_EQ(compound_index_unavailable_message(got.health[0].error->to_string()), first) << stage;
    }
  }
  // An index id that was never declared is an error, not an empty answer.
  EXPECT_FALSE(lookup_compound_index(db, 999, {}, 1));
  EXPECT_TRUE(close_database(db, false));
  return first;
}

TEST(CompoundIndex, ADamagedSidecarFailsItsIndexWhicheverFindsItFirst) {
  // Each run uses a new directory with one index and one flush, which is why the expected text can
  // name segment 1 and index 1. Comparing the texts of both runs shows that the order of discovery
  // leaves no trace in the error.
  for (const DamageCase& c : damage_cases()) {
    const std::string read_first = damaged_sidecar_last_error(c, true);
    EXPECT_NE(read_first.find("corrupt record: segment 1 component "), std::string::npos) << read_first;
    EXPECT_NE(read_first.find(" { index_id: 1 } payload SHA-256 does not match its record"), std::string::npos)
        << read_first;
    EXPECT_EQ(read_first.starts_with("compound secondary index unavailable: "), c.spec.fields.size() > 1)
        << read_first;
    EXPECT_EQ(damaged_sidecar_last_error(c, false), read_first) << c.name;
  }
}

TEST(CompoundIndex, CompactionRebuildsOverADamagedInputAndReportsIt) {
  TempDir dir;
  Model model;
  uint64_t index_id = 0;
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h);
    index_id = ensure_node_property_index(**h, "P", city_age()).value().index_id;
    for (int s = 0; s < 2; ++s) {
      model.add(**h, 30);
      ASSERT_TRUE(flush_database(**h));
    }
    EXPECT_EQ(settled_state(**h, index_id), SecondaryIndexState::Ready);
    ASSERT_TRUE(close_database(**h, false));
  }
  // Damages one of the two sidecars, so the compaction gets one sound input and one damaged input.
  ASSERT_EQ(damage_sidecars(dir.path(), "node_compound_", true), 1);
  // The compaction, not the background digest check, meets the damage.
  testing::DigestCheckHold hold;
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h) << h.error().to_string();
  DatabaseEngine& db = **h;
  ASSERT_TRUE(compact_database(db));
  hold.release();
  // The output's sidecar was rebuilt from the records: the lookups use it.
  EXPECT_EQ(expect_lookups_match(db, index_id, model, "compacted over damage"), 0u);
  const auto infos = list_node_property_indexes(db).value();
  ASSERT_EQ(infos.size(), 1u);
  // The state records that damage was met, so the index is Failed even though the lookups just
  // above needed no scan.
  EXPECT_EQ(infos[0].state, SecondaryIndexState::Failed);
  ASSERT_TRUE(infos[0].last_error);
  EXPECT_EQ(infos[0].last_error->rfind("compound secondary index unavailable: ", 0), 0u) << *infos[0].last_error;
  // Searching from position 1 skips the prefix at the start, so a second hit would mean that the
  // message had been wrapped twice.
  EXPECT_EQ(infos[0].last_error->find("compound secondary index unavailable:", 1), std::string::npos);
  // The text a read or the digest check gives for the same damage.
  EXPECT_NE(infos[0].last_error->find("payload SHA-256 does not match its record"), std::string::npos)
      << *infos[0].last_error;
  ASSERT_TRUE(close_database(db, false));
}

// The first field is edge metadata, the target node, and the second a property, so one key mixes
// both sources.
TEST(CompoundIndex, EdgeIndexesOverPropertiesAndMetadata) {
  TempDir dir;
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h);
  DatabaseEngine& db = **h;
  std::vector<NodeId> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(upsert_node(db, node_input("N", fmt::format("n{}", i))).value());
  const PropertyIndexSpec spec{{F::edge_metadata(EdgeMetadataField::To), F::property("w")},
                               SecondaryIndexKind::Range};
  const uint64_t index_id = ensure_edge_property_index(db, "E", spec).value().index_id;
  std::map<EdgeId, std::pair<NodeId, int64_t>> live;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // The target is (1 - i) mod 6, so i = 0, 1, 2 go to nodes 1, 0, 5, and no edge points back
      // to its own source.
      EdgeInput e{nodes[i % 6], nodes[(i * 5 + 1) % 6], "E", {}, 1.0f, std::nullopt, std::nullopt};
      e.props.emplace("w", PropValue::int64(i % 9));
      const EdgeId id = upsert_edge(db, std::move(e)).value();
      // Endpoints repeat every 6 edges and again in the second add. Filing by the returned id
      // keeps the model right whether an upsert makes a new edge or updates an earlier one.
      live[id] = {nodes[(i * 5 + 1) % 6], i % 9};
    }
  };
  auto check = [&](const char* stage) {
    ReadGuard guard = begin_read(db).value();
    const SecondaryIndexManifestEntry d = declaration(guard.view(), index_id);
    for (NodeId to : nodes) {
      // Asks for w in [2, 6), that is 2 to 5. For nodes[1] one add(20) makes the edges i = 0, 6,
      // 12 and 18 with w = 0, 6, 3 and 0, so only i = 12 matches.
      CompoundLookup q{{V::uint64(to)}, V::property(PropValue::int64(2)), true, V::property(PropValue::int64(6)), false};
      std::vector<uint64_t> want;
      for (const auto& [id, v] : live) {
        if (v.first == to && v.second >= 2 && v.second < 6) want.push_back(id);
      }
      const CompoundKeyRange range = compound_lookup_key_range(d, q).value();
      auto got = compound_index_ids(*guard.view().sources, d, range, UINT64_MAX).value();
      EXPECT_EQ(got.ids, want) << stage << " to " << to;
      EXPECT_EQ(got.scanned_segments, 0u) << stage;
    }
  };
  add(20);
  ASSERT_TRUE(flush_database(db));
  // Left unflushed on purpose: the first check has to combine a segment's sidecar with edges still
  // in the memtable, and still scan no segment.
  add(20);
  check("memtable and segment");
  ASSERT_TRUE(flush_database(db));
  ASSERT_TRUE(compact_database(db));
  check("compacted");
  ASSERT_TRUE(close_database(db, false));
}

TEST(CompoundIndex, BadLookupsAreRefused) {
  // The key range is worked out from the declaration and the lookup alone, so a hand-made entry is
  // enough and no database is opened.
  SecondaryIndexManifestEntry d;
  d.index_id = 3;
  d.target = SecondaryIndexTarget::node_field_index(1, {F::property("city"), F::property("age")});
  auto text = [&](const CompoundLookup& q) { return compound_lookup_key_range(d, q).error().message(); };
  const V s = V::property(PropValue::string("x"));
  EXPECT_EQ(text({{s, s, s}}),
            "compound secondary index unavailable: tuple prefix value count 3 exceeds field count 2");
  EXPECT_EQ(text({{}, s}), "compound secondary index unavailable: a range bound must be a finite number");
  // NaN has the right type but no place in an order, so it is refused with the same text as the
  // string bound above.
  EXPECT_EQ(text({{s}, V::property(PropValue::float64(std::nan("")))}),
            "compound secondary index unavailable: a range bound must be a finite number");
  SecondaryIndexManifestEntry single;
  // A single-property target has no tuple of fields to build a compound key from, so even an empty
  // lookup is refused.
  single.target = SecondaryIndexTarget::node_property(1, "city");
  EXPECT_FALSE(compound_lookup_key_range(single, {}));
}

}  // namespace compound_index_test
}  // namespace velstrand
