// An Env that hands every call to another, for test Envs that change or
// watch a few calls and pass the rest on: they override only those.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/env.h"

namespace velstrand::testing {

// Forwards every call with its arguments unchanged and returns the wrapped Env's result, error or
// not, just as it came. An override sees only calls made through this object: what the wrapped Env
// does inside its own methods does not come back here, and the files, regions and locks it hands
// out are its own, so watching their use means wrapping them too.
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(Env& base) : base_(base) {}

  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& path, WriteMode mode) override {
    return base_.open_writable(path, mode);
  }
  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) override {
    return base_.open_readable(path);
  }
  Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& path) override {
    return base_.map_readonly(path);
  }
  Result<void> rename(const std::string& from, const std::string& to) override { return base_.rename(from, to); }
  Result<void> remove_file(const std::string& path) override { return base_.remove_file(path); }
  Result<void> create_dir(const std::string& path) override { return base_.create_dir(path); }
  Result<void> remove_dir_all(const std::string& path) override { return base_.remove_dir_all(path); }
  Result<std::vector<DirEntry>> list_dir(const std::string& path) override { return base_.list_dir(path); }
  Result<void> sync_dir(const std::string& path) override { return base_.sync_dir(path); }
  Result<FileStat> stat(const std::string& path) override { return base_.stat(path); }
  Result<void> truncate_file(const std::string& path, uint64_t size) override {
    return base_.truncate_file(path, size);
  }
  Result<std::unique_ptr<DirLock>> lock_dir(const std::string& path) override { return base_.lock_dir(path); }

 protected:
  // Lets an override finish its work on the wrapped Env; calling its own method of the same name
  // instead would recurse.
  Env& base() { return base_; }

 private:
  // Not owned: the wrapped Env must outlive this object.
  Env& base_;
};

}  // namespace velstrand::testing
