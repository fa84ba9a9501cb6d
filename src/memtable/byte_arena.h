// Append-only byte storage of the memtable's version stores and adjacency
// lists. Chunks are huge-page sized and aligned, so the kernel may back them
// with huge pages; a piece larger than a chunk gets a chunk of its own,
// rounded to whole chunks. An arena made with a smaller first chunk (for
// stores that many memtables hold only a little of) starts there and
// doubles its chunks up to the huge-page size. Chunks are never moved or freed before the arena, so what was
// handed out stays valid for the arena's life. A copy shares the chunks
// written so far (read only from then on by the copy) and appends into
// chunks of its own.
// Only src/memtable/ includes this header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "util/huge_pages.h"

namespace velstrand {

class ByteArena {
 public:
  static constexpr size_t kChunkBytes = size_t{2} << 20;

  ByteArena() = default;
  // Chunks from `first_chunk` bytes (a power of two from 64 up), doubling.
  explicit ByteArena(size_t first_chunk) : next_chunk_(first_chunk) {}
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;
  ByteArena(const ByteArena& other)
      : chunks_(other.chunks_), next_chunk_(other.next_chunk_), owned_(other.owned_) {}
  ByteArena& operator=(const ByteArena& other) {
    if (this != &other) {
      chunks_ = other.chunks_;
      tail_ = nullptr;
      room_ = 0;
      next_chunk_ = other.next_chunk_;
      owned_ = other.owned_;
    }
    return *this;
  }

  // The bytes of every chunk (a copy counts the chunks it shares too),
  // whatever their pieces use.
  uint64_t owned_bytes() const { return owned_ + chunks_.capacity() * sizeof(chunks_[0]); }

  // `n` bytes. Where no chunk can be had it throws std::bad_alloc and the
  // arena is as it was (a write that meets it poisons its memtable).
  uint8_t* allocate(size_t n) {
    if (n > room_) take_chunk(n);
    uint8_t* out = tail_;
    tail_ += n;
    room_ -= n;
    return out;
  }

  // Takes now the chunk that allocate(n) would take, so that allocate(n)
  // then throws nothing: for a caller that must not fail once it has begun.
  void reserve(size_t n) {
    if (n > room_) take_chunk(n);
  }

 private:
  // A fresh tail chunk of at least `n` bytes. The list of chunks grows
  // first (as push_back would grow it): what can throw comes before the
  // arena changes.
  void take_chunk(size_t n) {
    if (chunks_.size() == chunks_.capacity()) chunks_.reserve(chunks_.empty() ? 1 : 2 * chunks_.size());
    const bool huge = next_chunk_ >= kChunkBytes;
    const size_t unit = huge ? kChunkBytes : 64;
    const size_t size = std::max(next_chunk_, (n + unit - 1) & ~(unit - 1));
    std::shared_ptr<uint8_t[]> chunk = huge ? huge_chunk(size) : small_chunk(size);
    next_chunk_ = std::min(kChunkBytes, next_chunk_ * 2);
    tail_ = chunk.get();
    room_ = size;
    chunks_.push_back(std::move(chunk));
    owned_ += size;
  }

  // Huge chunks come from the huge-page arrays, which keep freed ones for
  // the next memtable's arenas. Where the owner cannot be made, its
  // deleter has run.
  static std::shared_ptr<uint8_t[]> huge_chunk(size_t size) {
    auto* p = static_cast<uint8_t*>(allocate_huge_page_bytes(size));
    return std::shared_ptr<uint8_t[]>(p, [size](uint8_t* q) { free_huge_page_bytes(q, size); });
  }

  static std::shared_ptr<uint8_t[]> small_chunk(size_t size) {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, size));
    if (p == nullptr) throw std::bad_alloc();
    return std::shared_ptr<uint8_t[]>(p, [](uint8_t* q) { std::free(q); });
  }

  std::vector<std::shared_ptr<uint8_t[]>> chunks_;
  uint8_t* tail_ = nullptr;
  size_t room_ = 0;
  size_t next_chunk_ = kChunkBytes;
  uint64_t owned_ = 0;
};

}  // namespace velstrand
