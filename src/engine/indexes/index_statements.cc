// Ensure: field checks, label resolution (a new label only pending), the
// manifest read-modify-write under the manifest mutex, token registration,
// then by outcome the runtime install, the memtables' postings and the
// build request. Drop: the same without allocation; an unknown label
// answers false without writing anything.
#include "engine/indexes/index_statements.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/coordinator/background.h"
#include "engine/engine_runtime.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "engine/labels/label_manifest.h"
#include "engine/lifecycle/manifest_update.h"
#include "engine/view/label_catalog.h"

namespace velstrand {

namespace {

using TokenList = std::vector<std::pair<std::string, LabelId>>;

// Decides how much follows the manifest write. Exists stops after token registration; Created and
// Reset go on to the install, the memtables, the segments and a build request, and Reset first
// clears the old postings.
enum class EnsureOutcome : uint8_t { Created, Exists, Reset };

// The identity of a declaration: id, state and last error are left out, so a Failed index still
// matches a new request for it. Fields are compared through index_target_fields, which serves
// property targets and field-list targets alike.
bool same_index(const SecondaryIndexManifestEntry& a, const SecondaryIndexManifestEntry& b) {
  return a.target.is_edge() == b.target.is_edge() && a.target.label_id == b.target.label_id &&
         a.kind == b.kind && index_target_fields(a.target) == index_target_fields(b.target);
}

// The count of declaration removals is raised first: a reader of an older
// view that then finds the postings gone also finds the count changed
// (memtable_postings_intact).
void remove_declaration_from_memtables(MemtableSet& memtables, PublishedState& published,
                                       uint64_t index_id) {
  // Swapping these two calls would open a gap in which a reader finds the postings gone but the
  // count unchanged.
  published.note_declaration_removal();
  memtables.remove_index_declaration(index_id);
}

// New tokens of a written manifest into the live registry, then the
// registry into the runtime's manifest copy.
Result<void> register_schema_label_tokens(LabelTokenRegistry& labels, RuntimeManifest& manifest,
                                          const TokenList& node, const TokenList& edge) {
  // Without new tokens the exclusive lock is not taken, so statements on known labels do not hold
  // up readers of the registry.
  if (node.empty() && edge.empty()) return {};
  std::unique_lock lock(labels.mutex());
  LabelTokens& tokens = labels.tokens_locked();
  for (const auto& [name, id] : node) VS_TRY(register_node_label_token(tokens, name, id, std::nullopt));
  for (const auto& [name, id] : edge) VS_TRY(register_edge_label_token(tokens, name, id, std::nullopt));
  // Copied while the registry lock is still held, so the manifest copy matches the registry as
  // these registrations left it. An error above returns before the copy.
  copy_label_tokens_into_manifest(tokens, manifest.current_mut());
  return {};
}

// The segments learn of a new or reset declaration (whether they hold its
// sidecar), before the sources are rebuilt.
void refresh_segments_for(const SegmentSet& segments, const SecondaryIndexManifestEntry& decl) {
  // Each segment is told, since the sidecar may be present on some segments and absent on others.
  for (const SegmentReaderHandle& seg : segments) seg->refresh_sidecar_availability(decl);
}

// Fills the node or the edge record from one declaration. `name` is null when the label id has no
// name, which is returned as an error because the manifest contents can cause it; a target on the
// wrong side is a caller's mistake and goes to the invariant failure instead.
template <typename Info>
Result<Info> describe(const SecondaryIndexManifestEntry& d, const std::string* name, bool edge) {
  if (d.target.is_edge() != edge) {
    engine_invariant_failed(edge ? "edge_property_index_info called with node target"
                                 : "node_property_index_info called with edge target");
  }
  if (name == nullptr) {
    return Err(EngineError::manifest(
        edge ? fmt::format("edge property index {} references missing edge-label label_id {}",
                           d.index_id, d.target.label_id)
             : fmt::format("node property index {} references missing node label label_id {}",
                           d.index_id, d.target.label_id)));
  }
  Info info;
  info.index_id = d.index_id;
  info.label = *name;
  info.fields = index_target_fields(d.target);
  info.kind = d.kind;
  info.state = d.state;
  info.last_error = d.last_error;
  // Follows the number of fields, not the form of the target: ["a"] gives false, ["a", "b"] gives
  // true.
  info.compound = info.fields.size() > 1;
  return info;
}

// Looks the label up in the live registry, which by then holds a label the same statement created.
// The shared lock must last through describe, because `name` points into the registry's map until
// describe has copied it.
template <typename Info>
Result<Info> describe_with_registry(const LabelTokenRegistry& labels, const SecondaryIndexManifestEntry& d,
                                    bool edge) {
  std::shared_lock lock(labels.mutex());
  const LabelTokens& t = labels.tokens_locked();
  const auto& by_id = edge ? t.edge.by_id : t.node.by_id;
  auto it = by_id.find(d.target.label_id);
  return describe<Info>(d, it == by_id.end() ? nullptr : &it->second, edge);
}

// `entry` is a copy of the declaration as it stands in the written manifest, so it stays usable
// after the manifest state has been moved away.
struct EnsureResult {
  SecondaryIndexManifestEntry entry;
  EnsureOutcome outcome = EnsureOutcome::Exists;
};

// Runs in a fixed order: validate, resolve the label, write the manifest, then change the runtime.
// An error up to the manifest write returns before the registry, the catalog, the memtables or the
// segments are touched; a later one leaves the manifest ahead of them.
Result<EnsureResult> apply_ensure(EngineRuntime& rt, bool edge, const std::string& label,
                                  const PropertyIndexSpec& spec) {
  VS_TRY(validate_index_field_list(spec.fields, edge));
  LabelId label_id = 0;
  TokenList new_node, new_edge;
  {
    // A shared lock is enough, since the allocation only reads the registry here. New names and
    // ids are carried out in new_node and new_edge and registered after the manifest write, so a
    // failed write leaves no label in the registry that the manifest lacks.
    std::shared_lock lock(rt.catalog.labels().mutex());
    LabelAllocation alloc(rt.catalog.labels().tokens_locked());
    label_id = edge ? VS_TRY(alloc.resolve_or_allocate_edge_label_id(label))
                    : VS_TRY(alloc.resolve_or_allocate_node_label_id(label));
    new_node = alloc.new_node_tokens();
    new_edge = alloc.new_edge_tokens();
  }
  SecondaryIndexManifestEntry wanted;
  wanted.target = index_target_of_request(edge, label_id, spec.fields);
  wanted.kind = spec.kind;

  EnsureResult result;
  RuntimeManifest runtime_manifest(rt);
  {
    // The load, the change and the write share one hold of the mutex; releasing it between them
    // would let another manifest writer's change be overwritten.
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    ManifestState manifest = VS_TRY(runtime_manifest.load_for_update());
    // The label goes into the same manifest write as the declaration, so no written declaration
    // refers to a label id without a name.
    TokenList statement_label{{label, label_id}};
    VS_TRY(edge ? register_new_label_tokens(manifest, {}, statement_label)
                : register_new_label_tokens(manifest, statement_label, {}));
    auto it = std::find_if(manifest.secondary_indexes.begin(), manifest.secondary_indexes.end(),
                           [&](const SecondaryIndexManifestEntry& e) { return same_index(e, wanted); });
    if (it != manifest.secondary_indexes.end()) {
      // Only Failed is reset. A Ready or Building declaration is answered with its present state,
      // and a Building one does not get another build request from here.
      if (it->state == SecondaryIndexState::Failed) {
        it->state = SecondaryIndexState::Building;
        it->last_error.reset();
        result.outcome = EnsureOutcome::Reset;
      }
      // Copied now because the manifest is moved into the write below, after which `it` can no
      // longer be used.
      result.entry = *it;
    } else {
      // Takes the counter's present value and then advances it: with a counter of 7 the new index
      // gets id 7 and the manifest is written with 8. Both changes go out in the same write.
      wanted.index_id = manifest.next_secondary_index_id;
      wanted.state = SecondaryIndexState::Building;
      manifest.next_secondary_index_id = manifest.next_secondary_index_id == std::numeric_limits<uint64_t>::max()
                                             ? manifest.next_secondary_index_id
                                             : manifest.next_secondary_index_id + 1;
      manifest.secondary_indexes.push_back(wanted);
      result.entry = wanted;
      result.outcome = EnsureOutcome::Created;
    }
    runtime_manifest.refresh(manifest);
    VS_TRY(runtime_manifest.write(std::move(manifest)));
  }
  // Comes after the write and before the return for Exists. The later description of the entry
  // reads the label's name from this registry, so a label created here must be in it by then.
  VS_TRY(register_schema_label_tokens(rt.catalog.labels(), runtime_manifest, new_node, new_edge));

  if (result.outcome == EnsureOutcome::Exists) return result;
  VS_TRY(rt.catalog.install_indexes(rt.manifest.current()));
  // A reset index keeps its id, so postings held under that id must go before the declaration is
  // added again. A created index has a new id and nothing to clear.
  if (result.outcome == EnsureOutcome::Reset) {
    remove_declaration_from_memtables(rt.memtables, rt.published, result.entry.index_id);
  }
  rt.memtables.add_index_declaration(result.entry);
  refresh_segments_for(rt.segments, result.entry);
  // Requested last, when the catalog, memtables and segments already know the declaration the
  // worker will build for. An error here is returned although the index is declared.
  VS_TRY(request_secondary_index_builds(rt, {result.entry.index_id}));
  return result;
}

// Some(removed entry), or nothing when no declaration matched.
Result<std::optional<SecondaryIndexManifestEntry>> apply_drop(EngineRuntime& rt, bool edge,
                                                              const std::string& label,
                                                              const PropertyIndexSpec& spec) {
  VS_TRY(validate_index_field_list(spec.fields, edge));
  VS_TRY(validate_label_token_name(label));
  // Drop only looks the label up and allocates nothing. A name that is not in the registry leaves
  // this empty, and the statement ends before the manifest is loaded.
  std::optional<LabelId> label_id;
  {
    std::shared_lock lock(rt.catalog.labels().mutex());
    const LabelTokens& t = rt.catalog.labels().tokens_locked();
    const auto& space = edge ? t.edge : t.node;
    if (auto it = space.by_name.find(label); it != space.by_name.end()) label_id = it->second;
  }
  if (!label_id) return std::optional<SecondaryIndexManifestEntry>();
  SecondaryIndexManifestEntry wanted;
  wanted.target = index_target_of_request(edge, *label_id, spec.fields);
  wanted.kind = spec.kind;

  std::optional<SecondaryIndexManifestEntry> removed;
  {
    RuntimeManifest runtime_manifest(rt);
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    ManifestState manifest = VS_TRY(runtime_manifest.load_for_update());
    auto& list = manifest.secondary_indexes;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const SecondaryIndexManifestEntry& e) { return same_index(e, wanted); });
    if (it != list.end()) {
      // Copied before the erase, which destroys the element; the sidecar removal needs the whole
      // entry later.
      removed = *it;
      list.erase(it);
    }
    // Reached whether or not a declaration matched, so a known label without such an index still
    // writes the manifest.
    runtime_manifest.refresh(manifest);
    VS_TRY(runtime_manifest.write(std::move(manifest)));
  }
  if (!removed) return removed;
  // Follows the manifest write, so the runtime does not lose an index that the manifest still
  // declares.
  VS_TRY(rt.catalog.install_indexes(rt.manifest.current()));
  remove_declaration_from_memtables(rt.memtables, rt.published, removed->index_id);
  // The files go last. Removing them before the manifest write could leave a declaration on disk
  // whose sidecars are gone if that write failed.
  VS_TRY(request_secondary_index_drop(rt, *removed));
  return removed;
}

// Turns the outcome into a reply and a publish mode. `Info`, `Reply` and `edge` must agree on node
// or edge, since the record type comes from the template and the label space from the flag.
template <typename Info, typename Reply>
HandlerOutcome run_ensure(EngineRuntime& rt, bool edge, const std::string& label,
                          const PropertyIndexSpec& spec) {
  auto ensured = apply_ensure(rt, edge, label, spec);
  // A failure after the manifest write still rebuilds the sources from
  // what was installed.
  if (!ensured) return {Err(ensured.error()), PublishMode::RebuildSources};
  // Exists changed no declaration, so the sources are not rebuilt. The mode is fixed before the
  // description is made, so a Created index is still published when describing it fails.
  PublishMode mode =
      ensured->outcome == EnsureOutcome::Exists ? PublishMode::RemovalsOnly : PublishMode::RebuildSources;
  auto info = describe_with_registry<Info>(rt.catalog.labels(), ensured->entry, edge);
  if (!info) return {Err(info.error()), mode};
  return {CoreWriteReply(Reply{std::make_shared<const Info>(std::move(*info))}), mode};
}

// Keeps three cases apart: an error, no match (false) and a removal (true). The error case
// rebuilds the sources, because apply_drop can fail after the manifest write and the catalog
// install.
HandlerOutcome run_drop(EngineRuntime& rt, bool edge, const std::string& label,
                        const PropertyIndexSpec& spec) {
  auto dropped = apply_drop(rt, edge, label, spec);
  if (!dropped) return {Err(dropped.error()), PublishMode::RebuildSources};
  if (!*dropped) return {CoreWriteReply(reply::Bool{false}), PublishMode::RemovalsOnly};
  return {CoreWriteReply(reply::Bool{true}), PublishMode::RebuildSources};
}

// The order comes from the numeric values of the kind enum, so reordering its enumerators would
// change the order of listings.
int field_source_rank(const SecondaryIndexFieldManifest& f) { return static_cast<int>(f.kind); }

// <0, 0, >0 like a three-way comparison of two canonical field lists.
int compare_field_lists(const std::vector<SecondaryIndexFieldManifest>& a,
                        const std::vector<SecondaryIndexFieldManifest>& b) {
  // Only the shared prefix is compared field by field; length decides when it is equal. ["a"]
  // against ["a", "b"] agrees at position 0 and gives -1, while ["b"] against ["a", "b"] gives 1
  // at once.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ra = field_source_rank(a[i]), rb = field_source_rank(b[i]);
    if (ra != rb) return ra < rb ? -1 : 1;
    int c = a[i].name().compare(b[i].name());
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Filters by side, sorts, then describes. Declarations and label names both come from the view,
// not from the live catalog, so the listing matches what the view's reader sees. One declaration
// without a label name fails the whole listing.
template <typename Info>
Result<std::vector<Info>> list_infos(const ReadView& view, bool edge) {
  std::vector<SecondaryIndexManifestEntry> entries;
  for (const SecondaryIndexManifestEntry& d : view.sources->published->declarations) {
    if (d.target.is_edge() == edge) entries.push_back(d);
  }
  sort_property_index_declarations(entries);
  std::vector<Info> out;
  out.reserve(entries.size());
  for (const SecondaryIndexManifestEntry& d : entries) {
    const std::string* name = edge ? view.labels->edge_label_name(d.target.label_id)
                                   : view.labels->node_label_name(d.target.label_id);
    out.push_back(VS_TRY(describe<Info>(d, name, edge)));
  }
  return out;
}

// What the reply of an ensure and of a drop answers.
NodePropertyIndexInfo index_reply_answer(const reply::NodeIndex& r) { return *r.info; }
// These overloads are chosen by the reply type, which also fixes the return type of
// submit_index_statement. The record is copied out of the shared reply, so the caller owns what it
// gets.
EdgePropertyIndexInfo index_reply_answer(const reply::EdgeIndex& r) { return *r.info; }
bool index_reply_answer(const reply::Bool& r) { return r.value; }

// Submits one property-index statement and answers what its reply carries.
template <typename Request, typename Reply>
auto submit_index_statement(DatabaseEngine& engine, std::string label, PropertyIndexSpec spec,
                            const char* invariant_text) -> Result<decltype(index_reply_answer(Reply{}))> {
  const Reply r = VS_TRY(submit_expecting<Reply>(engine, Request{std::move(label), std::move(spec)}, invariant_text));
  return index_reply_answer(r);
}

}  // namespace

// The form chosen here decides later whether the index is treated as compound, through
// is_field_list. One property "age" gives a property target; "age" and "name", or a single
// metadata field, give a field-list target.
SecondaryIndexTarget index_target_of_request(bool edge, LabelId label_id,
                                             const std::vector<SecondaryIndexFieldManifest>& fields) {
  if (fields.size() == 1 && fields[0].is_property()) {
    return edge ? SecondaryIndexTarget::edge_property(label_id, fields[0].key)
                : SecondaryIndexTarget::node_property(label_id, fields[0].key);
  }
  return edge ? SecondaryIndexTarget::edge_field_index(label_id, fields)
              : SecondaryIndexTarget::node_field_index(label_id, fields);
}

// Kind and index id come last as tie-breakers, so two declarations with different ids never
// compare equal. With the same label and fields, an Equality and a Range index are ordered by
// kind, whatever their ids.
void sort_property_index_declarations(std::vector<SecondaryIndexManifestEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SecondaryIndexManifestEntry& a, const SecondaryIndexManifestEntry& b) {
                     if (a.target.label_id != b.target.label_id) return a.target.label_id < b.target.label_id;
                     int c = compare_field_lists(index_target_fields(a.target), index_target_fields(b.target));
                     if (c != 0) return c < 0;
                     if (a.kind != b.kind) return a.kind < b.kind;
                     return a.index_id < b.index_id;
                   });
}

// The flag picks the label space, the target form and the error texts, so it must be false for
// node types and true for edge types in these four handlers.
HandlerOutcome run_ensure_node_property_index(EngineRuntime& rt, const req::EnsureNodePropertyIndex& r) {
  return run_ensure<NodePropertyIndexInfo, reply::NodeIndex>(rt, false, r.label, r.spec);
}
HandlerOutcome run_drop_node_property_index(EngineRuntime& rt, const req::DropNodePropertyIndex& r) {
  return run_drop(rt, false, r.label, r.spec);
}
HandlerOutcome run_ensure_edge_property_index(EngineRuntime& rt, const req::EnsureEdgePropertyIndex& r) {
  return run_ensure<EdgePropertyIndexInfo, reply::EdgeIndex>(rt, true, r.label, r.spec);
}
HandlerOutcome run_drop_edge_property_index(EngineRuntime& rt, const req::DropEdgePropertyIndex& r) {
  return run_drop(rt, true, r.label, r.spec);
}

// The reply type named here has to be the one the matching run_ handler builds: reply::NodeIndex
// or reply::EdgeIndex for an ensure, reply::Bool for a drop. The text describes that expectation
// for submit_expecting.
Result<NodePropertyIndexInfo> ensure_node_property_index(DatabaseEngine& engine, std::string label,
                                                         PropertyIndexSpec spec) {
  return submit_index_statement<req::EnsureNodePropertyIndex, reply::NodeIndex>(
      engine, std::move(label), std::move(spec), "ensure_node_property_index must return node index info");
}

// False means no such declaration existed, which is not an error; an invalid field list or label
// name is one.
Result<bool> drop_node_property_index(DatabaseEngine& engine, std::string label, PropertyIndexSpec spec) {
  return submit_index_statement<req::DropNodePropertyIndex, reply::Bool>(
      engine, std::move(label), std::move(spec), "drop_node_property_index must return bool");
}

Result<EdgePropertyIndexInfo> ensure_edge_property_index(DatabaseEngine& engine, std::string label,
                                                         PropertyIndexSpec spec) {
  return submit_index_statement<req::EnsureEdgePropertyIndex, reply::EdgeIndex>(
      engine, std::move(label), std::move(spec), "ensure_edge_property_index must return edge index info");
}

Result<bool> drop_edge_property_index(DatabaseEngine& engine, std::string label, PropertyIndexSpec spec) {
  return submit_index_statement<req::DropEdgePropertyIndex, reply::Bool>(
      engine, std::move(label), std::move(spec), "drop_edge_property_index must return bool");
}

// For callers that already hold a view. The records own their strings and fields, so they may
// outlive it.
Result<std::vector<NodePropertyIndexInfo>> list_node_property_index_infos(const ReadView& view) {
  return list_infos<NodePropertyIndexInfo>(view, false);
}
Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_index_infos(const ReadView& view) {
  return list_infos<EdgePropertyIndexInfo>(view, true);
}

// The guard stays in scope until the listing is done, because the view is reached through it. A
// failure of begin_read is returned before anything is listed.
Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(DatabaseEngine& engine) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  return list_node_property_index_infos(guard.view());
}
Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(DatabaseEngine& engine) {
  ReadGuard guard = VS_TRY(begin_read(engine));
  return list_edge_property_index_infos(guard.view());
}

}  // namespace velstrand
