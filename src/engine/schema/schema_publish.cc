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

#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "engine/lifecycle/manifest_update.h"
#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_definition.h"
#include "engine/schema/schema_describe.h"
#include "engine/schema/schema_entry.h"
#include "engine/schema/schema_scan.h"
#include "engine/view/label_catalog.h"

namespace velstrand {

namespace {

// The per-kind differences of a set: the types, where the manifest and a
// view's schemas list the kind's entries, and how an entry is put and
// described.
template <typename SpecT, typename EntryT, typename InfoT, typename ReplyT,
          std::vector<EntryT> ManifestState::*kList, std::vector<EntryT> SchemaSnapshot::*kViewList,
          Result<void> (*kPut)(ManifestState&, EntryT),
          Result<InfoT> (*kDescribe)(const EntryT&, const SchemaLabelNamer&)>
struct SchemaKind {
  using Spec = SpecT;
  using Entry = EntryT;
  using Info = InfoT;
  using Reply = ReplyT;
  // The three list overloads let the same template code edit a manifest, read a const one or read
  // a published view's snapshot; the member pointers are fixed at compile time, so a kind costs no
  // run-time dispatch.
  static std::vector<Entry>& list(ManifestState& m) { return m.*kList; }
  static const std::vector<Entry>& list(const ManifestState& m) { return m.*kList; }
  static const std::vector<Entry>& list(const SchemaSnapshot& s) { return s.*kViewList; }
  static Result<void> put(ManifestState& m, Entry e) { return kPut(m, std::move(e)); }
  static Result<Info> describe(const Entry& e, const SchemaLabelNamer& n) { return kDescribe(e, n); }
  // The info goes into the reply behind a shared pointer to const, so whoever receives it must
  // copy it out, as submit_set does.
  static Reply reply(Info info) { return Reply{std::make_shared<const Info>(std::move(info))}; }
};

// Binds the templates below to node schemas. Each kind supplies the same static functions, so a
// set, check, drop, get or list is written once and picks its types through Kind.
struct NodeKind
    : SchemaKind<NodeSchemaSpec, NodeSchemaManifestEntry, NodeSchemaInfo, reply::NodeSchema,
                 &ManifestState::node_schemas, &SchemaSnapshot::node_schemas, &put_node_schema_entry,
                 &describe_node_schema> {
  static Result<Entry> build(ManifestState& m, LabelAllocation& a, std::string_view label,
                             const Spec& s, const std::optional<DenseVectorConfig>& dense,
                             int64_t now) {
    return build_node_schema_entry(m, a, label, s, dense, now);
  }
  static Result<std::optional<LabelId>> label_id(const LabelCatalog& c, std::string_view label) {
    return lookup_node_label_id(c, label);
  }
};

// The edge counterpart of NodeKind. Its build takes the dense-vector configuration only to keep
// the call in prepare_entry the same for both kinds, and does not pass it on.
struct EdgeKind
    : SchemaKind<EdgeSchemaSpec, EdgeSchemaManifestEntry, EdgeSchemaInfo, reply::EdgeSchema,
                 &ManifestState::edge_schemas, &SchemaSnapshot::edge_schemas, &put_edge_schema_entry,
                 &describe_edge_schema> {
  static Result<Entry> build(ManifestState& m, LabelAllocation& a, std::string_view label,
                             const Spec& s, const std::optional<DenseVectorConfig>&, int64_t now) {
    return build_edge_schema_entry(m, a, label, s, now);
  }
  static Result<std::optional<LabelId>> label_id(const LabelCatalog& c, std::string_view label) {
    return lookup_edge_label_id(c, label);
  }
};

// An entry built against `base` with the label tokens of `tokens` (which
// the caller keeps read-locked when it is the live registry); new labels
// are only pending. The candidate is `base` with those tokens, the pending
// ones and the entry put in.
template <typename Kind>
struct PreparedEntry {
  // In a set the times are stamped again just before the write, so the values given here by
  // prepare_entry are provisional.
  typename Kind::Entry entry;
  // Tokens this entry needs that the source tokens did not have. They are carried to the manifest
  // write and from there to adopt_written_schema_manifest.
  SchemaLabelTokenList new_node;
  SchemaLabelTokenList new_edge;
  ManifestState candidate;
  // Built from the candidate. The scan judges records against it, and a set later hands it over as
  // the fallback catalogue.
  std::shared_ptr<const SchemaCatalog> catalog;
};

// Works on its own copy of `base`, so a failure at any step leaves the manifest and the token
// registry as they were. The order matters: known tokens are copied in first, the build then puts
// the entry into the candidate, the pending tokens follow, and the catalogue is compiled last so
// that it is made from a complete manifest.
template <typename Kind>
Result<PreparedEntry<Kind>> prepare_entry(const ManifestState& base, const LabelTokens& tokens,
                                          const std::string& label, const typename Kind::Spec& spec,
                                          const std::optional<DenseVectorConfig>& dense,
                                          int64_t now) {
  PreparedEntry<Kind> p;
  p.candidate = base;
  copy_label_tokens_into_manifest(tokens, p.candidate);
  LabelAllocation alloc(tokens);
  p.entry = VS_TRY(Kind::build(p.candidate, alloc, label, spec, dense, now));
  p.new_node = alloc.new_node_tokens();
  p.new_edge = alloc.new_edge_tokens();
  // The allocation only records new tokens; without this step the candidate would hold an entry
  // whose label ids have no names in it.
  VS_TRY(register_new_label_tokens(p.candidate, p.new_node, p.new_edge));
  p.catalog = std::make_shared<const SchemaCatalog>(VS_TRY(build_schema_catalog(p.candidate)));
  return p;
}

// Runs the existing-data scan of one label against the candidate catalogue. It returns the report
// without judging it: a dry run hands the report to its caller, while a set passes it to
// reject_schema_validation_report.
template <typename Kind>
Result<SchemaValidationReport> scan_candidate(const PreparedEntry<Kind>& p, const SourceList& sources,
                                              const std::optional<DenseVectorConfig>& dense,
                                              const SchemaScanOptions& options) {
  // Names are taken from the candidate and not from the live registry, because a label that is
  // still pending has a name only there.
  LabelTokens tokens = VS_TRY(load_label_tokens_from_manifest(p.candidate));
  if constexpr (std::is_same_v<Kind, NodeKind>) {
    return check_node_schema_scan(sources, schema_label_namer(tokens), p.entry.label_id, *p.catalog,
                                  options, dense);
  } else {
    (void)dense;
    return check_edge_schema_scan(sources, schema_label_namer(tokens), p.entry.label_id, *p.catalog,
                                  options);
  }
}

// Carries one set from checks to publication. Everything up to the manifest write may return early
// with nothing published; `published` turns true directly after the write, so the caller can tell
// an error before that point from one after it.
template <typename Kind>
Result<typename Kind::Info> apply_set_schema(EngineRuntime& rt, const std::string& label,
                                             const typename Kind::Spec& spec,
                                             const SchemaScanOptions& options, bool& published) {
  // These checks need neither a lock nor a scan, so a bad request is refused before the costly
  // steps begin.
  VS_TRY(check_schema_scan_options(options));
  if constexpr (std::is_same_v<Kind, NodeKind>) VS_TRY(check_node_dense_rule(rt.catalog.dense_vector(), spec));
  // Declared outside the block so that the result outlives the lock. The entry, tokens and
  // catalogue in it are its own copies and stay valid once the registry is unlocked.
  PreparedEntry<Kind> p;
  {
    // tokens_locked() hands out the registry's own tokens, so the lock has to cover the whole
    // prepare_entry call. It ends before the scan, which may be long, and before the later calls
    // that are given the registry itself.
    std::shared_lock lock(rt.catalog.labels().mutex());
    p = VS_TRY(prepare_entry<Kind>(rt.manifest.current(), rt.catalog.labels().tokens_locked(), label, spec,
                                   rt.catalog.dense_vector(), schema_clock_ms()));
  }
  // The shared pointer keeps the captured sources alive for the length of the scan.
  std::shared_ptr<const SourceList> sources =
      capture_commit_view(rt.published, rt.memtables, rt.catalog.labels(), rt.ids);
  SchemaValidationReport report = VS_TRY(scan_candidate(p, *sources, rt.catalog.dense_vector(), options));
  // The last gate before anything is written: a report that is refused here ends the set with the
  // manifest untouched.
  VS_TRY(reject_schema_validation_report(report));

  typename Kind::Entry& entry = p.entry;
  // The clock is read again after the scan so that the stored time is that of the publication. If
  // the entry was prepared at 1000 and the scan ended at 4000, updated_at_ms becomes 4000;
  // created_at_ms follows only for revision 1, while an entry at revision 3 keeps its first
  // creation time.
  const int64_t published_at = schema_clock_ms();
  entry.updated_at_ms = published_at;
  if (entry.revision == 1) entry.created_at_ms = published_at;
  {
    RuntimeManifest runtime_manifest(rt);
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    // The entry goes into a freshly loaded manifest, not into the candidate, which was only a
    // basis for checking. Until the write, each failure drops this local copy and nothing else.
    ManifestState manifest = VS_TRY(runtime_manifest.load_for_update());
    sync_label_tokens_into_manifest(rt.catalog.labels(), manifest);
    // The registry has not yet heard of the pending tokens, so the sync above cannot bring them;
    // they are added by hand before the entry that refers to them.
    VS_TRY(register_new_label_tokens(manifest, p.new_node, p.new_edge));
    VS_TRY(Kind::put(manifest, entry));
    runtime_manifest.refresh(manifest);
    // The manifest is moved away here, so later steps read the written state through
    // rt.manifest.current().
    VS_TRY(runtime_manifest.write(std::move(manifest)));
  }
  // Must directly follow the successful write. Loading the names or describing the entry can still
  // fail below, and run_set then has to publish the change along with the error.
  published = true;
  adopt_written_schema_manifest(rt.catalog.labels(), rt.schema, rt.manifest.current(), p.new_node, p.new_edge,
                                std::move(p.catalog));

  // Names come from the written manifest, which holds every token the
  // entry references.
  LabelTokens written = VS_TRY(load_label_tokens_from_manifest(rt.manifest.current()));
  return Kind::describe(entry, schema_label_namer(written));
}

// The dry run of a set. It shares prepare_entry and scan_candidate with apply_set_schema but
// starts from a scratch manifest, so the tokens it allocates disappear with its local variables.
template <typename Kind>
Result<SchemaValidationReport> check_schema(DatabaseEngine& engine, const std::string& label,
                                            const typename Kind::Spec& spec,
                                            const SchemaScanOptions& options) {
  VS_TRY(check_schema_scan_options(options));
  // The view, its sources and the `dense` reference all belong to this guard, so it has to live
  // until the scan has returned.
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  const std::optional<DenseVectorConfig>& dense = view.sources->published->dense_vector;
  ManifestState scratch = scratch_manifest_from_view(view);
  // These tokens are local to the call, so unlike the set path no registry lock is needed around
  // prepare_entry.
  LabelTokens tokens = VS_TRY(load_label_tokens_from_manifest(scratch));
  PreparedEntry<Kind> p =
      VS_TRY(prepare_entry<Kind>(scratch, tokens, label, spec, dense, schema_clock_ms()));
  return scan_candidate(p, *view.sources, dense, options);
}

// Returns whether an entry was removed and how the result is to be published. An unknown label or
// one without a schema is a plain false and not an error; only a malformed name or a failed
// manifest step is an error.
template <typename Kind>
Result<std::pair<bool, PublishMode>> apply_drop_schema(RuntimeManifest& runtime_manifest,
                                                       const LabelTokenRegistry& labels, SchemaState& schema,
                                                       const std::string& label) {
  VS_TRY(validate_label_token_name(label));
  std::optional<LabelId> label_id;
  {
    std::shared_lock lock(labels.mutex());
    const LabelTokens& t = labels.tokens_locked();
    const auto& space = std::is_same_v<Kind, NodeKind> ? t.node : t.edge;
    // The id is copied out while the lock is held; the iterator must not be used after it.
    if (auto it = space.by_name.find(label); it != space.by_name.end()) label_id = it->second;
  }
  const auto& held = Kind::list(runtime_manifest.current());
  // Leaves early without a manifest write when there is nothing to drop. The test for a missing id
  // comes first because the lambda dereferences it.
  if (!label_id || std::none_of(held.begin(), held.end(),
                                [&](const auto& e) { return e.label_id == *label_id; })) {
    return std::pair{false, PublishMode::RemovalsOnly};
  }
  bool removed;
  {
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    ManifestState manifest = VS_TRY(runtime_manifest.load_for_update());
    // The answer comes from the manifest that is about to be written, not from the earlier look at
    // the current one. Only the schema entry goes; the label keeps its token.
    removed = std::erase_if(Kind::list(manifest), [&](const auto& e) { return e.label_id == *label_id; }) > 0;
    runtime_manifest.refresh(manifest);
    VS_TRY(runtime_manifest.write(std::move(manifest)));
  }
  if (!removed) return std::pair{false, PublishMode::RemovalsOnly};
  // Rebuilt only after a successful write, so a failed drop leaves the running catalogue enforcing
  // the old schema.
  schema.rebuild(runtime_manifest.current());
  return std::pair{true, PublishMode::KeepLabels};
}

// Turns the result of a set into the coordinator's outcome. The request holds its schema and
// options by pointer, so both are tested before they are dereferenced.
template <typename Kind, typename Request>
HandlerOutcome run_set(EngineRuntime& rt, const Request& r) {
  if (!r.schema || !r.options) {
    return {Err(EngineError::invalid_operation("schema request carries no schema")), PublishMode::RemovalsOnly};
  }
  bool published = false;
  auto info = apply_set_schema<Kind>(rt, r.label, *r.schema, *r.options, published);
  // A change standing in the manifest is published even when its answer
  // could not be built.
  if (!info) return {Err(info.error()), published ? PublishMode::FreshLabels : PublishMode::RemovalsOnly};
  return {CoreWriteReply(Kind::reply(std::move(*info))), PublishMode::FreshLabels};
}

// A drop that found nothing still gives a successful reply holding false, together with the
// publish mode chosen by apply_drop_schema.
template <typename Kind>
HandlerOutcome run_drop(EngineRuntime& rt, const std::string& label) {
  RuntimeManifest manifest(rt);
  auto dropped = apply_drop_schema<Kind>(manifest, rt.catalog.labels(), rt.schema, label);
  if (!dropped) return {Err(dropped.error()), PublishMode::RemovalsOnly};
  return {CoreWriteReply(reply::Bool{dropped->first}), dropped->second};
}

// Moves the schema and copies the options into shared const objects owned by the request, so the
// request does not depend on the caller's variables while it is handled elsewhere.
template <typename Kind, typename Request>
Result<typename Kind::Info> submit_set(DatabaseEngine& engine, std::string label,
                                       typename Kind::Spec schema, SchemaScanOptions options,
                                       const char* invariant_text) {
  auto r = VS_TRY(submit_expecting<typename Kind::Reply>(
      engine,
      Request{std::move(label), std::make_shared<const typename Kind::Spec>(std::move(schema)),
              std::make_shared<const SchemaScanOptions>(options)},
      invariant_text));
  // The reply shares its info as const, so the caller gets a copy.
  return *r.info;
}

template <typename Kind>
Result<std::vector<typename Kind::Info>> list_schemas(DatabaseEngine& engine) {
  using Info = typename Kind::Info;
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  // One namer serves the whole list; it reads the label catalogue of the view, which the guard
  // keeps in place.
  SchemaLabelNamer names = schema_label_namer(*view.labels);
  std::vector<Info> out;
  for (const auto& e : Kind::list(*view.schemas)) out.push_back(VS_TRY(Kind::describe(e, names)));
  // Strings compare byte by byte, so capitals come before small letters: "Zoo" is listed before
  // "apple".
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.label < b.label; });
  return out;
}

// Resolves the name to an id first and then searches the view's entries by that id. A label the
// view does not know and a label without an entry both end as an empty optional; a lookup error is
// passed on.
template <typename Kind>
Result<std::optional<typename Kind::Info>> get_schema(DatabaseEngine& engine, std::string_view label) {
  using Info = typename Kind::Info;
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  std::optional<LabelId> id = VS_TRY(Kind::label_id(*view.labels, label));
  if (!id) return std::optional<Info>();
  for (const auto& e : Kind::list(*view.schemas)) {
    if (e.label_id == *id) return std::optional<Info>(VS_TRY(Kind::describe(e, schema_label_namer(*view.labels))));
  }
  return std::optional<Info>();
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

// Blocks on submit_set, which sends the change through the engine's request path to
// run_set_node_schema; the change is not applied by this function itself.
Result<NodeSchemaInfo> set_node_schema(DatabaseEngine& engine, std::string label,
                                       NodeSchemaSpec schema, SchemaScanOptions options) {
  return submit_set<NodeKind, req::SetNodeSchema>(engine, std::move(label), std::move(schema),
                                                  options, "set_node_schema must return node schema info");
}

Result<EdgeSchemaInfo> set_edge_schema(DatabaseEngine& engine, std::string label,
                                       EdgeSchemaSpec schema, SchemaScanOptions options) {
  return submit_set<EdgeKind, req::SetEdgeSchema>(engine, std::move(label), std::move(schema),
                                                  options, "set_edge_schema must return edge schema info");
}

// True means that an entry was removed, false that the label had none or is unknown.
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
  return get_schema<NodeKind>(engine, label);
}

Result<std::optional<EdgeSchemaInfo>> get_edge_schema(DatabaseEngine& engine, std::string_view label) {
  return get_schema<EdgeKind>(engine, label);
}

// Unlike the setters this submits no request; the whole check runs inside the call, under a read
// guard.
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
  return list_schemas<NodeKind>(engine);
}

Result<std::vector<EdgeSchemaInfo>> list_edge_schemas(DatabaseEngine& engine) {
  return list_schemas<EdgeKind>(engine);
}

}  // namespace velstrand
