// The payload encoder and the size budget of planner_stats.dat.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/stored_record_writer.h"
#include "stats/planner_stats_fields.h"
#include "stats/planner_stats_file.h"
#include "util/hash.h"

namespace velstrand {
namespace {

// Empties list `member` of every item; whether any held something.
template <typename Item, typename List>
bool clear_each(std::vector<Item>& items, List Item::*member) {
  bool changed = false;
  for (Item& item : items) {
    // Emptiness is noted before the list is cleared, and the loop goes on after the first hit so
    // that every item is emptied.
    changed |= !(item.*member).empty();
    (item.*member).clear();
  }
  return changed;
}

// Writes the low width bytes of v, least significant first, the order in which the decoder's le
// reads them. Higher bits are dropped.
void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void encode_planner_stats_payload(const SegmentPlannerStatsV1& r, Bytes& out) {
  StoredRecordWriter w(out);
  w.put(r);
}

Result<Bytes> encode_planner_stats(const SegmentPlannerStatsV1& record) {
  Bytes payload;
  encode_planner_stats_payload(record, payload);
  // Layout: magic at 0, version at 8, payload length at 12, crc at 20, reserved at 24, then the
  // payload. The decoder reads the same offsets.
  Bytes image(kPlannerStatsEnvelopeSize + payload.size());
  std::memcpy(image.data(), "VLPST01\0", 8);
  put_le(image.data() + 8, kPlannerStatsEnvelopeVersion, 4);
  put_le(image.data() + 12, payload.size(), 8);
  put_le(image.data() + 20, crc32_ieee(payload), 4);
  // The decoder rejects a nonzero reserved field.
  put_le(image.data() + 24, 0, 4);
  std::memcpy(image.data() + kPlannerStatsEnvelopeSize, payload.data(), payload.size());
  return image;
}

// Applies one reduction and tells whether it removed anything. Steps build on each other: step 3
// drops the adjacency entries whose hubs step 2 had emptied. Counts and minimum and maximum keys
// outlive steps 4 and 5.
bool degrade_planner_stats(SegmentPlannerStatsV1& r, int step) {
  bool changed = false;
  switch (step) {
    case 1: {
      auto general = [](const PropertyPlannerStats& p) {
        return p.tracked_reason == PropertyStatsTrackedReason::GeneralTopProperty;
      };
      changed = std::erase_if(r.property_stats, general) != 0;
      break;
    }
    case 2:
      changed = clear_each(r.adjacency_stats, &AdjacencyPlannerStats::top_hubs);
      break;
    case 3:
      changed = !r.adjacency_stats.empty();
      r.adjacency_stats.clear();
      break;
    case 4:
      changed = clear_each(r.equality_index_stats, &EqualityIndexPlannerStats::top_value_hashes);
      // The compound assignment always evaluates its right side; a short-circuiting || would leave
      // top_values in place whenever the first call had changed something.
      changed |= clear_each(r.property_stats, &PropertyPlannerStats::top_values);
      break;
    case 5:
      changed = clear_each(r.range_index_stats, &RangeIndexPlannerStats::buckets);
      for (auto& p : r.property_stats) changed |= clear_each(p.numeric_summaries, &RangeValueSummary::buckets);
      break;
    default:
      break;
  }
  return changed;
}

// The record is taken by value, so the reductions do not reach the caller's copy. An empty
// optional means that even the fully reduced image exceeds the hard cap.
Result<std::optional<Bytes>> encode_planner_stats_file(SegmentPlannerStatsV1 record) {
  Bytes image = VS_TRY(encode_planner_stats(record));
  if (image.size() <= kPlannerStatsSoftBudget) return std::optional<Bytes>(std::move(image));
  for (int step = 1; step <= 5; ++step) {
    // A step that removed nothing would give the same image again, so encoding is skipped.
    if (!degrade_planner_stats(record, step)) continue;
    // Set before encoding so that the stored record itself carries the flag.
    record.truncated = true;
    image = VS_TRY(encode_planner_stats(record));
    if (image.size() <= kPlannerStatsSoftBudget) return std::optional<Bytes>(std::move(image));
  }
  // An image over the soft budget is still returned up to the hard cap, beyond which the decoder
  // would refuse it.
  if (image.size() <= kPlannerStatsHardCap) return std::optional<Bytes>(std::move(image));
  return std::optional<Bytes>();
}

}  // namespace velstrand
