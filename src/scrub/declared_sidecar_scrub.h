// The declared node-property sidecars of a segment in the semantic pass:
// the Ready node-property declarations of the manifest, the entries the
// segment's nodes say each sidecar must hold, and the check of each sidecar
// against them.
//
// The sidecar file formats are not part of this area yet: until they are,
// the expectations collect nothing and the check adds no finding. The node
// pass already hands every decoded node over, so the check can land here
// without touching the pass.
#pragma once

#include <span>
#include <vector>

#include "core/records.h"
#include "index/secondary_index.h"
#include "scrub/scrub_report.h"
#include "segment/segment_reader.h"

namespace velstrand {

class DeclaredIndexExpectations {
 public:
  // Keeps the NodeProperty declarations in state Ready, in manifest order.
  explicit DeclaredIndexExpectations(std::span<const SecondaryIndexManifestEntry> declarations);

  bool empty() const { return selected_.empty(); }
  const std::vector<SecondaryIndexManifestEntry>& selected() const { return selected_; }

  // One node of the segment: its id, its metadata label set and its record's
  // properties.
  void add_node(NodeId id, const NodeLabelSet& labels, const PropMap& props);
  // Sorts and de-duplicates the expected entries.
  void finish();

 private:
  std::vector<SecondaryIndexManifestEntry> selected_;
};

// Appends the findings of the selected declarations' sidecars to `out`;
// nothing when no declaration was selected.
void scrub_declared_property_sidecars(const LoadedSegment& segment,
                                      const DeclaredIndexExpectations& expectations,
                                      std::vector<ComponentScrubFinding>& out);

}  // namespace velstrand
