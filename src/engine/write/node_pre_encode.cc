#include "engine/write/node_pre_encode.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/labels.h"
#include "engine/write/pre_encode_pieces.h"
#include "memtable/memtable_apply_batch.h"
#include "util/parallel.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

bool encodable(const NodeInput& input) {
  return !input.dense_vector && !input.sparse_vector && !input.labels.empty() &&
         input.labels.size() <= kMaxNodeLabels;
}

// Encodes inputs [begin, end) into `out` (offsets relative to its own
// buffers); false when one of them cannot be encoded.
bool encode_range(std::span<const NodeInput> inputs, size_t begin, size_t end,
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
    if (!append_node_op_template(out.ops, e.label_count, input.key, input.weight, input.props)) {
      return false;
    }
    e.op_bytes = out.ops.size() - e.op_at;
    e.props_at = out.stored_props.size();
    encode_stored_node_props(input.props, out.stored_props);
    e.props_bytes = out.stored_props.size() - e.props_at;
    e.prop_count = input.props.size();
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

}  // namespace

PreEncodedNodes pre_encode_node_batch(std::span<NodeInput> inputs) {
  PreEncodedNodes out;
  if (inputs.empty()) return out;
  if (inputs.size() < kPreEncodeParallelInputs) {
    if (!encode_range(inputs, 0, inputs.size(), out)) return {};
    for (NodeInput& input : inputs) give_up_encoded_parts(input);
    return out;
  }
  std::optional<std::vector<PreEncodedNodes>> encoded_pieces = encode_in_pieces<PreEncodedNodes>(
      inputs.size(), [&](size_t begin, size_t end, PreEncodedNodes& piece) {
        return encode_range(inputs, begin, end, piece);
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

void restore_pre_encoded_props(std::span<NodeInput> inputs, const PreEncodedNodes& encoded) {
  for (size_t i = 0; i < inputs.size() && i < encoded.entries.size(); ++i) {
    const PreEncodedNodes::Entry& e = encoded.entries[i];
    inputs[i].labels = encoded.label_names[e.label_names_at];
    inputs[i].props = decode_stored_node_props(
        std::span<const uint8_t>(encoded.stored_props).subspan(e.props_at, e.props_bytes));
  }
}

}  // namespace velstrand
