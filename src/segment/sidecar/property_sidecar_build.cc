// Sidecars for segments that already exist.
#include "segment/sidecar/property_sidecar_build.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "segment/format/component_paths.h"
#include "segment/format/segment_manifest.h"
#include "segment/read/segment_metadata.h"
#include "segment/sidecar/property_sidecar_components.h"

namespace velstrand {

namespace {

using K = ComponentKindCode;

// Calls `take(id, value)` for every metadata row of the label holding the
// property, in row order.
template <typename Take>
Result<void> for_each_node_value(const LoadedSegment& seg, LabelId label_id, std::string_view key,
                                 Take&& take) {
  const PayloadBytes meta = VS_TRY(seg.bytes(K::NodeMetadata));
  // Too short to hold the row count means no rows, which is a success with no calls to `take`.
  if (meta.size() < 8) return {};
  const auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  NodeRowNeeds needs;
  // Asks for the one indexed property, so the row fetch below need not return the others.
  needs.props = PropertyNeeds::of_keys({std::string(key)});
  for (uint64_t row = 0; row < layout->row_count; ++row) {
    const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    // The search relies on the row's labels being in ascending order. Testing the label first
    // spares rows of other labels the fetch below.
    if (!std::binary_search(m.labels.begin(), m.labels.end(), label_id)) continue;
    NodeRow r = VS_TRY(seg.fetch_node_row(row, m, needs));
    auto it = r.props.find(key);
    // A row without the property leaves no entry, so a sidecar cannot tell such a row from one
    // that lacks the label.
    if (it == r.props.end()) continue;
    take(m.node_id, it->second);
  }
  return {};
}

// The edge counterpart of the node walk. An edge has a single label, so equality replaces the
// search, and the row data is located through the offset held in its metadata. An error on a row
// stops the walk after earlier values have already gone to `take`.
template <typename Take>
Result<void> for_each_edge_value(const LoadedSegment& seg, LabelId label_id, std::string_view key,
                                 Take&& take) {
  const PayloadBytes meta = VS_TRY(seg.bytes(K::EdgeMetadata));
  if (meta.size() < 8) return {};
  // The payload opens with its row count as a little-endian u64, which the length check above
  // guarantees is there.
  const uint64_t rows = get_le<uint64_t>(meta.data());
  EdgeRowNeeds needs;
  needs.props = PropertyNeeds::of_keys({std::string(key)});
  for (uint64_t row = 0; row < rows; ++row) {
    const EdgeMetadataRow m = VS_TRY(read_edge_metadata(meta, row));
    if (m.label_id != label_id) continue;
    // Read in place, not moved out: after a move the row's map points into
    // the result's own storage, where the error's strings also live, and GCC
    // 12 at -O1 then sees their destructor freeing that storage (the result
    // holds one or the other, so it never does).
    const Result<EdgeRow> r = seg.fetch_edge_row(row, m.data_offset, needs);
    if (!r) return Err(r.error());
    auto it = r->props.find(key);
    if (it == r->props.end()) continue;
    take(m.edge_id, it->second);
  }
  return {};
}

// Ids are grouped by value hash and the value itself is not kept: nodes 3 and 9 with equal values
// give one list [3, 9], and two different values with the same hash would share a list too. The
// lambda refers to `out`, which must outlive it.
auto equality_taker(EqualityEntries& out) {
  return [&out](uint64_t id, const PropValue& v) { out[prop_value_hash(v)].push_back(id); };
}

// A value that has no numeric sort key is passed over without an error, so a row can hold the
// property and still be absent from a range sidecar.
auto range_taker(std::vector<RangeSidecarEntry>& out) {
  return [&out](uint64_t id, const PropValue& v) {
    if (auto key = numeric_range_sort_key(v)) out.push_back({*key, id});
  };
}

std::string join(const std::string& dir, const std::string& rel) { return dir + "/" + rel; }

// Null when the component has no file of its own. The pointer leads into the record, so callers
// copy the string before they overwrite or erase that record.
const std::string* external_path(const ComponentRecord& r) {
  const auto* e = std::get_if<ExternalHandle>(&r.handle);
  return e == nullptr ? nullptr : &e->relative_path;
}

// Generation 7 gives 8. The largest value is refused because adding one would wrap to 0 and make
// the newest manifest look like the oldest.
Result<uint64_t> next_generation(const SegmentComponentManifest& m) {
  if (m.generation == UINT64_MAX) {
    return Err(EngineError::corrupt_record(
        fmt::format("segment {} manifest generation cannot be raised", m.segment_id)));
  }
  return m.generation + 1;
}

}  // namespace

// Walks the nodes or edges of the declared label, collects entries in row order, then finishes and
// encodes them. An error from any row gives no payload at all.
Result<Bytes> build_property_sidecar_payload(const LoadedSegment& seg, const SecondaryIndexManifestEntry& d) {
  const LabelId label = d.target.label_id;
  const std::string& key = d.target.prop_key;
  const bool edge = d.target.is_edge();
  if (!d.target.is_property()) {
    return Err(EngineError::invalid_operation(
        fmt::format("secondary index {} is not a single-property index", d.index_id)));
  }
  // The taker is passed by value, but it holds a reference to the entries, so the copies still
  // fill the same container.
  auto for_each_value = [&](auto take) {
    return edge ? for_each_edge_value(seg, label, key, take) : for_each_node_value(seg, label, key, take);
  };
  if (d.kind == SecondaryIndexKind::Equality) {
    EqualityEntries e;
    VS_TRY(for_each_value(equality_taker(e)));
    // Must come before the encoding: until then the ids under each hash are simply in the order
    // the rows were met.
    finish_equality_entries(e);
    return encode_equality_sidecar(e);
  }
  // Every kind other than Equality is built as a range sidecar.
  std::vector<RangeSidecarEntry> e;
  VS_TRY(for_each_value(range_taker(e)));
  finish_range_entries(e);
  return encode_range_sidecar(e);
}

// Puts one component's file in place and lists it in the manifest. `write` receives the temporary
// path to fill, the final relative name for the record, the new generation and the source digests.
// It runs before this returns, so it may refer to the caller's locals.
Result<void> publish_sidecar_component(Env& env, const std::string& dir, const SegmentInfo& info,
                                       ComponentKind kind, const std::string& base_relative_path,
                                       SidecarFileWriter write) {
  SegmentComponentManifest m = VS_TRY(read_segment_manifest(env, dir));
  // Taken before anything is created, so a manifest that cannot be raised leaves the directory
  // untouched.
  const uint64_t generation = VS_TRY(next_generation(m));
  const SegmentSourceDigests groups =
      VS_TRY(compute_segment_data_id(info.id, info.node_count, info.edge_count, m.components));

  const std::string rel = generation_file_name(base_relative_path, generation);
  const std::string tmp = refresh_temp_file_name(base_relative_path, generation);
  // The directory may not exist yet when the segment gets its first index sidecar, and the sync
  // further down needs it too.
  VS_TRY(create_dir_all(env, join(dir, kSecondaryIndexDirName)));
  // Until the manifest is written nothing lists the new file. A failed write or rename therefore
  // just removes the temporary file and returns the original error; a failure of that removal is
  // ignored.
  auto record = write(join(dir, tmp), rel, generation, groups);
  if (!record) {
    (void)env.remove_file(join(dir, tmp));
    return Err(record.error());
  }
  if (auto renamed = env.rename(join(dir, tmp), join(dir, rel)); !renamed) {
    (void)env.remove_file(join(dir, tmp));
    return Err(renamed.error());
  }
  // The new name has to be durable before a manifest refers to it.
  VS_TRY(env.sync_dir(join(dir, kSecondaryIndexDirName)));

  std::optional<std::string> superseded;
  // A record of the same kind is replaced where it stands and otherwise one is appended, so
  // publishing again does not add a second entry.
  auto it = std::find_if(m.components.begin(), m.components.end(),
                         [&](const ComponentRecord& r) { return r.kind == kind; });
  if (it != m.components.end()) {
    // The old path is copied out first, because the assignment that follows destroys the string it
    // points to.
    if (const std::string* p = external_path(*it)) superseded = *p;
    *it = std::move(*record);
  } else {
    m.components.push_back(std::move(*record));
  }
  m.generation = generation;
  m.built_at_ms = now_unix_ms();
  m.build_kind = SegmentBuildKind::SecondaryIndexRefresh;
  VS_TRY(write_segment_manifest(env, dir, m));
  // The new manifest is durable: an older file of the same component is
  // garbage now (open removes it too when this fails).
  if (superseded && *superseded != rel) (void)env.remove_file(join(dir, *superseded));
  return {};
}

Result<void> publish_property_sidecar(Env& env, const std::string& dir, const LoadedSegment& seg,
                                      const SegmentInfo& info, const SecondaryIndexManifestEntry& d) {
  const std::optional<K> code = property_sidecar_kind(d);
  if (!code) {
    return Err(EngineError::invalid_operation(
        fmt::format("secondary index {} is not a single-property index", d.index_id)));
  }
  // Built in full before the manifest is read, so an unreadable row fails the call with no file
  // created.
  const Bytes payload = VS_TRY(build_property_sidecar_payload(seg, d));
  return publish_sidecar_component(
      env, dir, info, ComponentKind(*code, d.index_id), property_sidecar_relative_path(*code, d.index_id),
      [&](const std::string& full, const std::string& rel, uint64_t generation, const SegmentSourceDigests& groups) {
        return write_property_sidecar_file(env, full, rel, info.id, generation, d, groups, payload);
      });
}

// Three outcomes: true for a sidecar that passed its validation; false for a declaration of
// another sort, no record or a Missing state; an error for a sidecar that is there but unusable.
Result<bool> check_property_sidecar(const LoadedSegment& seg, const SecondaryIndexManifestEntry& d) {
  const std::optional<K> code = property_sidecar_kind(d);
  if (!code) return false;
  const ComponentKind kind(*code, d.index_id);
  SegmentComponentTable& table = seg.components();
  if (table.find_component_record(kind) == nullptr) return false;
  std::optional<ComponentPayload> payload = table.open_sidecar_component(nullptr, kind);
  if (!payload) {
    // The open gives no reason of its own, so the recorded state decides between absent and
    // unusable.
    ComponentAvailability state = table.get_state(kind);
    if (state.state == ComponentAvailability::State::Missing) return false;
    return Err(recorded_unusable_error(state));
  }
  Result<void> valid = d.kind == SecondaryIndexKind::Equality ? validate_equality_sidecar(payload->bytes())
                                                               : validate_range_sidecar(payload->bytes());
  // The failure is recorded on the segment's table as well as returned, so other users of the same
  // loaded segment can see it.
  if (!valid) {
    table.mark_failed(kind, valid.error().to_string());
    return Err(valid.error());
  }
  return true;
}

// Drops every component that carries this index id, whatever its kind, and returns false without
// writing a manifest when there is none.
Result<bool> remove_index_components(Env& env, const std::string& dir, uint64_t index_id) {
  SegmentComponentManifest m = VS_TRY(read_segment_manifest(env, dir));
  std::vector<std::string> files;
  auto removed = std::erase_if(m.components, [&](const ComponentRecord& r) {
    if (!r.kind.has_index_id() || r.kind.index_id() != index_id) return false;
    // The path is copied here because the record is about to be erased.
    if (const std::string* p = external_path(r)) files.push_back(*p);
    return true;
  });
  if (removed == 0) return false;
  // Up to this point the change exists in memory alone, so an error here leaves the stored
  // manifest as it was.
  m.generation = VS_TRY(next_generation(m));
  m.built_at_ms = now_unix_ms();
  m.build_kind = SegmentBuildKind::SecondaryIndexRefresh;
  VS_TRY(write_segment_manifest(env, dir, m));
  // Files go after the manifest that stops listing them, since the reverse order could leave a
  // manifest naming deleted files. A removal that fails does not undo the result.
  for (const std::string& f : files) (void)env.remove_file(join(dir, f));
  return true;
}

// Deletes the files in the secondary index directory that the manifest does not list. A file being
// published is unlisted until its manifest is written, so this must not run beside a publication
// in the same segment.
Result<void> sweep_unlisted_sidecar_files(Env& env, const std::string& dir) {
  const std::string sub = join(dir, kSecondaryIndexDirName);
  auto st = env.stat(sub);
  // Without the directory there is nothing to sweep, and the manifest is not even read.
  if (!st || !st->is_dir) return {};
  // Read before any removal: if the manifest cannot be read, no file is known to be unlisted and
  // the sweep stops.
  SegmentComponentManifest m = VS_TRY(read_segment_manifest(env, dir));
  std::set<std::string> listed;
  for (const ComponentRecord& r : m.components) {
    if (const std::string* p = external_path(r)) listed.insert(*p);
  }
  for (const DirEntry& e : VS_TRY(env.list_dir(sub))) {
    if (e.is_dir) continue;
    // Rebuilt with the directory in front because the manifest's paths are relative to the
    // segment, while the listing gives bare names.
    const std::string rel = fmt::format("{}/{}", kSecondaryIndexDirName, e.name);
    // Here a failed removal is returned and ends the sweep, and files later in the listing stay
    // until another run.
    if (listed.count(rel) == 0) VS_TRY(env.remove_file(join(dir, rel)));
  }
  return {};
}

}  // namespace velstrand
