/*
 * Tests setting, removing and resolving prune policies, and what a policy does to reads. The first
 * two tests call the handlers directly on a WriteRuntime and count renames in its
 * FaultInjectionEnv to tell whether a request wrote the manifest. Label resolution is checked as a
 * plain lookup against a map. The last test goes through an open engine, where a policy changes
 * whether a node counts as hidden but not whether it can be found.
 */
#include <gtest/gtest.h>

#include "engine/prune/prune_policy.h"
#include "engine/prune/read_prune.h"
#include "util/fault_env.h"
#include "write_fixture.h"

namespace velstrand {
namespace prune_policy_test {

using testing::node_in;
using testing::WriteRuntime;

HandlerOutcome run(WriteRuntime& w, const req::SetPrunePolicy& request) {
  return run_set_prune_policy(w.rt(), request);
}
HandlerOutcome run(WriteRuntime& w, const req::RemovePrunePolicy& request) {
  return run_remove_prune_policy(w.rt(), request);
}

// The request holds a shared pointer to a const policy, so the argument is taken by value and
// moved in; a caller's own copy, such as `light`, stays usable for later comparisons.
req::SetPrunePolicy set_policy(std::string name, PrunePolicy p) {
  return req::SetPrunePolicy{std::move(name), std::make_shared<const PrunePolicy>(std::move(p))};
}

TEST(PrunePolicy, SetAndRemoveWriteTheManifestOnlyOnChange) {
  FaultInjectionEnv env;
  WriteRuntime w(testing::immediate_options(), env);
  const PrunePolicy light{std::nullopt, 0.0f, "Fresh"};

  // Counted in renames: each manifest publication renames a fixed number
  // of times.
  const uint64_t start = env.calls(FsOp::Rename);
  HandlerOutcome set = run(w, set_policy("light", light));
  ASSERT_TRUE(set.reply) << set.reply.error().to_string();
  EXPECT_EQ(set.mode, PublishMode::RebuildSources);
  const uint64_t per_write = env.calls(FsOp::Rename) - start;
  // Also guards the division in `writes`. The first set is the unit: if it took 2 renames, 4
  // renames since `start` read as 2 writes.
  ASSERT_GT(per_write, 0u);
  auto writes = [&] { return (env.calls(FsOp::Rename) - start) / per_write; };
  // The policy's new label got a token, which the written manifest holds.
  ASSERT_TRUE(w.node_label("Fresh"));
  // Ensuring the label again must return the token the policy registered, not a second one.
  EXPECT_EQ(w.ok<reply::LabelIdReply>(req::EnsureNodeLabel{"Fresh"}).id, *w.node_label("Fresh"));
  EXPECT_EQ(w.manifest().node_label_tokens.at("Fresh"), *w.node_label("Fresh"));
  EXPECT_EQ(w.manifest().prune_policies.at("light"), light);

  HandlerOutcome again = run(w, set_policy("light", light));
  ASSERT_TRUE(again.reply);
  EXPECT_EQ(again.mode, PublishMode::RemovalsOnly);
  // Still 1, so neither the repeated ensure nor the identical policy published a manifest.
  EXPECT_EQ(writes(), 1u);

  HandlerOutcome changed = run(w, set_policy("light", PrunePolicy{1000, std::nullopt, std::nullopt}));
  ASSERT_TRUE(changed.reply);
  EXPECT_EQ(writes(), 2u);

  // Removing an unknown name succeeds with false and writes nothing.
  HandlerOutcome absent = run(w, req::RemovePrunePolicy{"nope"});
  EXPECT_FALSE(std::get<reply::Bool>(*absent.reply).value);
  EXPECT_EQ(absent.mode, PublishMode::RemovalsOnly);
  EXPECT_EQ(writes(), 2u);
  HandlerOutcome removed = run(w, req::RemovePrunePolicy{"light"});
  EXPECT_TRUE(std::get<reply::Bool>(*removed.reply).value);
  EXPECT_EQ(removed.mode, PublishMode::RebuildSources);
  EXPECT_TRUE(w.manifest().prune_policies.empty());

  // The removal survives a reopen, and the label stays registered though the policy that
  // introduced it is gone.
  w.reopen();
  EXPECT_TRUE(w.manifest().prune_policies.empty());
  EXPECT_TRUE(w.node_label("Fresh"));
}

TEST(PrunePolicy, FailuresLeaveThePoliciesAlone) {
  FaultInjectionEnv env;
  WriteRuntime w(testing::immediate_options(), env);
  HandlerOutcome invalid = run(w, set_policy("p", PrunePolicy{0, std::nullopt, std::nullopt}));
  ASSERT_FALSE(invalid.reply);
  EXPECT_EQ(invalid.reply.error().to_string(), "invalid operation: max_age_ms must be positive");
  // Zero is refused as an age but accepted for the second limit.
  EXPECT_EQ(validate_prune_policy(PrunePolicy{std::nullopt, 0.0f, std::nullopt}), Result<void>{});

  // Fails the very next rename, so publishing the manifest fails; neither the policy nor its new
  // label may remain in memory.
  env.fail_at(FsOp::Rename, 0);
  HandlerOutcome failed = run(w, set_policy("p", PrunePolicy{std::nullopt, 1.0f, "Other"}));
  ASSERT_FALSE(failed.reply);
  EXPECT_TRUE(w.manifest().prune_policies.empty());
  EXPECT_FALSE(w.node_label("Other"));
}

TEST(PrunePolicy, LabelResolution) {
  std::map<std::string, LabelId, std::less<>> labels = {{"A", 7}};
  auto resolved = resolve_prune_policy_label(PrunePolicy{5, 1.0f, "A"}, labels);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (ResolvedPrunePolicy{5, 1.0f, 7}));
  auto missing = resolve_prune_policy_label(PrunePolicy{5, std::nullopt, "B"}, labels);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineErrorKind::ManifestError);
  EXPECT_EQ(missing.error().message(), "prune policy references missing node label 'B'");
}

TEST(PrunePolicy, HiddenNodesKeepTheirIdentity) {
  testing::TempDir dir;
  auto h = open_engine(dir.path(), testing::immediate_options());
  ASSERT_TRUE(h);
  DatabaseEngine& db = **h;
  auto id = upsert_node(db, node_in({"A"}, "k", 0.25f));
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_prune_policy(db, "light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  {
    // The block drops this read guard before the next write; the later block takes a new one to
    // see the sources as they are after the removal.
    auto guard = begin_read(db);
    ASSERT_TRUE(guard);
    const SourceList& s = *guard->view().sources;
    auto node = lookup_node_in_sources(s, s.snapshot_seq, *id);
    // The outer check is for a read error, the inner one for a missing node. The lookup itself
    // returns the node even while the policy hides it.
    ASSERT_TRUE(node && *node);
    EXPECT_TRUE(node_hidden_by_prune(s, **node));
  }
  // Hidden, not deleted: the key still finds it.
  auto again = upsert_node(db, node_in({"A"}, "k", 0.25f));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(remove_prune_policy(db, "light"), Result<bool>(true));
  {
    auto guard = begin_read(db);
    ASSERT_TRUE(guard);
    const SourceList& s = *guard->view().sources;
    auto node = lookup_node_in_sources(s, s.snapshot_seq, *id);
    ASSERT_TRUE(node && *node);
    EXPECT_FALSE(node_hidden_by_prune(s, **node));
  }
  ASSERT_TRUE(close_database(db, false));
}

}  // namespace prune_policy_test
}  // namespace velstrand
