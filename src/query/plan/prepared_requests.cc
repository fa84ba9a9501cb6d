/*
 * Records requests as shape byte streams and keeps prepared forms under them in a small cache. An
 * add under a shape lets a later find with equal bytes return the same shared object, which stays
 * usable after its entry is evicted. Counts and presence flags go ahead of variable parts, so that
 * different requests do not run together into one stream. A prepared node query adds a second
 * check of its own: its kept plan serves only a view over the same objects. The entry list and use
 * counter are shared between threads under one mutex, while shapes are built and hashed outside
 * it.
 */
#include "query/plan/prepared_requests.h"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "engine/engine.h"
#include "query/plan/graph_fingerprint.h"
#include "query/requests/graph_row_normalize.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::query {

namespace {

// The node patterns as their fingerprint encodes them, but for ids and
// keys, of which only the presence counts.
void node_pattern_shapes(GraphFingerprintHasher& h, const std::vector<GraphNodePattern>& nodes) {
  h.length(nodes.size());
  for (const GraphNodePattern& n : nodes) {
    h.string(n.alias);
    h.boolean(n.label_filter.has_value());
    if (n.label_filter) {
      h.byte(n.label_filter->mode == NodeLabelFilterMode::Any ? 0 : 1);
      hash_string_list(h, n.label_filter->labels);
    }
    // Ids [7] and ids [9] give the same stream here, but an empty list and [7] do not. Whoever
    // uses a form found under this shape must therefore take the ids and keys from the request at
    // hand.
    h.boolean(!n.ids.empty());
    h.boolean(!n.keys.empty());
    h.boolean(n.filter.has_value());
    if (n.filter) hash_node_filter(h, *n.filter);
  }
}

// An option that normalization reads has to be written here. If one were left out, two requests
// differing only in it would share a form made for the first.
void option_shapes(GraphFingerprintHasher& h, const GraphRowOptions& o) {
  h.boolean(o.allow_full_scan);
  h.u64(o.max_intermediate_bindings);
  h.u64(o.max_frontier);
  h.byte(o.max_path_hops);
  h.u64(o.max_paths_per_start);
  h.u64(o.max_page_limit);
  h.u64(o.max_order_materialization);
  h.u64(o.max_cursor_bytes);
  h.u64(o.max_query_bytes);
  h.boolean(o.include_plan);
  h.boolean(o.profile);
}

void output_shapes(GraphFingerprintHasher& h, const GraphOutputOptions& o) {
  h.byte(static_cast<uint8_t>(o.mode));
  h.boolean(o.compact_rows);
  h.boolean(o.include_vectors);
}

// The names of the parameters, and the values of those the request
// references: normalization reads no other value (the prepared form keeps
// the referenced ones only).
void param_shapes(GraphFingerprintHasher& h, const GraphRowQuery& query) {
  h.length(query.params.size());
  // No parameter to mark: the request's expressions need no walk.
  if (query.params.empty()) return;
  GraphParamNames used;
  collect_graph_row_params(query, used);
  for (const auto& [name, value] : query.params) {
    h.string(name);
    const bool referenced = used.contains(name);
    // The flag tells whether a value follows the name. If only the first of two parameters is
    // referenced, changing the second's value keeps the shape, while changing the first's gives
    // another.
    h.boolean(referenced);
    if (referenced) hash_param_value(h, value);
  }
}

constexpr uint8_t kGraphRowShape = 'R';
// The room a shape starts with: that of the usual request, which then
// grows its string in one allocation instead of doubling from empty.
constexpr size_t kShapeStartBytes = 1024;
constexpr uint8_t kPipelineShape = 'P';
// Graph-row and graph-row read shapes both lead to a PreparedGraphRow, so the type check in
// find_as cannot tell them apart; this first byte does.
constexpr uint8_t kGraphRowReadShape = 'G';
constexpr uint8_t kNodeQueryShape = 'N';

// A pipeline's stages, Match stages without the values of their ids and
// keys, every other stage but Union as the fingerprint writes it; its
// parameters, output switches and options; the page and read epoch of a
// Union branch (compilation checks them) but not of the top level. False
// past kMaxPreparedUnionNesting.
bool pipeline_shape(GraphFingerprintHasher& h, const GraphPipelineQuery& q, size_t union_depth) {
  h.length(q.stages.size());
  for (const GraphPipelineStage& stage : q.stages) {
    if (const auto* m = std::get_if<GraphPipelineMatchStage>(&stage.v)) {
      h.byte(0x01);
      h.boolean(m->optional);
      h.boolean(m->distinct_edges);
      h.boolean(m->product_of_parts);
      node_pattern_shapes(h, m->nodes);
      hash_pattern_pieces(h, m->pieces);
      h.boolean(m->where_.has_value());
      if (m->where_) hash_graph_expr(h, *m->where_);
      h.boolean(m->optional_candidate_where.has_value());
      if (m->optional_candidate_where) hash_graph_expr(h, *m->optional_candidate_where);
    } else if (const auto* u = std::get_if<GraphUnionStage>(&stage.v)) {
      // The top level is depth 0, so with a limit of 4 a Union at depths 0 to 3 is recorded and
      // one at depth 4 is refused. The false passes up through every level, and recorded_shape
      // then drops what was written so far.
      if (union_depth >= kMaxPreparedUnionNesting) return false;
      h.byte(0x02);
      h.boolean(u->all);
      h.length(u->branches.size());
      for (const GraphPipelineQuery& b : u->branches) {
        if (!pipeline_shape(h, b, union_depth + 1)) return false;
      }
    } else {
      h.byte(0x03);
      // The encoder takes a list of stages, so this one goes in as a span of length one, literals
      // and ids included.
      hash_pipeline_stages(h, std::span(&stage, 1));
    }
  }
  record_pipeline_request_rest(h, q, union_depth > 0);
  return true;
}

// The shape `write` records after the kind byte, or none when it gives
// false or the stream outgrows kMaxPreparedShapeBytes.
template <typename Write>
std::optional<std::string> recorded_shape(uint8_t kind, Write write) {
  std::string shape;
  shape.reserve(kShapeStartBytes);
  GraphFingerprintHasher h = GraphFingerprintHasher::recorder(shape, kMaxPreparedShapeBytes);
  h.byte(kind);
  // The writer has to run before the overflow test, which covers the whole stream, kind byte
  // included. A refused shape just means the request is not kept.
  if (!write(h) || h.overflowed()) return std::nullopt;
  return shape;
}

// The stream of a graph-row request after its kind byte.
void graph_row_shape(GraphFingerprintHasher& h, const GraphRowQuery& query) {
  node_pattern_shapes(h, query.nodes);
  hash_pattern_pieces(h, query.pieces);
  h.boolean(query.where_.has_value());
  if (query.where_) hash_graph_expr(h, *query.where_);
  // The flag keeps a star return apart from an item list, since a star writes no items.
  h.boolean(query.return_items.is_star());
  if (!query.return_items.is_star()) hash_project_items(h, query.return_items.items);
  hash_order_items(h, query.order_by);
  output_shapes(h, query.output);
  option_shapes(h, query.options);
  param_shapes(h, query);
}

}  // namespace

std::optional<std::string> graph_pipeline_request_shape(const GraphPipelineQuery& query) {
  return recorded_shape(kPipelineShape, [&](GraphFingerprintHasher& h) { return pipeline_shape(h, query, 0); });
}

std::optional<std::string> graph_row_request_shape(const GraphRowQuery& query) {
  return recorded_shape(kGraphRowShape, [&](GraphFingerprintHasher& h) {
    graph_row_shape(h, query);
    return true;
  });
}

std::optional<std::string> graph_row_read_shape(const GraphRowQuery& query, const GraphEdgeIdBindings& edge_ids,
                                                const std::vector<GraphFixedPathScope>& fixed_paths,
                                                const std::vector<GraphEdgeDistinctGroup>& distinct_groups) {
  return recorded_shape(kGraphRowReadShape, [&](GraphFingerprintHasher& h) {
    graph_row_shape(h, query);
    h.length(edge_ids.size());
    for (const auto& [alias, ids] : edge_ids) {
      h.string(alias);
      // The count before the ids keeps them with their alias: ids [1, 2] under one alias and [3]
      // under the next differ from [1] and [2, 3].
      h.length(ids.size());
      for (EdgeId id : ids) h.u64(id);
    }
    hash_fixed_path_scopes(h, fixed_paths);
    hash_edge_distinct_groups(h, distinct_groups);
    return true;
  });
}

std::optional<std::string> node_query_request_shape(const NodeQuery& query) {
  return recorded_shape(kNodeQueryShape, [&](GraphFingerprintHasher& h) {
    // The flag is needed beside the value: a limit of 0 and no limit both write 0 next.
    h.boolean(query.limit.has_value());
    h.u64(query.limit.value_or(0));
    h.boolean(query.after.has_value());
    h.u64(query.after.value_or(0));
    h.boolean(query.filter.has_value());
    if (query.filter) hash_node_filter(h, *query.filter);
    // Unlike in node patterns, ids and keys are written in full and in their given order, because
    // the kept form and plan are reused without being rebound to another request's values. Ids [1,
    // 2] and [2, 1] are thus two shapes.
    h.length(query.ids.size());
    for (NodeId id : query.ids) h.u64(id);
    hash_string_list(h, query.keys);
    h.boolean(query.label_filter.has_value());
    if (query.label_filter) {
      h.byte(query.label_filter->mode == NodeLabelFilterMode::Any ? 0 : 1);
      hash_string_list(h, query.label_filter->labels);
    }
    h.boolean(query.allow_full_scan);
    return true;
  });
}

std::shared_ptr<const PreparedNodeQuery::Kept> PreparedNodeQuery::kept_for(const ReadView& view) const {
  // The local pointer keeps the part alive even if another thread swaps in a new one or forgets
  // it. The acquire pairs with the release in keep, so the part is seen fully built.
  std::shared_ptr<const Kept> k = kept.load(std::memory_order_acquire);
  if (!k || !view.sources || !k->view.same_as(view) || !memtable_postings_intact(*view.sources)) {
    return nullptr;
  }
  return k;
}

std::shared_ptr<const PreparedNodeQuery::Kept> PreparedNodeQuery::keep(const ReadView& view, NormalizedNodeQuery&& form,
                                                                       NodeQueryPlan&& plan) const {
  // All refusals come before the moves below, so a caller that gets null still has its form and
  // plan to run with.
  if (!plan.index_health.empty() || !view.sources || !memtable_postings_intact(*view.sources)) return nullptr;
  auto made = std::make_shared<const Kept>(Kept{PlannedViewObjects::of(view), std::move(form), std::move(plan)});
  // When two threads keep at once, the later store stays, and each caller still gets the part it
  // made itself.
  kept.store(made, std::memory_order_release);
  return made;
}

// Hands both ways of making the form to ThreadReusedForm::take, which runs just one of them per
// call, so `*owned` is moved from at most once. After a call with `owned`, do not read the moved
// parts through `query` either, as both name the same object.
Result<const NormalizedGraphRowQuery*> PreparedGraphRowCall::bind(
    const GraphRowQuery& query, GraphRowQuery* owned, const std::shared_ptr<const PreparedGraphRow>& prepared) {
  const auto make = [&]() -> Result<std::optional<NormalizedGraphRowQuery>> {
    if (owned) return std::optional(VS_TRY(normalize_prepared_graph_row_query(std::move(*owned), prepared->form)));
    return std::optional(VS_TRY(normalize_prepared_graph_row_query(query, prepared->form)));
  };
  const auto rebind = [&](NormalizedGraphRowQuery& form) -> Result<bool> {
    if (owned) {
      VS_TRY(rebind_prepared_graph_row_query(std::move(*owned), form));
    } else {
      VS_TRY(rebind_prepared_graph_row_query(query, form));
    }
    return true;
  };
  return form_.take(prepared, make, rebind);
}

// The caller must hold mu_: a hit changes the entry's last_use, and the returned pointer refers
// into entries_, which an add may reallocate or overwrite. The hash only spares most byte
// comparisons; equal bytes decide.
const PreparedRequestCache::Prepared* PreparedRequestCache::find(std::string_view shape) {
  const size_t hash = std::hash<std::string_view>{}(shape);
  for (Entry& e : entries_) {
    if (e.hash == hash && e.shape == shape) {
      e.last_use = ++uses_;
      return &e.prepared;
    }
  }
  return nullptr;
}

template <typename T>
std::shared_ptr<const T> PreparedRequestCache::find_as(std::string_view shape) {
  std::lock_guard lock(mu_);
  const Prepared* p = find(shape);
  const auto* q = p ? std::get_if<std::shared_ptr<const T>>(p) : nullptr;
  // The shared pointer is copied before the lock is released, so a later eviction cannot free the
  // form under the caller. An entry of another type gives null, like a miss.
  return q ? *q : nullptr;
}

std::shared_ptr<const PreparedGraphRow> PreparedRequestCache::find_graph_row(std::string_view shape) {
  return find_as<PreparedGraphRow>(shape);
}

std::shared_ptr<const CompiledGraphPipeline> PreparedRequestCache::find_pipeline(std::string_view shape) {
  return find_as<CompiledGraphPipeline>(shape);
}

std::shared_ptr<const PreparedNodeQuery> PreparedRequestCache::find_node_query(std::string_view shape) {
  return find_as<PreparedNodeQuery>(shape);
}

void PreparedRequestCache::add_graph_row(std::string shape, std::shared_ptr<const PreparedGraphRow> prepared) {
  add(std::move(shape), std::move(prepared));
}

void PreparedRequestCache::add_pipeline(std::string shape, std::shared_ptr<const CompiledGraphPipeline> prepared) {
  add(std::move(shape), std::move(prepared));
}

void PreparedRequestCache::add_node_query(std::string shape, std::shared_ptr<const PreparedNodeQuery> prepared) {
  add(std::move(shape), std::move(prepared));
}

void PreparedRequestCache::add(std::string shape, Prepared prepared) {
  // Hashed before the shape is moved into the entry, and outside the lock.
  const size_t hash = std::hash<std::string_view>{}(shape);
  // Declared before the lock: an evicted entry is freed after it is
  // released.
  Entry entry{std::move(shape), hash, 0, std::move(prepared)};
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    // The first form kept under a shape stays. Two threads that both missed may both add; the
    // second one's form is dropped here, and its use of the shape is not counted.
    if (e.hash == hash && e.shape == entry.shape) return;
  }
  entry.last_use = ++uses_;
  if (entries_.size() < kPreparedRequestEntries) {
    entries_.push_back(std::move(entry));
    return;
  }
  // Every use takes a new number from uses_, so no two entries tie. If the kept entries were last
  // used at 5, 2 and 9 and the new one gets 10, the entry at 2 gives way.
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
  // The new entry takes the old one's place, so the list does not grow, and the evicted one now
  // sits in `entry`.
  std::swap(*oldest, entry);
}

std::shared_ptr<PreparedRequestCache> prepared_request_cache(const DatabaseEngine& engine) {
  // A child made by fork never takes the cache's mutex, which a thread of
  // the parent may have held when it forked.
  if (!engine.in_owner_process()) return nullptr;
  // Only loads what is there; a caller must be ready for null and go on without a cache.
  return loaded_cache_slot<PreparedRequestCache>(engine.query_cache);
}

std::shared_ptr<PreparedRequestCache> ensure_prepared_request_cache(DatabaseEngine& engine) {
  return ensured_cache_slot<PreparedRequestCache>(engine.query_cache);
}

}  // namespace velstrand::query
