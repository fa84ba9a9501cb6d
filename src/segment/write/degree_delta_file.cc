// degree_delta.dat: the net degree changes a segment's writes made to each
// node, so that degree reads need not walk adjacency.
#include "segment/write/degree_delta_file.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "segment/format/segment_layout.h"
#include "segment/write/packed_field_sink.h"
#include "segment/write/segment_build.h"
#include "util/hash.h"

namespace velstrand {

// Encodes per-node degree deltas into one checksummed payload and writes it as a component file.
// Entries taken from the degree cache pass the encoder's zero and order checks and reach the file
// in a single write; one overload encodes them itself, the other takes a payload encoded earlier.
// Entries are copied as raw memory, so these assertions tie byte order, size and field offsets to
// the file layout.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(DegreeDeltaEntry) == kDegreeDeltaEntryLen);
static_assert(std::is_trivially_copyable_v<DegreeDeltaEntry>);
static_assert(offsetof(DegreeDeltaEntry, delta) == 8);
// Offsets are within the delta, which itself sits 8 bytes into the entry: self_loops at 32 is byte
// 40 of an entry. The copy names no fields, so reordering them would silently change the file
// without this check.
static_assert(offsetof(NodeDegreeDelta, out_edges) == 0 && offsetof(NodeDegreeDelta, in_edges) == 8 &&
              offsetof(NodeDegreeDelta, out_weight) == 16 && offsetof(NodeDegreeDelta, in_weight) == 24 &&
              offsetof(NodeDegreeDelta, self_loops) == 32 &&
              offsetof(NodeDegreeDelta, self_loop_weight) == 40 &&
              offsetof(NodeDegreeDelta, walk_only_edges) == 48);

std::vector<DegreeDeltaEntry> degree_delta_entries(const DegreeCache& cache) {
  return cache.newest_ascending();
}

Result<std::vector<uint8_t>> encode_degree_delta_payload(
    std::span<const DegreeDeltaEntry> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].delta.is_zero()) {
      return Err(EngineError::invalid_operation(
          "sorted degree sidecar entries must not include zero deltas"));
    }
    // Equal ids are refused too, so a node has at most one entry. The first entry is compared with
    // nothing, so node id 0 is accepted there.
    if (i > 0 && entries[i].node_id <= entries[i - 1].node_id) {
      return Err(EngineError::invalid_operation(
          "sorted degree sidecar entries must be strictly ordered by node id"));
    }
  }
  const uint64_t n = entries.size();
  // Rounds up, so a partly filled last block still gets a row: 600 entries in blocks of 256 give 3
  // blocks, and no entries give 0.
  const uint64_t blocks = (n + kDegreeDeltaBlockSize - 1) / kDegreeDeltaBlockSize;
  std::vector<uint8_t> out;
  // The exact final size, so the appends below never reallocate: 600 entries take 32 + 16 * 3 + 64
  // * 600 + 4 = 38484 bytes.
  out.reserve(kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * blocks +
              kDegreeDeltaEntryLen * n + kDegreeDeltaChecksumLen);
  out.insert(out.end(), kDegreeDeltaMagic.begin(), kDegreeDeltaMagic.end());
  append_le<uint32_t>(out, kDegreeDeltaVersion);
  append_le<uint32_t>(out, kDegreeDeltaBlockSize);
  append_le<uint64_t>(out, n);
  append_le<uint64_t>(out, blocks);
  for (uint64_t k = 0; k < blocks; ++k) {
    // The index stays below n for every k because blocks is rounded up from n; with 600 entries
    // the rows name entries 0, 256 and 512.
    append_le<uint64_t>(out, entries[k * kDegreeDeltaBlockSize].node_id);
    append_le<uint64_t>(out, k * kDegreeDeltaBlockSize);
  }
  // An entry's bytes are the entry in memory.
  const size_t entries_at = out.size();
  out.resize(entries_at + kDegreeDeltaEntryLen * n);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(out.data() + entries_at, entries.data(), kDegreeDeltaEntryLen * n);
  // The checksum is evaluated before the append grows `out`, so it covers everything but itself.
  append_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

Result<ComponentRecord> write_degree_delta_file(Env& env, const std::string& build_dir,
                                                uint64_t segment_id,
                                                const SegmentSourceDigests& digests,
                                                std::span<const DegreeDeltaEntry> entries) {
  ComponentWriter writer =
      VS_TRY(create_contract_component_file(env, build_dir, segment_id, ComponentKindCode::DegreeDelta));
  const std::vector<uint8_t> payload = VS_TRY(encode_degree_delta_payload(entries));
  VS_TRY(write_component_bytes(writer, payload));
  return finish_component_file(std::move(writer), {digests.dependency(5)});
}

Result<ComponentRecord> write_degree_delta_file(Env& env, const std::string& build_dir,
                                                uint64_t segment_id,
                                                const SegmentSourceDigests& digests,
                                                Result<std::vector<uint8_t>> payload) {
  ComponentWriter writer =
      VS_TRY(create_contract_component_file(env, build_dir, segment_id, ComponentKindCode::DegreeDelta));
  if (!payload) return Err(std::move(payload).error());
  VS_TRY(write_component_bytes(writer, *payload));
  return finish_component_file(std::move(writer), {digests.dependency(5)});
}

}  // namespace velstrand
