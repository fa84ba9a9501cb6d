// The payload encoder and the size budget of planner_stats.dat.
#include <algorithm>
#include <cstring>

#include "core/msgpack.h"
#include "stats/planner_stats_file.h"
#include "util/hash.h"

namespace velstrand {
namespace {

class StatsWriter {
 public:
  explicit StatsWriter(Bytes& out) : w_(out) {}

  void u(uint64_t v) { w_.uint(v); }
  void i(int64_t v) { w_.sint(v); }
  void b(bool v) { w_.boolean(v); }
  void text(const std::string& s) { w_.str(s); }
  void record(size_t fields) { w_.array_header(fields); }
  template <typename T>
  void variant(T v) {
    w_.str(variant_name(v));
  }
  template <typename T>
  void opt_u(const std::optional<T>& v) {
    if (v) u(*v); else w_.nil();
  }
  void opt_i(const std::optional<int64_t>& v) {
    if (v) i(*v); else w_.nil();
  }
  void bytes(std::span<const uint8_t> b) {
    w_.array_header(b.size());
    for (uint8_t x : b) w_.uint(x);
  }
  void key(const RangeKey& k) { bytes(k); }
  void opt_key(const std::optional<RangeKey>& k) {
    if (k) key(*k); else w_.nil();
  }
  template <typename T, typename F>
  void list(const std::vector<T>& items, F&& each) {
    w_.array_header(items.size());
    for (const T& item : items) each(item);
  }

 private:
  MsgpackWriter w_;
};

void put_frequency(StatsWriter& w, const ValueFrequency& f) {
  w.record(2);
  w.u(f.value_hash);
  w.u(f.count);
}

void put_range_buckets(StatsWriter& w, const std::vector<RangeBucket>& buckets) {
  w.list(buckets, [&](const RangeBucket& b) {
    w.record(2);
    w.key(b.upper_key);
    w.u(b.count);
  });
}

void put_property(StatsWriter& w, const PropertyPlannerStats& p) {
  w.record(10);
  w.u(p.label_id);
  w.text(p.prop_key);
  w.variant(p.tracked_reason);
  w.u(p.present_count);
  w.u(p.null_count);
  const ValueKindCounts& k = p.value_kind_counts;
  w.record(9);
  for (uint64_t c : {k.null_count, k.bool_count, k.int_count, k.uint_count, k.float_count,
                     k.string_count, k.bytes_count, k.array_count, k.map_count}) {
    w.u(c);
  }
  w.opt_u(p.exact_distinct_count);
  w.opt_u(p.distinct_lower_bound);
  w.list(p.top_values, [&](const ValueFrequency& f) { put_frequency(w, f); });
  w.list(p.numeric_summaries, [&](const RangeValueSummary& s) {
    w.record(4);
    w.u(s.count);
    w.opt_key(s.min_key);
    w.opt_key(s.max_key);
    put_range_buckets(w, s.buckets);
  });
}

void put_compound(StatsWriter& w, const CompoundIndexPlannerStats& c) {
  w.record(11);
  w.u(c.index_id);
  w.variant(c.target);
  w.u(c.target_label_id);
  w.variant(c.kind);
  w.u(c.field_fingerprint);
  w.u(c.field_count);
  w.u(c.total_postings);
  w.u(c.distinct_full_keys);
  w.list(c.prefix_stats, [&](const CompoundPrefixStats& p) {
    w.record(4);
    w.u(p.prefix_len);
    w.u(p.distinct_prefixes);
    w.u(p.max_postings_per_prefix);
    w.list(p.exact_prefix_postings, [&](const CompoundExactPrefixStat& e) {
      w.record(2);
      w.bytes(e.encoded_prefix);
      w.u(e.postings);
    });
  });
  w.list(c.range_stats, [&](const CompoundRangeStats& r) {
    w.record(6);
    w.u(r.equality_prefix_len);
    w.u(r.range_field_ordinal);
    w.u(r.total_numeric_entries);
    w.opt_key(r.min_key);
    w.opt_key(r.max_key);
    put_range_buckets(w, r.buckets);
  });
  w.variant(c.coverage);
}

void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void encode_planner_stats_payload(const SegmentPlannerStatsV1& r, Bytes& out) {
  StatsWriter w(out);
  w.record(21);
  w.u(r.format_version);
  w.u(r.segment_id);
  w.variant(r.build_kind);
  w.i(r.built_at_ms);
  w.u(r.declaration_fingerprint);
  w.list(r.declared_indexes, [&](const DeclaredIndexStatsFingerprint& d) {
    w.record(7);
    w.u(d.index_id);
    w.variant(d.target);
    w.variant(d.kind);
    w.u(d.target_label_id);
    w.text(d.prop_key);
    w.u(d.field_fingerprint);
    w.u(d.field_count);
  });
  w.u(r.node_count);
  w.u(r.edge_count);
  w.b(r.truncated);
  w.b(r.general_property_stats_complete);
  w.u(r.general_property_sampled_node_count);
  w.u(r.general_property_sampled_raw_bytes);
  w.b(r.general_property_budget_exhausted);
  w.list(r.node_label_stats, [&](const NodeLabelPlannerStats& n) {
    w.record(6);
    w.u(n.label_id);
    w.u(n.node_count);
    w.opt_u(n.min_node_id);
    w.opt_u(n.max_node_id);
    w.opt_i(n.min_updated_at_ms);
    w.opt_i(n.max_updated_at_ms);
  });
  w.list(r.timestamp_stats, [&](const TimestampPlannerStats& t) {
    w.record(5);
    w.u(t.label_id);
    w.u(t.count);
    w.i(t.min_ms);
    w.i(t.max_ms);
    w.list(t.buckets, [&](const TimestampBucket& b) {
      w.record(2);
      w.i(b.upper_ms);
      w.u(b.count);
    });
  });
  w.list(r.property_stats, [&](const PropertyPlannerStats& p) { put_property(w, p); });
  w.list(r.equality_index_stats, [&](const EqualityIndexPlannerStats& e) {
    w.record(8);
    w.u(e.index_id);
    w.u(e.target_label_id);
    w.text(e.prop_key);
    w.u(e.total_postings);
    w.u(e.value_group_count);
    w.u(e.max_group_postings);
    w.list(e.top_value_hashes, [&](const ValueFrequency& f) { put_frequency(w, f); });
    w.b(e.sidecar_present_at_build);
  });
  w.list(r.range_index_stats, [&](const RangeIndexPlannerStats& e) {
    w.record(8);
    w.u(e.index_id);
    w.u(e.target_label_id);
    w.text(e.prop_key);
    w.u(e.total_entries);
    w.opt_key(e.min_key);
    w.opt_key(e.max_key);
    put_range_buckets(w, e.buckets);
    w.b(e.sidecar_present_at_build);
  });
  w.list(r.adjacency_stats, [&](const AdjacencyPlannerStats& a) {
    w.record(10);
    w.variant(a.direction);
    w.opt_u(a.edge_label_id);
    w.u(a.source_node_count);
    w.u(a.total_edges);
    w.u(a.min_fanout);
    w.u(a.max_fanout);
    w.u(a.p50_fanout);
    w.u(a.p90_fanout);
    w.u(a.p99_fanout);
    w.list(a.top_hubs, [&](const NodeFanoutFrequency& h) {
      w.record(2);
      w.u(h.node_id);
      w.u(h.count);
    });
  });
  w.list(r.node_id_sample, [&](NodeId id) { w.u(id); });
  w.list(r.compound_index_stats, [&](const CompoundIndexPlannerStats& c) { put_compound(w, c); });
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
