// I/O faults at every file-system call of open, write, sync and close.
//
// A fixed workload (open of a fresh directory, writes that freeze a memtable
// into a second WAL generation, sync, close; then the same on the existing
// directory) runs once cleanly to count the calls of each kind that every
// phase makes. Then each call, phase by phase, fails once and, in a second
// case, from then on (sticky). Every case runs in a child process, so a crash
// or a hang is seen as such, and checks that
//   - an injected fault that the workload reaches is surfaced: some call
//     reports an I/O error (a call tolerated by design is listed below),
//   - new errors are I/O errors (a background flush's come wrapped in its
//     "bg flush {stage} failed" report), never corruption or a broken
//     invariant,
//   - a failed open of an existing database leaves every file as it was,
//   - a clean reopen afterwards has every acknowledged write, no batch in
//     part, no generation both active and pending, and takes a new write.
// A known fault of the engine whose mending lies elsewhere is listed with
// the symptoms it may show; a call whose failure is ignored by design is
// listed as tolerated.
// The real fsyncs are left out: no machine crash is simulated, only failing
// calls, so they add time and nothing else.
//
// Every case runs by default while there are at most kDefaultCases per sync
// mode; beyond that a sample is taken with the logged seed
// VELSTRAND_FAULT_SEED. VELSTRAND_FAULT_CASES=all (or a number) changes the
// bound; VELSTRAND_FAULT_WIDE=1 adds a full disk (ENOSPC) and torn appends
// to every case.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/access/source_list.h"
#include "engine/access/source_list_keys.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/engine_test_seam.h"
#include "engine/write/write_path.h"
#include "engine/write/write_reads.h"
#include "manifest/manifest_load.h"
#include "testing/temp_dir.h"
#include "tracing_env.h"
#include "util/fault_env.h"
#include "wal/wal_format.h"

namespace velstrand {
namespace engine_fault_test {

using testing::TempDir;

using testing::file_of;
using testing::kOps;
using testing::op_name;
using testing::TracingEnv;

// ---------------------------------------------------------------- workload

enum class Phase : uint8_t { OpenFresh, Write1, Sync1, Close1, OpenExisting, Write2, Sync2, Close2, kCount };
constexpr size_t kPhases = static_cast<size_t>(Phase::kCount);

const char* phase_name(Phase p) {
  static constexpr const char* kNames[] = {"open-fresh",    "write-1", "sync-1", "close-1",
                                           "open-existing", "write-2", "sync-2", "close-2"};
  return kNames[static_cast<size_t>(p)];
}

DbOptions workload_options(bool group) {
  DbOptions o;
  // Small enough that each write phase freezes once: the second round opens
  // a frozen generation and an active one.
  o.memtable_flush_threshold = 8192;
  // The sync thread syncs only when woken (sync, freeze, close). A wake-up
  // can still race a write and move a call, so a case is named by what its
  // fault hit.
  if (group) {
    o.wal_sync_mode = WalGroupCommit{3'600'000};
  } else {
    o.wal_sync_mode = WalImmediate{};
  }
  return o;
}

NodeInput node(const std::string& key, std::vector<std::string> labels = {"L"},
               size_t payload = 50) {
  NodeInput n;
  n.labels = std::move(labels);
  n.key = key;
  n.props["payload"] = PropValue::string(std::string(payload, 'p'));
  return n;
}

struct Outcome {
  bool ok = true;
  EngineErrorKind kind = EngineErrorKind::IoError;
  std::string text;
};

// What a reopened database must hold. A key whose last write was not
// acknowledged may be in either state.
enum class Expect : uint8_t { Present, Absent, Either };

// What one run did and what it promises.
struct RunLog {
  std::vector<std::pair<std::string, Outcome>> steps;  // (step name, outcome)
  std::map<std::string, Expect> nodes;                  // by key, label "L"
  std::map<EdgeId, Expect> edges;
  std::vector<std::vector<std::string>> batches;        // every batch tried
  std::vector<std::string> problems;
};

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    std::string rel = std::filesystem::relative(e.path(), dir, ec).string();
    if (e.is_directory(ec)) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

std::string describe_difference(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  std::vector<std::string> diff;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      diff.push_back(name + " removed");
    } else if (it->second != bytes) {
      diff.push_back(fmt::format("{} changed ({} -> {} bytes)", name, bytes.size(), it->second.size()));
    }
  }
  for (const auto& [name, bytes] : after) {
    if (!before.contains(name)) diff.push_back(name + " created");
  }
  return fmt::format("{}", fmt::join(diff, ", "));
}

// Runs the workload on `dir` through `env`; `at_phase` is called as each
// phase begins. Effects of acknowledged writes are promised once durable:
// at once in immediate mode, at the next successful sync or close in group
// commit.
RunLog run_workload(const std::string& dir, bool group, Env& env,
                    const std::function<void(Phase)>& at_phase) {
  RunLog log;
  const DbOptions options = workload_options(group);
  // Effects acknowledged but not yet durable (group commit).
  std::vector<std::function<void()>> pending;

  std::string round_label;
  auto record = [&](const std::string& name, const EngineError* e) {
    Outcome o;
    if (e != nullptr) o = Outcome{false, e->kind(), e->to_string()};
    log.steps.emplace_back(round_label + name, o);
  };
  auto promise = [&](std::function<void()> effect) {
    if (group) {
      pending.push_back(std::move(effect));
    } else {
      effect();
    }
  };
  auto settle = [&](bool durable) {
    for (auto& effect : pending) {
      if (durable) effect();
    }
    pending.clear();
  };
  // A write that was not acknowledged leaves its keys in either state, from
  // the moment it was tried (a pending promise for them no longer holds).
  auto unknown_nodes = [&](const std::vector<std::string>& keys) {
    pending.push_back([&log, keys] {
      for (const auto& k : keys) log.nodes[k] = Expect::Either;
    });
    for (const auto& k : keys) log.nodes[k] = Expect::Either;
  };

  for (int round = 1; round <= 2; ++round) {
    const std::string r = std::to_string(round);
    round_label = "round " + r + ": ";
    const Phase open_phase = round == 1 ? Phase::OpenFresh : Phase::OpenExisting;
    at_phase(open_phase);
    auto before_open = snapshot(dir);
    auto h = open_engine(dir, options, env);
    record("open", h ? nullptr : &h.error());
    if (!h) {
      if (round == 2) {
        auto after = snapshot(dir);
        if (after != before_open) {
          log.problems.push_back("failed open changed the directory: " +
                                 describe_difference(before_open, after));
        }
      }
      continue;
    }
    DatabaseEngine& db = **h;

    at_phase(round == 1 ? Phase::Write1 : Phase::Write2);
    std::optional<NodeId> a, b;
    std::vector<NodeId> batch_ids;
    auto upsert = [&](const std::string& key, std::vector<std::string> labels, size_t payload) {
      auto id = upsert_node(db, node(key, std::move(labels), payload));
      record("upsert " + key, id ? nullptr : &id.error());
      if (id) {
        promise([&log, key] { log.nodes[key] = Expect::Present; });
        return std::optional<NodeId>(*id);
      }
      unknown_nodes({key});
      return std::optional<NodeId>();
    };
    auto batch = [&](const std::string& prefix, int n, size_t payload) {
      std::vector<NodeInput> in;
      std::vector<std::string> keys;
      for (int i = 0; i < n; ++i) {
        keys.push_back(prefix + std::to_string(i));
        in.push_back(node(keys.back(), {"L"}, payload));
      }
      log.batches.push_back(keys);
      auto ids = batch_upsert_nodes(db, std::move(in));
      record("batch " + prefix, ids ? nullptr : &ids.error());
      if (ids) {
        promise([&log, keys] {
          for (const auto& k : keys) log.nodes[k] = Expect::Present;
        });
        return *ids;
      }
      unknown_nodes(keys);
      return std::vector<NodeId>();
    };

    a = upsert(r + "-a", {"L"}, 50);
    // Crosses the flush threshold: the memtable freezes and this write
    // reports that no flush can start, although it was logged.
    batch(r + "-fill-", 40, 50);
    b = upsert(r + "-b", {"L", "M" + r}, 50);
    // More than the replay's read buffer holds, so that the next open reads
    // the active generation in several pieces, some inside a frame.
    if (round == 1) batch(r + "-big-", 12, 100'000);
    batch_ids = batch(r + "-batch-", 6, 50);
    if (a) {
      auto d = delete_node(db, *a);
      record("delete " + r + "-a", d ? nullptr : &d.error());
      if (d) {
        promise([&log, key = r + "-a"] { log.nodes[key] = Expect::Absent; });
      } else {
        unknown_nodes({r + "-a"});
      }
    }
    if (b && !batch_ids.empty()) {
      EdgeInput e;
      e.from_id = *b;
      e.to_id = batch_ids[0];
      e.label = "E" + r;
      auto id = upsert_edge(db, std::move(e));
      record("edge " + r, id ? nullptr : &id.error());
      if (id) promise([&log, id = *id] { log.edges[id] = Expect::Present; });
    }

    at_phase(round == 1 ? Phase::Sync1 : Phase::Sync2);
    auto s = sync_database(db);
    record("sync", s ? nullptr : &s.error());
    if (s) settle(true);

    // Written after the sync: durable only through the close.
    upsert(r + "-late", {"L"}, 50);

    at_phase(round == 1 ? Phase::Close1 : Phase::Close2);
    auto c = close_database(db, false);
    record("close", c ? nullptr : &c.error());
    settle(c.has_value());
    h->reset();
  }
  return log;
}

// Opens `dir` cleanly and checks the promises of `log`; then a new write
// must go through and close cleanly.
void verify_reopen(const std::string& dir, RunLog& log) {
  TracingEnv env;
  // No freeze: a write that freezes reports that no flush can start.
  DbOptions options = workload_options(false);
  options.memtable_flush_threshold = 0;
  // A generation both active and pending would be replayed twice.
  if (auto m = load_manifest(env, dir); m && *m) {
    for (const FlushEpochMeta& e : (*m)->pending_flush_epochs) {
      if (e.wal_generation_id == (*m)->active_wal_generation_id) {
        log.problems.push_back(fmt::format("generation {} is both active and a pending epoch",
                                           e.wal_generation_id));
      }
    }
  }
  {
    auto rt = recover_runtime(dir, options, env);
    if (!rt) {
      log.problems.push_back("clean reopen failed: " + rt.error().to_string());
      return;
    }
    SourceList sources = current_write_sources(planning_runtime(**rt));
    const std::optional<LabelId> label = test_seam::node_label_id(**rt, "L");
    auto present = [&](const std::string& key) -> bool {
      if (!label) return false;
      NodeKeyRequest req{*label, key};
      auto found = lookup_nodes_by_keys(sources, std::span(&req, 1));
      if (!found) {
        log.problems.push_back("key lookup failed: " + found.error().to_string());
        return false;
      }
      return (*found)[0].has_value();
    };
    for (const auto& [key, expect] : log.nodes) {
      if (expect == Expect::Either) continue;
      bool has = present(key);
      if (has != (expect == Expect::Present)) {
        log.problems.push_back(fmt::format("node {} is {} after reopen, acknowledged as {}", key,
                                           has ? "present" : "absent",
                                           expect == Expect::Present ? "written" : "deleted"));
      }
    }
    for (const auto& [id, expect] : log.edges) {
      auto e = lookup_edge_in_sources(sources, id);
      if (!e || !e->has_value()) log.problems.push_back(fmt::format("acknowledged edge {} lost", id));
    }
    for (const auto& keys : log.batches) {
      size_t n = 0;
      for (const auto& k : keys) n += present(k);
      if (n != 0 && n != keys.size()) {
        log.problems.push_back(fmt::format("batch {} is in part: {} of {}", keys[0], n, keys.size()));
      }
    }
  }
  auto h = open_engine(dir, options, env);
  if (!h) {
    log.problems.push_back("second clean reopen failed: " + h.error().to_string());
    return;
  }
  if (auto id = upsert_node(**h, node("after", {"L"})); !id) {
    log.problems.push_back("write after reopen failed: " + id.error().to_string());
  }
  if (auto c = close_database(**h, false); !c) {
    log.problems.push_back("close after reopen failed: " + c.error().to_string());
  }
}

// ---------------------------------------------------------------- cases

struct PhaseCounts {
  std::array<std::array<uint64_t, kOps>, kPhases> start{};  // calls before the phase
  std::array<std::array<uint64_t, kOps>, kPhases> count{};  // calls made in the phase
};

struct CleanRun {
  PhaseCounts counts;
  std::vector<std::vector<std::string>> trace;
  std::vector<std::pair<std::string, Outcome>> steps;
};

struct FaultCase {
  bool group = false;
  Phase phase = Phase::OpenFresh;
  FsOp op = FsOp::Read;
  uint64_t index = 0;  // within the phase
  bool sticky = false;
  std::string file;    // what the call touched in the clean run
  int os_errno = EIO;
  size_t torn_bytes = 0;  // of a failing append, still written

  std::string name() const {
    std::string variant = os_errno == EIO ? "" : fmt::format(" errno {}", os_errno);
    if (torn_bytes > 0) variant += fmt::format(" torn after {} bytes", torn_bytes);
    return fmt::format("{} {} {}#{} {}{} ({})", group ? "group" : "immediate", phase_name(phase),
                       op_name(op), index, sticky ? "sticky" : "once", variant, file);
  }
};

// A set of cases: unset fields match anything; `file` is a part of the
// name of what the call touched.
struct CallMatch {
  std::optional<bool> group;
  std::optional<Phase> phase;
  std::optional<FsOp> op;
  std::string file;
  std::optional<bool> sticky;

  bool matches(const FaultCase& c) const {
    return (!group || *group == c.group) && (!phase || *phase == c.phase) && (!op || *op == c.op) &&
           c.file.find(file) != std::string::npos && (!sticky || *sticky == c.sticky);
  }
};

// Calls whose failure the engine ignores by design: no error need be seen
// for them; everything else is checked all the same.
struct Tolerated {
  CallMatch call;
  const char* reason;
};

const std::vector<Tolerated>& tolerated() {
  static const std::vector<Tolerated> t = {
      {{true, std::nullopt, FsOp::Append, ".wal", false},
       "a failed round of the WAL sync thread is retried by its next round or the final sync"},
      {{true, std::nullopt, FsOp::Sync, ".wal", false},
       "a failed round of the WAL sync thread is retried by its next round or the final sync"},
      {{std::nullopt, std::nullopt, std::nullopt, "seg_", false},
       "a background flush that failed once is retried by the next write, flush or close; "
       "when the retry publishes the epoch, nothing was lost and nothing is left to report"},
      {{std::nullopt, std::nullopt, std::nullopt, "segment", false},
       "a background flush that failed once is retried by the next write, flush or close; "
       "when the retry publishes the epoch, nothing was lost and nothing is left to report"},
      {{std::nullopt, std::nullopt, std::nullopt, "planner_stats.dat", std::nullopt},
       "planner statistics are advisory: a failed write leaves the segment without them, a "
       "failed read leaves it open with unusable statistics"},
      {{std::nullopt, std::nullopt, std::nullopt, "degree_delta", std::nullopt},
       "a degree file that cannot be read leaves the segment without it (or the build is "
       "retried)"},
      {{std::nullopt, Phase::Close1, std::nullopt, "", false},
       "close waits for the flushes under way and flushes again what failed; a fault that "
       "failed once is repaired by that flush"},
      {{std::nullopt, Phase::Close2, std::nullopt, "", false},
       "close waits for the flushes under way and flushes again what failed; a fault that "
       "failed once is repaired by that flush"},
      {{std::nullopt, Phase::Write1, std::nullopt, "manifest", false},
       "a manifest call may be the flush publisher's: a publication that failed once is "
       "retried with the flush, and close repairs it before any write reports it"},
      {{std::nullopt, Phase::Write2, std::nullopt, "manifest", false},
       "a manifest call may be the flush publisher's: a publication that failed once is "
       "retried with the flush, and close repairs it before any write reports it"},
      {{std::nullopt, Phase::Sync1, std::nullopt, "manifest", false},
       "a manifest call may be the flush publisher's: a publication that failed once is "
       "retried with the flush, and close repairs it before any write reports it"},
      {{std::nullopt, Phase::Sync2, std::nullopt, "manifest", false},
       "a manifest call may be the flush publisher's: a publication that failed once is "
       "retried with the flush, and close repairs it before any write reports it"},
      {{std::nullopt, std::nullopt, FsOp::Rename, "manifest.current", false},
       "a publication whose manifest write failed once is retried with the flush"},
      {{std::nullopt, std::nullopt, FsOp::SyncDir, "", false},
       "a publication or segment build whose directory sync failed once is retried with the "
       "flush"},
      {{std::nullopt, std::nullopt, FsOp::Stat, "", false},
       "the WAL file of a published epoch is removed best effort; a build's failed look is "
       "retried with the flush"},
      {{std::nullopt, std::nullopt, FsOp::Remove, "wal_", std::nullopt},
       "the WAL file of a published epoch is removed best effort; open removes what is left"},
      {{std::nullopt, Phase::OpenFresh, FsOp::ListDir, "", std::nullopt},
       "clean-up at open is best effort: a failed listing leaves stale files for the next open"},
      {{std::nullopt, Phase::OpenExisting, FsOp::ListDir, "", std::nullopt},
       "clean-up at open is best effort: a failed listing leaves stale files for the next open"},
  };
  return t;
}

// A fault of the engine that is known and mended elsewhere: cases it
// matches may fail, but only with the named symptoms (parts of this test's
// problem texts). Once the mending is merged the entry excuses nothing and
// the test asks for it to be removed.
struct KnownFault {
  CallMatch call;
  std::vector<std::string> symptoms;
  const char* reason;

  bool excuses(const FaultCase& c, const std::vector<std::string>& problems) const {
    if (!call.matches(c)) return false;
    return std::all_of(problems.begin(), problems.end(), [&](const std::string& p) {
      return std::any_of(symptoms.begin(), symptoms.end(),
                         [&](const std::string& s) { return p.find(s) != std::string::npos; });
    });
  }
};

const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> k = {
  };
  return k;
}

CleanRun clean_run(bool group) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/db";
  TracingEnv tracing;
  FaultInjectionEnv env(tracing);
  CleanRun out;
  std::optional<Phase> current;
  auto totals = [&] {
    std::array<uint64_t, kOps> t{};
    for (size_t i = 0; i < kOps; ++i) t[i] = env.calls(static_cast<FsOp>(i));
    return t;
  };
  auto close_phase = [&] {
    if (!current) return;
    auto now = totals();
    auto& start = out.counts.start[static_cast<size_t>(*current)];
    for (size_t i = 0; i < kOps; ++i) out.counts.count[static_cast<size_t>(*current)][i] = now[i] - start[i];
  };
  RunLog log = run_workload(dir, group, env, [&](Phase p) {
    close_phase();
    current = p;
    out.counts.start[static_cast<size_t>(p)] = totals();
  });
  close_phase();
  out.trace = tracing.trace;
  out.steps = log.steps;
  if (std::getenv("VELSTRAND_FAULT_TRACE") != nullptr) {
    for (const auto& [name, o] : log.steps) std::cout << name << ": " << (o.ok ? "ok" : o.text) << "\n";
    for (size_t p = 0; p < kPhases; ++p) {
      for (size_t o = 0; o < kOps; ++o) {
        for (uint64_t i = 0; i < out.counts.count[p][o]; ++i) {
          std::cout << fmt::format("{} {}#{} {}\n", phase_name(static_cast<Phase>(p)),
                                   op_name(static_cast<FsOp>(o)), i,
                                   out.trace[o][out.counts.start[p][o] + i]);
        }
      }
    }
  }
  for (const auto& p : log.problems) ADD_FAILURE() << "clean run: " << p;
  verify_reopen(dir, log);
  for (const auto& p : log.problems) ADD_FAILURE() << "clean run: " << p;
  return out;
}

struct CaseResult {
  std::string file;  // what the failing call touched; empty when not reached
  std::vector<std::string> problems;
};

// Runs one case.
CaseResult run_case(const FaultCase& c, const CleanRun& clean) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/db";
  TracingEnv base;
  FaultInjectionEnv faults(base);
  TracingEnv env(faults, false);
  uint64_t calls_before = 0;
  RunLog log = run_workload(dir, c.group, env, [&](Phase p) {
    if (p != c.phase) return;
    calls_before = faults.calls(c.op);
    faults.fail_at(c.op, c.index, c.os_errno, c.sticky, c.torn_bytes);
  });
  faults.clear_all();
  CaseResult out;
  const auto& hit = env.trace[static_cast<size_t>(c.op)];
  const bool reached = hit.size() > calls_before + c.index;
  if (reached) out.file = file_of(hit[calls_before + c.index]);
  FaultCase actual = c;
  actual.file = out.file;

  std::map<std::string, Outcome> clean_steps(clean.steps.begin(), clean.steps.end());
  // The replies of the clean run's failing steps (the freezing writes) may
  // come at other steps too: a freeze that failed is tried again by the
  // next write.
  std::set<std::string> clean_errors;
  for (const auto& [name, o] : clean.steps) {
    if (!o.ok) clean_errors.insert(o.text);
  }
  bool new_error = false;
  for (const auto& [name, o] : log.steps) {
    if (o.ok) continue;
    auto it = clean_steps.find(name);
    if (it != clean_steps.end() && !it->second.ok && it->second.kind == o.kind) continue;
    if (clean_errors.contains(o.text)) continue;
    new_error = true;
    // A background flush reports its I/O error through the latch, wrapped.
    const bool flush_io = o.kind == EngineErrorKind::InvalidOperation &&
                          o.text.starts_with("invalid operation: bg flush ");
    if (o.kind != EngineErrorKind::IoError && o.kind != EngineErrorKind::WalSyncFailed &&
        !flush_io) {
      log.problems.push_back(fmt::format("{} failed with {}, not an I/O error: {}", name,
                                         engine_error_kind_name(o.kind), o.text));
    }
  }
  if (reached && !new_error) {
    bool ok = std::any_of(tolerated().begin(), tolerated().end(),
                          [&](const Tolerated& t) { return t.call.matches(actual); });
    if (!ok) log.problems.push_back("the injected failure was reported nowhere");
  }
  verify_reopen(dir, log);
  out.problems = std::move(log.problems);
  return out;
}

// A child process running one body, and the time by which it must end.
struct Child {
  pid_t pid = -1;
  int fd = -1;  // the read end of the pipe the child reports through
  std::chrono::steady_clock::time_point deadline;
  int timeout_ms = 0;
};

// Starts `body` in a child process, which reports its result through a pipe.
Child start_child(const std::function<CaseResult()>& body, int timeout_ms) {
  Child child;
  child.timeout_ms = timeout_ms;
  int fds[2];
  if (pipe(fds) != 0) return child;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CaseResult r = body();
    std::string text = r.file + "\n";
    for (const auto& p : r.problems) text += p + "\n";
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return child;
  }
  child.pid = pid;
  child.fd = fds[0];
  child.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return child;
}

// Waits for a child started by start_child: its problems, or the crash or
// hang seen from outside.
CaseResult finish_child(const Child& child) {
  if (child.pid < 0) return {"", {"could not start a child process"}};
  std::string text;
  bool hung = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    child.deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      hung = true;
      break;
    }
    pollfd p{child.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(child.fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(child.fd);
  if (hung) kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  CaseResult out;
  std::istringstream lines(text);
  std::getline(lines, out.file);
  for (std::string line; std::getline(lines, line);) out.problems.push_back(line);
  std::vector<std::string>& problems = out.problems;
  if (hung) {
    problems.push_back(fmt::format("hang: no end within {} ms", child.timeout_ms));
  } else if (WIFSIGNALED(status)) {
    problems.push_back(fmt::format("crash: signal {}", WTERMSIG(status)));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problems.push_back(fmt::format("child exited with status {}", WEXITSTATUS(status)));
  }
  return out;
}

// Runs `body` in a child process with a time limit; the child's problems,
// or the crash or hang seen from outside.
CaseResult in_child(const std::function<CaseResult()>& body, int timeout_ms) {
  return finish_child(start_child(body, timeout_ms));
}

// Each call fails with EIO, once and for good; `wide` adds a full disk
// and appends torn after a few bytes and after most of a frame.
std::vector<FaultCase> all_cases(bool group, const CleanRun& clean, bool wide) {
  std::vector<FaultCase> out;
  for (size_t p = 0; p < kPhases; ++p) {
    for (size_t o = 0; o < kOps; ++o) {
      for (uint64_t i = 0; i < clean.counts.count[p][o]; ++i) {
        const auto& calls = clean.trace[o];
        uint64_t at = clean.counts.start[p][o] + i;
        std::string file = at < calls.size() ? file_of(calls[at]) : "?";
        for (bool sticky : {false, true}) {
          FaultCase c{group, static_cast<Phase>(p), static_cast<FsOp>(o), i, sticky, file};
          out.push_back(c);
          if (!wide) continue;
          c.os_errno = ENOSPC;
          out.push_back(c);
          if (c.op != FsOp::Append) continue;
          c.os_errno = EIO;
          for (size_t torn : {size_t{5}, size_t{200}}) {
            c.torn_bytes = torn;
            out.push_back(c);
          }
        }
      }
    }
  }
  return out;
}

// Keeps about `want` cases, always the first call of each (phase, kind).
std::vector<FaultCase> subsample(std::vector<FaultCase> cases, size_t want, uint64_t seed) {
  if (cases.size() <= want) return cases;
  std::vector<FaultCase> kept, rest;
  for (auto& c : cases) (c.index == 0 ? kept : rest).push_back(std::move(c));
  std::mt19937_64 rng(seed);
  std::shuffle(rest.begin(), rest.end(), rng);
  for (auto& c : rest) {
    if (kept.size() >= want) break;
    kept.push_back(std::move(c));
  }
  return kept;
}

// A sample of the cases (the workload's close now flushes, which brings the
// count to about a thousand per mode); the seed changes from run to run and
// VELSTRAND_FAULT_CASES=all runs every case.
constexpr size_t kDefaultCases = 400;
// Cases running at once, each in its own child process.
constexpr size_t kParallelCases = 3;

class EngineFault : public ::testing::TestWithParam<bool> {};

TEST_P(EngineFault, EveryCallOfOpenWriteSyncAndClose) {
  const bool group = GetParam();
  CleanRun clean = clean_run(group);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const bool wide = std::getenv("VELSTRAND_FAULT_WIDE") != nullptr;
  std::vector<FaultCase> cases = all_cases(group, clean, wide);

  const char* env_cases = std::getenv("VELSTRAND_FAULT_CASES");
  const char* env_seed = std::getenv("VELSTRAND_FAULT_SEED");
  uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10)
                           : static_cast<uint64_t>(std::random_device{}());
  size_t want = kDefaultCases;
  if (env_cases != nullptr) {
    want = std::string_view(env_cases) == "all" ? cases.size() : std::strtoull(env_cases, nullptr, 10);
  }
  const size_t total = cases.size();
  cases = subsample(std::move(cases), want, seed);
  std::cout << fmt::format("{} mode: {} of {} cases, VELSTRAND_FAULT_SEED={}\n",
                           group ? "group-commit" : "immediate", cases.size(), total, seed);

  std::vector<size_t> excused_by(known_faults().size());
  // Each case is a child process of its own; a few run at once, as a case
  // spends most of its time waiting on the engine's threads. Results are
  // taken in the order of the cases.
  std::deque<Child> running;
  size_t started = 0;
  for (FaultCase c : cases) {
    while (started < cases.size() && running.size() < kParallelCases) {
      const FaultCase next = cases[started++];
      running.push_back(start_child([&] { return run_case(next, clean); }, 20'000));
    }
    CaseResult result = finish_child(running.front());
    running.pop_front();
    // A race of the WAL sync thread can move a call; the case is named by
    // what its fault hit.
    if (!result.file.empty()) c.file = result.file;
    const std::vector<std::string>& problems = result.problems;
    if (problems.empty()) continue;
    bool excused = false;
    for (size_t k = 0; k < known_faults().size() && !excused; ++k) {
      excused = known_faults()[k].excuses(c, problems);
      if (excused) ++excused_by[k];
    }
    if (excused) continue;
    ADD_FAILURE() << c.name() << ":\n  " << fmt::format("{}", fmt::join(problems, "\n  "));
  }
  for (size_t k = 0; k < known_faults().size(); ++k) {
    const KnownFault& known = known_faults()[k];
    if (known.call.group && *known.call.group != group) continue;
    std::cout << fmt::format("known fault excused {} cases: {}\n", excused_by[k], known.reason);
    // Only a run of every case can tell that an entry is no longer needed.
    if (cases.size() == total) {
      EXPECT_GT(excused_by[k], 0u) << "no case shows this known fault any more; remove its entry: "
                                   << known.reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SyncModes, EngineFault, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "GroupCommit" : "Immediate";
                         });

// An open that fails leaves the directory as it found it, leftovers
// included: a segment directory no manifest lists (a flush that built it
// and failed to publish) stays until an open that goes through, whichever
// later call of the open fails.
TEST(EngineFaultOpen, AFailedOpenKeepsAnUnlistedSegmentDirectory) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/db";
  TracingEnv base;
  {
    auto h = open_engine(dir, workload_options(false), base);
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_TRUE(upsert_node(**h, node("a")));
    ASSERT_TRUE(flush_database(**h));
    ASSERT_TRUE(close_database(**h, false));
  }
  // The last file an open opens for writing is the WAL writer's, after
  // the listed segments, the manifest and the WAL were read.
  uint64_t writable_opens = 0;
  {
    FaultInjectionEnv counting(base);
    auto h = open_engine(dir, workload_options(false), counting);
    ASSERT_TRUE(h) << h.error().to_string();
    writable_opens = counting.calls(FsOp::OpenWritable);
    ASSERT_TRUE(close_database(**h, false));
  }
  ASSERT_GT(writable_opens, 0u);
  const std::string orphan = dir + "/segments/seg_0099";
  std::filesystem::create_directories(orphan);
  std::ofstream(orphan + "/segment.core") << "left by a flush that did not publish";
  const auto before = snapshot(dir);
  {
    FaultInjectionEnv env(base);
    env.fail_at(FsOp::OpenWritable, writable_opens - 1);
    auto h = open_engine(dir, workload_options(false), env);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().is(EngineErrorKind::IoError)) << h.error().to_string();
  }
  EXPECT_EQ(describe_difference(before, snapshot(dir)), "");
  auto h = open_engine(dir, workload_options(false), base);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(orphan));
  ASSERT_TRUE(close_database(**h, false));
  RunLog log;
  log.nodes["a"] = Expect::Present;
  verify_reopen(dir, log);
  EXPECT_TRUE(log.problems.empty()) << fmt::format("{}", fmt::join(log.problems, "\n"));
}

// A freeze whose new generation file cannot be opened keeps writing to the
// old generation, which the manifest already lists as a frozen epoch. A
// clean close right after flushes that epoch and the writes after it, so
// the next open has nothing frozen and nothing is lost.
TEST(EngineFaultFreeze, FailedRotationThenCloseReplaysTheOldGenerationOnce) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group commit" : "immediate");
    TempDir tmp;
    const std::string dir = tmp.path() + "/db";
    TracingEnv base;
    FaultInjectionEnv env(base);
    DbOptions o = workload_options(group);
    {
      auto h = open_engine(dir, o, env);
      ASSERT_TRUE(h) << h.error().to_string();
      ASSERT_TRUE(upsert_node(**h, node("a")));
      std::vector<NodeInput> fill;
      for (int i = 0; i < 40; ++i) fill.push_back(node(fmt::format("f{}", i)));
      // The freeze opens manifest.tmp, then the new generation file.
      env.fail_at(FsOp::OpenWritable, 1);
      auto r = batch_upsert_nodes(**h, std::move(fill));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(EngineErrorKind::IoError)) << r.error().to_string();
      auto closed = close_database(**h, false);
      ASSERT_TRUE(closed) << closed.error().to_string();
    }
    auto m = load_manifest(base, dir);
    ASSERT_TRUE(m && *m);
    for (const FlushEpochMeta& e : (*m)->pending_flush_epochs) {
      EXPECT_NE(e.wal_generation_id, (*m)->active_wal_generation_id)
          << "the active generation is also a pending epoch";
    }
    auto rt = recover_runtime(dir, o, base);
    ASSERT_TRUE(rt) << rt.error().to_string();
    EXPECT_EQ(test_seam::frozen_generations(**rt).count, 0u);
    EXPECT_TRUE(test_seam::active_memtable_empty(**rt));
    rt->reset();
    RunLog log;
    log.nodes["a"] = Expect::Present;
    verify_reopen(dir, log);
    EXPECT_TRUE(log.problems.empty()) << fmt::format("{}", fmt::join(log.problems, "\n"));
  }
}

// A freeze, started by the flush threshold or by flush(), whose rotation to
// the new generation fails at one of its calls (creating the file, writing
// or syncing its header, syncing the directory) after the manifest already
// lists the old generation as a frozen epoch. The request reports an I/O
// error naming the file; the runtime keeps writing to the old generation,
// later writes and flushes go through, and the flush that publishes the old
// epoch (deleting its file) leaves the runtime on another generation. Every
// acknowledged write comes back from what a crash would leave, and again
// after the close.
TEST(EngineFaultFreeze, FailedRotationLosesNoWrite) {
  struct Rotation {
    const char* name;
    FsOp op;
  };
  const Rotation rotations[] = {{"create", FsOp::OpenWritable},
                                {"header write", FsOp::Append},
                                {"header fsync", FsOp::Sync},
                                {"directory fsync", FsOp::SyncDir}};
  for (bool group : {false, true}) {
    for (bool by_flush : {false, true}) {
      for (const Rotation& rotation : rotations) {
        const std::string name = fmt::format("{}, {}, {}", group ? "group commit" : "immediate",
                                             by_flush ? "flush()" : "threshold", rotation.name);
        SCOPED_TRACE(name);
        TempDir tmp;
        const std::string dir = tmp.path() + "/db";
        // armed: the number of calls of the rotation's kind to let through
        // first, or none for the clean run that counts them.
        auto run = [&](std::optional<uint64_t> armed, const std::string& path, RunLog& log,
                       uint64_t* skip) {
          TracingEnv base;
          FaultInjectionEnv env(base);
          auto h = open_engine(path, workload_options(group), env);
          if (!h) return log.problems.push_back("open: " + h.error().to_string());
          DatabaseEngine& db = **h;
          auto expect_ok = [&](const std::string& step, const auto& r) {
            if (!r) log.problems.push_back(step + ": " + r.error().to_string());
            return r.has_value();
          };
          auto batch = [&](const std::string& prefix, int n) {
            std::vector<NodeInput> in;
            std::vector<std::string> keys;
            for (int i = 0; i < n; ++i) {
              keys.push_back(prefix + std::to_string(i));
              in.push_back(node(keys.back()));
            }
            log.batches.push_back(keys);
            auto r = batch_upsert_nodes(db, std::move(in));
            for (const auto& k : keys) log.nodes[k] = r ? Expect::Present : Expect::Either;
            return r;
          };
          if (expect_ok("first write", upsert_node(db, node("a")))) log.nodes["a"] = Expect::Present;
          if (by_flush) batch("small-", 5);
          uint64_t old_gen = 0;
          if (auto g = test_seam::active_wal_generation_id(db)) old_gen = *g;
          const std::string old_wal = fmt::format("wal_{}.wal", old_gen);
          const size_t mark = base.calls_in_order().size();
          if (armed) env.fail_at(rotation.op, *armed);
          // The freeze: a batch over the threshold, or flush().
          std::optional<EngineError> failed;
          if (by_flush) {
            if (auto r = flush_database(db); !r) failed = r.error();
          } else if (auto r = batch("fill-", 40); !r) {
            failed = r.error();
          }
          if (!armed) {
            // The clean run: where the rotation's call of that kind comes.
            std::vector<std::pair<FsOp, std::string>> calls = base.calls_in_order();
            std::optional<size_t> created;
            uint64_t seen = 0;
            bool found = false;
            for (size_t i = mark; i < calls.size(); ++i) {
              const auto& [op, file] = calls[i];
              if (!created && op == FsOp::OpenWritable && file_of(file).starts_with("wal_") &&
                  file_of(file) != old_wal) {
                created = i;
              }
              const bool target =
                  created && op == rotation.op &&
                  (op == FsOp::SyncDir ? file == path : file == calls[*created].second);
              if (target) {
                *skip = seen;
                found = true;
                break;
              }
              seen += op == rotation.op;
            }
            if (!found) log.problems.push_back("the rotation makes no such call");
            if (failed) log.problems.push_back("clean freeze failed: " + failed->to_string());
            return;
          }
          if (!failed || !failed->is(EngineErrorKind::IoError)) {
            log.problems.push_back("the freeze did not report an I/O error: " +
                                   (failed ? failed->to_string() : std::string("<success>")));
          } else if (rotation.op != FsOp::SyncDir &&
                     failed->message().find("/wal_") == std::string::npos) {
            log.problems.push_back("the error does not name the new generation file: " +
                                   failed->to_string());
          }
          {
            auto m = load_manifest(base, path);
            bool listed = m && *m && (*m)->active_wal_generation_id != old_gen;
            if (listed) {
              listed = std::any_of((*m)->pending_flush_epochs.begin(), (*m)->pending_flush_epochs.end(),
                                   [&](const FlushEpochMeta& e) { return e.epoch_id == old_gen; });
            }
            if (!listed) log.problems.push_back("the fault did not come after the manifest write");
          }
          // Later writes (over the threshold again: a freeze that works) and
          // flushes go through.
          if (expect_ok("write after the failure", upsert_node(db, node("after-fail")))) {
            log.nodes["after-fail"] = Expect::Present;
          }
          expect_ok("batch after the failure", batch("more-", 40));
          if (expect_ok("write before flush", upsert_node(db, node("pre-flush")))) {
            log.nodes["pre-flush"] = Expect::Present;
          }
          auto flushed = flush_database(db);
          if (expect_ok("flush after the failure", flushed) && !*flushed) {
            log.problems.push_back("flush after the failure flushed nothing");
          }
          for (int i = 0; i < 5; ++i) {
            const std::string key = "tail-" + std::to_string(i);
            if (expect_ok("write after the flush", upsert_node(db, node(key)))) {
              log.nodes[key] = Expect::Present;
            }
          }
          if (group) expect_ok("sync", sync_database(db));
          uint64_t active = 0;
          if (auto g = test_seam::active_wal_generation_id(db)) active = *g;
          if (active == old_gen) log.problems.push_back("the runtime still writes the old generation");
          if (!std::filesystem::exists(wal_generation_path(path, active))) {
            log.problems.push_back(fmt::format("the active generation {} has no file", active));
          }
          if (std::filesystem::exists(wal_generation_path(path, old_gen))) {
            log.problems.push_back("the old generation's epoch was not published");
          }
          // What a crash here would leave, taken while the engine is idle.
          std::filesystem::copy(path, path + "-crash", std::filesystem::copy_options::recursive);
          expect_ok("close", close_database(db, false));
        };
        uint64_t skip = 0;
        {
          RunLog clean;
          run(std::nullopt, tmp.path() + "/clean", clean, &skip);
          ASSERT_TRUE(clean.problems.empty()) << fmt::format("{}", fmt::join(clean.problems, "\n"));
        }
        CaseResult r = in_child(
            [&] {
              RunLog log;
              run(skip, dir, log, nullptr);
              if (log.problems.empty()) verify_reopen(dir + "-crash", log);
              if (log.problems.empty()) verify_reopen(dir, log);
              return CaseResult{{}, std::move(log.problems)};
            },
            20'000);
        EXPECT_TRUE(r.problems.empty()) << fmt::format("{}", fmt::join(r.problems, "\n"));
      }
    }
  }
}

// The WAL sync thread on its own clock: a failed round is retried, and five
// in a row latch the failure; writes, sync and close then fail instead of
// waiting, and what a successful sync covered survives.
TEST(EngineFaultSyncThread, FailedRoundsAreRetriedOrLatched) {
  struct Case {
    const char* name;
    FsOp op;
    bool sticky;
    // The kinds the stopped writes and the sync may report; none: nothing
    // may fail.
    std::vector<EngineErrorKind> stops_with;
  } cases[] = {
      {"one failed round", FsOp::Sync, false, {}},
      // The cut back succeeds, so the writer stays usable and the fifth
      // failed round latches.
      {"every round's write fails", FsOp::Append, true, {EngineErrorKind::WalSyncFailed}},
      // The cut back cannot be made durable either, which disables the
      // writer itself before the thread gives up.
      {"every fsync fails", FsOp::Sync, true,
       {EngineErrorKind::WalSyncFailed, EngineErrorKind::IoError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path() + "/db";
    CaseResult r = in_child(
        [&] {
          CaseResult out;
          auto fail = [&](std::string text) {
            out.problems.push_back(std::move(text));
            return out;
          };
          TracingEnv base;
          FaultInjectionEnv env(base);
          DbOptions o;
          o.wal_sync_mode = WalGroupCommit{2};
          o.memtable_flush_threshold = 0;
          auto h = open_engine(dir, o, env);
          if (!h) return fail("open: " + h.error().to_string());
          if (!upsert_node(**h, node("synced"))) return fail("first write failed");
          if (auto s = sync_database(**h); !s) return fail("first sync: " + s.error().to_string());
          env.fail_at(c.op, 0, EIO, c.sticky);
          const uint64_t calls_before = env.calls(c.op);
          // Writes go on while the thread fails; a latched failure stops them.
          std::optional<EngineError> stopped;
          for (int i = 0; i < 400 && !stopped; ++i) {
            auto id = upsert_node(**h, node("w" + std::to_string(i)));
            if (!id) stopped = id.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          auto s = sync_database(**h);
          auto closed = close_database(**h, false);
          auto expected = [&](const EngineError& e) {
            return std::find(c.stops_with.begin(), c.stops_with.end(), e.kind()) !=
                   c.stops_with.end();
          };
          if (!c.stops_with.empty()) {
            if (!stopped || !expected(*stopped)) {
              out.problems.push_back("writes were not stopped by the failure: " +
                                     (stopped ? stopped->to_string() : "<all succeeded>"));
            }
            if (s || !expected(s.error())) out.problems.push_back("sync did not report the failure");
            if (closed) out.problems.push_back("close reported success over a failed final sync");
          } else {
            if (stopped) out.problems.push_back("a write failed: " + stopped->to_string());
            if (!s) out.problems.push_back("sync failed: " + s.error().to_string());
            if (!closed) out.problems.push_back("close failed: " + closed.error().to_string());
            if (env.calls(c.op) < calls_before + 2) out.problems.push_back("no round was retried");
          }
          RunLog log;
          log.nodes["synced"] = Expect::Present;
          if (c.stops_with.empty()) log.nodes["w399"] = Expect::Present;
          verify_reopen(dir, log);
          out.problems.insert(out.problems.end(), log.problems.begin(), log.problems.end());
          return out;
        },
        20'000);
    EXPECT_TRUE(r.problems.empty()) << fmt::format("{}", fmt::join(r.problems, "\n"));
  }
}

}  // namespace engine_fault_test
}  // namespace velstrand
