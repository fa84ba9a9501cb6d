// Checks of existing data against a schema catalogue.
#include "engine/schema/schema_scan.h"

#include <algorithm>
#include <functional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/schema/schema_record_check.h"
#include "memtable/memtable_property_reads.h"
#include "segment/read/source_list_segment.h"

namespace velstrand {

namespace {

// Limits only the space reserved up front. A `max_violations` of 5 reserves 5 and one of 1000
// reserves 16, while the list can still grow to the full 1000.
constexpr size_t kReservedViolations = 16;
// Chunk buffers grow with the ids, past this only as they are filled.
constexpr uint64_t kIdChunkReserve = 4096;

// The count goes up for every violation, but the entry is kept only while there is room. With
// `max_violations` 2 and five violations, the report holds two entries, a count of 5 and
// `truncated` set.
void record_violation(SchemaValidationReport& report, const SchemaScanOptions& options,
                      SchemaViolationEntry entry,
                      std::variant<SchemaNodeTarget, SchemaEdgeTarget> target) {
  ++report.violation_count;
  if (report.violations.size() < options.max_violations) {
    report.violations.push_back(
        SchemaViolationRecord{std::move(entry.path), std::move(entry.message), std::move(target)});
  } else {
    // Set only when an entry is dropped, so a list filled exactly to its maximum is not marked
    // truncated.
    report.truncated = true;
  }
}

// One source's ids of the label, ascending. A memtable cursor yields the
// ids whose version visible at the snapshot carries the label; a segment
// cursor walks its label posting as stored. Either may be stale against a
// newer source: the chunk check reads every id's current record.
struct LabelScanCursor {
  const Memtable* memtable = nullptr;
  const SegmentReadSource* segment = nullptr;
  LabelPostingRange posting;
  uint64_t index = 0;  // segments: the next posting to read
};

// A k-way merge over the cursors. The heap holds at most one pending id per source, and taking an
// id from a source puts that source's next one in. This yields ascending output only because each
// cursor itself ascends. For sources {3, 7} and {3, 5}, `next` gives 3, drops the second 3, then
// gives 5 and 7.
class LabelIdMerge {
 public:
  static Result<LabelIdMerge> open(const SourceList& sources, LabelSpace space, LabelId label) {
    LabelIdMerge m(sources, space, label);
    // A cursor's position in this list is its source number in the heap, and so decides which of
    // two equal ids pops first. Keep the order: active memtable, frozen memtables, segments.
    m.cursors_.push_back(LabelScanCursor{sources.active_memtable.get()});
    for (const ImmutableMemtable& f : frozen_memtables(sources)) {
      m.cursors_.push_back(LabelScanCursor{f.memtable.get()});
    }
    for (const SegmentReaderHandle& seg : segment_readers(sources)) {
      const SegmentReadSource* src = VS_TRY(segment_read_source(*seg));
      if (auto range = VS_TRY(src->find_label_posting_range(space, label))) {
        m.cursors_.push_back(LabelScanCursor{nullptr, src, *range, 0});
      }
    }
    // Fills the heap with each cursor's first id. The absent lower bound, rather than 0, keeps an
    // id of 0 from being skipped.
    for (size_t i = 0; i < m.cursors_.size(); ++i) VS_TRY(m.advance(i, std::nullopt));
    return m;
  }

  // The next distinct id, ascending; nothing at the end.
  Result<std::optional<uint64_t>> next() {
    while (!heap_.empty()) {
      // `std::greater` turns the standard max-heap into a min-heap, so the smallest (id, source)
      // pair moves to the back, where it is copied out before the removal.
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      auto [id, source] = heap_.back();
      heap_.pop_back();
      // Must come before the duplicate test: a source whose id is skipped as a repeat would
      // otherwise have no entry left in the heap, and its remaining ids would be lost.
      VS_TRY(advance(source, id));
      if (last_ && *last_ == id) continue;
      last_ = id;
      return std::optional<uint64_t>(id);
    }
    return std::optional<uint64_t>();
  }

 private:
  LabelIdMerge(const SourceList& sources, LabelSpace space, LabelId label)
      : snapshot_(sources.snapshot_seq), space_(space), label_(label) {}

  // Pushes the cursor's next id above `after`.
  Result<void> advance(size_t i, std::optional<uint64_t> after) {
    LabelScanCursor& c = cursors_[i];
    std::optional<uint64_t> id;
    if (c.memtable != nullptr) {
      // A memtable cursor keeps no position of its own; each call looks for the next id after
      // `after`. Segment cursors instead move by `index` and use `after` only as a filter.
      id = space_ == LabelSpace::Node ? memtable_next_label_member(*c.memtable, label_, after, snapshot_)
                                      : memtable_next_edge_of_label(*c.memtable, label_, snapshot_, after);
    } else {
      while (c.index < c.posting.count) {
        id = VS_TRY(c.segment->label_posting_at(space_, c.posting, c.index++));
        // An empty answer also leaves the loop; nothing is then pushed, and the source takes no
        // further part in the merge.
        if (!id || !after || *id > *after) break;
        id.reset();
      }
    }
    if (id) {
      heap_.emplace_back(*id, i);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    return {};
  }

  EngineSeq snapshot_;
  LabelSpace space_;
  LabelId label_;
  std::vector<LabelScanCursor> cursors_;
  std::vector<std::pair<uint64_t, size_t>> heap_;  // (id, source): equal ids pop newest first
  std::optional<uint64_t> last_;
};

// Feeds the label's ids to `check` `chunk` at a time; `check` answers false
// to stop.
template <typename Check>
Result<void> for_each_chunk(const SourceList& sources, LabelSpace space, LabelId label,
                            uint64_t chunk, Check&& check) {
  LabelIdMerge merge = VS_TRY(LabelIdMerge::open(sources, space, label));
  std::vector<uint64_t> ids;
  ids.reserve(static_cast<size_t>(std::min<uint64_t>(chunk, kIdChunkReserve)));
  while (std::optional<uint64_t> id = VS_TRY(merge.next())) {
    ids.push_back(*id);
    // Ten ids with a chunk of 4 reach `check` as 4, 4 and 2, the last two through the call after
    // the loop.
    if (ids.size() < chunk) continue;
    // A stop requested by `check` is returned as success, so `check` itself has to record why it
    // stopped. The span is valid only during the call, since the buffer is reused for the next
    // chunk.
    if (!VS_TRY(check(std::span<const uint64_t>(ids)))) return {};
    ids.clear();
  }
  if (!ids.empty()) VS_TRY(check(std::span<const uint64_t>(ids)));
  return {};
}

}  // namespace

Result<SchemaValidationReport> check_node_schema_scan(const SourceList& sources,
                                                      const SchemaLabelNamer& names, LabelId label,
                                                      const SchemaCatalog& catalog,
                                                      const SchemaScanOptions& options,
                                                      const std::optional<DenseVectorConfig>& dense) {
  SchemaValidationReport report;
  report.violations.reserve(std::min<uint64_t>(options.max_violations, kReservedViolations));
  const uint64_t chunk = std::max<uint64_t>(options.chunk_size, 1);
  auto check = [&](std::span<const uint64_t> ids) -> Result<bool> {
    std::vector<std::optional<NodeRecord>> nodes = VS_TRY(get_nodes_batch(sources, ids));
    for (const std::optional<NodeRecord>& node : nodes) {
      // An id can come from an older source although the node has no current record; such ids are
      // not counted as checked.
      if (!node) continue;
      auto labels = node->labels.span();
      // The binary search relies on the record's labels being in ascending order. It drops nodes
      // that an older source still lists under the label but whose current record no longer
      // carries it.
      if (!std::binary_search(labels.begin(), labels.end(), label)) continue;
      // Tested before counting, so a limit of 100 over exactly 100 matching records finishes
      // normally and only the 101st sets the flag. Violations found so far stay in the report.
      if (options.scan_limit && report.checked_records >= *options.scan_limit) {
        report.scan_limit_hit = true;
        return false;
      }
      ++report.checked_records;
      auto v = validate_node_against_schema(catalog, *node, dense);
      if (!v) continue;
      SchemaNodeTarget target{node->id, {}, node->key};
      for (LabelId id : labels) {
        const std::string* name = names.node(id);
        // Names are looked up only for nodes with a violation, but then for all their labels, even
        // if the entry will not be kept. One unknown label fails the whole scan and the report is
        // lost.
        if (name == nullptr) {
          return Err(EngineError::manifest(
              fmt::format("node record {} references missing node label_id {}", node->id, id)));
        }
        target.labels.push_back(*name);
      }
      record_violation(report, options, std::move(*v), std::move(target));
    }
    return true;
  };
  VS_TRY(for_each_chunk(sources, LabelSpace::Node, label, chunk, check));
  return report;
}

Result<SchemaValidationReport> check_edge_schema_scan(const SourceList& sources,
                                                      const SchemaLabelNamer& names, LabelId label,
                                                      const SchemaCatalog& catalog,
                                                      const SchemaScanOptions& options) {
  SchemaValidationReport report;
  report.violations.reserve(std::min<uint64_t>(options.max_violations, kReservedViolations));
  const uint64_t chunk = std::max<uint64_t>(options.chunk_size, 1);
  const CompiledEdgeSchema* schema = catalog.edge_schema(label);
  // Endpoint nodes are read only if the label's schema has a `from` or `to` rule; other scans
  // avoid that extra batch read.
  const bool endpoint_rules = schema != nullptr && (schema->from || schema->to);
  auto check = [&](std::span<const uint64_t> ids) -> Result<bool> {
    std::vector<std::optional<EdgeRecord>> edges = VS_TRY(get_edges_batch(sources, ids));
    absl::flat_hash_map<NodeId, NodeLabelSet> endpoints;
    if (endpoint_rules) {
      std::vector<NodeId> wanted;
      for (const auto& e : edges) {
        if (e && e->label_id == label) {
          wanted.push_back(e->from_id);
          wanted.push_back(e->to_id);
        }
      }
      // Sorting brings repeats together so that `unique` can remove them, and each endpoint is
      // read once per chunk. Edges 1→2 and 2→3 collect 1, 2, 2, 3 and read 1, 2, 3.
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, wanted));
      for (size_t i = 0; i < wanted.size(); ++i) {
        // `meta` is matched to `wanted` by position. Nodes that are not live get no map entry,
        // which later becomes the null label set passed to the endpoint check.
        if (meta[i].state == NodeMetadataState::Live) endpoints.emplace(wanted[i], meta[i].labels);
      }
    }
    for (const std::optional<EdgeRecord>& edge : edges) {
      if (!edge || edge->label_id != label) continue;
      if (options.scan_limit && report.checked_records >= *options.scan_limit) {
        report.scan_limit_hit = true;
        return false;
      }
      ++report.checked_records;
      auto v = validate_edge_against_schema(catalog, *edge);
      // The endpoint rules run only when the edge's own rules hold, so an edge adds at most one
      // violation.
      if (!v && endpoint_rules) {
        auto from = endpoints.find(edge->from_id);
        auto to = endpoints.find(edge->to_id);
        v = check_edge_endpoint_labels(catalog, *edge,
                                       from == endpoints.end() ? nullptr : &from->second,
                                       to == endpoints.end() ? nullptr : &to->second);
      }
      if (!v) continue;
      const std::string* name = names.edge(edge->label_id);
      if (name == nullptr) {
        return Err(EngineError::manifest(fmt::format(
            "edge record {} references missing edge label_id {}", edge->id, edge->label_id)));
      }
      record_violation(report, options, std::move(*v),
                       SchemaEdgeTarget{edge->id, *name, edge->from_id, edge->to_id});
    }
    return true;
  };
  VS_TRY(for_each_chunk(sources, LabelSpace::Edge, label, chunk, check));
  return report;
}

std::string_view graph_schema_operation_text(GraphSchemaOperationKind kind) {
  switch (kind) {
    case GraphSchemaOperationKind::Add: return "add";
    case GraphSchemaOperationKind::Set: return "set";
    case GraphSchemaOperationKind::Drop: return "drop";
    case GraphSchemaOperationKind::DropAll: return "drop_all";
    case GraphSchemaOperationKind::CheckAdd: return "check_add";
    case GraphSchemaOperationKind::CheckSet: return "check_set";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "set";
}

std::string_view graph_schema_target_kind_text(GraphSchemaTargetKind kind) {
  return kind == GraphSchemaTargetKind::Node ? "node" : "edge";
}

// Limits apply to each target separately: three targets with a `scan_limit` of 100 may check 300
// records. A node carrying two of the target labels is checked, and counted, in both scans.
Result<GraphSchemaCheckReport> check_graph_schema_targets(
    const SourceList& sources, const SchemaLabelNamer& names,
    std::span<const GraphSchemaTarget> targets, const SchemaCatalog& catalog,
    const SchemaScanOptions& options, GraphSchemaOperationKind operation,
    const std::optional<DenseVectorConfig>& dense) {
  GraphSchemaCheckReport out;
  out.operation = operation;
  out.entries.reserve(targets.size());
  for (const GraphSchemaTarget& t : targets) {
    SchemaValidationReport r =
        t.target_kind == GraphSchemaTargetKind::Node
            ? VS_TRY(check_node_schema_scan(sources, names, t.label_id, catalog, options, dense))
            : VS_TRY(check_edge_schema_scan(sources, names, t.label_id, catalog, options));
    out.checked_records += r.checked_records;
    out.violation_count += r.violation_count;
    out.truncated = out.truncated || r.truncated;
    out.scan_limit_hit = out.scan_limit_hit || r.scan_limit_hit;
    // Moves the report away, so the totals above have to be taken from `r` first.
    out.entries.push_back(GraphSchemaValidationReportEntry{t.target_kind, t.label, std::move(r)});
  }
  return out;
}

namespace {

Result<void> reject_totals(bool scan_limit_hit, uint64_t violation_count,
                           const SchemaViolationRecord* first) {
  // The scan limit takes precedence over violations, since a scan cut short says nothing about the
  // records it did not reach.
  if (scan_limit_hit) {
    return Err(EngineError::invalid_operation(
        "schema publication rejected: existing data scan limit exceeded"));
  }
  if (violation_count > 0) {
    // `first` is null despite a positive count when no violation was kept, as with a
    // `max_violations` of 0.
    std::string_view text = first == nullptr ? std::string_view("existing data violates schema")
                                             : std::string_view(first->message);
    return Err(EngineError::invalid_operation(fmt::format("schema publication rejected: {}", text)));
  }
  return {};
}

}  // namespace

Result<void> reject_schema_validation_report(const SchemaValidationReport& report) {
  return reject_totals(report.scan_limit_hit, report.violation_count,
                       report.violations.empty() ? nullptr : &report.violations[0]);
}

Result<void> reject_graph_schema_check_report(const GraphSchemaCheckReport& report) {
  const SchemaViolationRecord* first = nullptr;
  // Entries without a kept violation are passed over, so the message may come from a later target
  // than the first.
  for (const GraphSchemaValidationReportEntry& e : report.entries) {
    if (!e.report.violations.empty()) {
      first = &e.report.violations[0];
      break;
    }
  }
  return reject_totals(report.scan_limit_hit, report.violation_count, first);
}

}  // namespace velstrand
