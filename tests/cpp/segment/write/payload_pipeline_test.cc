#include "segment/write/payload_pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/failing_new.h"
#include "testing/temp_dir.h"
#include "testing/watchdog.h"
#include "util/cpu_pool.h"
#include "util/fault_env.h"

namespace velstrand {
namespace payload_pipeline_test {

using velstrand::testing::FailAllocations;
using velstrand::testing::TempDir;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return out;
}

struct StreamRun {
  Result<void> result;
  Sha256Digest first{}, second{}, whole{};
};

// How the builder takes each component's digest: at its end (finish_component),
// or after the later components (end_component, then component_digest).
enum class Digests { AtEachEnd, Deferred };

// Padding, a component over several chunks written in uneven slices, more
// padding, a small second component, a third one with no bytes, then the
// last padding; intermediate fsyncs every 1 MiB.
StreamRun write_stream(Env& env, const std::string& path, const std::vector<uint8_t>& a,
                       const std::vector<uint8_t>& pad, const std::vector<uint8_t>& b,
                       Digests digests = Digests::AtEachEnd) {
  StreamRun run;
  auto file = env.open_writable(path, WriteMode::Truncate);
  if (!file) return {Err(file.error())};
  ComponentFileBuffer out(std::move(*file));
  PayloadPipeline pipeline(out, 1u << 20);
  const bool deferred = digests == Digests::Deferred;
  run.result = [&]() -> Result<void> {
    VS_TRY(pipeline.write(pad));
    pipeline.begin_component();
    for (size_t at = 0; at < a.size(); at += 777777) {
      VS_TRY(pipeline.write(std::span(a).subspan(at, std::min<size_t>(777777, a.size() - at))));
    }
    const size_t first = pipeline.end_component();
    if (!deferred) run.first = pipeline.component_digest(first);
    VS_TRY(pipeline.write(pad));
    pipeline.begin_component();
    VS_TRY(pipeline.write(b));
    const size_t second = pipeline.end_component();
    pipeline.begin_component();
    const size_t third = pipeline.end_component();
    VS_TRY(pipeline.write(pad));
    // Asked out of order, and the second twice.
    run.second = pipeline.component_digest(second);
    if (deferred) run.first = pipeline.component_digest(first);
    if (pipeline.component_digest(second) != run.second || pipeline.component_digest(third) != sha256({})) {
      return Err(EngineError::corrupt_record("a component's digest changed when asked again"));
    }
    run.whole = VS_TRY(pipeline.finish());
    return out.finish(ComponentHeaderBytes{});
  }();
  return run;
}

// Either way the file holds the stream as written and each digest is that
// of its component's bytes alone.
TEST(PayloadPipeline, BytesAndDigestsMatchTheStreamWrittenInPlace) {
  const auto a = pattern(3 * kPayloadChunkLen + 12345, 1), pad = pattern(5, 9), b = pattern(100, 7);
  std::vector<uint8_t> payload = pad;
  payload.insert(payload.end(), a.begin(), a.end());
  payload.insert(payload.end(), pad.begin(), pad.end());
  payload.insert(payload.end(), b.begin(), b.end());
  payload.insert(payload.end(), pad.begin(), pad.end());
  for (Digests digests : {Digests::AtEachEnd, Digests::Deferred}) {
    SCOPED_TRACE(static_cast<int>(digests));
    TempDir tmp;
    StreamRun run = write_stream(default_env(), tmp.file("p"), a, pad, b, digests);
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_EQ(run.first, sha256(a));
    EXPECT_EQ(run.second, sha256(b));
    EXPECT_EQ(run.whole, sha256(payload));
    const std::string file = velstrand::testing::read_file(tmp.file("p"));
    ASSERT_EQ(file.size(), kComponentHeaderLen + payload.size());
    EXPECT_EQ(std::memcmp(payload.data(), file.data() + kComponentHeaderLen, payload.size()), 0);
  }
}

// Each append and each fsync of a clean run fails once in turn: the error
// reaches the builder, naming the file, wherever the stream then is, and
// whether the digests were waited for at each component's end or not.
TEST(PayloadPipeline, EveryFailedAppendOrFsyncIsReported) {
  const auto a = pattern(2 * kPayloadChunkLen + 99, 3), pad = pattern(3, 1), b = pattern(40, 2);
  for (Digests digests : {Digests::AtEachEnd, Digests::Deferred}) {
    for (FsOp op : {FsOp::Append, FsOp::Sync}) {
      uint64_t calls = 0;
      {
        TempDir tmp;
        FaultInjectionEnv env;
        ASSERT_TRUE(write_stream(env, tmp.file("p"), a, pad, b, digests).result);
        calls = env.calls(op);
      }
      ASSERT_GE(calls, 2u);
      for (uint64_t skip = 0; skip < calls; ++skip) {
        TempDir tmp;
        FaultInjectionEnv env;
        env.fail_at(op, skip);
        StreamRun run = write_stream(env, tmp.file("p"), a, pad, b, digests);
        ASSERT_FALSE(run.result) << static_cast<int>(op) << " call " << skip << " was swallowed";
        EXPECT_NE(run.result.error().message().find(tmp.file("p")), std::string::npos)
            << run.result.error().to_string();
      }
    }
  }
}

size_t threads_of_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The streams run on the CPU pool's workers, started before: a flush under
// a thread limit needs no thread to start. With every worker a builder
// itself, no stream job finds a free worker, and each builder takes its
// streams' chunks on its own thread.
TEST(PayloadPipeline, StartsNoThreadAndNeedsNoFreeWorker) {
  CpuPool& pool = shared_cpu_pool();
  ASSERT_TRUE(start_shared_cpu_pool().has_value());
  const auto a = pattern(3 * kPayloadChunkLen + 5, 4), pad = pattern(7, 3), b = pattern(300, 5);
  const size_t before = threads_of_process();
  {
    TempDir tmp;
    auto file = default_env().open_writable(tmp.file("p"), WriteMode::Truncate);
    ASSERT_TRUE(file);
    ComponentFileBuffer out(std::move(*file));
    PayloadPipeline pipeline(out);
    pipeline.begin_component();
    ASSERT_TRUE(pipeline.write(a));
    EXPECT_EQ(threads_of_process(), before);
    pipeline.end_component();
    ASSERT_TRUE(pipeline.finish());
  }
  const size_t builders = pool.workers();
  std::vector<StreamRun> runs(builders);
  TempDir tmp;
  pool.parallel_for(0, builders, [&](size_t i) {
    runs[i] = write_stream(default_env(), tmp.file(fmt::format("p{}", i)), a, pad, b);
  });
  for (const StreamRun& run : runs) {
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_EQ(run.first, sha256(a));
    EXPECT_EQ(run.second, sha256(b));
  }
  // One builder on the one worker left free, with more chunks than wait at
  // once: it waits for room while its streams' jobs find no worker.
  std::mutex mu;
  std::condition_variable changed;
  size_t held = 0;
  bool release = false;
  for (size_t i = 0; i + 1 < builders; ++i) {
    pool.post([&] {
      std::unique_lock lock(mu);
      ++held;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return held + 1 == builders; });
  }
  const auto big = pattern((kPayloadChunksInFlight + 3) * kPayloadChunkLen, 6);
  StreamRun run = pool.execute([&] { return write_stream(default_env(), tmp.file("big"), big, pad, b); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  EXPECT_EQ(run.first, sha256(big));
  EXPECT_EQ(threads_of_process(), before);
}

// Every allocation from the Nth on fails, the streams' own (on the pool's
// workers) included, so a handler that allocated would fail too: the
// builder hears of it as OutOfMemory or as the bad_alloc of its own
// allocation, and the pipeline drains and goes away without waiting for
// good.
TEST(PayloadPipeline, MemoryRunningOutIsOutOfMemoryAndEndsTheStreams) {
  ASSERT_TRUE(start_shared_cpu_pool().has_value());
  const auto a = pattern(3 * kPayloadChunkLen + 5, 4), pad = pattern(7, 3), b = pattern(60, 5);
  TempDir tmp;
  const std::string path = tmp.file("p");
  for (FailAllocations::Threads threads : {FailAllocations::Threads::Armer, FailAllocations::Threads::All}) {
    velstrand::testing::Watchdog watchdog("payload pipeline under failed allocations", std::chrono::seconds(60));
    for (uint64_t n = 1;; ++n) {
      std::optional<StreamRun> run;
      bool threw = false;
      uint64_t failed = 0;
      {
        FailAllocations fail(n, FailAllocations::kForever, threads);
        try {
          run.emplace(write_stream(default_env(), path, a, pad, b));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = fail.failed();
      }
      SCOPED_TRACE(fmt::format("threads {}, allocation {}", static_cast<int>(threads), n));
      if (!threw && !run->result) {
        EXPECT_TRUE(run->result.error().is(EngineErrorKind::OutOfMemory)) << run->result.error().to_string();
      }
      if (failed == 0) {
        ASSERT_TRUE(run && run->result);
        EXPECT_EQ(run->first, sha256(a));
        break;
      }
    }
  }
}

// Records where each append lands and keeps the bytes.
class RecordingFile final : public WritableFile {
 public:
  std::vector<std::pair<uint64_t, uint64_t>> appends;  // (offset, length)
  std::string bytes;

  Result<void> append(std::span<const uint8_t> b) override {
    appends.emplace_back(bytes.size(), b.size());
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> b) override {
    if (offset + b.size() > bytes.size()) bytes.resize(offset + b.size());
    std::memcpy(bytes.data() + offset, b.data(), b.size());
    return {};
  }
  Result<void> sync() override { return {}; }
  Result<void> truncate(uint64_t) override { return {}; }
  Result<uint64_t> size() override { return bytes.size(); }
  Result<void> close() override { return {}; }
};

// Past the first run the file sees whole runs from run boundaries, whatever
// the slices the builder writes; only a flush (here one in the middle and
// the last) writes a part of one, and the next append completes that run.
TEST(ComponentFileBuffer, AppendsCoverWholeRunsFromRunBoundaries) {
  auto owned = std::make_unique<RecordingFile>();
  RecordingFile& file = *owned;
  ComponentFileBuffer out(std::move(owned));
  const auto data = pattern(5 * kComponentPageRun + 4321, 5);
  std::string expected(kComponentHeaderLen, '\0');
  size_t at = 0;
  for (size_t len : {size_t{100}, size_t{9000}, kComponentPageRun, 3 * kComponentPageRun + 17, size_t{1}}) {
    ASSERT_TRUE(out.write(std::span(data).subspan(at, len)));
    at += len;
  }
  ASSERT_TRUE(out.flush());
  const uint64_t flushed_at = file.bytes.size();
  ASSERT_TRUE(out.write(std::span(data).subspan(at)));
  ASSERT_TRUE(out.sync());
  ASSERT_TRUE(out.finish(ComponentHeaderBytes{}));
  expected.append(reinterpret_cast<const char*>(data.data()), data.size());
  EXPECT_EQ(file.bytes, expected);

  ASSERT_GE(file.appends.size(), 3u);
  for (size_t i = 0; i < file.appends.size(); ++i) {
    const auto [offset, len] = file.appends[i];
    const uint64_t end = offset + len;
    SCOPED_TRACE(fmt::format("append {} at {} of {}", i, offset, len));
    if (end < kComponentPageRun || end == flushed_at || i + 1 == file.appends.size()) continue;
    EXPECT_TRUE(offset % kComponentPageRun == 0 || offset == flushed_at || offset < kComponentPageRun);
    EXPECT_EQ(end % kComponentPageRun, 0u);
  }
}

}  // namespace payload_pipeline_test
}  // namespace velstrand
