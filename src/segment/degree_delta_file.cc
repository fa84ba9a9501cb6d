/*
 * Turns the newest degree deltas of a cache into a sorted, block-indexed payload and stores it as
 * a component file. The entries are first flattened and sorted by node id, then encoded as header,
 * block rows, entries and checksum, and finally passed through the component writer, which adds
 * the identity header. The order by node id carries the whole format: a block row holds just the
 * first id of its block, and lookups search on that.
 */
#include "segment/degree_delta_file.h"

#include <algorithm>

#include "segment/packed_field_sink.h"
#include "segment/segment_build.h"
#include "segment/segment_layout.h"
#include "util/hash.h"

namespace velstrand {

// Zero deltas are not filtered at this point; the encoder refuses any it is given.
std::vector<DegreeDeltaEntry> degree_delta_entries(const DegreeCache& cache) {
  std::vector<DegreeDeltaEntry> out;
  cache.for_each_newest([&](NodeId node, const NodeDegreeDelta& delta) { out.push_back({node, delta}); });
  std::sort(out.begin(), out.end(), [](const DegreeDeltaEntry& a, const DegreeDeltaEntry& b) {
    return a.node_id < b.node_id;
  });
  return out;
}

Result<std::vector<uint8_t>> encode_degree_delta_payload(
    std::span<const DegreeDeltaEntry> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].delta.is_zero()) {
      return Err(EngineError::invalid_operation(
          "sorted degree sidecar entries must not include zero deltas"));
    }
    // Equal ids are refused as well as descending ones, because a lookup returns a single entry
    // per node.
    if (i > 0 && entries[i].node_id <= entries[i - 1].node_id) {
      return Err(EngineError::invalid_operation(
          "sorted degree sidecar entries must be strictly ordered by node id"));
    }
  }
  const uint64_t n = entries.size();
  // Rounds up, so a partly filled last block gets its own row. With blocks of 256, 600 entries
  // need 3 rows, starting at entries 0, 256 and 512. No entries means no rows, leaving header and
  // checksum.
  const uint64_t blocks = (n + kDegreeDeltaBlockSize - 1) / kDegreeDeltaBlockSize;
  std::vector<uint8_t> out;
  out.reserve(kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * blocks +
              kDegreeDeltaEntryLen * n + kDegreeDeltaChecksumLen);
  out.insert(out.end(), kDegreeDeltaMagic.begin(), kDegreeDeltaMagic.end());
  append_le<uint32_t>(out, kDegreeDeltaVersion);
  append_le<uint32_t>(out, kDegreeDeltaBlockSize);
  append_le<uint64_t>(out, n);
  append_le<uint64_t>(out, blocks);
  for (uint64_t k = 0; k < blocks; ++k) {
    append_le<uint64_t>(out, entries[k * kDegreeDeltaBlockSize].node_id);
    append_le<uint64_t>(out, k * kDegreeDeltaBlockSize);
  }
  // Eight fields of eight bytes each, in the order in which DegreeSidecarHandle::entry reads them
  // at fixed offsets. Changing one side requires changing the other.
  for (const DegreeDeltaEntry& e : entries) {
    append_le<uint64_t>(out, e.node_id);
    append_le<int64_t>(out, e.delta.out_edges);
    append_le<int64_t>(out, e.delta.in_edges);
    append_le<double>(out, e.delta.out_weight);
    append_le<double>(out, e.delta.in_weight);
    append_le<int64_t>(out, e.delta.self_loops);
    append_le<double>(out, e.delta.self_loop_weight);
    append_le<int64_t>(out, e.delta.time_bounded_edges);
  }
  // The checksum is computed before the append runs, so it covers everything from the magic to the
  // last entry but not itself.
  append_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

Result<ComponentRecord> write_degree_delta_file(Env& env, const std::string& build_dir,
                                                uint64_t segment_id,
                                                const SegmentSourceDigests& digests,
                                                std::span<const DegreeDeltaEntry> entries) {
  const ComponentKind kind(ComponentKindCode::DegreeDelta);
  const ComponentContract& contract = kind_contract(kind);
  ComponentWriter writer = VS_TRY(create_component_file(
      env, build_dir, segment_id, std::string(kDegreeDeltaFileName), kind, contract.requirement,
      contract.trust_class, semantic_fingerprint(contract.semantic_name)));
  // An encoding error leaves before finish_component_file, so no record is returned for the file
  // already created.
  const std::vector<uint8_t> payload = VS_TRY(encode_degree_delta_payload(entries));
  VS_TRY(write_component_bytes(writer, payload));
  return finish_component_file(std::move(writer), {digests.dependency(5)});
}

}  // namespace velstrand
