// Parameter collection walks with an explicit stack of expressions, pieces
// and nested pipelines (the order of visits does not matter: names go into
// a set). The validated copy is a recursive rebuild, in the order the
// header states, over an expression that has passed the nesting checks.
#include "query/requests/graph_validate_expr.h"

#include <variant>

#include <fmt/format.h>

#include "query/expr/nesting.h"
#include "query/requests/graph_expr_children.h"
#include "query/requests/graph_param_lookup.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_row_query.h"

namespace velstrand::query {

namespace {

// Finds the parameter names that graph expressions, patterns and pipelines use, turns a parameter
// value into a literal expression, and rebuilds an expression with such literals in place of its
// parameters. The collecting functions seed a ParamWalk and drain it; a row request runs several
// walks into one set. validate_graph_expr starts at level 1, and validate_at and validate_node
// then call each other down the tree, with validate_box and validate_list taking the optional and
// repeated children. The first failure ends the rebuild, so no partial copy comes back.
class ParamWalk {
 public:
  // Names are added to the caller's set without clearing it, which lets several walks fill the
  // same set. The set must outlive the walk.
  explicit ParamWalk(GraphParamNames& names) : names_(names) {}

  // Keeps the address of `e`, not a copy, so the tree must stay alive and unmoved until run()
  // returns.
  void expr(const GraphExpr& e) { stack_.emplace_back(&e); }
  void opt(const std::optional<GraphExpr>& e) {
    if (e) expr(*e);
  }
  void query(const GraphPipelineQuery& q) { stack_.emplace_back(&q); }
  void pieces(const std::vector<GraphPatternPiece>& ps) {
    for (const GraphPatternPiece& p : ps) stack_.emplace_back(&p);
  }

  void run() {
    while (!stack_.empty()) {
      // The item is copied out before the pop, because handling it pushes onto the same vector and
      // may move its storage.
      Item item = stack_.back();
      stack_.pop_back();
      if (auto* e = std::get_if<const GraphExpr*>(&item)) {
        visit(**e);
      } else if (auto* p = std::get_if<const GraphPatternPiece*>(&item)) {
        // Pieces of any other kind are dropped here. A group pushes its own pieces in turn, which
        // is how groups inside groups are reached.
        if (const auto* g = (*p)->optional()) {
          opt(g->where_);
          pieces(g->pieces);
        }
      } else {
        stages(*std::get<const GraphPipelineQuery*>(item));
      }
    }
  }

 private:
  using Item = std::variant<const GraphExpr*, const GraphPatternPiece*, const GraphPipelineQuery*>;

  void visit(const GraphExpr& e) {
    if (const auto* p = e.as<GraphExpr::Param>()) {
      names_.insert(p->name);
    } else if (const auto* x = e.as<GraphExpr::ExistsSubquery>(); x != nullptr && x->subquery.query) {
      // An EXISTS body is a pipeline, so it becomes a stack item of its own; a subquery without a
      // query adds nothing.
      stack_.emplace_back(x->subquery.query.get());
    }
    for_each_graph_expr_child(e, [this](const GraphExpr& child) { expr(child); });
  }

  void stages(const GraphPipelineQuery& q) {
    for (const GraphPipelineStage& s : q.stages) {
      if (const auto* m = std::get_if<GraphPipelineMatchStage>(&s.v)) {
        pieces(m->pieces);
        opt(m->where_);
        opt(m->optional_candidate_where);
      } else if (const auto* p = std::get_if<GraphProjectStage>(&s.v)) {
        for (const GraphProjectItem& i : p->items.items) expr(i.expr);
        opt(p->where_);
        for (const GraphOrderItem& o : p->order_by) expr(o.expr);
        opt(p->skip);
        opt(p->limit);
      } else if (const auto* sp = std::get_if<GraphShortestPathStage>(&s.v)) {
        // An endpoint that holds something other than an expression is passed over.
        if (const auto* e = std::get_if<GraphExpr>(&sp->from.v)) expr(*e);
        if (const auto* e = std::get_if<GraphExpr>(&sp->to.v)) expr(*e);
      } else if (const auto* c = std::get_if<GraphSubqueryStage>(&s.v)) {
        if (c->query) stack_.emplace_back(c->query.get());
      } else {
        // std::get throws on any other alternative, so a stage type added to the variant needs a
        // branch of its own above this one.
        for (const GraphPipelineQuery& b : std::get<GraphUnionStage>(s.v).branches) stack_.emplace_back(&b);
      }
    }
  }

  GraphParamNames& names_;
  std::vector<Item> stack_;
};

// Declared ahead because the two helpers below call it, while validate_node calls them.
Result<GraphExpr> validate_at(const GraphExpr& e, const PropMap& params, size_t level);

Result<GraphBox<GraphExpr>> validate_box(const GraphBox<GraphExpr>& b, const PropMap& params, size_t level) {
  // An absent part, such as the operand of a CASE that has none, stays absent and is no error.
  if (!b) return GraphBox<GraphExpr>();
  return GraphBox<GraphExpr>(VS_TRY(validate_at(*b, params, level)));
}

// `level` is the level of the elements, already raised by the caller, so all siblings share it.
// They are taken in order, and the first one that fails decides the error.
Result<std::vector<GraphExpr>> validate_list(const std::vector<GraphExpr>& v, const PropMap& params,
                                             size_t level) {
  std::vector<GraphExpr> out;
  out.reserve(v.size());
  for (const GraphExpr& e : v) out.push_back(VS_TRY(validate_at(e, params, level)));
  return out;
}

}  // namespace

void collect_graph_expr_params(const GraphExpr& e, GraphParamNames& names) {
  ParamWalk w(names);
  w.expr(e);
  w.run();
}

void collect_graph_pipeline_params(const GraphPipelineQuery& q, GraphParamNames& names) {
  ParamWalk w(names);
  w.query(q);
  w.run();
}

void collect_graph_row_params(const GraphRowQuery& q, GraphParamNames& names) {
  if (q.where_) collect_graph_expr_params(*q.where_, names);
  for (const GraphOrderItem& o : q.order_by) collect_graph_expr_params(o.expr, names);
  if (!q.return_items.is_star()) {
    for (const GraphProjectItem& i : q.return_items.items) collect_graph_expr_params(i.expr, names);
  }
  collect_optional_where_params(q.pieces, names);
}

void collect_optional_where_params(const std::vector<GraphPatternPiece>& pieces, GraphParamNames& names) {
  ParamWalk w(names);
  w.pieces(pieces);
  w.run();
}

// For the list [1, {"a": 2}], the list's frame takes 1 and moves to index 1, where the map opens a
// second frame. That frame takes "a" and runs out, so the map is built, popped and appended to the
// list's items, and the index becomes 2. The list then runs out too, and since the stack is empty
// its expression is the result. An empty list or map opens a frame that is finished at once.
GraphExpr param_value_to_expr(const PropValue& root) {
  // Built bottom-up from an explicit stack: a frame per list or map value
  // being converted, holding the children converted so far.
  struct Frame {
    const PropValue* v;
    size_t next = 0;
    std::vector<GraphExpr> items;
    std::map<std::string, GraphExpr, std::less<>> entries;
    // Set by open() for a map; a list's frame counts with `next` instead and must not read this.
    PropMap::const_iterator it;
  };
  const auto scalar = [](const PropValue& v) {
    switch (v.tag()) {
      case PropTag::Bool: return GraphExpr::boolean(v.as_bool());
      case PropTag::Int: return GraphExpr::int64(v.as_int());
      case PropTag::UInt: return GraphExpr::uint64(v.as_uint());
      case PropTag::Float: return GraphExpr::float64(v.as_float());
      case PropTag::String: return GraphExpr::string(v.as_string());
      case PropTag::Bytes: return GraphExpr::bytes(v.as_bytes());
      // Null ends up here, as would any tag without a case above.
      default: return GraphExpr::null();
    }
  };
  const auto composite = [](const PropValue& v) {
    return v.tag() == PropTag::Array || v.tag() == PropTag::Map;
  };
  if (!composite(root)) return scalar(root);
  std::vector<Frame> stack;
  const auto open = [&stack](const PropValue& v) {
    Frame f{&v};
    if (v.tag() == PropTag::Map) f.it = v.as_map().begin();
    stack.push_back(std::move(f));
  };
  open(root);
  GraphExpr done;
  while (!stack.empty()) {
    // `f` refers into the vector, so it is dead after open() pushes or pop_back() removes a frame;
    // both paths leave the iteration without touching it again.
    Frame& f = stack.back();
    const PropValue* child = nullptr;
    if (f.v->tag() == PropTag::Array) {
      if (f.next < f.v->as_array().size()) child = &f.v->as_array()[f.next];
    } else if (f.it != f.v->as_map().end()) {
      child = &f.it->second;
    }
    if (child == nullptr) {
      // Takes the children out of the frame before pop_back destroys it.
      GraphExpr built = f.v->tag() == PropTag::Array ? GraphExpr::list(std::move(f.items))
                                                          : GraphExpr::map(std::move(f.entries));
      stack.pop_back();
      if (stack.empty()) {
        done = std::move(built);
        break;
      }
      // The parent moves on only now, not when the child was opened, so for a map its iterator
      // still gives the key this child belongs under.
      Frame& parent = stack.back();
      if (parent.v->tag() == PropTag::Array) {
        parent.items.push_back(std::move(built));
        ++parent.next;
      } else {
        parent.entries.emplace(parent.it->first, std::move(built));
        ++parent.it;
      }
      continue;
    }
    if (composite(*child)) {
      open(*child);
      continue;
    }
    if (f.v->tag() == PropTag::Array) {
      f.items.push_back(scalar(*child));
      ++f.next;
    } else {
      f.entries.emplace(f.it->first, scalar(*child));
      ++f.it;
    }
  }
  return done;
}

namespace {

Result<GraphExpr> validate_node(const GraphExpr& e, const PropMap& params, size_t level);

// Every node keeps the span of the one it was made from (a parameter's
// value takes the parameter's).
Result<GraphExpr> validate_at(const GraphExpr& e, const PropMap& params, size_t level) {
  GraphExpr out = VS_TRY(validate_node(e, params, level));
  out.span = e.span;
  return out;
}

Result<GraphExpr> validate_node(const GraphExpr& e, const PropMap& params, size_t level) {
  // Levels count from 1, so a tree of exactly kMaxRequestNesting levels passes and one level more
  // is refused. Testing before any descent is what bounds the recursion.
  if (level > kMaxRequestNesting) {
    return Err(EngineError::invalid_operation(
        RefusalCode::TooDeep, fmt::format("graph row expression nests deeper than {} levels", kMaxRequestNesting)));
  }
  const size_t next = level + 1;
  switch (e.tag()) {
    case GraphExprTag::List: return GraphExpr::list(VS_TRY(validate_list(e.as<GraphExpr::List>()->items, params, next)));
    case GraphExprTag::Map: {
      std::map<std::string, GraphExpr, std::less<>> entries;
      for (const auto& [k, x] : e.as<GraphExpr::Map>()->entries) entries.emplace(k, VS_TRY(validate_at(x, params, next)));
      return GraphExpr::map(std::move(entries));
    }
    case GraphExprTag::Param: {
      const std::string& name = e.as<GraphExpr::Param>()->name;
      return param_value_to_expr(*VS_TRY(find_graph_param(params, name)));
    }
    case GraphExprTag::Function: {
      const auto* f = e.as<GraphExpr::Function>();
      return GraphExpr::function(f->id, VS_TRY(validate_list(f->args, params, next)));
    }
    case GraphExprTag::AggregateCall: {
      const auto* a = e.as<GraphExpr::AggregateCall>();
      return GraphExpr::AggregateCall{a->function, a->distinct, VS_TRY(validate_box(a->arg, params, next))};
    }
    case GraphExprTag::ExistsSubquery: {
      // The body is copied, not rebuilt: a Param inside it stays a Param, and a name that `params`
      // lacks raises no error here. The whole map goes with the body instead.
      GraphExpr copy = e;
      auto& s = copy.as<GraphExpr::ExistsSubquery>()->subquery;
      if (s.query) s.query->params = params;
      return copy;
    }
    case GraphExprTag::Unary: {
      const auto* u = e.as<GraphExpr::Unary>();
      return GraphExpr::Unary{u->op, VS_TRY(validate_box(u->expr, params, next))};
    }
    case GraphExprTag::Binary: {
      const auto* b = e.as<GraphExpr::Binary>();
      // Left is finished before right starts, so when both sides lack a parameter the error names
      // the one on the left.
      GraphBox<GraphExpr> left = VS_TRY(validate_box(b->left, params, next));
      GraphBox<GraphExpr> right = VS_TRY(validate_box(b->right, params, next));
      return GraphExpr::Binary{std::move(left), b->op, std::move(right)};
    }
    case GraphExprTag::Case: {
      const auto* c = e.as<GraphExpr::Case>();
      GraphExpr::Case out;
      out.operand = VS_TRY(validate_box(c->operand, params, next));
      out.branches.reserve(c->branches.size());
      for (const GraphCaseBranch& b : c->branches) {
        // The same holds in a CASE: operand, then each `when` before its `then`, then else.
        // Reordering these steps changes which missing parameter is reported.
        GraphExpr when = VS_TRY(validate_at(b.when, params, next));
        GraphExpr then = VS_TRY(validate_at(b.then, params, next));
        out.branches.push_back(GraphCaseBranch{std::move(when), std::move(then)});
      }
      out.else_expr = VS_TRY(validate_box(c->else_expr, params, next));
      return out;
    }
    case GraphExprTag::IsNull: return GraphExpr::IsNull{VS_TRY(validate_box(e.as<GraphExpr::IsNull>()->expr, params, next))};
    case GraphExprTag::IsNotNull:
      return GraphExpr::IsNotNull{VS_TRY(validate_box(e.as<GraphExpr::IsNotNull>()->expr, params, next))};
    case GraphExprTag::MapEntry: {
      const auto* m = e.as<GraphExpr::MapEntry>();
      return GraphExpr::MapEntry{VS_TRY(validate_box(m->expr, params, next)), m->key};
    }
    // Any tag without a case is copied as it stands. A new kind of expression with children needs
    // its own case, or the Params below it survive in the copy.
    default: return e;
  }
}

}  // namespace

Result<GraphExpr> validate_graph_expr(const GraphExpr& e, const PropMap& params) {
  return validate_at(e, params, 1);
}

}  // namespace velstrand::query
