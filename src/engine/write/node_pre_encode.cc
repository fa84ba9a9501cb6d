#include "engine/write/node_pre_encode.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/labels.h"
#include "core/prop_codec.h"
#include "engine/write/encoded_props.h"
#include "engine/write/pre_encode_pieces.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/stored_node_props.h"
#include "util/parallel.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

bool encodable(const NodeInput& input) {
  return !input.dense_vector && !input.sparse_vector && !input.labels.empty() &&
         input.labels.size() <= kMaxNodeLabels;
}

// The stored form of a map given in its MessagePack form: straight from the
// bytes, or through the map for a spelling the direct reader leaves.
bool stored_node_props_from_msgpack(std::span<const uint8_t> msgpack, Bytes& out) {
  if (encode_stored_node_props_from_msgpack(msgpack, out)) return true;
  MsgpackResult<PropMap> props = decode_props_msgpack(msgpack);
  if (!props) return false;
  encode_stored_node_props(*props, out);
  return true;
}

// Where an input's props come from: its own PropMap, or the MessagePack
// bytes a caller encoded for it.
struct MapProps {
  std::span<const NodeInput> inputs;

  bool append_op(size_t i, uint8_t label_count, Bytes& ops) const {
    const NodeInput& input = inputs[i];
    return bool(append_node_op_template(ops, label_count, input.key, input.weight, input.props));
  }
  bool append_stored(size_t i, Bytes& out) const {
    encode_stored_node_props(inputs[i].props, out);
    return true;
  }
  size_t count(size_t i) const { return inputs[i].props.size(); }
};

struct EncodedProps {
  std::span<const NodeInput> inputs;
  const EncodedPropsBatch& props;

  bool append_op(size_t i, uint8_t label_count, Bytes& ops) const {
    const EncodedPropsBatch::Span& s = props.spans[i];
    if (s.in_input) return false;
    const NodeInput& input = inputs[i];
    return bool(
        append_encoded_node_op_template(ops, label_count, input.key, input.weight, props.of(s)));
  }
  bool append_stored(size_t i, Bytes& out) const {
    const EncodedPropsBatch::Span& s = props.spans[i];
    return s.count == 0 || stored_node_props_from_msgpack(props.of(s), out);
  }
  size_t count(size_t i) const { return props.spans[i].count; }
};

// Encodes inputs [begin, end) into `out` (offsets relative to its own
// buffers); false when one of them cannot be encoded.
template <typename Props>
bool encode_range(std::span<const NodeInput> inputs, const Props& props, size_t begin, size_t end,
                  PreEncodedNodes& out) {
  out.entries.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const NodeInput& input = inputs[i];
    if (!encodable(input)) return false;
    PreEncodedNodes::Entry e;
    if (out.label_names.empty() || out.label_names.back() != input.labels) {
      out.label_names.push_back(input.labels);
    }
    e.label_names_at = static_cast<uint32_t>(out.label_names.size() - 1);
    e.label_count = static_cast<uint8_t>(input.labels.size());
    e.op_at = out.ops.size();
    if (!props.append_op(i, e.label_count, out.ops)) return false;
    e.op_bytes = out.ops.size() - e.op_at;
    e.props_at = out.stored_props.size();
    if (!props.append_stored(i, out.stored_props)) return false;
    e.props_bytes = out.stored_props.size() - e.props_at;
    e.prop_count = props.count(i);
    e.key_hash = node_key_hash(input.key);
    out.entries.push_back(e);
  }
  return true;
}

// Appends `piece` to `out`, moving its offsets behind out's bytes.
void append_piece(PreEncodedNodes& out, PreEncodedNodes& piece) {
  const size_t op_base = out.ops.size();
  const size_t props_base = out.stored_props.size();
  out.ops.insert(out.ops.end(), piece.ops.begin(), piece.ops.end());
  out.stored_props.insert(out.stored_props.end(), piece.stored_props.begin(),
                          piece.stored_props.end());
  // A piece that starts with the list the previous one ended with shares it.
  const bool continues = !out.label_names.empty() && out.label_names.back() == piece.label_names.front();
  const size_t names_base = out.label_names.size() - (continues ? 1 : 0);
  for (size_t i = continues ? 1 : 0; i < piece.label_names.size(); ++i) {
    out.label_names.push_back(std::move(piece.label_names[i]));
  }
  for (PreEncodedNodes::Entry e : piece.entries) {
    e.op_at += op_base;
    e.props_at += props_base;
    e.label_names_at += static_cast<uint32_t>(names_base);
    out.entries.push_back(e);
  }
}

// What the encoded batch holds for the input goes here, not on the
// coordinator.
void give_up_encoded_parts(NodeInput& input) {
  input.labels = {};
  input.props = {};
}

template <typename Props>
PreEncodedNodes pre_encode_with(std::span<NodeInput> inputs, const Props& props) {
  PreEncodedNodes out;
  if (inputs.empty()) return out;
  if (inputs.size() < kPreEncodeParallelInputs) {
    if (!encode_range<Props>(inputs, props, 0, inputs.size(), out)) return {};
    for (NodeInput& input : inputs) give_up_encoded_parts(input);
    return out;
  }
  std::optional<std::vector<PreEncodedNodes>> encoded_pieces = encode_in_pieces<PreEncodedNodes>(
      inputs.size(), [&](size_t begin, size_t end, PreEncodedNodes& piece) {
        return encode_range<Props>(inputs, props, begin, end, piece);
      });
  if (!encoded_pieces) return {};
  std::vector<PreEncodedNodes>& encoded = *encoded_pieces;
  size_t op_bytes = 0;
  size_t props_bytes = 0;
  for (const PreEncodedNodes& piece : encoded) {
    op_bytes += piece.ops.size();
    props_bytes += piece.stored_props.size();
  }
  out.ops.reserve(op_bytes);
  out.stored_props.reserve(props_bytes);
  out.entries.reserve(inputs.size());
  for (PreEncodedNodes& piece : encoded) append_piece(out, piece);
  par::for_each_range(0, inputs.size(), kPreEncodeGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) give_up_encoded_parts(inputs[i]);
  });
  return out;
}

}  // namespace

PreEncodedNodes pre_encode_node_batch(std::span<NodeInput> inputs) {
  return pre_encode_with(inputs, MapProps{inputs});
}

PreEncodedNodes pre_encode_node_batch(std::span<NodeInput> inputs, const EncodedPropsBatch& props) {
  if (props.spans.size() != inputs.size()) return {};
  return pre_encode_with(inputs, EncodedProps{inputs, props});
}

void restore_pre_encoded_props(std::span<NodeInput> inputs, const PreEncodedNodes& encoded) {
  for (size_t i = 0; i < inputs.size() && i < encoded.entries.size(); ++i) {
    const PreEncodedNodes::Entry& e = encoded.entries[i];
    inputs[i].labels = encoded.label_names[e.label_names_at];
    inputs[i].props = decode_stored_node_props(
        std::span<const uint8_t>(encoded.stored_props).subspan(e.props_at, e.props_bytes));
  }
}

}  // namespace velstrand
