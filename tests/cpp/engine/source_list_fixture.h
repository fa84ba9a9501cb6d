// Sources for the read tests: memtables filled through apply, an in-memory
// segment that serves the segment read interface, and a builder that puts
// them together into a SourceList and a ReadView.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "segment/read/source_list_segment.h"
#include "memtable/memtable.h"
#include "util/bytes.h"
#include "core/wal_op.h"

namespace velstrand {

// Readable failure output for results (found by argument-dependent lookup
// through EngineError).
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  // The void case is chosen at compile time, because a result without a value has nothing to hand
  // to PrintToString.
  if (!r) {
    *os << "error: " << r.error().to_string();
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << ::testing::PrintToString(*r);
  }
}

}  // namespace velstrand

namespace velstrand::testing {

inline constexpr LabelId kPerson = 1;
inline constexpr LabelId kCompany = 2;
// Edge labels reuse the numbers of the node labels, so a test that mixes up the two spaces gets a
// valid id of the wrong kind rather than a missing one.
inline constexpr LabelId kKnows = 1;
inline constexpr LabelId kWorksAt = 2;

// Sorts the ids so that the order in the argument does not matter. Repeats are not removed, and
// the list must fit into the fixed room of NodeLabelSet.
inline NodeLabelSet label_set(std::initializer_list<LabelId> ids) {
  NodeLabelSet s;
  for (LabelId id : ids) s.ids[s.len++] = id;
  std::sort(s.ids.begin(), s.ids.begin() + s.len);
  return s;
}

// `updated_at` doubles as a marker of the source that wrote the version.
inline NodeRecord make_node(NodeId id, std::initializer_list<LabelId> labels, std::string key,
                            int64_t updated_at, float weight = 1.0f) {
  // created_at is the same for all records made here, so versions are told apart by updated_at,
  // key or labels.
  NodeRecord r;
  r.id = id;
  r.labels = label_set(labels);
  r.key = std::move(key);
  r.created_at = 7;
  r.updated_at = updated_at;
  r.weight = weight;
  return r;
}

// Fills the remaining fields with fixed values; valid_to keeps the default of EdgeRecord.
inline EdgeRecord make_edge(EdgeId id, NodeId from, NodeId to, LabelId label, int64_t updated_at) {
  EdgeRecord r;
  r.id = id;
  r.from_id = from;
  r.to_id = to;
  r.label_id = label;
  r.created_at = 3;
  r.updated_at = updated_at;
  r.weight = 0.5f;
  r.valid_from = 11;
  return r;
}

// A memtable written in sequence order.
class MemtableWriter {
 public:
  // The counter is held by reference, so writers on different memtables draw from one sequence. It
  // must outlive the writer.
  MemtableWriter(MemtableHandle m, EngineSeq& seq) : m_(std::move(m)), seq_(seq) {}
  MemtableWriter& put(NodeRecord r) { return apply(std::move(r)); }
  MemtableWriter& put(EdgeRecord r) { return apply(std::move(r)); }
  MemtableWriter& del_node(NodeId id) { return apply(WalDeleteNode{id, 1000}); }
  MemtableWriter& del_edge(EdgeId id) { return apply(WalDeleteEdge{id, 1000}); }

 private:
  // Counts up before use: the first write gets sequence 1, and the counter then holds the last
  // sequence written, which the builder takes as its default snapshot.
  MemtableWriter& apply(WalOp op) {
    apply_op_to_memtable(*m_, op, ++seq_);
    return *this;
  }
  MemtableHandle m_;
  EngineSeq& seq_;
};

// An in-memory segment: records, tombstones and the indexes derived from
// them. Call seal() after filling it. `failure` makes every fallible read
// fail, as a damaged component would; `reads` counts fallible reads.
class FakeSegment : public SegmentReader, public SegmentReadSource {
 public:
  explicit FakeSegment(uint64_t id) : id_(id) {}

  // A second record with the same id replaces the first, so a segment holds at most one version
  // per id.
  FakeSegment& put(NodeRecord r) {
    nodes_[r.id] = std::move(r);
    return *this;
  }
  FakeSegment& put(EdgeRecord r) {
    edges_[r.id] = std::move(r);
    return *this;
  }
  // Adds a mark and leaves any record of that id in place; it is up to the individual reads
  // whether they look at the marks.
  FakeSegment& tombstone_node(NodeId id) {
    node_tombs_[id] = DeletionMark{1000, 0};
    return *this;
  }
  FakeSegment& tombstone_edge(EdgeId id) {
    edge_tombs_[id] = DeletionMark{1000, 0};
    return *this;
  }
  // A key-index entry that no record backs (a stale or hand-made entry).
  FakeSegment& key_entry(LabelId label, std::string key, NodeId id) {
    extra_keys_.emplace_back(label, std::move(key), id);
    return *this;
  }

  // Rebuilds the indexes from the records, so it can run again after more records are added.
  // SourcesBuilder::sources() calls it for each list it builds, which replaces the buffers behind
  // spans handed out earlier.
  void seal() {
    keys_.clear();
    node_postings_.clear();
    edge_postings_.clear();
    adjacency_.clear();
    for (const auto& [id, n] : nodes_) {
      // A node with two labels gets a key entry and a posting under both. Tombstones are not
      // consulted, so records of deleted ids are indexed as well.
      for (LabelId l : n.labels) {
        keys_[{l, n.key}] = id;
        node_postings_[l].push_back(id);
      }
    }
    // Comes after the derived entries so that a hand-made entry wins over a real one with the same
    // label and key.
    for (const auto& [l, k, id] : extra_keys_) keys_[{l, k}] = id;
    std::vector<std::tuple<NodeId, NodeId, LabelId, EdgeId>> triples;
    edge_rows_.clear();
    edge_bytes_.clear();
    for (const auto& [id, e] : edges_) {
      edge_postings_[e.label_id].push_back(id);
      triples.emplace_back(e.from_id, e.to_id, e.label_id, id);
      // Each edge is entered twice, under its source as outgoing and under its target as incoming,
      // with the other end as the neighbour.
      adjacency_[{EdgeDirection::Outgoing, e.from_id, e.label_id}].emplace_back(id, e.to_id);
      adjacency_[{EdgeDirection::Incoming, e.to_id, e.label_id}].emplace_back(id, e.from_id);
      // The map is walked in id order, so edge_rows_ comes out sorted, as the binary search in
      // find_edge_record needs. The two vectors grow together: a row number is valid in both.
      edge_rows_.push_back(id);
      edge_bytes_.push_back(encode_fixed(e));
    }
    std::sort(triples.begin(), triples.end());
    triple_index_.clear();
    // A count of 8 bytes comes first, then 28 bytes per edge: from, to, label and edge id. The
    // three edges of the old segment in layered_sources() thus give 8 + 3 * 28 = 92 bytes, sorted
    // by that tuple.
    put_le<uint64_t>(triple_index_, triples.size());
    for (const auto& [f, t, l, e] : triples) {
      put_le<uint64_t>(triple_index_, f);
      put_le<uint64_t>(triple_index_, t);
      put_le<uint32_t>(triple_index_, l);
      put_le<uint64_t>(triple_index_, e);
    }
    for (auto& [l, ids] : node_postings_) std::sort(ids.begin(), ids.end());
    for (auto& [l, ids] : edge_postings_) std::sort(ids.begin(), ids.end());
    rows_.clear();
    // Gives each adjacency run a row number, which is what a cursor carries as its offset.
    for (const auto& [key, run] : adjacency_) rows_.push_back(key);
  }

  // Without a triple index, as an old segment might be.
  void drop_triple_index() { has_triple_index_ = false; }

  std::optional<EngineError> failure;
  // Mutable because the read methods that count are const.
  mutable uint64_t reads = 0;

  // --- SegmentReader ---
  uint64_t segment_id() const override { return id_; }
  const PlannerStatsLoad& planner_stats() const override { return stats; }
  PlannerStatsLoad stats = PlannerStatsMissing{};
  std::vector<NodeId> tombstoned_node_ids() const override {
    std::vector<NodeId> out;
    for (const auto& [id, m] : node_tombs_) out.push_back(id);
    return out;
  }
  std::optional<SidecarCoverage> sidecar_coverage(uint64_t, uint8_t, uint8_t) const override {
    return std::nullopt;
  }
  void refresh_sidecar_availability(const SecondaryIndexManifestEntry&) override {}

  // --- SegmentReadSource ---
  const TombstoneMarks& node_tombstones() const override { return node_tombs_; }
  const TombstoneMarks& edge_tombstones() const override { return edge_tombs_; }

  Result<std::optional<NodeRecord>> get_segment_node(NodeId id) const override {
    // Runs before any lookup, so a set failure is reported even for ids that are deleted or
    // missing.
    VS_TRY(touch());
    // The tombstone is checked first, so it hides a record of the same id in this segment.
    if (node_tombs_.contains(id)) return std::nullopt;
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::optional<EdgeRecord>> get_segment_edge(EdgeId id) const override {
    VS_TRY(touch());
    if (edge_tombs_.contains(id)) return std::nullopt;
    auto it = edges_.find(id);
    if (it == edges_.end()) return std::nullopt;
    return it->second;
  }
  // Finds the row by binary search and ignores tombstones. With edges 3, 4 and 8 stored, id 8
  // gives row 2; id 5 stops at 8, which differs, and gives nothing.
  Result<std::optional<EdgeRecordLocation>> find_edge_record(EdgeId id) const override {
    VS_TRY(touch());
    auto it = std::lower_bound(edge_rows_.begin(), edge_rows_.end(), id);
    if (it == edge_rows_.end() || *it != id) return std::nullopt;
    uint64_t row = static_cast<uint64_t>(it - edge_rows_.begin());
    return EdgeRecordLocation{row, row};
  }
  Result<std::span<const uint8_t>> edge_record_bytes(const EdgeRecordLocation& loc) const override {
    VS_TRY(touch());
    // record_offset is a row number here, not a byte position, and at() throws if it is out of
    // range. The span stays good until the next seal().
    return std::span<const uint8_t>(edge_bytes_.at(loc.record_offset));
  }
  Result<std::vector<uint64_t>> read_node_records_batch(
      std::span<const BatchRequest> pending,
      std::span<std::optional<NodeRecord>> slots) const override {
    // Slots are addressed by the position in the request, not by its place in pending, which may
    // hold just part of the original ids.
    return fill(nodes_, pending, [&](const NodeRecord& r, uint64_t p) { slots[p] = r; });
  }
  Result<std::vector<uint64_t>> get_edge_records_batch(
      std::span<const BatchRequest> pending,
      std::span<std::optional<EdgeRecord>> slots) const override {
    return fill(edges_, pending, [&](const EdgeRecord& r, uint64_t p) { slots[p] = r; });
  }
  Result<std::vector<uint64_t>> read_node_metadata_batch(
      std::span<const BatchRequest> pending, std::span<NodeMetaSlot> slots) const override {
    return fill(nodes_, pending, [&](const NodeRecord& r, uint64_t p) {
      slots[p] = NodeMetaSlot{NodeMetaState::Live, r.updated_at, r.labels, r.weight};
    });
  }
  // Returns pairs for the keys that were found and leaves out the rest. The id is not checked
  // against records or tombstones, so stale entries come through for the caller to verify.
  Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
      std::span<const KeyLookupRequest> requests) const override {
    VS_TRY(touch());
    std::vector<std::pair<uint64_t, NodeId>> out;
    for (const auto& r : requests) {
      auto it = keys_.find({r.label, std::string(r.key)});
      if (it != keys_.end()) out.emplace_back(r.position, it->second);
    }
    return out;
  }
  Result<std::optional<std::span<const uint8_t>>> edge_triple_index() const override {
    // This read does not go through touch(), so it is not counted and succeeds even when failure
    // is set.
    if (!has_triple_index_) return std::nullopt;
    return std::span<const uint8_t>(triple_index_);
  }
  Result<std::optional<LabelPostingRange>> find_label_posting_range(LabelSpace space,
                                                                    LabelId label) const override {
    VS_TRY(touch());
    const auto& postings = space == LabelSpace::Node ? node_postings_ : edge_postings_;
    auto it = postings.find(label);
    if (it == postings.end()) return std::nullopt;
    // Stores the label itself as the offset, which label_posting_at() uses to find the list again.
    // The count includes ids with a tombstone.
    return LabelPostingRange{label, it->second.size()};
  }
  Result<std::optional<uint64_t>> label_posting_at(LabelSpace space, const LabelPostingRange& range,
                                                   uint64_t index) const override {
    VS_TRY(touch());
    const auto& postings = space == LabelSpace::Node ? node_postings_ : edge_postings_;
    const auto& ids = postings.at(static_cast<LabelId>(range.offset));
    // An index past the end is an empty answer, not an error.
    if (index >= ids.size()) return std::nullopt;
    return ids[index];
  }
  Result<std::vector<uint64_t>> collect_label_ids(LabelSpace space, LabelId label) const override {
    VS_TRY(touch());
    const auto& postings = space == LabelSpace::Node ? node_postings_ : edge_postings_;
    const auto& tombs = space == LabelSpace::Node ? node_tombs_ : edge_tombs_;
    std::vector<uint64_t> out;
    if (auto it = postings.find(label); it != postings.end()) {
      for (uint64_t id : it->second) {
        // Unlike the posting range, this list leaves out ids deleted in this segment, so it can be
        // shorter than the count given there.
        if (!tombs.contains(id)) out.push_back(id);
      }
    }
    return out;
  }
  // Appends a cursor for each matching row and does not clear out. The nodes must be in ascending
  // order, since they are searched by bisection.
  Result<void> lookup_adjacency_rows_batch(EdgeDirection direction, std::span<const NodeId> nodes,
                                           const AdjacencyLabelFilter& labels,
                                           std::vector<AdjacencyRowCursor>& out) const override {
    VS_TRY(touch());
    for (uint64_t r = 0; r < rows_.size(); ++r) {
      const auto& [dir, node, label] = rows_[r];
      if (dir != direction || !std::binary_search(nodes.begin(), nodes.end(), node)) continue;
      // No filter admits all labels, while a filter with an empty list admits none.
      if (labels && std::find(labels->begin(), labels->end(), label) == labels->end()) continue;
      // offset: the row number; remaining: entries left in its run.
      out.push_back(AdjacencyRowCursor{r, adjacency_.at(rows_[r]).size(), 0, direction});
    }
    return {};
  }
  Result<std::optional<EdgeId>> next_adjacency_posting(AdjacencyRowCursor& c) const override {
    VS_TRY(touch());
    const auto& run = adjacency_.at(rows_.at(c.offset));
    while (c.remaining > 0) {
      // The next entry is found by counting back from the end: in a run of 3, remaining values of
      // 3, 2 and 1 give entries 0, 1 and 2.
      const auto& [edge, neighbour] = run[run.size() - c.remaining];
      // Counted down before the tombstone check, so a skipped entry is used up and the loop comes
      // to an end.
      --c.remaining;
      // An entry is dropped if its edge or the node at its far end is deleted in this segment.
      // Deletions in newer sources are not seen here.
      if (edge_tombs_.contains(edge) || node_tombs_.contains(neighbour)) continue;
      return edge;
    }
    return std::nullopt;
  }
  // Reads the landed paths do not make of a fake segment.
  Result<std::vector<AdjacencyHit>> segment_neighbors(NodeId, EdgeDirection,
                                                      const AdjacencyLabelFilter&) const override {
    // Like the fixed answers below, this skips touch(): it adds nothing to reads and ignores
    // failure.
    return std::vector<AdjacencyHit>{};
  }
  Result<std::pair<uint64_t, uint64_t>> probe_adjacency_index_batch(
      EdgeDirection, std::span<const NodeId>, const AdjacencyLabelFilter&) const override {
    return std::pair<uint64_t, uint64_t>{0, 0};
  }
  Result<std::vector<NodeId>> timestamp_range_ids(LabelId, int64_t, int64_t) const override {
    return std::vector<NodeId>{};
  }
  Result<std::optional<std::span<const uint8_t>>> edge_time_index(std::string_view) const override {
    return std::nullopt;
  }
  Result<std::optional<uint64_t>> seek_edge_time_index(std::string_view, LabelId,
                                                       std::optional<int64_t>) const override {
    return std::nullopt;
  }
  std::optional<uint64_t> edge_field_index_probe(std::string_view, std::optional<LabelId>,
                                                 const TimeRange&) const override {
    return std::nullopt;
  }
  const DegreeSidecarHandle* degree_sidecar() const override { return nullptr; }

 private:
  Result<void> touch() const {
    // Counted before the failure check, so failed reads are included.
    ++reads;
    if (failure) return Err(*failure);
    return {};
  }

  // Shared by the batch reads, which count as one read whatever their size. Found records go to
  // put, and their positions are returned; the slots of missing ids are left as they were.
  // Tombstones are not consulted.
  template <typename Map, typename Put>
  Result<std::vector<uint64_t>> fill(const Map& map, std::span<const BatchRequest> pending,
                                     Put put) const {
    VS_TRY(touch());
    std::vector<uint64_t> filled;
    for (const BatchRequest& r : pending) {
      auto it = map.find(r.id);
      if (it == map.end()) continue;
      put(it->second, r.position);
      filled.push_back(r.position);
    }
    return filled;
  }

  // Writes 60 bytes in little-endian order: 20 for both ends and the label, 16 for the times, 4
  // for the weight's bit pattern, 16 for the validity and a zero word of 4. The edge id is not
  // among them. The order and widths are what a reader of edge_record_bytes() has to decode.
  static Bytes encode_fixed(const EdgeRecord& e) {
    Bytes b;
    put_le<uint64_t>(b, e.from_id);
    put_le<uint64_t>(b, e.to_id);
    put_le<uint32_t>(b, e.label_id);
    put_le<int64_t>(b, e.created_at);
    put_le<int64_t>(b, e.updated_at);
    put_le<uint32_t>(b, std::bit_cast<uint32_t>(e.weight));
    put_le<int64_t>(b, e.valid_from);
    put_le<int64_t>(b, e.valid_to);
    put_le<uint32_t>(b, 0);
    return b;
  }

  using AdjKey = std::tuple<EdgeDirection, NodeId, LabelId>;

  uint64_t id_;
  std::map<NodeId, NodeRecord> nodes_;
  std::map<EdgeId, EdgeRecord> edges_;
  TombstoneMarks node_tombs_;
  TombstoneMarks edge_tombs_;
  std::vector<std::tuple<LabelId, std::string, NodeId>> extra_keys_;
  std::map<std::pair<LabelId, std::string>, NodeId> keys_;
  std::map<LabelId, std::vector<uint64_t>> node_postings_;
  std::map<LabelId, std::vector<uint64_t>> edge_postings_;
  std::map<AdjKey, std::vector<std::pair<EdgeId, NodeId>>> adjacency_;
  std::vector<AdjKey> rows_;
  std::vector<EdgeId> edge_rows_;
  std::vector<Bytes> edge_bytes_;
  Bytes triple_index_;
  bool has_triple_index_ = true;
};

inline std::shared_ptr<const LabelCatalog> test_label_catalog() {
  LabelTokens tokens;
  // Fills both directions together, so that a name and its id always resolve to each other.
  auto add = [](LabelTokenSpace& s, std::string name, LabelId id) {
    s.by_name[name] = id;
    s.by_id[id] = name;
  };
  add(tokens.node, "Person", kPerson);
  add(tokens.node, "Company", kCompany);
  add(tokens.edge, "KNOWS", kKnows);
  add(tokens.edge, "WORKS_AT", kWorksAt);
  // Both counters stand just above the highest id in use, which is 2.
  tokens.next_node_label_id = 3;
  tokens.next_edge_label_id = 3;
  return std::make_shared<const LabelCatalog>(tokens);
}

// Memtables and segments in read order, put together into a view.
struct SourcesBuilder {
  EngineSeq seq = 0;
  MemtableHandle active = empty_memtable();
  std::vector<MemtableHandle> frozen;                  // newest first
  std::vector<std::shared_ptr<FakeSegment>> segments;  // newest first
  std::map<std::string, ResolvedPrunePolicy, std::less<>> policies;
  std::optional<EngineSeq> snapshot;  // default: the last sequence written
  // The worst segment grade the merged planner statistics report.
  uint8_t stats_grade = 0;

  // Passes the builder's counter, so writes to the active and frozen memtables are ordered among
  // themselves.
  MemtableWriter write_active() { return MemtableWriter(active, seq); }
  MemtableWriter write(const MemtableHandle& m) { return MemtableWriter(m, seq); }
  // Adds the oldest frozen memtable so far (call oldest first).
  MemtableHandle add_frozen() {
    frozen.insert(frozen.begin(), empty_memtable());
    return frozen.front();
  }
  // What a freeze does: the active memtable becomes the newest frozen one.
  void freeze() {
    // The filled memtable is shared, not copied: a handle taken from active earlier now refers to
    // the frozen one, and write_active() moves on to the new one.
    frozen.insert(frozen.begin(), active);
    active = empty_memtable();
  }
  // Adds the newest segment so far (call oldest first).
  std::shared_ptr<FakeSegment> add_segment() {
    // Ids follow the order of creation: the oldest segment gets 1 and the next one 2, although the
    // newest stands first in the list.
    segments.insert(segments.begin(), std::make_shared<FakeSegment>(segments.size() + 1));
    return segments.front();
  }

  std::shared_ptr<const SourceList> sources() const {
    auto published = std::make_shared<PublishedReadSources>();
    for (const auto& m : frozen) published->frozen.push_back(ImmutableMemtable{m, {}, 0, 0, false});
    for (const auto& s : segments) {
      // Sealing here picks up records that were added after add_segment().
      s->seal();
      published->segments.push_back(s);
    }
    // A copy, so changing the builder's policies later does not affect lists already built.
    published->prune_policies = policies;
    published->active_memtable = active;
    std::vector<PlannerStatsSegmentInput> stats;
    for (const auto& s : segments) stats.push_back({s->segment_id(), &s->stats});
    auto merged = std::make_shared<PlannerStatsSnapshot>(merge_planner_stats(1, stats, {}, {}));
    // Overrides the merged grade with the one the test chose; without segments it is 3 whatever
    // stats_grade says.
    merged->worst_segment_grade = segments.empty() ? 3 : stats_grade;
    published->planner_stats = std::move(merged);
    auto list = std::make_shared<SourceList>();
    list->published = std::move(published);
    list->active_memtable = active;
    list->labels = test_label_catalog();
    // Without an explicit snapshot all writes so far are visible. Since the memtables are shared
    // with the builder, this number is what keeps later writes out of an existing list.
    list->snapshot_seq = snapshot.value_or(seq);
    return list;
  }

  ReadView view() const {
    ReadView v;
    v.sources = sources();
    v.labels = v.sources->labels;
    return v;
  }
};

// The shared layered fixture: two segments, two frozen memtables and the
// active memtable, each with versions and tombstones that newer sources
// override. A version's updated_at names its source (the marks below); the
// snapshot is taken before the active memtable's last writes.
inline constexpr int64_t kOldSegment = 1;
inline constexpr int64_t kNewSegment = 2;
inline constexpr int64_t kOldFrozen = 3;
inline constexpr int64_t kNewFrozen = 4;
// Node 8's second version in the active memtable is marked kActive + 1, and the nodes written past
// the snapshot are marked 9.
inline constexpr int64_t kActive = 5;

// The handles refer to the same objects that b holds, so writing through them changes the sources.
// Position 0 is b.active.
struct LayeredSources {
  SourcesBuilder b;
  std::shared_ptr<FakeSegment> old_segment;  // position 4
  std::shared_ptr<FakeSegment> new_segment;  // position 3
  MemtableHandle old_frozen;                 // position 2
  MemtableHandle new_frozen;                 // position 1
};

// By the newest write at the snapshot, nodes 1, 3, 5, 7, 8 and 12 are live and 2, 4, 6 and 10 are
// deleted; node 9 does not exist yet. Edges 2, 3 and 6 are deleted. Tests in several files rely on
// these ids, so a change here can break them.
inline LayeredSources layered_sources() {
  LayeredSources f;
  SourcesBuilder& b = f.b;
  f.old_segment = b.add_segment();
  f.old_segment->put(make_node(1, {kPerson}, "k1", kOldSegment))
      .put(make_node(2, {kPerson}, "k2", kOldSegment))
      .put(make_node(3, {kPerson}, "k3", kOldSegment))
      .put(make_node(10, {kPerson}, "k10", kOldSegment))
      .put(make_node(12, {kPerson}, "k12", kOldSegment))
      .put(make_edge(1, 1, 3, kKnows, kOldSegment))
      .put(make_edge(2, 1, 4, kKnows, kOldSegment))
      .put(make_edge(9, 3, 1, kKnows, kOldSegment));
  // Added second and so placed ahead of the old segment. It turns node 3 from a Person into a
  // Company and hides node 2 and edge 2.
  f.new_segment = b.add_segment();
  f.new_segment->tombstone_node(2)
      .put(make_node(3, {kCompany}, "k3", kNewSegment))
      .put(make_node(4, {kPerson}, "k4", kNewSegment))
      .put(make_node(5, {kPerson}, "old5", kNewSegment))
      .tombstone_edge(2)
      .put(make_edge(3, 3, 5, kKnows, kNewSegment))
      .put(make_edge(4, 5, 1, kKnows, kNewSegment))
      .put(make_edge(8, 1, 5, kKnows, kNewSegment));

  // The frozen memtables are filled oldest first too, so newer sources get higher sequences: 1 to
  // 7 here, 8 to 14 in the next one and 15 to 21 in the active memtable.
  f.old_frozen = b.add_frozen();
  b.write(f.old_frozen)
      .del_node(4)
      .put(make_node(5, {kPerson}, "old5", kOldFrozen))
      .put(make_node(7, {kPerson}, "k7", kOldFrozen))
      .put(make_node(10, {kPerson}, "k10", kOldFrozen))
      .del_node(12)
      .put(make_edge(5, 7, 10, kKnows, kOldFrozen))
      .put(make_edge(7, 7, 8, kKnows, kOldFrozen));
  // Reverses the older memtable on two nodes: 10 was written there and is deleted here, while 12
  // was deleted there and returns. Edge 7 changes its label.
  f.new_frozen = b.add_frozen();
  b.write(f.new_frozen)
      .put(make_node(5, {kPerson}, "new5", kNewFrozen))
      .put(make_node(6, {kPerson}, "k6", kNewFrozen))
      .del_node(10)
      .put(make_node(12, {kPerson}, "k12", kNewFrozen))
      .del_edge(3)
      .put(make_edge(6, 6, 7, kKnows, kNewFrozen))
      .put(make_edge(7, 7, 8, kWorksAt, kNewFrozen));

  b.write_active()
      .del_node(6)
      .put(make_node(8, {kPerson}, "k8", kActive))
      .del_node(8)
      .put(make_node(8, {kPerson}, "k8", kActive + 1))
      .put(make_edge(4, 5, 1, kKnows, kActive))
      .del_edge(6)
      .put(make_edge(8, 1, 7, kKnows, kActive));
  // Fixes the snapshot at 21. Left unset, it would default to the last sequence, 24, and the three
  // writes below would show.
  b.snapshot = b.seq;
  // Written after the snapshot: invisible to the view.
  b.write_active()
      .put(make_node(7, {kPerson}, "k7new", 9))
      .put(make_node(9, {kPerson}, "k9", 9))
      .del_edge(5);
  return f;
}

}  // namespace velstrand::testing
