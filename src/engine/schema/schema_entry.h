// Turning a caller's definition into a stored schema entry against a
// manifest: its label token, its identity (schema id, revision, times), the
// definition check and its label rules as tokens, in that order. The same
// builders serve publications (the manifest being edited on the coordinator,
// new labels pending in a LabelAllocation over the live registry) and dry
// runs (a scratch manifest from the published view, new labels pending in a
// LabelAllocation over the scratch's own tokens, never registered).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "engine/labels/label_registry.h"
#include "engine/schema/schema_scan.h"
#include "engine/schema/schema_spec.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

class SchemaState;
struct ReadView;
struct LabelCatalog;
struct SchemaCatalog;

using SchemaLabelTokenList = std::vector<std::pair<std::string, LabelId>>;

// The wall clock in milliseconds since the epoch, 0 before it.
int64_t schema_clock_ms();

// The single-label set and check paths: chunk_size 0, then scan_limit 0.
Result<void> check_schema_scan_options(const SchemaScanOptions& options);

// A dense-vector rule against the database's configuration: a required
// vector needs one, a given dimension must match it.
Result<void> check_node_dense_rule(const std::optional<DenseVectorConfig>& config,
                                   const NodeSchemaSpec& spec);

// Both build the entry of `label` and put it into `manifest` (replacing the
// label's entry, raising next_schema_id for a new one). A label with an
// entry keeps its schema id and creation time and gets the next revision;
// a new one takes next_schema_id, revision 1 and `now`. New label names
// (the target and those its label rules name) become pending in `labels`.
Result<NodeSchemaManifestEntry> build_node_schema_entry(ManifestState& manifest,
                                                        LabelAllocation& labels,
                                                        std::string_view label,
                                                        const NodeSchemaSpec& spec,
                                                        const std::optional<DenseVectorConfig>& dense,
                                                        int64_t now);
Result<EdgeSchemaManifestEntry> build_edge_schema_entry(ManifestState& manifest,
                                                        LabelAllocation& labels,
                                                        std::string_view label,
                                                        const EdgeSchemaSpec& spec, int64_t now);

// The schema part of a manifest as a published view holds it: its label
// tokens (next ids one above the largest in use), its entries and its
// next_schema_id.
ManifestState scratch_manifest_from_view(const ReadView& view);

SchemaLabelNamer schema_label_namer(const LabelTokens& tokens);
SchemaLabelNamer schema_label_namer(const LabelCatalog& labels);

// After a manifest write that holds a schema change: registers the change's
// new label tokens in the live registry `labels` and rebuilds the runtime
// catalogue `schema` from the written manifest `written`. It cannot fail:
// when registering conflicts the registry is reloaded from `written`, and a
// catalogue that cannot be built is replaced by `fallback` (the candidate
// the change was checked against), so a change standing on disk is always
// answered as published.
void adopt_written_schema_manifest(LabelTokenRegistry& labels, SchemaState& schema,
                                   const ManifestState& written, const SchemaLabelTokenList& new_node,
                                   const SchemaLabelTokenList& new_edge,
                                   std::shared_ptr<const SchemaCatalog> fallback);

}  // namespace velstrand
