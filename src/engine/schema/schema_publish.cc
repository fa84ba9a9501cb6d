// A set runs: option checks, the dense-vector check (nodes), label and
// identity resolution under the registry's read lock, the definition
// check, the entry with its label rules turned into tokens, a candidate
// catalogue, the existing-data scan against it, and then the publication:
// manifest write, token registration, catalogue rebuild, the reply.
#include "engine/schema/schema_publish.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/labels/label_manifest.h"
#include "engine/lifecycle/manifest_update.h"
#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_definition.h"
#include "engine/schema/schema_describe.h"
#include "engine/schema/schema_scan.h"
#include "engine/view/label_catalog.h"
#include "util/clock.h"

namespace velstrand {

namespace {

using TokenList = std::vector<std::pair<std::string, LabelId>>;

struct PendingLabelTokens {
  TokenList node;
  TokenList edge;
};

int64_t now_ms() {
  uint64_t t = now_millis();
  return t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(t);
}

SchemaLabelNamer namer_of(const LabelTokens& tokens) {
  auto find = [](const std::map<LabelId, std::string>& by_id, LabelId id) -> const std::string* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
  };
  return SchemaLabelNamer{[&tokens, find](LabelId id) { return find(tokens.node.by_id, id); },
                          [&tokens, find](LabelId id) { return find(tokens.edge.by_id, id); }};
}

SchemaLabelNamer namer_of(const LabelCatalog& labels) {
  return SchemaLabelNamer{[&labels](LabelId id) { return labels.node_label_name(id); },
                          [&labels](LabelId id) { return labels.edge_label_name(id); }};
}

Result<void> check_scan_options(const SchemaScanOptions& o) {
  if (o.chunk_size == 0) {
    return Err(EngineError::invalid_operation("invalid schema: options.chunk_size must be positive"));
  }
  if (o.scan_limit == 0u) {
    return Err(EngineError::invalid_operation(
        "invalid schema: options.scan_limit must be positive when set"));
  }
  return {};
}

Result<void> check_dense_rule(const std::optional<DenseVectorConfig>& config,
                              const NodeSchemaSpec& spec) {
  if (!spec.dense_vector) return {};
  if (!config) {
    if (spec.dense_vector->presence == VectorPresenceManifest::Required) {
      return Err(EngineError::invalid_operation(
          "invalid schema: node dense vector requires DbOptions::dense_vector to be configured"));
    }
    return {};
  }
  if (spec.dense_vector->dimension && *spec.dense_vector->dimension != config->dimension) {
    return Err(EngineError::invalid_operation(
        fmt::format("invalid schema: node dense vector dimension {} does not match DB dimension {}",
                    *spec.dense_vector->dimension, config->dimension)));
  }
  return {};
}

struct Identity {
  uint64_t schema_id = 0;
  uint64_t revision = 1;
  int64_t created_at_ms = 0;
};

template <typename Entry>
Result<Identity> entry_identity(const ManifestState& m, const std::vector<Entry>& list,
                                LabelId label, int64_t now, EngineError (*revision_overflow)()) {
  for (const Entry& e : list) {
    if (e.label_id != label) continue;
    if (e.revision == std::numeric_limits<uint64_t>::max()) return Err(revision_overflow());
    return Identity{e.schema_id, e.revision + 1, e.created_at_ms};
  }
  if (m.next_schema_id == std::numeric_limits<uint64_t>::max()) {
    return Err(EngineError::invalid_operation("invalid schema: schema ID space exhausted"));
  }
  return Identity{m.next_schema_id, 1, now};
}

Result<std::vector<LabelId>> resolve_names(LabelAllocation& alloc, const std::vector<std::string>& names) {
  std::vector<LabelId> ids;
  ids.reserve(names.size());
  for (const std::string& n : names) ids.push_back(VS_TRY(alloc.resolve_or_allocate_node_label_id(n)));
  return sorted_unique_label_ids(ids);
}

// The rule with names turned into tokens; absent when all three lists are
// empty.
template <typename Rule>
Result<std::optional<Rule>> resolve_label_rule(LabelAllocation& alloc, const SchemaLabelNames& names) {
  Rule rule;
  rule.all_of = VS_TRY(resolve_names(alloc, names.all_of));
  rule.any_of = VS_TRY(resolve_names(alloc, names.any_of));
  rule.none_of = VS_TRY(resolve_names(alloc, names.none_of));
  if (rule.all_of.empty() && rule.any_of.empty() && rule.none_of.empty()) return std::optional<Rule>();
  return std::optional<Rule>(std::move(rule));
}

NodeSchemaManifestEntry entry_sections(const NodeSchemaSpec& s) {
  NodeSchemaManifestEntry e;
  e.additional_properties = s.additional_properties;
  e.properties = s.properties;
  e.key = s.key;
  e.weight = s.weight;
  if (s.dense_vector) {
    e.dense_vector = DenseVectorSchemaManifestRule{
        s.dense_vector->presence,
        s.dense_vector->dimension ? std::optional<uint32_t>(static_cast<uint32_t>(*s.dense_vector->dimension))
                                  : std::nullopt};
  }
  e.sparse_vector = s.sparse_vector;
  return e;
}

EdgeSchemaManifestEntry entry_sections(const EdgeSchemaSpec& s) {
  EdgeSchemaManifestEntry e;
  e.additional_properties = s.additional_properties;
  e.properties = s.properties;
  e.allow_self_loops = s.allow_self_loops;
  e.weight = s.weight;
  e.validity = s.validity;
  return e;
}

// The per-kind differences of a set.
struct NodeKind {
  using Spec = NodeSchemaSpec;
  using Entry = NodeSchemaManifestEntry;
  using Info = NodeSchemaInfo;
  using Reply = reply::NodeSchema;
  static std::vector<Entry>& list(ManifestState& m) { return m.node_schemas; }
  static const std::vector<Entry>& list(const ManifestState& m) { return m.node_schemas; }
  static Result<LabelId> target(LabelAllocation& a, std::string_view name) {
    return a.resolve_or_allocate_node_label_id(name);
  }
  static EngineError revision_overflow() { return node_schema_revision_overflow(); }
  static Result<void> validate(const Spec& s) { return validate_node_schema(s); }
  static Result<void> resolve_rules(LabelAllocation& a, const Spec& s, Entry& e) {
    if (s.label_constraints) {
      e.label_constraints = VS_TRY(resolve_label_rule<NodeLabelConstraintManifestRule>(a, *s.label_constraints));
    }
    return {};
  }
  static Result<void> put(ManifestState& m, Entry e) { return put_node_schema_entry(m, std::move(e)); }
  static Result<Info> describe(const Entry& e, const SchemaLabelNamer& n) { return describe_node_schema(e, n); }
  static Reply reply(Info info) { return Reply{std::make_shared<const Info>(std::move(info))}; }
};

struct EdgeKind {
  using Spec = EdgeSchemaSpec;
  using Entry = EdgeSchemaManifestEntry;
  using Info = EdgeSchemaInfo;
  using Reply = reply::EdgeSchema;
  static std::vector<Entry>& list(ManifestState& m) { return m.edge_schemas; }
  static const std::vector<Entry>& list(const ManifestState& m) { return m.edge_schemas; }
  static Result<LabelId> target(LabelAllocation& a, std::string_view name) {
    return a.resolve_or_allocate_edge_label_id(name);
  }
  static EngineError revision_overflow() { return edge_schema_revision_overflow(); }
  static Result<void> validate(const Spec& s) { return validate_edge_schema(s); }
  static Result<void> resolve_rules(LabelAllocation& a, const Spec& s, Entry& e) {
    if (s.from) e.from = VS_TRY(resolve_label_rule<EndpointLabelManifestRule>(a, *s.from));
    if (s.to) e.to = VS_TRY(resolve_label_rule<EndpointLabelManifestRule>(a, *s.to));
    return {};
  }
  static Result<void> put(ManifestState& m, Entry e) { return put_edge_schema_entry(m, std::move(e)); }
  static Result<Info> describe(const Entry& e, const SchemaLabelNamer& n) { return describe_edge_schema(e, n); }
  static Reply reply(Info info) { return Reply{std::make_shared<const Info>(std::move(info))}; }
};

// After the manifest write: the live registry and catalogue follow the
// written manifest. Neither step may turn the published change into an
// error, so a failure falls back to the state the manifest gives.
void adopt_written_manifest(EngineRuntime& rt, const PendingLabelTokens& pending,
                            std::shared_ptr<const SchemaCatalog> candidate) {
  if (!pending.node.empty() || !pending.edge.empty()) {
    std::unique_lock lock(rt.labels->mutex());
    LabelTokens& tokens = rt.labels->tokens_locked();
    bool ok = true;
    for (const auto& [name, id] : pending.node) {
      ok = ok && register_node_label_token(tokens, name, id, std::nullopt).has_value();
    }
    for (const auto& [name, id] : pending.edge) {
      ok = ok && register_edge_label_token(tokens, name, id, std::nullopt).has_value();
    }
    if (!ok) {
      if (auto loaded = load_label_tokens_from_manifest(rt.manifest)) tokens = std::move(*loaded);
    }
  }
  auto rebuilt = build_schema_catalog(rt.manifest);
  rt.schema_catalog = rebuilt ? std::make_shared<const SchemaCatalog>(std::move(*rebuilt)) : std::move(candidate);
}

// An entry built against `base`, with the label tokens of `tokens` (which
// the caller keeps read-locked when it is the live registry); new labels
// are only pending. The candidate is `base` with the entry put in.
template <typename Kind>
struct PreparedEntry {
  typename Kind::Entry entry;
  PendingLabelTokens pending;
  ManifestState candidate;
  std::shared_ptr<const SchemaCatalog> catalog;
};

template <typename Kind>
Result<PreparedEntry<Kind>> prepare_entry(const ManifestState& base, const LabelTokens& tokens,
                                          const std::string& label, const typename Kind::Spec& spec,
                                          int64_t now) {
  PreparedEntry<Kind> p;
  p.entry = entry_sections(spec);
  LabelAllocation alloc(tokens);
  LabelId label_id = VS_TRY(Kind::target(alloc, label));
  Identity id = VS_TRY(entry_identity(base, Kind::list(base), label_id, now, &Kind::revision_overflow));
  VS_TRY(Kind::validate(spec));
  p.entry.schema_id = id.schema_id;
  p.entry.label_id = label_id;
  p.entry.revision = id.revision;
  p.entry.created_at_ms = id.created_at_ms;
  p.entry.updated_at_ms = now;
  VS_TRY(Kind::resolve_rules(alloc, spec, p.entry));
  p.pending.node = alloc.new_node_tokens();
  p.pending.edge = alloc.new_edge_tokens();

  p.candidate = base;
  copy_label_tokens_into_manifest(tokens, p.candidate);
  VS_TRY(register_new_label_tokens(p.candidate, p.pending.node, p.pending.edge));
  VS_TRY(Kind::put(p.candidate, p.entry));
  p.catalog = std::make_shared<const SchemaCatalog>(VS_TRY(build_schema_catalog(p.candidate)));
  return p;
}

template <typename Kind>
Result<SchemaValidationReport> scan_candidate(const PreparedEntry<Kind>& p, const SourceList& sources,
                                              const std::optional<DenseVectorConfig>& dense,
                                              const SchemaScanOptions& options) {
  LabelTokens tokens = VS_TRY(load_label_tokens_from_manifest(p.candidate));
  if constexpr (std::is_same_v<Kind, NodeKind>) {
    return check_node_schema_scan(sources, namer_of(tokens), p.entry.label_id, *p.catalog, options, dense);
  } else {
    (void)dense;
    return check_edge_schema_scan(sources, namer_of(tokens), p.entry.label_id, *p.catalog, options);
  }
}

template <typename Kind>
Result<typename Kind::Info> apply_set_schema(EngineRuntime& rt, const std::string& label,
                                             const typename Kind::Spec& spec,
                                             const SchemaScanOptions& options) {
  VS_TRY(check_scan_options(options));
  if constexpr (std::is_same_v<Kind, NodeKind>) VS_TRY(check_dense_rule(rt.dense_vector, spec));
  PreparedEntry<Kind> p;
  {
    std::shared_lock lock(rt.labels->mutex());
    p = VS_TRY(prepare_entry<Kind>(rt.manifest, rt.labels->tokens_locked(), label, spec, now_ms()));
  }
  std::shared_ptr<const SourceList> sources = capture_commit_view(rt);
  VS_TRY(reject_schema_validation_report(VS_TRY(scan_candidate(p, *sources, rt.dense_vector, options))));

  typename Kind::Entry& entry = p.entry;
  const int64_t published = now_ms();
  entry.updated_at_ms = published;
  if (entry.revision == 1) entry.created_at_ms = published;
  {
    std::lock_guard manifest_lock(*rt.manifest_mutex);
    ManifestState manifest = VS_TRY(load_manifest_for_update(rt));
    sync_label_tokens_into_manifest(*rt.labels, manifest);
    VS_TRY(register_new_label_tokens(manifest, p.pending.node, p.pending.edge));
    VS_TRY(Kind::put(manifest, entry));
    refresh_manifest_from_engine(rt, manifest);
    VS_TRY(write_runtime_manifest(rt, std::move(manifest)));
  }
  adopt_written_manifest(rt, p.pending, std::move(p.catalog));

  // Names come from the written manifest, which holds every token the
  // entry references.
  LabelTokens written = VS_TRY(load_label_tokens_from_manifest(rt.manifest));
  return Kind::describe(entry, namer_of(written));
}

// The manifest a dry run edits: the view's label tokens (next ids one above
// the largest in use) and schema entries.
ManifestState scratch_manifest_from_view(const ReadView& view) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  LabelId next_node = 1, next_edge = 1;
  for (const auto& [name, id] : view.labels->node_by_name) {
    m.node_label_tokens.emplace(name, id);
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
  m.next_schema_id = view.schemas->next_schema_id;
  return m;
}

template <typename Kind>
Result<SchemaValidationReport> check_schema(DatabaseEngine& engine, const std::string& label,
                                            const typename Kind::Spec& spec,
                                            const SchemaScanOptions& options) {
  VS_TRY(check_scan_options(options));
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  const std::optional<DenseVectorConfig>& dense = view.sources->published->dense_vector;
  if constexpr (std::is_same_v<Kind, NodeKind>) VS_TRY(check_dense_rule(dense, spec));
  ManifestState scratch = scratch_manifest_from_view(view);
  LabelTokens tokens = VS_TRY(load_label_tokens_from_manifest(scratch));
  PreparedEntry<Kind> p = VS_TRY(prepare_entry<Kind>(scratch, tokens, label, spec, now_ms()));
  return scan_candidate(p, *view.sources, dense, options);
}

template <typename Kind>
Result<std::pair<bool, PublishMode>> apply_drop_schema(EngineRuntime& rt, const std::string& label) {
  VS_TRY(validate_label_token_name(label));
  std::optional<LabelId> label_id;
  {
    std::shared_lock lock(rt.labels->mutex());
    const LabelTokens& t = rt.labels->tokens_locked();
    const auto& space = std::is_same_v<Kind, NodeKind> ? t.node : t.edge;
    if (auto it = space.by_name.find(label); it != space.by_name.end()) label_id = it->second;
  }
  const auto& held = Kind::list(rt.manifest);
  if (!label_id || std::none_of(held.begin(), held.end(),
                                [&](const auto& e) { return e.label_id == *label_id; })) {
    return std::pair{false, PublishMode::RemovalsOnly};
  }
  bool removed;
  {
    std::lock_guard manifest_lock(*rt.manifest_mutex);
    ManifestState manifest = VS_TRY(load_manifest_for_update(rt));
    removed = std::erase_if(Kind::list(manifest), [&](const auto& e) { return e.label_id == *label_id; }) > 0;
    refresh_manifest_from_engine(rt, manifest);
    VS_TRY(write_runtime_manifest(rt, std::move(manifest)));
  }
  if (!removed) return std::pair{false, PublishMode::RemovalsOnly};
  if (auto rebuilt = build_schema_catalog(rt.manifest)) {
    rt.schema_catalog = std::make_shared<const SchemaCatalog>(std::move(*rebuilt));
  }
  return std::pair{true, PublishMode::KeepLabels};
}

template <typename Kind, typename Request>
HandlerOutcome run_set(EngineRuntime& rt, const Request& r) {
  if (!r.schema || !r.options) {
    return {Err(EngineError::invalid_operation("schema request carries no schema")), PublishMode::RemovalsOnly};
  }
  auto info = apply_set_schema<Kind>(rt, r.label, *r.schema, *r.options);
  if (!info) return {Err(info.error()), PublishMode::RemovalsOnly};
  return {CoreWriteReply(Kind::reply(std::move(*info))), PublishMode::FreshLabels};
}

template <typename Kind>
HandlerOutcome run_drop(EngineRuntime& rt, const std::string& label) {
  auto dropped = apply_drop_schema<Kind>(rt, label);
  if (!dropped) return {Err(dropped.error()), PublishMode::RemovalsOnly};
  return {CoreWriteReply(reply::Bool{dropped->first}), dropped->second};
}

template <typename Entry, typename Info, typename Describe>
Result<std::vector<Info>> list_schemas(DatabaseEngine& engine, bool nodes, Describe&& describe) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  SchemaLabelNamer names = namer_of(*view.labels);
  std::vector<Info> out;
  const auto& list = [&]() -> const std::vector<Entry>& {
    if constexpr (std::is_same_v<Entry, NodeSchemaManifestEntry>) return view.schemas->node_schemas;
    else return view.schemas->edge_schemas;
  }();
  (void)nodes;
  for (const Entry& e : list) out.push_back(VS_TRY(describe(e, names)));
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.label < b.label; });
  return out;
}

}  // namespace

HandlerOutcome run_set_node_schema(EngineRuntime& rt, const req::SetNodeSchema& r) {
  return run_set<NodeKind>(rt, r);
}
HandlerOutcome run_set_edge_schema(EngineRuntime& rt, const req::SetEdgeSchema& r) {
  return run_set<EdgeKind>(rt, r);
}
HandlerOutcome run_drop_node_schema(EngineRuntime& rt, const req::DropNodeSchema& r) {
  return run_drop<NodeKind>(rt, r.label);
}
HandlerOutcome run_drop_edge_schema(EngineRuntime& rt, const req::DropEdgeSchema& r) {
  return run_drop<EdgeKind>(rt, r.label);
}

Result<NodeSchemaInfo> set_node_schema(DatabaseEngine& engine, std::string label,
                                       NodeSchemaSpec schema, SchemaScanOptions options) {
  auto r = VS_TRY(submit_expecting<reply::NodeSchema>(
      engine,
      req::SetNodeSchema{std::move(label), std::make_shared<const NodeSchemaSpec>(std::move(schema)),
                         std::make_shared<const SchemaScanOptions>(options)},
      "set_node_schema must return node schema info"));
  return *r.info;
}

Result<EdgeSchemaInfo> set_edge_schema(DatabaseEngine& engine, std::string label,
                                       EdgeSchemaSpec schema, SchemaScanOptions options) {
  auto r = VS_TRY(submit_expecting<reply::EdgeSchema>(
      engine,
      req::SetEdgeSchema{std::move(label), std::make_shared<const EdgeSchemaSpec>(std::move(schema)),
                         std::make_shared<const SchemaScanOptions>(options)},
      "set_edge_schema must return edge schema info"));
  return *r.info;
}

Result<bool> drop_node_schema(DatabaseEngine& engine, std::string label) {
  auto r = VS_TRY(submit_expecting<reply::Bool>(engine, req::DropNodeSchema{std::move(label)},
                                                "drop_node_schema must return bool"));
  return r.value;
}

Result<bool> drop_edge_schema(DatabaseEngine& engine, std::string label) {
  auto r = VS_TRY(submit_expecting<reply::Bool>(engine, req::DropEdgeSchema{std::move(label)},
                                                "drop_edge_schema must return bool"));
  return r.value;
}

Result<std::optional<NodeSchemaInfo>> get_node_schema(DatabaseEngine& engine, std::string_view label) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  std::optional<LabelId> id = VS_TRY(lookup_node_label_id(*view.labels, label));
  if (!id) return std::optional<NodeSchemaInfo>();
  for (const NodeSchemaManifestEntry& e : view.schemas->node_schemas) {
    if (e.label_id == *id) return std::optional<NodeSchemaInfo>(VS_TRY(describe_node_schema(e, namer_of(*view.labels))));
  }
  return std::optional<NodeSchemaInfo>();
}

Result<std::optional<EdgeSchemaInfo>> get_edge_schema(DatabaseEngine& engine, std::string_view label) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  std::optional<LabelId> id = VS_TRY(lookup_edge_label_id(*view.labels, label));
  if (!id) return std::optional<EdgeSchemaInfo>();
  for (const EdgeSchemaManifestEntry& e : view.schemas->edge_schemas) {
    if (e.label_id == *id) return std::optional<EdgeSchemaInfo>(VS_TRY(describe_edge_schema(e, namer_of(*view.labels))));
  }
  return std::optional<EdgeSchemaInfo>();
}

Result<SchemaValidationReport> check_node_schema(DatabaseEngine& engine, const std::string& label,
                                                 const NodeSchemaSpec& schema,
                                                 const SchemaScanOptions& options) {
  return check_schema<NodeKind>(engine, label, schema, options);
}

Result<SchemaValidationReport> check_edge_schema(DatabaseEngine& engine, const std::string& label,
                                                 const EdgeSchemaSpec& schema,
                                                 const SchemaScanOptions& options) {
  return check_schema<EdgeKind>(engine, label, schema, options);
}

Result<std::vector<NodeSchemaInfo>> list_node_schemas(DatabaseEngine& engine) {
  return list_schemas<NodeSchemaManifestEntry, NodeSchemaInfo>(engine, true, &describe_node_schema);
}

Result<std::vector<EdgeSchemaInfo>> list_edge_schemas(DatabaseEngine& engine) {
  return list_schemas<EdgeSchemaManifestEntry, EdgeSchemaInfo>(engine, false, &describe_edge_schema);
}

}  // namespace velstrand
