// Iterative destruction of the graph request trees. A node with children
// does not let its members destroy them recursively: it moves every child
// expression, piece and nested pipeline onto one explicit stack, and each
// child popped from the stack gives up its own children the same way before
// it is destroyed childless. So destruction never recurses more than one
// level, however deep a tree built in C++ is. Filter trees and parameter
// values (property values) inside the requests are destroyed by their own
// types.
#include <variant>
#include <vector>

#include "query/expr/graph_expr.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_pipeline.h"

namespace velstrand::query {

namespace {

class Teardown {
 public:
  void take(GraphExpr& e) {
    std::visit([&](auto& n) { take_node(n); }, e.node);
  }

  void take(GraphPatternPiece& p) {
    if (auto* g = p.optional()) {
      for (GraphPatternPiece& c : g->pieces) push_piece(c);
      g->pieces.clear();
      take_opt(g->where_);
    }
  }

  void take(GraphPipelineQuery& q) {
    for (GraphPipelineStage& s : q.stages) {
      std::visit([&](auto& st) { take_stage(st); }, s.v);
    }
    q.stages.clear();
  }

  void drain() {
    while (!stack_.empty()) {
      Scrap s = std::move(stack_.back());
      stack_.pop_back();
      std::visit([&](auto& x) { take(x); }, s);
      // `s` now owns no children and is destroyed here without recursion.
    }
  }

 private:
  using Scrap = std::variant<GraphExpr, GraphPatternPiece, GraphPipelineQuery>;

  void push(GraphExpr& e) {
    if (!graph_expr_is_leaf(e)) stack_.emplace_back(std::in_place_index<0>, std::move(e));
  }
  void push_piece(GraphPatternPiece& p) {
    if (p.optional()) stack_.emplace_back(std::in_place_index<1>, std::move(p));
  }
  void push_query(GraphPipelineQuery& q) {
    if (!q.stages.empty()) stack_.emplace_back(std::in_place_index<2>, std::move(q));
  }
  void take_box(GraphBox<GraphExpr>& b) {
    if (b) push(*b);
    b = GraphBox<GraphExpr>();
  }
  void take_opt(std::optional<GraphExpr>& e) {
    if (e) push(*e);
    e.reset();
  }
  void take_list(std::vector<GraphExpr>& v) {
    for (GraphExpr& e : v) push(e);
    v.clear();
  }

  template <typename T>
  void take_node(T&) {}
  void take_node(GraphExpr::List& n) { take_list(n.items); }
  void take_node(GraphExpr::Map& n) {
    for (auto& [k, e] : n.entries) push(e);
    n.entries.clear();
  }
  void take_node(GraphExpr::Function& n) { take_list(n.args); }
  void take_node(GraphExpr::AggregateCall& n) { take_box(n.arg); }
  void take_node(GraphExpr::ExistsSubquery& n) {
    if (n.subquery.query) push_query(*n.subquery.query);
    n.subquery.query = GraphBox<GraphPipelineQuery>();
  }
  void take_node(GraphExpr::Unary& n) { take_box(n.expr); }
  void take_node(GraphExpr::Binary& n) {
    take_box(n.left);
    take_box(n.right);
  }
  void take_node(GraphExpr::Case& n) {
    take_box(n.operand);
    for (GraphCaseBranch& b : n.branches) {
      push(b.when);
      push(b.then);
    }
    n.branches.clear();
    take_box(n.else_expr);
  }
  void take_node(GraphExpr::IsNull& n) { take_box(n.expr); }
  void take_node(GraphExpr::IsNotNull& n) { take_box(n.expr); }
  void take_node(GraphExpr::MapEntry& n) { take_box(n.expr); }

  void take_stage(GraphPipelineMatchStage& s) {
    for (GraphPatternPiece& p : s.pieces) push_piece(p);
    s.pieces.clear();
    take_opt(s.where_);
    take_opt(s.optional_candidate_where);
  }
  void take_stage(GraphProjectStage& s) {
    for (GraphProjectItem& i : s.items.items) push(i.expr);
    s.items.items.clear();
    take_opt(s.where_);
    for (GraphOrderItem& o : s.order_by) push(o.expr);
    s.order_by.clear();
    take_opt(s.skip);
    take_opt(s.limit);
  }
  void take_stage(GraphShortestPathStage& s) {
    if (auto* e = std::get_if<GraphExpr>(&s.from.v)) push(*e);
    if (auto* e = std::get_if<GraphExpr>(&s.to.v)) push(*e);
  }
  void take_stage(GraphSubqueryStage& s) {
    if (s.query) push_query(*s.query);
    s.query = GraphBox<GraphPipelineQuery>();
  }
  void take_stage(GraphUnionStage& s) {
    for (GraphPipelineQuery& b : s.branches) push_query(b);
    s.branches.clear();
  }

  std::vector<Scrap> stack_;
};

}  // namespace

GraphExpr::~GraphExpr() {
  if (graph_expr_is_leaf(*this)) return;
  Teardown t;
  t.take(*this);
  t.drain();
}

GraphPatternPiece::~GraphPatternPiece() {
  if (!optional()) return;
  Teardown t;
  t.take(*this);
  t.drain();
}

GraphPipelineQuery::~GraphPipelineQuery() {
  if (stages.empty()) return;
  Teardown t;
  t.take(*this);
  t.drain();
}

}  // namespace velstrand::query
