// Velstrand.batch_upsert_nodes_binary and batch_upsert_edges_binary: a batch
// packed into one bytes object, decoded into the same NodeInput / EdgeInput
// records the dict batches build and written as one batch request.
//
// The buffer is untrusted. Every field goes through the bounds-checked
// cursor before it is used, a count only sizes a reservation the remaining
// bytes could actually fill, and the whole buffer is decoded before the
// engine is reached, so a bad record anywhere writes nothing of the batch.
// Decoding runs without the interpreter lock; a large batch is decoded on
// the worker pool, and reports the same error an in-order decode would.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"
#include "classes/velstrand_write_frame.h"
#include "convert/arg_errors.h"
#include "convert/binbuf.h"
#include "convert/json_props.h"
#include "convert/json_props_fast.h"
#include "convert/native_to_py.h"
#include "core/msgpack.h"
#include "core/prop_codec.h"
#include "engine/write/encoded_props.h"
#include "gil.h"
#include "manifest/json_value.h"
#include "parse/write_inputs.h"
#include "util/parallel.h"

namespace velstrand::py {

namespace {

constexpr auto& T = kVelstrandMethods;

constexpr std::string_view kNodeMagic = "VLNB";
constexpr uint16_t kNodeVersion = 2;
constexpr size_t kNodeHeaderBytes = 10;
constexpr size_t kEdgeHeaderBytes = 4;
// The smallest records: one one-byte label, empty key, no props; an edge
// with a one-byte label and no props.
constexpr size_t kMinNodeRecordBytes = 14;
constexpr size_t kMinEdgeRecordBytes = 43;
constexpr uint8_t kMaxNodeLabels = 10;

// The messages a record's fields report in, node or edge.
struct RecordTexts {
  std::string_view label_subject;  // "node label"
  std::string_view props_subject;  // "node props"
  const char* props_not_object;
};
constexpr RecordTexts kNodeTexts{"node label", "node props", "Node props must be a JSON object"};
constexpr RecordTexts kEdgeTexts{"edge label", "edge props", "Edge props must be a JSON object"};

// The first fault of text that failed validation: a sequence that cannot be
// UTF-8 (with the number of its bytes before the offending one) or one the
// text ends inside of; indexes count from the start of the field.
std::string describe_utf8_fault(std::span<const uint8_t> s) {
  const std::optional<Utf8Fault> fault = first_utf8_fault(s);
  if (!fault) return "invalid utf-8";  // not reached for text that failed validation
  if (fault->incomplete) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->offset);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                     std::max<size_t>(fault->valid_bytes, 1), fault->offset);
}

PyResult<std::string> read_text(BinBufCursor& cur, size_t len, std::string_view what) {
  std::span<const uint8_t> raw = PY_TRY(cur.read_bytes(len));
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!is_valid_utf8(text)) return fail(err_invalid_utf8(what, describe_utf8_fault(raw)));
  return std::string(text);
}

// A label behind its u16 length: the length range first (before its bytes
// are looked at), then UTF-8, then the label text rule.
PyResult<std::string> read_label(BinBufCursor& cur, const RecordTexts& texts) {
  uint16_t len = PY_TRY(cur.read_u16());
  PY_TRY(check_binary_label_length(len));
  std::string label = PY_TRY(read_text(cur, len, texts.label_subject));
  PY_TRY(validate_batch_label(label, texts.label_subject));
  return label;
}

// The same finite-f32 rule the other writes apply to a weight.
PyResult<float> read_weight(BinBufCursor& cur) {
  float weight = PY_TRY(cur.read_f32());
  return check_finite_f32(static_cast<double>(weight), "weight");
}

// The map of one record's JSON props text. The direct reader takes the
// plain objects; whatever it leaves, errors included, goes the general way,
// which words the error.
PyResult<PropMap> props_of_text(std::string_view text, const RecordTexts& texts) {
  if (std::optional<PropMap> props = json_object_to_props_fast(text)) return std::move(*props);
  JsonResult<JsonValue> doc = parse_json(text);
  if (!doc) return fail(err_invalid_json(texts.props_subject, doc.error().to_string()));
  if (!doc->is_object()) return value_error(texts.props_not_object);
  return json_map_to_props(std::move(doc->as_object()));
}

// props_len, then that many bytes of one JSON object; 0 is an empty map
// without any JSON.
PyResult<std::string_view> read_props_text(BinBufCursor& cur) {
  uint32_t len = PY_TRY(cur.read_u32());
  std::span<const uint8_t> raw = PY_TRY(cur.read_bytes(len));
  return std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
}

PyResult<PropMap> read_props(BinBufCursor& cur, const RecordTexts& texts) {
  std::string_view text = PY_TRY(read_props_text(cur));
  if (text.empty()) return PropMap{};
  return props_of_text(text, texts);
}

// What a piece of a node batch decodes besides its inputs: the props of
// each record in their stored MessagePack form, as the dict batches give
// them, so that no PropMap is built only to be encoded.
struct NodePiece {
  JsonPropsEncoder encoder;
  EncodedPropsBatch props;
};

// read_props into the piece's encoded props: straight from the text where
// the direct encoder takes it, else through the map, which a map without a
// stored form stays in (`kept`).
PyResult<void> read_props_encoded(BinBufCursor& cur, NodePiece& piece, PropMap& kept) {
  std::string_view text = PY_TRY(read_props_text(cur));
  EncodedPropsBatch& batch = piece.props;
  EncodedPropsBatch::Span span;
  span.at = batch.bytes.size();
  if (text.empty()) {
    batch.bytes.push_back(0x80);  // the empty map
  } else if (std::optional<uint32_t> count = piece.encoder.append(text, batch.bytes)) {
    span.count = *count;
  } else {
    encode_or_keep_props(PY_TRY(props_of_text(text, kNodeTexts)), batch, span, kept);
  }
  span.bytes = batch.bytes.size() - span.at;
  batch.spans.push_back(span);
  return {};
}

PyResult<NodeInput> read_node_record(BinBufCursor& cur, NodePiece& piece) {
  NodeInput node;
  uint8_t label_count = PY_TRY(cur.read_u8());
  if (label_count == 0 || label_count > kMaxNodeLabels) {
    return value_error("node binary label_count must be between 1 and 10");
  }
  node.labels.reserve(label_count);
  for (uint8_t i = 0; i < label_count; ++i) {
    std::string label = PY_TRY(read_label(cur, kNodeTexts));
    if (std::ranges::find(node.labels, label) != node.labels.end()) {
      return value_error(fmt::format("node binary labels contain duplicate label '{}'", label));
    }
    node.labels.push_back(std::move(label));
  }
  node.weight = PY_TRY(read_weight(cur));
  uint16_t key_len = PY_TRY(cur.read_u16());
  node.key = PY_TRY(read_text(cur, key_len, "node key"));
  PY_TRY(read_props_encoded(cur, piece, node.props));
  return node;
}

// Edge records decode into their inputs alone.
struct EdgePiece {};

PyResult<EdgeInput> read_edge_record(BinBufCursor& cur, EdgePiece&) {
  EdgeInput edge;
  edge.from_id = PY_TRY(cur.read_u64());
  edge.to_id = PY_TRY(cur.read_u64());
  edge.label = PY_TRY(read_label(cur, kEdgeTexts));
  edge.weight = PY_TRY(read_weight(cur));
  // 0 stands for "not given": the format has no other way to leave a bound out.
  int64_t valid_from = PY_TRY(cur.read_i64());
  int64_t valid_to = PY_TRY(cur.read_i64());
  if (valid_from != 0) edge.valid_from = valid_from;
  if (valid_to != 0) edge.valid_to = valid_to;
  edge.props = PY_TRY(read_props(cur, kEdgeTexts));
  return edge;
}

// Room for `count` records, but never for more than the rest of the buffer
// could hold, so a forged count cannot force a large allocation.
template <typename Input>
std::vector<Input> reserved_records(uint32_t count, const BinBufCursor& cur, size_t min_record) {
  std::vector<Input> out;
  out.reserve(std::min<size_t>(count, cur.remaining() / min_record));
  return out;
}

PyResult<void> require_consumed(const BinBufCursor& cur, uint32_t count, std::string_view what) {
  if (cur.remaining() != 0) {
    return value_error(fmt::format("Binary buffer has {} trailing bytes after decoding {} {}",
                                   cur.remaining(), count, what));
  }
  return {};
}

// Steps over one record by its length fields alone; false where a field
// runs past the end or a count is out of range. The full decode then runs
// one record after the other and words the error.
bool skip_node_record(BinBufCursor& cur) {
  auto u8 = cur.read_u8();
  if (!u8 || *u8 == 0 || *u8 > kMaxNodeLabels) return false;
  for (uint8_t i = 0; i < *u8; ++i) {
    auto len = cur.read_u16();
    if (!len || !cur.skip(*len)) return false;
  }
  if (!cur.skip(4)) return false;
  auto key_len = cur.read_u16();
  if (!key_len || !cur.skip(*key_len)) return false;
  auto props_len = cur.read_u32();
  return props_len && cur.skip(*props_len);
}

bool skip_edge_record(BinBufCursor& cur) {
  if (!cur.skip(16)) return false;
  auto len = cur.read_u16();
  if (!len || !cur.skip(*len) || !cur.skip(20)) return false;
  auto props_len = cur.read_u32();
  return props_len && cur.skip(*props_len);
}

// Batches at least this large are decoded on the worker pool, in pieces of
// kDecodeGrain records.
constexpr uint32_t kParallelDecodeRecords = 512;
constexpr size_t kDecodeGrain = 256;

// The inputs of a batch and what each piece of it decoded besides them.
template <typename Input, typename Piece>
struct DecodedRecords {
  std::vector<Input> inputs;
  std::vector<Piece> pieces;  // in record order
};

// Decodes `count` records from the cursor, each by `read` into the piece it
// belongs to. A large batch whose records all end inside the buffer, with
// nothing after the last, is split at its record starts and decoded in
// parallel; the error of the earliest failing record is the one reported,
// as a decode in order would. Anything else is decoded in order, as one
// piece. Runs without the interpreter lock.
template <typename Input, typename Piece, typename Skip, typename Read>
PyResult<DecodedRecords<Input, Piece>> decode_records(BinBufCursor cur,
                                                      std::span<const uint8_t> buffer,
                                                      uint32_t count, size_t min_record,
                                                      std::string_view what, Skip skip, Read read) {
  DecodedRecords<Input, Piece> out;
  if (count >= kParallelDecodeRecords && cur.remaining() / min_record >= count) {
    std::vector<size_t> starts;
    starts.reserve(count);
    BinBufCursor scan = cur;
    bool framed = true;
    for (uint32_t i = 0; i < count && framed; ++i) {
      starts.push_back(scan.offset());
      framed = skip(scan);
    }
    if (framed && scan.remaining() == 0) {
      out.inputs.resize(count);
      out.pieces.resize((count + kDecodeGrain - 1) / kDecodeGrain);
      // The first failure of each piece, by record index.
      std::mutex mu;
      std::optional<std::pair<size_t, PyFail>> first_fault;
      // The caller waits for the pieces: foreground work.
      par::foreground([&] {
        par::for_each_index(0, out.pieces.size(), [&](size_t p) {
          const size_t end = std::min<size_t>(count, (p + 1) * kDecodeGrain);
          for (size_t i = p * kDecodeGrain; i < end; ++i) {
            BinBufCursor at(buffer, starts[i]);
            PyResult<Input> r = read(at, out.pieces[p]);
            if (r) {
              out.inputs[i] = std::move(*r);
              continue;
            }
            std::lock_guard lock(mu);
            if (!first_fault || first_fault->first > i) first_fault.emplace(i, std::move(r.error()));
            return;
          }
        });
      });
      if (first_fault) return fail(std::move(first_fault->second));
      return out;
    }
  }
  out.inputs = reserved_records<Input>(count, cur, min_record);
  out.pieces.resize(1);
  for (uint32_t i = 0; i < count; ++i) out.inputs.push_back(PY_TRY(read(cur, out.pieces[0])));
  PY_TRY(require_consumed(cur, count, what));
  return out;
}

// The pieces' encoded props one after the other, one span per input.
EncodedPropsBatch join_encoded_props(std::vector<NodePiece>& pieces) {
  if (pieces.size() == 1) return std::move(pieces[0].props);
  EncodedPropsBatch out;
  size_t bytes = 0;
  size_t spans = 0;
  for (const NodePiece& piece : pieces) {
    bytes += piece.props.bytes.size();
    spans += piece.props.spans.size();
  }
  out.bytes.reserve(bytes);
  out.spans.reserve(spans);
  for (NodePiece& piece : pieces) {
    const size_t base = out.bytes.size();
    out.bytes.insert(out.bytes.end(), piece.props.bytes.begin(), piece.props.bytes.end());
    for (EncodedPropsBatch::Span span : piece.props.spans) {
      span.at += base;
      out.spans.push_back(span);
    }
  }
  return out;
}

struct NodeBatch {
  std::vector<NodeInput> nodes;
  EncodedPropsBatch props;
};

PyResult<NodeBatch> decode_node_batch(std::span<const uint8_t> buffer) {
  BinBufCursor cur(buffer);
  std::span<const uint8_t> magic = PY_TRY(cur.read_bytes(kNodeMagic.size()));
  if (!std::ranges::equal(magic, kNodeMagic, [](uint8_t a, char b) { return a == uint8_t(b); })) {
    return value_error(
        "Unsupported node binary batch format: expected VLNB version 2 header; old version 1 "
        "buffers are not supported");
  }
  uint16_t version = PY_TRY(cur.read_u16());
  if (version != kNodeVersion) {
    return value_error(fmt::format(
        "Unsupported node binary batch version {}; expected version 2", version));
  }
  uint32_t count = PY_TRY(cur.read_u32());
  DecodedRecords<NodeInput, NodePiece> decoded = PY_TRY((decode_records<NodeInput, NodePiece>(
      cur, buffer, count, kMinNodeRecordBytes, "nodes", &skip_node_record, &read_node_record)));
  return NodeBatch{std::move(decoded.inputs), join_encoded_props(decoded.pieces)};
}

PyResult<std::vector<EdgeInput>> decode_edge_batch(std::span<const uint8_t> buffer) {
  BinBufCursor cur(buffer);
  uint32_t count = PY_TRY(cur.read_u32());
  DecodedRecords<EdgeInput, EdgePiece> decoded = PY_TRY((decode_records<EdgeInput, EdgePiece>(
      cur, buffer, count, kMinEdgeRecordBytes, "edges", &skip_edge_record, &read_edge_record)));
  return std::move(decoded.inputs);
}

// The bytes of a bytes object (or subclass), read in place for the call.
PyResult<std::span<const uint8_t>> arg_bytes(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&]() -> PyResult<std::span<const uint8_t>> {
    PyObject* v = a.get(i);
    if (!PyBytes_Check(v)) return fail(wrong_type(v, "bytes"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) != 0) return fail_pending();
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data),
                                    static_cast<size_t>(size));
  });
}

PyResult<PyRef> batch_upsert_nodes_binary_body(PyObject* self, const BoundArgs& a) {
  std::span<const uint8_t> buffer = PY_TRY(arg_bytes(a, 0));
  NodeBatch batch = PY_TRY(without_gil([&] { return decode_node_batch(buffer); }));
  std::vector<NodeId> ids = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return batch_upsert_nodes(e, std::move(batch.nodes), batch.props);
  }));
  return to_py(ids);
}

PyResult<PyRef> batch_upsert_edges_binary_body(PyObject* self, const BoundArgs& a) {
  std::span<const uint8_t> buffer = PY_TRY(arg_bytes(a, 0));
  std::vector<EdgeInput> edges = PY_TRY(without_gil([&] { return decode_edge_batch(buffer); }));
  std::vector<EdgeId> ids = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return batch_upsert_edges(e, std::move(edges)); }));
  return to_py(ids);
}

const MethodBinding kBindings[] = {
    bind_method<T, method_index(T, "batch_upsert_nodes_binary"),
                &batch_upsert_nodes_binary_body>(),
    bind_method<T, method_index(T, "batch_upsert_edges_binary"),
                &batch_upsert_edges_binary_body>(),
};

}  // namespace

std::span<const MethodBinding> binary_write_method_bindings() { return kBindings; }

}  // namespace velstrand::py
