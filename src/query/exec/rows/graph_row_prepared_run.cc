/*
 * Binding looks the request's shape up in the engine's prepared-request cache and either reuses
 * the kept form or normalizes the request, and running executes the result, after first building
 * and caching a prepared form when the shape had none.
 */
#include "query/exec/rows/graph_row_prepared_run.h"

#include <type_traits>
#include <utility>

#include "query/requests/graph_row_normalize.h"

namespace velstrand::query {

template <typename Request>
Result<void> GraphRowPreparedRun::bind_request(const DatabaseEngine& engine, Request&& query) {
  // The shape has to be read before either branch below, since both may move parts out of the
  // request.
  shape_ = graph_row_request_shape(query);
  if (const std::shared_ptr<PreparedRequestCache> cache = prepared_request_cache(engine); cache && shape_) {
    prepared_ = cache->find_graph_row(*shape_);
  }
  if (prepared_) {
    GraphRowQuery* owned = nullptr;
    if constexpr (!std::is_const_v<std::remove_reference_t<Request>>) owned = &query;
    normalized_ = VS_TRY(call_.bind(query, owned, prepared_));
  } else {
    own_ = VS_TRY(normalize_graph_row_query(std::forward<Request>(query)));
    normalized_ = &*own_;
  }
  return {};
}

Result<void> GraphRowPreparedRun::bind(const DatabaseEngine& engine, const GraphRowQuery& query) {
  return bind_request(engine, query);
}

Result<void> GraphRowPreparedRun::bind(const DatabaseEngine& engine, GraphRowQuery&& query) {
  return bind_request(engine, std::move(query));
}

Result<GraphRowQueryResult> GraphRowPreparedRun::run(DatabaseEngine& engine, const ReadView& view,
                                                     const GraphRowPageState& page) {
  // With prepared_ set, a later page skips this block and does not read the moved-from shape.
  if (shape_ && !prepared_) {
    prepared_ = std::make_shared<const PreparedGraphRow>(prepared_graph_row_form(*normalized_));
    ensure_prepared_request_cache(engine)->add_graph_row(std::move(*shape_), prepared_);
  }
  return run_graph_row_query(view, *normalized_, page, prepared_ ? &prepared_->memos : nullptr);
}

}  // namespace velstrand::query
