// Seeded mutations of a database's WAL and manifest, each followed by an
// open. The open must either fail with an error or show the state after a
// prefix of the acknowledged writes: never a state no prefix had, never a
// write lost when the damage lies after it, and never all of them lost to a
// damaged manifest. A failed open changes no file; a successful one must
// reopen to the same state. Closes are forced, so the writes stay in the
// WAL rather than being flushed into a segment.
//
// About 100 mutations by default (a few seconds, most of it fsync); VELSTRAND_MUTATION_ITERS
// asks for more and VELSTRAND_MUTATION_SEED repeats a run. The seed is
// printed on every run and named in every failure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>

#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "engine/write/write_path.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace open_mutation_test {

using testing::TempDir;

DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  return o;
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Key -> value of property "v"; the state a reader sees.
using State = std::map<std::string, int64_t>;

NodeInput node(const std::string& key, int64_t v) {
  NodeInput in;
  in.labels = {"L"};
  in.key = key;
  in.props["v"] = PropValue::int64(v);
  return in;
}

// The acknowledged history of the base database: the state after each
// write (states[0] is empty) and the WAL length once each write returned.
struct History {
  std::vector<State> states;
  std::vector<uint64_t> wal_end;  // wal_end[i]: after write i + 1
  std::vector<std::string> keys;
  std::map<std::string, std::string> files;
};

// Singles, updates of earlier keys and atomic batches, so that frames of
// every shape (label ensure, upsert, batch markers) are in the log.
History build(const std::string& dir, uint64_t seed, int writes) {
  History h;
  std::mt19937_64 rng(seed);
  auto engine = open_engine(dir, immediate());
  EXPECT_TRUE(engine) << engine.error().to_string();
  if (!engine) return h;
  State state;
  h.states.push_back(state);
  for (int i = 1; i <= writes; ++i) {
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 1 && !h.keys.empty()) {
      const std::string& key = h.keys[rng() % h.keys.size()];
      EXPECT_TRUE(upsert_node(**engine, node(key, i)));
      state[key] = i;
    } else if (kind == 2) {
      std::vector<NodeInput> batch;
      for (int j = 0; j < 3; ++j) {
        h.keys.push_back(fmt::format("k{}", h.keys.size()));
        batch.push_back(node(h.keys.back(), i));
        state[h.keys.back()] = i;
      }
      EXPECT_TRUE(batch_upsert_nodes(**engine, std::move(batch)));
    } else {
      h.keys.push_back(fmt::format("k{}", h.keys.size()));
      EXPECT_TRUE(upsert_node(**engine, node(h.keys.back(), i)));
      state[h.keys.back()] = i;
    }
    h.states.push_back(state);
    h.wal_end.push_back(default_env().stat(join_path(dir, "wal_0.wal"))->size);
  }
  EXPECT_TRUE(close_database(**engine, true));
  const std::vector<DirEntry> entries = default_env().list_dir(dir).value();
  for (const DirEntry& e : entries) {
    if (!e.is_dir) h.files[e.name] = testing::read_file(join_path(dir, e.name));
  }
  return h;
}

struct Mutation {
  std::string file;
  std::string description;
  uint64_t first_changed = 0;  // offset of the first byte that differs
};

// Replaces one JSON number of a manifest by a nearby or extreme value: the
// text stays valid JSON and only a value moves, which is what bit flips
// rarely manage.
Mutation change_number(std::mt19937_64& rng, const std::string& file, std::string& bytes) {
  std::vector<std::pair<size_t, size_t>> numbers;  // (offset, length)
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] < '0' || bytes[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') ++j;
    numbers.emplace_back(i, j - i);
    i = j;
  }
  if (numbers.empty()) return Mutation{file, "no number to change", bytes.size()};
  const auto [at, length] = numbers[rng() % numbers.size()];
  const uint64_t old = std::strtoull(bytes.substr(at, length).c_str(), nullptr, 10);
  const uint64_t choices[] = {0, 1, old + 1, old == 0 ? 2 : old - 1, old * 10 + 1, UINT64_MAX};
  const std::string value = std::to_string(choices[rng() % std::size(choices)]);
  bytes.replace(at, length, value);
  return Mutation{file, fmt::format("number at {} set to {}", at, value), at};
}

// Changes `bytes` in one of several ways and says how.
Mutation mutate(std::mt19937_64& rng, const std::string& file, std::string& bytes) {
  const bool manifest = file == "manifest.current";
  if (manifest && rng() % 2 == 0) return change_number(rng, file, bytes);
  Mutation m{file, "", 0};
  const uint64_t size = bytes.size();
  const uint64_t at = size == 0 ? 0 : rng() % size;
  const uint64_t span = 1 + rng() % 16;
  switch (rng() % 5) {
    case 0:
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
      m.description = fmt::format("bit flip at {}", at);
      break;
    case 1:
      for (uint64_t i = at; i < std::min(size, at + span); ++i) bytes[i] = static_cast<char>(rng());
      m.description = fmt::format("{} random bytes at {}", span, at);
      break;
    case 2:
      for (uint64_t i = at; i < std::min(size, at + span); ++i) bytes[i] = 0;
      m.description = fmt::format("{} zero bytes at {}", span, at);
      break;
    case 3:
      bytes.resize(at);
      m.description = fmt::format("cut to {} bytes", at);
      break;
    default:
      for (uint64_t i = 0; i < span; ++i) bytes.push_back(static_cast<char>(rng()));
      m.description = fmt::format("{} random bytes appended", span);
      m.first_changed = size;
      return m;
  }
  m.first_changed = at;
  return m;
}

// The state an open of `dir` shows, or its error.
Result<State> read_state(const std::string& dir, const std::vector<std::string>& keys) {
  std::string warnings;
  ::testing::internal::CaptureStderr();
  auto engine = open_engine(dir, immediate());
  warnings = ::testing::internal::GetCapturedStderr();
  if (!engine) return Err(engine.error());
  State state;
  {
    auto guard = begin_read(**engine);
    if (!guard) return Err(guard.error());
    for (const std::string& key : keys) {
      auto n = get_node_by_key(guard->view(), "L", key);
      if (!n) return Err(n.error());
      if (!*n) continue;
      auto v = (*n)->props.find("v");
      state[key] = v == (*n)->props.end() || v->second.tag() != PropTag::Int ? -1 : v->second.as_int();
    }
  }
  VS_TRY(close_database(**engine, true));
  return state;
}

TEST(OpenMutation, OpenFailsOrShowsAPrefixOfTheAcknowledgedWrites) {
  const uint64_t seed = env_number("VELSTRAND_MUTATION_SEED", std::random_device{}());
  const uint64_t iterations = env_number("VELSTRAND_MUTATION_ITERS", 100);
  std::printf("open mutation test: seed %llu, %llu iterations\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(iterations));
  RecordProperty("seed", std::to_string(seed));

  TempDir base;
  constexpr int kWrites = 40;
  const History h = build(base.path(), seed, kWrites);
  ASSERT_EQ(h.states.size(), size_t{kWrites} + 1);
  std::mt19937_64 rng(seed);
  size_t refused = 0;
  for (uint64_t i = 0; i < iterations; ++i) {
    const std::string file = rng() % 3 == 0 ? "manifest.current" : "wal_0.wal";
    std::map<std::string, std::string> files = h.files;
    const Mutation m = mutate(rng, file, files[file]);
    SCOPED_TRACE(fmt::format("seed {} iteration {}: {}, {}", seed, i, file, m.description));
    TempDir dir;
    for (const auto& [name, bytes] : files) testing::write_file(dir.file(name), bytes);

    auto first = read_state(dir.path(), h.keys);
    if (!first) {
      ++refused;
      std::map<std::string, std::string> after;
      const std::vector<DirEntry> entries = default_env().list_dir(dir.path()).value();
      for (const DirEntry& e : entries) after[e.name] = testing::read_file(dir.file(e.name));
      EXPECT_EQ(after, files) << "the failed open changed files: " << first.error().to_string();
      continue;
    }
    // Which prefix is it? Every write changes the state, so at most one.
    std::optional<size_t> prefix;
    for (size_t k = 0; k < h.states.size(); ++k) {
      if (h.states[k] == *first) prefix = k;
    }
    ASSERT_TRUE(prefix) << "the open shows a state that no prefix of the writes had";
    if (file == "wal_0.wal") {
      size_t must_keep = 0;
      while (must_keep < h.wal_end.size() && h.wal_end[must_keep] <= m.first_changed) ++must_keep;
      EXPECT_GE(*prefix, must_keep) << "writes before the damage were lost";
    } else {
      EXPECT_EQ(*prefix, size_t{kWrites}) << "a damaged manifest lost writes";
    }
    auto again = read_state(dir.path(), h.keys);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *first) << "a reopen shows another state";
  }
  std::printf("open mutation test: %zu of %llu opens refused\n", refused,
              static_cast<unsigned long long>(iterations));
}

}  // namespace open_mutation_test
}  // namespace velstrand
