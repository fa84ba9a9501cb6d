// Turning a caller's definition into a stored schema entry against a manifest.
#include "engine/schema/schema_entry.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/labels/label_manifest.h"
#include "engine/runtime/schema_state.h"
#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_definition.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "util/clock.h"

namespace velstrand {

namespace {

// Turns a caller's schema definition into a manifest entry, and supports the steps around that. A
// build resolves the label name to a token, derives the entry's identity from the manifest,
// validates the definition, turns rule names into tokens and finally puts the entry into the same
// manifest. That manifest can be a scratch one assembled from a read view. Once a manifest has
// been written, its new label tokens are registered under the label lock and the schema state is
// rebuilt from it. The namers serve the opposite direction, from token to name.
struct Identity {
  uint64_t schema_id = 0;
  uint64_t revision = 1;
  int64_t created_at_ms = 0;
};

// An entry already listed for the label keeps its schema id and creation time and moves up one
// revision: id 4, revision 2 becomes id 4, revision 3. A label without an entry takes
// next_schema_id, revision 1 and the current time. The manifest is only read here; the counter
// moves when the entry is put.
template <typename Entry>
Result<Identity> entry_identity(const ManifestState& m, const std::vector<Entry>& list,
                                LabelId label, int64_t now, EngineError (*revision_overflow)()) {
  for (const Entry& e : list) {
    if (e.label_id != label) continue;
    // Checked before the addition, since a wrapped revision would return to 0 and look older than
    // the entry it replaces.
    if (e.revision == std::numeric_limits<uint64_t>::max()) return Err(revision_overflow());
    return Identity{e.schema_id, e.revision + 1, e.created_at_ms};
  }
  // The largest id is never handed out, because putting an entry needs room for its id plus one.
  if (m.next_schema_id == std::numeric_limits<uint64_t>::max()) {
    return Err(EngineError::invalid_operation("invalid schema: schema ID space exhausted"));
  }
  return Identity{m.next_schema_id, 1, now};
}

// Creation time comes from the identity while the update time is the current call's, so the two
// are equal for a new entry and may differ for a revised one.
template <typename Entry>
void set_identity(Entry& e, LabelId label, const Identity& id, int64_t now) {
  e.schema_id = id.schema_id;
  e.label_id = label;
  e.revision = id.revision;
  e.created_at_ms = id.created_at_ms;
  e.updated_at_ms = now;
}

// The entry a node or an edge schema statement makes for `label_id`: its
// identity (the label's entry revised, or a new schema id) and the fields
// both kinds take from the spec as they are, once `validate` accepts it.
template <typename Entry, typename Spec>
Result<Entry> schema_entry_head(const ManifestState& m, const std::vector<Entry>& list,
                                LabelId label_id, const Spec& spec, int64_t now,
                                EngineError (*revision_overflow)(),
                                Result<void> (*validate)(const Spec&)) {
  Identity id = VS_TRY(entry_identity(m, list, label_id, now, revision_overflow));
  // Runs after the identity lookup, so an exhausted revision or schema id is reported ahead of a
  // fault in the definition. The caller's later field copies rely on this having passed.
  VS_TRY(validate(spec));
  Entry e;
  set_identity(e, label_id, id, now);
  e.additional_properties = spec.additional_properties;
  e.properties = spec.properties;
  return e;
}

// Stops at the first name that cannot be resolved. The result is in token order, not in the order
// the caller wrote the names.
Result<std::vector<LabelId>> resolve_names(LabelAllocation& alloc,
                                           const std::vector<std::string>& names) {
  std::vector<LabelId> ids;
  ids.reserve(names.size());
  for (const std::string& n : names) ids.push_back(VS_TRY(alloc.resolve_or_allocate_node_label_id(n)));
  return sorted_unique_label_ids(ids);
}

// The rule with names turned into node label tokens, each list sorted
// without repeats; absent when all three lists are empty.
template <typename Rule>
Result<std::optional<Rule>> resolve_label_rule(LabelAllocation& alloc, const SchemaLabelNames& names) {
  Rule rule;
  rule.all_of = VS_TRY(resolve_names(alloc, names.all_of));
  rule.any_of = VS_TRY(resolve_names(alloc, names.any_of));
  rule.none_of = VS_TRY(resolve_names(alloc, names.none_of));
  // A rule with three empty lists constrains nothing, so it is stored as no rule at all.
  // Describing the entry later therefore gives an unset rule, not an empty one.
  if (rule.all_of.empty() && rule.any_of.empty() && rule.none_of.empty()) return std::optional<Rule>();
  return std::optional<Rule>(std::move(rule));
}

}  // namespace

// The clock is unsigned while entry timestamps are signed, so a reading above the int64 maximum is
// held at that maximum; a plain cast would turn it negative.
int64_t schema_clock_ms() {
  uint64_t t = now_millis();
  return t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(t);
}

Result<void> check_schema_scan_options(const SchemaScanOptions& o) {
  if (o.chunk_size == 0) {
    return Err(EngineError::invalid_operation("invalid schema: options.chunk_size must be positive"));
  }
  // scan_limit is optional, and an unset one does not compare equal to 0, so leaving it out passes
  // while an explicit 0 is refused.
  if (o.scan_limit == 0u) {
    return Err(EngineError::invalid_operation(
        "invalid schema: options.scan_limit must be positive when set"));
  }
  return {};
}

// Compares the definition with the database's own vector configuration, which the standalone
// definition checks do not see.
Result<void> check_node_dense_rule(const std::optional<DenseVectorConfig>& config,
                                   const NodeSchemaSpec& spec) {
  if (!spec.dense_vector) return {};
  if (!config) {
    // Without a configured dense vector, only a Required rule is refused. Other presence values
    // pass, and a dimension given with them is not compared with anything.
    if (spec.dense_vector->presence == VectorPresenceManifest::Required) {
      return Err(EngineError::invalid_operation(
          "invalid schema: node dense vector requires DbOptions::dense_vector to be configured"));
    }
    return {};
  }
  // A rule without a dimension accepts whatever the database uses. If the database has 768, a rule
  // that says 512 is refused.
  if (spec.dense_vector->dimension && *spec.dense_vector->dimension != config->dimension) {
    return Err(EngineError::invalid_operation(
        fmt::format("invalid schema: node dense vector dimension {} does not match DB dimension {}",
                    *spec.dense_vector->dimension, config->dimension)));
  }
  return {};
}

Result<NodeSchemaManifestEntry> build_node_schema_entry(ManifestState& manifest,
                                                        LabelAllocation& labels,
                                                        std::string_view label,
                                                        const NodeSchemaSpec& spec,
                                                        const std::optional<DenseVectorConfig>& dense,
                                                        int64_t now) {
  // Comes before the label is resolved, so a mismatch with the configuration is reported without a
  // token being allocated for the name.
  VS_TRY(check_node_dense_rule(dense, spec));
  LabelId label_id = VS_TRY(labels.resolve_or_allocate_node_label_id(label));
  // From here on the definition has been validated, and the remaining steps only copy or translate
  // its fields.
  NodeSchemaManifestEntry e =
      VS_TRY(schema_entry_head(manifest, manifest.node_schemas, label_id, spec, now,
                               &node_schema_revision_overflow, &validate_node_schema));
  e.key = spec.key;
  if (spec.label_constraints) {
    e.label_constraints = VS_TRY(
        resolve_label_rule<NodeLabelConstraintManifestRule>(labels, *spec.label_constraints));
  }
  e.weight = spec.weight;
  if (spec.dense_vector) {
    // The narrowing loses nothing: validate_node_schema has already refused 0 and anything above
    // the 32-bit maximum.
    e.dense_vector = DenseVectorSchemaManifestRule{
        spec.dense_vector->presence,
        spec.dense_vector->dimension
            ? std::optional<uint32_t>(static_cast<uint32_t>(*spec.dense_vector->dimension))
            : std::nullopt};
  }
  e.sparse_vector = spec.sparse_vector;
  // Passed as a copy because the same entry is also returned. It is the last step, so a failure in
  // any earlier one leaves the manifest's schema list unchanged.
  VS_TRY(put_node_schema_entry(manifest, e));
  return e;
}

Result<EdgeSchemaManifestEntry> build_edge_schema_entry(ManifestState& manifest,
                                                        LabelAllocation& labels,
                                                        std::string_view label,
                                                        const EdgeSchemaSpec& spec, int64_t now) {
  // Schema labels for edges come from the edge token space, while the names in the from and to
  // rules below are node labels and go through the node resolver. The two kinds of id must not be
  // mixed.
  LabelId label_id = VS_TRY(labels.resolve_or_allocate_edge_label_id(label));
  EdgeSchemaManifestEntry e =
      VS_TRY(schema_entry_head(manifest, manifest.edge_schemas, label_id, spec, now,
                               &edge_schema_revision_overflow, &validate_edge_schema));
  if (spec.from) e.from = VS_TRY(resolve_label_rule<EndpointLabelManifestRule>(labels, *spec.from));
  if (spec.to) e.to = VS_TRY(resolve_label_rule<EndpointLabelManifestRule>(labels, *spec.to));
  e.allow_self_loops = spec.allow_self_loops;
  e.weight = spec.weight;
  e.validity = spec.validity;
  VS_TRY(put_edge_schema_entry(manifest, e));
  return e;
}

// Builds a separate manifest holding the view's labels and schemas, so entries can be built
// against it without changing the view. The state starts fresh, and only label tokens, schema
// lists and id counters are filled in.
ManifestState scratch_manifest_from_view(const ReadView& view) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  LabelId next_node = 1, next_edge = 1;
  for (const auto& [name, id] : view.labels->node_by_name) {
    m.node_label_tokens.emplace(name, id);
    // The next id is one above the highest in use: ids 3 and 7 give 8, and no labels at all give
    // 1. The exhausted marker is carried over as it is, since adding 1 would go past it.
    next_node = std::max(next_node, id == kLabelIdExhausted ? id : id + 1);
  }
  for (const auto& [name, id] : view.labels->edge_by_name) {
    m.edge_label_tokens.emplace(name, id);
    next_edge = std::max(next_edge, id == kLabelIdExhausted ? id : id + 1);
  }
  m.next_node_label_id = next_node;
  m.next_edge_label_id = next_edge;
  m.node_schemas = view.schemas->node_schemas;
  m.edge_schemas = view.schemas->edge_schemas;
  // Copied instead of derived from the lists, because ids of entries no longer listed could be
  // higher than those that remain.
  m.next_schema_id = view.schemas->next_schema_id;
  return m;
}

// The returned functions hold a reference to the tokens and give out pointers into their maps. The
// tokens must outlive the namer, and a name must be copied before its entry can change.
SchemaLabelNamer schema_label_namer(const LabelTokens& tokens) {
  auto find = [](const std::map<LabelId, std::string>& by_id, LabelId id) -> const std::string* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
  };
  return SchemaLabelNamer{[&tokens, find](LabelId id) { return find(tokens.node.by_id, id); },
                          [&tokens, find](LabelId id) { return find(tokens.edge.by_id, id); }};
}

// Same contract over a catalogue: it is captured by reference and has to outlive the namer.
SchemaLabelNamer schema_label_namer(const LabelCatalog& labels) {
  return SchemaLabelNamer{[&labels](LabelId id) { return labels.node_label_name(id); },
                          [&labels](LabelId id) { return labels.edge_label_name(id); }};
}

void adopt_written_schema_manifest(LabelTokenRegistry& labels, SchemaState& schema,
                                   const ManifestState& written, const SchemaLabelTokenList& new_node,
                                   const SchemaLabelTokenList& new_edge,
                                   std::shared_ptr<const SchemaCatalog> fallback) {
  // With no new tokens the label lock is not taken at all, and only the schema state is rebuilt.
  if (!new_node.empty() || !new_edge.empty()) {
    std::unique_lock lock(labels.mutex());
    LabelTokens& tokens = labels.tokens_locked();
    bool ok = true;
    for (const auto& [name, id] : new_node) {
      // Once one registration fails, ok stays false and the short circuit skips all the rest,
      // including the edge tokens.
      ok = ok && register_node_label_token(tokens, name, id, std::nullopt).has_value();
    }
    for (const auto& [name, id] : new_edge) {
      ok = ok && register_edge_label_token(tokens, name, id, std::nullopt).has_value();
    }
    if (!ok) {
      // Replaces the whole table from the written manifest instead of repairing it entry by entry,
      // since some of the new tokens may already be registered. This still happens under the lock.
      if (auto loaded = load_label_tokens_from_manifest(written)) tokens = std::move(*loaded);
    }
  }
  // The label lock ended with the block above, so the rebuild does not run while this function
  // holds it. By now the new label names are in place for the schemas that refer to them.
  schema.rebuild(written, std::move(fallback));
}

}  // namespace velstrand
