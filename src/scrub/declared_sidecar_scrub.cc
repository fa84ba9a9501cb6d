#include "scrub/declared_sidecar_scrub.h"

namespace velstrand {

DeclaredIndexExpectations::DeclaredIndexExpectations(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.target.tag == SecondaryIndexTargetTag::NodeProperty && d.state == SecondaryIndexState::Ready) {
      selected_.push_back(d);
    }
  }
}

void DeclaredIndexExpectations::add_node(NodeId /*id*/, const NodeLabelSet& /*labels*/,
                                         const PropMap& /*props*/) {}

void DeclaredIndexExpectations::finish() {}

void scrub_declared_property_sidecars(const LoadedSegment& /*segment*/,
                                      const DeclaredIndexExpectations& /*expectations*/,
                                      std::vector<ComponentScrubFinding>& /*out*/) {}

}  // namespace velstrand
