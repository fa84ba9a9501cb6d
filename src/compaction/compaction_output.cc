// The build both merges share, in the order the components land:
//   0. segment.core opened; the index input collectors started (step 3),
//      then the merge's own NodeRecords and EdgeRecords;
//   1. NodeMetadata and EdgeMetadata from the winners' rows with their new
//      record locations, then the tombstones the winners keep;
//   2. the first source groups (group 0 is what the vector components
//      depend on), the vector metadata and blobs copied from the inputs
//      when any winner has a vector, then the final source groups;
//   3. the index inputs: key memberships read from the stored records
//      (checked against the metadata rows, then for keys held twice), label
//      groups, timestamps and the edge entry lists from the rows; and the
//      summed degree payload when wanted;
//   4. degree_delta.dat from that payload, once segment.core's writes so
//      far are on disk (the same fixed order of file-system calls as a
//      flush);
//   5. the dense HNSW files over the winners' dense vectors (copied out of
//      the inputs, placed as in the output blob), then the sparse posting
//      files over the winners' sparse vectors and the property sidecars;
//   6. planner_stats.dat from the statistics computed beside steps 1 to 5
//      (advisory: a failed build, encode or write leaves it out);
//   7. the three node and ten edge index components (the node ones
//      encoded beside step 0's record writes, the edge ones of a large
//      output streamed from sorts within the sort budget);
//   8. segment.core completed and the segment manifest written, once every
//      input component the merge read has matched its payload digest
//      (hashed on the CPU pool from step 0 on).
#include <fmt/format.h>

#include <cstring>

#include <absl/container/flat_hash_map.h>

#include "compaction/compaction_build.h"

#include "segment/sidecar/property_sidecar_components.h"
#include "segment/read/segment_records.h"
#include "segment/write/degree_delta_file.h"
#include "segment/write/dense_hnsw_components.h"
#include "segment/sidecar/planner_stats_component.h"
#include "stats/planner_stats_build.h"
#include "segment/write/flush_index_inputs.h"
#include "segment/write/flush_record_components.h"
#include "segment/write/index_component_writer.h"
#include "segment/write/packed_component_body.h"
#include "segment/write/segment_build.h"
#include "segment/format/segment_layout.h"
#include "segment/write/sparse_posting_components.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

// Where each winner's vectors land in the output blobs.
struct VectorPlacement {
  uint64_t dense_offset = 0;
  uint64_t sparse_offset = 0;
};

EngineError vector_range_offset_overflow_error(NodeId id, std::string_view kind, uint64_t start,
                                               uint64_t len) {
  return segment_corrupt(
      fmt::format("node {} {} vector range offset overflow: start={}, len={}", id, kind, start, len));
}

// The source range [start, start + len) of one vector, checked against the
// blob it lies in.
Result<PayloadBytes> vector_source_range(NodeId id, std::string_view kind, PayloadBytes blob,
                                         uint64_t start, uint64_t len) {
  uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) {
    return Err(vector_range_offset_overflow_error(id, kind, start, len));
  }
  if (end > blob.size()) {
    return Err(segment_corrupt(fmt::format("node {} {} vector range [{}, {}) exceeds source length {}",
                                           id, kind, start, end, blob.size())));
  }
  return blob.subspan(static_cast<size_t>(start), static_cast<size_t>(len));
}

Result<void> write_vector_components(PackedSegmentWriter& writer,
                                     std::span<const LoadedSegment* const> inputs,
                                     std::span<const NodeMergeWinner> nodes,
                                     const SegmentSourceDigests& digests) {
  std::vector<VectorPlacement> placed(nodes.size());
  uint64_t dense_running = 0, sparse_running = 0;
  bool any_dense = false, any_sparse = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeMergeWinner& w = nodes[i];
    const LoadedSegment& source = *inputs[w.input];
    // Checks the vector's bytes in its source and gives it the next place
    // in the output blob of its kind.
    auto place = [&](std::string_view kind, PayloadBytes blob, uint64_t offset, uint64_t len,
                     uint64_t& running, uint64_t& placed_offset) -> Result<void> {
      VS_TRY(vector_source_range(w.meta.node_id, kind, blob, offset, len));
      placed_offset = running;
      if (__builtin_add_overflow(running, len, &running)) {
        return Err(segment_corrupt(fmt::format("{} vector output offset overflow", kind)));
      }
      return {};
    };
    if (w.vectors.flags & kNodeVectorFlagDense) {
      VS_TRY(place("dense", source.unchecked_bytes(NodeDenseVectorBlob), w.vectors.dense_offset,
                   uint64_t{4} * w.vectors.dense_len, dense_running, placed[i].dense_offset));
      any_dense = true;
    }
    if (w.vectors.flags & kNodeVectorFlagSparse) {
      VS_TRY(place("sparse", source.unchecked_bytes(NodeSparseVectorBlob), w.vectors.sparse_offset,
                   uint64_t{8} * w.vectors.sparse_count, sparse_running, placed[i].sparse_offset));
      any_sparse = true;
    }
  }
  // An output without vectors of a kind still carries its component, with
  // no bytes: the stored empty form, which the readers take as no vectors.
  const ComponentRecord meta = VS_TRY(write_packed_component(
      writer, NodeVectorMetadata, {digests.dependency(0)}, [&](PackedFieldSink& sink) {
        if (!any_dense && !any_sparse) return sink.status();
        sink.put<uint64_t>(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
          const NodeVectorEntry& v = nodes[i].vectors;
          const bool dense = v.flags & kNodeVectorFlagDense;
          const bool sparse = v.flags & kNodeVectorFlagSparse;
          sink.put<uint8_t>(v.flags & (kNodeVectorFlagDense | kNodeVectorFlagSparse));
          sink.put<uint8_t>(0);
          sink.put<uint16_t>(0);
          sink.put<uint64_t>(dense ? placed[i].dense_offset : 0);
          sink.put<uint32_t>(dense ? v.dense_len : 0);
          sink.put<uint64_t>(sparse ? placed[i].sparse_offset : 0);
          sink.put<uint32_t>(sparse ? v.sparse_count : 0);
        }
        return sink.status();
      }));
  const std::vector<ComponentDependency> blob_deps = {
      digests.dependency(0), ComponentRefDependency{meta.kind, meta.component_id}};
  // The ranges were checked above; they are checked again as they are
  // copied, since that costs nothing beside the copy.
  auto copy_blob = [&](ComponentKindCode kind, uint8_t flag, std::string_view name) {
    auto body = [&](PackedFieldSink& sink) -> Result<void> {
      for (const NodeMergeWinner& w : nodes) {
        if (!(w.vectors.flags & flag)) continue;
        const bool dense = flag == kNodeVectorFlagDense;
        const uint64_t start = dense ? w.vectors.dense_offset : w.vectors.sparse_offset;
        const uint64_t len = dense ? uint64_t{4} * w.vectors.dense_len
                                   : uint64_t{8} * w.vectors.sparse_count;
        sink.bytes(VS_TRY(
            vector_source_range(w.meta.node_id, name, inputs[w.input]->unchecked_bytes(kind), start, len)));
        VS_TRY(sink.status());
      }
      return {};
    };
    return write_packed_component(writer, kind, blob_deps, body);
  };
  VS_TRY(copy_blob(NodeDenseVectorBlob, kNodeVectorFlagDense, "dense"));
  VS_TRY(copy_blob(NodeSparseVectorBlob, kNodeVectorFlagSparse, "sparse"));
  return {};
}

// The winners' dense vectors, in output blob order, copied out of the
// inputs (the copies keep the floats aligned whatever the source).
struct CompactionDenseInputs {
  std::vector<float> values;
  std::vector<DenseHnswInputPoint> points;
};

Result<CompactionDenseInputs> compaction_dense_inputs(std::span<const LoadedSegment* const> inputs,
                                                      std::span<const NodeMergeWinner> nodes) {
  CompactionDenseInputs out;
  struct Place {
    NodeId id;
    size_t start;
    size_t len;
    uint64_t offset;
  };
  std::vector<Place> places;
  uint64_t offset = 0;
  for (const NodeMergeWinner& w : nodes) {
    if (!(w.vectors.flags & kNodeVectorFlagDense)) continue;
    const uint64_t len = uint64_t{4} * w.vectors.dense_len;
    const PayloadBytes src = VS_TRY(vector_source_range(
        w.meta.node_id, "dense", inputs[w.input]->unchecked_bytes(NodeDenseVectorBlob), w.vectors.dense_offset, len));
    const size_t start = out.values.size();
    out.values.resize(start + w.vectors.dense_len);
    std::memcpy(out.values.data() + start, src.data(), src.size());
    places.push_back({w.meta.node_id, start, w.vectors.dense_len, offset});
    offset += len;
  }
  out.points.reserve(places.size());
  for (const Place& p : places) {
    out.points.push_back({p.id, std::span<const float>(out.values).subspan(p.start, p.len), p.offset});
  }
  return out;
}

// The merged nodes' sparse vectors as postings per dimension, read from
// their source blobs (entries of a u32 dimension id and an f32 weight; the
// writer tests the weights).
Result<SparseDimensionMap> compaction_sparse_postings(std::span<const LoadedSegment* const> inputs,
                                                      std::span<const NodeMergeWinner> nodes) {
  SparseDimensionMap map;
  for (const NodeMergeWinner& w : nodes) {
    if (!(w.vectors.flags & kNodeVectorFlagSparse) || w.vectors.sparse_count == 0) continue;
    const PayloadBytes src = VS_TRY(vector_source_range(
        w.meta.node_id, "sparse", inputs[w.input]->unchecked_bytes(NodeSparseVectorBlob),
        w.vectors.sparse_offset, uint64_t{8} * w.vectors.sparse_count));
    for (size_t at = 0; at < src.size(); at += 8) {
      uint32_t dim = 0;
      float weight = 0.0f;
      std::memcpy(&dim, src.data() + at, 4);
      std::memcpy(&weight, src.data() + at + 4, 4);
      map[dim].push_back({w.meta.node_id, weight});
    }
  }
  return map;
}

// The statistics input of the output: one row per winner, located in its
// input's NodeRecords, read off the winners as the build asks for it.
Result<PlannerStatsParts> compaction_planner_stats(std::span<const LoadedSegment* const> inputs,
                                                   const CompactionWinners& winners,
                                                   std::span<const SecondaryIndexManifestEntry> declarations) {
  std::vector<std::span<const uint8_t>> sources;
  sources.reserve(inputs.size());
  for (const LoadedSegment* in : inputs) sources.push_back(in->unchecked_bytes(NodeRecords));
  return build_compaction_planner_stats(
      sources, winners.nodes.size(),
      [&](uint64_t i) {
        const NodeMergeWinner& w = winners.nodes[i];
        return CompactionStatsNodeRow{{w.meta.node_id, w.meta.labels, w.meta.updated_at}, w.input,
                                      w.meta.data_offset, w.meta.data_len};
      },
      winners.edges.size(),
      [&](uint64_t i) {
        const EdgeMergeWinner w = winners.edges[i];
        return StatsEdgeRow{w.meta.from, w.meta.to, w.meta.label_id};
      },
      declarations);
}

// The key of a winner, read from its stored record and checked against its
// metadata row (record prefix: u8 label count, u32 labels, u16 key length,
// key bytes).
Result<std::string_view> stored_node_key(const LoadedSegment& source, const NodeMergeWinner& w) {
  const PayloadBytes region = source.unchecked_bytes(NodeRecords);
  const NodeId id = w.meta.node_id;
  const uint64_t start = w.meta.data_offset;
  uint64_t end = 0;
  if (__builtin_add_overflow(start, uint64_t{w.meta.data_len}, &end)) {
    return Err(segment_corrupt(fmt::format("node {} source record span overflow", id)));
  }
  if (end > region.size()) {
    return Err(segment_corrupt(fmt::format(
        "node {} source record span [{}, {}) exceeds source mmap length {}", id, start, end,
        region.size())));
  }
  if (start == end) return Err(segment_corrupt(fmt::format("node {} source record is empty", id)));
  const uint8_t labels = region[static_cast<size_t>(start)];
  if (labels != w.meta.labels.len) {
    return Err(segment_corrupt(
        fmt::format("node {} raw label count {} does not match metadata label count {}", id,
                    labels, w.meta.labels.len)));
  }
  // start < end <= region.size() < 2^63, so these sums cannot overflow; the
  // checks stay for the messages' sake.
  uint64_t len_at = 0, key_at = 0, key_end = 0;
  if (__builtin_add_overflow(start, 1 + 4 * uint64_t{labels}, &len_at)) {
    return Err(segment_corrupt(fmt::format("node {} key length offset overflow", id)));
  }
  if (__builtin_add_overflow(len_at, uint64_t{2}, &key_at)) {
    return Err(segment_corrupt(fmt::format("node {} key start offset overflow", id)));
  }
  if (key_at > end) {
    return Err(segment_corrupt(fmt::format("node {} key length field exceeds source record span", id)));
  }
  const uint16_t key_len = detail::load_le<uint16_t>(region.data() + len_at);
  if (key_len != w.meta.key_len) {
    return Err(segment_corrupt(
        fmt::format("node {} raw key length {} does not match metadata key length {}", id, key_len,
                    w.meta.key_len)));
  }
  if (__builtin_add_overflow(key_at, uint64_t{key_len}, &key_end)) {
    return Err(segment_corrupt(fmt::format("node {} key end offset overflow", id)));
  }
  if (key_end > end) {
    return Err(segment_corrupt(fmt::format(
        "node {} key bytes [{}, {}) exceed source record span ending at {}", id, key_at, key_end,
        end)));
  }
  return std::string_view(reinterpret_cast<const char*>(region.data() + key_at), key_len);
}

Result<NodeIndexInputs> collect_compaction_node_inputs(std::span<const LoadedSegment* const> inputs,
                                                       std::span<const NodeMergeWinner> nodes) {
  std::vector<NodeKeyMembership> keys;
  for (const NodeMergeWinner& w : nodes) {
    const std::string_view key = VS_TRY(stored_node_key(*inputs[w.input], w));
    for (LabelId label : w.meta.labels) {
      keys.push_back({label, key, w.meta.node_id, kKeyIndexEntryFixedLen + key.size()});
    }
  }
  return collect_node_index_inputs_from_rows(
      std::move(keys), nodes.size(), [&](uint64_t i) -> const NodeMetadataRow& { return nodes[i].meta; });
}

// Waits for the group however the scope is left, so no collector outlives
// the inputs it reads. A collector's failure that no wait() reported is
// dropped here: the scope is left with an answer of its own.
struct JoinOnExit {
  par::TaskGroup& group;
  ~JoinOnExit() { group.wait_quietly(); }
};

// The input components whose bytes the merges read: copied into the output
// (records, vectors) or deciding what goes there (metadata rows, the
// tombstone sets parsed at open). Everything else the output holds is
// rebuilt from these, or taken over from a sidecar checked where it is read.
constexpr ComponentKindCode kMergedInputKinds[] = {
    NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata, Tombstones,
    NodeVectorMetadata, NodeDenseVectorBlob, NodeSparseVectorBlob};

// The pages of the input components the merge read leave the resident
// memory once everything it writes from them is written: until the inputs
// go, only reads map them in again.
void release_merged_inputs(std::span<const LoadedSegment* const> inputs) {
  for (const LoadedSegment* seg : inputs) {
    for (ComponentKindCode code : kMergedInputKinds) seg->release_resident(code);
  }
}

// The payload digest of every merged input component, each one a task on
// the CPU pool beside the merge: the merge reads the same mapped bytes, so
// the hashing costs cores rather than time on the merge's path. A component
// the background check after the open has hashed is not hashed again. A
// damaged input must fail the compaction, or its damage would reach the
// output under fresh digests and every later check would find it sound.
class InputDigestCheck {
 public:
  explicit InputDigestCheck(std::span<const LoadedSegment* const> inputs)
      : results_(inputs.size() * std::size(kMergedInputKinds)) {
    size_t slot = 0;
    for (const LoadedSegment* seg : inputs) {
      for (ComponentKindCode code : kMergedInputKinds) {
        const ComponentRecord* record = seg->components().find_component_record(ComponentKind(code));
        if (record != nullptr) {
          group_.run([this, seg, code, slot] {
            results_[slot] = seg->check_payload_for_merge(code);
            // Hashed whole: its pages need not stay resident for the merge,
            // which maps in again what it reads.
            seg->release_resident(code);
          });
        }
        ++slot;
      }
    }
  }
  InputDigestCheck(const InputDigestCheck&) = delete;
  InputDigestCheck& operator=(const InputDigestCheck&) = delete;
  ~InputDigestCheck() { group_.wait_quietly(); }

  // The first mismatch in input order, then in the order of the kinds.
  Result<void> wait() {
    group_.wait();
    for (Result<void>& r : results_) {
      if (!r) return std::move(r);
    }
    return {};
  }

 private:
  std::vector<Result<void>> results_;
  par::TaskGroup group_;
};

}  // namespace

namespace {

// Whether every input's sidecar of `d` can be taken over, and, when one
// cannot while `d` is Ready, why (the reason marks the index failed).
struct SidecarSourceChoice {
  bool reuse = false;
  std::optional<std::string> reason;
};

SidecarSourceChoice choose_sidecar_source(std::span<const LoadedSegment* const> inputs,
                                          const SecondaryIndexManifestEntry& d, ComponentKindCode code) {
  SidecarSourceChoice out;
  if (d.state == SecondaryIndexState::Failed) return out;
  const bool eq = d.kind == SecondaryIndexKind::Equality;
  const bool edge = d.target.is_edge();
  const bool ready = d.state == SecondaryIndexState::Ready;
  for (const LoadedSegment* seg : inputs) {
    bool usable = false;
    if (eq) {
      usable = load_equality_sidecar(*seg, d.index_id, edge);
    } else {
      Result<bool> loaded = load_validated_range_sidecar(*seg, d.index_id, edge);
      if (!loaded) {
        if (ready) out.reason = loaded.error().to_string();
        return out;
      }
      usable = *loaded;
    }
    if (!usable) {
      const ComponentAvailability state = seg->components().get_state(ComponentKind(code, d.index_id));
      if (ready && !state.reason.empty()) out.reason = state.reason;
      return out;
    }
  }
  out.reuse = true;
  return out;
}

// The output postings taken over from the inputs' sidecars: each input
// gives the ids whose winning version it holds; a value hash of any input
// keeps its group even when none of its ids survived. Nothing when an
// input's sidecar went away since the choice (the caller rebuilds); damage
// found here is recorded on that input and fails the build.
Result<bool> merge_input_sidecars(std::span<const LoadedSegment* const> inputs, CompactionWinners winners,
                                  const SecondaryIndexManifestEntry& d, EqualityEntries& groups_of,
                                  std::vector<RangeSidecarEntry>& entries) {
  const absl::flat_hash_map<uint64_t, uint64_t> source = surviving_sources(winners, d);
  const bool edge = d.target.is_edge();
  auto kept = [&](uint64_t id, uint64_t p) {
    auto it = source.find(id);
    return it != source.end() && it->second == p;
  };
  for (uint64_t p = 0; p < inputs.size(); ++p) {
    bool present = false;
    if (d.kind == SecondaryIndexKind::Equality) {
      present = VS_TRY(read_whole_equality_sidecar(
          *inputs[p], d.index_id, edge, [&](uint64_t hash) { groups_of.try_emplace(hash); },
          [&](uint64_t hash, uint64_t id) {
            if (kept(id, p)) groups_of[hash].push_back(id);
          }));
    } else {
      present = VS_TRY(read_whole_range_sidecar(*inputs[p], d.index_id, edge, [&](const RangeSidecarEntry& e) {
        if (!source.empty() && kept(e.id, p)) entries.push_back(e);
      }));
    }
    if (!present) return false;
  }
  return true;
}

// Postings of `d` decoded from each winner's record in its input.
Result<void> rebuild_from_records(std::span<const LoadedSegment* const> inputs, CompactionWinners winners,
                                  const SecondaryIndexManifestEntry& d, EqualityEntries& groups_of,
                                  std::vector<RangeSidecarEntry>& entries) {
  const bool eq = d.kind == SecondaryIndexKind::Equality;
  auto take = [&](uint64_t id, const PropMap& props) {
    auto it = props.find(d.target.prop_key);
    if (it == props.end()) return;
    if (eq) {
      groups_of[prop_value_hash(it->second)].push_back(id);
    } else if (auto key = numeric_range_sort_key(it->second)) {
      entries.push_back({*key, id});
    }
  };
  const PropertyNeeds needs = PropertyNeeds::of_keys({d.target.prop_key});
  if (d.target.is_edge()) {
    for (const EdgeMergeWinner& w : winners.edges) {
      if (w.meta.label_id != d.target.label_id) continue;
      if (w.input >= inputs.size()) return Err(EngineError::invalid_operation("compaction winner names a missing input"));
      const PayloadBytes records = inputs[w.input]->unchecked_bytes(EdgeRecords);
      if (w.meta.data_offset > UINT64_MAX - 56) return Err(read_overflow_error("u32"));
      take(w.meta.edge_id, VS_TRY(decode_selected_properties(records, w.meta.data_offset + 56, needs, "edge")));
    }
  } else {
    NodeRowNeeds node_needs;
    node_needs.props = needs;
    for (const NodeMergeWinner& w : winners.nodes) {
      const auto& labels = w.meta.labels;
      if (!std::binary_search(labels.begin(), labels.end(), d.target.label_id)) continue;
      if (w.input >= inputs.size()) return Err(EngineError::invalid_operation("compaction winner names a missing input"));
      take(w.meta.node_id, VS_TRY(inputs[w.input]->fetch_node_row(0, w.meta, node_needs)).props);
    }
  }
  return {};
}

Result<void> pause_at(const CompactionStep& step) {
  if (step) return step();
  return {};
}

// The index inputs depend only on the inputs and the winners: they are
// collected on the pool beside the record, metadata and vector writes.
// Everything the tasks write is a member declared before the groups, so
// that however the build is left the tasks are joined before it goes; the
// encoders start from a collector, so they are joined after it.
class IndexInputTasks {
 public:
  IndexInputTasks(std::span<const LoadedSegment* const> inputs, const CompactionWinners& winners,
                  std::span<const SecondaryIndexManifestEntry> declarations)
      : inputs_(inputs),
        winners_(winners),
        declarations_(declarations),
        sort_budget_(compaction_sort_budget_bytes()),
        stream_edge_indexes_(compaction_streams_edge_indexes(winners.edges, sort_budget_)) {}
  IndexInputTasks(const IndexInputTasks&) = delete;
  IndexInputTasks& operator=(const IndexInputTasks&) = delete;

  void start(bool degree_file_wanted, std::span<const DegreeDeltaEntry> dropped_edge_degrees) {
    // The node index components are encoded as soon as their inputs are
    // collected, while the key bytes they copy are still resident, and are
    // waited for only where they are written; the entry lists then go.
    collectors_.run([this] {
      node_inputs = collect_compaction_node_inputs(inputs_, winners_.nodes);
      if (!node_inputs) return;
      encoders_.run([this] {
        node_indexes = encode_node_index_components(*node_inputs);
        *node_inputs = {};
      });
    });
    if (!stream_edge_indexes_) collectors_.run([this] { collect_edge_inputs(); });
    collectors_.run([this] { stats = compaction_planner_stats(inputs_, winners_, declarations_); });
    if (degree_file_wanted) {
      collectors_.run([this, dropped_edge_degrees] {
        degree_payload = sum_compaction_degree_deltas(inputs_, dropped_edge_degrees);
      });
    }
  }

  void wait_collectors() { collectors_.wait(); }
  void wait_encoders() { encoders_.wait(); }
  bool stream_edge_indexes() const { return stream_edge_indexes_; }
  size_t sort_budget() const { return sort_budget_; }

  Result<NodeIndexInputs> node_inputs = NodeIndexInputs{};
  EncodedNodeIndexes node_indexes;
  EdgeIndexInputs edge_inputs;
  Result<PlannerStatsParts> stats = PlannerStatsParts{};
  std::optional<Result<std::vector<uint8_t>>> degree_payload;

 private:
  void collect_edge_inputs() {
    const uint64_t edge_count = winners_.edges.size();
    if (!winners_.edges.from_runs()) {
      edge_inputs = collect_edge_index_inputs_from_rows(
          edge_count, [&](uint64_t i) -> const EdgeMetadataRow& { return winners_.edges.list()[i].meta; });
      return;
    }
    // Within the sort budget: a copy of the rows is small.
    std::vector<EdgeMetadataRow> rows;
    rows.reserve(edge_count);
    for (const EdgeMergeWinner& w : winners_.edges) rows.push_back(w.meta);
    edge_inputs =
        collect_edge_index_inputs_from_rows(edge_count, [&](uint64_t i) -> const EdgeMetadataRow& { return rows[i]; });
  }

  const std::span<const LoadedSegment* const> inputs_;
  const CompactionWinners& winners_;
  const std::span<const SecondaryIndexManifestEntry> declarations_;
  const size_t sort_budget_;
  const bool stream_edge_indexes_;
  par::TaskGroup encoders_;
  JoinOnExit join_encoders_{encoders_};
  par::TaskGroup collectors_;
  JoinOnExit join_collectors_{collectors_};
};

// The metadata rows of the winners with their new record locations, then
// the tombstones they keep.
Result<void> write_metadata_components(PackedSegmentWriter& writer, const CompactionWinners& winners,
                                       const CompactionRecordLocations& at) {
  VS_TRY(write_node_metadata_rows(writer, winners.nodes.size(), [&](uint64_t i) {
    NodeMetadataRow row = winners.nodes[i].meta;
    row.data_offset = at.nodes[i].offset;
    row.data_len = at.nodes[i].len;
    return row;
  }));
  VS_TRY(write_edge_metadata_rows(writer, winners.edges.size(), [&](uint64_t i) {
    EdgeMetadataRow row = winners.edges[i].meta;
    const RecordLocation to = winners.edges.from_runs() ? winners.edges.output_location(i) : at.edges[i];
    row.data_offset = to.offset;
    row.data_len = to.len;
    return row;
  }));
  static const TombstoneMarks kNone;
  return write_tombstone_marks(writer, winners.node_tombstones ? *winners.node_tombstones : kNone,
                               winners.edge_tombstones ? *winners.edge_tombstones : kNone);
}

// Where the build's separate files go and what they hold.
struct OutputPlace {
  Env& env;
  const std::string& build_dir;
  uint64_t segment_id;
  const SegmentSourceDigests& groups;
};

// The degree file, then the dense HNSW and sparse posting files.
Result<void> write_graph_and_vector_files(const OutputPlace& at, std::span<const LoadedSegment* const> inputs,
                                          const CompactionWinners& winners, IndexInputTasks& tasks,
                                          const std::optional<DenseVectorConfig>& dense_vector,
                                          const CompactionStep& step, std::vector<ComponentRecord>& records) {
  if (tasks.degree_payload) {
    records.push_back(VS_TRY(
        write_degree_delta_file(at.env, at.build_dir, at.segment_id, at.groups, std::move(*tasks.degree_payload))));
  }
  if (dense_vector) {
    VS_TRY(pause_at(step));
    const CompactionDenseInputs dense = VS_TRY(compaction_dense_inputs(inputs, winners.nodes));
    for (ComponentRecord& r : VS_TRY(write_dense_hnsw_components(at.env, at.build_dir, at.segment_id, at.groups,
                                                                 dense.points, dense_vector))) {
      records.push_back(std::move(r));
    }
  }
  VS_TRY(pause_at(step));
  SparseDimensionMap sparse = VS_TRY(compaction_sparse_postings(inputs, winners.nodes));
  for (ComponentRecord& r : VS_TRY(write_sparse_posting_components(at.env, at.build_dir, at.segment_id, at.groups,
                                                                   std::move(sparse)))) {
    records.push_back(std::move(r));
  }
  return {};
}

// The property and compound sidecars, then planner_stats.dat from the
// statistics computed beside the build (advisory: a failed build, encode
// or write leaves it out). Returns the indexes whose sidecars failed.
Result<CompactionPropertySidecars> write_index_files(const OutputPlace& at,
                                                     std::span<const LoadedSegment* const> inputs,
                                                     const CompactionWinners& winners,
                                                     std::span<const SecondaryIndexManifestEntry> declarations,
                                                     IndexInputTasks& tasks, const CompactionStep& step,
                                                     std::vector<ComponentRecord>& records) {
  VS_TRY(pause_at(step));
  CompactionPropertySidecars sidecars = VS_TRY(
      write_compaction_property_sidecars(at.env, at.build_dir, at.segment_id, inputs, winners, declarations, at.groups));
  for (ComponentRecord& r : sidecars.records) records.push_back(std::move(r));
  VS_TRY(pause_at(step));
  CompactionCompoundSidecars compound = VS_TRY(
      write_compaction_compound_sidecars(at.env, at.build_dir, at.segment_id, inputs, winners, declarations, at.groups));
  for (ComponentRecord& r : compound.records) records.push_back(std::move(r));
  for (auto& s : compound.stats) sidecars.stats.compound.push_back(std::move(s));
  for (auto& f : compound.failed_equality_indexes) sidecars.failed_equality_indexes.push_back(std::move(f));
  for (auto& f : compound.failed_range_indexes) sidecars.failed_range_indexes.push_back(std::move(f));
  if (tasks.stats) {
    if (auto planner = write_segment_planner_stats(
            at.env, at.build_dir, at.segment_id, at.groups, declarations,
            assemble_planner_stats(std::move(*tasks.stats), std::move(sidecars.stats), at.segment_id,
                                   PlannerStatsBuildKind::Compaction, declarations))) {
      records.push_back(std::move(*planner));
    }
  }
  return sidecars;
}

}  // namespace

Result<CompactionPropertySidecars> write_compaction_property_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id,
    std::span<const LoadedSegment* const> inputs, CompactionWinners winners,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups) {
  CompactionPropertySidecars out;
  auto payload_of = [&](const SecondaryIndexManifestEntry& d, ComponentKindCode code) -> Result<Bytes> {
    const bool eq = d.kind == SecondaryIndexKind::Equality;
    EqualityEntries groups_of;
    std::vector<RangeSidecarEntry> entries;
    const SidecarSourceChoice choice = choose_sidecar_source(inputs, d, code);
    bool merged = false;
    if (choice.reuse) {
      merged = VS_TRY(merge_input_sidecars(inputs, winners, d, groups_of, entries));
      if (!merged) {
        groups_of.clear();
        entries.clear();
      }
    }
    if (!merged) VS_TRY(rebuild_from_records(inputs, winners, d, groups_of, entries));
    if (choice.reason) {
      (eq ? out.failed_equality_indexes : out.failed_range_indexes).emplace_back(d.index_id, *choice.reason);
    }
    if (eq) {
      finish_equality_entries(groups_of);
      return encode_equality_sidecar(groups_of);
    }
    finish_range_entries(entries);
    return encode_range_sidecar(entries);
  };
  VS_TRY(write_property_sidecar_files(env, build_dir, segment_id, declarations, groups, payload_of,
                                      out.records, out.stats));
  return out;
}

Result<std::vector<const LoadedSegment*>> compaction_loaded_inputs(
    std::span<const SegmentReaderHandle> inputs) {
  std::vector<const LoadedSegment*> out;
  out.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const LoadedSegment* seg = inputs[i] ? loaded_segment_of(*inputs[i]) : nullptr;
    if (seg == nullptr) {
      return Err(EngineError::invalid_operation(
          fmt::format("compaction input {} is not an open segment", i)));
    }
    out.push_back(seg);
  }
  return out;
}

absl::flat_hash_map<uint64_t, uint64_t> surviving_sources(CompactionWinners winners,
                                                          const SecondaryIndexManifestEntry& d) {
  absl::flat_hash_map<uint64_t, uint64_t> out;
  if (d.target.is_edge()) {
    for (const EdgeMergeWinner& w : winners.edges) {
      if (w.meta.label_id == d.target.label_id) out.emplace(w.meta.edge_id, w.input);
    }
  } else {
    for (const NodeMergeWinner& w : winners.nodes) {
      const auto& labels = w.meta.labels;
      if (std::binary_search(labels.begin(), labels.end(), d.target.label_id)) out.emplace(w.meta.node_id, w.input);
    }
  }
  return out;
}

Result<CompactionMergeOutput> write_compaction_output(
    const CompactionOutputRequest& request, CompactionWinners winners,
    absl::FunctionRef<Result<CompactionRecordLocations>(PackedSegmentWriter&)> write_records) {
  const auto& [env, build_dir, segment_id, inputs, degree_file_wanted, dropped_edge_degrees, dense_vector, declarations,
               step] = request;
  const uint64_t node_count = winners.nodes.size();
  const uint64_t edge_count = winners.edges.size();
  InputDigestCheck digests(inputs);
  PackedSegmentWriter writer = VS_TRY(open_segment_core_writer(env, build_dir, segment_id));
  IndexInputTasks tasks(inputs, winners, declarations);
  tasks.start(degree_file_wanted, dropped_edge_degrees);

  VS_TRY(pause_at(step));
  const CompactionRecordLocations at = VS_TRY(write_records(writer));
  VS_TRY(pause_at(step));
  VS_TRY(write_metadata_components(writer, winners, at));

  VS_TRY(pause_at(step));
  const SegmentSourceDigests first =
      VS_TRY(compute_segment_data_id(segment_id, node_count, edge_count, writer.records()));
  VS_TRY(write_vector_components(writer, inputs, winners.nodes, first));
  const SegmentSourceDigests groups =
      VS_TRY(compute_segment_data_id(segment_id, node_count, edge_count, writer.records()));

  tasks.wait_collectors();
  if (!tasks.node_inputs) return Err(std::move(tasks.node_inputs).error());
  VS_TRY(drain_segment_core_writes(writer));
  std::vector<ComponentRecord> records;
  VS_TRY(pause_at(step));
  const OutputPlace place{env, build_dir, segment_id, groups};
  VS_TRY(write_graph_and_vector_files(place, inputs, winners, tasks, dense_vector, step, records));
  CompactionPropertySidecars sidecars =
      VS_TRY(write_index_files(place, inputs, winners, declarations, tasks, step, records));

  VS_TRY(pause_at(step));
  tasks.wait_encoders();
  VS_TRY(write_encoded_node_index_components(writer, groups, tasks.node_indexes));
  VS_TRY(pause_at(step));
  if (tasks.stream_edge_indexes()) {
    VS_TRY(write_streamed_edge_index_components(env, build_dir, writer, groups, winners.edges, tasks.sort_budget()));
  } else {
    VS_TRY(write_edge_index_components(writer, groups, tasks.edge_inputs));
  }
  VS_TRY(digests.wait());
  VS_TRY(pause_at(step));
  std::vector<ComponentRecord> packed = VS_TRY(write_packed_segment_container(std::move(writer)));
  records.insert(records.end(), std::make_move_iterator(packed.begin()),
                 std::make_move_iterator(packed.end()));

  release_merged_inputs(inputs);
  CompactionMergeOutput out;
  out.failed_equality_indexes = std::move(sidecars.failed_equality_indexes);
  out.failed_range_indexes = std::move(sidecars.failed_range_indexes);
  out.info = VS_TRY(finish_compaction_segment(env, build_dir, segment_id, node_count, edge_count,
                                              std::move(records)));
  return out;
}

}  // namespace velstrand
