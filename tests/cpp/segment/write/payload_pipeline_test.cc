#include "segment/write/payload_pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace payload_pipeline_test {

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
                       Digests digests = Digests::AtEachEnd, WriteCaching caching = WriteCaching::Cached) {
  StreamRun run;
  auto file = env.open_writable(path, WriteMode::Truncate);
  if (!file) return {Err(file.error())};
  ComponentFileBuffer out(std::move(*file), caching);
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
// Also with the runs written around the page cache, and with appends that
// write only their first bytes before they fail.
TEST(PayloadPipeline, EveryFailedAppendOrFsyncIsReported) {
  const auto a = pattern(2 * kPayloadChunkLen + 99, 3), pad = pattern(3, 1), b = pattern(40, 2);
  struct Fault {
    FsOp op;
    size_t torn;
  };
  for (WriteCaching caching : {WriteCaching::Cached, WriteCaching::AroundCache}) {
    for (Digests digests : {Digests::AtEachEnd, Digests::Deferred}) {
      for (Fault fault : {Fault{FsOp::Append, 0}, Fault{FsOp::Append, 4096}, Fault{FsOp::Sync, 0}}) {
        uint64_t calls = 0;
        {
          TempDir tmp;
          FaultInjectionEnv env;
          ASSERT_TRUE(write_stream(env, tmp.file("p"), a, pad, b, digests, caching).result);
          calls = env.calls(fault.op);
        }
        ASSERT_GE(calls, 2u);
        for (uint64_t skip = 0; skip < calls; ++skip) {
          TempDir tmp;
          FaultInjectionEnv env;
          env.fail_at(fault.op, skip, EIO, false, fault.torn);
          StreamRun run = write_stream(env, tmp.file("p"), a, pad, b, digests, caching);
          ASSERT_FALSE(run.result) << static_cast<int>(fault.op) << " call " << skip << " was swallowed";
          EXPECT_NE(run.result.error().message().find(tmp.file("p")), std::string::npos)
              << run.result.error().to_string();
        }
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
  bool write_around_cache() override {
    around_cache_from = appends.size();
    return true;
  }

  // The appends from this one on were asked to go around the cache.
  std::optional<size_t> around_cache_from;
  // Whether every append's memory was aligned for that, by append.
  std::vector<bool> aligned_memory;
};

// Records the memory alignment of each append too.
class AlignmentRecordingFile final : public WritableFile {
 public:
  explicit AlignmentRecordingFile(RecordingFile& inner) : inner_(inner) {}
  Result<void> append(std::span<const uint8_t> b) override {
    inner_.aligned_memory.push_back(reinterpret_cast<uintptr_t>(b.data()) % kDirectWriteAlign == 0);
    return inner_.append(b);
  }
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> b) override { return inner_.write_at(offset, b); }
  Result<void> sync() override { return {}; }
  Result<void> truncate(uint64_t) override { return {}; }
  Result<uint64_t> size() override { return inner_.size(); }
  Result<void> close() override { return {}; }
  bool write_around_cache() override { return inner_.write_around_cache(); }

 private:
  RecordingFile& inner_;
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

// Around the cache the file is asked for it once, at the second run's
// start (the first run takes the header last), and from there every append
// is a whole run from aligned memory at a run boundary, even where the
// builder's slices span whole runs, but the tail. The bytes are the same,
// through the real file as through the recording.
TEST(ComponentFileBuffer, AroundTheCacheRunsAreAlignedAndTheBytesTheSame) {
  const auto data = pattern(5 * kComponentPageRun + 4321, 9);
  const std::vector<size_t> slices = {100, 9000, kComponentPageRun, 3 * kComponentPageRun + 17, 1};
  auto write_all = [&](ComponentFileBuffer& out) -> Result<void> {
    size_t at = 0;
    for (size_t len : slices) {
      VS_TRY(out.write(std::span(data).subspan(at, len)));
      at += len;
    }
    VS_TRY(out.write(std::span(data).subspan(at)));
    ComponentHeaderBytes header{};
    header.fill(0x5A);
    return out.finish(header);
  };
  std::string expected(kComponentHeaderLen, '\x5A');
  expected.append(reinterpret_cast<const char*>(data.data()), data.size());

  RecordingFile file;
  {
    ComponentFileBuffer out(std::make_unique<AlignmentRecordingFile>(file), WriteCaching::AroundCache);
    ASSERT_TRUE(write_all(out));
  }
  EXPECT_EQ(file.bytes, expected);
  ASSERT_TRUE(file.around_cache_from);
  ASSERT_EQ(file.appends[*file.around_cache_from].first, kComponentPageRun);
  for (size_t i = *file.around_cache_from; i + 1 < file.appends.size(); ++i) {
    const auto [offset, len] = file.appends[i];
    SCOPED_TRACE(fmt::format("append {} at {} of {}", i, offset, len));
    EXPECT_EQ(offset % kComponentPageRun, 0u);
    EXPECT_EQ(len, kComponentPageRun);
    EXPECT_TRUE(file.aligned_memory[i]);
  }

  TempDir tmp;
  auto real = default_env().open_writable(tmp.file("c"), WriteMode::Truncate);
  ASSERT_TRUE(real);
  {
    ComponentFileBuffer out(std::move(*real), WriteCaching::AroundCache);
    ASSERT_TRUE(write_all(out));
  }
  auto back = default_env().open_readable(tmp.file("c"));
  ASSERT_TRUE(back);
  std::string got(expected.size() + 1, '\0');
  auto n = (*back)->read_at(0, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, expected);
}

}  // namespace payload_pipeline_test
}  // namespace velstrand
