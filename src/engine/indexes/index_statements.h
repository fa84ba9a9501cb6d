// Declaring and removing secondary property indexes, on the commit
// coordinator under the runtime mutex, and listing the declarations of a
// read view.
//
// Ensure is idempotent: a declaration with the same canonical identity is
// answered as it is (a Failed one is reset to Building for a rebuild). A
// change is published once its manifest write has succeeded; a failure of
// a later step (runtime install, memtable postings, token registration) is
// returned, and the next open installs what the manifest holds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "index/secondary_index.h"

namespace velstrand {

// The description of one declaration.
struct PropertyIndexInfoRecord {
  uint64_t index_id = 0;
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;  // canonical, in order
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SecondaryIndexState state = SecondaryIndexState::Building;
  std::optional<std::string> last_error;
  bool compound = false;
};

struct NodePropertyIndexInfo : PropertyIndexInfoRecord {};
struct EdgePropertyIndexInfo : PropertyIndexInfoRecord {};

// The target a request selects: one property field gives a property target,
// anything else a field-list target with the fields in request order.
SecondaryIndexTarget index_target_of_request(bool edge, LabelId label_id,
                                             const std::vector<SecondaryIndexFieldManifest>& fields);

// Orders declarations for listing: label id, canonical field lists (field
// by field: property before node metadata before edge metadata, then name
// bytes; a prefix first), kind, index id. Stable.
void sort_property_index_declarations(std::vector<SecondaryIndexManifestEntry>& entries);

// The handlers take the whole runtime: a change reaches the manifest, the
// labels, the index runtime, the memtables, the segments and the build
// worker.
HandlerOutcome run_ensure_node_property_index(EngineRuntime& runtime,
                                              const req::EnsureNodePropertyIndex& request);
HandlerOutcome run_drop_node_property_index(EngineRuntime& runtime,
                                            const req::DropNodePropertyIndex& request);
HandlerOutcome run_ensure_edge_property_index(EngineRuntime& runtime,
                                              const req::EnsureEdgePropertyIndex& request);
HandlerOutcome run_drop_edge_property_index(EngineRuntime& runtime,
                                            const req::DropEdgePropertyIndex& request);

// Engine methods: submit and unpack.
Result<NodePropertyIndexInfo> ensure_node_property_index(DatabaseEngine& engine, std::string label,
                                                         PropertyIndexSpec spec);
Result<bool> drop_node_property_index(DatabaseEngine& engine, std::string label,
                                      PropertyIndexSpec spec);
Result<EdgePropertyIndexInfo> ensure_edge_property_index(DatabaseEngine& engine, std::string label,
                                                         PropertyIndexSpec spec);
Result<bool> drop_edge_property_index(DatabaseEngine& engine, std::string label,
                                      PropertyIndexSpec spec);

// The node (edge) declarations of the view, sorted as above. A declaration
// whose label has no name in the view is a ManifestError.
Result<std::vector<NodePropertyIndexInfo>> list_node_property_index_infos(const ReadView& view);
Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_index_infos(const ReadView& view);
// begin_read, then the listing.
Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(DatabaseEngine& engine);
Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(DatabaseEngine& engine);

}  // namespace velstrand
