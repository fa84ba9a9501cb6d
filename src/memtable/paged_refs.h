// Two pieces that make a table indexed by node id cost bytes in proportion
// to the nodes it holds rather than to the range of their ids.
//
// PagedRefs holds a 32-bit reference per position of a fixed span, in pages
// allocated on the first reference put into them: an untouched page costs
// its directory word, a touched one 4 bytes per position. StableArray holds
// what the references name, appended in the order of first touch, 32-bit
// positions, never moved. A memtable whose edges join random nodes among a
// million touches every page long before most of its nodes, so the wide
// entries (the adjacency lists' heads with their first chunks) live in the
// array, a few bytes per position in the pages.
//
// Only src/memtable/ includes this header.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velstrand {

// A reference per position in [0, kPageRefs * kPages), 0 for none. Puts for
// different positions may run on several threads at once (each page is
// installed with a compare-and-swap); reads of a position run after its puts
// or on the thread that puts it.
template <size_t kPageRefs, size_t kPages>
class PagedRefs {
 public:
  static_assert(std::has_single_bit(kPageRefs));
  static constexpr uint64_t kSpan = uint64_t{kPageRefs} * kPages;
  static constexpr size_t pages() { return kPages; }
  static constexpr uint64_t page_refs() { return kPageRefs; }

  PagedRefs() : pages_(std::make_unique<std::atomic<Page*>[]>(kPages)) {}
  ~PagedRefs() { release(); }
  PagedRefs(const PagedRefs&) = delete;
  PagedRefs& operator=(const PagedRefs&) = delete;

  // The reference at `pos`, 0 when none was put.
  uint32_t get(uint64_t pos) const {
    const Page* p = pages_[pos / kPageRefs].load(std::memory_order_acquire);
    return p == nullptr ? 0 : p->refs[pos % kPageRefs];
  }

  // Where the reference of `pos` goes; its page is allocated (zeroed) on
  // first use.
  uint32_t& slot(uint64_t pos) {
    std::atomic<Page*>& at = pages_[pos / kPageRefs];
    Page* p = at.load(std::memory_order_acquire);
    if (p == nullptr) {
      auto fresh = std::make_unique<Page>();
      if (at.compare_exchange_strong(p, fresh.get(), std::memory_order_acq_rel)) {
        p = fresh.release();
        page_count_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return p->refs[pos % kPageRefs];
  }

  // Starts fetching the reference of `pos` (nothing when its page is
  // absent).
  void prefetch(uint64_t pos, bool for_write) const {
    const Page* p = pages_[pos / kPageRefs].load(std::memory_order_relaxed);
    if (p == nullptr) return;
    if (for_write) {
      __builtin_prefetch(&p->refs[pos % kPageRefs], 1);
    } else {
      __builtin_prefetch(&p->refs[pos % kPageRefs], 0);
    }
  }

  // The references of page `page`, or null when it is absent.
  const uint32_t* page(size_t page) const {
    const Page* p = pages_[page].load(std::memory_order_acquire);
    return p == nullptr ? nullptr : p->refs;
  }

  // The directory and the pages allocated. Not while puts run.
  uint64_t owned_bytes() const {
    return kPages * sizeof(std::atomic<Page*>) +
           page_count_.load(std::memory_order_relaxed) * sizeof(Page);
  }

  // Drops every page.
  void clear() {
    release();
    for (size_t b = 0; b < kPages; ++b) pages_[b].store(nullptr, std::memory_order_relaxed);
    page_count_.store(0, std::memory_order_relaxed);
  }

 private:
  struct Page {
    uint32_t refs[kPageRefs] = {};
  };

  void release() {
    for (size_t b = 0; b < kPages; ++b) delete pages_[b].load(std::memory_order_relaxed);
  }

  std::unique_ptr<std::atomic<Page*>[]> pages_;
  std::atomic<uint64_t> page_count_{0};
};

// Append-only storage of T, each item at a 32-bit position, never moved.
// Chunks double from a few items up to about 128 KiB, then stay that size,
// so that the room allocated and not yet used (which counts in a
// memtable's bytes) stays small; a position finds its chunk by arithmetic.
// Not thread-safe.
template <typename T>
class StableArray {
 public:
  static_assert(std::is_trivially_destructible_v<T>);

  StableArray() = default;
  StableArray(StableArray&& other) noexcept
      : chunks_(std::exchange(other.chunks_, {})), size_(std::exchange(other.size_, 0)) {}
  StableArray& operator=(StableArray&& other) noexcept {
    if (this != &other) {
      release();
      chunks_ = std::exchange(other.chunks_, {});
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  StableArray(const StableArray&) = delete;
  StableArray& operator=(const StableArray&) = delete;
  ~StableArray() { release(); }

  T& operator[](uint32_t pos) {
    const auto [c, i] = locate(pos);
    return chunks_[c][i];
  }
  const T& operator[](uint32_t pos) const {
    const auto [c, i] = locate(pos);
    return chunks_[c][i];
  }

  // Appends a copy of `item` and returns its position.
  uint32_t push(const T& item) {
    const uint32_t pos = static_cast<uint32_t>(size_);
    const auto [c, i] = locate(pos);
    if (c == chunks_.size()) {
      chunks_.push_back(static_cast<T*>(::operator new(chunk_items(c) * sizeof(T))));
    }
    new (&chunks_[c][i]) T(item);
    ++size_;
    return pos;
  }

  size_t size() const { return size_; }

  // The chunks by capacity and their directory.
  uint64_t owned_bytes() const {
    uint64_t bytes = chunks_.capacity() * sizeof(T*);
    for (size_t c = 0; c < chunks_.size(); ++c) bytes += chunk_items(c) * sizeof(T);
    return bytes;
  }

 private:
  static constexpr size_t kFirstBits = 6;
  static constexpr size_t kFirst = size_t{1} << kFirstBits;
  static constexpr size_t kLargest =
      std::max(kFirst, std::bit_floor(std::max<size_t>(1, (size_t{128} << 10) / sizeof(T))));
  // Chunks 0 .. kDoubling - 1 hold kFirst << c items, the later ones
  // kLargest each.
  static constexpr size_t kDoubling = std::bit_width(kLargest / kFirst);
  static constexpr uint64_t kDoublingItems = uint64_t{kFirst} * ((uint64_t{1} << kDoubling) - 1);

  static size_t chunk_items(size_t c) { return c < kDoubling ? kFirst << c : kLargest; }

  // The chunk and the index in it of `pos`.
  static std::pair<size_t, size_t> locate(uint64_t pos) {
    if (pos < kDoublingItems) {
      const size_t c = static_cast<size_t>(std::bit_width((pos >> kFirstBits) + 1)) - 1;
      return {c, static_cast<size_t>(pos - uint64_t{kFirst} * ((uint64_t{1} << c) - 1))};
    }
    const uint64_t rest = pos - kDoublingItems;
    return {kDoubling + static_cast<size_t>(rest / kLargest), static_cast<size_t>(rest % kLargest)};
  }

  void release() {
    for (T* c : chunks_) ::operator delete(c);
    chunks_.clear();
  }

  std::vector<T*> chunks_;
  size_t size_ = 0;
};

}  // namespace velstrand
