// The verification of payload digests on first read: a damaged payload is
// refused with its component's error on every read of it, the others read
// as before; racing first readers share one verification; a reader goes on
// with the hash the background share began and settles it for both;
// trusted and carried over checks are not repeated.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "segment/read/segment_reader.h"
#include "segment_fixture.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace segment_payload_check_test {

using enum ComponentKindCode;
using testing::TempDir;
using testing::WrittenSegment;

struct Written {
  TempDir tmp;
  WrittenSegment segment;
};

std::unique_ptr<Written> write_small() {
  auto w = std::make_unique<Written>();
  auto s = testing::write_fixture_segment(default_env(), w->tmp.file("seg_0007"), testing::small_fixture());
  EXPECT_TRUE(s) << s.error().to_string();
  if (s) w->segment = std::move(*s);
  return w;
}

std::unique_ptr<LoadedSegment> open(const Written& w) {
  auto seg = load_segment(default_env(), w.segment.dir, w.segment.info, std::nullopt, {});
  EXPECT_TRUE(seg) << seg.error().to_string();
  return seg ? std::move(*seg) : nullptr;
}

// Inverts the middle byte of a packed component's range in segment.core,
// behind the digest recorded for it.
void flip_packed(const Written& w, const LoadedSegment& seg, ComponentKindCode kind) {
  const ComponentRecord* r = seg.components().find_component_record(ComponentKind(kind));
  ASSERT_NE(r, nullptr);
  const auto& h = std::get<PackedRangeHandle>(r->handle);
  ASSERT_GT(h.len, 0u);
  const std::string path = w.segment.dir + "/segment.core";
  std::string core = testing::read_file(path);
  core[192 + h.offset + h.len / 2] ^= 0xFF;
  testing::write_file(path, core);
}

// A small segment with `kind` damaged behind its digest, and a reader of it.
struct Damaged {
  std::unique_ptr<Written> written;
  std::unique_ptr<LoadedSegment> seg;
};
Damaged damaged(ComponentKindCode kind) {
  Damaged d{write_small(), nullptr};
  if (auto pristine = open(*d.written)) flip_packed(*d.written, *pristine, kind);
  d.seg = open(*d.written);
  return d;
}

std::string error_of(const Result<PayloadBytes>& r) { return r ? std::string() : r.error().to_string(); }

TEST(SegmentPayloadCheck, ADamagedPayloadIsRefusedOnEveryReadAndNoOtherIs) {
  Damaged d = damaged(NodeLabelIndex);
  const std::unique_ptr<LoadedSegment>& seg = d.seg;
  ASSERT_TRUE(seg);
  const std::string first = error_of(seg->bytes(NodeLabelIndex));
  EXPECT_TRUE(first.starts_with("corrupt record: segment 7 component NodeLabelIndex payload SHA-256 does not match its record"))
      << first;
  EXPECT_EQ(error_of(seg->bytes(NodeLabelIndex)), first);
  EXPECT_EQ(seg->components().get_state(ComponentKind(NodeLabelIndex)).state,
            ComponentAvailability::State::CorruptIdentity);
  for (auto kind : {NodeRecords, NodeMetadata, KeyIndex, AdjOutPostings}) EXPECT_TRUE(seg->bytes(kind));
  EXPECT_TRUE(*seg->get_node(1));
  // The background share takes the reader's outcome.
  const auto found = seg->verify_in_pieces(NodeLabelIndex, 4, [] { return true; });
  ASSERT_TRUE(found);
  EXPECT_EQ("corrupt record: " + *found, first);
}

TEST(SegmentPayloadCheck, RacingFirstReadersAllSeeTheOneOutcome) {
  Damaged d = damaged(EdgeRecords);
  const std::unique_ptr<LoadedSegment>& seg = d.seg;
  ASSERT_TRUE(seg);
  std::atomic<int> refused{0}, read{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      refused += !seg->bytes(EdgeRecords);
      read += seg->bytes(NodeRecords).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(read.load(), 8);
}

TEST(SegmentPayloadCheck, TheBackgroundShareStopsWhenAskedAndSettlesOtherwise) {
  Damaged d = damaged(KeyIndex);
  const std::unique_ptr<LoadedSegment>& seg = d.seg;
  ASSERT_TRUE(seg);
  const std::vector<ComponentKindCode>& kinds = seg->digest_payloads();
  EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), KeyIndex) != kinds.end());
  // Stopped after its first piece: nothing settled, a reader still verifies.
  EXPECT_FALSE(seg->verify_in_pieces(KeyIndex, 1, [] { return false; }));
  for (const ComponentKindCode kind : kinds) {
    const auto found = seg->verify_in_pieces(kind, 16, [] { return true; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->empty(), kind != KeyIndex) << ComponentKind(kind).to_string() << ": " << *found;
  }
  EXPECT_FALSE(seg->bytes(KeyIndex));

  // Stopped past the damaged byte: the reader that goes on from there
  // still finds it, and a share that comes after takes the outcome.
  Damaged again = damaged(NodeMetadata);
  ASSERT_TRUE(again.seg);
  const size_t len = again.seg->unchecked_bytes(NodeMetadata).size();
  EXPECT_FALSE(again.seg->verify_in_pieces(NodeMetadata, len / 2 + 1, [] { return false; }));
  EXPECT_FALSE(again.seg->bytes(NodeMetadata));
  const auto found = again.seg->verify_in_pieces(NodeMetadata, 16, [] { return true; });
  ASSERT_TRUE(found);
  EXPECT_EQ("corrupt record: " + *found, error_of(again.seg->bytes(NodeMetadata)));
}

TEST(SegmentPayloadCheck, TrustedAndCarriedOverChecksAreNotRepeated) {
  Damaged d = damaged(AdjInIndex);
  const Written& w = *d.written;
  // Trusted (as a segment this process wrote): not hashed, so the flip
  // behind the digest is not seen.
  auto trusted = open(w);
  ASSERT_TRUE(trusted);
  trusted->trust_payloads();
  EXPECT_TRUE(trusted->bytes(AdjInIndex));

  auto first = open(w);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->bytes(AdjInIndex));
  EXPECT_TRUE(first->bytes(AdjOutIndex));
  auto again = open(w);
  ASSERT_TRUE(again);
  again->take_payload_checks(*first);
  EXPECT_EQ(error_of(again->bytes(AdjInIndex)), error_of(first->bytes(AdjInIndex)));
  EXPECT_EQ(again->components().get_state(ComponentKind(AdjInIndex)).state,
            ComponentAvailability::State::CorruptIdentity);
  EXPECT_TRUE(again->bytes(AdjOutIndex));
}

}  // namespace segment_payload_check_test
}  // namespace velstrand
