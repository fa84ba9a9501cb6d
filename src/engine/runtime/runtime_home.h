// RuntimeHome: where the runtime lives: the Env its files go through, the
// database directory with the exclusive lock open holds on it for the
// engine's life, and the engine that holds the runtime (so that background
// work can wake its coordinator). Set by open, never changed afterwards;
// read by whatever holds the runtime.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/env.h"
#include "util/non_copyable.h"

namespace velstrand {

class DatabaseEngine;

class RuntimeHome : NonCopyable {
 public:
  // False only before open placed it (a runtime whose open failed at once).
  bool placed() const { return env_ != nullptr; }
  Env& env() const { return *env_; }
  const std::string& path() const { return path_; }
  // Empty until open_engine has built the engine, and for a runtime
  // recovered without one.
  const std::weak_ptr<DatabaseEngine>& engine() const { return engine_; }
  // Null until open has taken the lock.
  const DirLock* dir_lock() const { return dir_lock_.get(); }

  // Open, first of all: the Env and directory every later step uses.
  void place(Env& env, std::string path) {
    env_ = &env;
    path_ = std::move(path);
  }
  // Open, before it reads the directory.
  void hold_dir_lock(std::unique_ptr<DirLock> lock) { dir_lock_ = std::move(lock); }
  // open_engine, right after the engine is built.
  void attach_engine(std::weak_ptr<DatabaseEngine> engine) { engine_ = std::move(engine); }

 private:
  Env* env_ = nullptr;
  std::string path_;
  std::unique_ptr<DirLock> dir_lock_;
  std::weak_ptr<DatabaseEngine> engine_;
};

}  // namespace velstrand
