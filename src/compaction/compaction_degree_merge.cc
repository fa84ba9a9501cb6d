// The output's degree file: per node, the sum of the inputs' deltas, less
// what the edges the merge dropped with an end contributed. Open
// checks only an input file's header and length, so each one is checked in
// full here, its payload digest included, before any entry of it is
// trusted. A damaged or missing input file leaves the output without one;
// degree reads then walk adjacency.
//
// The sum is built in memory (64 bytes per node with a non-zero sum, and
// as much again for the encoded payload) beside the record writes, and
// written with the flush's writer, so both kinds of segment carry one
// format from one encoder.
#include <algorithm>
#include <bit>
#include <queue>

#include <fmt/format.h>

#include "compaction/compaction_build.h"
#include "segment/format/segment_layout.h"
#include "segment/write/degree_delta_file.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

// The sum runs in up to kDegreeRanges node-id ranges of about
// kDegreeRangeEntries entries of the largest input each.
constexpr uint64_t kDegreeRanges = 64;
constexpr uint64_t kDegreeRangeEntries = 16384;

// Integer counters add as wrapping two's complement, so that damaged
// counts cannot reach undefined behaviour; floats add in double.
void add_counters(NodeDegreeDelta& sum, const NodeDegreeDelta& c) {
  auto wrap = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  sum.out_edges = wrap(sum.out_edges, c.out_edges);
  sum.in_edges = wrap(sum.in_edges, c.in_edges);
  sum.out_weight += c.out_weight;
  sum.in_weight += c.in_weight;
  sum.self_loops = wrap(sum.self_loops, c.self_loops);
  sum.self_loop_weight += c.self_loop_weight;
  sum.walk_only_edges = wrap(sum.walk_only_edges, c.walk_only_edges);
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
    return decode_degree_delta_entry(payload.data() + entries_at + kDegreeDeltaEntryLen * i);
  };
  for (uint64_t i = 0; i < shape.entries; ++i) {
    if (i > 0 && node_at(i) <= node_at(i - 1)) {
      return Err(segment_corrupt(
          fmt::format("degree sidecar node IDs are not strictly sorted at entry {}", i)));
    }
    if (counters_at(i).is_zero()) {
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

std::optional<Result<std::vector<uint8_t>>> sum_compaction_degree_deltas(
    std::span<const LoadedSegment* const> inputs, std::span<const DegreeDeltaEntry> dropped) {
  std::vector<const DegreeSidecarHandle*> files;
  for (const LoadedSegment* seg : inputs) {
    if (!seg->degree_sidecar()) return std::nullopt;
    files.push_back(&*seg->degree_sidecar());
  }
  std::vector<uint8_t> sound(files.size(), 0);
  par::for_each_index(0, files.size(), [&](size_t i) {
    const PayloadBytes payload = files[i]->payload.bytes();
    if (!check_input_degree_file(payload)) return;
    const ComponentRecord* record =
        inputs[i]->components().find_component_record(ComponentKind(ComponentKindCode::DegreeDelta));
    if (record && !check_component_payload_digest(inputs[i]->segment_id(), *record, payload)) return;
    sound[i] = 1;
  });
  for (uint8_t ok : sound) {
    if (!ok) return std::nullopt;
  }

  // The node ids are cut into ranges at entries of the largest file, taken
  // at even steps (its ids ascend strictly, so the cuts do too), and the
  // ranges are summed on the CPU pool. Within a range, a min-heap of (node
  // id, input position) gives one node's entries in ascending input
  // position, summed in that order; the dropped edges' entries come after
  // the inputs' (position files.size()). Each range is walked twice: once
  // to count its sums, so that the list is allocated once at its size
  // rather than grown (and copied) as it fills.
  const size_t sources = files.size() + 1;
  auto entries_of = [&](size_t i) { return i < files.size() ? files[i]->shape.entries : dropped.size(); };
  auto entry = [&](size_t i, uint64_t k) -> std::pair<NodeId, NodeDegreeDelta> {
    if (i < files.size()) return files[i]->entry(k);
    return {dropped[k].node_id, dropped[k].delta};
  };
  size_t largest = 0;
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i]->shape.entries > files[largest]->shape.entries) largest = i;
  }
  const uint64_t most = files.empty() ? 0 : files[largest]->shape.entries;
  const uint64_t ranges = std::clamp<uint64_t>(most / kDegreeRangeEntries, 1, kDegreeRanges);
  std::vector<NodeId> cuts;  // range r is [cuts[r - 1], cuts[r]), open at both ends
  for (uint64_t r = 1; r < ranges; ++r) cuts.push_back(files[largest]->entry(r * most / ranges).first);
  // The first entry of source i at or past `node`.
  auto seek = [&](size_t i, NodeId node) {
    uint64_t lo = 0, hi = entries_of(i);
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (entry(i, mid).first < node) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  auto merge = [&](uint64_t r, auto&& emit) {
    using Head = std::pair<NodeId, size_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
    std::vector<uint64_t> cursor(sources, 0), end(sources, 0);
    for (size_t i = 0; i < sources; ++i) {
      cursor[i] = r == 0 ? 0 : seek(i, cuts[r - 1]);
      end[i] = r + 1 == ranges ? entries_of(i) : seek(i, cuts[r]);
      if (cursor[i] < end[i]) heap.emplace(entry(i, cursor[i]).first, i);
    }
    while (!heap.empty()) {
      const NodeId node = heap.top().first;
      NodeDegreeDelta sum;
      while (!heap.empty() && heap.top().first == node) {
        const size_t i = heap.top().second;
        heap.pop();
        add_counters(sum, entry(i, cursor[i]).second);
        if (++cursor[i] < end[i]) heap.emplace(entry(i, cursor[i]).first, i);
      }
      if (!sum.is_zero()) emit(node, sum);
    }
  };
  std::vector<uint64_t> first(ranges + 1, 0);
  par::for_each_index(0, ranges, [&](size_t r) {
    merge(r, [&](NodeId, const NodeDegreeDelta&) { ++first[r + 1]; });
  });
  for (uint64_t r = 0; r < ranges; ++r) first[r + 1] += first[r];
  std::vector<DegreeDeltaEntry> merged(first[ranges]);
  par::for_each_index(0, ranges, [&](size_t r) {
    uint64_t at = first[r];
    merge(r, [&](NodeId node, const NodeDegreeDelta& sum) { merged[at++] = {node, sum}; });
  });
  return encode_degree_delta_payload(merged);
}

}  // namespace velstrand
