// A segment build directory and its completion.
#include "segment/write/segment_build.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "segment/format/component_identity.h"
#include "segment/format/component_kind.h"
#include "segment/format/component_order.h"
#include "segment/format/component_paths.h"
#include "segment/format/segment_core_ranges.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {
namespace {

using K = ComponentKindCode;

// Checked in this order by check_required_components, so the error names the first absent kind.
// The edge weight and edge time indexes are not listed: a segment without them passes. A kind
// added here makes every build that does not write it fail before its manifest is written.
constexpr std::array<K, 14> kRequiredPackedKinds = {
    K::NodeRecords,    K::EdgeRecords,   K::NodeMetadata,  K::EdgeMetadata, K::Tombstones,
    K::KeyIndex,       K::NodeLabelIndex, K::EdgeLabelIndex, K::EdgeTripleIndex, K::AdjOutIndex,
    K::AdjOutPostings, K::AdjInIndex,    K::AdjInPostings, K::TimestampIndex,
};

// Optional kinds: none need be present, but one that is must lie inside the container. A blob also
// needs NodeVectorMetadata, while the metadata alone is accepted.
constexpr std::array<K, 3> kVectorSourceKinds = {K::NodeVectorMetadata, K::NodeDenseVectorBlob,
                                                 K::NodeSparseVectorBlob};

// Every kind the contract does not pack into segment.core.
bool allowed_as_external_file(K code) { return !kind_code_is_packed(code); }

// Names the manifest in its text because each refusal comes before finish_segment_build writes
// that file.
EngineError refusal(uint64_t segment_id, std::string_view reason) {
  return EngineError::corrupt_record(fmt::format("refusing to publish {} for segment {}: {}",
                                                 kSegmentManifestFileName, segment_id, reason));
}

// A linear scan returning a pointer into `records`, valid only while the vector is unchanged. With
// duplicates of a kind the later ones are not seen here.
const ComponentRecord* first_of(const std::vector<ComponentRecord>& records, K code) {
  for (const auto& r : records) {
    if (r.kind.code() == code) return &r;
  }
  return nullptr;
}

// "a/b/c" gives "a/b". Both "c" and "/c" give the empty string, which create_component_file takes
// as no directory to create.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The views borrow `path`, which must outlive them. Empty parts are kept: "a//b" gives "a", "",
// "b".
std::vector<std::string_view> path_parts(const std::string& path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` rather than `<` lets a trailing slash yield its last empty part: for "a/", start goes 0,
  // 2, 3, giving "a" and "". The final part sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.emplace_back(path.data() + start, end - start);
    start = end + 1;
  }
  return parts;
}

// Paths compared part by part, so a directory comes before its
// sub-directories and "a/b" before "a-c/d".
struct PathOrder {
  // Plain string order would put "a-c/d" before "a/b", since '-' sorts below '/'. By parts, "a" is
  // a prefix of "a-c" and comes first. Only identical strings have equal parts, so a set with this
  // order drops nothing but true duplicates.
  bool operator()(const std::string& a, const std::string& b) const {
    const auto pa = path_parts(a), pb = path_parts(b);
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
  }
};

}  // namespace

std::string segment_build_dir_path(const std::string& db_dir, uint64_t segment_id) {
  return segment_dir_path(db_dir, segment_id) + ".tmp";
}

// `relative_path` serves twice: joined to `build_dir` it says where the file is created, and it is
// also handed to the writer on its own. It may contain sub-directories, which are created before
// the file is opened.
Result<ComponentWriter> create_component_file(Env& env, const std::string& build_dir,
                                              uint64_t segment_id,
                                              const std::string& relative_path,
                                              ComponentKind kind, ComponentRequirement requirement,
                                              TrustClass trust_class, uint64_t build_fingerprint) {
  const std::string full = join_path(build_dir, relative_path);
  const std::string parent = parent_of(full);
  if (!parent.empty()) {
    VS_TRY(create_dir_all(env, parent));
  }
  return open_component_writer(env, full, relative_path, segment_id, kind, 1, requirement,
                               trust_class, build_fingerprint);
}

// Takes the file name, requirement, trust class and fingerprint from the kind's contract, with the
// same fingerprint rule as write_packed_component_deferred, so callers choose only the kind.
Result<ComponentWriter> create_contract_component_file(Env& env, const std::string& build_dir,
                                                       uint64_t segment_id, ComponentKindCode code) {
  const ComponentKind kind(code);
  const ComponentContract& contract = kind_contract(kind);
  return create_component_file(env, build_dir, segment_id, std::string(contract.file_name), kind,
                               contract.requirement, contract.trust_class,
                               semantic_fingerprint(contract.semantic_name));
}

// Opens both files before `write` runs, so the callback can interleave output to the two in one
// pass. The result holds the record of `first`, then that of `second`, each finished with the same
// dependencies.
Result<std::vector<ComponentRecord>> write_contract_file_pair(
    Env& env, const std::string& build_dir, uint64_t segment_id, ComponentKindCode first,
    ComponentKindCode second, const std::vector<ComponentDependency>& deps,
    absl::FunctionRef<Result<void>(const ComponentFileSink&, const ComponentFileSink&)> write) {
  ComponentWriter a = VS_TRY(create_contract_component_file(env, build_dir, segment_id, first));
  ComponentWriter b = VS_TRY(create_contract_component_file(env, build_dir, segment_id, second));
  // The two sinks refer to the local writers `a` and `b`, so the callback must not keep them past
  // its return. The writers are moved from just below.
  VS_TRY(write([&](std::span<const uint8_t> bytes) { return write_component_bytes(a, bytes); },
               [&](std::span<const uint8_t> bytes) { return write_component_bytes(b, bytes); }));
  std::vector<ComponentRecord> records;
  records.push_back(VS_TRY(finish_component_file(std::move(a), deps)));
  records.push_back(VS_TRY(finish_component_file(std::move(b), deps)));
  return records;
}

// Judges the records alone and touches no file. The first broken rule ends the check, and the
// packed ranges are validated only after every kind and placement rule has passed.
Result<void> check_required_components(uint64_t segment_id,
                                       const std::vector<ComponentRecord>& records) {
  if (first_of(records, K::PackedSegmentContainer) == nullptr) {
    return Err(refusal(segment_id, "missing packed core container"));
  }
  for (K code : kRequiredPackedKinds) {
    const ComponentRecord* r = first_of(records, code);
    const std::string_view name = component_kind_variant_name(code);
    if (r == nullptr) return Err(refusal(segment_id, fmt::format("missing required component {}", name)));
    if (is_external(r->handle)) {
      return Err(refusal(segment_id, fmt::format("required component {} is not packed", name)));
    }
  }
  if ((first_of(records, K::NodeDenseVectorBlob) != nullptr ||
       first_of(records, K::NodeSparseVectorBlob) != nullptr) &&
      first_of(records, K::NodeVectorMetadata) == nullptr) {
    return Err(refusal(segment_id, "vector blob component is missing NodeVectorMetadata"));
  }
  for (K code : kVectorSourceKinds) {
    const ComponentRecord* r = first_of(records, code);
    if (r != nullptr && is_external(r->handle)) {
      return Err(refusal(segment_id, fmt::format("vector source truth component {} is not packed",
                                                 component_kind_variant_name(code))));
    }
  }
  // Unlike the lookups above, this visits every record, so it also covers duplicates and packed
  // kinds in neither list.
  for (const ComponentRecord& r : records) {
    if (is_external(r.handle) && !allowed_as_external_file(r.kind.code())) {
      return Err(refusal(segment_id, fmt::format("component {} is not allowed as an external file",
                                                 r.kind.to_string())));
    }
  }
  return validate_packed_container_ranges(records, /*required_overlap_only=*/false);
}

// The set gives one fsync per directory however many files it holds. Packed components have no
// directory entry of their own and are skipped.
Result<void> sync_component_directories(Env& env, const std::vector<ComponentRecord>& records,
                                        const std::string& build_dir) {
  std::set<std::string, PathOrder> dirs;
  for (const ComponentRecord& r : records) {
    if (const auto* e = std::get_if<ExternalHandle>(&r.handle)) {
      dirs.insert(parent_of(join_path(build_dir, e->relative_path)));
    }
  }
  for (const std::string& dir : dirs) VS_TRY(fsync_directory(env, dir));
  return {};
}

// The order matters: records are checked and directories synced before the manifest that lists
// them is written, so a failure up to there leaves no manifest from this call. Component files
// must already be finished. The result still lies in `build_dir`; nothing here renames it.
Result<SegmentInfo> finish_segment_build(Env& env, const std::string& build_dir,
                                         uint64_t segment_id, uint64_t node_count,
                                         uint64_t edge_count, const Digest32& segment_data_id,
                                         std::vector<ComponentRecord> records,
                                         SegmentBuildKind build_kind) {
  VS_TRY(check_required_components(segment_id, records));
  VS_TRY(sync_component_directories(env, records, build_dir));
  // The call above syncs only the direct parents of external files. This one covers the entries of
  // `build_dir` itself, such as its sub-directories.
  VS_TRY(fsync_directory(env, build_dir));
  if (records.size() >= 2) sort_component_records(records);

  SegmentComponentManifest manifest;
  manifest.format_version = kSegmentManifestPayloadVersion;
  manifest.segment_format_version = kSegmentFormatVersion;
  manifest.segment_id = segment_id;
  manifest.generation = 1;
  manifest.built_at_ms = now_unix_ms();
  manifest.build_kind = build_kind;
  manifest.segment_data_id = segment_data_id;
  manifest.node_count = node_count;
  manifest.edge_count = edge_count;
  manifest.components = std::move(records);
  VS_TRY(write_segment_manifest(env, build_dir, manifest));
  // A second sync, because the manifest's own directory entry did not exist at the first.
  VS_TRY(fsync_directory(env, build_dir));

  SegmentInfo info;
  info.id = segment_id;
  info.node_count = node_count;
  info.edge_count = edge_count;
  info.segment_format_version = kSegmentFormatVersion;
  info.segment_data_id = segment_data_id;
  return info;
}

Result<SegmentInfo> finish_compaction_segment(Env& env, const std::string& build_dir,
                                              uint64_t segment_id, uint64_t node_count,
                                              uint64_t edge_count,
                                              std::vector<ComponentRecord> records) {
  // Derived while `records` is still intact; the call below moves the list away. The digests
  // object stays local, and only its segment data id goes into the manifest.
  const SegmentSourceDigests digests =
      VS_TRY(compute_segment_data_id(segment_id, node_count, edge_count, records));
  return finish_segment_build(env, build_dir, segment_id, node_count, edge_count,
                              digests.segment_data_id(), std::move(records),
                              SegmentBuildKind::Compaction);
}

}  // namespace velstrand
