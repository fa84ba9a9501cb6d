// Checks of the packed ranges of segment.core against a segment's component
// list.
#include "segment/segment_core_ranges.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "segment/component_header.h"

namespace velstrand {

namespace {

// Checks the byte ranges that packed components claim inside the segment.core container. Both
// entry points run each range through packed_range_problem, collect the non-empty ones as
// half-open intervals, sort them and look for overlaps. They differ in how they report:
// validate_packed_container_ranges stops at the first fatal problem, while
// index_packed_container_ranges records messages per optional component and carries on. The
// interval ends are computed only after packed_range_problem has ruled out overflow.
struct Range {
  ComponentKind kind;
  uint64_t start;
  uint64_t end;
  bool optional;
};

// Start order is what both overlap scans rely on. The remaining keys settle ties, so ranges of
// different kinds with equal bounds come out in the same order each time and so do the messages
// naming them; std::sort alone does not keep equal elements in place.
void sort_ranges(std::vector<Range>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    if (kind_to_tag(a.kind) != kind_to_tag(b.kind)) return kind_to_tag(a.kind) < kind_to_tag(b.kind);
    return a.kind.index_id() < b.kind.index_id();
  });
}

EngineError range_error(std::string message) { return EngineError::manifest(std::move(message)); }

}  // namespace

std::string packed_range_exceeds_message(std::string_view kind, uint64_t offset, uint64_t end,
                                         uint64_t container_payload_len) {
  return fmt::format("packed component {} range [{}, {}) exceeds {} payload length {}", kind, offset,
                     end, kSegmentCoreFileName, container_payload_len);
}

// Returns the first problem found and leaves its severity to the caller. `reader_texts` changes
// both the wording and, when two things are wrong, which one is reported.
std::optional<std::string> packed_range_problem(const ComponentRecord& r,
                                                const PackedRangeHandle& h,
                                                const Digest32& container_id,
                                                uint64_t container_payload_len,
                                                bool reader_texts) {
  const std::string kind = r.kind.to_string();
  if (!kind_is_packed(r.kind)) {
    return fmt::format("component {} is not allowed in {}", kind, kSegmentCoreFileName);
  }
  auto wrong_container = [&] {
    return reader_texts ? fmt::format("packed component {} points at the wrong {} container", kind,
                                      kSegmentCoreFileName)
                        : fmt::format("required packed component {} points at the wrong container",
                                      kind);
  };
  auto length_mismatch = [&] {
    return fmt::format("packed component {} payload length does not match packed range", kind);
  };
  // The publisher compares lengths before ids, the reader ids first.
  if (reader_texts) {
    if (h.container_component_id != container_id) return wrong_container();
    if (r.payload_len != h.len) return length_mismatch();
  } else {
    if (r.payload_len != h.len) return length_mismatch();
    if (h.container_component_id != container_id) return wrong_container();
  }
  uint64_t end = 0;
  // A wrapped end could pass the length check below: an offset of UINT64_MAX - 3 with length 8
  // would end at 4.
  if (__builtin_add_overflow(h.offset, h.len, &end)) {
    return fmt::format("packed component {} range overflows", kind);
  }
  // The end is exclusive, so a range that finishes exactly at the payload length fits: [96, 128)
  // is valid in 128 bytes.
  if (end > container_payload_len) {
    return packed_range_exceeds_message(kind, h.offset, end, container_payload_len);
  }
  return std::nullopt;
}

// Settles the handles first, then the container record itself, and only then the ranges, because
// range checks need the container's id and payload length.
Result<void> validate_packed_container_ranges(std::span<const ComponentRecord> records,
                                              bool required_overlap_only) {
  for (const auto& r : records) {
    // This applies to optional components as well: a kind that belongs in the container may not
    // have a file of its own.
    if (kind_is_packed(r.kind) && is_external(r.handle)) {
      return Err(range_error(fmt::format("packed core component {} must use a PackedRange handle",
                                         r.kind.to_string())));
    }
  }
  std::vector<const ComponentRecord*> packed;
  const ComponentRecord* container = nullptr;
  for (const auto& r : records) {
    if (!is_external(r.handle)) packed.push_back(&r);
    if (container == nullptr && r.kind.code() == ComponentKindCode::PackedSegmentContainer) {
      container = &r;
    }
  }
  // Without a container, optional packed components are tolerated and only a required one makes
  // the list invalid.
  if (container == nullptr) {
    for (const auto* r : packed) {
      if (r->requirement.is_required()) {
        return Err(range_error("packed core manifest has packed ranges without segment.core container"));
      }
    }
    return {};
  }
  if (!container->requirement.is_required()) {
    return Err(range_error("packed core container must be required"));
  }
  if (container->trust_class != TrustClass::AuxiliaryBlob) {
    return Err(range_error("packed core container must use AuxiliaryBlob trust class"));
  }
  const auto* file = std::get_if<ExternalHandle>(&container->handle);
  if (file == nullptr) {
    return Err(range_error("packed core container must use an external segment.core handle"));
  }
  if (file->relative_path != kSegmentCoreFileName) {
    return Err(range_error(fmt::format("packed core container path must be {}", kSegmentCoreFileName)));
  }
  if (file->payload_offset != kComponentHeaderLen) {
    return Err(range_error("packed core container payload offset must follow identity header"));
  }

  std::vector<Range> overlap;
  for (const auto* r : packed) {
    // The container chosen above has an external handle by this point, so a packed one here is a
    // further record of the same kind.
    if (r->kind.code() == ComponentKindCode::PackedSegmentContainer) {
      return Err(range_error("packed core container cannot be a packed range"));
    }
    const auto& h = std::get<PackedRangeHandle>(r->handle);
    const bool required = r->requirement.is_required();
    auto problem = packed_range_problem(*r, h, container->component_id, file->payload_len,
                                        /*reader_texts=*/false);
    // A required component's problem rejects the list. An optional one is passed over and also
    // stays out of the overlap check, as its range cannot be relied on.
    if (problem) {
      if (required) return Err(range_error(std::move(*problem)));
      continue;
    }
    // Empty ranges occupy no bytes, so they cannot overlap anything. With required_overlap_only
    // set, optional ranges are left out and may overlap without an error.
    if (h.len > 0 && (required || !required_overlap_only)) {
      overlap.push_back({r->kind, h.offset, h.offset + h.len, !required});
    }
  }
  sort_ranges(overlap);
  for (size_t i = 1; i < overlap.size(); ++i) {
    // Comparing neighbours is enough because the first overlap returns: if every range starts at
    // or after the end of the one before it, no two ranges can meet. Touching ranges such as [0,
    // 8) and [8, 16) pass.
    if (overlap[i].start < overlap[i - 1].end) {
      return Err(range_error(fmt::format(
          "packed component ranges overlap: previous=[{}, {}), current=[{}, {})",
          overlap[i - 1].start, overlap[i - 1].end, overlap[i].start, overlap[i].end)));
    }
  }
  return {};
}

// The result maps a kind to the message explaining why its range is unusable. Only optional
// components are entered; a required one with a problem adds no entry and takes no part in the
// overlap scan.
PackedRangeIndex index_packed_container_ranges(std::span<const ComponentRecord> records,
                                               const Digest32& container_id,
                                               uint64_t container_payload_len) {
  PackedRangeIndex index;
  std::vector<Range> ranges;
  for (const auto& r : records) {
    const auto* h = std::get_if<PackedRangeHandle>(&r.handle);
    if (h == nullptr) continue;
    const bool optional = !r.requirement.is_required();
    auto problem = packed_range_problem(r, *h, container_id, container_payload_len,
                                        /*reader_texts=*/true);
    if (problem) {
      if (optional) index[r.kind] = std::move(*problem);
      continue;
    }
    if (h->len > 0) ranges.push_back({r.kind, h->offset, h->offset + h->len, optional});
  }
  sort_ranges(ranges);
  // Each range is compared with the one reaching furthest so far rather than
  // only its neighbour, so a short range between two others cannot hide an
  // overlap with a long one before it.
  size_t furthest = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    const Range& prev = ranges[furthest];
    const Range& cur = ranges[i];
    if (cur.start < prev.end) {
      std::string message = fmt::format(
          "packed component range overlaps another range: previous={} [{}, {}), current={} [{}, "
          "{})",
          prev.kind.to_string(), prev.start, prev.end, cur.kind.to_string(), cur.start, cur.end);
      // Both sides of an overlap are marked when both are optional; against a required range only
      // the optional side is. A later overlap replaces the message stored earlier for the same
      // kind.
      if (prev.optional) index[prev.kind] = message;
      if (cur.optional) index[cur.kind] = std::move(message);
    }
    // For [0, 100), [10, 20) and [50, 60) the first range stays the reference, so the third is
    // still found to overlap it.
    if (cur.end > prev.end) furthest = i;
  }
  return index;
}

}  // namespace velstrand
