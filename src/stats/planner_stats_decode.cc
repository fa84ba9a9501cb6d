// Decoding of planner_stats.dat: the envelope checks, then the payload as
// one SegmentPlannerStatsV1 under the reader's record rules, then the
// validation against the segment. Each record is read by its stored field
// list (planner_stats_fields.h): array order, map names and indexes, and
// which fields may be left out.
#include <algorithm>
#include <bitset>
#include <cstring>

#include <fmt/format.h>

#include "core/stored_record_writer.h"
#include "stats/planner_stats_fields.h"
#include "stats/planner_stats_file.h"
#include "stats/planner_stats_reader.h"
#include "stats/planner_stats_validate.h"
#include "util/hash.h"

namespace velstrand {
namespace stats_decode {
namespace {

// Required must be stored in every form. Optional may be missing from a map but must still hold
// its place in an array or bin. Default may be missing from any form.
enum class Presence : uint8_t { Required, Optional, Default };
constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence F = Presence::Default;

// fields and presence run in parallel: index i is the field's place in an array or bin and its
// integer key in a map.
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
  // A single byte cannot stand for a record, so a non-empty bin given for a list of records fails
  // at its first byte.
  if (byte) return fail(invalid_type_text(byte_text(*byte), type_text));
  const size_t n_fields = d.fields.size();
  auto short_text = [&] { return fmt::format("struct {} with {} elements", d.name, n_fields); };
  Token t = VS_TRY(r.next());
  switch (t.kind) {
    case Kind::Array: {
      // An error returns without the matching leave; that is enough because it also ends the whole
      // decode, and with it the Reader.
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
      // Surplus elements are reported only after the known fields decode, so an error inside a
      // field wins over the length error. Three elements for a two-field record read both fields
      // and then fail.
      if (t.count > n_fields) return fail(incorrect_length(n_fields));
      r.leave();
      return {};
    }
    case Kind::Bin: {
      // Each byte is one field, so only fields that accept a small integer can be read here: bytes
      // 5 and 2 fill a record of two integers with 5 and 2.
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
      // Indexing past the bitset's size is undefined, so a record may have at most 32 fields.
      // SegmentPlannerStatsV1, the longest stored list, has 21.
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
          // An integer key beyond the last field leaves index empty and is treated like an unknown
          // name.
          if (key.bits < n_fields) index = key.bits;
        } else {
          return fail(invalid_type_text(VS_TRY(describe(key)), "field identifier"));
        }
        if (!index) {
          // The value of an unknown key must still be consumed, or it would be taken for the next
          // key.
          VS_TRY(r.skip());
          continue;
        }
        // A name and an index that mean the same field count as duplicates: in TimestampBucket,
        // "count" followed by key 1 fails before the second value is read.
        if (seen[*index]) return fail(fmt::format("duplicate field `{}`", d.fields[*index]));
        seen[*index] = true;
        VS_TRY(field(*index, nullptr));
      }
      for (size_t i = 0; i < n_fields; ++i) {
        // An absent optional field is not assigned and keeps what the caller's record held, which
        // is why records are default-constructed before they are read.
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

// --- field kinds, each readable from the reader or (in a bin record) a byte ---

D<uint64_t> u_of(Reader& r, const uint8_t* byte, const char* kind, uint64_t max) {
  // The byte needs no check against max, since 255 fits even the smallest limit passed in,
  // UINT16_MAX.
  if (byte) return uint64_t{*byte};
  return read_unsigned(r, kind, max);
}
// Lists, options and records read their elements and fields with these.
template <StoredEnumType E>
D<void> read_field(Reader& r, const uint8_t* b, E& out);
template <typename T>
D<void> read_field(Reader& r, const uint8_t* b, std::optional<T>& out);
template <typename T>
D<void> read_field(Reader& r, const uint8_t* b, std::vector<T>& out);
template <StoredRecordType T>
D<void> read_field(Reader& r, const uint8_t* b, T& x);

D<void> read_field(Reader& r, const uint8_t* b, uint64_t& out) {
  out = VS_TRY(u_of(r, b, "u64", UINT64_MAX));
  return {};
}
D<void> read_field(Reader& r, const uint8_t* b, uint32_t& out) {
  out = static_cast<uint32_t>(VS_TRY(u_of(r, b, "u32", UINT32_MAX)));
  return {};
}
D<void> read_field(Reader& r, const uint8_t* b, uint16_t& out) {
  out = static_cast<uint16_t>(VS_TRY(u_of(r, b, "u16", UINT16_MAX)));
  return {};
}
D<void> read_field(Reader& r, const uint8_t* b, int64_t& out) {
  // The byte is zero-extended, so 0xFF reads as 255 and not as -1.
  out = b ? int64_t{*b} : VS_TRY(read_signed(r));
  return {};
}
D<void> read_field(Reader& r, const uint8_t* b, bool& out) {
  // Even the bytes 0 and 1 are refused, so a record with a bool field cannot be read from a bin
  // that reaches that field.
  if (b) return fail(invalid_type_text(byte_text(*b), "a boolean"));
  out = VS_TRY(read_bool(r));
  return {};
}
D<void> read_field(Reader& r, const uint8_t* b, std::string& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a string"));
  out = VS_TRY(read_string(r));
  return {};
}
D<void> read_field(Reader& r, const uint8_t* b, RangeKey& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "an array of length 24"));
  out = VS_TRY(read_range_key(r));
  return {};
}
// Overload resolution prefers this non-template over the list template below, so byte vectors are
// read whole. The template could not read them, as no read_field takes a single uint8_t.
D<void> read_field(Reader& r, const uint8_t* b, std::vector<uint8_t>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a sequence"));
  out = VS_TRY(read_byte_string(r));
  return {};
}

template <StoredEnumType E>
D<void> read_field(Reader& r, const uint8_t* b, E& out) {
  // The argument only selects the overload; its value is not used.
  const stats_fields::StoredEnum stored = stored_enum(out);
  if (b) return fail(invalid_type_text(byte_text(*b), fmt::format("enum {}", stored.name)));
  // The result is cast directly to E, so a name's position in variants must equal the value of its
  // enumerator.
  out = static_cast<E>(VS_TRY(read_enum(r, stored.variants)));
  return {};
}

// Nil for absent; a present value never comes from a bin's byte.
template <typename T>
D<void> read_field(Reader& r, const uint8_t* b, std::optional<T>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "option"));
  if (VS_TRY(next_is_nil(r))) {
    out.reset();
    return {};
  }
  // The value is decoded into a temporary, so out is assigned only once decoding has succeeded.
  T value{};
  VS_TRY(read_field(r, nullptr, value));
  out = value;
  return {};
}

// A list from an array (elements in order) or a bin (each byte one element).
template <typename T>
D<void> read_field(Reader& r, const uint8_t* b, std::vector<T>& out) {
  if (b) return fail(invalid_type_text(byte_text(*b), "a sequence"));
  Token t = VS_TRY(r.next());
  out.clear();
  if (t.kind == Kind::Bin) {
    // A bin of the bytes 3 and 9 gives an integer list of 3 and 9. An empty bin gives an empty
    // list for every element type.
    for (const uint8_t& byte : t.data) {
      T item{};
      VS_TRY(read_field(r, &byte, item));
      out.push_back(std::move(item));
    }
    return {};
  }
  if (t.kind != Kind::Array) return fail(unexpected(t, "a sequence"));
  VS_TRY(r.enter());
  // The count comes from the input before any element has been read, so the reservation is held to
  // about 1 MiB; for 8-byte elements that is 131072. Longer lists grow through push_back.
  constexpr size_t kReserveCap = (size_t{1} << 20) / sizeof(T);
  out.reserve(std::min<size_t>(t.count, std::max<size_t>(kReserveCap, 1)));
  for (uint32_t i = 0; i < t.count; ++i) {
    T item{};
    VS_TRY(read_field(r, nullptr, item));
    out.push_back(std::move(item));
  }
  r.leave();
  return {};
}

// --- the records, by their stored field lists ---

template <typename M>
constexpr bool kIsOptional = false;
template <typename M>
constexpr bool kIsOptional<std::optional<M>> = true;

// The defaulted mark is tested first, so a defaulted field of optional type counts as Default.
template <typename Rec, typename M>
constexpr Presence presence_of(const StoredField<Rec, M>& f) {
  if (f.defaulted) return F;
  return kIsOptional<M> ? O : R;
}

template <StoredRecordType T>
D<void> read_field(Reader& r, const uint8_t* b, T& x) {
  // The null pointer only selects the stored_fields overload and is never dereferenced. The three
  // static tables are built at compile time for each T, and desc's spans point into them.
  static constexpr auto stored = stored_fields(static_cast<const T*>(nullptr));
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<const char*, sizeof...(f)>{f.name...}; }, stored.fields);
  static constexpr auto presence = std::apply(
      [](const auto&... f) { return std::array<Presence, sizeof...(f)>{presence_of(f)...}; }, stored.fields);
  const RecordDesc desc{stored.name, names, presence};
  return decode_record(
      r, b, desc,
      [&](size_t i, const uint8_t* fb) {
        // with_stored_field turns the runtime index into a typed member, whose type then selects
        // the read_field overload. Nested records and lists recurse through this call.
        return with_stored_field(stored.fields, i,
                                 [&](const auto& f) { return read_field(r, fb, x.*f.member); });
      },
      [&](size_t i) {
        // The default is the member's value in a fresh T, so an initializer in the struct is
        // honoured.
        with_stored_field(stored.fields, i, [&](const auto& f) { x.*f.member = T{}.*f.member; });
      });
}

// Reads width bytes, at most 8, least significant first: 01 02 gives 1 + 2 * 256 = 513. There is
// no bounds check, so the caller must ensure that at + width lies within b.
uint64_t le(std::span<const uint8_t> b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

}  // namespace

D<SegmentPlannerStatsV1> decode_planner_stats_payload(std::span<const uint8_t> payload) {
  Reader r(payload);
  SegmentPlannerStatsV1 record;
  VS_TRY(read_field(r, nullptr, record));
  return record;
}

}  // namespace stats_decode

PlannerStatsLoad decode_planner_stats_file(std::span<const uint8_t> bytes,
                                           const PlannerStatsSegmentFacts& facts) {
  using stats_decode::le;
  const size_t n = bytes.size();
  auto corrupt = [](std::string m) { return PlannerStatsLoad(PlannerStatsCorrupt{std::move(m)}); };
  // An empty input counts as a missing sidecar, not a corrupt one.
  if (n == 0) return PlannerStatsMissing{};
  if (n > kPlannerStatsHardCap) {
    return corrupt(fmt::format("planner stats sidecar exceeds hard cap: {} bytes", n));
  }
  // The fixed-offset reads below reach up to byte 27 and rely on this check, so the envelope size
  // must not be below 28.
  if (n < kPlannerStatsEnvelopeSize) return corrupt("planner stats sidecar is shorter than envelope");
  if (std::memcmp(bytes.data(), "VLPST01\0", 8) != 0) return corrupt("planner stats sidecar has bad magic");
  const uint64_t version = le(bytes, 8, 4);
  if (version != kPlannerStatsEnvelopeVersion) {
    return corrupt(fmt::format("unsupported planner stats version {}", version));
  }
  const uint64_t stored_len = le(bytes, 12, 8);
  const uint64_t actual = n - kPlannerStatsEnvelopeSize;
  // The match must be exact, so both a cut-off payload and trailing bytes are refused.
  if (stored_len != actual) {
    return corrupt(fmt::format("planner stats payload length mismatch: header={}, actual={}",
                               stored_len, actual));
  }
  if (le(bytes, 24, 4) != 0) return corrupt("planner stats sidecar reserved field is nonzero");
  const auto payload = bytes.subspan(kPlannerStatsEnvelopeSize);
  // The checksum covers the payload alone; the header fields are guarded by their own comparisons.
  // It is compared before decoding, so damaged bytes are reported as a crc mismatch and not as a
  // decoding error.
  if (crc32_ieee(payload) != le(bytes, 20, 4)) return corrupt("planner stats payload crc mismatch");
  auto record = stats_decode::decode_planner_stats_payload(payload);
  if (!record) return corrupt(std::move(record).error());
  // A record that decodes may still disagree with the segment's facts; the text returned here then
  // becomes the corruption message.
  if (auto bad = check_planner_stats_against_segment(*record, facts)) return corrupt(std::move(*bad));
  return PlannerStatsLoaded{std::move(*record)};
}

}  // namespace velstrand
