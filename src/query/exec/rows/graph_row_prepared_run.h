// One standalone graph-row request on its way through the engine's
// prepared-request cache, shared by the direct graph-row entry and by the
// pipelines that delegate to graph rows: the request's shape, the prepared
// form kept for it, if any, and its normalized form, bound from that
// prepared form or normalized afresh. A shape seen for the first time has
// its prepared form built from this call's normalized form and kept once
// the call runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "query/exec/rows/graph_row_exec.h"
#include "query/plan/prepared_requests.h"

namespace velstrand::query {

class GraphRowPreparedRun {
 public:
  // A malformed request fails here, before the engine is asked for a view.
  // The rvalue form moves the request's patterns and expressions; its page,
  // options and read epoch stay where they are.
  Result<void> bind(const DatabaseEngine& engine, const GraphRowQuery& query);
  Result<void> bind(const DatabaseEngine& engine, GraphRowQuery&& query);

  // One page on `view` (after a successful bind), with the prepared form's
  // memos when there is one.
  Result<GraphRowQueryResult> run(DatabaseEngine& engine, const ReadView& view, const GraphRowPageState& page);

 private:
  template <typename Request>
  Result<void> bind_request(const DatabaseEngine& engine, Request&& query);

  std::optional<std::string> shape_;
  std::shared_ptr<const PreparedGraphRow> prepared_;
  PreparedGraphRowCall call_;
  std::optional<NormalizedGraphRowQuery> own_;
  const NormalizedGraphRowQuery* normalized_ = nullptr;
};

}  // namespace velstrand::query
