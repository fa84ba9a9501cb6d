// The output's degree file: per node, the sum of the inputs' deltas. Open
// checks only an input file's header and length, so each one is checked in
// full here, its payload digest included, before any entry of it is
// trusted. A damaged or missing input file leaves the output without one;
// degree reads then walk adjacency.
//
// The sum is built in memory (64 bytes per node with a non-zero sum, and
// as much again for the encoded payload) and written with the flush's
// writer, so both kinds of segment carry one format from one encoder.
#include <bit>
#include <queue>

#include <fmt/format.h>

#include "compaction/compaction_build.h"
#include "segment/format/segment_layout.h"
#include "segment/write/degree_delta_file.h"
#include "util/hash.h"

namespace velstrand {
namespace {

bool counters_zero(const DegreeDeltaCounters& c) {
  return c.out_degree == 0 && c.in_degree == 0 && c.self_loop_count == 0 &&
         c.bounded_validity_count == 0 && c.out_weight_sum == 0.0 && c.in_weight_sum == 0.0 &&
         c.self_loop_weight_sum == 0.0;
}

// Integer counters add as wrapping two's complement, so that damaged
// counts cannot reach undefined behaviour; floats add in double.
void add_counters(NodeDegreeDelta& sum, const DegreeDeltaCounters& c) {
  auto wrap = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  sum.out_edges = wrap(sum.out_edges, c.out_degree);
  sum.in_edges = wrap(sum.in_edges, c.in_degree);
  sum.out_weight += c.out_weight_sum;
  sum.in_weight += c.in_weight_sum;
  sum.self_loops = wrap(sum.self_loops, c.self_loop_count);
  sum.self_loop_weight += c.self_loop_weight_sum;
  sum.time_bounded_edges = wrap(sum.time_bounded_edges, c.bounded_validity_count);
}

}  // namespace

Result<DegreeSidecarShape> check_input_degree_file(PayloadBytes payload) {
  const DegreeSidecarShape shape = VS_TRY(validate_degree_sidecar(payload));
  const uint64_t body = payload.size() - kDegreeDeltaChecksumLen;
  const uint32_t stored = detail::load_le<uint32_t>(payload.data() + body);
  if (crc32_ieee(payload.first(static_cast<size_t>(body))) != stored) {
    return Err(segment_corrupt("degree sidecar CRC mismatch"));
  }
  const uint64_t entries_at = kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * shape.blocks;
  auto node_at = [&](uint64_t i) {
    return detail::load_le<uint64_t>(payload.data() + entries_at + kDegreeDeltaEntryLen * i);
  };
  auto counters_at = [&](uint64_t i) {
    const uint8_t* e = payload.data() + entries_at + kDegreeDeltaEntryLen * i;
    auto i64 = [&](size_t at) { return detail::load_le<int64_t>(e + at); };
    auto f64 = [&](size_t at) { return std::bit_cast<double>(detail::load_le<uint64_t>(e + at)); };
    return DegreeDeltaCounters{i64(8), i64(16), f64(24), f64(32), i64(40), f64(48), i64(56)};
  };
  for (uint64_t i = 0; i < shape.entries; ++i) {
    if (i > 0 && node_at(i) <= node_at(i - 1)) {
      return Err(segment_corrupt(
          fmt::format("degree sidecar node IDs are not strictly sorted at entry {}", i)));
    }
    if (counters_zero(counters_at(i))) {
      return Err(segment_corrupt(fmt::format("degree sidecar contains zero delta at entry {}", i)));
    }
  }
  for (uint64_t k = 0; k < shape.blocks; ++k) {
    const uint64_t first_node = VS_TRY(read_u64_at(payload, kDegreeDeltaHeaderLen + 16 * k));
    const uint64_t start = VS_TRY(read_u64_at(payload, kDegreeDeltaHeaderLen + 16 * k + 8));
    if (start != kDegreeDeltaBlockSize * k) {
      return Err(segment_corrupt(fmt::format("degree sidecar block {} starts at {}, expected {}", k,
                                             start, kDegreeDeltaBlockSize * k)));
    }
    if (start >= shape.entries) {
      return Err(segment_corrupt(fmt::format("degree sidecar block {} start {} exceeds entry count {}",
                                             k, start, shape.entries)));
    }
    if (node_at(start) != first_node) {
      return Err(segment_corrupt(
          fmt::format("degree sidecar block {} first node {} does not match entry {}", k,
                      first_node, node_at(start))));
    }
  }
  return shape;
}

Result<std::optional<ComponentRecord>> merge_compaction_degree_deltas(
    Env& env, const std::string& build_dir, uint64_t segment_id,
    std::span<const LoadedSegment* const> inputs, const SegmentSourceDigests& digests) {
  std::vector<const DegreeSidecarHandle*> files;
  for (const LoadedSegment* seg : inputs) {
    if (!seg->degree_sidecar()) return std::nullopt;
    files.push_back(&*seg->degree_sidecar());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const PayloadBytes payload = files[i]->payload.bytes();
    if (!check_input_degree_file(payload)) return std::nullopt;
    const ComponentRecord* record =
        inputs[i]->components().find_component_record(ComponentKind(ComponentKindCode::DegreeDelta));
    if (record && !check_component_payload_digest(inputs[i]->segment_id(), *record, payload)) {
      return std::nullopt;
    }
  }

  // Min-heap of (node id, input position): one node's entries come out in
  // ascending input position and are summed in that order. Walked twice:
  // once to count the sums, so that the list is allocated once at its size
  // rather than grown (and copied) as it fills.
  auto merge = [&](auto&& emit) {
    using Head = std::pair<NodeId, size_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
    std::vector<uint64_t> cursor(files.size(), 0);
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i]->shape.entries > 0) heap.emplace(files[i]->entry(0).first, i);
    }
    while (!heap.empty()) {
      const NodeId node = heap.top().first;
      NodeDegreeDelta sum;
      while (!heap.empty() && heap.top().first == node) {
        const size_t i = heap.top().second;
        heap.pop();
        add_counters(sum, files[i]->entry(cursor[i]).second);
        if (++cursor[i] < files[i]->shape.entries) heap.emplace(files[i]->entry(cursor[i]).first, i);
      }
      if (!sum.is_zero()) emit(node, sum);
    }
  };
  uint64_t sums = 0;
  merge([&](NodeId, const NodeDegreeDelta&) { ++sums; });
  std::vector<DegreeDeltaEntry> merged;
  merged.reserve(sums);
  merge([&](NodeId node, const NodeDegreeDelta& sum) { merged.push_back({node, sum}); });
  return VS_TRY(write_degree_delta_file(env, build_dir, segment_id, digests, merged));
}

}  // namespace velstrand
