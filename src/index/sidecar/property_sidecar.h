// The payloads of single-property secondary-index sidecars, one per segment
// and declaration, and the bounded reads over them.
//
// Equality payload: u64 group count g; g group rows of 20 bytes (u64 value
// hash, u64 payload offset of the group's first id, u32 id count); then the
// ids of every group, group after group, each a u64. Groups ascend by value
// hash, ids ascend within a group. The value hash is prop_value_hash (FNV-1a
// 64 over the canonical equality bytes), so a group holds candidates for a
// value, not proof.
//
// Range payload: u64 entry count n, then n entries of 32 bytes: the 24-byte
// numeric range key (NumericRangeSortKey) and the u64 id. Exactly 8 + 32·n
// bytes; entries strictly ascend by (key bytes unsigned, id).
//
// Integers are little-endian. Stored bytes are untrusted: every read here is
// bounds-checked and damage is CorruptRecord with a fixed text. All
// functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/value_keys.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand {

using SidecarBytes = std::span<const uint8_t>;

// value hash -> ids (ascending, distinct once finished).
using EqualityEntries = std::map<uint64_t, std::vector<uint64_t>>;

struct RangeSidecarEntry {
  NumericRangeSortKey key{};
  uint64_t id = 0;
  auto operator<=>(const RangeSidecarEntry&) const = default;
  bool operator==(const RangeSidecarEntry&) const = default;
};

inline constexpr uint64_t kEqualityGroupRowBytes = 20;
inline constexpr uint64_t kRangeEntryBytes = 32;

// Sorts every id list and removes repeats.
void finish_equality_entries(EqualityEntries& entries);
// Sorts by (key, id) and removes repeats.
void finish_range_entries(std::vector<RangeSidecarEntry>& entries);

// The equality payload of finished entries. A group of more ids than a u32
// count can describe is refused (InvalidOperation), never truncated.
Result<Bytes> encode_equality_sidecar(const EqualityEntries& entries);
// The range payload of finished entries.
Bytes encode_range_sidecar(std::span<const RangeSidecarEntry> entries);

struct EqualitySidecarHeader {
  uint64_t group_count = 0;
  uint64_t postings_start = 0;  // 8 + 20·g
};

struct EqualityGroup {
  uint64_t postings_offset = 0;
  uint64_t posting_count = 0;
};

// --- checks ---

Result<EqualitySidecarHeader> check_equality_sidecar_header(SidecarBytes payload);
Result<void> check_range_sidecar_header(SidecarBytes payload);
// The group whose 20-byte row starts at `row_offset`; its id range must lie
// in [postings_start, payload end].
Result<EqualityGroup> read_equality_sidecar_group(SidecarBytes payload, uint64_t postings_start,
                                                  uint64_t row_offset);
// The 24 key bytes of the entry at `entry_offset`, checked to decode.
Result<NumericRangeSortKey> read_range_sidecar_entry(SidecarBytes payload, uint64_t entry_offset);
Result<void> validate_equality_sidecar(SidecarBytes payload);
Result<void> validate_range_sidecar(SidecarBytes payload);

// Every group in stored order: `on_group`(value hash), then `on_posting`
// (value hash, id) for each of its ids. Every read is bounds-checked.
Result<void> visit_equality_sidecar(SidecarBytes payload, absl::FunctionRef<void(uint64_t)> on_group,
                                    absl::FunctionRef<void(uint64_t, uint64_t)> on_posting);
// Every entry in stored order; the keys are checked to decode.
Result<void> visit_range_sidecar(SidecarBytes payload,
                                 absl::FunctionRef<void(const RangeSidecarEntry&)> on_entry);

// --- equality lookups ---

// Binary search of the group table; nothing when no group has the hash.
Result<std::optional<EqualityGroup>> find_equality_group(SidecarBytes payload, uint64_t value_hash);
Result<uint64_t> read_equality_posting(SidecarBytes payload, const EqualityGroup& group,
                                       uint64_t position);
// The first (position, id) at or after `start` whose id is at least
// `min_id`, galloping then bisecting; nothing past the group's end.
Result<std::optional<std::pair<uint64_t, uint64_t>>> seek_equality_postings(
    SidecarBytes payload, const EqualityGroup& group, uint64_t start, uint64_t min_id);
// Every id of the group, in stored order.
Result<std::vector<uint64_t>> read_equality_group_ids(SidecarBytes payload, const EqualityGroup& group);

// One page of a value group's postings: positions [start, end) of the
// group of `value_hash`, in stored order, without the ids `tombstoned`
// holds (they still count towards `end`). A page size of 0 reads one
// posting. No group: no ids, end 0, exhausted. `exhausted` when no posting
// remains after `end`.
struct EqualityPostingsPage {
  std::vector<uint64_t> ids;
  uint64_t end = 0;
  bool exhausted = true;
};
Result<EqualityPostingsPage> read_equality_postings_page(SidecarBytes payload,
                                                         absl::FunctionRef<bool(uint64_t)> tombstoned,
                                                         uint64_t value_hash, uint64_t start,
                                                         uint64_t page_size);

// --- range lookups ---

enum class RangeBoundKind : uint8_t { Exclusive = 0, Inclusive = 1, Unbounded = 2 };

struct RangeKeyBound {
  NumericRangeSortKey key{};
  RangeBoundKind kind = RangeBoundKind::Unbounded;
  static RangeKeyBound unbounded() { return {}; }
};

// The first entry position whose (key, id) is not below the bound tuple
// (with `after_equal`, not at or below it), in [0, n].
//
// Both reads check each key they touch unless `validated` says the caller
// already ran validate_range_sidecar over this payload (reads stay bounds
// checked either way).
Result<uint64_t> range_sidecar_bound_position(SidecarBytes payload, const NumericRangeSortKey& key,
                                              uint64_t id, bool after_equal, bool validated = false);

// Entries between the bounds in stored order, after `resume` when given,
// skipping ids for which `tombstoned` is true, at most `limit` (at least 1)
// of them. The result grows with what is found, never by `limit`.
Result<std::vector<RangeSidecarEntry>> range_sidecar_scan(
    SidecarBytes payload, absl::FunctionRef<bool(uint64_t)> tombstoned, const RangeKeyBound& lower,
    const RangeKeyBound& upper, const std::optional<RangeSidecarEntry>& resume, uint64_t limit,
    bool validated = false);

}  // namespace velstrand
