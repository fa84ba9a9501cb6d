// A lookup in three steps: candidate ids from every source (memtable
// postings, segment sidecars, or a scan of the label where neither
// serves), then one sorted, repetition-free list, then each candidate
// checked against its visible version in id order until the limit.
#include "engine/indexes/compound_lookup.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/indexes/compound_lookup_members.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_declared_reads.h"
#include "segment/read/source_list_segment.h"
#include "segment/sidecar/compound_sidecar_lookup.h"
#include "util/byte_order.h"

namespace velstrand {

namespace {

// This byte is used twice: to frame the span of numeric keys when a range leaves one side open,
// and to reject a bound whose encoding starts with another class.
constexpr uint8_t kNumericClass = static_cast<uint8_t>(CompoundKeyClass::Numeric);
// Past every class byte: an upper bound above every key.
constexpr uint8_t kAboveEveryKey = 0x41;

// The smallest byte string above every string that begins with `bytes`
// (never empty here: keys begin with a class byte below 0xFF).
Bytes successor(Bytes bytes) {
  while (!bytes.empty() && bytes.back() == 0xFF) bytes.pop_back();
  if (bytes.empty()) return Bytes{kAboveEveryKey};
  // The loop has dropped trailing FF bytes, so this increment can't wrap: 10 FF becomes 10, then
  // 11, which sorts above every string beginning 10 FF.
  ++bytes.back();
  return bytes;
}

// The range is half-open: a key equal to the upper bytes is out. An inclusive upper bound must
// therefore reach here already raised by successor().
bool in_range(std::span<const uint8_t> key, const CompoundKeyRange& r) {
  if (compare_bytes(key, r.upper) >= 0) return false;
  if (!r.lower) return true;
  if (compare_bytes(key, *r.lower) < 0) return false;
  // An exclusive lower bound shuts out every key that begins with its bytes, not just the equal
  // one. For "second field > 5" over three fields, the key of (a, 5, c) is longer than the bound
  // and sorts above it, so the comparison alone would let it in.
  if (r.lower_exclusive && key.size() >= r.lower->size() &&
      std::memcmp(key.data(), r.lower->data(), r.lower->size()) == 0) {
    return false;
  }
  return true;
}

// Encodes the prefix and the bound as one tuple, so the byte at prefix_len is the class byte of
// the bound itself. The size test comes first to keep that index within the key.
Result<Bytes> bound_key(const CompoundDeclarationContext& c, const CompoundLookup& q, const CompoundFieldValue& v,
                        size_t prefix_len) {
  std::vector<CompoundFieldValue> values = q.prefix;
  values.push_back(v);
  Bytes key = VS_TRY(encode_compound_index_tuple(c, values));
  if (key.size() <= prefix_len || key[prefix_len] != kNumericClass) {
    return Err(EngineError::invalid_operation(
        "compound secondary index unavailable: a range bound must be a finite number"));
  }
  return key;
}

Result<void> check_declaration(const SecondaryIndexManifestEntry& d) {
  if (!d.target.is_field_list()) {
    return Err(EngineError::invalid_operation(fmt::format(
        "compound secondary index unavailable: index {} is not a field-list index", d.index_id)));
  }
  return {};
}

LabelSpace space_of(const SecondaryIndexManifestEntry& d) {
  return d.target.is_edge() ? LabelSpace::Edge : LabelSpace::Node;
}

// The pointers are borrowed from the handles in `sources`, so the list must not outlive it.
std::vector<const Memtable*> memtables_of(const SourceList& sources) {
  std::vector<const Memtable*> out;
  if (sources.active_memtable) out.push_back(sources.active_memtable.get());
  for (const ImmutableMemtable& f : frozen_memtables(sources)) out.push_back(f.memtable.get());
  return out;
}

// Appends to `out` without clearing it, since the callers gather several sources into one list.
// The ids are only candidates until verify() has looked at them.
Result<void> segment_label_members(const SegmentReader& seg, const SecondaryIndexManifestEntry& d,
                                   std::vector<uint64_t>& out) {
  const SegmentReadSource* src = VS_TRY(segment_read_source(seg));
  for (uint64_t id : VS_TRY(src->collect_label_ids(space_of(d), d.target.label_id))) out.push_back(id);
  return {};
}

// The candidates in id order, each checked against its visible version.
Result<std::vector<uint64_t>> verify(const SourceList& sources, const SecondaryIndexManifestEntry& d,
                                     const CompoundKeyRange& range, std::vector<uint64_t> candidates,
                                     uint64_t limit) {
  // The same id can come from several memtables and segments, and unique() drops only neighbours,
  // so the sort must come first: 7, 3, 7 becomes 3, 7.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const CompoundDeclarationContext context = CompoundDeclarationContext::from_target(d.target);
  std::vector<uint64_t> out;
  for (uint64_t id : candidates) {
    // The limit counts verified ids, not candidates, and is tested before the record is looked up.
    // A limit of 0 gives an empty list without reading any record.
    if (out.size() >= limit) break;
    Result<Bytes> key = Bytes{};
    if (d.target.is_edge()) {
      std::optional<EdgeRecord> e = VS_TRY(lookup_edge_in_sources(sources, id));
      if (!e || e->label_id != d.target.label_id) continue;
      key = build_edge_compound_key(context, *e);
    } else {
      std::optional<NodeRecord> n = VS_TRY(lookup_node_in_sources(sources, sources.snapshot_seq, id));
      // The binary search relies on the record's labels being in ascending order.
      if (!n || !std::binary_search(n->labels.begin(), n->labels.end(), d.target.label_id)) continue;
      key = build_node_compound_key(context, *n);
    }
    if (!key) return Err(key.error());
    // The key is rebuilt from the visible version, so a candidate found through an older value is
    // dropped here.
    if (in_range(*key, range)) out.push_back(id);
  }
  return out;
}

}  // namespace

Result<CompoundKeyRange> compound_lookup_key_range(const SecondaryIndexManifestEntry& d, const CompoundLookup& q) {
  VS_TRY(check_declaration(d));
  const size_t fields = d.target.fields.size();
  const bool ranged = q.lower.has_value() || q.upper.has_value();
  // A range takes up one field after the prefix: with two fields, two prefix values plus a range
  // count as 3 and are refused.
  const size_t count = q.prefix.size() + (ranged ? 1 : 0);
  if (count > fields) {
    return Err(EngineError::invalid_operation(fmt::format(
        "compound secondary index unavailable: tuple prefix value count {} exceeds field count {}", count, fields)));
  }
  const CompoundDeclarationContext context = CompoundDeclarationContext::from_target(d.target);
  Bytes prefix;
  if (!q.prefix.empty()) prefix = VS_TRY(encode_compound_index_tuple(context, q.prefix));
  CompoundKeyRange r;
  // With no prefix either, the lower bound stays unset and the upper one lies above every key, so
  // the whole index is selected.
  if (!ranged) {
    if (!prefix.empty()) r.lower = prefix;
    r.upper = prefix.empty() ? Bytes{kAboveEveryKey} : successor(prefix);
    return r;
  }
  // Numeric components are 10 00 18 and a 24-byte key: every one lies in
  // [P 10 00 18, P 10 00 19).
  Bytes numeric_start = prefix;
  numeric_start.insert(numeric_start.end(), {kNumericClass, 0x00, 0x18});
  Bytes numeric_end = prefix;
  numeric_end.insert(numeric_end.end(), {kNumericClass, 0x00, 0x19});
  if (q.lower) {
    r.lower = VS_TRY(bound_key(context, q, *q.lower, prefix.size()));
    r.lower_exclusive = !q.lower_inclusive;
  } else {
    r.lower = std::move(numeric_start);
  }
  if (q.upper) {
    Bytes u = VS_TRY(bound_key(context, q, *q.upper, prefix.size()));
    // Keys with further fields begin with the bound's bytes and sort after them. If the bound ends
    // in 05, the inclusive end becomes 06 and takes those keys in, while the exclusive end stays
    // at 05 and leaves them out.
    r.upper = q.upper_inclusive ? successor(std::move(u)) : std::move(u);
  } else {
    r.upper = std::move(numeric_end);
  }
  return r;
}

Result<CompoundLookupResult> compound_index_ids(const SourceList& sources, const SecondaryIndexManifestEntry& d,
                                                const CompoundKeyRange& range, uint64_t limit) {
  VS_TRY(check_declaration(d));
  CompoundLookupResult out;
  std::vector<uint64_t> candidates;
  const DeclaredRangeProbe probe{range.upper, range.lower, range.lower_exclusive};
  for (const Memtable* m : memtables_of(sources)) {
    if (memtable_holds_index_declaration(*m, d.index_id)) {
      for (uint64_t id : memtable_declared_range_ids(*m, d.index_id, probe, sources.snapshot_seq)) {
        candidates.push_back(id);
      }
    } else {
      memtable_label_members(*m, d, sources.snapshot_seq, candidates);
    }
  }
  // Postings taken out under the read: the memtables' members instead.
  if (!memtable_postings_intact(sources)) {
    // This must run before the segments are read, as clearing later would also throw away their
    // candidates.
    candidates.clear();
    for (const Memtable* m : memtables_of(sources)) memtable_label_members(*m, d, sources.snapshot_seq, candidates);
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    if (const LoadedSegment* loaded = loaded_segment_of(*seg)) {
      // No limit is passed on, because some of these ids may fail verification and a shortened
      // list could then miss real matches.
      auto ids = compound_sidecar_ids(*loaded, d, range, UINT64_MAX);
      if (ids && *ids) {
        candidates.insert(candidates.end(), (*ids)->begin(), (*ids)->end());
        continue;
      }
      // An error is recorded but doesn't end the lookup. Like an empty result, it falls through to
      // the label scan below.
      if (!ids) {
        const uint8_t kind = d.kind == SecondaryIndexKind::Equality ? 2 : 3;
        out.health.push_back(IndexHealthReport{kind, d.index_id, ids.error()});
      }
    }
    ++out.scanned_segments;
    VS_TRY(segment_label_members(*seg, d, candidates));
  }
  out.ids = VS_TRY(verify(sources, d, range, std::move(candidates), limit));
  return out;
}

Result<std::vector<uint64_t>> lookup_compound_index(DatabaseEngine& engine, uint64_t index_id,
                                                    const CompoundLookup& lookup, uint64_t limit) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  const SourceList& sources = *guard.view().sources;
  const SecondaryIndexManifestEntry* d = nullptr;
  for (const SecondaryIndexManifestEntry& e : sources.published->declarations) {
    // `d` points into the published declarations of the view, so `guard` has to stay alive until
    // the last use of it.
    if (e.index_id == index_id) d = &e;
  }
  if (d == nullptr) {
    return Err(EngineError::invalid_operation(
        fmt::format("compound secondary index unavailable: no secondary index {}", index_id)));
  }
  const CompoundKeyRange range = VS_TRY(compound_lookup_key_range(*d, lookup));
  CompoundLookupResult out = VS_TRY(compound_index_ids(sources, *d, range, limit));
  for (IndexHealthReport& r : out.health) report_index_health(engine, std::move(r));
  return std::move(out.ids);
}

// Shares verify() with the indexed path, so the two differ only in how candidates are gathered.
Result<std::vector<uint64_t>> compound_index_scan_ids(const SourceList& sources, const SecondaryIndexManifestEntry& d,
                                                      const CompoundKeyRange& range, uint64_t limit) {
  VS_TRY(check_declaration(d));
  std::vector<uint64_t> candidates;
  for (const Memtable* m : memtables_of(sources)) memtable_label_members(*m, d, sources.snapshot_seq, candidates);
  for (const SegmentReaderHandle& seg : segment_readers(sources)) VS_TRY(segment_label_members(*seg, d, candidates));
  return verify(sources, d, range, std::move(candidates), limit);
}

}  // namespace velstrand
