// The pieces the nested value types of graph rows share (RowValue,
// GraphValue, GqlValue, CursorSortAtom): an owning box with value semantics
// that keeps a large payload out of a union, and the copy and destruction
// of a tree of values without recursion.
//
// A value that reaches the engine may nest far deeper than any stack allows
// (a list built in a loop, a map read from a forged cursor). Copies and
// destructors cannot fail, so they walk the tree with a heap stack instead;
// the fallible walks (equality, conversions into atoms and keys) stop at
// kMaxValueNesting containers instead (`value_nesting_error`).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "query/expr/filter_expr.h"
#include "util/engine_error.h"

namespace velstrand::query {

// Lists and maps nested inside one another that a fallible walk of a value
// enters; the next one fails with `value_nesting_error`.
inline constexpr size_t kMaxValueNesting = kMaxFilterDepth;

// "graph row value nests deeper than {} levels".
EngineError value_nesting_error();

// An owned T on the heap that copies deeply. Never empty except after a
// move, when it may only be assigned or destroyed.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// std::optional's shape with the payload on the heap: an absent value costs
// one pointer.
template <typename T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT: implicit like std::optional
  HeapOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  HeapOptional(const HeapOptional& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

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

}  // namespace value_tree

}  // namespace velstrand::query
