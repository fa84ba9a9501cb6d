// One packed component of segment.core written field by field: the body
// streams its payload through a PackedFieldSink, and the record gets the
// kind's contract (requirement, trust class) and the build fingerprint of
// the kind's semantic name without parameters. Shared by the flush and the
// compaction writers, so both give a kind the same record.
#pragma once

#include <utility>
#include <vector>

#include "segment/format/component_identity.h"
#include "segment/format/component_kind.h"
#include "segment/write/packed_field_sink.h"
#include "segment/write/segment_core_writer.h"

namespace velstrand {

// `body(sink)` returns Result<void>; its error, or the sink's, ends the
// component unfinished (the caller abandons the build). The component ends
// without waiting for its digest (end_packed_component), for a caller that
// reads no record before the container's records() or completion.
template <typename Body>
Result<void> write_packed_component_deferred(PackedSegmentWriter& writer, ComponentKindCode kind,
                                             std::vector<ComponentDependency> deps, Body&& body) {
  const ComponentContract& contract = kind_contract(kind);
  PackedComponentWriter component = VS_TRY(start_packed_component(writer));
  PackedFieldSink sink(component);
  VS_TRY(body(sink));
  VS_TRY(sink.finish());
  end_packed_component(std::move(component), kind, std::move(deps),
                       semantic_fingerprint(contract.semantic_name), contract.requirement,
                       contract.trust_class);
  return {};
}

// The same, and its record once its digest is in.
template <typename Body>
Result<ComponentRecord> write_packed_component(PackedSegmentWriter& writer, ComponentKindCode kind,
                                               std::vector<ComponentDependency> deps, Body&& body) {
  VS_TRY(write_packed_component_deferred(writer, kind, std::move(deps), std::forward<Body>(body)));
  return writer.records().back();
}

}  // namespace velstrand
