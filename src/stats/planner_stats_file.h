// planner_stats.dat: a 28-byte envelope ("VLPST01\0", u32 version 2, u64
// payload length at offset 12, u32 CRC-32 of the payload at offset 20, u32
// reserved 0) followed by the MessagePack payload of one
// SegmentPlannerStatsV1, all integers little-endian. The payload writes
// every record as a positional array, enumerations by variant name and
// byte strings and range keys as arrays of unsigned integers, every integer
// in its shortest form, so equal records give equal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "stats/planner_stats_record.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand {

inline constexpr size_t kPlannerStatsEnvelopeSize = 28;
inline constexpr uint32_t kPlannerStatsEnvelopeVersion = 2;
inline constexpr uint64_t kPlannerStatsSoftBudget = 16ull << 20;
inline constexpr uint64_t kPlannerStatsHardCap = 64ull << 20;

// The payload alone (appended to `out`).
void encode_planner_stats_payload(const SegmentPlannerStatsV1& record, Bytes& out);

// Envelope and payload. Fails only with a SerializationError of the encoder.
Result<Bytes> encode_planner_stats(const SegmentPlannerStatsV1& record);

// The image under the size budget: an image of at most 16 MiB is returned as
// built; a larger record is degraded step by step (general properties, hub
// lists, the adjacency section, top values, range buckets; each step that
// changes something sets `truncated` and encodes again) until it fits. After
// the last step an image of at most 64 MiB is returned and a larger one
// gives nothing (not an error: no statistics are stored).
Result<std::optional<Bytes>> encode_planner_stats_file(SegmentPlannerStatsV1 record);

// The degradation step `step` (1 to 5); true when it changed the record.
bool degrade_planner_stats(SegmentPlannerStatsV1& record, int step);

// The outcome of reading one segment's statistics.
struct PlannerStatsLoaded {
  SegmentPlannerStatsV1 record;
};
struct PlannerStatsMissing {};
struct PlannerStatsCorrupt {
  std::string message;
};
using PlannerStatsLoad = std::variant<PlannerStatsLoaded, PlannerStatsMissing, PlannerStatsCorrupt>;

// What the validation compares a record with.
struct PlannerStatsSegmentFacts {
  uint64_t segment_id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

// Decodes and validates one component's content: empty is Missing; any
// failed envelope check, decode error or validation failure is Corrupt with
// its message. Reads nothing else and never fails otherwise.
PlannerStatsLoad decode_planner_stats_file(std::span<const uint8_t> bytes,
                                           const PlannerStatsSegmentFacts& facts);

}  // namespace velstrand
