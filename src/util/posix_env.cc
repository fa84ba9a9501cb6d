#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/env.h"

namespace velstrand {

namespace {

Result<void> last_error() { return Err(EngineError::io_errno(errno)); }

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> append(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return Err(EngineError::io_errno(EBADF));
    // The descriptor may have O_APPEND off; keep our own end position.
    if (!pos_known_) {
      off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) return last_error();
      pos_ = static_cast<uint64_t>(end);
      pos_known_ = true;
    }
    VS_TRY(write_at(pos_, bytes));
    pos_ += bytes.size();
    return {};
  }

  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return Err(EngineError::io_errno(EBADF));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return Err(EngineError::io_message("failed to write whole buffer"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<void> sync() override {
    if (fd_ < 0) return Err(EngineError::io_errno(EBADF));
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }

  Result<void> truncate(uint64_t size) override {
    if (fd_ < 0) return Err(EngineError::io_errno(EBADF));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return last_error();
    pos_ = size;
    pos_known_ = true;
    return {};
  }

  Result<uint64_t> size() override {
    if (fd_ < 0) return Err(EngineError::io_errno(EBADF));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err(EngineError::io_errno(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return last_error();
    return {};
  }

 private:
  int fd_;
  uint64_t pos_ = 0;
  bool pos_known_ = false;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(EngineError::io_errno(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err(EngineError::io_errno(errno));
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

class PosixMappedRegion final : public MappedRegion {
 public:
  PosixMappedRegion(void* addr, size_t size) : addr_(addr), size_(size) {}
  ~PosixMappedRegion() override {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  std::span<const uint8_t> bytes() const override {
    return {static_cast<const uint8_t*>(addr_), size_};
  }

 private:
  void* addr_;
  size_t size_;
};

class PosixDirLock final : public DirLock {
 public:
  explicit PosixDirLock(int fd) : fd_(fd) {}
  ~PosixDirLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                      WriteMode mode) override {
    int flags = O_WRONLY | O_CLOEXEC;
    switch (mode) {
      case WriteMode::Truncate: flags |= O_CREAT | O_TRUNC; break;
      case WriteMode::Append: flags |= O_CREAT; break;
      case WriteMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
      case WriteMode::Existing: break;
    }
    int fd = ::open(path.c_str(), flags, 0666);  // the umask applies
    if (fd < 0) return Err(EngineError::io_errno(errno));
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd));
  }

  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(EngineError::io_errno(errno));
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd));
  }

  Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(EngineError::io_errno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Err(EngineError::io_errno(err));
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* addr = nullptr;
    if (size > 0) {
      addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (addr == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        return Err(EngineError::io_errno(err));
      }
    }
    ::close(fd);
    return std::shared_ptr<MappedRegion>(new PosixMappedRegion(addr, size));
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  Result<void> remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  Result<void> create_dir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();  // the umask applies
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
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
  }

  Result<std::vector<DirEntry>> list_dir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Err(EngineError::io_errno(errno));
    std::vector<DirEntry> out;
    errno = 0;
    while (struct dirent* ent = ::readdir(dir)) {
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
    int err = errno;
    ::closedir(dir);
    if (err != 0) return Err(EngineError::io_errno(err));
    return out;
  }

  Result<void> sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Err(EngineError::io_errno(err));
    return {};
  }

  Result<FileStat> stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Err(EngineError::io_errno(errno));
    FileStat out;
    out.size = static_cast<uint64_t>(st.st_size);
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_file = S_ISREG(st.st_mode);
    return out;
  }

  Result<void> truncate_file(const std::string& path, uint64_t size) override {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return last_error();
    return {};
  }

  Result<std::unique_ptr<DirLock>> lock_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(EngineError::io_errno(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      return Err(EngineError::io_errno(err));
    }
    return std::unique_ptr<DirLock>(new PosixDirLock(fd));
  }
};

}  // namespace

Env& default_env() {
  static PosixEnv env;
  return env;
}

}  // namespace velstrand
