// The four edge metadata readers (weight, updated_at, valid_from,
// valid_to): one walk over order keys, with the field chosen by a spec.
// Memtables are passed in full; segments are read through their field
// index when it is usable, else (or once a read of it fails, which is
// recorded on the segment) through their EdgeMetadata rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "memtable/memtable_edge_scans.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"

namespace velstrand {
namespace {

// Finds edges whose weight, or one of three timestamps, lies within bounds, with an optional label
// filter. The entry functions turn the bounds into unsigned order keys and hand them to a
// FieldRead that lives for one call. It gathers ids from the active memtable, the frozen memtables
// and the segments, newest first, into one list until the limit is reached. In a segment the
// sorted field index is tried first, with the metadata rows as the fallback. The list is sorted
// and freed of duplicates at the end.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Signed timestamps in unsigned order.
uint64_t time_key(int64_t v) { return std::bit_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// Bounds in key space, where a missing side is open. Keys compare as plain unsigned numbers, so
// one type serves both weights and times.
struct KeyBounds {
  std::optional<uint64_t> lower;
  std::optional<uint64_t> upper;
  bool lower_inclusive = true;
  bool upper_inclusive = true;

  bool contains(uint64_t k) const {
    // With lower bound 5, key 5 passes when the bound is inclusive and fails when it is exclusive;
    // key 6 passes either way.
    if (lower && (lower_inclusive ? k < *lower : k <= *lower)) return false;
    if (upper && (upper_inclusive ? k > *upper : k >= *upper)) return false;
    return true;
  }
  // Separate from contains() because a walk over ascending keys may stop for good past the upper
  // bound, whereas a key below the lower bound is merely skipped.
  bool past_upper(uint64_t k) const { return upper && (upper_inclusive ? k > *upper : k >= *upper); }
};

enum class EdgeField : uint8_t { Weight, UpdatedAt, ValidFrom, ValidTo };

// `field` and `row_size` must agree, since read_index_row picks the column offsets by the field
// and the row start by the size.
struct FieldSpec {
  EdgeField field;
  ComponentKindCode kind;
  uint64_t row_size;
};

// A row holds a 4-byte label, the value and an 8-byte id: 16 bytes with a 4-byte weight key, 20
// with an 8-byte timestamp.
constexpr FieldSpec kWeight{EdgeField::Weight, ComponentKindCode::EdgeWeightIndex, 16};
constexpr FieldSpec kUpdatedAt{EdgeField::UpdatedAt, ComponentKindCode::EdgeUpdatedAtIndex, 20};
constexpr FieldSpec kValidFrom{EdgeField::ValidFrom, ComponentKindCode::EdgeValidFromIndex, 20};
constexpr FieldSpec kValidTo{EdgeField::ValidTo, ComponentKindCode::EdgeValidToIndex, 20};

// The order key of an edge's field; nothing for a NaN weight (it never
// lies in a range).
std::optional<uint64_t> field_key(EdgeField f, float weight, int64_t updated_at, int64_t valid_from,
                                  int64_t valid_to) {
  switch (f) {
    case EdgeField::Weight:
      if (std::isnan(weight)) return std::nullopt;
      return weight_order_key(weight);
    case EdgeField::UpdatedAt:
      return time_key(updated_at);
    case EdgeField::ValidFrom:
      return time_key(valid_from);
    case EdgeField::ValidTo:
      return time_key(valid_to);
  }
  return std::nullopt;
}

// Time or weight bounds (EdgeTimeBounds, EdgeWeightBounds) as bounds of
// their order keys, `key(value)`.
template <typename Bounds, typename Key>
KeyBounds key_bounds(const Bounds& b, Key key) {
  // `key` must preserve the order of the values; only then do the inclusive flags carry over
  // unchanged.
  KeyBounds k;
  if (b.lower) k.lower = key(*b.lower);
  if (b.upper) k.upper = key(*b.upper);
  k.lower_inclusive = b.lower_inclusive;
  k.upper_inclusive = b.upper_inclusive;
  return k;
}

KeyBounds time_key_bounds(const EdgeTimeBounds& b) { return key_bounds(b, time_key); }
KeyBounds weight_key_bounds(const EdgeWeightBounds& b) { return key_bounds(b, weight_order_key); }

// Weight keys outside [key(-inf), key(+inf)] are NaN bit patterns.
bool nan_weight_key(uint64_t k) {
  // The test is needed because such keys still compare as numbers: without an upper bound,
  // KeyBounds::contains accepts a key above that of +inf.
  return k < weight_order_key(-std::numeric_limits<float>::infinity()) ||
         k > weight_order_key(std::numeric_limits<float>::infinity());
}

struct IndexRow {
  LabelId label = 0;
  uint64_t key = 0;
  EdgeId id = 0;
};

Result<IndexRow> read_index_row(const FieldSpec& spec, PayloadBytes p, uint64_t row) {
  // Keeps the offset computed next from wrapping around for a huge row number.
  if (row > (kMax - 8) / spec.row_size) return Err(read_overflow_error("u32"));
  // Weight row 3 starts at 8 + 3 * 16 = 56, with its key at 60 and its id at 64.
  const uint64_t at = 8 + row * spec.row_size;
  IndexRow r;
  r.label = VS_TRY(read_u32_at(p, at));
  if (spec.field == EdgeField::Weight) {
    r.key = VS_TRY(read_u32_at(p, at + 4));
    r.id = VS_TRY(read_u64_at(p, at + 8));
  } else {
    // Timestamps are stored signed and converted here, while weight keys are stored ready to
    // compare. -1 becomes 0x7FFFFFFFFFFFFFFF, just below 0 at 0x8000000000000000.
    r.key = time_key(VS_TRY(read_i64_at(p, at + 4)));
    r.id = VS_TRY(read_u64_at(p, at + 12));
  }
  return r;
}

// The first row whose (label, key) is not below (label, lower key).
Result<uint64_t> seek_index(const FieldSpec& spec, PayloadBytes p, uint64_t rows, LabelId label,
                            uint64_t lower) {
  // Bisection, which needs rows sorted by label and then key. For rows (3,9), (7,10), (7,40),
  // (7,55) and a search for (7,40), mid 2 sets hi to 2, mid 0 + 1 sets lo to 2, and row 2 is the
  // answer. If no row qualifies, the result is `rows`.
  uint64_t lo = 0, hi = rows;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const IndexRow r = VS_TRY(read_index_row(spec, p, mid));
    if (r.label < label || (r.label == label && r.key < lower)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Good for one run(), which moves the result out. `sources_` and `spec_` are references and must
// outlive the object; the specs passed in are namespace constants.
class FieldRead {
 public:
  FieldRead(const SourceList& sources, const FieldSpec& spec, std::optional<LabelId> label,
            KeyBounds bounds, uint64_t limit)
      : sources_(sources), spec_(spec), label_(label), bounds_(bounds), limit_(limit) {}

  Result<std::vector<EdgeId>> run() {
    if (limit_ == 0) return std::vector<EdgeId>{};
    read_memtables();
    auto segments = segment_readers(sources_);
    for (size_t p = 0; p < segments.size() && !full(); ++p) VS_TRY(read_segment(segments[p], p));
    // An index read that fails midway leaves its ids in the list, and the row scan that follows
    // can add them again, so duplicates are removed here.
    std::sort(out_.begin(), out_.end());
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return std::move(out_);
  }

 private:
  bool full() const { return out_.size() >= limit_; }
  // False once the limit is reached.
  bool collect(EdgeId id) {
    if (full()) return false;
    // The push that fills the list already returns false: with limit 3 the third id does, and the
    // caller stops there.
    out_.push_back(id);
    return !full();
  }

  bool record_qualifies(const EdgeRecord& r) const {
    if (label_ && r.label_id != *label_) return false;
    auto k = field_key(spec_.field, r.weight, r.updated_at, r.valid_from, r.valid_to);
    return k && bounds_.contains(*k);
  }

  void read_memtables() {
    const EngineSeq snap = sources_.snapshot_seq;
    auto keep = [this](const EdgeRecord& r) { return record_qualifies(r); };
    // The limit can go straight into this pass, as no newer source exists that could shadow one of
    // its ids.
    for (EdgeId id : memtable_edge_ids_where(*sources_.active_memtable, snap, keep, limit_)) {
      if (!collect(id)) return;
    }
    // Frozen memtables are read without a limit, because shadowed ids are dropped afterwards. With
    // limit 2 and three matches of which the first two are shadowed, a limited pass would lose the
    // third.
    auto frozen = frozen_memtables(sources_);
    for (size_t f = 0; f < frozen.size() && !full(); ++f) {
      // The shadow test reads newer memtables, so it runs after the pass
      // has released this memtable's lock.
      for (EdgeId id : memtable_edge_ids_where(*frozen[f].memtable, snap, keep, kMax)) {
        if (edge_shadowed_by_newer_memtables(sources_, id, f)) continue;
        if (!collect(id)) return;
      }
    }
  }

  Result<void> read_segment(const SegmentReaderHandle& handle, size_t position) {
    const LoadedSegment* seg = loaded_segment_of(*handle);
    if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
    if (seg->edge_field_index_available(spec_.kind)) {
      auto done = read_index(*seg, position);
      // Comes before the look at `done`, which in this case holds only the wrapper error and would
      // hide the real cause.
      if (shadow_error_) return Err(std::move(*shadow_error_));
      if (done) return {};
      // Only a corrupt record leads on to the row scan; other errors end the whole read.
      if (done.error().kind() != EngineErrorKind::CorruptRecord) return Err(std::move(done.error()));
      seg->components().mark_failed(ComponentKind(spec_.kind), done.error().to_string());
    }
    return scan_metadata(*seg, position);
  }

  // Errors of the index rows come back as they are; a failed shadow test
  // is returned wrapped so that it is not taken for index damage.
  Result<void> read_index(const LoadedSegment& seg, size_t position) {
    const PayloadBytes p = VS_TRY(seg.bytes(spec_.kind));
    const uint64_t rows = seg.edge_field_index_rows(spec_.kind).value_or(0);
    const TombstoneMarks& tombs = seg.edge_tombstones();
    uint64_t row = 0;
    // The seek works only within one label, since keys start over at each label; without a label
    // the walk covers the index from row 0. An exclusive lower bound still lands on rows equal to
    // it, and contains() skips them below.
    if (label_) row = VS_TRY(seek_index(spec_, p, rows, *label_, bounds_.lower.value_or(0)));
    for (; row < rows; ++row) {
      const IndexRow r = VS_TRY(read_index_row(spec_, p, row));
      if (label_ && r.label != *label_) break;
      // Within one label keys ascend, so no later row of it can qualify.
      if (label_ && bounds_.past_upper(r.key)) break;
      if (!bounds_.contains(r.key)) continue;
      if (spec_.field == EdgeField::Weight && nan_weight_key(r.key)) continue;
      if (tombs.contains(r.id)) continue;
      // Runs last because it consults other sources, while the tests above need only this segment.
      auto shadowed = edge_shadowed_by_newer_sources(sources_, r.id, position);
      if (!shadowed) {
        shadow_error_ = std::move(shadowed.error());
        return Err(EngineError::io_message("edge field index read stopped by a newer source"));
      }
      if (*shadowed) continue;
      if (!collect(r.id)) break;
    }
    return {};
  }

  Result<void> scan_metadata(const LoadedSegment& seg, size_t position) {
    const PayloadBytes meta = VS_TRY(seg.bytes(ComponentKindCode::EdgeMetadata));
    // Too short to hold the leading row count, so there are no rows to read.
    if (meta.size() < 8) return {};
    const uint64_t rows = leading_count(meta);
    const TombstoneMarks& tombs = seg.edge_tombstones();
    for (uint64_t row = 0; row < rows && !full(); ++row) {
      const EdgeMetadataRow m = VS_TRY(read_edge_metadata(meta, row));
      if (tombs.contains(m.edge_id)) continue;
      if (label_ && m.label_id != *label_) continue;
      auto k = field_key(spec_.field, m.weight, m.updated_at, m.valid_from, m.valid_to);
      // An empty key means a NaN weight, which is left out here just as nan_weight_key leaves it
      // out of the index read.
      if (!k || !bounds_.contains(*k)) continue;
      // The error can be returned directly, as no fallback follows this scan that might mistake it
      // for damage.
      if (VS_TRY(edge_shadowed_by_newer_sources(sources_, m.edge_id, position))) continue;
      collect(m.edge_id);
    }
    return {};
  }

  const SourceList& sources_;
  const FieldSpec& spec_;
  std::optional<LabelId> label_;
  KeyBounds bounds_;
  uint64_t limit_;
  std::vector<EdgeId> out_;
  std::optional<EngineError> shadow_error_;
};

}  // namespace

Result<std::vector<EdgeId>> edge_weight_candidates(const SourceList& sources,
                                                   std::optional<LabelId> label,
                                                   const EdgeWeightBounds& bounds, uint64_t limit) {
  // A NaN bound is refused before any read: its order key would compare like a normal one and
  // select edges by a meaningless range.
  if ((bounds.lower && std::isnan(*bounds.lower)) || (bounds.upper && std::isnan(*bounds.upper))) {
    return Err(EngineError::invalid_operation("weight bound must not be NaN"));
  }
  return FieldRead(sources, kWeight, label, weight_key_bounds(bounds), limit).run();
}

Result<std::vector<EdgeId>> edge_updated_at_candidates(const SourceList& sources,
                                                       std::optional<LabelId> label,
                                                       const EdgeTimeBounds& bounds,
                                                       uint64_t limit) {
  // Needs no check like the one for weights, since every int64_t has a valid key.
  return FieldRead(sources, kUpdatedAt, label, time_key_bounds(bounds), limit).run();
}

// Looks at the start of validity alone, so an id returned here says nothing about whether the
// edge's valid_to has passed.
Result<std::vector<EdgeId>> edge_valid_from_candidates(const SourceList& sources,
                                                       std::optional<LabelId> label,
                                                       const EdgeTimeBounds& bounds,
                                                       uint64_t limit) {
  return FieldRead(sources, kValidFrom, label, time_key_bounds(bounds), limit).run();
}

// The counterpart for the end of validity; here valid_from plays no part.
Result<std::vector<EdgeId>> edge_valid_to_candidates(const SourceList& sources,
                                                     std::optional<LabelId> label,
                                                     const EdgeTimeBounds& bounds, uint64_t limit) {
  return FieldRead(sources, kValidTo, label, time_key_bounds(bounds), limit).run();
}

}  // namespace velstrand
