// GraphBox<T>: an owning pointer whose copy is a deep copy of the pointee.
// The graph request trees hold their recursive children in boxes, so that
// copying any record copies the whole subtree it owns and shares nothing
// with it. T may be incomplete where a box is declared; it must be complete
// where the box is copied or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace velstrand::query {

template <typename T>
class GraphBox {
 public:
  GraphBox() = default;
  explicit GraphBox(T value) : p_(std::make_unique<T>(std::move(value))) {}
  GraphBox(const GraphBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  GraphBox(GraphBox&&) noexcept = default;
  GraphBox& operator=(const GraphBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  GraphBox& operator=(GraphBox&&) noexcept = default;
  ~GraphBox() = default;

  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

  // Two boxes are equal when both are empty or both hold equal values.
  friend bool operator==(const GraphBox& a, const GraphBox& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace velstrand::query
