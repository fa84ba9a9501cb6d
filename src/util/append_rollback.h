// AppendRollback: the undo of an append into a shared buffer.
#pragma once

#include <cstddef>

namespace velstrand {

// Cuts a shared buffer back to the length it had when the guard was made,
// on every way out of the scope (an error returned or an exception thrown
// by an allocation halfway through), unless keep() was called once the
// append is whole. A frame left half-made in a buffer that later frames
// join would hide every one of them from a reader. Shrinking allocates
// nothing.
template <typename Vec>
class AppendRollback {
 public:
  explicit AppendRollback(Vec& buf) : buf_(&buf), start_(buf.size()) {}
  AppendRollback(const AppendRollback&) = delete;
  AppendRollback& operator=(const AppendRollback&) = delete;
  ~AppendRollback() {
    if (buf_ != nullptr) buf_->resize(start_);
  }
  // Where the append started.
  size_t start() const { return start_; }
  void keep() { buf_ = nullptr; }

 private:
  Vec* buf_;
  size_t start_;
};

}  // namespace velstrand
