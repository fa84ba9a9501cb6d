// The payload encoder and the size budget of planner_stats.dat.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <tuple>

#include "core/msgpack.h"
#include "stats/planner_stats_fields.h"
#include "stats/planner_stats_file.h"
#include "util/hash.h"

namespace velstrand {
namespace {

using stats_fields::StoredEnumType;
using stats_fields::StoredRecordType;

// Unsigned numbers as uint, signed ones as sint, enumerations by their
// variant name, absent optionals as nil, byte strings and range keys as
// arrays of their bytes, lists as arrays, records as arrays of their fields.
class StatsWriter {
 public:
  explicit StatsWriter(Bytes& out) : w_(out) {}

  void put(bool v) { w_.boolean(v); }
  template <std::unsigned_integral T>
  void put(T v) {
    w_.uint(v);
  }
  void put(int64_t v) { w_.sint(v); }
  void put(const std::string& s) { w_.str(s); }
  template <StoredEnumType T>
  void put(T v) {
    w_.str(stats_fields::variant_name(v));
  }
  template <typename T>
  void put(const std::optional<T>& v) {
    if (v) put(*v);
    else w_.nil();
  }
  template <typename T, size_t N>
  void put(const std::array<T, N>& items) {
    w_.array_header(N);
    for (const T& item : items) put(item);
  }
  template <typename T>
  void put(const std::vector<T>& items) {
    w_.array_header(items.size());
    for (const T& item : items) put(item);
  }
  template <StoredRecordType T>
  void put(const T& record) {
    std::apply(
        [&](const auto&... f) {
          w_.array_header(sizeof...(f));
          (put(record.*f.member), ...);
        },
        stats_fields::stored_fields(&record).fields);
  }

 private:
  MsgpackWriter w_;
};

// Empties list `member` of every item; whether any held something.
template <typename Item, typename List>
bool clear_each(std::vector<Item>& items, List Item::*member) {
  bool changed = false;
  for (Item& item : items) {
    changed |= !(item.*member).empty();
    (item.*member).clear();
  }
  return changed;
}

void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void encode_planner_stats_payload(const SegmentPlannerStatsV1& r, Bytes& out) {
  StatsWriter w(out);
  w.put(r);
}

Result<Bytes> encode_planner_stats(const SegmentPlannerStatsV1& record) {
  Bytes payload;
  encode_planner_stats_payload(record, payload);
  Bytes image(kPlannerStatsEnvelopeSize + payload.size());
  std::memcpy(image.data(), "VLPST01\0", 8);
  put_le(image.data() + 8, kPlannerStatsEnvelopeVersion, 4);
  put_le(image.data() + 12, payload.size(), 8);
  put_le(image.data() + 20, crc32_ieee(payload), 4);
  put_le(image.data() + 24, 0, 4);
  std::memcpy(image.data() + kPlannerStatsEnvelopeSize, payload.data(), payload.size());
  return image;
}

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

Result<std::optional<Bytes>> encode_planner_stats_file(SegmentPlannerStatsV1 record) {
  Bytes image = VS_TRY(encode_planner_stats(record));
  if (image.size() <= kPlannerStatsSoftBudget) return std::optional<Bytes>(std::move(image));
  for (int step = 1; step <= 5; ++step) {
    if (!degrade_planner_stats(record, step)) continue;
    record.truncated = true;
    image = VS_TRY(encode_planner_stats(record));
    if (image.size() <= kPlannerStatsSoftBudget) return std::optional<Bytes>(std::move(image));
  }
  if (image.size() <= kPlannerStatsHardCap) return std::optional<Bytes>(std::move(image));
  return std::optional<Bytes>();
}

}  // namespace velstrand
