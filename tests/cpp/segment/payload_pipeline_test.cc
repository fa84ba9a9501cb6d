/*
 * Streams known bytes through a PayloadPipeline into a file in a temporary directory and compares
 * the digests and the file with values computed in memory. write_stream drives both tests: it
 * returns the first error of the stream, or success with three digests. The first test runs it on
 * the default environment, the second on one that injects a single failure per run.
 */
#include "segment/payload_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace payload_pipeline_test {

using velstrand::testing::TempDir;

// Since 512 * 31 is a multiple of 256, the product alone would repeat; the i >> 9 term makes
// neighbouring 512-byte blocks differ. With seed 1, byte 0 is 1 and byte 512 is 2.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return out;
}

struct StreamRun {
  Result<void> result;
  Sha256Digest first{}, second{}, whole{};
};

// Padding, a component over several chunks written in uneven slices, more
// padding, a small second component; intermediate fsyncs every 1 MiB.
StreamRun write_stream(Env& env, const std::string& path, const std::vector<uint8_t>& a,
                 const std::vector<uint8_t>& pad, const std::vector<uint8_t>& b) {
  StreamRun run;
  auto file = env.open_writable(path, WriteMode::Truncate);
  if (!file) return {Err(file.error())};
  ComponentFileBuffer out(std::move(*file));
  PayloadPipeline pipeline(out, 1u << 20);
  // The steps run in a lambda returning Result<void>, so VS_TRY can leave at the first error while
  // write_stream still returns a StreamRun.
  run.result = [&]() -> Result<void> {
    VS_TRY(pipeline.write(pad));
    pipeline.begin_component();
    for (size_t at = 0; at < a.size(); at += 777777) {
      VS_TRY(pipeline.write(std::span(a).subspan(at, std::min<size_t>(777777, a.size() - at))));
    }
    run.first = pipeline.finish_component();
    // Written between two components, this padding counts towards the whole digest but neither
    // component digest.
    VS_TRY(pipeline.write(pad));
    pipeline.begin_component();
    VS_TRY(pipeline.write(b));
    run.second = pipeline.finish_component();
    run.whole = VS_TRY(pipeline.finish());
    return out.finish(ComponentHeaderBytes{});
  }();
  return run;
}

TEST(PayloadPipeline, BytesAndDigestsMatchTheStreamWrittenInPlace) {
  TempDir tmp;
  const auto a = pattern(3 * kPayloadChunkLen + 12345, 1), pad = pattern(5, 9), b = pattern(100, 7);
  StreamRun run = write_stream(default_env(), tmp.file("p"), a, pad, b);
  ASSERT_TRUE(run.result) << run.result.error().to_string();

  std::vector<uint8_t> payload = pad;
  payload.insert(payload.end(), a.begin(), a.end());
  payload.insert(payload.end(), pad.begin(), pad.end());
  payload.insert(payload.end(), b.begin(), b.end());
  EXPECT_EQ(run.first, sha256(a));
  EXPECT_EQ(run.second, sha256(b));
  EXPECT_EQ(run.whole, sha256(payload));
  const std::string file = velstrand::testing::read_file(tmp.file("p"));
  // The size must match first, or memcmp could read past the end of the file.
  ASSERT_EQ(file.size(), kComponentHeaderLen + payload.size());
  EXPECT_EQ(std::memcmp(payload.data(), file.data() + kComponentHeaderLen, payload.size()), 0);
}

// Each append and each fsync of a clean run fails once in turn: the error
// reaches the builder, naming the file, wherever the stream then is.
TEST(PayloadPipeline, EveryFailedAppendOrFsyncIsReported) {
  const auto a = pattern(2 * kPayloadChunkLen + 99, 3), pad = pattern(3, 1), b = pattern(40, 2);
  for (FsOp op : {FsOp::Append, FsOp::Sync}) {
    uint64_t calls = 0;
    {
      TempDir tmp;
      FaultInjectionEnv env;
      ASSERT_TRUE(write_stream(env, tmp.file("p"), a, pad, b).result);
      calls = env.calls(op);
    }
    // Without this bound a stream that made no such call would pass, as the loop below would not
    // run.
    ASSERT_GE(calls, 2u);
    for (uint64_t skip = 0; skip < calls; ++skip) {
      TempDir tmp;
      FaultInjectionEnv env;
      env.fail_at(op, skip);
      StreamRun run = write_stream(env, tmp.file("p"), a, pad, b);
      ASSERT_FALSE(run.result) << static_cast<int>(op) << " call " << skip << " was swallowed";
      EXPECT_NE(run.result.error().message().find(tmp.file("p")), std::string::npos)
          << run.result.error().to_string();
    }
  }
}

}  // namespace payload_pipeline_test
}  // namespace velstrand
