// Copy, destruction and the depth check of filter trees, each a loop over a
// worklist on the heap so that a tree of any depth costs no stack per level.
#include "query/expr/filter_expr.h"

#include <utility>

#include "query/expr/filter_common.h"

namespace velstrand::query {

FilterExpr::FilterExpr(const FilterExpr& other) : FilterFields(other) {
  if (other.children.empty()) return;
  // Each pending pair is a copied node whose children are still to copy.
  // A node's children are reserved in full before any is added, so the
  // addresses kept here stay put.
  std::vector<std::pair<const FilterExpr*, FilterExpr*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    to->children.reserve(from->children.size());
    for (const FilterExpr& c : from->children) {
      FilterExpr& copy = to->children.emplace_back(static_cast<const FilterFields&>(c));
      if (!c.children.empty()) pending.emplace_back(&c, &copy);
    }
  }
}

FilterExpr& FilterExpr::operator=(const FilterExpr& other) {
  if (this != &other) *this = FilterExpr(other);
  return *this;
}

FilterExpr::~FilterExpr() {
  bool nested = false;
  for (const FilterExpr& c : children) nested = nested || !c.children.empty();
  if (!nested) return;  // the vector drops its leaves
  // Take every grandchild out before its parent goes, so that no node is
  // destroyed while it still holds children.
  std::vector<FilterExpr> pending = std::move(children);
  while (!pending.empty()) {
    std::vector<FilterExpr> grandchildren = std::move(pending.back().children);
    pending.pop_back();
    for (FilterExpr& g : grandchildren) pending.push_back(std::move(g));
  }
}

Result<void> check_filter_depth(const FilterExpr& filter, FilterSide side) {
  std::vector<std::pair<const FilterExpr*, size_t>> pending{{&filter, 1}};
  while (!pending.empty()) {
    auto [f, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxFilterDepth) {
      return std::unexpected(filter_depth_error(side == FilterSide::Node ? "node" : "edge"));
    }
    for (const FilterExpr& c : f->children) pending.emplace_back(&c, depth + 1);
  }
  return {};
}

}  // namespace velstrand::query
