#include "engine/write/edge_pre_encode.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "core/prop_codec.h"
#include "util/invariant.h"
#include "util/parallel.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

// As for node batches: batches at least this large are encoded on the
// worker pool, in pieces of about kGrain inputs.
constexpr size_t kParallelInputs = 512;
constexpr size_t kGrain = 256;

// Encodes inputs [begin, end) into `out` (offsets relative to its own
// bytes); false when one of them cannot be encoded.
bool encode_range(std::span<const EdgeInput> inputs, size_t begin, size_t end,
                  PreEncodedEdges& out) {
  out.entries.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const EdgeInput& input = inputs[i];
    if (input.props.size() > std::numeric_limits<uint32_t>::max()) return false;
    PreEncodedEdges::Entry e;
    e.op_at = out.ops.size();
    if (!append_edge_op_template(out.ops, input.from_id, input.to_id, input.weight, input.props,
                                 input.valid_to.value_or(kValidToOpenEnded))) {
      return false;
    }
    e.op_bytes = out.ops.size() - e.op_at;
    e.prop_count = static_cast<uint32_t>(input.props.size());
    // An empty map has a blob in the log but nothing in the memtable.
    if (e.prop_count != 0) e.props_bytes = static_cast<uint32_t>(e.op_bytes - kEdgeOpPropsAt - 16);
    out.entries.push_back(e);
  }
  return true;
}

}  // namespace

PreEncodedEdges pre_encode_edge_batch(std::span<EdgeInput> inputs) {
  PreEncodedEdges out;
  if (inputs.empty()) return out;
  if (inputs.size() < kParallelInputs) {
    if (!encode_range(inputs, 0, inputs.size(), out)) return {};
    for (EdgeInput& input : inputs) input.props = {};
    return out;
  }
  const size_t pieces = (inputs.size() + kGrain - 1) / kGrain;
  std::vector<PreEncodedEdges> encoded(pieces);
  std::atomic<bool> failed = false;
  par::for_each_index(0, pieces, [&](size_t p) {
    const size_t begin = p * kGrain;
    const size_t end = std::min(inputs.size(), begin + kGrain);
    if (!failed.load(std::memory_order_relaxed) && !encode_range(inputs, begin, end, encoded[p])) {
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return {};
  // Each piece's place in the joined bytes, then the pieces copied there in
  // parallel.
  std::vector<size_t> base(pieces + 1, 0);
  for (size_t p = 0; p < pieces; ++p) base[p + 1] = base[p] + encoded[p].ops.size();
  out.ops.resize(base[pieces]);
  out.entries.resize(inputs.size());
  par::for_each_index(0, pieces, [&](size_t p) {
    std::ranges::copy(encoded[p].ops, out.ops.begin() + static_cast<ptrdiff_t>(base[p]));
    PreEncodedEdges::Entry* to = out.entries.data() + p * kGrain;
    for (PreEncodedEdges::Entry e : encoded[p].entries) {
      e.op_at += base[p];
      *to++ = e;
    }
    encoded[p] = {};
    const size_t end = std::min(inputs.size(), (p + 1) * kGrain);
    for (size_t i = p * kGrain; i < end; ++i) inputs[i].props = {};
  });
  return out;
}

void restore_pre_encoded_edge_props(std::span<EdgeInput> inputs, const PreEncodedEdges& encoded) {
  for (size_t i = 0; i < inputs.size() && i < encoded.entries.size(); ++i) {
    const PreEncodedEdges::Entry& e = encoded.entries[i];
    if (e.prop_count == 0) continue;
    auto props = decode_props_msgpack(
        std::span<const uint8_t>(encoded.ops).subspan(e.op_at + kEdgeOpPropsAt, e.props_bytes));
    // The bytes were encoded by pre_encode_edge_batch from these very maps.
    if (!props) engine_invariant_failed("pre-encoded edge properties do not decode");
    inputs[i].props = std::move(*props);
  }
}

}  // namespace velstrand
