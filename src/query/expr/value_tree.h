// What the nested value types of graph rows share (RowValue, GraphValue,
// CursorSortAtom): the copy and destruction of a tree of values
// without recursion, and the error of the walks that stop at the nesting
// cap.
//
// A value that reaches the engine may nest far deeper than any stack allows
// (a list built in a loop, a map read from a forged cursor). Copies and
// destructors cannot fail, so they walk the tree with a heap stack instead;
// the fallible walks (equality, conversions into atoms and keys) enter at
// most kMaxRequestNesting lists and maps nested inside one another and fail
// at the next with `value_nesting_error`.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "query/expr/nesting.h"
#include "util/engine_error.h"

namespace velstrand::query {

// "graph row value nests deeper than {} levels".
EngineError value_nesting_error();

namespace value_tree {

// Destroys the children of `root` without recursion. T provides
// `bool has_children() const` and `void take_children(std::vector<T>&)`,
// which moves its direct children out and leaves none behind.
template <typename T>
void destroy_children(T& root) {
  std::vector<T> pending;
  root.take_children(pending);
  while (!pending.empty()) {
    T v = std::move(pending.back());
    pending.pop_back();
    if (v.has_children()) v.take_children(pending);
  }
}

// Copies `src` into the default-constructed `dst` without recursion. T
// provides `void copy_shallow(const T& src, std::vector<std::pair<const T*,
// T*>>& todo)`: it makes `*this` the same as `src` except that its children
// are left default and each (source child, own child) pair is pushed.
template <typename T>
void deep_copy(const T& src, T& dst) {
  std::vector<std::pair<const T*, T*>> todo;
  dst.copy_shallow(src, todo);
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    d->copy_shallow(*s, todo);
  }
}

// The copy assignment of a value type with these hooks: a deep copy of
// `src`, moved into `dst` (nothing when both are the same value).
template <typename T>
T& copy_assign(T& dst, const T& src) {
  if (&dst != &src) dst = T(src);
  return dst;
}

// Destroys the children of `root`, when it has any, without recursion.
template <typename T>
void drop_children(T& root) {
  if (root.has_children()) destroy_children(root);
}

}  // namespace value_tree

}  // namespace velstrand::query
