// One walk with an explicit stack over every tree of a request. Each item
// carries its level: expressions count from their root, optional groups
// from the top of their piece list, and a nested pipeline (an EXISTS body,
// a Call stage's query, a Union branch) starts one level below the
// construct that holds it (an EXISTS body's expressions one level below the
// EXISTS), so the height of the whole request, nested
// pipelines included, stays bounded by a multiple of the cap.
#include "query/requests/graph_request_depth.h"

#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "query/expr/nesting.h"
#include "query/requests/graph_expr_children.h"
#include "query/requests/graph_pipeline.h"

namespace velstrand::query {

EngineError optional_groups_too_deep_error() {
  return EngineError::invalid_operation(
      fmt::format("graph row optional groups nest deeper than {} levels", kMaxRequestNesting));
}

std::string pattern_pieces_message(uint64_t pieces) {
  return fmt::format("pattern has {} pieces; at most {} are supported", pieces, kMaxPatternPieces);
}

bool param_value_fits(const PropValue& root, size_t depth) {
  if (root.tag() != PropTag::Array && root.tag() != PropTag::Map) return depth <= kMaxRequestNesting;
  std::vector<std::pair<const PropValue*, size_t>> stack{{&root, depth}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (d > kMaxRequestNesting) return false;
    if (v->tag() == PropTag::Array) {
      for (const PropValue& c : v->as_array()) stack.emplace_back(&c, d + 1);
    } else if (v->tag() == PropTag::Map) {
      for (const auto& [k, c] : v->as_map()) stack.emplace_back(&c, d + 1);
    }
  }
  return true;
}

namespace {

EngineError expr_too_deep() {
  return EngineError::invalid_operation(
      RefusalCode::TooDeep, fmt::format("graph row expression nests deeper than {} levels", kMaxRequestNesting));
}

// A zero-hop piece from a node to itself matches the node alone and binds
// nothing the node pattern does not: it is how a stage of a lone node
// pattern is written (the GQL lowering writes one per such MATCH), not a
// piece of its own.
bool stays_at_its_node(const GraphVariableLengthPattern& v) {
  return v.max_hops == 0 && v.from_alias == v.to_alias && !v.path_alias && !v.edge_alias;
}

class DepthWalk {
 public:
  explicit DepthWalk(const PropMap* params) : params_(params) {}

  void expr(const GraphExpr& e, size_t level) { stack_.push_back(ExprItem{&e, level}); }
  void opt_expr(const std::optional<GraphExpr>& e, size_t level) {
    if (e) expr(*e, level);
  }
  void pieces(const std::vector<GraphPatternPiece>& ps, size_t group_level, size_t expr_level) {
    for (auto it = ps.rbegin(); it != ps.rend(); ++it) stack_.push_back(PieceItem{&*it, group_level, expr_level});
  }
  void query(const GraphPipelineQuery& q, size_t level) { stack_.push_back(QueryItem{&q, level}); }

  Result<void> run() {
    while (!stack_.empty()) {
      Item item = stack_.back();
      stack_.pop_back();
      if (const auto* e = std::get_if<ExprItem>(&item)) {
        VS_TRY(visit_expr(*e->e, e->level));
      } else if (const auto* p = std::get_if<PieceItem>(&item)) {
        VS_TRY(visit_piece(*p));
      } else {
        const auto& q = std::get<QueryItem>(item);
        VS_TRY(visit_query(*q.q, q.level));
      }
    }
    if (pieces_ > kMaxPatternPieces) return Err(EngineError::invalid_operation(pattern_pieces_message(pieces_)));
    return {};
  }

  void count_nodes(size_t n) { pieces_ += n; }

 private:
  struct ExprItem {
    const GraphExpr* e;
    size_t level;
  };
  struct PieceItem {
    const GraphPatternPiece* p;
    size_t group_level;
    size_t expr_level;
  };
  struct QueryItem {
    const GraphPipelineQuery* q;
    size_t level;
  };
  using Item = std::variant<ExprItem, PieceItem, QueryItem>;

  Result<void> visit_expr(const GraphExpr& e, size_t d) {
    if (d > kMaxRequestNesting) return Err(expr_too_deep());
    if (const auto* p = e.as<GraphExpr::Param>(); p != nullptr && params_) {
      auto it = params_->find(p->name);
      if (it != params_->end() && !param_value_fits(it->second, d)) return Err(expr_too_deep());
    } else if (const auto* x = e.as<GraphExpr::ExistsSubquery>(); x != nullptr && x->subquery.query) {
      query(*x->subquery.query, d);
    }
    for_each_graph_expr_child(e, [&](const GraphExpr& child) { expr(child, d + 1); });
    return {};
  }

  Result<void> visit_piece(const PieceItem& item) {
    const GraphPatternPiece& p = *item.p;
    if (p.edge() != nullptr || (p.variable_length() != nullptr && !stays_at_its_node(*p.variable_length()))) {
      ++pieces_;
    }
    if (const auto* e = p.edge()) {
      if (e->filter) VS_TRY(check_filter_depth(*e->filter, FilterSide::Edge));
    } else if (const auto* v = p.variable_length()) {
      if (v->filter) VS_TRY(check_filter_depth(*v->filter, FilterSide::Edge));
    } else {
      if (item.group_level > kMaxRequestNesting) return Err(optional_groups_too_deep_error());
      const GraphOptionalGroup& g = *p.optional();
      opt_expr(g.where_, item.expr_level);
      pieces(g.pieces, item.group_level + 1, item.expr_level);
    }
    return {};
  }

  // The query of a construct at level `d`: its expressions start at d + 1.
  Result<void> visit_query(const GraphPipelineQuery& q, size_t d) {
    const size_t c = d + 1;
    for (const GraphPipelineStage& s : q.stages) {
      if (const auto* m = std::get_if<GraphPipelineMatchStage>(&s.v)) {
        pieces_ += m->nodes.size();
        for (const GraphNodePattern& n : m->nodes) {
          if (n.filter) VS_TRY(check_filter_depth(*n.filter, FilterSide::Node));
        }
        pieces(m->pieces, 1, c);
        opt_expr(m->where_, c);
        opt_expr(m->optional_candidate_where, c);
      } else if (const auto* p = std::get_if<GraphProjectStage>(&s.v)) {
        for (const GraphProjectItem& i : p->items.items) expr(i.expr, c);
        opt_expr(p->where_, c);
        for (const GraphOrderItem& o : p->order_by) expr(o.expr, c);
        opt_expr(p->skip, c);
        opt_expr(p->limit, c);
      } else if (const auto* sp = std::get_if<GraphShortestPathStage>(&s.v)) {
        if (const auto* e = std::get_if<GraphExpr>(&sp->from.v)) expr(*e, c);
        if (const auto* e = std::get_if<GraphExpr>(&sp->to.v)) expr(*e, c);
      } else if (const auto* call = std::get_if<GraphSubqueryStage>(&s.v)) {
        if (call->query) VS_TRY(nested(*call->query, c));
      } else {
        for (const GraphPipelineQuery& b : std::get<GraphUnionStage>(s.v).branches) VS_TRY(nested(b, c));
      }
    }
    return {};
  }

  Result<void> nested(const GraphPipelineQuery& q, size_t level) {
    if (level > kMaxRequestNesting) return Err(expr_too_deep());
    query(q, level);
    return {};
  }

  const PropMap* params_;
  uint64_t pieces_ = 0;
  // A request's trees are mostly a few nodes deep: their walk needs no heap.
  absl::InlinedVector<Item, 16> stack_;
};

}  // namespace

Result<void> check_graph_expr_depth(const GraphExpr& e, const PropMap* params) {
  DepthWalk w(params);
  w.expr(e, 1);
  return w.run();
}

Result<void> check_graph_pieces_depth(const std::vector<GraphPatternPiece>& pieces, const PropMap* params) {
  DepthWalk w(params);
  w.pieces(pieces, 1, 1);
  return w.run();
}

Result<void> check_graph_pipeline_depth(const GraphPipelineQuery& q) {
  DepthWalk w(&q.params);
  w.query(q, 0);
  return w.run();
}

Result<void> check_graph_row_query_depth(const GraphRowQuery& q) {
  for (const GraphNodePattern& n : q.nodes) {
    if (n.filter) VS_TRY(check_filter_depth(*n.filter, FilterSide::Node));
  }
  // One walk, so that the pieces of EXISTS bodies anywhere add to the
  // request's own; its stack takes the trees in the order listed.
  DepthWalk w(&q.params);
  w.count_nodes(q.nodes.size());
  for (auto it = q.order_by.rbegin(); it != q.order_by.rend(); ++it) w.expr(it->expr, 1);
  for (auto it = q.return_items.items.rbegin(); it != q.return_items.items.rend(); ++it) w.expr(it->expr, 1);
  if (q.where_) w.expr(*q.where_, 1);
  w.pieces(q.pieces, 1, 1);
  return w.run();
}

}  // namespace velstrand::query
