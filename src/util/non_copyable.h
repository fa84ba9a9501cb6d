#pragma once

// A base for owners whose identity matters (they hold locks, threads or the
// only handle to a resource, and others keep pointers to them): neither
// copied nor moved. Deriving from it says so once instead of deleting the
// copy constructor and assignment in every such class.

namespace velstrand {

class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace velstrand
