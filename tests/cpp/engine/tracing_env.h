// An Env for fault tests that records which file each call touches, per
// kind of call, and can leave out the real fsyncs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/fault_env.h"

namespace velstrand::testing {

// kCount closes the enum, so its value is the number of call kinds; it sizes both the name table
// and the trace.
inline constexpr size_t kOps = static_cast<size_t>(FsOp::kCount);

inline const char* op_name(FsOp op) {
  // Indexed by the enum value, so the names must stand in the order of FsOp. The assertion
  // compares the counts, not the order: a kind added without a name stops the build, two swapped
  // names do not.
  static constexpr const char* kNames[] = {
      "OpenWritable", "OpenReadable", "Map",   "Append",   "WriteAt", "Sync",
      "Truncate",     "Rename",       "Remove", "CreateDir", "RemoveDirAll", "ListDir",
      "SyncDir",      "Stat",         "Lock",  "Read"};
  static_assert(std::size(kNames) == kOps);
  return kNames[static_cast<size_t>(op)];
}

// Records which file each call touches, per kind of call. Below the fault
// Env it skips the real fsyncs; above it, it sees the failing calls too, so
// a case can name the file its fault hit.
class TracingEnv final : public Env {
 public:
  // The base is held by reference and must outlive this Env. Syncs are skipped by default, so pass
  // false when the Env below has to see them.
  explicit TracingEnv(Env& base = default_env(), bool skip_sync = true)
      : base_(base), skip_sync_(skip_sync) {}

  // One list for each kind, created up front so that note can index without growing the outer
  // vector. Reading it directly takes no lock, so do that while no other thread uses the Env.
  std::vector<std::vector<std::string>> trace = std::vector<std::vector<std::string>>(kOps);
  bool skip_sync() const { return skip_sync_; }

  // The flush threads call the Env beside the coordinator.
  void note(FsOp op, const std::string& path) {
    // One lock covers both records, so a call is in both or in neither for anyone who holds it.
    std::lock_guard lock(trace_mu_);
    trace[static_cast<size_t>(op)].push_back(path);
    in_order_.emplace_back(op, path);
  }
  // Every call so far, of all kinds, in the order they came.
  std::vector<std::pair<FsOp, std::string>> calls_in_order() {
    std::lock_guard lock(trace_mu_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // adding calls.
    return in_order_;
  }

  // Forwards to the base file and notes calls under the path given at open; after a rename the
  // notes still carry the old name. The Env must outlive its open files, which refer back to it.
  class File final : public WritableFile {
   public:
    File(TracingEnv& env, std::string path, std::unique_ptr<WritableFile> base)
        : env_(env), path_(std::move(path)), base_(std::move(base)) {}
    Result<void> append(std::span<const uint8_t> b) override {
      env_.note(FsOp::Append, path_);
      return base_->append(b);
    }
    Result<void> write_at(uint64_t off, std::span<const uint8_t> b) override {
      env_.note(FsOp::WriteAt, path_);
      return base_->write_at(off, b);
    }
    Result<void> sync() override {
      env_.note(FsOp::Sync, path_);
      // The note is already made, so a skipped sync still shows in the trace. The base is not
      // asked, so a sync fault set there cannot fire.
      if (env_.skip_sync()) return {};
      return base_->sync();
    }
    Result<void> truncate(uint64_t size) override {
      env_.note(FsOp::Truncate, path_);
      return base_->truncate(size);
    }
    // Size and close pass through without a note.
    Result<uint64_t> size() override { return base_->size(); }
    Result<void> close() override { return base_->close(); }

   private:
    TracingEnv& env_;
    std::string path_;
    std::unique_ptr<WritableFile> base_;
  };

  class Reader final : public ReadableFile {
   public:
    Reader(TracingEnv& env, std::string path, std::unique_ptr<ReadableFile> base)
        : env_(env), path_(std::move(path)), base_(std::move(base)) {}
    Result<size_t> read_at(uint64_t off, std::span<uint8_t> out) const override {
      env_.note(FsOp::Read, path_);
      return base_->read_at(off, out);
    }
    Result<uint64_t> size() const override { return base_->size(); }

   private:
    TracingEnv& env_;
    std::string path_;
    std::unique_ptr<ReadableFile> base_;
  };

  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& p, WriteMode m) override {
    note(FsOp::OpenWritable, p);
    // Noted before the base is asked, so a failed open is in the trace too.
    auto f = VS_TRY(base_.open_writable(p, m));
    return std::unique_ptr<WritableFile>(new File(*this, p, std::move(f)));
  }
  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& p) override {
    note(FsOp::OpenReadable, p);
    auto f = VS_TRY(base_.open_readable(p));
    return std::unique_ptr<ReadableFile>(new Reader(*this, p, std::move(f)));
  }
  Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& p) override {
    note(FsOp::Map, p);
    // The base's region is handed out unwrapped, so later access to the mapped memory leaves no
    // Read note.
    return base_.map_readonly(p);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    // Both paths go into one entry, such as "d/a -> d/b"; file_of cuts that to "b", the target's
    // name.
    note(FsOp::Rename, from + " -> " + to);
    return base_.rename(from, to);
  }
  Result<void> remove_file(const std::string& p) override {
    note(FsOp::Remove, p);
    return base_.remove_file(p);
  }
  Result<void> create_dir(const std::string& p) override {
    note(FsOp::CreateDir, p);
    return base_.create_dir(p);
  }
  Result<void> remove_dir_all(const std::string& p) override {
    note(FsOp::RemoveDirAll, p);
    return base_.remove_dir_all(p);
  }
  Result<std::vector<DirEntry>> list_dir(const std::string& p) override {
    note(FsOp::ListDir, p);
    return base_.list_dir(p);
  }
  Result<void> sync_dir(const std::string& p) override {
    note(FsOp::SyncDir, p);
    if (skip_sync_) return {};
    return base_.sync_dir(p);
  }
  Result<FileStat> stat(const std::string& p) override {
    note(FsOp::Stat, p);
    return base_.stat(p);
  }
  Result<void> truncate_file(const std::string& p, uint64_t size) override {
    // Shares its kind with truncation through an open file, so the Truncate list mixes the two.
    note(FsOp::Truncate, p);
    return base_.truncate_file(p, size);
  }
  Result<std::unique_ptr<DirLock>> lock_dir(const std::string& p) override {
    note(FsOp::Lock, p);
    return base_.lock_dir(p);
  }

 private:
  std::mutex trace_mu_;  // guards trace and in_order_
  std::vector<std::pair<FsOp, std::string>> in_order_;
  Env& base_;
  bool skip_sync_;
};

// The last path piece of what a call touched.
inline std::string file_of(const std::string& traced) {
  // "/db/wal/x" gives "x", a path without a slash comes back whole, and one that ends in a slash
  // gives an empty string.
  auto slash = traced.rfind('/');
  return slash == std::string::npos ? traced : traced.substr(slash + 1);
}

}  // namespace velstrand::testing
