// A set or an alter with set operations runs: the duplicate-target check,
// the options, the entries built against a working copy of the runtime
// manifest under the registry's read lock (new labels only pending), a
// candidate catalogue, the scans of every target against it, and then the
// one manifest write, token registration, catalogue rebuild and the listing
// of what is published. Drops look the labels up, write the manifest once
// (when something goes) and rebuild the catalogue.
#include "engine/schema/graph_schema.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "engine/lifecycle/manifest_update.h"
#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_describe.h"
#include "engine/schema/schema_entry.h"
#include "engine/view/label_catalog.h"

namespace velstrand {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Relies on `insert` reporting whether the label was new, so the first repeat ends the check. The
// set knows labels only, not kinds; each caller must keep one set per kind and pass the matching
// text for the message.
Result<void> insert_unique_graph_schema_target(NameSet& seen, const std::string& label,
                                               std::string_view kind, std::string_view operation) {
  if (!seen.insert(label).second) {
    return Err(EngineError::invalid_operation(fmt::format(
        "invalid graph schema: duplicate {} target '{}' in {}", kind, label, operation)));
  }
  return {};
}

// Nodes and edges are tracked apart: "KNOWS" once as a node schema and once as an edge schema
// passes, while "KNOWS" twice among the node schemas fails. The spec holds plain sequences, so
// nothing earlier rules a repeat out.
Result<void> check_graph_schema_targets_unique(const GraphSchemaSpec& spec,
                                               std::string_view operation) {
  NameSet nodes, edges;
  for (const auto& [label, schema] : spec.node_schemas) {
    VS_TRY(insert_unique_graph_schema_target(nodes, label, "node", operation));
  }
  for (const auto& [label, schema] : spec.edge_schemas) {
    VS_TRY(insert_unique_graph_schema_target(edges, label, "edge", operation));
  }
  return {};
}

// Only zero is refused here; there is no upper limit. Callers run this before any entry is built,
// so a bad option fails before labels are allocated or records scanned.
Result<void> check_graph_chunk_size(const SchemaScanOptions& options) {
  if (options.chunk_size == 0) {
    return Err(EngineError::invalid_operation(
        "invalid graph schema: options.chunk_size must be positive"));
  }
  return {};
}

// The entries of one spec as built, kept beside the manifest they were built into. A replacement
// needs them to tell its own entries from those that were there before.
struct BuiltEntries {
  std::vector<NodeSchemaManifestEntry> nodes;
  std::vector<EdgeSchemaManifestEntry> edges;
  std::vector<GraphSchemaTarget> targets;  // node schemas, then edge schemas, in spec order
};

// Builds every entry of `spec` into `working`, node schemas first, each in
// the caller's order, so new schemas take consecutive ids in that order.
Result<BuiltEntries> build_entries(ManifestState& working, LabelAllocation& labels,
                                   const GraphSchemaSpec& spec,
                                   const std::optional<DenseVectorConfig>& dense, int64_t now) {
  BuiltEntries b;
  for (const auto& [label, schema] : spec.node_schemas) {
    // A failure here leaves `working` partly changed, so callers must pass a copy they can throw
    // away. Both do: the candidate of a publish and the scratch manifest of a dry run.
    NodeSchemaManifestEntry e = VS_TRY(build_node_schema_entry(working, labels, label, schema, dense, now));
    b.targets.push_back(GraphSchemaTarget{GraphSchemaTargetKind::Node, e.label_id, label});
    b.nodes.push_back(std::move(e));
  }
  // The same `labels` serves both loops, so labels first seen in the node schemas are already
  // pending when the edge schemas are built.
  for (const auto& [label, schema] : spec.edge_schemas) {
    EdgeSchemaManifestEntry e = VS_TRY(build_edge_schema_entry(working, labels, label, schema, now));
    b.targets.push_back(GraphSchemaTarget{GraphSchemaTargetKind::Edge, e.label_id, label});
    b.edges.push_back(std::move(e));
  }
  return b;
}

// For a replacement: the built entries become the whole lists.
void keep_only_built(ManifestState& working, BuiltEntries& built) {
  // Orders the lists by label id, whatever order the caller used. `targets` is left alone and
  // stays in spec order.
  auto by_label = [](const auto& a, const auto& b) { return a.label_id < b.label_id; };
  std::sort(built.nodes.begin(), built.nodes.end(), by_label);
  std::sort(built.edges.begin(), built.edges.end(), by_label);
  // This assignment is what drops schemas in a set: an entry that was not built is no longer
  // listed. With schemas on labels 1, 2 and 3 and a set naming 3 and then 1, the list becomes 1, 3
  // and label 2 has lost its schema. An empty spec empties both lists.
  working.node_schemas = built.nodes;
  working.edge_schemas = built.edges;
}

template <typename Entry>
std::set<LabelId> labels_of(const std::vector<Entry>& entries) {
  std::set<LabelId> out;
  for (const Entry& e : entries) out.insert(e.label_id);
  return out;
}

// Counts labels that had a schema and no longer do. With {1, 2, 3} before and entries for 2, 3 and
// 4 after, the result is 1: label 4 is new and not counted, and a schema replaced under the same
// label is not a drop.
template <typename Entry>
uint64_t count_gone(const std::set<LabelId>& before, const std::vector<Entry>& after) {
  std::set<LabelId> now = labels_of(after);
  return static_cast<uint64_t>(std::count_if(before.begin(), before.end(),
                                             [&](LabelId id) { return !now.contains(id); }));
}

// Replaces the times of the entries this operation published. Entries that an add merely carries
// over are not in `targets` and keep their times. Node and edge ids are matched in separate sets
// because the two kinds have separate token spaces, so an id means something only within its kind.
void stamp_published_schema_times(ManifestState& m, std::span<const GraphSchemaTarget> targets,
                                  int64_t time) {
  std::set<LabelId> nodes, edges;
  for (const GraphSchemaTarget& t : targets) {
    (t.target_kind == GraphSchemaTargetKind::Node ? nodes : edges).insert(t.label_id);
  }
  auto stamp = [time](auto& e) {
    e.updated_at_ms = time;
    // Only a first revision gets a new creation time; a later revision keeps the one it was built
    // with.
    if (e.revision == 1) e.created_at_ms = time;
  };
  for (auto& e : m.node_schemas) {
    if (nodes.contains(e.label_id)) stamp(e);
  }
  for (auto& e : m.edge_schemas) {
    if (edges.contains(e.label_id)) stamp(e);
  }
}

// The one manifest write of a set or an add: both entry lists replaced
// wholesale by the candidate's, with its new label tokens and counter.
Result<void> publish_schema_catalog_replacement(RuntimeManifest& manifest, const LabelTokenRegistry& labels,
                                                const ManifestState& candidate,
                                                const SchemaLabelTokenList& new_node,
                                                const SchemaLabelTokenList& new_edge) {
  // Held from the load to the end of the write, so another holder of this mutex cannot change the
  // manifest between the two.
  std::lock_guard manifest_lock(manifest.mutex());
  ManifestState m = VS_TRY(manifest.load_for_update());
  // Brings in the registry's tokens first, then adds the pending ones, so that every label the new
  // entries refer to is in the same write as the entries.
  sync_label_tokens_into_manifest(labels, m);
  VS_TRY(register_new_label_tokens(m, new_node, new_edge));
  // Assigned, not merged: a schema change landing between the building of `candidate` and this
  // point would be lost. That holds because sets and alters run on the coordinator under the
  // runtime mutex. The rest of the manifest comes from the fresh load, not from the candidate.
  m.node_schemas = candidate.node_schemas;
  m.edge_schemas = candidate.edge_schemas;
  m.next_schema_id = candidate.next_schema_id;
  manifest.refresh(m);
  return manifest.write(std::move(m));
}

// Removes the entries of the given labels (all of them when null) in one
// manifest write, then rebuilds the catalogue `schema` from it.
Result<void> write_schema_removals(RuntimeManifest& manifest, SchemaState& schema,
                                   const std::set<LabelId>* nodes, const std::set<LabelId>* edges) {
  // `nodes` alone decides between the two cases, and `edges` is dereferenced whenever `nodes` is
  // not null. Pass both or neither; an empty set is fine and removes nothing of its kind.
  std::lock_guard manifest_lock(manifest.mutex());
  ManifestState m = VS_TRY(manifest.load_for_update());
  if (nodes == nullptr) {
    m.node_schemas.clear();
    m.edge_schemas.clear();
  } else {
    std::erase_if(m.node_schemas, [&](const auto& e) { return nodes->contains(e.label_id); });
    std::erase_if(m.edge_schemas, [&](const auto& e) { return edges->contains(e.label_id); });
  }
  manifest.refresh(m);
  VS_TRY(manifest.write(std::move(m)));
  // Reached only after a successful write, so a failed one leaves the catalogue as it was. The
  // manifest lock is still held, so the rebuild reads the state just written.
  schema.rebuild(manifest.current());
  return {};
}

// `Info` has to be named by the caller, since it appears only in the result. One failing
// description fails the whole list. Sorting comes last because the entries arrive in manifest
// order, not by label.
template <typename Info, typename Entry, typename Describe>
Result<std::vector<Info>> describe_all(const std::vector<Entry>& entries, const SchemaLabelNamer& names,
                                       Describe&& describe) {
  std::vector<Info> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(VS_TRY(describe(e, names)));
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.label < b.label; });
  return out;
}

// May fail after the node list is already filled in. Callers must either overwrite both lists with
// a second attempt or clear them.
Result<void> list_with(const ManifestState& m, const SchemaLabelNamer& names,
                       GraphSchemaPublishResult& out) {
  out.node_schemas = VS_TRY(describe_all<NodeSchemaInfo>(m.node_schemas, names, &describe_node_schema));
  out.edge_schemas = VS_TRY(describe_all<EdgeSchemaInfo>(m.edge_schemas, names, &describe_edge_schema));
  return {};
}

// Every published schema, described with the registry's names; should the
// registry lack a name, with the written manifest's, which holds every
// token its entries reference.
Result<void> list_published_schema_infos(const LabelTokenRegistry& labels, const ManifestState& manifest,
                                         GraphSchemaPublishResult& out) {
  {
    // The first attempt's error is dropped on purpose and leads to the fallback below. The namer
    // is built over the registry's own tokens, so it is used only while this lock is held; the
    // fallback works on its own tokens and needs no lock.
    std::shared_lock lock(labels.mutex());
    if (list_with(manifest, schema_label_namer(labels.tokens_locked()), out)) return {};
  }
  LabelTokens written = VS_TRY(load_label_tokens_from_manifest(manifest));
  return list_with(manifest, schema_label_namer(written), out);
}

// What a handler hands on: the reply's content and how the change is to be published. The default
// mode stands when an alter finds nothing to drop.
struct Published {
  GraphSchemaPublishResult result;
  PublishMode mode = PublishMode::RemovalsOnly;
};

// A set (replace) or an add (keep the other schemas): checked in full
// before the one manifest write.
Result<Published> apply_publish(EngineRuntime& rt, const GraphSchemaSpec& spec,
                                const SchemaScanOptions& options, bool replace) {
  const int64_t now = schema_clock_ms();
  // Taken before anything is built, as the counts of dropped schemas compare these sets with the
  // candidate's lists.
  const std::set<LabelId> nodes_before = labels_of(rt.manifest.current().node_schemas);
  const std::set<LabelId> edges_before = labels_of(rt.manifest.current().edge_schemas);
  ManifestState candidate;
  BuiltEntries built;
  SchemaLabelTokenList new_node, new_edge;
  {
    // `tokens` refers into the registry and the allocation is made from it, so the entries are
    // built and the pending tokens copied out before the lock goes. The long scans below run
    // without it.
    std::shared_lock lock(rt.catalog.labels().mutex());
    const LabelTokens& tokens = rt.catalog.labels().tokens_locked();
    candidate = rt.manifest.current();
    copy_label_tokens_into_manifest(tokens, candidate);
    LabelAllocation alloc(tokens);
    built = VS_TRY(build_entries(candidate, alloc, spec, rt.catalog.dense_vector(), now));
    if (replace) keep_only_built(candidate, built);
    new_node = alloc.new_node_tokens();
    new_edge = alloc.new_edge_tokens();
  }
  // The registry does not know the new labels yet. Adding them to the candidate lets the catalogue
  // and the lookups below resolve their names, while a failure later on leaves the registry
  // untouched.
  VS_TRY(register_new_label_tokens(candidate, new_node, new_edge));
  Published p;
  GraphSchemaPublishResult& r = p.result;
  r.operation = replace ? GraphSchemaOperationKind::Set : GraphSchemaOperationKind::Add;
  // An add never removes a schema, so its drop counts stay zero.
  if (replace) {
    r.node_schemas_dropped = count_gone(nodes_before, candidate.node_schemas);
    r.edge_schemas_dropped = count_gone(edges_before, candidate.edge_schemas);
    r.targets_dropped = r.node_schemas_dropped + r.edge_schemas_dropped;
  }
  auto catalog = std::make_shared<const SchemaCatalog>(VS_TRY(build_schema_catalog(candidate)));
  LabelTokens lookups = VS_TRY(load_label_tokens_from_manifest(candidate));
  std::shared_ptr<const SourceList> sources =
      capture_commit_view(rt.published, rt.memtables, rt.catalog.labels(), rt.ids);
  // Scans the records of the targets only, but against the catalogue of the whole candidate, so
  // kept schemas count too. The names come from `lookups`, since a target's label may not be in
  // the registry.
  r.validation = VS_TRY(check_graph_schema_targets(*sources, schema_label_namer(lookups),
                                                   built.targets, *catalog, options, r.operation,
                                                   rt.catalog.dense_vector()));
  // The last check on the records: a rejected report returns here, with nothing written and no
  // label registered.
  VS_TRY(reject_graph_schema_check_report(r.validation));
  // Reads the clock again, so published entries carry a time after the scans, not the one they
  // were built with. The catalogue compiled above copies no times, so it still matches the
  // candidate.
  stamp_published_schema_times(candidate, built.targets, schema_clock_ms());
  RuntimeManifest manifest(rt);
  VS_TRY(publish_schema_catalog_replacement(manifest, rt.catalog.labels(), candidate, new_node, new_edge));

  // Published: nothing below may turn the change into an error.
  adopt_written_schema_manifest(rt.catalog.labels(), rt.schema, rt.manifest.current(), new_node, new_edge,
                                std::move(catalog));
  r.targets_published = built.targets.size();
  p.mode = new_node.empty() && new_edge.empty() ? PublishMode::KeepLabels : PublishMode::FreshLabels;
  // The change is already written, so a listing that fails must not fail the operation. Both lists
  // are emptied instead, because the node list may have been filled before the edge list failed.
  if (auto listed = list_published_schema_infos(rt.catalog.labels(), rt.manifest.current(), r); !listed) {
    r.node_schemas.clear();
    r.edge_schemas.clear();
  }
  return p;
}

// Neither check refuses an empty spec. As a replacement it leaves both schema lists empty, which
// is why a set has no "at least one" rule like that of alter.
Result<Published> apply_set_graph_schema(EngineRuntime& rt, const GraphSchemaSpec& spec,
                                         const SchemaScanOptions& options) {
  VS_TRY(check_graph_schema_targets_unique(spec, "set_graph_schema"));
  VS_TRY(check_graph_chunk_size(options));
  return apply_publish(rt, spec, options, true);
}

Result<Published> apply_drop_graph_schema(RuntimeManifest& manifest, SchemaState& schema) {
  Published p;
  GraphSchemaPublishResult& r = p.result;
  r.operation = GraphSchemaOperationKind::DropAll;
  r.validation.operation = GraphSchemaOperationKind::DropAll;
  // Counted before the write, because afterwards `current()` no longer holds the entries.
  r.node_schemas_dropped = manifest.current().node_schemas.size();
  r.edge_schemas_dropped = manifest.current().edge_schemas.size();
  r.targets_dropped = r.node_schemas_dropped + r.edge_schemas_dropped;
  // Writes the manifest even when there was no schema to remove, unlike an alter whose drops match
  // nothing. The listing in the reply stays empty, which is accurate once every schema is gone.
  VS_TRY(write_schema_removals(manifest, schema, nullptr, nullptr));
  p.mode = PublishMode::KeepLabels;
  return p;
}

Result<Published> apply_alter_drops(RuntimeManifest& manifest, const LabelTokenRegistry& labels,
                                    SchemaState& schema, std::vector<GraphSchemaDropTargetResult> targets) {
  Published p;
  GraphSchemaPublishResult& r = p.result;
  r.operation = GraphSchemaOperationKind::Drop;
  r.validation.operation = GraphSchemaOperationKind::Drop;
  std::set<LabelId> drop_nodes, drop_edges;
  {
    // Covers the name lookups only and is released before the removal takes the manifest mutex, so
    // the two are not held together here.
    std::shared_lock lock(labels.mutex());
    const LabelTokens& tokens = labels.tokens_locked();
    const std::set<LabelId> with_node = labels_of(manifest.current().node_schemas);
    const std::set<LabelId> with_edge = labels_of(manifest.current().edge_schemas);
    for (GraphSchemaDropTargetResult& t : targets) {
      // An invalid name fails the whole alter, even after earlier targets were matched; nothing
      // has been written at this point.
      VS_TRY(validate_label_token_name(t.label));
      const bool node = t.target_kind == GraphSchemaTargetKind::Node;
      const LabelTokenSpace& space = node ? tokens.node : tokens.edge;
      auto it = space.by_name.find(t.label);
      // A label that is unknown, or known but without a schema of this kind, is not an error. Its
      // target keeps the NotFound it came with, and the remaining targets are still handled.
      if (it == space.by_name.end() || !(node ? with_node : with_edge).contains(it->second)) continue;
      t.action = GraphSchemaDropAction::Dropped;
      (node ? drop_nodes : drop_edges).insert(it->second);
      // Counts targets, not distinct ids, so it is right only because the caller has already
      // refused duplicate drops of a kind.
      ++(node ? r.node_schemas_dropped : r.edge_schemas_dropped);
    }
  }
  r.targets_dropped = r.node_schemas_dropped + r.edge_schemas_dropped;
  // With no match there is no manifest write and the mode stays RemovalsOnly. The reply still
  // lists every target and the current schemas.
  if (r.targets_dropped > 0) {
    VS_TRY(write_schema_removals(manifest, schema, &drop_nodes, &drop_edges));
    p.mode = PublishMode::KeepLabels;
  }
  r.drop_targets = std::move(targets);
  if (auto listed = list_published_schema_infos(labels, manifest.current(), r); !listed) {
    r.node_schemas.clear();
    r.edge_schemas.clear();
  }
  return p;
}

Result<Published> apply_alter_graph_schema(EngineRuntime& rt, const GraphSchemaAlteration& alteration,
                                           const SchemaScanOptions& options) {
  if (alteration.operations.empty()) {
    return Err(EngineError::invalid_operation(
        "invalid graph schema: alter_graph_schema requires at least one operation"));
  }
  // The numeric value of the operation kind indexes both arrays, so the enumerators must stay
  // within 0 to 3 and in the order of `kKindText`. A set and a drop of one label land in different
  // sets and pass this check; the rule against mixing below refuses them.
  NameSet seen[4];
  static constexpr std::string_view kKindText[4] = {"node set", "edge set", "node drop", "edge drop"};
  GraphSchemaSpec sets;
  std::vector<GraphSchemaDropTargetResult> drops;
  for (const GraphSchemaAlterOperation& op : alteration.operations) {
    const auto k = static_cast<size_t>(op.kind);
    VS_TRY(insert_unique_graph_schema_target(seen[k], op.label, kKindText[k], "alter_graph_schema"));
    switch (op.kind) {
      case GraphSchemaAlterKind::SetNode:
        // An operation without a schema is taken as a default-constructed spec, not as an error.
        sets.node_schemas.emplace_back(op.label, op.node_schema.value_or(NodeSchemaSpec{}));
        break;
      case GraphSchemaAlterKind::SetEdge:
        sets.edge_schemas.emplace_back(op.label, op.edge_schema.value_or(EdgeSchemaSpec{}));
        break;
      case GraphSchemaAlterKind::DropNode:
        // Starts as NotFound; apply_alter_drops changes it once the label proves to have a schema.
        drops.push_back({GraphSchemaTargetKind::Node, op.label, GraphSchemaDropAction::NotFound});
        break;
      case GraphSchemaAlterKind::DropEdge:
        drops.push_back({GraphSchemaTargetKind::Edge, op.label, GraphSchemaDropAction::NotFound});
        break;
    }
  }
  const bool any_set = !sets.node_schemas.empty() || !sets.edge_schemas.empty();
  // Keeps an alter to one path, and so to a single manifest write: either a checked publish or a
  // plain removal.
  if (any_set && !drops.empty()) {
    return Err(EngineError::invalid_operation(
        "invalid graph schema: alter_graph_schema cannot mix set and drop operations"));
  }
  // Drops scan no records, so the chunk size is not checked on this path.
  if (!any_set) {
    RuntimeManifest manifest(rt);
    return apply_alter_drops(manifest, rt.catalog.labels(), rt.schema, std::move(drops));
  }
  VS_TRY(check_graph_chunk_size(options));
  return apply_publish(rt, sets, options, false);
}

HandlerOutcome outcome_of(Result<Published> p) {
  if (!p) return {Err(p.error()), PublishMode::RemovalsOnly};
  // Copied out before the result is moved into the reply. The reply shares the result as const, so
  // it can be passed on without copying the lists.
  PublishMode mode = p->mode;
  return {CoreWriteReply(reply::GraphSchemaPublish{
              std::make_shared<const GraphSchemaPublishResult>(std::move(p->result))}),
          mode};
}

HandlerOutcome missing_payload() {
  return {Err(EngineError::invalid_operation("schema request carries no schema")),
          PublishMode::RemovalsOnly};
}

Result<GraphSchemaPublishResult> submit_graph_request(DatabaseEngine& engine,
                                                      CoreWriteRequest request,
                                                      std::string_view operation) {
  CoreWriteReply r = VS_TRY(submit_core_write(engine, std::move(request)));
  auto* typed = std::get_if<reply::GraphSchemaPublish>(&r);
  // Covers both a reply of another kind and one of the right kind with a null result, so the
  // dereference below is valid. The caller gets its own copy, as the shared result is const.
  if (typed == nullptr || !typed->result) {
    return Err(EngineError::invalid_operation(
        fmt::format("{} returned unexpected core write reply", operation)));
  }
  return *typed->result;
}

// A statement whose request carries its payload and the scan options.
template <typename Request, typename Payload>
Result<GraphSchemaPublishResult> submit_graph_statement(DatabaseEngine& engine, Payload payload,
                                                        SchemaScanOptions options,
                                                        std::string_view operation) {
  return submit_graph_request(engine,
                              Request{std::make_shared<const Payload>(std::move(payload)),
                                      std::make_shared<const SchemaScanOptions>(options)},
                              operation);
}

// A dry run: the scratch manifest of the published view with the entries
// built into it (replacing the whole lists for a set), its catalogue and
// the scans of every target.
Result<GraphSchemaCheckReport> check_against_view(DatabaseEngine& engine, const GraphSchemaSpec& spec,
                                                  const SchemaScanOptions& options, bool replace) {
  // Has to live until the function returns: `view`, the sources and `dense` all refer to what it
  // holds.
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  ManifestState scratch = scratch_manifest_from_view(view);
  const int64_t now = schema_clock_ms();
  const std::optional<DenseVectorConfig>& dense = view.sources->published->dense_vector;
  // Taken from the scratch manifest, not the registry, so a dry run needs no registry lock and new
  // labels get ids in the scratch copy only.
  LabelTokens tokens = VS_TRY(load_label_tokens_from_manifest(scratch));
  LabelAllocation alloc(tokens);
  BuiltEntries built = VS_TRY(build_entries(scratch, alloc, spec, dense, now));
  if (replace) keep_only_built(scratch, built);
  VS_TRY(register_new_label_tokens(scratch, alloc.new_node_tokens(), alloc.new_edge_tokens()));
  SchemaCatalog catalog = VS_TRY(build_schema_catalog(scratch));
  LabelTokens lookups = VS_TRY(load_label_tokens_from_manifest(scratch));
  // The report is returned as it is, without the rejection step of a publish, so the caller can
  // see what the scans found.
  return check_graph_schema_targets(
      *view.sources, schema_label_namer(lookups), built.targets, catalog, options,
      replace ? GraphSchemaOperationKind::CheckSet : GraphSchemaOperationKind::CheckAdd, dense);
}

}  // namespace

std::string_view graph_schema_drop_action_text(GraphSchemaDropAction action) {
  return action == GraphSchemaDropAction::Dropped ? "dropped" : "not_found";
}

HandlerOutcome run_set_graph_schema(EngineRuntime& rt, const req::SetGraphSchema& r) {
  // Both pointers are dereferenced in the next statement, so a request lacking either is answered
  // with an error first.
  if (!r.schema || !r.options) return missing_payload();
  return outcome_of(apply_set_graph_schema(rt, *r.schema, *r.options));
}

HandlerOutcome run_alter_graph_schema(EngineRuntime& rt, const req::AlterGraphSchema& r) {
  if (!r.operations || !r.options) return missing_payload();
  return outcome_of(apply_alter_graph_schema(rt, *r.operations, *r.options));
}

HandlerOutcome run_drop_graph_schema(EngineRuntime& rt, const req::DropGraphSchema&) {
  RuntimeManifest manifest(rt);
  return outcome_of(apply_drop_graph_schema(manifest, rt.schema));
}

Result<GraphSchemaPublishResult> set_graph_schema(DatabaseEngine& engine, GraphSchemaSpec schema,
                                                  SchemaScanOptions options) {
  return submit_graph_statement<req::SetGraphSchema>(engine, std::move(schema), options,
                                                     "set_graph_schema");
}

Result<GraphSchemaPublishResult> alter_graph_schema(DatabaseEngine& engine,
                                                    GraphSchemaAlteration operations,
                                                    SchemaScanOptions options) {
  return submit_graph_statement<req::AlterGraphSchema>(engine, std::move(operations), options,
                                                       "alter_graph_schema");
}

Result<GraphSchemaPublishResult> drop_graph_schema(DatabaseEngine& engine) {
  return submit_graph_request(engine, req::DropGraphSchema{}, "drop_graph_schema");
}

Result<GraphSchemaCheckReport> check_graph_schema_add(DatabaseEngine& engine,
                                                      const GraphSchemaSpec& schema,
                                                      const SchemaScanOptions& options) {
  // Matches alter, which needs at least one operation. The dry run of a set has no such rule,
  // since an empty set is a valid way to ask for no schemas.
  if (schema.node_schemas.empty() && schema.edge_schemas.empty()) {
    return Err(EngineError::invalid_operation(
        "invalid graph schema: check_graph_schema_add requires at least one schema"));
  }
  VS_TRY(check_graph_schema_targets_unique(schema, "check_graph_schema_add"));
  VS_TRY(check_graph_chunk_size(options));
  return check_against_view(engine, schema, options, false);
}

Result<GraphSchemaCheckReport> check_graph_schema_set(DatabaseEngine& engine,
                                                      const GraphSchemaSpec& schema,
                                                      const SchemaScanOptions& options) {
  // Argument checks come before the read begins, so a bad request never takes a read guard.
  VS_TRY(check_graph_schema_targets_unique(schema, "check_graph_schema_set"));
  VS_TRY(check_graph_chunk_size(options));
  return check_against_view(engine, schema, options, true);
}

}  // namespace velstrand
