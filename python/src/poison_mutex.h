// A mutex that remembers a failure: when an exception unwinds through a
// PoisonGuard, the mutex is marked poisoned and stays so. Callers check the
// mark after locking and report "Lock poisoned: ..." from then on.
#pragma once

#include <exception>
#include <mutex>

namespace velstrand::py {

class PoisonMutex {
 public:
  bool poisoned() const { return poisoned_; }

 private:
  friend class PoisonGuard;
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
};

class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m)
      : m_(&m), lock_(m.mu_), uncaught_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) m_->poisoned_ = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  bool poisoned() const { return m_->poisoned_; }
  void unlock() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  PoisonMutex* m_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

}  // namespace velstrand::py
