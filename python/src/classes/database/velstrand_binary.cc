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
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/database/batch_buffers.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "convert/arg_errors.h"
#include "convert/binbuf.h"
#include "convert/json_props.h"
#include "convert/json_props_fast.h"
#include "convert/native_to_py.h"
#include "core/msgpack.h"
#include "core/prop_codec.h"
#include "engine/api/json.h"
#include "engine/engine.h"
#include "engine/write/edge_pre_encode.h"
#include "engine/write/encoded_props.h"
#include "engine/write/node_pre_encode.h"
#include "gil.h"
#include "requests/write_inputs.h"
#include "util/parallel.h"
#include "util/thread_storage.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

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

// A node record's labels into `labels`, which holds checked labels without
// repeats (those of an earlier record, or none). A label whose bytes repeat
// the one at its place before, after labels that all did, has passed every
// check already; any other label is checked and compared with the ones
// before it, as they are read. On failure `labels` is left empty.
PyResult<void> read_node_labels(BinBufCursor& cur, std::vector<std::string>& labels) {
  auto read = [&]() -> PyResult<void> {
    uint8_t label_count = PY_TRY(cur.read_u8());
    if (label_count == 0 || label_count > kMaxNodeLabels) {
      return value_error("node binary label_count must be between 1 and 10");
    }
    bool as_before = true;
    for (uint8_t i = 0; i < label_count; ++i) {
      uint16_t len = PY_TRY(cur.read_u16());
      PY_TRY(check_binary_label_length(len));
      BinBufCursor at = cur;
      std::span<const uint8_t> raw = PY_TRY(cur.read_bytes(len));
      as_before = as_before && i < labels.size() &&
                  std::ranges::equal(raw, labels[i], [](uint8_t a, char b) { return a == uint8_t(b); });
      if (as_before) continue;
      std::string label = PY_TRY(read_text(at, len, kNodeTexts.label_subject));
      PY_TRY(validate_batch_label(label, kNodeTexts.label_subject));
      if (std::find(labels.begin(), labels.begin() + i, label) != labels.begin() + i) {
        return value_error(fmt::format("node binary labels contain duplicate label '{}'", label));
      }
      if (i < labels.size()) {
        labels[i] = std::move(label);
      } else {
        labels.push_back(std::move(label));
      }
    }
    labels.resize(label_count);
    return {};
  };
  PyResult<void> r = read();
  if (!r) labels.clear();
  return r;
}

// A node record up to its props: the labels into `labels` (see
// read_node_labels), the weight and key into `node`.
PyResult<void> read_node_fields(BinBufCursor& cur, std::vector<std::string>& labels,
                                NodeInput& node) {
  PY_TRY(read_node_labels(cur, labels));
  node.weight = PY_TRY(read_weight(cur));
  uint16_t key_len = PY_TRY(cur.read_u16());
  node.key = PY_TRY(read_text(cur, key_len, "node key"));
  return {};
}

PyResult<NodeInput> read_node_record(BinBufCursor& cur, NodePiece& piece) {
  NodeInput node;
  PY_TRY(read_node_fields(cur, node.labels, node));
  PY_TRY(read_props_encoded(cur, piece, node.props));
  return node;
}

// Edge records decode into their inputs alone.
struct EdgePiece {};

// An edge record up to its props.
PyResult<void> read_edge_fields(BinBufCursor& cur, EdgeInput& edge) {
  edge.from_id = PY_TRY(cur.read_u64());
  edge.to_id = PY_TRY(cur.read_u64());
  edge.label = PY_TRY(read_label(cur, kEdgeTexts));
  edge.weight = PY_TRY(read_weight(cur));
  // 0 stands for "not given": the format has no other way to leave a bound out.
  int64_t valid_from = PY_TRY(cur.read_i64());
  int64_t valid_to = PY_TRY(cur.read_i64());
  if (valid_from != 0) edge.valid_from = valid_from;
  if (valid_to != 0) edge.valid_to = valid_to;
  return {};
}

PyResult<EdgeInput> read_edge_record(BinBufCursor& cur, EdgePiece&) {
  EdgeInput edge;
  PY_TRY(read_edge_fields(cur, edge));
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
  uint8_t label_count = 0;
  if (!cur.take(label_count) || label_count == 0 || label_count > kMaxNodeLabels) return false;
  for (uint8_t i = 0; i < label_count; ++i) {
    uint16_t len = 0;
    if (!cur.take(len) || !cur.skip(len)) return false;
  }
  uint16_t key_len = 0;
  if (!cur.skip(4) || !cur.take(key_len) || !cur.skip(key_len)) return false;
  uint32_t props_len = 0;
  return cur.take(props_len) && cur.skip(props_len);
}

bool skip_edge_record(BinBufCursor& cur) {
  uint16_t len = 0;
  if (!cur.skip(16) || !cur.take(len) || !cur.skip(len) || !cur.skip(20)) return false;
  uint32_t props_len = 0;
  return cur.take(props_len) && cur.skip(props_len);
}

// The start of each of `count` records from the cursor on, where all of
// them end inside the buffer and nothing follows the last; nothing else, and
// the decode in order then words the error.
template <typename Skip>
std::optional<std::vector<size_t>> record_starts(BinBufCursor cur, uint32_t count,
                                                 size_t min_record, Skip skip) {
  if (cur.remaining() / min_record < count) return std::nullopt;
  std::vector<size_t> starts;
  starts.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    starts.push_back(cur.offset());
    if (!skip(cur)) return std::nullopt;
  }
  if (cur.remaining() != 0) return std::nullopt;
  return starts;
}

// Batches at least this large are decoded on the worker pool, in pieces of
// kDecodeGrain records.
constexpr uint32_t kParallelDecodeRecords = 512;
constexpr size_t kDecodeGrain = 128;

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
  std::optional<std::vector<size_t>> starts;
  if (count >= kParallelDecodeRecords) starts = record_starts(cur, count, min_record, skip);
  if (starts) {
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
          BinBufCursor at(buffer, (*starts)[i]);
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

// The header of a node batch: the record count, the cursor left behind it.
PyResult<uint32_t> read_node_header(BinBufCursor& cur) {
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
  return cur.read_u32();
}

PyResult<NodeBatch> decode_node_batch(std::span<const uint8_t> buffer) {
  BinBufCursor cur(buffer);
  uint32_t count = PY_TRY(read_node_header(cur));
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

// --- the batch encoded as it is decoded ---
//
// The usual batch, whose records are all framed and encodable, is decoded
// and encoded for the log in one pass over its pieces, straight into what
// the coordinator takes: no props batch to join and no second pass over the
// inputs. A batch with a framing fault, or with a record that has no
// encoding, takes the road above, which decodes it whole and gives the
// engine what it needs to word the error.

// What encoding one record needs besides the record, kept by each thread
// from batch to batch.
struct RecordScratch {
  JsonPropsEncoder encoder;
  Bytes props;  // the record's props in their MessagePack form
  std::vector<std::string> labels;
};

RecordScratch& record_scratch() {
  thread_local ThreadScratch<RecordScratch> scratch;
  return scratch.get();
}

// A record's props into `scratch.props` in their MessagePack form, with
// their entry count: straight from the text where the direct encoder takes
// it, else through the map (read_props' errors); nothing for a map that has
// no MessagePack form.
PyResult<std::optional<uint32_t>> read_props_msgpack(BinBufCursor& cur, const RecordTexts& texts,
                                                     RecordScratch& scratch) {
  std::string_view text = PY_TRY(read_props_text(cur));
  Bytes& out = scratch.props;
  out.clear();
  if (text.empty()) {
    out.push_back(0x80);  // the empty map
    return uint32_t{0};
  }
  if (std::optional<uint32_t> count = scratch.encoder.append(text, out)) return count;
  PropMap map = PY_TRY(props_of_text(text, texts));
  if (map.size() > std::numeric_limits<uint32_t>::max() || !encode_props_msgpack(map, out)) {
    return std::optional<uint32_t>();
  }
  return static_cast<uint32_t>(map.size());
}

// read_node_record, the record encoded at the end of `out` and its input
// keeping its key and weight alone; false for a record with no encoding.
PyResult<bool> read_encoded_node_record(BinBufCursor& cur, NodeInput& node,
                                        RecordScratch& scratch, PreEncodedNodes& out) {
  // An input kept from an earlier batch holds a key and weight alone.
  node.labels.clear();
  node.props.clear();
  node.dense_vector.reset();
  node.sparse_vector.reset();
  PY_TRY(read_node_fields(cur, scratch.labels, node));
  std::optional<uint32_t> count = PY_TRY(read_props_msgpack(cur, kNodeTexts, scratch));
  return count && append_pre_encoded_node(out, scratch.labels, node.key, node.weight,
                                          scratch.props, *count);
}

// read_edge_record, the record encoded at the end of `out` and its input
// keeping no props; false for a record with no encoding.
PyResult<bool> read_encoded_edge_record(BinBufCursor& cur, EdgeInput& edge,
                                        RecordScratch& scratch, PreEncodedEdges& out) {
  // An input kept from an earlier batch may hold validity bounds.
  edge.props.clear();
  edge.valid_from.reset();
  edge.valid_to.reset();
  PY_TRY(read_edge_fields(cur, edge));
  std::optional<uint32_t> count = PY_TRY(read_props_msgpack(cur, kEdgeTexts, scratch));
  return count && append_pre_encoded_edge(out, edge.from_id, edge.to_id, edge.weight,
                                          scratch.props, *count, edge.valid_to);
}

// Decodes and encodes the records at `starts` into `batch` (its inputs and
// its encoded batch, whatever they held before), each by `read` into its
// input and its piece, in pieces of kDecodeGrain records (on the worker pool
// for a large batch); then joins the pieces. The error of the earliest
// failing record is the one reported, as a decode in order would. False
// when a record has no encoding: the batch then has to go the road that
// decodes it whole first, which also finds any error after that record.
// Runs without the interpreter lock.
template <typename Buffers, typename Read, typename Join>
PyResult<bool> decode_encoded_records(std::span<const uint8_t> buffer,
                                      std::span<const size_t> starts, Buffers& batch, Read read,
                                      Join join) {
  const size_t count = starts.size();
  batch.inputs.resize(count);
  batch.pieces.resize((count + kDecodeGrain - 1) / kDecodeGrain);
  std::mutex mu;
  std::optional<std::pair<size_t, PyFail>> first_fault;
  std::atomic<bool> unencodable = false;
  auto run_piece = [&](size_t p) {
    const size_t begin = p * kDecodeGrain;
    const size_t end = std::min(count, begin + kDecodeGrain);
    RecordScratch& scratch = record_scratch();
    auto& piece = batch.pieces[p];
    piece.entries.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      if (unencodable.load(std::memory_order_relaxed)) return;
      BinBufCursor at(buffer, starts[i]);
      PyResult<bool> r = read(at, batch.inputs[i], scratch, piece);
      if (!r) {
        std::lock_guard lock(mu);
        if (!first_fault || first_fault->first > i) first_fault.emplace(i, std::move(r.error()));
        return;
      }
      if (!*r) {
        unencodable.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  if (count >= kParallelDecodeRecords) {
    // The caller waits for the pieces: foreground work.
    par::foreground([&] { par::for_each_index(0, batch.pieces.size(), run_piece); });
  } else {
    for (size_t p = 0; p < batch.pieces.size(); ++p) run_piece(p);
  }
  if (unencodable.load() || first_fault) {
    // Pieces that stopped early hold part of their records.
    for (auto& piece : batch.pieces) piece = {};
    if (first_fault && !unencodable.load()) return fail(std::move(first_fault->second));
    return false;
  }
  join(std::span(batch.pieces), batch.encoded);
  return true;
}

PyResult<bool> decode_encoded_node_batch(std::span<const uint8_t> buffer,
                                         NodeBatchBuffers& batch) {
  BinBufCursor cur(buffer);
  uint32_t count = PY_TRY(read_node_header(cur));
  std::optional<std::vector<size_t>> starts =
      record_starts(cur, count, kMinNodeRecordBytes, &skip_node_record);
  if (!starts) return false;
  return decode_encoded_records(buffer, *starts, batch, &read_encoded_node_record,
                                &join_pre_encoded_nodes);
}

PyResult<bool> decode_encoded_edge_batch(std::span<const uint8_t> buffer,
                                         EdgeBatchBuffers& batch) {
  BinBufCursor cur(buffer);
  uint32_t count = PY_TRY(cur.read_u32());
  std::optional<std::vector<size_t>> starts =
      record_starts(cur, count, kMinEdgeRecordBytes, &skip_edge_record);
  if (!starts) return false;
  return decode_encoded_records(buffer, *starts, batch, &read_encoded_edge_record,
                                &join_pre_encoded_edges);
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
  {
    BatchBuffersLease<NodeBatchBuffers> lease;
    NodeBatchBuffers& batch = *lease;
    if (PY_TRY(without_gil([&] { return decode_encoded_node_batch(buffer, batch); }))) {
      return to_py(PY_TRY(call_engine(
          self, [&](DatabaseEngine& e) { return batch_upsert_pre_encoded_nodes(e, batch); })));
    }
  }
  NodeBatch plain = PY_TRY(without_gil([&] { return decode_node_batch(buffer); }));
  std::vector<NodeId> ids = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return batch_upsert_nodes(e, std::move(plain.nodes), plain.props);
  }));
  return to_py(ids);
}

PyResult<PyRef> batch_upsert_edges_binary_body(PyObject* self, const BoundArgs& a) {
  std::span<const uint8_t> buffer = PY_TRY(arg_bytes(a, 0));
  {
    BatchBuffersLease<EdgeBatchBuffers> lease;
    EdgeBatchBuffers& batch = *lease;
    if (PY_TRY(without_gil([&] { return decode_encoded_edge_batch(buffer, batch); }))) {
      return to_py(PY_TRY(call_engine(
          self, [&](DatabaseEngine& e) { return batch_upsert_pre_encoded_edges(e, batch); })));
    }
  }
  std::vector<EdgeInput> edges = PY_TRY(without_gil([&] { return decode_edge_batch(buffer); }));
  std::vector<EdgeId> ids = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return batch_upsert_edges(e, std::move(edges)); }));
  return to_py(ids);
}

const MethodBinding kBinaryWriteMethodBindings[] = {
    bind_method<T, method_index(T, "batch_upsert_nodes_binary"),
                &batch_upsert_nodes_binary_body>(),
    bind_method<T, method_index(T, "batch_upsert_edges_binary"),
                &batch_upsert_edges_binary_body>(),
};

}  // namespace

std::span<const MethodBinding> binary_write_method_bindings() { return kBinaryWriteMethodBindings; }

}  // namespace velstrand::py
