// Encoding an edge batch in the caller's thread, before it is submitted, so
// that the commit coordinator only patches and copies bytes.
#include "engine/write/edge_pre_encode.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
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

// One entry at the end of `out`, its op bytes by `append_op`; false when
// they cannot be encoded.
template <typename AppendOp>
bool append_entry(PreEncodedEdges& out, size_t prop_count, AppendOp&& append_op) {
  PreEncodedEdges::Entry e;
  e.op_at = out.ops.size();
  if (!append_op(out.ops)) return false;
  e.op_bytes = out.ops.size() - e.op_at;
  e.prop_count = static_cast<uint32_t>(prop_count);
  // An empty map has a blob in the log but nothing in the memtable.
  if (e.prop_count != 0) e.props_bytes = static_cast<uint32_t>(e.op_bytes - kEdgeOpPropsAt - 16);
  out.entries.push_back(e);
  return true;
}

// Encodes inputs [begin, end) into `out` (offsets relative to its own
// bytes); false when one of them cannot be encoded.
template <typename Props>
bool encode_range(const Props& props, size_t begin, size_t end, PreEncodedEdges& out) {
  out.entries.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (!append_entry(out, props.count(i), [&](Bytes& ops) { return props.append_op(i, ops); })) {
      return false;
    }
  }
  return true;
}

template <typename Props>
PreEncodedEdges pre_encode_with(std::span<EdgeInput> inputs, const Props& props) {
  return pre_encode_batch<PreEncodedEdges>(
      inputs.size(),
      [&](size_t begin, size_t end, PreEncodedEdges& out) {
        return encode_range<Props>(props, begin, end, out);
      },
      join_pre_encoded_edges, [&](size_t i) { inputs[i].props = {}; });
}

}  // namespace

bool append_pre_encoded_edge(PreEncodedEdges& out, NodeId from, NodeId to, float weight,
                             std::span<const uint8_t> props_msgpack, uint32_t prop_count,
                             std::optional<int64_t> valid_to) {
  return append_entry(out, prop_count, [&](Bytes& ops) {
    return bool(append_encoded_edge_op_template(ops, from, to, weight, props_msgpack,
                                                valid_to.value_or(kValidToOpenEnded)));
  });
}

void join_pre_encoded_edges(std::span<PreEncodedEdges> pieces, PreEncodedEdges& out) {
  join_pieces(
      pieces, out, std::array{&PreEncodedEdges::ops}, [](size_t, PreEncodedEdges&) {},
      [](PreEncodedEdges::Entry& e, size_t p, const auto& bases) { e.op_at += bases[0][p]; });
}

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
