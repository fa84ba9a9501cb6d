// The POSIX Env. Every error names the call that failed and the path it was
// given (see EngineError::io_errno); a path holding a NUL byte is refused
// before any system call, since the C string would silently end there and
// name another file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/env.h"

namespace velstrand {

namespace {

// errno of the call that just failed, as an error of `op` on `path`.
EngineError os_error(IoOp op, const std::string& path) {
  return EngineError::io_errno(op, path, errno);
}

// Repeats a positional read or write (`step(done)` moves bytes from offset
// `done` on) until `size` bytes moved or a call moves none, retrying EINTR.
// The count moved, or nullopt with errno left as the failed call set it.
template <class Step>
std::optional<size_t> positional_io(size_t size, Step step) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> check_path(IoOp op, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err(EngineError::io_message(op, path, "path contains a NUL byte"));
  }
  return {};
}

// The error of the call on `fd` that just failed; `fd` is closed after
// errno is read.
std::unexpected<EngineError> fail_closing(int fd, IoOp op, const std::string& path) {
  EngineError e = os_error(op, path);
  ::close(fd);
  return Err(std::move(e));
}

// Closes a descriptor until what is made from it (a file, a lock) owns it:
// making that may run out of memory, and a descriptor left open would keep
// the file held, or the directory locked, for the life of the process.
class FdUntilOwned {
 public:
  explicit FdUntilOwned(int fd) : fd_(fd) {}
  ~FdUntilOwned() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdUntilOwned(const FdUntilOwned&) = delete;
  FdUntilOwned& operator=(const FdUntilOwned&) = delete;
  template <class T, class... Args>
  std::unique_ptr<T> make(Args&&... args) {
    std::unique_ptr<T> made(new T(fd_, std::forward<Args>(args)...));
    fd_ = -1;
    return made;
  }

 private:
  int fd_;
};

// `path`, checked as for `op`, opened read-only with `flags` besides.
Result<int> open_read_only(IoOp op, const std::string& path, int flags) {
  VS_TRY(check_path(op, path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Err(os_error(IoOp::Open, path));
  return fd;
}

// The status of the open `fd`; on failure `fd` is closed.
Result<struct stat> fstat_or_close(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_closing(fd, IoOp::Stat, path);
  return st;
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> append(std::span<const uint8_t> bytes) override {
    VS_TRY(check_open(IoOp::Write));
    if (pace_step_ != 0) wait_for_foreground_syncs();
    // The descriptor may have O_APPEND off; keep our own end position.
    if (!pos_known_) {
      off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) return Err(os_error(IoOp::Seek, path_));
      pos_ = static_cast<uint64_t>(end);
      pos_known_ = true;
    }
    if (pace_step_ != 0 && !pace_started_) {
      // Steps count from where the paced appends begin, so that no wait is
      // for bytes written before.
      paced_origin_ = paced_through_ = pos_;
      pace_started_ = true;
    }
    VS_TRY(write_at(pos_, bytes));
    pos_ += bytes.size();
    if (pace_step_ != 0) pace(pos_);
    return {};
  }

  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    VS_TRY(check_open(IoOp::Write));
    const std::optional<size_t> done = positional_io(bytes.size(), [&](size_t at) {
      return ::pwrite(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(offset + at));
    });
    if (!done) return Err(os_error(IoOp::Write, path_));
    if (*done < bytes.size()) {
      return Err(EngineError::io_message(IoOp::Write, path_, "failed to write whole buffer"));
    }
    return {};
  }

  Result<void> sync() override {
    VS_TRY(check_open(IoOp::Sync));
    if (paced_errno_ != 0) {
      // The paced wait took the error from the file's record; this fsync
      // would no longer see it.
      const int err = std::exchange(paced_errno_, 0);
      return Err(EngineError::io_errno(IoOp::Sync, path_, err));
    }
    if (pace_step_ != 0) wait_for_foreground_syncs();
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return Err(os_error(IoOp::Sync, path_));
    }
    return {};
  }

  Result<void> truncate(uint64_t size) override {
    VS_TRY(check_open(IoOp::Truncate));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Err(os_error(IoOp::Truncate, path_));
    pos_ = size;
    pos_known_ = true;
    pace_started_ = false;  // the steps count again from the new end
    return {};
  }

  Result<uint64_t> size() override {
    VS_TRY(check_open(IoOp::Stat));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err(os_error(IoOp::Stat, path_));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Err(os_error(IoOp::Close, path_));
    return {};
  }

  void pace_writeback(uint64_t step, uint64_t window) override {
    pace_step_ = step;
    pace_window_ = step == 0 ? 0 : std::max<uint64_t>(1, window / step) * step;
    pace_started_ = false;
  }

 private:
  // Starts the writeback of every whole step below `end` not yet started,
  // each followed by the wait for the oldest step of the window that the
  // started one closes: at most pace_window_ bytes are then in flight. A
  // file system or file that cannot (EINVAL, ESPIPE, ...) turns the pacing
  // off. An I/O error the wait reports was taken from the file's error
  // record, so a later fsync would return success: it is kept for the next
  // sync() to return.
  void pace(uint64_t end) {
    while (pace_step_ != 0 && end >= paced_through_ + pace_step_) {
      if (!paced_range(paced_through_, SYNC_FILE_RANGE_WRITE)) return;
      paced_through_ += pace_step_;
      if (paced_through_ - paced_origin_ >= pace_window_) {
        paced_range(paced_through_ - pace_window_,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                        SYNC_FILE_RANGE_WAIT_AFTER);
      }
    }
  }

  bool paced_range(uint64_t offset, unsigned flags) {
    if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(pace_step_),
                          flags) == 0) {
      return true;
    }
    const int err = errno;
    if (err == EINTR) return true;
    pace_step_ = 0;
    const bool unsupported = err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP;
    if (!unsupported && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0 && paced_errno_ == 0) {
      paced_errno_ = err;
    }
    return false;
  }

  Result<void> check_open(IoOp op) const {
    if (fd_ < 0) return Err(EngineError::io_errno(op, path_, EBADF));
    return {};
  }

  int fd_;
  std::string path_;
  uint64_t pos_ = 0;
  bool pos_known_ = false;
  uint64_t pace_step_ = 0;      // 0: not paced
  uint64_t pace_window_ = 0;    // whole steps, at least one
  bool pace_started_ = false;   // paced_origin_ is set
  uint64_t paced_origin_ = 0;   // where the paced appends began
  uint64_t paced_through_ = 0;  // writeback started below this offset
  int paced_errno_ = 0;         // an error a paced wait took, for the next sync()
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const std::optional<size_t> done = positional_io(out.size(), [&](size_t at) {
      return ::pread(fd_, out.data() + at, out.size() - at, static_cast<off_t>(offset + at));
    });
    if (!done) return Err(os_error(IoOp::Read, path_));
    return *done;
  }

  Result<uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err(os_error(IoOp::Stat, path_));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<std::shared_ptr<MappedRegion>> map_whole() const override;

 private:
  int fd_;
  std::string path_;
};

class PosixMappedRegion final : public MappedRegion {
 public:
  PosixMappedRegion() = default;
  // Takes the mapping over: from here on it goes with the object.
  void adopt(void* addr, size_t size) {
    addr_ = addr;
    size_ = size;
  }
  ~PosixMappedRegion() override {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  std::span<const uint8_t> bytes() const override {
    return {static_cast<const uint8_t*>(addr_), size_};
  }
  // The mapping is shared and read-only: dropping its pages loses nothing.
  void release_resident(std::span<const uint8_t> range) const override {
    const auto base = reinterpret_cast<uintptr_t>(addr_);
    const auto first = reinterpret_cast<uintptr_t>(range.data());
    if (addr_ == nullptr || first < base || first + range.size() > base + size_) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (first + page - 1) / page * page;
    const uintptr_t end = (first + range.size()) / page * page;
    if (start < end) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// A read-only mapping of the whole of the open file `fd`, as long as it is
// now (`path` names it in errors); the descriptor stays open.
Result<std::shared_ptr<MappedRegion>> map_open_file(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(os_error(IoOp::Stat, path));
  const auto size = static_cast<size_t>(st.st_size);
  // The object first: memory that runs out then finds nothing mapped yet.
  auto region = std::make_shared<PosixMappedRegion>();
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return Err(os_error(IoOp::Map, path));
    region->adopt(addr, size);
  }
  return std::shared_ptr<MappedRegion>(std::move(region));
}

Result<std::shared_ptr<MappedRegion>> PosixReadableFile::map_whole() const { return map_open_file(fd_, path_); }

// A flock belongs to the open file, which a forked child shares through its
// copy of the descriptor: a child that outlived its parent would keep the
// database locked. The child therefore closes its copies of every lock
// descriptor right after the fork (without unlocking, which would release
// the parent's lock) and its PosixDirLock objects forget them.
class HeldDirLocks {
 public:
  static HeldDirLocks& instance() { return *held_; }
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }

 private:
  HeldDirLocks() {
    ::pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                     [] { instance().close_in_child(); });
  }
  // Runs in the child, where only the forking thread exists and it holds mu_.
  void close_in_child() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    mu_.unlock();
  }

  // Guards fds_; taken around fork. Lock order: ARCHITECTURE.md (a leaf).
  std::mutex mu_;
  std::vector<int> fds_;
  static HeldDirLocks* const held_;
};

// Made as the module loads: made at the first lock, the set-up could be
// under way on another thread when a fork copies it, and the child's first
// open would wait for it for good. Never destroyed: atfork handlers outlive
// statics.
HeldDirLocks* const HeldDirLocks::held_ = new HeldDirLocks;

class PosixDirLock final : public DirLock {
 public:
  explicit PosixDirLock(int fd) : fd_(fd), owner_pid_(::getpid()) { HeldDirLocks::instance().add(fd); }
  ~PosixDirLock() override {
    // In a forked child the descriptor was closed at the fork and its number
    // may name another file by now.
    if (::getpid() != owner_pid_) return;
    HeldDirLocks::instance().remove(fd_);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
  pid_t owner_pid_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                      WriteMode mode) override {
    VS_TRY(check_path(IoOp::Open, path));
    int flags = O_WRONLY | O_CLOEXEC;
    switch (mode) {
      case WriteMode::Truncate: flags |= O_CREAT | O_TRUNC; break;
      case WriteMode::Append: flags |= O_CREAT; break;
      case WriteMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
      case WriteMode::Existing: break;
    }
    int fd = ::open(path.c_str(), flags, 0666);  // the umask applies
    if (fd < 0) return Err(os_error(IoOp::Open, path));
    return FdUntilOwned(fd).make<PosixWritableFile>(path);
  }

  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) override {
    const int fd = VS_TRY(open_read_only(IoOp::Open, path, 0));
    return FdUntilOwned(fd).make<PosixReadableFile>(path);
  }

  Result<std::unique_ptr<ReadableFile>> open_regular_readable(const std::string& path) override {
    const int fd = VS_TRY(open_read_only(IoOp::Open, path, O_NOFOLLOW | O_NONBLOCK));
    const struct stat st = VS_TRY(fstat_or_close(fd, path));
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Err(EngineError::io_message(IoOp::Open, path, "not a regular file"));
    }
    return FdUntilOwned(fd).make<PosixReadableFile>(path);
  }

  Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& path) override {
    const int fd = VS_TRY(open_read_only(IoOp::Open, path, 0));
    // Closed on every exit, one for memory that ran out too; the mapping
    // outlives it.
    const FdUntilOwned closed(fd);
    return map_open_file(fd, path);
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    VS_TRY(check_path(IoOp::Rename, from));
    VS_TRY(check_path(IoOp::Rename, to));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Err(EngineError::io_rename_errno(from, to, errno));
    }
    return {};
  }

  Result<void> remove_file(const std::string& path) override {
    VS_TRY(check_path(IoOp::Unlink, path));
    if (::unlink(path.c_str()) != 0) return Err(os_error(IoOp::Unlink, path));
    return {};
  }

  Result<void> create_dir(const std::string& path) override {
    VS_TRY(check_path(IoOp::CreateDir, path));
    // The umask applies.
    if (::mkdir(path.c_str(), 0777) != 0) return Err(os_error(IoOp::CreateDir, path));
    return {};
  }

  Result<void> remove_dir_all(const std::string& path) override {
    auto entries = list_dir(path);
    if (!entries) return Err(entries.error());
    for (const auto& e : *entries) {
      std::string child = join_path(path, e.name);
      if (e.is_dir) {
        VS_TRY(remove_dir_all(child));
      } else {
        VS_TRY(remove_file(child));
      }
    }
    if (::rmdir(path.c_str()) != 0) return Err(os_error(IoOp::RemoveDir, path));
    return {};
  }

  Result<std::vector<DirEntry>> list_dir(const std::string& path) override {
    VS_TRY(check_path(IoOp::ReadDir, path));
    // Closed on every exit: a name that cannot be kept throws.
    struct DirCloser {
      void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (dir == nullptr) return Err(os_error(IoOp::ReadDir, path));
    std::vector<DirEntry> out;
    errno = 0;
    while (struct dirent* ent = ::readdir(dir.get())) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = false;
      bool is_symlink = false;
      if (ent->d_type == DT_DIR) {
        is_dir = true;
      } else if (ent->d_type == DT_LNK) {
        is_symlink = true;
      } else if (ent->d_type == DT_UNKNOWN) {
        // lstat, never stat: a link to a directory must not look like one,
        // or a recursive removal would delete what it points at.
        struct stat st;
        if (::lstat(join_path(path, name).c_str(), &st) == 0) {
          is_dir = S_ISDIR(st.st_mode);
          is_symlink = S_ISLNK(st.st_mode);
        }
      }
      out.push_back({std::move(name), is_dir, is_symlink});
      errno = 0;
    }
    const int err = errno;
    dir.reset();
    if (err != 0) return Err(EngineError::io_errno(IoOp::ReadDir, path, err));
    return out;
  }

  Result<void> sync_dir(const std::string& path) override {
    const int fd = VS_TRY(open_read_only(IoOp::Sync, path, O_DIRECTORY));
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Err(EngineError::io_errno(IoOp::Sync, path, err));
    return {};
  }

  Result<FileStat> stat(const std::string& path) override {
    VS_TRY(check_path(IoOp::Stat, path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Err(os_error(IoOp::Stat, path));
    FileStat out;
    out.size = static_cast<uint64_t>(st.st_size);
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_file = S_ISREG(st.st_mode);
    return out;
  }

  Result<void> truncate_file(const std::string& path, uint64_t size) override {
    VS_TRY(check_path(IoOp::Truncate, path));
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
      return Err(os_error(IoOp::Truncate, path));
    }
    return {};
  }

  bool allows_io_ahead() const override { return true; }

  Result<std::unique_ptr<DirLock>> lock_dir(const std::string& path) override {
    const int fd = VS_TRY(open_read_only(IoOp::Lock, path, O_DIRECTORY));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail_closing(fd, IoOp::Lock, path);
    return FdUntilOwned(fd).make<PosixDirLock>();
  }
};

// Constant-initialised, so that no first use sets it up (a fork could copy
// that set-up half made), and never destroyed: threads may outlive statics.
union NeverDestroyedEnv {
  constexpr NeverDestroyedEnv() : env() {}
  ~NeverDestroyedEnv() {}
  PosixEnv env;
};
constinit NeverDestroyedEnv g_posix_env;

}  // namespace

Env& default_env() { return g_posix_env.env; }

}  // namespace velstrand
