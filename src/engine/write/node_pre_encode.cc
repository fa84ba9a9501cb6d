// Encoding a node batch in the caller's thread, before it is submitted, so that
// the commit coordinator only patches and copies bytes.
#include "engine/write/node_pre_encode.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One entry at the end of `out`: the op bytes by `append_op`, the stored
// props by `append_stored`; false when either cannot be encoded.
template <typename AppendOp, typename AppendStored>
bool append_entry(PreEncodedNodes& out, std::span<const std::string> labels, std::string_view key,
                  float weight, size_t prop_count, AppendOp&& append_op,
                  AppendStored&& append_stored) {
  PreEncodedNodes::Entry e;
  if (out.label_names.empty() || !std::ranges::equal(out.label_names.back(), labels)) {
    out.label_names.emplace_back(labels.begin(), labels.end());
  }
  e.label_names_at = static_cast<uint32_t>(out.label_names.size() - 1);
  e.label_count = static_cast<uint8_t>(labels.size());
  e.op_at = out.ops.size();
  if (!append_op(e.label_count, out.ops)) return false;
  e.op_bytes = out.ops.size() - e.op_at;
  e.props_at = out.stored_props.size();
  if (!append_stored(out.stored_props)) return false;
  e.props_bytes = out.stored_props.size() - e.props_at;
  e.prop_count = prop_count;
  e.key_hash = node_key_hash(key);
  e.key_bytes = static_cast<uint32_t>(key.size());  // the op took it: at most 64 KiB
  e.weight = weight;
  out.entries.push_back(e);
  return true;
}

// Encodes inputs [begin, end) into `out` (offsets relative to its own
// buffers); false when one of them cannot be encoded.
template <typename Props>
bool encode_range(std::span<const NodeInput> inputs, const Props& props, size_t begin, size_t end,
                  PreEncodedNodes& out) {
  out.entries.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const NodeInput& input = inputs[i];
    if (!encodable(input)) return false;
    const bool appended = append_entry(
        out, input.labels, input.key, input.weight, props.count(i),
        [&](uint8_t label_count, Bytes& ops) { return props.append_op(i, label_count, ops); },
        [&](Bytes& stored) { return props.append_stored(i, stored); });
    if (!appended) return false;
  }
  return true;
}

// What the encoded batch holds for the input goes here, not on the
// coordinator.
void give_up_encoded_parts(NodeInput& input) {
  input.labels = {};
  input.props = {};
}

template <typename Props>
PreEncodedNodes pre_encode_with(std::span<NodeInput> inputs, const Props& props) {
  return pre_encode_batch<PreEncodedNodes>(
      inputs.size(),
      [&](size_t begin, size_t end, PreEncodedNodes& out) {
        return encode_range<Props>(inputs, props, begin, end, out);
      },
      join_pre_encoded_nodes, [&](size_t i) { give_up_encoded_parts(inputs[i]); });
}

}  // namespace

bool append_pre_encoded_node(PreEncodedNodes& out, std::span<const std::string> labels,
                             std::string_view key, float weight,
                             std::span<const uint8_t> props_msgpack, uint32_t prop_count) {
  if (labels.empty() || labels.size() > kMaxNodeLabels) return false;
  return append_entry(
      out, labels, key, weight, prop_count,
      [&](uint8_t label_count, Bytes& ops) {
        return bool(append_encoded_node_op_template(ops, label_count, key, weight, props_msgpack));
      },
      [&](Bytes& stored) {
        return prop_count == 0 || stored_node_props_from_msgpack(props_msgpack, stored);
      });
}

void join_pre_encoded_nodes(std::span<PreEncodedNodes> pieces, PreEncodedNodes& out) {
  out.label_names.clear();
  // A piece that starts with the label list the previous one ended with
  // shares it; the lists are moved in piece order before the copies.
  std::vector<size_t> names_base(pieces.size(), 0);
  auto join_names = [&](size_t p, PreEncodedNodes& piece) {
    if (piece.label_names.empty()) return;
    const bool continues =
        !out.label_names.empty() && out.label_names.back() == piece.label_names.front();
    names_base[p] = out.label_names.size() - (continues ? 1 : 0);
    for (size_t i = continues ? 1 : 0; i < piece.label_names.size(); ++i) {
      out.label_names.push_back(std::move(piece.label_names[i]));
    }
    piece.label_names.clear();
  };
  // A batch of the usual size holds about a megabyte, which one thread
  // copies in less time than a hand-off to the pool takes on a loaded
  // machine.
  constexpr size_t kParallelJoinBytes = size_t{8} << 20;
  join_pieces(
      pieces, out, std::array{&PreEncodedNodes::ops, &PreEncodedNodes::stored_props}, join_names,
      [&](PreEncodedNodes::Entry& e, size_t p, const auto& bases) {
        e.op_at += bases[0][p];
        e.props_at += bases[1][p];
        e.label_names_at += static_cast<uint32_t>(names_base[p]);
      },
      kParallelJoinBytes);
}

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
