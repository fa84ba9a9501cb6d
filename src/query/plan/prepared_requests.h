// Prepared requests: the normalized form of a graph-row request kept per
// open database, so that the next request of the same shape skips the
// static checks and the binding it would redo to the same end.
//
// A shape is the byte stream of a request (the fingerprint encoders' own,
// query/plan/graph_fingerprint.h, which give every part of a request its
// bytes) with the values normalization only tests for presence left out:
// of each node pattern, whether it lists ids and whether it lists keys,
// not which, and of each parameter that no expression references, its
// value (a GQL key or id substituted into a node pattern is such a value).
// Everything else (patterns, pieces, WHERE, RETURN, ORDER BY with their
// literals, the referenced parameters with their values, the output
// switches, every option) is in the shape as written. The page (skip,
// limit, cursor) and the read epoch are not: a prepared request checks
// the page again and takes them, with the node patterns and the requested
// clauses, from the request at hand (graph_row_normalize.h).
//
// Normalization reads no store and no clock, so nothing that changes in
// the database makes a prepared form stale. Planning, which reads the
// view, runs on every call; so does resolution, but for what a graph-row
// entry's memo keeps of it under one label catalogue (graph_row_resolve.h). The key is the whole stream, compared
// byte for byte, never a hash of it alone. A shape longer than
// kMaxPreparedShapeBytes is not kept.
//
// Pipelines likewise: their shape leaves out the values of ids and keys of
// the node patterns of Match stages, at the top and in Union branches (a
// CALL or EXISTS body is kept as written), and the top-level page and read
// epoch; compilation reads no store and no clock either. A prepared
// pipeline is its compiled form (pipeline_compile.h,
// compile_prepared_graph_pipeline), whose Match stages share one
// resolution memo each with every copy made of it.
//
// A GQL graph-row read's explain keeps its requests' forms here too, under
// shapes of their own kind that also hold the statement's edge identities,
// fixed paths and edge-distinct groups (graph_row_read_shape); such a
// shape's memos also keep the explain's plan steps (graph_row_plan_pass.h).
//
// The cache holds kPreparedRequestEntries shapes, the least recently used
// giving way; entries are immutable and shared with the calls that use
// them. Thread-safe: one mutex (ARCHITECTURE.md, lock order: a leaf) over
// the entry list, held only to find, touch or add one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/api/query_cache_slot.h"
#include "query/plan/compiled_pipeline.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/node_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"
#include "util/thread_storage.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

inline constexpr size_t kPreparedRequestEntries = 16;
inline constexpr size_t kMaxPreparedShapeBytes = 16384;

// What a later stage keeps of a shape, of a type of its own
// (graph_row_plan_pass.h: an explain's plan steps).
struct GraphRowShapeMemoSlot {
  virtual ~GraphRowShapeMemoSlot() = default;
};

// The memos of one graph-row shape, which the calls of the shape fill and
// read: its resolution's and its edges' own sources'. A shape is what
// differs between two calls only in the ids and keys of node patterns
// (graph_row_resolve.h, graph_row_anchor.h).
struct GraphRowShapeMemos {
  GraphRowResolutionMemo resolution;
  GraphRowEdgeSourceMemo edge_sources;
  std::atomic<std::shared_ptr<const GraphRowShapeMemoSlot>> explain_steps;
  // Set by an explain's first use of the shape: the memos serve from its
  // second, as filling them costs copies a shape explained once never
  // repays.
  std::atomic<bool> called{false};
};

// A prepared graph-row request: its normalized form, which never changes,
// and the memos of its shape.
struct PreparedGraphRow {
  explicit PreparedGraphRow(NormalizedGraphRowQuery f) : form(std::move(f)) {}
  NormalizedGraphRowQuery form;
  mutable GraphRowShapeMemos memos;
};

// The prepared form of one request that a holder (a kept GQL read) makes
// for the calls that repeat it, which differ at most in the keys of its
// node patterns: made by the second call, as filling it costs copies a
// read run once never repays, and read by every later one, which then
// rebinds its node patterns into the thread's form
// (PreparedGraphRowCall) instead of normalizing again. Thread-safe: the
// form, once stored, never changes.
struct PreparedGraphRowSlot {
  std::atomic<bool> called{false};
  std::atomic<std::shared_ptr<const PreparedGraphRow>> prepared;
};

// The form one call reads, made from a prepared form. The thread keeps the
// form it last made beside the prepared form it came from: a later call of
// that prepared form on the thread rebinds the kept form in place instead
// of copying the whole prepared form again. Held by one call at a time; a
// call that finds it held (a read within a read) makes a copy of its own.
// Released when the call ends.
template <typename Prepared, typename Form>
class ThreadReusedForm {
 public:
  ThreadReusedForm() = default;
  ThreadReusedForm(const ThreadReusedForm&) = delete;
  ThreadReusedForm& operator=(const ThreadReusedForm&) = delete;
  ~ThreadReusedForm() {
    if (reused_) kept().in_use = false;
  }

  // The call's form from `prepared`: `make()` makes one afresh
  // (Result<std::optional<Form>>), `rebind(form)` rebinds the kept one in
  // place (Result<bool>). Null when either says the request does not fit
  // the prepared form; a kept form that does not fit is dropped. Valid
  // while this call lives.
  template <typename Make, typename Rebind>
  Result<const Form*> take(const std::shared_ptr<const Prepared>& prepared, Make&& make, Rebind&& rebind) {
    Kept& t = kept();
    if (t.in_use) {
      std::optional<Form> copy = VS_TRY(make());
      if (!copy) return nullptr;
      own_ = std::move(*copy);
      return &*own_;
    }
    if (t.prepared != prepared || !t.form) {
      t.form.reset();
      t.prepared.reset();
      std::optional<Form> fresh = VS_TRY(make());
      if (!fresh) return nullptr;
      t.form = std::move(*fresh);
      t.prepared = prepared;
    } else if (!VS_TRY(rebind(*t.form))) {
      t.form.reset();
      t.prepared.reset();
      return nullptr;
    }
    t.in_use = true;
    reused_ = true;
    return &*t.form;
  }
  // A form of the call's own, made without a prepared one.
  const Form& own(Form form) {
    own_ = std::move(form);
    return *own_;
  }

 private:
  struct Kept {
    std::shared_ptr<const Prepared> prepared;
    std::optional<Form> form;
    bool in_use = false;
  };
  static Kept& kept() {
    thread_local ThreadScratch<Kept> k;
    return k.get();
  }

  std::optional<Form> own_;
  bool reused_ = false;
};

// The normalized form one call of a prepared graph-row request reads,
// through the thread's kept form (ThreadReusedForm), which a later request
// of the same shape rebinds (rebind_prepared_graph_row_query).
class PreparedGraphRowCall {
 public:
  // The form of `query` from `prepared`, its shape's prepared form, as
  // normalize_prepared_graph_row_query gives it; valid while this call
  // lives. `owned`, when given, is `&query`, whose node patterns and
  // requested clauses then move.
  Result<const NormalizedGraphRowQuery*> bind(const GraphRowQuery& query, GraphRowQuery* owned,
                                              const std::shared_ptr<const PreparedGraphRow>& prepared);

 private:
  ThreadReusedForm<PreparedGraphRow, NormalizedGraphRowQuery> form_;
};

// The shape of a standalone graph-row request (no edge id bindings, row
// limit, fixed paths or incoming slots); none when it is too long to keep.
std::optional<std::string> graph_row_request_shape(const GraphRowQuery& query);
// The shape of a graph-row request a caller normalizes with `edge_ids`,
// `fixed_paths` and `distinct_groups` (a GQL read): the standalone shape
// and those, as written, with a kind byte of its own. The caller's logical
// row limit is left out, as the page is: normalization only keeps it, and
// the caller sets it again in a form made from the prepared one.
std::optional<std::string> graph_row_read_shape(const GraphRowQuery& query, const GraphEdgeIdBindings& edge_ids,
                                                const std::vector<GraphFixedPathScope>& fixed_paths,
                                                const std::vector<GraphEdgeDistinctGroup>& distinct_groups);
// The shape of a top-level pipeline request; none when it is too long to
// keep or its Union branches nest deeper than kMaxPreparedUnionNesting.
inline constexpr size_t kMaxPreparedUnionNesting = 4;
std::optional<std::string> graph_pipeline_request_shape(const GraphPipelineQuery& query);

// A node query request kept under its shape (every field of the request
// as written, values included, node_query_request_shape): the normalized
// form and the plan one call made of it over one view, which the next
// call of the same request reads instead of normalizing and planning
// again. Both hold while the view's source list, label catalogue and
// schemas are the very objects they were made over and its memtable
// postings are intact (memtable_postings_intact), as the graph-row memos'
// node plans do (graph_row_anchor.h); a new view makes them afresh. A plan
// whose making reported an index's health is not kept, so that the
// report is made again by every call until the index is mended or failed.
// Thread-safe: the kept part, once stored, never changes; a call swaps in
// a whole new one.
struct PreparedNodeQuery {
  struct Kept {
    PlannedViewObjects view;
    NormalizedNodeQuery form;
    NodeQueryPlan plan;
  };
  // The kept part made over `view`'s objects; null when there is none.
  std::shared_ptr<const Kept> kept_for(const ReadView& view) const;
  // Keeps `form` and `plan` over `view` unless the plan reported an
  // index's health or the view's memtable postings are not intact; the
  // part kept, or null.
  // Both are moved from only when kept.
  std::shared_ptr<const Kept> keep(const ReadView& view, NormalizedNodeQuery&& form, NodeQueryPlan&& plan) const;
  // Drops the kept part (a call that read it met an index's damage).
  void forget() const { kept.store(nullptr, std::memory_order_release); }

  mutable std::atomic<std::shared_ptr<const Kept>> kept;
};

// The shape of a node query request; none when it is too long to keep.
std::optional<std::string> node_query_request_shape(const NodeQuery& query);

class PreparedRequestCache final : public QueryCacheSlot {
 public:
  std::shared_ptr<const PreparedGraphRow> find_graph_row(std::string_view shape);
  std::shared_ptr<const CompiledGraphPipeline> find_pipeline(std::string_view shape);
  std::shared_ptr<const PreparedNodeQuery> find_node_query(std::string_view shape);
  // Keep `prepared` under `shape` unless the shape is already kept.
  void add_graph_row(std::string shape, std::shared_ptr<const PreparedGraphRow> prepared);
  void add_pipeline(std::string shape, std::shared_ptr<const CompiledGraphPipeline> prepared);
  void add_node_query(std::string shape, std::shared_ptr<const PreparedNodeQuery> prepared);

 private:
  // Shapes of two kinds never match: each starts with its own kind byte.
  using Prepared = std::variant<std::shared_ptr<const PreparedGraphRow>, std::shared_ptr<const CompiledGraphPipeline>,
                                std::shared_ptr<const PreparedNodeQuery>>;
  struct Entry {
    std::string shape;
    size_t hash = 0;
    uint64_t last_use = 0;
    Prepared prepared;
  };

  const Prepared* find(std::string_view shape);
  template <typename T>
  std::shared_ptr<const T> find_as(std::string_view shape);
  void add(std::string shape, Prepared prepared);

  // Lock order: ARCHITECTURE.md (prepared request cache mutex, a leaf).
  std::mutex mu_;
  std::vector<Entry> entries_;  // at most kPreparedRequestEntries
  uint64_t uses_ = 0;
};

// The engine's cache, or null when none was made yet (or the engine
// closed since), and in a child process made by fork.
std::shared_ptr<PreparedRequestCache> prepared_request_cache(const DatabaseEngine& engine);
// The engine's cache, made if there is none. Only under a read (a
// ReadGuard of `engine`), so that close, which drops it after the reads
// have left, never leaves one behind.
std::shared_ptr<PreparedRequestCache> ensure_prepared_request_cache(DatabaseEngine& engine);

}  // namespace velstrand::query
