// The declared node-property sidecars of a segment in the semantic pass:
// the Ready node-property declarations of the manifest, the entries the
// segment's nodes say each sidecar must hold, and the check of each sidecar
// against them. Edge-property and field-list declarations are not checked
// here.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/labels.h"
#include "core/records.h"
#include "index/secondary_index.h"
#include "index/sidecar/property_sidecar.h"
#include "scrub/scrub_report.h"
#include "segment/read/segment_reader.h"

namespace velstrand {

// One group of an equality sidecar as the check compares it.
struct EqualitySidecarGroup {
  uint64_t value_hash = 0;
  std::vector<uint64_t> node_ids;
  bool operator==(const EqualitySidecarGroup&) const = default;
};

class DeclaredIndexExpectations {
 public:
  // Keeps the NodeProperty declarations in state Ready, in manifest order,
  // each with an empty expectation.
  explicit DeclaredIndexExpectations(std::span<const SecondaryIndexManifestEntry> declarations);

  bool empty() const { return selected_.empty(); }
  const std::vector<SecondaryIndexManifestEntry>& selected() const { return selected_; }

  // One node of the segment: its id, its metadata label set and its record's
  // properties. Range declarations take Int, UInt and finite Float values;
  // equality declarations take every value.
  void add_node(NodeId id, const NodeLabelSet& labels, const PropMap& props);
  // Takes over the nodes `other` was given (its declarations must be the
  // same), as if they had been added here.
  void absorb(DeclaredIndexExpectations&& other);
  // Sorts and de-duplicates the expected entries.
  void finish();

  // What the sidecar of `index_id` must hold (empty when none).
  std::span<const RangeSidecarEntry> range(uint64_t index_id) const;
  std::vector<EqualitySidecarGroup> equality(uint64_t index_id) const;

 private:
  std::vector<SecondaryIndexManifestEntry> selected_;
  std::map<uint64_t, std::vector<RangeSidecarEntry>> range_;
  std::map<uint64_t, EqualityEntries> equality_;
};

// Appends the findings of the selected declarations' sidecars to `out`, at
// most one per declaration; nothing is read when no declaration was
// selected. Uses (and updates) the sidecar caches and availability records
// of `segment`, which should be a reader opened for the scrub alone.
void scrub_declared_property_sidecars(const LoadedSegment& segment,
                                      const DeclaredIndexExpectations& expectations,
                                      std::vector<ComponentScrubFinding>& out);

}  // namespace velstrand
