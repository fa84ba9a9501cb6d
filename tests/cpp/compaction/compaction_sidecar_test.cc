// Property sidecars of a compaction output: taken over from the inputs'
// sidecars when all of them can be used, rebuilt from the winning records
// otherwise, with the ids of every value the same either way, and the
// reasons that fail a Ready index when an input's sidecar was unusable.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "compaction_fixture.h"
#include "memtable/memtable_declared_index.h"
#include "segment/sidecar/property_sidecar_build.h"
#include "segment/sidecar/property_sidecar_cache.h"
#include "segment/sidecar/property_sidecar_components.h"

namespace velstrand {
namespace compaction_sidecar_test {

using namespace velstrand::testing;
using K = ComponentKindCode;

SecondaryIndexManifestEntry decl(uint64_t id, bool edge, SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = edge ? SecondaryIndexTarget::edge_property(7, "v") : SecondaryIndexTarget::node_property(1, "v");
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

NodeRecord node(NodeId id, std::initializer_list<LabelId> labels, std::optional<PropValue> v) {
  NodeRecord r = node_v(id, labels, fmt::format("k{}", id));
  if (v) r.props["v"] = *v;
  return r;
}

EdgeRecord edge(EdgeId id, std::optional<PropValue> v) {
  EdgeRecord e = flush_edge(id, 1, 2, 7);
  if (v) e.props["v"] = *v;
  return e;
}

struct SidecarInputs {
  Env& env = default_env();
  TempDir tmp;
  std::vector<SecondaryIndexManifestEntry> decls = {
      decl(1, false, SecondaryIndexKind::Equality), decl(2, false, SecondaryIndexKind::Range),
      decl(3, true, SecondaryIndexKind::Equality), decl(4, true, SecondaryIndexKind::Range)};
  std::vector<SegmentReaderHandle> inputs;  // newest first
  std::vector<std::string> dirs;
  uint64_t next_id = 1;
  EngineSeq seq = 1;

  // One flush; `sidecars` false leaves the declarations out of it.
  void flush(const std::vector<WalOp>& ops, bool sidecars = true) {
    const uint64_t id = next_id++;
    MemtableHandle m = empty_memtable();
    if (sidecars) {
      for (const auto& d : decls) memtable_add_index_declaration(*m, d);
    }
    for (const WalOp& op : ops) apply_op_to_memtable(*m, op, seq++);
    const std::string dir = tmp.file(fmt::format("seg_{:04}", id));
    FlushLiveMaps live = collect_flush_live_maps(*m);
    FlushSegmentInput in;
    in.build_dir = dir;
    in.segment_id = id;
    in.memtable = m.get();
    in.live = &live;
    if (sidecars) in.declarations = decls;
    auto out = write_flush_segment(env, in);
    ASSERT_TRUE(out) << out.error().to_string();
    auto info = complete_flush_segment(env, dir, id, std::move(*out));
    ASSERT_TRUE(info) << info.error().to_string();
    auto seg = open_segment(env, dir, *info, std::nullopt, decls);
    ASSERT_TRUE(seg) << seg.error().to_string();
    inputs.insert(inputs.begin(), *seg);
    dirs.push_back(dir);
  }

  // Three flushes: overwrites that move an id to another value, a value
  // that only lived in an older input, deletions, numbers of three types
  // that are equal, strings, NaN and infinities, nodes without the label.
  void history() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    flush({node(1, {1}, PropValue::string("A")), node(2, {1}, PropValue::int64(3)),
           node(3, {1}, PropValue::uint64(3)), node(4, {1, 2}, PropValue::float64(3.0)),
           node(5, {2}, PropValue::int64(3)), node(6, {1}, PropValue::float64(nan)),
           edge(20, PropValue::string("A")), edge(21, PropValue::int64(-2)), edge(22, PropValue::float64(inf))});
    flush({node(1, {1}, PropValue::string("B")), node(7, {1}, PropValue::null()), node(8, {1}, std::nullopt),
           WalDeleteNode{3, 300}, edge(20, PropValue::string("B")), edge(23, PropValue::float64(-0.0)),
           WalDeleteEdge{21, 300}});
    flush({node(2, {1}, PropValue::float64(-1.5)), node(9, {1}, PropValue::uint64(0)),
           edge(24, PropValue::int64(0)), edge(23, PropValue::string("C"))});
  }

  std::string out_dir(const std::string& name) const { return tmp.file(name); }

  Result<CompactionMergeOutput> merge(const std::string& name) {
    auto plan = build_compaction_merge_plan(inputs, {});
    if (!plan) return Err(plan.error());
    return merge_compaction_segments(env, out_dir(name), 900, inputs, std::move(*plan), std::nullopt, true, decls);
  }

  SegmentReaderHandle merged(const std::string& name, CompactionMergeOutput* result = nullptr) {
    auto out = merge(name);
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return nullptr;
    if (result != nullptr) *result = *out;
    auto seg = open_segment(env, out_dir(name), out->info, std::nullopt, decls);
    EXPECT_TRUE(seg) << seg.error().to_string();
    return seg ? *seg : nullptr;
  }

  void damage_identity(size_t newest_first, const SecondaryIndexManifestEntry& d, const std::string& reason) {
    loaded(inputs[newest_first])
        .components()
        .set_state(ComponentKind(*property_sidecar_kind(d), d.index_id), ComponentAvailability::corrupt_identity(reason));
  }
};

Bytes sidecar_payload(const SegmentReaderHandle& seg, const SecondaryIndexManifestEntry& d) {
  auto p = loaded(seg).components().open_sidecar_component(nullptr,
                                                           ComponentKind(*property_sidecar_kind(d), d.index_id));
  EXPECT_TRUE(p.has_value()) << "index " << d.index_id;
  if (!p) return {};
  auto b = p->bytes();
  return Bytes(b.begin(), b.end());
}

// value hash -> ids, without the groups left empty.
std::map<uint64_t, std::vector<uint64_t>> nonempty_groups(const Bytes& payload) {
  std::map<uint64_t, std::vector<uint64_t>> out;
  auto visited = visit_equality_sidecar(
      payload, [](uint64_t) {}, [&](uint64_t hash, uint64_t id) { out[hash].push_back(id); });
  EXPECT_TRUE(visited) << visited.error().to_string();
  return out;
}

size_t group_count(const Bytes& payload) { return payload.size() < 8 ? 0 : get_le<uint64_t>(payload.data()); }

TEST(CompactionSidecars, TakenOverSidecarsHoldTheIdsARebuildFinds) {
  SidecarInputs f;
  f.history();
  CompactionMergeOutput result;
  SegmentReaderHandle out = f.merged("out", &result);
  ASSERT_TRUE(out);
  EXPECT_TRUE(result.failed_equality_indexes.empty());
  EXPECT_TRUE(result.failed_range_indexes.empty());
  for (const auto& d : f.decls) {
    const Bytes written = sidecar_payload(out, d);
    auto rebuilt = build_property_sidecar_payload(loaded(out), d);
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    if (d.kind == SecondaryIndexKind::Range) {
      EXPECT_EQ(written, *rebuilt) << "index " << d.index_id;
    } else {
      EXPECT_EQ(nonempty_groups(written), nonempty_groups(*rebuilt)) << "index " << d.index_id;
      // The value "A" (node 1, edge 20) and node 3's 3 moved or went away:
      // the taken-over sidecar keeps their value hashes as empty groups.
      EXPECT_GT(group_count(written), group_count(*rebuilt)) << "index " << d.index_id;
    }
  }
  const Bytes node_eq = sidecar_payload(out, f.decls[0]);
  auto empty_a = find_equality_group(node_eq, prop_value_hash(PropValue::string("A")));
  ASSERT_TRUE(empty_a && *empty_a);
  EXPECT_EQ((*empty_a)->posting_count, 0u);
  // The inputs' entries were fully checked on the way and stay cached.
  for (const auto& in : f.inputs) {
    PropertySidecarCache& c = loaded(in).sidecar_cache();
    std::lock_guard lock(c.equality_mu);
    ASSERT_TRUE(c.equality.contains({1, false}));
    EXPECT_TRUE(c.equality.at({1, false}).fully_validated);
  }
}

TEST(CompactionSidecars, UnusableInputsRebuildAndReportReadyIndexes) {
  struct Case {
    const char* name;
    bool missing;       // the middle input was flushed without the declarations
    const char* reason;  // recorded damage on the middle input, when set
    SecondaryIndexState state;
    bool reported;
  };
  const Case cases[] = {
      {"missing", true, nullptr, SecondaryIndexState::Ready, false},
      {"damaged", false, "corrupt record: R", SecondaryIndexState::Ready, true},
      {"damaged_building", false, "corrupt record: R", SecondaryIndexState::Building, false},
      {"failed", false, nullptr, SecondaryIndexState::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarInputs f;
    for (auto& d : f.decls) d.state = c.state;
    f.flush({node(1, {1}, PropValue::string("A")), edge(20, PropValue::int64(1))});
    f.flush({node(2, {1}, PropValue::string("A")), edge(21, PropValue::int64(2))}, !c.missing);
    f.flush({node(1, {1}, PropValue::string("B")), edge(20, PropValue::int64(5))});
    if (c.reason != nullptr) {
      for (const auto& d : f.decls) f.damage_identity(1, d, c.reason);
    }
    CompactionMergeOutput result;
    SegmentReaderHandle out = f.merged("out", &result);
    ASSERT_TRUE(out);
    for (const auto& d : f.decls) {
      // A rebuild writes no empty group: "A" keeps node 2, nothing else.
      auto rebuilt = build_property_sidecar_payload(loaded(out), d);
      ASSERT_TRUE(rebuilt);
      EXPECT_EQ(sidecar_payload(out, d), *rebuilt) << "index " << d.index_id;
    }
    using Reports = std::vector<std::pair<uint64_t, std::string>>;
    if (c.reported) {
      EXPECT_EQ(result.failed_equality_indexes, (Reports{{1, c.reason}, {3, c.reason}}));
      EXPECT_EQ(result.failed_range_indexes, (Reports{{2, c.reason}, {4, c.reason}}));
    } else {
      EXPECT_TRUE(result.failed_equality_indexes.empty());
      EXPECT_TRUE(result.failed_range_indexes.empty());
    }
  }
}

// Writes `bytes` into the payload of an input's sidecar file.
void overwrite_payload(const std::string& dir, const SecondaryIndexManifestEntry& d, uint64_t at,
                       std::span<const uint8_t> bytes) {
  const std::string path = dir + "/" + property_sidecar_relative_path(*property_sidecar_kind(d), d.index_id);
  auto file = default_env().open_writable(path, WriteMode::Existing);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_at(kComponentHeaderLen + at, bytes));
  ASSERT_TRUE((*file)->close());
}

TEST(CompactionSidecars, DamageFoundWhileMergingFailsOnceThenTheNextAttemptRebuilds) {
  const uint8_t high[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The oldest input's node equality group gets the highest hash: the
  // first group (above the second's, so the groups are out of order) or the
  // last (every structural check passes). The payload digest, checked
  // first, tells either way.
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last group" : "first group");
    SidecarInputs f;
    f.history();
    const uint64_t groups = group_count(sidecar_payload(f.inputs.back(), f.decls[0]));
    ASSERT_GE(groups, 2u);
    overwrite_payload(f.dirs[0], f.decls[0], 8 + (last ? 20 * (groups - 1) : 0), high);
    auto first = f.merge("first");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(),
              "corrupt record: segment 1 component NodePropertyEqualityIndex { index_id: 1 } payload "
              "SHA-256 does not match its record");
    // Recorded on that input: the second attempt rebuilds, reporting why.
    CompactionMergeOutput result;
    SegmentReaderHandle out = f.merged("second", &result);
    ASSERT_TRUE(out);
    ASSERT_EQ(result.failed_equality_indexes.size(), 1u);
    EXPECT_EQ(result.failed_equality_indexes[0].first, 1u);
    EXPECT_EQ(result.failed_equality_indexes[0].second, first.error().to_string());
    EXPECT_EQ(sidecar_payload(out, f.decls[0]), *build_property_sidecar_payload(loaded(out), f.decls[0]));
  }

  // Damage in a range sidecar that its full check finds before anything is
  // merged: only a rebuild, with the reason.
  SidecarInputs g;
  g.history();
  overwrite_payload(g.dirs[0], g.decls[3], 8, high);
  CompactionMergeOutput range_result;
  SegmentReaderHandle range_out = g.merged("out", &range_result);
  ASSERT_TRUE(range_out);
  ASSERT_EQ(range_result.failed_range_indexes.size(), 1u);
  EXPECT_EQ(range_result.failed_range_indexes[0].first, 4u);
  EXPECT_NE(range_result.failed_range_indexes[0].second.find("corrupt record: "), std::string::npos);
  EXPECT_EQ(sidecar_payload(range_out, g.decls[3]), *build_property_sidecar_payload(loaded(range_out), g.decls[3]));
}

TEST(CompactionSidecars, NoInputsWriteEmptySidecars) {
  SidecarInputs f;
  auto out = merge_compaction_segments(f.env, f.out_dir("out"), 900, {}, CompactionMergePlan{}, std::nullopt, true,
                                       f.decls);
  ASSERT_TRUE(out) << out.error().to_string();
  auto seg = open_segment(f.env, f.out_dir("out"), out->info, std::nullopt, f.decls);
  ASSERT_TRUE(seg);
  for (const auto& d : f.decls) EXPECT_EQ(sidecar_payload(*seg, d), Bytes(8, 0)) << "index " << d.index_id;
}

}  // namespace compaction_sidecar_test
}  // namespace velstrand
