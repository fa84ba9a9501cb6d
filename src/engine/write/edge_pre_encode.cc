#include "engine/write/edge_pre_encode.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "core/prop_codec.h"
#include "engine/write/encoded_props.h"
#include "engine/write/pre_encode_pieces.h"
#include "util/invariant.h"
#include "util/parallel.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

// Where an input's props come from: its own PropMap, or the MessagePack
// bytes a caller encoded for it.
struct MapProps {
  std::span<const EdgeInput> inputs;

  bool append_op(size_t i, Bytes& ops) const {
    const EdgeInput& input = inputs[i];
    if (input.props.size() > std::numeric_limits<uint32_t>::max()) return false;
    return bool(append_edge_op_template(ops, input.from_id, input.to_id, input.weight, input.props,
                                        input.valid_to.value_or(kValidToOpenEnded)));
  }
  size_t count(size_t i) const { return inputs[i].props.size(); }
};

struct EncodedProps {
  std::span<const EdgeInput> inputs;
  const EncodedPropsBatch& props;

  bool append_op(size_t i, Bytes& ops) const {
    const EncodedPropsBatch::Span& s = props.spans[i];
    if (s.in_input) return false;
    const EdgeInput& input = inputs[i];
    return bool(append_encoded_edge_op_template(ops, input.from_id, input.to_id, input.weight,
                                                props.of(s),
                                                input.valid_to.value_or(kValidToOpenEnded)));
  }
  size_t count(size_t i) const { return props.spans[i].count; }
};

// Encodes inputs [begin, end) into `out` (offsets relative to its own
// bytes); false when one of them cannot be encoded.
template <typename Props>
bool encode_range(const Props& props, size_t begin, size_t end, PreEncodedEdges& out) {
  out.entries.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    PreEncodedEdges::Entry e;
    e.op_at = out.ops.size();
    if (!props.append_op(i, out.ops)) return false;
    e.op_bytes = out.ops.size() - e.op_at;
    e.prop_count = static_cast<uint32_t>(props.count(i));
    // An empty map has a blob in the log but nothing in the memtable.
    if (e.prop_count != 0) e.props_bytes = static_cast<uint32_t>(e.op_bytes - kEdgeOpPropsAt - 16);
    out.entries.push_back(e);
  }
  return true;
}

// A large batch: pieces encoded in parallel, then joined in parallel; `out`
// stays empty when an input cannot be encoded.
template <typename Props>
void encode_in_parallel(std::span<EdgeInput> inputs, const Props& props, PreEncodedEdges& out) {
  std::optional<std::vector<PreEncodedEdges>> encoded_pieces = encode_in_pieces<PreEncodedEdges>(
      inputs.size(), [&](size_t begin, size_t end, PreEncodedEdges& piece) {
        return encode_range<Props>(props, begin, end, piece);
      });
  if (!encoded_pieces) return;
  std::vector<PreEncodedEdges>& encoded = *encoded_pieces;
  const size_t pieces = encoded.size();
  // Each piece's place in the joined bytes, then the pieces copied there in
  // parallel.
  std::vector<size_t> base(pieces + 1, 0);
  for (size_t p = 0; p < pieces; ++p) base[p + 1] = base[p] + encoded[p].ops.size();
  out.ops.resize(base[pieces]);
  out.entries.resize(inputs.size());
  par::for_each_index(0, pieces, [&](size_t p) {
    std::ranges::copy(encoded[p].ops, out.ops.begin() + static_cast<ptrdiff_t>(base[p]));
    PreEncodedEdges::Entry* to = out.entries.data() + p * kPreEncodeGrain;
    for (PreEncodedEdges::Entry e : encoded[p].entries) {
      e.op_at += base[p];
      *to++ = e;
    }
    encoded[p] = {};
    const size_t end = std::min(inputs.size(), (p + 1) * kPreEncodeGrain);
    for (size_t i = p * kPreEncodeGrain; i < end; ++i) inputs[i].props = {};
  });
}

template <typename Props>
PreEncodedEdges pre_encode_with(std::span<EdgeInput> inputs, const Props& props) {
  PreEncodedEdges out;
  if (inputs.empty()) return out;
  if (inputs.size() < kPreEncodeParallelInputs) {
    if (!encode_range<Props>(props, 0, inputs.size(), out)) return {};
    for (EdgeInput& input : inputs) input.props = {};
    return out;
  }
  // The caller waits for the pieces: foreground work.
  par::foreground([&] { encode_in_parallel(inputs, props, out); });
  return out;
}

}  // namespace

PreEncodedEdges pre_encode_edge_batch(std::span<EdgeInput> inputs) {
  return pre_encode_with(inputs, MapProps{inputs});
}

PreEncodedEdges pre_encode_edge_batch(std::span<EdgeInput> inputs, const EncodedPropsBatch& props) {
  if (props.spans.size() != inputs.size()) return {};
  return pre_encode_with(inputs, EncodedProps{inputs, props});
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
