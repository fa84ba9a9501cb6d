// An Env for tests: forwards to a base Env and fails chosen calls on demand.
#include "util/fault_env.h"

#include <optional>

namespace velstrand {

namespace {

// Several operations share one IoOp, so the kind of call that failed can be finer than the error
// tells: an injected Append and an injected WriteAt both name Write, and Sync and SyncDir both
// name Sync.
IoOp io_op_of(FsOp op) {
  switch (op) {
    case FsOp::OpenWritable:
    case FsOp::OpenReadable: return IoOp::Open;
    case FsOp::Map: return IoOp::Map;
    case FsOp::Append:
    case FsOp::WriteAt: return IoOp::Write;
    case FsOp::Sync:
    case FsOp::SyncDir: return IoOp::Sync;
    case FsOp::Truncate: return IoOp::Truncate;
    case FsOp::Rename: return IoOp::Rename;
    case FsOp::Remove: return IoOp::Unlink;
    case FsOp::CreateDir: return IoOp::CreateDir;
    case FsOp::RemoveDirAll: return IoOp::RemoveDir;
    case FsOp::ListDir: return IoOp::ReadDir;
    case FsOp::Stat: return IoOp::Stat;
    case FsOp::Lock: return IoOp::Lock;
    case FsOp::Read: return IoOp::Read;
    // A count, not an operation; it is listed to keep the switch complete and falls through to the
    // Open below.
    case FsOp::kCount: break;
  }
  return IoOp::Open;
}

// An armed failure of the call stops it before the base Env sees it.
template <typename Call>
auto fault_checked_call(FaultInjectionEnv& env, FsOp op, const std::string& path, Call&& call)
    -> decltype(call()) {
  if (auto e = env.check(op, path)) return Err(*e);
  return call();
}

// Keeps a reference to the env, which must therefore outlive the file. `path_` is the path given
// at open and is not updated by a later rename, so path matching goes on using the old name.
class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(FaultInjectionEnv& env, std::unique_ptr<WritableFile> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}

  Result<void> append(std::span<const uint8_t> bytes) override {
    // Stays 0 unless a fault fires, because take_fault writes it just before it reports one.
    size_t torn = 0;
    if (auto e = env_.check(FsOp::Append, path_, &torn)) {
      // A torn write: with torn_bytes 3, an append of 8 bytes leaves the first 3 in the base file
      // and still fails. The min keeps first() in range; with torn_bytes 10 all 8 bytes land, and
      // the caller sees the same error. The base's own result is dropped, since the injected error
      // is the one to report.
      if (torn > 0) (void)base_->append(bytes.first(std::min(torn, bytes.size())));
      return Err(*e);
    }
    return base_->append(bytes);
  }
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (auto e = env_.check(FsOp::WriteAt, path_)) return Err(*e);
    return base_->write_at(offset, bytes);
  }
  Result<void> sync() override {
    if (auto e = env_.check(FsOp::Sync, path_)) return Err(*e);
    return base_->sync();
  }
  Result<void> truncate(uint64_t size) override {
    if (auto e = env_.check(FsOp::Truncate, path_)) return Err(*e);
    return base_->truncate(size);
  }
  // size, close and pace_writeback go straight to the base: they are not counted and cannot be
  // made to fail.
  Result<uint64_t> size() override { return base_->size(); }
  Result<void> close() override { return base_->close(); }
  void pace_writeback(uint64_t step, uint64_t window) override {
    base_->pace_writeback(step, window);
  }

 private:
  FaultInjectionEnv& env_;
  std::unique_ptr<WritableFile> base_;
  std::string path_;
};

// Does not override map_whole, so callers get the default null mapping and must use read_at, where
// Read faults apply.
class FaultReadableFile final : public ReadableFile {
 public:
  FaultReadableFile(FaultInjectionEnv& env, std::unique_ptr<ReadableFile> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (auto e = env_.check(FsOp::Read, path_)) return Err(*e);
    return base_->read_at(offset, out);
  }
  Result<uint64_t> size() const override { return base_->size(); }

 private:
  FaultInjectionEnv& env_;
  std::unique_ptr<ReadableFile> base_;
  std::string path_;
};

}  // namespace

// Holds one fault per operation, so arming again replaces the earlier one along with what was left
// of its skip. The skip counts from this call on, not from the env's first call.
void FaultInjectionEnv::fail_at(FsOp op, uint64_t skip, int os_errno, bool sticky,
                                size_t torn_bytes) {
  std::lock_guard lock(mu_);
  faults_[static_cast<size_t>(op)] = Fault{true, sticky, skip, os_errno, torn_bytes};
}

// Sticky with no skip: each call whose path contains `fragment` fails until the fault is replaced
// or cleared. An empty fragment matches any path.
void FaultInjectionEnv::fail_paths_containing(FsOp op, std::string fragment, int os_errno) {
  std::lock_guard lock(mu_);
  faults_[static_cast<size_t>(op)] = Fault{true, true, 0, os_errno, 0, std::move(fragment)};
}

// Drops the fault but leaves the call count as it is.
void FaultInjectionEnv::clear(FsOp op) {
  std::lock_guard lock(mu_);
  faults_[static_cast<size_t>(op)] = Fault{};
}

void FaultInjectionEnv::clear_all() {
  std::lock_guard lock(mu_);
  faults_.fill(Fault{});
}

// Includes the calls that were made to fail, as take_fault counts before it decides.
uint64_t FaultInjectionEnv::calls(FsOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

// Counting, matching and disarming happen under one lock, so a one-shot fault hits exactly one
// call even when several threads race for it.
std::optional<int> FaultInjectionEnv::take_fault(FsOp op, const std::string& path, size_t* torn) {
  std::lock_guard lock(mu_);
  auto i = static_cast<size_t>(op);
  ++calls_[i];
  Fault& f = faults_[i];
  if (!f.armed) return std::nullopt;
  // Comes before the countdown, so calls on other paths do not use up the skip.
  if (!f.path_fragment.empty() && path.find(f.path_fragment) == std::string::npos) return std::nullopt;
  // With skip 2, the first two calls take the countdown from 2 to 0 and pass; the third one fails.
  if (f.countdown > 0) {
    --f.countdown;
    return std::nullopt;
  }
  // Callers that pass null cannot tear, and torn_bytes has no effect on them.
  if (torn != nullptr) *torn = f.torn_bytes;
  const int os_errno = f.os_errno;
  if (!f.sticky) f.armed = false;
  return os_errno;
}

namespace {

// Both ways of opening for reads fail alike and wrap the base's file alike.
Result<std::unique_ptr<ReadableFile>> fault_open_readable(
    FaultInjectionEnv& env, Env& base,
    Result<std::unique_ptr<ReadableFile>> (Env::*open)(const std::string&), const std::string& path) {
  if (auto e = env.check(FsOp::OpenReadable, path)) return Err(*e);
  // The member pointer still dispatches virtually, so the base's own override runs.
  auto file = VS_TRY((base.*open)(path));
  return std::unique_ptr<ReadableFile>(new FaultReadableFile(env, std::move(file), path));
}

}  // namespace

// Builds the error after take_fault has released the lock.
std::optional<EngineError> FaultInjectionEnv::check(FsOp op, const std::string& path,
                                                    size_t* torn) {
  auto os_errno = take_fault(op, path, torn);
  if (!os_errno) return std::nullopt;
  return EngineError::io_errno(io_op_of(op), path, *os_errno);
}

Result<std::unique_ptr<WritableFile>> FaultInjectionEnv::open_writable(const std::string& path,
                                                                       WriteMode mode) {
  // Checked before the base opens anything, so a failed open in Truncate mode leaves the old
  // contents uncut.
  if (auto e = check(FsOp::OpenWritable, path)) return Err(*e);
  auto base = VS_TRY(base_.open_writable(path, mode));
  return std::unique_ptr<WritableFile>(new FaultWritableFile(*this, std::move(base), path));
}

Result<std::unique_ptr<ReadableFile>> FaultInjectionEnv::open_readable(const std::string& path) {
  return fault_open_readable(*this, base_, &Env::open_readable, path);
}

// Counted as OpenReadable too, so it shares that operation's fault, skip and count with
// open_readable.
Result<std::unique_ptr<ReadableFile>> FaultInjectionEnv::open_regular_readable(
    const std::string& path) {
  return fault_open_readable(*this, base_, &Env::open_regular_readable, path);
}

// The region comes back unwrapped, so reads through it are neither counted nor failed.
Result<std::shared_ptr<MappedRegion>> FaultInjectionEnv::map_readonly(const std::string& path) {
  return fault_checked_call(*this, FsOp::Map, path, [&] { return base_.map_readonly(path); });
}

Result<void> FaultInjectionEnv::rename(const std::string& from, const std::string& to) {
  // Calls take_fault directly because check builds an error with one path and a rename names two.
  // A path fragment is matched against `from` alone.
  if (auto os_errno = take_fault(FsOp::Rename, from, nullptr)) {
    return Err(EngineError::io_rename_errno(from, to, *os_errno));
  }
  return base_.rename(from, to);
}

Result<void> FaultInjectionEnv::remove_file(const std::string& path) {
  return fault_checked_call(*this, FsOp::Remove, path, [&] { return base_.remove_file(path); });
}

Result<void> FaultInjectionEnv::create_dir(const std::string& path) {
  return fault_checked_call(*this, FsOp::CreateDir, path, [&] { return base_.create_dir(path); });
}

Result<void> FaultInjectionEnv::remove_dir_all(const std::string& path) {
  return fault_checked_call(*this, FsOp::RemoveDirAll, path, [&] { return base_.remove_dir_all(path); });
}

Result<std::vector<DirEntry>> FaultInjectionEnv::list_dir(const std::string& path) {
  return fault_checked_call(*this, FsOp::ListDir, path, [&] { return base_.list_dir(path); });
}

// Has its own FsOp, so a directory's fsync can fail while those of files succeed.
Result<void> FaultInjectionEnv::sync_dir(const std::string& path) {
  return fault_checked_call(*this, FsOp::SyncDir, path, [&] { return base_.sync_dir(path); });
}

Result<FileStat> FaultInjectionEnv::stat(const std::string& path) {
  return fault_checked_call(*this, FsOp::Stat, path, [&] { return base_.stat(path); });
}

// Shares Truncate with FaultWritableFile::truncate, so a skip counts calls of both.
Result<void> FaultInjectionEnv::truncate_file(const std::string& path, uint64_t size) {
  return fault_checked_call(*this, FsOp::Truncate, path, [&] { return base_.truncate_file(path, size); });
}

Result<std::unique_ptr<DirLock>> FaultInjectionEnv::lock_dir(const std::string& path) {
  return fault_checked_call(*this, FsOp::Lock, path, [&] { return base_.lock_dir(path); });
}

}  // namespace velstrand
