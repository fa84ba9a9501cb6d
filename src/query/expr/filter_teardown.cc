// The destruction of a filter tree without recursion: the children of the
// root are moved onto an explicit stack, and each one popped gives up its
// own children the same way before it is destroyed childless.
#include <vector>

#include "query/expr/filter_expr.h"

namespace velstrand::query {

FilterExpr::~FilterExpr() {
  if (children.empty()) return;
  std::vector<FilterExpr> stack;
  const auto take = [&stack](FilterExpr& f) {
    for (FilterExpr& c : f.children) {
      if (!c.children.empty()) stack.push_back(std::move(c));
    }
    f.children.clear();
  };
  take(*this);
  while (!stack.empty()) {
    FilterExpr f = std::move(stack.back());
    stack.pop_back();
    take(f);
  }
}

}  // namespace velstrand::query
