// Query fingerprints: the four 128-bit hashes that tie a paging cursor to
// the request that cut it. A resuming request computes its own four and the
// cursor's must match them, query first (graph_row_cursor.h).
//
// - query: which rows come out (read epoch, skip, logical row limit, node
//   patterns, pieces, fixed paths, seeded node ids, WHERE);
// - order: ORDER BY;
// - output: RETURN, the output column names, the output mode and
//   include_vectors;
// - params: the values of the parameters the expressions reference.
// The page limit, the cursor text, every option and compact_rows are left
// out, so a resumed page may change them.
//
// The request is hashed as written: a parameter enters the first three
// parts by its name only, its value only the params part, so that the same
// query with other values keeps its query, order and output fingerprints.
//
// Each fingerprint is FNV-1a over 128-bit state, started from a seed of its
// own, over a byte stream that is a format of its own: two builds accept
// each other's cursors only if they feed exactly the same bytes. Integers and
// lengths are 8 bytes, most significant first; strings, byte strings and
// lists carry their length or count; an optional value is the byte 0, or 1
// and the value; a union its tag byte, then its fields. Floats and strings
// are fed as they are (-0.0 is not 0.0, no case or Unicode folding). The
// tag and field order of every type is in graph_fingerprint.cc.
//
// The encoders walk with an explicit stack: no input depth reaches the
// machine stack. fingerprint_graph_row_query refuses a request past the one
// nesting cap of request trees first, with the nesting checks' own texts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"
#include "query/expr/filter_expr.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_row_query.h"
#include "util/hash.h"
#include "util/result.h"

namespace velstrand::query {

// Cursors write it as 16 bytes, most significant first; explain as 32
// lowercase hex digits.
using GraphFingerprint = unsigned __int128;

// The four fingerprints of one request, in the order every comparison and
// cursor payload keeps.
struct GraphRowFingerprints {
  GraphFingerprint query = 0;
  GraphFingerprint order = 0;
  GraphFingerprint output = 0;
  GraphFingerprint params = 0;
  bool operator==(const GraphRowFingerprints&) const = default;
};

// What each fingerprint starts from. All nine differ, so that no two kinds
// of fingerprint can match, and never change while older cursors must stay
// valid.
enum class GraphFingerprintSeed : uint8_t {
  RowQuery = 0,
  RowOrder,
  RowOutput,
  RowParams,
  PipelineQuery,
  PipelineOrder,
  PipelineOutput,
  PipelineParams,
  PipelinePage,
};
GraphFingerprint graph_fingerprint_seed(GraphFingerprintSeed seed);

// FNV-1a with 128-bit state: each byte is XORed into the low bits, then the
// state is multiplied by 2^88 + 0x13B. No finishing step.
//
// A recorder (GraphFingerprintHasher::recorder) keeps the stream itself
// instead, for keys that must tell any two different requests apart: the
// first `limit` bytes go to its string, and a longer stream only marks it
// overflowed. Fed to a recorder, a nested pipeline (a CALL or EXISTS body,
// a Union branch) is followed by the rest of its request as written: its
// parameters, read epoch, page, output switches and options.
class GraphFingerprintHasher {
 public:
  explicit GraphFingerprintHasher(GraphFingerprint seed) : state_(seed) {}
  explicit GraphFingerprintHasher(GraphFingerprintSeed seed) : state_(graph_fingerprint_seed(seed)) {}
  static GraphFingerprintHasher recorder(std::string& out, size_t limit) {
    GraphFingerprintHasher h(GraphFingerprint{0});
    h.record_ = &out;
    h.record_limit_ = limit;
    return h;
  }

  // Inline: every value of a request goes through these a byte at a time.
  void byte(uint8_t b) {
    if (record_ != nullptr) {
      record({&b, 1});
      return;
    }
    state_ ^= b;
    state_ *= kFnv128Prime;
  }
  void raw(std::span<const uint8_t> bytes) {
    if (record_ != nullptr) {
      record(bytes);
      return;
    }
    for (uint8_t b : bytes) byte(b);
  }
  void boolean(bool b) { byte(b ? 1 : 0); }
  void u64(uint64_t v) {
    if (record_ != nullptr) {
      // Most significant first, in one store.
      const uint64_t be = std::endian::native == std::endian::little ? std::byteswap(v) : v;
      uint8_t bytes[8];
      std::memcpy(bytes, &be, sizeof bytes);
      record(bytes);
      return;
    }
    for (int s = 56; s >= 0; s -= 8) byte(static_cast<uint8_t>(v >> s));
  }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void length(size_t n) { u64(n); }
  void f64(double v);
  void f32(float v);
  // The length, then the bytes.
  void string(std::string_view s);
  void byte_string(std::span<const uint8_t> b);

  GraphFingerprint value() const { return state_; }
  // A recorder fed more than its limit.
  bool overflowed() const { return overflowed_; }
  bool recording() const { return record_ != nullptr; }

 private:
  void record(std::span<const uint8_t> bytes) {
    if (overflowed_ || bytes.size() > record_limit_ - record_->size()) {
      overflowed_ = true;
      return;
    }
    record_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  GraphFingerprint state_;
  std::string* record_ = nullptr;
  size_t record_limit_ = 0;
  bool overflowed_ = false;
};

// The encoders; none can fail and none recurses.
void hash_graph_expr(GraphFingerprintHasher& h, const GraphExpr& e);
// A parameter value or a value of a node or edge filter: its tag, then its
// payload.
void hash_param_value(GraphFingerprintHasher& h, const PropValue& v);
void hash_string_list(GraphFingerprintHasher& h, std::span<const std::string> list);
void hash_order_items(GraphFingerprintHasher& h, std::span<const GraphOrderItem> items);
void hash_project_items(GraphFingerprintHasher& h, std::span<const GraphProjectItem> items);
void hash_selected_projection(GraphFingerprintHasher& h, const GraphSelectedProjection& p);
void hash_node_patterns(GraphFingerprintHasher& h, std::span<const GraphNodePattern> nodes);
void hash_pattern_pieces(GraphFingerprintHasher& h, std::span<const GraphPatternPiece> pieces);
// The count, then each scope or group as the row-query fingerprint writes it.
void hash_fixed_path_scopes(GraphFingerprintHasher& h, std::span<const GraphFixedPathScope> scopes);
void hash_edge_distinct_groups(GraphFingerprintHasher& h, std::span<const GraphEdgeDistinctGroup> groups);
void hash_node_filter(GraphFingerprintHasher& h, const NodeFilter& f);
void hash_edge_filter(GraphFingerprintHasher& h, const EdgeFilter& f);
void hash_shortest_path_endpoint(GraphFingerprintHasher& h, const GraphShortestPathEndpoint& e);
void hash_pipeline_stages(GraphFingerprintHasher& h, std::span<const GraphPipelineStage> stages);
// What a recorder adds after a nested pipeline's stages (the parameters,
// then with `with_page` the read epoch and page, then the output switches
// and options); for the shapes of prepared requests.
void record_pipeline_request_rest(GraphFingerprintHasher& h, const GraphPipelineQuery& query, bool with_page);

// The output column names of the pipeline these stages form, as the
// fingerprints feed them for nested pipelines: those of the last
// Project(Return) stage ("*" for Star; an item's alias, else "a" for a
// binding, "a.k" for a property, "a.field" for a node, edge or path field,
// else "<expr>"); none without such a stage.
std::vector<std::string> stage_output_column_names(std::span<const GraphPipelineStage> stages);

// Node ids a caller seeds node aliases with, by alias.
using GraphSeededNodeIds = std::map<std::string, std::vector<NodeId>, std::less<>>;

// What a graph-row request's fingerprints read beyond the request itself:
// the optional limit on the rows of the whole result, the fixed paths,
// seeded node ids and edge-distinct groups its producer hands over, and the
// output column names normalization derived (RETURN * expanded).
struct GraphRowFingerprintContext {
  std::optional<uint64_t> logical_row_limit;
  std::span<const GraphFixedPathScope> fixed_paths;
  const GraphSeededNodeIds* seeded_node_ids = nullptr;  // null: none
  std::span<const std::string> output_columns;
  std::span<const GraphEdgeDistinctGroup> edge_distinct_groups;
};

// The four fingerprints of a graph-row request at its effective read epoch
// and skip (the cursor's, or the request's at_epoch or the clock and its
// skip). Params: the parameters that WHERE, ORDER BY, RETURN and the optional
// groups' predicates reference (EXISTS bodies included) and the request
// supplies, ascending by name. Fails only for a request past the nesting cap
// (InvalidOperation, the texts of check_graph_row_query_depth).
Result<GraphRowFingerprints> fingerprint_graph_row_query(const GraphRowQuery& query,
                                                          const GraphRowFingerprintContext& context,
                                                          int64_t effective_at_epoch, uint64_t effective_skip);

// The four fingerprints of a compiled pipeline: query its stages (nested
// pipelines by their stages and output column names); order the item count
// of the compiled terminal order, then the ORDER BY of a final Project stage;
// output the column names, the mode and include_vectors; params the
// referenced parameters as compilation collects them (ascending by name).
// Neither the epoch nor the skip: each page adds them (below). Fails only for
// a request past the nesting cap (check_graph_pipeline_depth's texts).
Result<GraphRowFingerprints> fingerprint_graph_pipeline(
    const GraphPipelineQuery& query, std::span<const std::string> output_columns,
    std::span<const std::pair<std::string, PropValue>> referenced_params, uint64_t terminal_order_items);

// The query fingerprint of one native pipeline page: the page seed, the
// epoch, the original skip and the compiled query fingerprint (16 bytes).
GraphFingerprint fingerprint_pipeline_page(GraphFingerprint compiled_query, int64_t effective_at_epoch,
                                           uint64_t original_skip);

// 32 lowercase hex digits, zero-padded on the left.
std::string graph_fingerprint_hex(GraphFingerprint f);

}  // namespace velstrand::query
