// Decoding of planner_stats.dat: the envelope checks, then the payload as
// one SegmentPlannerStatsV1 under the reader's record rules, then the
// validation against the segment. The record tables below give each
// record's field names (array order, map names and indexes) and which
// fields a map may leave out.
#include <algorithm>
#include <bitset>
#include <cstring>

#include <fmt/format.h>

#include "stats/planner_stats_file.h"
#include "stats/planner_stats_reader.h"
#include "stats/planner_stats_validate.h"
#include "util/hash.h"

namespace velstrand {
namespace stats_decode {
namespace {

enum class Presence : uint8_t { Required, Optional, Default };
constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence F = Presence::Default;

struct RecordDesc {
  const char* name;
  std::span<const char* const> fields;
  std::span<const Presence> presence;
};

std::string byte_text(uint8_t b) { return fmt::format("integer `{}`", b); }

// Reads one record into the caller's fields: `field(i, byte)` decodes field
// i from the reader (byte null) or from one byte of a bin; `def(i)` applies
// the default of a defaulted field.
template <typename Field, typename Def>
D<void> decode_record(Reader& r, const uint8_t* byte, const RecordDesc& d, Field&& field, Def&& def) {
  const std::string type_text = fmt::format("struct {}", d.name);
  if (byte) return fail(invalid_type_text(byte_text(*byte), type_text));
  const size_t n_fields = d.fields.size();
  auto short_text = [&] { return fmt::format("struct {} with {} elements", d.name, n_fields); };
  Token t = VS_TRY(r.next());
  switch (t.kind) {
    case Kind::Array: {
      VS_TRY(r.enter());
      for (size_t i = 0; i < n_fields; ++i) {
        if (i < t.count) {
          VS_TRY(field(i, nullptr));
        } else if (d.presence[i] == F) {
          def(i);
        } else {
          return fail(invalid_length_text(i, short_text()));
        }
      }
      if (t.count > n_fields) return fail(incorrect_length(n_fields));
      r.leave();
      return {};
    }
    case Kind::Bin: {
      for (size_t i = 0; i < n_fields; ++i) {
        if (i < t.data.size()) {
          VS_TRY(field(i, &t.data[i]));
        } else if (d.presence[i] == F) {
          def(i);
        } else {
          return fail(invalid_length_text(i, short_text()));
        }
      }
      return {};
    }
    case Kind::Map: {
      VS_TRY(r.enter());
      std::bitset<32> seen;
      for (uint32_t e = 0; e < t.count; ++e) {
        Token key = VS_TRY(r.next());
        std::optional<size_t> index;
        if (key.kind == Kind::Str || key.kind == Kind::Bin) {
          std::string_view s(reinterpret_cast<const char*>(key.data.data()), key.data.size());
          for (size_t i = 0; i < n_fields; ++i) {
            if (s == d.fields[i]) index = i;
          }
        } else if (key.kind == Kind::UInt) {
          if (key.bits < n_fields) index = key.bits;
        } else {
          return fail(invalid_type_text(VS_TRY(describe(key)), "field identifier"));
        }
        if (!index) {
          VS_TRY(r.skip());
          continue;
        }
        if (seen[*index]) return fail(fmt::format("duplicate field `{}`", d.fields[*index]));
        seen[*index] = true;
        VS_TRY(field(*index, nullptr));
      }
      for (size_t i = 0; i < n_fields; ++i) {
        if (seen[i]) continue;
        if (d.presence[i] == R) return fail(fmt::format("missing field `{}`", d.fields[i]));
        if (d.presence[i] == F) def(i);
      }
      r.leave();
      return {};
    }
    default:
      return fail(unexpected(t, type_text));
  }
}

template <typename Field>
D<void> decode_record(Reader& r, const uint8_t* byte, const RecordDesc& d, Field&& field) {
  return decode_record(r, byte, d, field, [](size_t) {});
}

// --- field kinds, each readable from the reader or (in a bin record) a byte ---

D<uint64_t> u_of(Reader& r, const uint8_t* byte, const char* kind, uint64_t max) {
  if (byte) return uint64_t{*byte};
  return read_unsigned(r, kind, max);
}
D<void> u64(Reader& r, const uint8_t* b, uint64_t& out) {
  out = VS_TRY(u_of(r, b, "u64", UINT64_MAX));
  return {};
}
D<void> u32(Reader& r, const uint8_t* b, uint32_t& out) {
  out = static_cast<uint32_t>(VS_TRY(u_of(r, b, "u32", UINT32_MAX)));
  return {};
}
D<void> u16(Reader& r, const uint8_t* b, uint16_t& out) {
  out = static_cast<uint16_t>(VS_TRY(u_of(r, b, "u16", UINT16_MAX)));
  return {};
}
D<void> i64(Reader& r, const uint8_t* b, int64_t& out) {
  out = b ? int64_t{*b} : VS_TRY(read_signed(r));
  return {};
}
D<void> boolean(Reader& r, const uint8_t* b, bool& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a boolean"));
  out = VS_TRY(read_bool(r));
  return {};
}
D<void> text(Reader& r, const uint8_t* b, std::string& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a string"));
  out = VS_TRY(read_string(r));
  return {};
}
D<void> opt_u64(Reader& r, const uint8_t* b, std::optional<uint64_t>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "option"));
  if (VS_TRY(next_is_nil(r))) {
    out.reset();
  } else {
    out = VS_TRY(read_unsigned(r, "u64", UINT64_MAX));
  }
  return {};
}
D<void> opt_u32(Reader& r, const uint8_t* b, std::optional<uint32_t>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "option"));
  if (VS_TRY(next_is_nil(r))) {
    out.reset();
  } else {
    out = static_cast<uint32_t>(VS_TRY(read_unsigned(r, "u32", UINT32_MAX)));
  }
  return {};
}
D<void> opt_i64(Reader& r, const uint8_t* b, std::optional<int64_t>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "option"));
  if (VS_TRY(next_is_nil(r))) {
    out.reset();
  } else {
    out = VS_TRY(read_signed(r));
  }
  return {};
}
D<void> key(Reader& r, const uint8_t* b, RangeKey& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "an array of length 24"));
  out = VS_TRY(read_range_key(r));
  return {};
}
D<void> opt_key(Reader& r, const uint8_t* b, std::optional<RangeKey>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "option"));
  if (VS_TRY(next_is_nil(r))) {
    out.reset();
  } else {
    out = VS_TRY(read_range_key(r));
  }
  return {};
}
D<void> byte_string(Reader& r, const uint8_t* b, std::vector<uint8_t>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a sequence"));
  out = VS_TRY(read_byte_string(r));
  return {};
}

template <typename E, size_t N>
D<void> enumeration(Reader& r, const uint8_t* b, const char* enum_name,
                    const std::array<const char*, N>& names, E& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), fmt::format("enum {}", enum_name)));
  out = static_cast<E>(VS_TRY(read_enum(r, names)));
  return {};
}

constexpr std::array<const char*, 3> kBuildKinds = {"Flush", "Compaction", "SecondaryIndexRefresh"};
constexpr std::array<const char*, 2> kDirections = {"Outgoing", "Incoming"};
constexpr std::array<const char*, 2> kIndexKinds = {"Equality", "Range"};
constexpr std::array<const char*, 4> kTargets = {"NodeProperty", "EdgeProperty", "NodeFieldIndex",
                                                 "EdgeFieldIndex"};
constexpr std::array<const char*, 4> kCoverage = {"Available", "Missing", "Corrupt", "Unknown"};
constexpr std::array<const char*, 4> kReasons = {"DeclaredEquality", "DeclaredRange",
                                                 "DeclaredEqualityAndRange", "GeneralTopProperty"};

D<void> target(Reader& r, const uint8_t* b, PlannerStatsDeclaredIndexTarget& out) {
  return enumeration(r, b, "PlannerStatsDeclaredIndexTarget", kTargets, out);
}
D<void> index_kind(Reader& r, const uint8_t* b, PlannerStatsDeclaredIndexKind& out) {
  return enumeration(r, b, "PlannerStatsDeclaredIndexKind", kIndexKinds, out);
}

// A list from an array (elements in order) or a bin (each byte one element).
template <typename T, typename Elem>
D<void> list(Reader& r, const uint8_t* b, std::vector<T>& out, Elem&& elem) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a sequence"));
  Token t = VS_TRY(r.next());
  out.clear();
  if (t.kind == Kind::Bin) {
    for (const uint8_t& byte : t.data) {
      T item{};
      VS_TRY(elem(item, &byte));
      out.push_back(std::move(item));
    }
    return {};
  }
  if (t.kind != Kind::Array) return fail(unexpected(t, "a sequence"));
  VS_TRY(r.enter());
  constexpr size_t kReserveCap = (size_t{1} << 20) / sizeof(T);
  out.reserve(std::min<size_t>(t.count, std::max<size_t>(kReserveCap, 1)));
  for (uint32_t i = 0; i < t.count; ++i) {
    T item{};
    VS_TRY(elem(item, nullptr));
    out.push_back(std::move(item));
  }
  r.leave();
  return {};
}

// --- the records ---

#define FIELDS(name, ...)                                        \
  constexpr const char* name##_fields[] = {__VA_ARGS__};         \
  constexpr size_t name##_count = std::size(name##_fields)

FIELDS(kTop, "format_version", "segment_id", "build_kind", "built_at_ms", "declaration_fingerprint",
       "declared_indexes", "node_count", "edge_count", "truncated", "general_property_stats_complete",
       "general_property_sampled_node_count", "general_property_sampled_raw_bytes",
       "general_property_budget_exhausted", "node_label_stats", "timestamp_stats", "property_stats",
       "equality_index_stats", "range_index_stats", "adjacency_stats", "node_id_sample",
       "compound_index_stats");
constexpr Presence kTopPresence[] = {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, F};

FIELDS(kDecl, "index_id", "target", "kind", "target_label_id", "prop_key", "field_fingerprint",
       "field_count");
constexpr Presence kDeclPresence[] = {R, F, R, R, R, F, F};

FIELDS(kLabel, "label_id", "node_count", "min_node_id", "max_node_id", "min_updated_at_ms",
       "max_updated_at_ms");
constexpr Presence kLabelPresence[] = {R, R, O, O, O, O};

FIELDS(kTs, "label_id", "count", "min_ms", "max_ms", "buckets");
FIELDS(kTsBucket, "upper_ms", "count");
FIELDS(kProp, "label_id", "prop_key", "tracked_reason", "present_count", "null_count",
       "value_kind_counts", "exact_distinct_count", "distinct_lower_bound", "top_values",
       "numeric_summaries");
constexpr Presence kPropPresence[] = {R, R, R, R, R, R, O, O, R, R};
FIELDS(kKinds, "null_count", "bool_count", "int_count", "uint_count", "float_count", "string_count",
       "bytes_count", "array_count", "map_count");
FIELDS(kFreq, "value_hash", "count");
FIELDS(kSummary, "count", "min_key", "max_key", "buckets");
constexpr Presence kSummaryPresence[] = {R, O, O, R};
FIELDS(kRangeBucket, "upper_key", "count");
FIELDS(kEq, "index_id", "target_label_id", "prop_key", "total_postings", "value_group_count",
       "max_group_postings", "top_value_hashes", "sidecar_present_at_build");
FIELDS(kRange, "index_id", "target_label_id", "prop_key", "total_entries", "min_key", "max_key",
       "buckets", "sidecar_present_at_build");
constexpr Presence kRangePresence[] = {R, R, R, R, O, O, R, R};
FIELDS(kAdj, "direction", "edge_label_id", "source_node_count", "total_edges", "min_fanout",
       "max_fanout", "p50_fanout", "p90_fanout", "p99_fanout", "top_hubs");
constexpr Presence kAdjPresence[] = {R, O, R, R, R, R, R, R, R, R};
FIELDS(kHub, "node_id", "count");
FIELDS(kCompound, "index_id", "target", "target_label_id", "kind", "field_fingerprint", "field_count",
       "total_postings", "distinct_full_keys", "prefix_stats", "range_stats", "coverage");
FIELDS(kPrefix, "prefix_len", "distinct_prefixes", "max_postings_per_prefix",
       "exact_prefix_postings");
FIELDS(kExact, "encoded_prefix", "postings");
FIELDS(kCRange, "equality_prefix_len", "range_field_ordinal", "total_numeric_entries", "min_key",
       "max_key", "buckets");
constexpr Presence kCRangePresence[] = {R, R, R, O, O, R};

constexpr Presence kAllRequired[] = {R, R, R, R, R, R, R, R, R, R, R};

template <size_t N>
RecordDesc desc(const char* name, const char* const (&fields)[N], const Presence* presence = kAllRequired) {
  return RecordDesc{name, std::span<const char* const>(fields, N), std::span<const Presence>(presence, N)};
}

D<void> decode_range_buckets(Reader& r, const uint8_t* b, std::vector<RangeBucket>& out) {
  return list(r, b, out, [&](RangeBucket& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("RangeBucket", kRangeBucket_fields), [&](size_t i, const uint8_t* fb) {
      return i == 0 ? key(r, fb, x.upper_key) : u64(r, fb, x.count);
    });
  });
}

D<void> decode_frequencies(Reader& r, const uint8_t* b, std::vector<ValueFrequency>& out) {
  return list(r, b, out, [&](ValueFrequency& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("ValueFrequency", kFreq_fields), [&](size_t i, const uint8_t* fb) {
      return i == 0 ? u64(r, fb, x.value_hash) : u64(r, fb, x.count);
    });
  });
}

D<void> decode_declared(Reader& r, const uint8_t* b, std::vector<DeclaredIndexStatsFingerprint>& out) {
  return list(r, b, out, [&](DeclaredIndexStatsFingerprint& x, const uint8_t* eb) {
    return decode_record(
        r, eb, desc("DeclaredIndexStatsFingerprint", kDecl_fields, kDeclPresence),
        [&](size_t i, const uint8_t* fb) -> D<void> {
          switch (i) {
            case 0: return u64(r, fb, x.index_id);
            case 1: return target(r, fb, x.target);
            case 2: return index_kind(r, fb, x.kind);
            case 3: return u32(r, fb, x.target_label_id);
            case 4: return text(r, fb, x.prop_key);
            case 5: return u64(r, fb, x.field_fingerprint);
            default: return u16(r, fb, x.field_count);
          }
        },
        [&](size_t i) {
          if (i == 1) x.target = PlannerStatsDeclaredIndexTarget::NodeProperty;
          if (i == 5) x.field_fingerprint = 0;
          if (i == 6) x.field_count = 0;
        });
  });
}

D<void> decode_labels(Reader& r, const uint8_t* b, std::vector<NodeLabelPlannerStats>& out) {
  return list(r, b, out, [&](NodeLabelPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("NodeLabelPlannerStats", kLabel_fields, kLabelPresence),
                         [&](size_t i, const uint8_t* fb) -> D<void> {
                           switch (i) {
                             case 0: return u32(r, fb, x.label_id);
                             case 1: return u64(r, fb, x.node_count);
                             case 2: return opt_u64(r, fb, x.min_node_id);
                             case 3: return opt_u64(r, fb, x.max_node_id);
                             case 4: return opt_i64(r, fb, x.min_updated_at_ms);
                             default: return opt_i64(r, fb, x.max_updated_at_ms);
                           }
                         });
  });
}

D<void> decode_timestamps(Reader& r, const uint8_t* b, std::vector<TimestampPlannerStats>& out) {
  return list(r, b, out, [&](TimestampPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("TimestampPlannerStats", kTs_fields), [&](size_t i, const uint8_t* fb) -> D<void> {
      switch (i) {
        case 0: return u32(r, fb, x.label_id);
        case 1: return u64(r, fb, x.count);
        case 2: return i64(r, fb, x.min_ms);
        case 3: return i64(r, fb, x.max_ms);
        default:
          return list(r, fb, x.buckets, [&](TimestampBucket& y, const uint8_t* yb) {
            return decode_record(r, yb, desc("TimestampBucket", kTsBucket_fields),
                                 [&](size_t j, const uint8_t* jb) {
                                   return j == 0 ? i64(r, jb, y.upper_ms) : u64(r, jb, y.count);
                                 });
          });
      }
    });
  });
}

D<void> decode_kind_counts(Reader& r, const uint8_t* b, ValueKindCounts& x) {
  return decode_record(r, b, desc("ValueKindCounts", kKinds_fields), [&](size_t i, const uint8_t* fb) {
    uint64_t* slots[] = {&x.null_count,   &x.bool_count,  &x.int_count,
                         &x.uint_count,   &x.float_count, &x.string_count,
                         &x.bytes_count,  &x.array_count, &x.map_count};
    return u64(r, fb, *slots[i]);
  });
}

D<void> decode_properties(Reader& r, const uint8_t* b, std::vector<PropertyPlannerStats>& out) {
  return list(r, b, out, [&](PropertyPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("PropertyPlannerStats", kProp_fields, kPropPresence),
                         [&](size_t i, const uint8_t* fb) -> D<void> {
      switch (i) {
        case 0: return u32(r, fb, x.label_id);
        case 1: return text(r, fb, x.prop_key);
        case 2:
          return enumeration(r, fb, "PropertyStatsTrackedReason", kReasons, x.tracked_reason);
        case 3: return u64(r, fb, x.present_count);
        case 4: return u64(r, fb, x.null_count);
        case 5: return decode_kind_counts(r, fb, x.value_kind_counts);
        case 6: return opt_u64(r, fb, x.exact_distinct_count);
        case 7: return opt_u64(r, fb, x.distinct_lower_bound);
        case 8: return decode_frequencies(r, fb, x.top_values);
        default:
          return list(r, fb, x.numeric_summaries, [&](RangeValueSummary& s, const uint8_t* sb) {
            return decode_record(r, sb, desc("RangeValueSummary", kSummary_fields, kSummaryPresence),
                                 [&](size_t j, const uint8_t* jb) -> D<void> {
                                   switch (j) {
                                     case 0: return u64(r, jb, s.count);
                                     case 1: return opt_key(r, jb, s.min_key);
                                     case 2: return opt_key(r, jb, s.max_key);
                                     default: return decode_range_buckets(r, jb, s.buckets);
                                   }
                                 });
          });
      }
    });
  });
}

D<void> decode_equality(Reader& r, const uint8_t* b, std::vector<EqualityIndexPlannerStats>& out) {
  return list(r, b, out, [&](EqualityIndexPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("EqualityIndexPlannerStats", kEq_fields), [&](size_t i, const uint8_t* fb) -> D<void> {
      switch (i) {
        case 0: return u64(r, fb, x.index_id);
        case 1: return u32(r, fb, x.target_label_id);
        case 2: return text(r, fb, x.prop_key);
        case 3: return u64(r, fb, x.total_postings);
        case 4: return u64(r, fb, x.value_group_count);
        case 5: return u64(r, fb, x.max_group_postings);
        case 6: return decode_frequencies(r, fb, x.top_value_hashes);
        default: return boolean(r, fb, x.sidecar_present_at_build);
      }
    });
  });
}

D<void> decode_range(Reader& r, const uint8_t* b, std::vector<RangeIndexPlannerStats>& out) {
  return list(r, b, out, [&](RangeIndexPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("RangeIndexPlannerStats", kRange_fields, kRangePresence),
                         [&](size_t i, const uint8_t* fb) -> D<void> {
      switch (i) {
        case 0: return u64(r, fb, x.index_id);
        case 1: return u32(r, fb, x.target_label_id);
        case 2: return text(r, fb, x.prop_key);
        case 3: return u64(r, fb, x.total_entries);
        case 4: return opt_key(r, fb, x.min_key);
        case 5: return opt_key(r, fb, x.max_key);
        case 6: return decode_range_buckets(r, fb, x.buckets);
        default: return boolean(r, fb, x.sidecar_present_at_build);
      }
    });
  });
}

D<void> decode_adjacency(Reader& r, const uint8_t* b, std::vector<AdjacencyPlannerStats>& out) {
  return list(r, b, out, [&](AdjacencyPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("AdjacencyPlannerStats", kAdj_fields, kAdjPresence),
                         [&](size_t i, const uint8_t* fb) -> D<void> {
      switch (i) {
        case 0: return enumeration(r, fb, "PlannerStatsDirection", kDirections, x.direction);
        case 1: return opt_u32(r, fb, x.edge_label_id);
        case 2: return u64(r, fb, x.source_node_count);
        case 3: return u64(r, fb, x.total_edges);
        case 4: return u32(r, fb, x.min_fanout);
        case 5: return u32(r, fb, x.max_fanout);
        case 6: return u32(r, fb, x.p50_fanout);
        case 7: return u32(r, fb, x.p90_fanout);
        case 8: return u32(r, fb, x.p99_fanout);
        default:
          return list(r, fb, x.top_hubs, [&](NodeFanoutFrequency& h, const uint8_t* hb) {
            return decode_record(r, hb, desc("NodeFanoutFrequency", kHub_fields),
                                 [&](size_t j, const uint8_t* jb) {
                                   return j == 0 ? u64(r, jb, h.node_id) : u32(r, jb, h.count);
                                 });
          });
      }
    });
  });
}

D<void> decode_compound(Reader& r, const uint8_t* b, std::vector<CompoundIndexPlannerStats>& out) {
  return list(r, b, out, [&](CompoundIndexPlannerStats& x, const uint8_t* eb) {
    return decode_record(r, eb, desc("CompoundIndexPlannerStats", kCompound_fields),
                         [&](size_t i, const uint8_t* fb) -> D<void> {
      switch (i) {
        case 0: return u64(r, fb, x.index_id);
        case 1: return target(r, fb, x.target);
        case 2: return u32(r, fb, x.target_label_id);
        case 3: return index_kind(r, fb, x.kind);
        case 4: return u64(r, fb, x.field_fingerprint);
        case 5: return u16(r, fb, x.field_count);
        case 6: return u64(r, fb, x.total_postings);
        case 7: return u64(r, fb, x.distinct_full_keys);
        case 8:
          return list(r, fb, x.prefix_stats, [&](CompoundPrefixStats& p, const uint8_t* pb) {
            return decode_record(r, pb, desc("CompoundPrefixStats", kPrefix_fields),
                                 [&](size_t j, const uint8_t* jb) -> D<void> {
              switch (j) {
                case 0: return u16(r, jb, p.prefix_len);
                case 1: return u64(r, jb, p.distinct_prefixes);
                case 2: return u64(r, jb, p.max_postings_per_prefix);
                default:
                  return list(r, jb, p.exact_prefix_postings,
                              [&](CompoundExactPrefixStat& e, const uint8_t* xb) {
                                return decode_record(r, xb, desc("CompoundExactPrefixStat", kExact_fields),
                                                     [&](size_t k, const uint8_t* kb) {
                                                       return k == 0 ? byte_string(r, kb, e.encoded_prefix)
                                                                     : u64(r, kb, e.postings);
                                                     });
                              });
              }
            });
          });
        case 9:
          return list(r, fb, x.range_stats, [&](CompoundRangeStats& c, const uint8_t* cb) {
            return decode_record(r, cb, desc("CompoundRangeStats", kCRange_fields, kCRangePresence),
                                 [&](size_t j, const uint8_t* jb) -> D<void> {
              switch (j) {
                case 0: return u16(r, jb, c.equality_prefix_len);
                case 1: return u16(r, jb, c.range_field_ordinal);
                case 2: return u64(r, jb, c.total_numeric_entries);
                case 3: return opt_key(r, jb, c.min_key);
                case 4: return opt_key(r, jb, c.max_key);
                default: return decode_range_buckets(r, jb, c.buckets);
              }
            });
          });
        default: return enumeration(r, fb, "DeclaredIndexRuntimeCoverageState", kCoverage, x.coverage);
      }
    });
  });
}

D<void> decode_top(Reader& r, SegmentPlannerStatsV1& x) {
  return decode_record(
      r, nullptr, desc("SegmentPlannerStatsV1", kTop_fields, kTopPresence),
      [&](size_t i, const uint8_t* fb) -> D<void> {
        switch (i) {
          case 0: return u32(r, fb, x.format_version);
          case 1: return u64(r, fb, x.segment_id);
          case 2: return enumeration(r, fb, "PlannerStatsBuildKind", kBuildKinds, x.build_kind);
          case 3: return i64(r, fb, x.built_at_ms);
          case 4: return u64(r, fb, x.declaration_fingerprint);
          case 5: return decode_declared(r, fb, x.declared_indexes);
          case 6: return u64(r, fb, x.node_count);
          case 7: return u64(r, fb, x.edge_count);
          case 8: return boolean(r, fb, x.truncated);
          case 9: return boolean(r, fb, x.general_property_stats_complete);
          case 10: return u64(r, fb, x.general_property_sampled_node_count);
          case 11: return u64(r, fb, x.general_property_sampled_raw_bytes);
          case 12: return boolean(r, fb, x.general_property_budget_exhausted);
          case 13: return decode_labels(r, fb, x.node_label_stats);
          case 14: return decode_timestamps(r, fb, x.timestamp_stats);
          case 15: return decode_properties(r, fb, x.property_stats);
          case 16: return decode_equality(r, fb, x.equality_index_stats);
          case 17: return decode_range(r, fb, x.range_index_stats);
          case 18: return decode_adjacency(r, fb, x.adjacency_stats);
          case 19:
            return list(r, fb, x.node_id_sample, [&](NodeId& id, const uint8_t* ib) {
              return u64(r, ib, id);
            });
          default: return decode_compound(r, fb, x.compound_index_stats);
        }
      },
      [&](size_t) { x.compound_index_stats.clear(); });
}

uint64_t le(std::span<const uint8_t> b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

}  // namespace

D<SegmentPlannerStatsV1> decode_planner_stats_payload(std::span<const uint8_t> payload) {
  Reader r(payload);
  SegmentPlannerStatsV1 record;
  VS_TRY(decode_top(r, record));
  return record;
}

}  // namespace stats_decode

PlannerStatsLoad decode_planner_stats_file(std::span<const uint8_t> bytes,
                                           const PlannerStatsSegmentFacts& facts) {
  using stats_decode::le;
  const size_t n = bytes.size();
  auto corrupt = [](std::string m) { return PlannerStatsLoad(PlannerStatsCorrupt{std::move(m)}); };
  if (n == 0) return PlannerStatsMissing{};
  if (n > kPlannerStatsHardCap) {
    return corrupt(fmt::format("planner stats sidecar exceeds hard cap: {} bytes", n));
  }
  if (n < kPlannerStatsEnvelopeSize) return corrupt("planner stats sidecar is shorter than envelope");
  if (std::memcmp(bytes.data(), "VLPST01\0", 8) != 0) return corrupt("planner stats sidecar has bad magic");
  const uint64_t version = le(bytes, 8, 4);
  if (version != kPlannerStatsEnvelopeVersion) {
    return corrupt(fmt::format("unsupported planner stats version {}", version));
  }
  const uint64_t stored_len = le(bytes, 12, 8);
  const uint64_t actual = n - kPlannerStatsEnvelopeSize;
  if (stored_len != actual) {
    return corrupt(fmt::format("planner stats payload length mismatch: header={}, actual={}",
                               stored_len, actual));
  }
  if (le(bytes, 24, 4) != 0) return corrupt("planner stats sidecar reserved field is nonzero");
  const auto payload = bytes.subspan(kPlannerStatsEnvelopeSize);
  if (crc32_ieee(payload) != le(bytes, 20, 4)) return corrupt("planner stats payload crc mismatch");
  auto record = stats_decode::decode_planner_stats_payload(payload);
  if (!record) return corrupt(std::move(record).error());
  if (auto bad = check_planner_stats_against_segment(*record, facts)) return corrupt(std::move(*bad));
  return PlannerStatsLoaded{std::move(*record)};
}

}  // namespace velstrand
