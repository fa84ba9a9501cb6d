// KeyIndex: (node label, node key) -> node id.
//
// Layout (little-endian): u64 entry count N; N u64 entry offsets; the
// entries, each label u32, node id u64, key length u16, key bytes (UTF-8).
// Entries sort by (label, key bytes, a proper prefix first) and are found
// only through the offset table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "segment/read/segment_read_primitives.h"
#include "util/huge_pages.h"

namespace velstrand {

struct KeyIndexQuery {
  uint64_t tag = 0;
  LabelId label = 0;
  std::string_view key;
};

// A point search's answer: the node id the entry names and, when the key
// tables know it, the offset of that node's record in the segment's
// NodeRecords payload (the offset its record index row stores), so that the
// read goes to the record without searching the record index.
// `plain_props` tells, with the offset, that the record's property map is
// plain (plain_prop_rows).
struct KeyIndexHit {
  NodeId id = 0;
  std::optional<uint64_t> record_offset;
  bool plain_props = false;
  bool operator==(const KeyIndexHit&) const = default;
};

// Every kStride-th entry of one key index, held in memory so that a point
// search reads only the few entries between two of them from the payload:
// most of a search's cache misses are in the upper levels of the offset
// table and the entries they point at.
class KeyIndexFences {
 public:
  static constexpr uint64_t kStride = 16;

  // The fences of `index`; empty (searches take the whole table) when the
  // index is small or an entry on the way cannot be read, so that the search
  // meets the damage and reports it as it would without fences. `records`
  // is the segment's NodeRecords payload: each hashed entry keeps the record
  // offset that the row of its node id stores (none when the id has no row
  // or the row cannot be read: the read then searches the index as before),
  // and the bit of that row in `plain_rows` (plain_prop_rows of `records`;
  // none when empty).
  static KeyIndexFences build(PayloadBytes index, PayloadBytes records = {},
                              std::span<const uint64_t> plain_rows = {});
  // Whether build(index) has work to do: false for an index too small for
  // fences, whose searches read the payload directly.
  static bool builds_tables(PayloadBytes index) { return leading_count(index) >= 4 * kStride; }
  // Whether build(index) reads its rows on the shared CPU pool: an index of
  // more than 12288 entries, whose build takes milliseconds or more.
  static bool builds_on_pool(PayloadBytes index) { return leading_count(index) >= kPoolRows; }

  // Narrows [lo, hi), the rows that may hold `q`, to those between two
  // fences; an empty range when `q` sorts before the first entry.
  void narrow(const KeyIndexQuery& q, uint64_t& lo, uint64_t& hi) const;

  // A point search through the row hash: Hit with the node id (and the
  // record offset, when kept) of the entry that holds exactly `q`, Miss when
  // no entry does, Unavailable when there is no hash or the entry it names
  // cannot be read (the search then narrows by the fences and meets the
  // damage). `index` and `records` are the payloads the fences were built
  // from; the record starts loading beside the entry.
  enum class Probe : uint8_t { Unavailable, Miss, Hit };
  Probe find(PayloadBytes index, PayloadBytes records, const KeyIndexQuery& q, KeyIndexHit& hit) const;

  // Whether `q` sorts outside the first and last entries, from the copies
  // kept here; false without the hash (the payload decides then).
  bool outside(const KeyIndexQuery& q) const;

 private:
  // Rows read per piece of a build, and the rows from which a build has four
  // pieces or more, which go to the pool.
  static constexpr uint64_t kGrain = 256 * kStride;
  static constexpr uint64_t kPoolRows = 3 * kGrain + 1;

  struct Fence {
    LabelId label = 0;
    std::string key;
  };
  std::vector<Fence> fences_;
  Fence last_;
  // Open addressing over every row, built with the fences when every entry
  // reads cleanly; at most half full. A point search then reads one slot
  // and, side by side, the one entry and the one record it names -- not the
  // offset table on the way, nor the lower fence levels and the entries
  // between two fences, nor the record index, each a cache miss. At a
  // million keys the table spans 32 MiB: it sits on huge pages, so that the
  // probe's slot is not a TLB miss as well.
  static constexpr uint64_t kPlainRecord = uint64_t{1} << 63;
  static constexpr uint64_t kIdShift = 39;
  static constexpr uint64_t kIdMask = ((uint64_t{1} << 24) - 1) << kIdShift;
  static constexpr uint64_t kRecordMask = (uint64_t{1} << kIdShift) - 1;
  struct Slot {
    // (upper 24 bits of the entry's hash) << 40 | (entry offset + 1); 0 for
    // an empty slot.
    uint64_t entry = 0;
    // The node's record offset + 1 in the bits of kRecordMask (0 when not
    // known); its id - id_base_ + 1 in those of kIdMask (0 when not known
    // or too far above id_base_); kPlainRecord set when its property map
    // is plain. A probe whose slot knows both compares the query with the
    // record and does not read the entry.
    uint64_t record = 0;
  };
  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  uint64_t id_base_ = 0;
};

// `queries` sorted by (label, key bytes), repeats allowed. Returns (tag,
// node id) per matching query, in query order. The first damaged entry the
// search visits fails the call.
Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
    PayloadBytes index, std::span<const KeyIndexQuery> queries);
// The same with the fences of this payload, asked for only when a query
// falls inside the index's range.
Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
    PayloadBytes index, std::span<const KeyIndexQuery> queries,
    absl::FunctionRef<const KeyIndexFences&()> fences);
// True when a sorted batch from `lo` to `hi` finds nothing in `index`, as
// the batch form would answer at once (no entry, or every entry before `lo`
// or after `hi`); false when it has to search.
bool key_index_excludes(PayloadBytes index, const KeyIndexQuery& lo, const KeyIndexQuery& hi);
// One query once the payload's fences are built (from `index` and
// `records`): the entry that holds exactly `q`, nothing when none does. The
// same ids and errors as the batch form.
Result<std::optional<KeyIndexHit>> lookup_key_point(PayloadBytes index, PayloadBytes records,
                                                    const KeyIndexQuery& q, const KeyIndexFences& fences);

}  // namespace velstrand
