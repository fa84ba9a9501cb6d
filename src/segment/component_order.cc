// Orderings shared by the segment builds, so that component manifests and
// planner statistics do not depend on the order in which parallel build steps
// finish.
#include "segment/component_order.h"

namespace velstrand {

namespace {

// Orders external handles before packed ones. Within one alternative, the first differing field
// decides: path, offset, length for external handles, and offset, length for packed ranges.
std::weak_ordering handle_order(const ComponentHandle& a, const ComponentHandle& b) {
  const auto* ea = std::get_if<ExternalHandle>(&a);
  const auto* eb = std::get_if<ExternalHandle>(&b);
  if ((ea != nullptr) != (eb != nullptr)) {
    return ea != nullptr ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (ea != nullptr) {
    // std::string compares as unsigned bytes, a prefix first.
    if (auto c = ea->relative_path.compare(eb->relative_path); c != 0) {
      return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (auto c = ea->payload_offset <=> eb->payload_offset; c != 0) return c;
    return ea->payload_len <=> eb->payload_len;
  }
  // Both handles hold the same alternative by now, so std::get cannot meet an external handle
  // here.
  const auto& pa = std::get<PackedRangeHandle>(a);
  const auto& pb = std::get<PackedRangeHandle>(b);
  if (auto c = pa.offset <=> pb.offset; c != 0) return c;
  return pa.len <=> pb.len;
}

}  // namespace

// The kind tag leads, so records group by kind in table order. The handle is the last tie-breaker,
// used when kind, index id and generation are all equal.
std::weak_ordering component_record_order(const ComponentRecord& a, const ComponentRecord& b) {
  if (auto c = kind_to_tag(a.kind) <=> kind_to_tag(b.kind); c != 0) return c;
  if (auto c = a.kind.index_id() <=> b.kind.index_id(); c != 0) return c;
  if (auto c = a.created_generation <=> b.created_generation; c != 0) return c;
  return handle_order(a.handle, b.handle);
}

void sort_component_records(std::vector<ComponentRecord>& records) {
  // Records that tie on every key keep their input order, because the sort is stable.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return component_record_order(a, b) < 0;
  });
}

// The lists hold pointers into the caller's declarations, so that storage must outlive the result
// and must not be reallocated. Each list keeps the input order.
PartitionedIndexDeclarations partition_index_declarations(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  PartitionedIndexDeclarations out;
  for (const auto& d : declarations) {
    // Any kind other than Range goes to an equality list.
    const bool range = d.kind == SecondaryIndexKind::Range;
    if (d.target.is_edge()) {
      (range ? out.edge_range : out.edge_equality).push_back(&d);
    } else {
      (range ? out.node_range : out.node_equality).push_back(&d);
    }
  }
  return out;
}

}  // namespace velstrand
