// The special members of GraphSubqueryStage, which need GraphPipelineQuery
// complete: the expression tree only forward-declares it.
#include "query/requests/graph_pipeline.h"

#include "query/requests/graph_debug_text.h"

namespace velstrand::query {

GraphSubqueryStage::GraphSubqueryStage() = default;
GraphSubqueryStage::GraphSubqueryStage(GraphPipelineQuery q, std::vector<std::string> imports)
    : query(std::move(q)), import_aliases(std::move(imports)) {}
GraphSubqueryStage::GraphSubqueryStage(const GraphSubqueryStage&) = default;
GraphSubqueryStage::GraphSubqueryStage(GraphSubqueryStage&&) noexcept = default;
GraphSubqueryStage& GraphSubqueryStage::operator=(const GraphSubqueryStage&) = default;
GraphSubqueryStage& GraphSubqueryStage::operator=(GraphSubqueryStage&&) noexcept = default;
GraphSubqueryStage::~GraphSubqueryStage() = default;

bool GraphSubqueryStage::operator==(const GraphSubqueryStage& o) const {
  // Pipelines hold filters, which have no equality: compare the debug
  // texts, which show every field.
  if (import_aliases != o.import_aliases) return false;
  if (!query || !o.query) return !query && !o.query;
  return graph_debug_text(*query) == graph_debug_text(*o.query);
}

}  // namespace velstrand::query
