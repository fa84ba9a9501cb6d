// Compound sidecars from stored segments.
#include "segment/sidecar/compound_sidecar_build.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "index/compound_key.h"
#include "index/compound_sidecar_read.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/segment_records.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/property_sidecar_build.h"
#include "stats/planner_stats_index.h"
#include "util/byte_order.h"

namespace velstrand {

namespace {

using K = ComponentKindCode;

// What the declarations of one label need from the stored records.
struct DecodingPlan {
  // A set, so a property used by several declarations of the label is requested once.
  std::set<std::string> props;
  bool key = false;
  bool created_at = false;

  // False when the row metadata alone can supply all the fields; build_grouped then skips decoding
  // altogether.
  bool any() const { return !props.empty() || key || created_at; }
  PropertyNeeds property_needs() const {
    if (props.empty()) return PropertyNeeds::none();
    return PropertyNeeds::of_keys(std::vector<std::string>(props.begin(), props.end()));
  }
};

// Whether this one declaration depends on the stored record and not just on row metadata. It must
// name the same fields as add_to_plan: build_grouped uses it to decide which declarations a failed
// decode takes down, while the plan decides what is decoded.
bool needs_record(const SecondaryIndexManifestEntry& d) {
  return std::any_of(d.target.fields.begin(), d.target.fields.end(), [](const SecondaryIndexFieldManifest& f) {
    if (f.is_property()) return true;
    if (f.kind == SecondaryIndexFieldKind::NodeMetadata) {
      return f.node_field == NodeMetadataField::Key || f.node_field == NodeMetadataField::CreatedAt;
    }
    return f.kind == SecondaryIndexFieldKind::EdgeMetadata && f.edge_field == EdgeMetadataField::CreatedAt;
  });
}

// Widens the plan by the fields of one declaration. Calling it for all declarations of a label
// gives the union of their needs, so one decode per row serves them all.
void add_to_plan(const SecondaryIndexManifestEntry& d, DecodingPlan& plan) {
  for (const SecondaryIndexFieldManifest& f : d.target.fields) {
    if (f.is_property()) {
      plan.props.insert(f.key);
    } else if (f.kind == SecondaryIndexFieldKind::NodeMetadata) {
      plan.key = plan.key || f.node_field == NodeMetadataField::Key;
      plan.created_at = plan.created_at || f.node_field == NodeMetadataField::CreatedAt;
    } else if (f.edge_field == EdgeMetadataField::CreatedAt) {
      plan.created_at = true;
    }
  }
}

// Puts entries in (key, id) order and drops exact repeats. For one key with ids 5, 3, 5 the result
// is 3, 5; equal keys with different ids all stay. Sorting has to come first, since std::unique
// compares neighbours only.
void finish_entries(CompoundEntryGroup& entries) {
  std::sort(entries.begin(), entries.end(), [](const CompoundSidecarEntry& a, const CompoundSidecarEntry& b) {
    const auto c = compare_bytes(a.key, b.key);
    return c != 0 ? c < 0 : a.id < b.id;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.key == b.key && a.id == b.id; }),
                entries.end());
}

// Turns a decode failure into the error a declaration reports. Running out of memory says nothing
// about the stored data, so it keeps its kind; anything else becomes a corrupt record, with the
// bare message if it already was one.
EngineError group_error_of(const EngineError& e) {
  if (e.is(EngineErrorKind::OutOfMemory)) return e;
  return EngineError::corrupt_record(e.is(EngineErrorKind::CorruptRecord) ? e.message() : e.to_string());
}

// The shared walk of both builders. `Side` supplies the record type, the
// label test, the record decoding and the key builder.
template <typename Side, typename Row>
std::vector<Result<CompoundEntryGroup>> build_grouped(std::span<const LoadedSegment* const> sources,
                                                      std::span<const Row> rows,
                                                      std::span<const SecondaryIndexManifestEntry* const> decls) {
  // One slot per declaration, at the declaration's own position, so results line up with `decls`
  // although the work is done label by label.
  std::vector<std::optional<Result<CompoundEntryGroup>>> slots(decls.size());
  std::map<LabelId, std::vector<size_t>> groups;
  for (size_t i = 0; i < decls.size(); ++i) {
    const SecondaryIndexManifestEntry& d = *decls[i];
    // A declaration for the other side fails in its own slot and leaves the rest alone. With an
    // edge declaration at 0 and node ones on label 3 at 1 and 2, NodeSide rejects slot 0 and
    // groups label 3 as {1, 2}.
    if (d.target.tag != Side::kTag) {
      slots[i] = Err(EngineError::invalid_operation(
          compound_index_unavailable_message(fmt::format(Side::kRejection, d.index_id))));
    } else {
      groups[d.target.label_id].push_back(i);
    }
  }
  for (const auto& [label, members] : groups) {
    DecodingPlan plan;
    for (size_t i : members) add_to_plan(*decls[i], plan);
    // `entries`, `errors` and `contexts` are indexed by position within the group (m); members[m]
    // leads back to the declaration's index.
    std::vector<CompoundEntryGroup> entries(members.size());
    std::vector<std::optional<EngineError>> errors(members.size());
    std::vector<CompoundDeclarationContext> contexts;
    for (size_t i : members) contexts.push_back(CompoundDeclarationContext::from_target(decls[i]->target));
    // The first decode failure of this label. Once set, no further record is decoded for the
    // group, but the row loop continues for declarations that need metadata only.
    std::optional<EngineError> group_error;
    for (const Row& row : rows) {
      if (!Side::has_label(row, label)) continue;
      // Starts from metadata fields alone; the decode below adds the stored ones the plan asks
      // for.
      typename Side::Record record = Side::base(row);
      // Stays false when decoding was not needed or failed, which tells Side::key not to rely on
      // the decoded fields, even if a failed decode filled some of them.
      bool decoded = false;
      if (plan.any() && !group_error) {
        // A row's source is an index into `sources`; one past the end is reported like a decode
        // failure instead of being dereferenced.
        Result<void> got = row.source < sources.size()
                               ? Side::decode(*sources[row.source], row, plan, record)
                               : Result<void>(Err(EngineError::invalid_operation(
                                     fmt::format("compound sidecar row names missing source {}", row.source))));
        if (got) {
          decoded = true;
        } else {
          group_error = got.error();
        }
      }
      for (size_t m = 0; m < members.size(); ++m) {
        // A declaration keeps its first error and takes no part in later rows.
        if (errors[m]) continue;
        const bool wants = needs_record(*decls[members[m]]);
        // Only declarations that read the stored record inherit the decode failure. One built on
        // metadata fields goes on to make its key from `record`.
        if (wants && group_error) {
          errors[m] = group_error_of(*group_error);
          continue;
        }
        Result<Bytes> key = Side::key(contexts[m], record, decoded, plan);
        // A key that cannot be built fails this declaration alone.
        if (!key) {
          errors[m] = key.error();
          continue;
        }
        entries[m].push_back({std::move(*key), Side::id(row)});
      }
    }
    for (size_t m = 0; m < members.size(); ++m) {
      // Entries gathered before an error are discarded, so a slot holds either a complete group or
      // an error. A label without matching rows gives an empty group, not an error.
      if (errors[m]) {
        slots[members[m]] = Err(std::move(*errors[m]));
      } else {
        finish_entries(entries[m]);
        slots[members[m]] = std::move(entries[m]);
      }
    }
  }
  std::vector<Result<CompoundEntryGroup>> out;
  out.reserve(slots.size());
  // Each slot is filled by now: a declaration was either rejected at the start or put in exactly
  // one label group. The dereference relies on that.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The node half of build_grouped: what a row offers from metadata, what must be fetched from the
// segment, and how the key is made from both.
struct NodeSide {
  using Record = NodeRecord;
  static constexpr SecondaryIndexTargetTag kTag = SecondaryIndexTargetTag::NodeFieldIndex;
  static constexpr std::string_view kRejection = "index {} is not a node compound declaration";
  static bool has_label(const NodeFieldRow& r, LabelId label) {
    // Binary search needs the row's labels in ascending order.
    return std::binary_search(r.meta.labels.begin(), r.meta.labels.end(), label);
  }
  static uint64_t id(const NodeFieldRow& r) { return r.meta.node_id; }
  static NodeRecord base(const NodeFieldRow& r) {
    NodeRecord n;
    fill_node_metadata_fields(n, r.meta);
    return n;
  }
  static Result<void> decode(const LoadedSegment& seg, const NodeFieldRow& r, const DecodingPlan& plan,
                             NodeRecord& out) {
    NodeRowNeeds needs;
    needs.props = plan.property_needs();
    needs.include_key = plan.key;
    needs.include_created_at = plan.created_at;
    // Fetches just what the plan names, so the row may come back without a key or creation time;
    // those fields of `out` then keep their values from base().
    NodeRow row = VS_TRY(seg.fetch_node_row(0, r.meta, needs));
    if (row.key) out.key = std::move(*row.key);
    if (row.created_at) out.created_at = *row.created_at;
    out.props = std::move(row.props);
    return {};
  }
  static Result<Bytes> key(const CompoundDeclarationContext& c, const NodeRecord& n, bool decoded,
                           const DecodingPlan& plan) {
    // Tells the key builder which record fields really were loaded: a part counts when the decode
    // succeeded and the plan asked for it. Without these flags an unset field could not be told
    // from a stored default.
    DecodedNodeParts parts{decoded && plan.key, decoded && plan.created_at, decoded && !plan.props.empty()};
    return build_node_compound_key(c, n, parts);
  }
};

// The edge half of build_grouped. An edge carries a single label, and its creation time and
// properties are read straight from the edge records at the row's data offset.
struct EdgeSide {
  using Record = EdgeRecord;
  static constexpr SecondaryIndexTargetTag kTag = SecondaryIndexTargetTag::EdgeFieldIndex;
  static constexpr std::string_view kRejection = "index {} is not an edge compound declaration";
  static bool has_label(const EdgeFieldRow& r, LabelId label) { return r.meta.label_id == label; }
  static uint64_t id(const EdgeFieldRow& r) { return r.meta.edge_id; }
  static EdgeRecord base(const EdgeFieldRow& r) {
    EdgeRecord e;
    e.meta() = edge_meta_of(r.meta);
    return e;
  }
  static Result<void> decode(const LoadedSegment& seg, const EdgeFieldRow& r, const DecodingPlan& plan,
                             EdgeRecord& out) {
    const PayloadBytes records = VS_TRY(seg.bytes(K::EdgeRecords));
    const uint64_t p = r.meta.data_offset;
    // Rules out wraparound in the offsets added below: with p at most UINT64_MAX - 60, both p + 20
    // and p + 56 fit in 64 bits.
    if (p > UINT64_MAX - 60) return Err(read_overflow_error("i64"));
    if (plan.created_at) out.created_at = VS_TRY(read_i64_at(records, p + 20));
    // Properties start 56 bytes into the record and the creation time 20 bytes in, so a record at
    // offset 100 is read at 156 and 120.
    out.props = VS_TRY(decode_selected_properties(records, p + 56, plan.property_needs(), "edge"));
    return {};
  }
  static Result<Bytes> key(const CompoundDeclarationContext& c, const EdgeRecord& e, bool decoded,
                           const DecodingPlan& plan) {
    DecodedEdgeParts parts{decoded && plan.created_at, decoded && !plan.props.empty()};
    return build_edge_compound_key(c, e, parts);
  }
};

// The component identity of a compound sidecar, or nothing for a declaration that is not a field
// list; the checks below then report that there is no sidecar to look at.
std::optional<ComponentKind> component_of(const SecondaryIndexManifestEntry& d) {
  const std::optional<K> code = compound_sidecar_kind(d);
  if (!code) return std::nullopt;
  return ComponentKind(*code, d.index_id);
}

}  // namespace

std::vector<Result<CompoundEntryGroup>> build_node_compound_sidecar_entries(
    std::span<const LoadedSegment* const> sources, std::span<const NodeFieldRow> rows,
    std::span<const SecondaryIndexManifestEntry* const> declarations) {
  return build_grouped<NodeSide>(sources, rows, declarations);
}

std::vector<Result<CompoundEntryGroup>> build_edge_compound_sidecar_entries(
    std::span<const LoadedSegment* const> sources, std::span<const EdgeFieldRow> rows,
    std::span<const SecondaryIndexManifestEntry* const> declarations) {
  return build_grouped<EdgeSide>(sources, rows, declarations);
}

// Collects the rows of one label. They carry source 0, so they must be passed on with a `sources`
// list whose first element is this same segment.
Result<std::vector<NodeFieldRow>> segment_node_field_rows(const LoadedSegment& seg, LabelId label) {
  std::vector<NodeFieldRow> out;
  const PayloadBytes meta = VS_TRY(seg.bytes(K::NodeMetadata));
  // Metadata shorter than its 8-byte count means no rows, not damage.
  if (meta.size() < 8) return out;
  const auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return out;
  for (uint64_t row = 0; row < layout->row_count; ++row) {
    NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    if (std::binary_search(m.labels.begin(), m.labels.end(), label)) out.push_back({0, std::move(m)});
  }
  return out;
}

Result<std::vector<EdgeFieldRow>> segment_edge_field_rows(const LoadedSegment& seg, LabelId label) {
  std::vector<EdgeFieldRow> out;
  const PayloadBytes meta = VS_TRY(seg.bytes(K::EdgeMetadata));
  if (meta.size() < 8) return out;
  // The metadata opens with a little-endian row count; rows are then read by index, and the first
  // one that fails ends the call.
  const uint64_t rows = get_le<uint64_t>(meta.data());
  for (uint64_t row = 0; row < rows; ++row) {
    EdgeMetadataRow m = VS_TRY(read_edge_metadata(meta, row));
    if (m.label_id == label) out.push_back({0, m});
  }
  return out;
}

// Rebuilds one declaration's sidecar from a single stored segment: gathers the rows of its label,
// turns them into sorted entries, then hands publishing a callback that writes the file.
Result<void> build_compound_sidecar_for_segment(Env& env, const std::string& dir, const LoadedSegment& seg,
                                                const SegmentInfo& info, const SecondaryIndexManifestEntry& d) {
  const std::optional<K> code = compound_sidecar_kind(d);
  if (!code) {
    return Err(EngineError::invalid_operation(
        "compound secondary index unavailable: single-property declarations use legacy sidecars"));
  }
  // One source and one declaration, matching the source 0 of the gathered rows and leaving exactly
  // one result in `built`.
  const LoadedSegment* sources[] = {&seg};
  const SecondaryIndexManifestEntry* decls[] = {&d};
  std::vector<Result<CompoundEntryGroup>> built;
  if (d.target.is_edge()) {
    const auto rows = VS_TRY(segment_edge_field_rows(seg, d.target.label_id));
    built = build_edge_compound_sidecar_entries(sources, rows, decls);
  } else {
    const auto rows = VS_TRY(segment_node_field_rows(seg, d.target.label_id));
    built = build_node_compound_sidecar_entries(sources, rows, decls);
  }
  // Entries are complete before publishing starts, so a segment that fails to decode never reaches
  // the publish step.
  const CompoundEntryGroup entries = VS_TRY(std::move(built.back()));
  return publish_sidecar_component(
      env, dir, info, ComponentKind(*code, d.index_id), sidecar_relative_path(d),
      [&](const std::string& full, const std::string& rel, uint64_t generation, const SegmentSourceDigests& groups) {
        return build_compound_sidecar(env, full, rel, info.id, generation, d, groups, entries);
      });
}

// The light check: header and layout against the payload size, not the postings. False means there
// is no sidecar to check; damage is recorded in the component table and returned as an error.
Result<bool> check_compound_sidecar(const LoadedSegment& seg, const SecondaryIndexManifestEntry& d) {
  const std::optional<ComponentKind> kind = component_of(d);
  if (!kind) return false;
  SegmentComponentTable& table = seg.components();
  std::optional<ComponentPayload> payload = VS_TRY(table.open_sidecar_component_or_reason(nullptr, *kind));
  if (!payload) return false;
  const CompoundSidecarContext x = CompoundSidecarContext::of(d);
  Result<CompoundSidecarHeader> h = read_compound_sidecar_header(payload->bytes());
  // The layout is examined only if the header could be read; otherwise the header's error takes
  // its place, and one branch below handles both.
  Result<void> checked = h ? check_compound_sidecar_layout(*h, payload->bytes().size(), x)
                           : Result<void>(Err(h.error()));
  if (!checked) {
    table.mark_failed(*kind, checked.error().to_string());
    return Err(checked.error());
  }
  table.set_state(*kind, ComponentAvailability::available());
  return true;
}

// The thorough counterpart of check_compound_sidecar: it validates the whole image. An unopened
// component answers false here, without a reason.
Result<bool> validate_existing_compound_sidecar(const LoadedSegment& seg, const SecondaryIndexManifestEntry& d) {
  const std::optional<ComponentKind> kind = component_of(d);
  if (!kind) return false;
  SegmentComponentTable& table = seg.components();
  std::optional<ComponentPayload> payload = table.open_sidecar_component(nullptr, *kind);
  if (!payload) return false;
  auto valid = validate_compound_sidecar_image(payload->bytes(), CompoundSidecarContext::of(d));
  if (!valid) {
    table.mark_failed(*kind, valid.error().to_string());
    return Err(valid.error());
  }
  table.set_state(*kind, ComponentAvailability::available());
  return true;
}

// Validates the sidecar and builds its planner statistics in the same pass. Damage found here
// yields statistics marked Corrupt instead of an error, so the caller still gets a coverage state
// for the index.
Result<std::optional<CompoundIndexPlannerStats>> validate_compound_sidecar_stats(
    const LoadedSegment& seg, const SecondaryIndexManifestEntry& d) {
  const std::optional<ComponentKind> kind = component_of(d);
  // Nothing is reported for single-property declarations or for an index that is not Ready.
  if (!kind || d.state != SecondaryIndexState::Ready) return std::nullopt;
  CompoundStatsBuilder builder = VS_TRY(CompoundStatsBuilder::create(d));
  SegmentComponentTable& table = seg.components();
  std::optional<ComponentPayload> payload = table.open_sidecar_component(nullptr, *kind);
  if (!payload) {
    // Damage recorded before is damage still, not a sidecar never built.
    const bool missing = table.get_state(*kind).state == ComponentAvailability::State::Missing;
    return std::move(builder).finish(missing ? DeclaredIndexRuntimeCoverageState::Missing
                                             : DeclaredIndexRuntimeCoverageState::Corrupt);
  }
  auto valid = validate_compound_sidecar_image(
      payload->bytes(), CompoundSidecarContext::of(d),
      [&](std::span<const uint8_t> key, uint64_t) { return builder.add_posting(key); });
  // The table learns of the failure too, so later lookups see the component as failed.
  if (!valid) {
    table.mark_failed(*kind, valid.error().to_string());
    return std::move(builder).finish(DeclaredIndexRuntimeCoverageState::Corrupt);
  }
  table.set_state(*kind, ComponentAvailability::available());
  return std::move(builder).finish(DeclaredIndexRuntimeCoverageState::Available);
}

}  // namespace velstrand
