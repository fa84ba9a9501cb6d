// Whether the source that proposed a candidate holds the candidate's newest
// version, so that what the source's index says about that version needs no
// second read.
#include "engine/access/newest_holder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "core/value_keys.h"

#include "engine/access/source_list.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"

namespace velstrand {

// Every candidate proposed by a segment starts out settled and loses its flag when a newer source
// turns out to hold the id. `probe` carries the ids still undecided: each memtable and each newer
// segment takes out those it can answer, so later sources see a shrinking batch.
Result<std::vector<uint8_t>> settled_by_proposing_segment(const SourceList& sources,
                                                          std::span<const NodeId> ids,
                                                          std::span<const uint32_t> segment) {
  std::vector<uint8_t> settled(ids.size(), 0);
  if (segment.size() != ids.size()) {
    return Err(EngineError::invalid_operation("candidate sources do not match the candidates"));
  }
  std::vector<BatchRequest> probe;
  uint32_t oldest = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (segment[i] == kNotFromSegment) continue;
    settled[i] = 1;
    // The request carries the index into `ids`, not the index into `probe`, so an answer still
    // lands on the right flag after other candidates have dropped out of the batch.
    probe.push_back(BatchRequest{i, ids[i]});
    // The largest proposer position bounds the segment walk below: with proposers 0, 2 and 1,
    // segments 0 and 1 are read, because segment 2 is newer than none of them.
    oldest = std::max(oldest, segment[i]);
  }
  if (probe.empty()) return settled;

  // Memtables: what a memtable resolves (a version or a tombstone at the
  // snapshot) it holds; the ids it knows nothing about stay to probe.
  std::vector<NodeMetaSlot> slots;
  auto ask = [&](const Memtable& m) {
    if (probe.empty() || memtable_is_empty(m)) return;
    // One slot per id rather than per request, because request positions run up to ids.size() - 1.
    // The slot contents are not read here; what counts is which requests come back unanswered.
    if (slots.empty()) slots.resize(ids.size());
    std::vector<BatchRequest> unknown = memtable_node_metadata_batch(m, probe, sources.snapshot_seq, slots);
    size_t j = 0;
    // Both lists are walked in step, which relies on the leftovers keeping the order of `probe`.
    // With positions 0, 3 and 5 probed and 3 left over, 0 and 5 lose their flag and 3 goes on to
    // the next source.
    for (const BatchRequest& r : probe) {
      if (j < unknown.size() && unknown[j].position == r.position) {
        ++j;
      } else {
        settled[r.position] = 0;
      }
    }
    probe = std::move(unknown);
  };
  ask(*sources.active_memtable);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) ask(*f.memtable);

  // Segments newer than each candidate's own: a tombstone or a metadata row
  // of the id shadows the proposer's copy.
  const auto segments = segment_readers(sources);
  for (uint32_t s = 0; s < oldest && s < segments.size() && !probe.empty(); ++s) {
    const LoadedSegment* seg = loaded_segment_of(*segments[s]);
    if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
    const PayloadBytes meta = VS_TRY(seg->bytes(ComponentKindCode::NodeMetadata));
    auto layout = VS_TRY(parse_node_metadata_layout(meta));
    const bool rows = layout && layout->row_count > 0;
    uint64_t first = 0, last = 0;
    // Without metadata rows this segment can shadow an id through its tombstones alone, and
    // `first` and `last` stay unused.
    if (rows) {
      first = VS_TRY(node_metadata_id_at(meta, *layout, 0));
      last = VS_TRY(node_metadata_id_at(meta, *layout, layout->row_count - 1));
    }
    std::vector<BatchRequest> still;
    still.reserve(probe.size());
    for (const BatchRequest& r : probe) {
      if (segment[r.position] <= s) continue;  // this segment is not newer: settled already
      bool held = seg->node_tombstones().contains(r.id);
      if (!held && rows && r.id >= first && r.id <= last) {
        held = VS_TRY(find_node_metadata_row(meta, *layout, r.id)).has_value();
      }
      if (held) {
        settled[r.position] = 0;
      } else {
        still.push_back(r);
      }
    }
    probe = std::move(still);
  }
  return settled;
}

namespace {

// For each id of `ids` (ascending) outside `skip`: the position among the
// segments of the first segment list (older lists in read order, `frozen`
// memtable lists first) that proposed it, or kNotFromSegment.
std::vector<uint32_t> proposing_segments(std::span<const NodeId> ids, const IdSet& skip,
                                         std::span<const std::span<const uint64_t>> older, size_t frozen) {
  std::vector<uint32_t> out(ids.size(), kNotFromSegment);
  std::vector<uint8_t> taken(ids.size(), 0);
  // An id in `skip` counts as taken from the start, so no list can claim it and it keeps
  // kNotFromSegment.
  for (size_t i = 0; i < ids.size(); ++i) taken[i] = skip.contains(ids[i]);
  for (size_t j = 0; j < older.size() && !ids.empty(); ++j) {
    std::span<const uint64_t> list = older[j];
    // Both sides ascend, so each list is passed over once. With ids 50 and 60 and the list 10, 50,
    // 70, the walk starts at 50, claims it, moves on to 70 and leaves 60 open for the lists after
    // this one.
    auto at = std::lower_bound(list.begin(), list.end(), ids.front());
    for (size_t i = 0; i < ids.size() && at != list.end(); ++i) {
      while (at != list.end() && *at < ids[i]) ++at;
      if (at == list.end() || *at != ids[i] || taken[i]) continue;
      // A frozen memtable's hit takes the id without naming a segment, so an older segment that
      // lists it too cannot claim it. With two frozen lists in front, list 3 is segment 1.
      taken[i] = 1;
      if (j >= frozen) out[i] = static_cast<uint32_t>(j - frozen);
    }
  }
  return out;
}

}  // namespace

// Works out each id's proposer, keeps the ids whose proposer is settled, and compares stored
// values one segment at a time so that each segment gets one batch. An id that enters no batch
// keeps the initial verdict 2.
Result<std::vector<uint8_t>> equality_by_proposing_segment(const SourceList& sources, std::span<const NodeId> ids,
                                                           const IdSet& skip,
                                                           std::span<const std::span<const uint64_t>> older,
                                                           size_t frozen, std::string_view key,
                                                           const PropValue& value, std::span<const Bytes> forms) {
  std::vector<uint8_t> verdict(ids.size(), 2);
  if (ids.empty()) return verdict;
  const std::vector<uint32_t> proposer = proposing_segments(ids, skip, older, frozen);
  const std::vector<uint8_t> settled = VS_TRY(settled_by_proposing_segment(sources, ids, proposer));
  const size_t segment_count = segment_readers(sources).size();
  std::vector<NodeId> in_segment;
  std::vector<size_t> in_segment_at;
  for (size_t s = 0; s < segment_count; ++s) {
    in_segment.clear();
    in_segment_at.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
      // An unsettled proposer may hold an outdated value, so its record is not consulted. Going
      // through `ids` in order keeps each batch ascending.
      if (settled[i] && proposer[i] == s) {
        in_segment.push_back(ids[i]);
        in_segment_at.push_back(i);
      }
    }
    if (in_segment.empty()) continue;
    std::vector<uint8_t> equal = VS_TRY(segment_property_equals(sources, s, in_segment, key, value, forms));
    // The answers run parallel to `in_segment`; `in_segment_at` carries each one back to its id's
    // place in the full list.
    for (size_t i = 0; i < equal.size(); ++i) verdict[in_segment_at[i]] = equal[i];
  }
  return verdict;
}

std::vector<Bytes> equal_value_forms(const PropValue& value) {
  std::vector<PropValue> spellings{value};
  constexpr double kTwo63 = 9223372036854775808.0;
  switch (value.tag()) {
    case PropTag::Int: {
      const int64_t i = value.as_int();
      if (i >= 0) spellings.push_back(PropValue::uint64(static_cast<uint64_t>(i)));
      // A large integer may have no exact double: 9007199254740993 becomes 9007199254740992.0, and
      // the equality filter below is what keeps that neighbour out of the forms.
      spellings.push_back(PropValue::float64(static_cast<double>(i)));
      if (i == 0) spellings.push_back(PropValue::float64(-0.0));
      break;
    }
    case PropTag::UInt: {
      const uint64_t u = value.as_uint();
      if (u <= static_cast<uint64_t>(INT64_MAX)) spellings.push_back(PropValue::int64(static_cast<int64_t>(u)));
      spellings.push_back(PropValue::float64(static_cast<double>(u)));
      if (u == 0) spellings.push_back(PropValue::float64(-0.0));
      break;
    }
    case PropTag::Float: {
      const double d = value.as_float();
      if (d == 0.0) spellings.push_back(PropValue::float64(-d));
      // The bounds are tested before the cast because converting a double outside the target's
      // range is undefined. 3.0 gets both integer spellings, 2^63 gets the unsigned one alone, 2.5
      // gets neither; infinities fail the bounds and NaN fails the comparison with its own
      // truncation.
      if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
        spellings.push_back(PropValue::int64(static_cast<int64_t>(d)));
      }
      if (d == std::trunc(d) && d >= 0.0 && d < 2.0 * kTwo63) {
        spellings.push_back(PropValue::uint64(static_cast<uint64_t>(d)));
      }
      break;
    }
    default: break;
  }
  // Only spellings that really are equal (a conversion above may round).
  std::vector<Bytes> forms;
  for (const PropValue& s : spellings) {
    if (!prop_values_equal(s, value)) continue;
    Bytes form;
    if (!encode_prop_value_msgpack(s, form)) continue;
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

Result<std::vector<uint8_t>> segment_property_equals(const SourceList& sources, size_t segment,
                                                     std::span<const NodeId> ids, std::string_view key,
                                                     const PropValue& value, std::span<const Bytes> forms) {
  const auto segments = segment_readers(sources);
  if (segment >= segments.size()) return Err(EngineError::invalid_operation("segment position out of range"));
  const LoadedSegment* seg = loaded_segment_of(*segments[segment]);
  if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
  const PayloadBytes records = VS_TRY(seg->bytes(ComponentKindCode::NodeRecords));
  std::vector<uint8_t> out(ids.size(), 2);
  // Fewer than 8 bytes cannot hold the leading row count; zero rows then turns off the next-row
  // shortcut and leaves the lookup to the search.
  const uint64_t rows = records.size() < 8 ? 0 : leading_count(records);
  std::optional<uint64_t> last_row;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Ids that follow each other are mostly in rows that do: try the next
    // row before searching.
    std::optional<RecordIndexHit> hit;
    // The limit on `*last_row` keeps 8 + 16 * (*last_row + 1) from wrapping. The guessed row is
    // used only if it holds this very id, so a wrong guess falls through to the search.
    if (last_row && *last_row + 1 < rows && *last_row < (UINT64_MAX - 24) / 16 &&
        VS_TRY(read_u64_at(records, 8 + 16 * (*last_row + 1))) == ids[i]) {
      hit = RecordIndexHit{*last_row + 1, VS_TRY(record_offset_at_row(records, *last_row + 1))};
    } else {
      hit = VS_TRY(find_record_index_row(records, ids[i]));
    }
    // A miss leaves `last_row` as it was: with rows for 10 and 13 and the ids 10, 12, 13, the
    // search for 12 finds nothing and 13 is still met as the row after 10.
    if (!hit) continue;
    last_row = hit->row;
    auto stored = VS_TRY(node_property_bytes(records, hit->record_offset, ids[i], key));
    if (!stored) {
      out[i] = 0;
      continue;
    }
    const auto same = [&](const Bytes& f) { return std::ranges::equal(f, *stored); };
    if (std::ranges::any_of(forms, same)) {
      out[i] = 1;
      continue;
    }
    // Bytes outside `forms` do not yet prove a different value, so they are decoded before the
    // verdict. A property that cannot be decoded fails the whole call instead of counting as
    // unequal.
    auto decoded = decode_prop_value_msgpack(*stored);
    if (!decoded) {
      return Err(EngineError::corrupt_record(
          fmt::format("node {} property decode: {}", ids[i], decoded.error().message)));
    }
    out[i] = prop_values_equal(*decoded, value) ? 1 : 0;
  }
  return out;
}

}  // namespace velstrand
