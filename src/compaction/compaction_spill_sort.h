// A sort of fixed-size entries within a memory budget, for the index lists
// a compaction derives from its surviving records: entries gather in a
// buffer of at most the budget; a full buffer is sorted (on the CPU pool)
// and appended to a spill file in the build directory as one run, and the
// sorted order is read back as a k-way merge of the runs, each run through
// a buffer of kSpillReadChunk bytes. A sort that never fills its buffer
// touches no file. Not thread-safe: one build thread owns it.
//
// The spill file lives only inside the unlisted build directory, so a crash
// leaves it to the sweep of build directories; a failed build removes the
// directory with it. remove() takes it away on the path that completes the
// segment, so the segment directory holds only listed files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "util/env.h"
#include "util/parallel.h"
#include "util/result.h"

namespace velstrand {

inline constexpr size_t kSpillReadChunk = size_t{256} << 10;
// The fewest entries a run holds, whatever the budget.
inline constexpr size_t kMinSpillRun = 16;

// The bytes of a spill file: appended run after run, then read back at
// offsets. I/O errors name the operation and the file.
class SpillFile {
 public:
  SpillFile(Env& env, std::string path) : env_(&env), path_(std::move(path)) {}
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  // Removes the file if it is still there; errors are dropped (the build
  // directory is removed after a failure anyway).
  ~SpillFile();

  // Creates the file on the first call.
  Result<void> append(std::span<const uint8_t> bytes);
  // Closes the writer and opens the file for reading.
  Result<void> finish_writes();
  // Fills `out` from `offset` or fails (a short file is an IoError).
  Result<void> read_exact(uint64_t offset, std::span<uint8_t> out) const;
  Result<void> remove();

  bool created() const { return created_; }
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  Env* env_;
  std::string path_;
  bool created_ = false;
  uint64_t size_ = 0;
  std::unique_ptr<WritableFile> writer_;
  std::unique_ptr<ReadableFile> reader_;
};

template <typename T, typename Less>
class SpillSort {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // `budget_bytes` bounds the buffer (at least kMinSpillRun entries).
  SpillSort(Env& env, std::string path, size_t budget_bytes, Less less = {})
      : file_(env, std::move(path)),
        cap_(std::max<size_t>(budget_bytes / sizeof(T), kMinSpillRun)),
        less_(less) {}

  Result<void> add(const T& v) {
    if (buf_.size() == buf_.capacity()) buf_.reserve(std::min(cap_, std::max<size_t>(4096, 2 * buf_.capacity())));
    buf_.push_back(v);
    ++count_;
    if (buf_.size() == cap_) return spill();
    return {};
  }

  // Adds entries [0, n) as add would one after another: `fill(first, last,
  // out)` writes entries [first, last) to out[0, last - first), for pieces
  // of the range on the CPU pool.
  template <typename Fill>
  Result<void> add_all(uint64_t n, Fill&& fill) {
    constexpr size_t kGrain = 16384;
    uint64_t done = 0;
    while (done < n) {
      if (buf_.capacity() < cap_) buf_.reserve(static_cast<size_t>(std::min<uint64_t>(cap_, buf_.size() + (n - done))));
      const size_t at = buf_.size();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(cap_ - at, n - done));
      buf_.resize(at + take);
      par::for_each_range(0, take, kGrain, [&](size_t first, size_t last) {
        fill(done + first, done + last, buf_.data() + at + first);
      });
      done += take;
      count_ += take;
      if (buf_.size() == cap_) VS_TRY(spill());
    }
    return {};
  }

  // Ends the adds.
  Result<void> finish() {
    if (runs_.empty()) {
      par::sort(buf_.begin(), buf_.end(), less_);
      return {};
    }
    if (!buf_.empty()) VS_TRY(spill());
    std::vector<T>().swap(buf_);
    return file_.finish_writes();
  }

  uint64_t size() const { return count_; }
  bool spilled() const { return !runs_.empty(); }
  // Every entry in order, once finish() has run on a sort that never
  // spilled (empty otherwise).
  std::span<const T> in_memory() const { return runs_.empty() ? std::span<const T>(buf_) : std::span<const T>(); }

  // Calls `f(const T&)`, which returns Result<void>, for every entry in
  // order; the first error ends the walk. May be called more than once.
  template <typename F>
  Result<void> for_each(F&& f) const {
    if (runs_.empty()) {
      for (const T& v : buf_) VS_TRY(f(v));
      return {};
    }
    constexpr size_t kChunk = std::max<size_t>(1, kSpillReadChunk / sizeof(T));
    struct Cursor {
      uint64_t next = 0;  // entries of the run not yet read into `buf`
      uint64_t end = 0;
      std::vector<T> buf;
      size_t at = 0;
    };
    std::vector<Cursor> cursors(runs_.size());
    auto refill = [&](Cursor& c) -> Result<void> {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, c.end - c.next));
      c.buf.resize(n);
      c.at = 0;
      if (n == 0) return {};
      VS_TRY(file_.read_exact(c.next * sizeof(T),
                              std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.buf.data()), n * sizeof(T))));
      c.next += n;
      return {};
    };
    for (size_t r = 0; r < runs_.size(); ++r) {
      cursors[r].next = runs_[r].first;
      cursors[r].end = runs_[r].second;
      VS_TRY(refill(cursors[r]));
    }
    // A min-heap of run numbers by their current entries; a tie (which
    // unique keys never give) goes to the lower run.
    auto greater = [&](size_t a, size_t b) {
      const T& x = cursors[a].buf[cursors[a].at];
      const T& y = cursors[b].buf[cursors[b].at];
      if (less_(y, x)) return true;
      if (less_(x, y)) return false;
      return a > b;
    };
    std::vector<size_t> heap;
    for (size_t r = 0; r < cursors.size(); ++r) {
      if (!cursors[r].buf.empty()) heap.push_back(r);
    }
    std::make_heap(heap.begin(), heap.end(), greater);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      const size_t r = heap.back();
      Cursor& c = cursors[r];
      VS_TRY(f(c.buf[c.at]));
      if (++c.at == c.buf.size()) VS_TRY(refill(c));
      if (c.buf.empty()) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), greater);
      }
    }
    return {};
  }

  // Removes the spill file (nothing when none was made).
  Result<void> remove() { return file_.created() ? file_.remove() : Result<void>{}; }

 private:
  Result<void> spill() {
    par::sort(buf_.begin(), buf_.end(), less_);
    const uint64_t first = file_.size() / sizeof(T);
    VS_TRY(file_.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()),
                                                 buf_.size() * sizeof(T))));
    runs_.emplace_back(first, first + buf_.size());
    buf_.clear();
    return {};
  }

  SpillFile file_;
  size_t cap_;
  Less less_;
  std::vector<T> buf_;
  uint64_t count_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // [first, end) entries
};

}  // namespace velstrand
