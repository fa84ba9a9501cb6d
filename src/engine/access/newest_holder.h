// Whether the source that proposed a candidate holds the candidate's newest
// version, so that what the source's index says about that version needs
// no second read.
//
// A candidate is settled by the segment that proposed it when no newer
// source holds a version or a tombstone of the id at the snapshot: no
// memtable (probed in one batch per memtable, under its read lock) and no
// newer segment (its tombstone set, then its metadata table by binary
// search). The proposing segment's own tombstones are already left out of
// its sidecar reads. A newer segment whose metadata cannot be read fails
// the test with that error: it never counts as "does not hold the id".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/prop_value.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_listings.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand {

// `segment[i]` is the position among the segments (0 the newest) of the
// segment that proposed `ids[i]`, or kNotFromSegment for a memtable's
// candidate (never settled here). Returns one flag per id: 1 when settled.
inline constexpr uint32_t kNotFromSegment = UINT32_MAX;
Result<std::vector<uint8_t>> settled_by_proposing_segment(const SourceList& sources,
                                                          std::span<const NodeId> ids,
                                                          std::span<const uint32_t> segment);

// The stored forms of every value equal to `value` under prop_values_equal
// (Int, UInt and Float spellings of one number, both zeros; the value's own
// form otherwise; none for NaN): a stored property whose bytes are one of
// them holds an equal value without being decoded.
std::vector<Bytes> equal_value_forms(const PropValue& value);

// For ids (ascending) settled by the segment at `segment` (0 the newest):
// 1 when the segment's record holds `key` with a value equal to `value`, 0
// when it holds another value or lacks the key, 2 when the segment has no
// record of the id. Stored bytes equal to one of `forms` match unread;
// any other bytes are decoded and compared.
Result<std::vector<uint8_t>> segment_property_equals(const SourceList& sources, size_t segment,
                                                     std::span<const NodeId> ids, std::string_view key,
                                                     const PropValue& value, std::span<const Bytes> forms);

// The verdicts on ids (ascending) that an equality index read proposed:
// 1 where the segment whose posting proposed the id (the first list of
// `older` holding it, after the `frozen` lists of frozen memtables) holds
// the id's newest version and its stored `key` equals `value`, 0 where that
// segment's version lacks the key or holds another value, 2 where nothing
// is settled that way (an id in `skip`, proposed by a memtable, with a
// newer version elsewhere, or without a record in the segment). `forms`
// are equal_value_forms(value).
Result<std::vector<uint8_t>> equality_by_proposing_segment(const SourceList& sources, std::span<const NodeId> ids,
                                                           const IdSet& skip,
                                                           std::span<const std::span<const uint64_t>> older,
                                                           size_t frozen, std::string_view key,
                                                           const PropValue& value, std::span<const Bytes> forms);

}  // namespace velstrand
