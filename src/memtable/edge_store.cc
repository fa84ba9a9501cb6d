#include "memtable/edge_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/prop_codec.h"
#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// Chunks are huge-page sized and aligned, so the kernel may back them with
// huge pages; a property map larger than a chunk gets a chunk of its own.
constexpr size_t kArenaChunkBytes = size_t{2} << 20;

}  // namespace

PropMap StoredEdge::decode_props() const {
  if (kept != nullptr) return *kept;
  if (props_bytes == 0) return {};
  auto decoded = decode_props_msgpack(props_span());
  // The bytes were encoded by EdgePropArena::store from a map it accepted.
  if (!decoded) memtable_invariant_failure("stored edge properties do not decode");
  return std::move(*decoded);
}

EdgeRecord StoredEdge::decode(bool with_props) const {
  EdgeRecord r;
  r.id = id;
  r.from_id = from_id;
  r.to_id = to_id;
  r.label_id = label_id;
  r.created_at = created_at;
  r.updated_at = updated_at;
  r.weight = weight;
  r.valid_from = valid_from;
  r.valid_to = valid_to;
  r.write_seq = write_seq;
  if (with_props) r.props = decode_props();
  return r;
}

uint8_t* EdgePropArena::allocate(size_t n) {
  if (n > room_) {
    const size_t size = std::max(kArenaChunkBytes, (n + kArenaChunkBytes - 1) & ~(kArenaChunkBytes - 1));
    std::shared_ptr<uint8_t[]> chunk(static_cast<uint8_t*>(std::aligned_alloc(kArenaChunkBytes, size)),
                                     [](uint8_t* p) { std::free(p); });
    if (!chunk) memtable_invariant_failure("memtable edge arena: out of memory");
    madvise(chunk.get(), size, MADV_HUGEPAGE);
    tail_ = chunk.get();
    room_ = size;
    chunks_.push_back(std::move(chunk));
  }
  uint8_t* out = tail_;
  tail_ += n;
  room_ -= n;
  return out;
}

StoredEdge EdgePropArena::store(const EdgeRecord& r, EngineSeq write_seq) {
  StoredEdge s;
  s.id = r.id;
  s.from_id = r.from_id;
  s.to_id = r.to_id;
  s.label_id = r.label_id;
  s.weight = r.weight;
  s.created_at = r.created_at;
  s.updated_at = r.updated_at;
  s.valid_from = r.valid_from;
  s.valid_to = r.valid_to;
  s.write_seq = write_seq;
  if (r.props.empty()) return s;
  scratch_.clear();
  if (!encode_props_msgpack(r.props, scratch_) || scratch_.size() > UINT32_MAX ||
      r.props.size() > UINT32_MAX) {
    // Every record that passed the log has a stored form; one applied
    // without it is kept as it is rather than refused.
    kept_.push_back(std::make_shared<const PropMap>(r.props));
    s.kept = kept_.back().get();
    s.props_count = static_cast<uint32_t>(std::min<size_t>(r.props.size(), UINT32_MAX));
    return s;
  }
  uint8_t* bytes = allocate(scratch_.size());
  std::memcpy(bytes, scratch_.data(), scratch_.size());
  s.props = bytes;
  s.props_bytes = static_cast<uint32_t>(scratch_.size());
  s.props_count = static_cast<uint32_t>(r.props.size());
  return s;
}

EdgeSlots::EdgeSlots(const EdgeSlots& other)
    : based_(other.based_), base_(other.base_), others_(other.others_), count_(other.count_) {
  blocks_.reserve(other.blocks_.size());
  for (const auto& block : other.blocks_) {
    blocks_.push_back(block ? std::make_unique<Block>(*block) : nullptr);
  }
}

bool EdgeSlots::dense_index(EdgeId id, size_t& block, size_t& slot) const {
  if (!based_ || id < base_) return false;
  const EdgeId offset = id - base_;
  if (offset >= kDenseSpan) return false;
  block = static_cast<size_t>(offset / kBlockSlots);
  slot = static_cast<size_t>(offset % kBlockSlots);
  return true;
}

std::pair<EdgeSlots::Slot*, bool> EdgeSlots::try_emplace(EdgeId id) {
  if (!based_) {
    based_ = true;
    base_ = id - id % kBlockSlots;
  }
  size_t b = 0;
  size_t i = 0;
  if (!dense_index(id, b, i)) {
    auto [it, inserted] = others_.try_emplace(id);
    if (inserted) ++count_;
    return {&it->second, inserted};
  }
  if (b >= blocks_.size()) blocks_.resize(b + 1);
  if (!blocks_[b]) blocks_[b] = std::make_unique<Block>();
  Block& block = *blocks_[b];
  const bool inserted = !block.used[i];
  if (inserted) {
    block.used[i] = true;
    ++count_;
  }
  return {&block.slots[i], inserted};
}

const EdgeSlots::Slot* EdgeSlots::find(EdgeId id) const {
  size_t b = 0;
  size_t i = 0;
  if (dense_index(id, b, i)) {
    if (b >= blocks_.size() || !blocks_[b] || !blocks_[b]->used[i]) return nullptr;
    return &blocks_[b]->slots[i];
  }
  auto it = others_.find(id);
  return it == others_.end() ? nullptr : &it->second;
}

void EdgeSlots::prefetch(EdgeId id) const {
  size_t b = 0;
  size_t i = 0;
  if (dense_index(id, b, i)) {
    if (b < blocks_.size() && blocks_[b]) __builtin_prefetch(&blocks_[b]->slots[i], 1);
    return;
  }
  others_.prefetch(id);
}

}  // namespace velstrand
