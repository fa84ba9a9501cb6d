// The payload encoder and the size budget of planner_stats.dat.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <tuple>

#include "core/msgpack.h"
#include "stats/planner_stats_file.h"
#include "util/hash.h"

namespace velstrand {
namespace {

// Each record's stored fields, in stored order: the one table the writer
// below walks. A record is a positional array of its fields.
auto fields(const DeclaredIndexStatsFingerprint& d) {
  return std::tie(d.index_id, d.target, d.kind, d.target_label_id, d.prop_key, d.field_fingerprint, d.field_count);
}
auto fields(const NodeLabelPlannerStats& n) {
  return std::tie(n.label_id, n.node_count, n.min_node_id, n.max_node_id, n.min_updated_at_ms, n.max_updated_at_ms);
}
auto fields(const TimestampBucket& b) { return std::tie(b.upper_ms, b.count); }
auto fields(const TimestampPlannerStats& t) { return std::tie(t.label_id, t.count, t.min_ms, t.max_ms, t.buckets); }
auto fields(const ValueKindCounts& k) {
  return std::tie(k.null_count, k.bool_count, k.int_count, k.uint_count, k.float_count, k.string_count,
                  k.bytes_count, k.array_count, k.map_count);
}
auto fields(const ValueFrequency& f) { return std::tie(f.value_hash, f.count); }
auto fields(const RangeBucket& b) { return std::tie(b.upper_key, b.count); }
auto fields(const RangeValueSummary& s) { return std::tie(s.count, s.min_key, s.max_key, s.buckets); }
auto fields(const PropertyPlannerStats& p) {
  return std::tie(p.label_id, p.prop_key, p.tracked_reason, p.present_count, p.null_count, p.value_kind_counts,
                  p.exact_distinct_count, p.distinct_lower_bound, p.top_values, p.numeric_summaries);
}
auto fields(const EqualityIndexPlannerStats& e) {
  return std::tie(e.index_id, e.target_label_id, e.prop_key, e.total_postings, e.value_group_count,
                  e.max_group_postings, e.top_value_hashes, e.sidecar_present_at_build);
}
auto fields(const RangeIndexPlannerStats& e) {
  return std::tie(e.index_id, e.target_label_id, e.prop_key, e.total_entries, e.min_key, e.max_key, e.buckets,
                  e.sidecar_present_at_build);
}
auto fields(const NodeFanoutFrequency& h) { return std::tie(h.node_id, h.count); }
auto fields(const AdjacencyPlannerStats& a) {
  return std::tie(a.direction, a.edge_label_id, a.source_node_count, a.total_edges, a.min_fanout, a.max_fanout,
                  a.p50_fanout, a.p90_fanout, a.p99_fanout, a.top_hubs);
}
auto fields(const CompoundExactPrefixStat& e) { return std::tie(e.encoded_prefix, e.postings); }
auto fields(const CompoundPrefixStats& p) {
  return std::tie(p.prefix_len, p.distinct_prefixes, p.max_postings_per_prefix, p.exact_prefix_postings);
}
auto fields(const CompoundRangeStats& r) {
  return std::tie(r.equality_prefix_len, r.range_field_ordinal, r.total_numeric_entries, r.min_key, r.max_key,
                  r.buckets);
}
auto fields(const CompoundIndexPlannerStats& c) {
  return std::tie(c.index_id, c.target, c.target_label_id, c.kind, c.field_fingerprint, c.field_count,
                  c.total_postings, c.distinct_full_keys, c.prefix_stats, c.range_stats, c.coverage);
}
auto fields(const SegmentPlannerStatsV1& r) {
  return std::tie(r.format_version, r.segment_id, r.build_kind, r.built_at_ms, r.declaration_fingerprint,
                  r.declared_indexes, r.node_count, r.edge_count, r.truncated, r.general_property_stats_complete,
                  r.general_property_sampled_node_count, r.general_property_sampled_raw_bytes,
                  r.general_property_budget_exhausted, r.node_label_stats, r.timestamp_stats, r.property_stats,
                  r.equality_index_stats, r.range_index_stats, r.adjacency_stats, r.node_id_sample,
                  r.compound_index_stats);
}

template <typename T>
concept StatsRecord = requires(const T& v) { fields(v); };
template <typename T>
concept StatsVariant = requires(T v) { variant_name(v); };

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
  template <StatsVariant T>
  void put(T v) {
    w_.str(variant_name(v));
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
  template <StatsRecord T>
  void put(const T& record) {
    std::apply(
        [&](const auto&... f) {
          w_.array_header(sizeof...(f));
          (put(f), ...);
        },
        fields(record));
  }

 private:
  MsgpackWriter w_;
};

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
      for (auto& a : r.adjacency_stats) {
        changed |= !a.top_hubs.empty();
        a.top_hubs.clear();
      }
      break;
    case 3:
      changed = !r.adjacency_stats.empty();
      r.adjacency_stats.clear();
      break;
    case 4:
      for (auto& e : r.equality_index_stats) {
        changed |= !e.top_value_hashes.empty();
        e.top_value_hashes.clear();
      }
      for (auto& p : r.property_stats) {
        changed |= !p.top_values.empty();
        p.top_values.clear();
      }
      break;
    case 5:
      for (auto& e : r.range_index_stats) {
        changed |= !e.buckets.empty();
        e.buckets.clear();
      }
      for (auto& p : r.property_stats) {
        for (auto& s : p.numeric_summaries) {
          changed |= !s.buckets.empty();
          s.buckets.clear();
        }
      }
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

const char* variant_name(PlannerStatsBuildKind v) {
  static constexpr const char* kNames[] = {"Flush", "Compaction", "SecondaryIndexRefresh"};
  return kNames[static_cast<size_t>(v)];
}
const char* variant_name(PlannerStatsDirection v) {
  return v == PlannerStatsDirection::Outgoing ? "Outgoing" : "Incoming";
}
const char* variant_name(PlannerStatsDeclaredIndexKind v) {
  return v == PlannerStatsDeclaredIndexKind::Equality ? "Equality" : "Range";
}
const char* variant_name(PlannerStatsDeclaredIndexTarget v) {
  static constexpr const char* kNames[] = {"NodeProperty", "EdgeProperty", "NodeFieldIndex",
                                           "EdgeFieldIndex"};
  return kNames[static_cast<size_t>(v)];
}
const char* variant_name(DeclaredIndexRuntimeCoverageState v) {
  static constexpr const char* kNames[] = {"Available", "Missing", "Corrupt", "Unknown"};
  return kNames[static_cast<size_t>(v)];
}
const char* variant_name(PropertyStatsTrackedReason v) {
  static constexpr const char* kNames[] = {"DeclaredEquality", "DeclaredRange",
                                           "DeclaredEqualityAndRange", "GeneralTopProperty"};
  return kNames[static_cast<size_t>(v)];
}

}  // namespace velstrand
