#include "engine/schema/schema_scan.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/read/read_listings.h"
#include "engine/schema/schema_record_check.h"
#include "engine/sources/source_list_batch.h"

namespace velstrand {

namespace {

constexpr size_t kReservedViolations = 16;

void record_violation(SchemaValidationReport& report, const SchemaScanOptions& options,
                      SchemaViolationEntry entry,
                      std::variant<SchemaNodeTarget, SchemaEdgeTarget> target) {
  ++report.violation_count;
  if (report.violations.size() < options.max_violations) {
    report.violations.push_back(
        SchemaViolationRecord{std::move(entry.path), std::move(entry.message), std::move(target)});
  } else {
    report.truncated = true;
  }
}

// Pages of label ids, `chunk` at a time, ascending; `check` answers false to
// stop.
template <typename Page, typename Check>
Result<void> for_each_chunk(uint64_t chunk, Page&& page, Check&& check) {
  std::optional<uint64_t> after;
  while (true) {
    IdPage p = VS_TRY(page(IdPageRequest{chunk, after}));
    if (!p.ids.empty()) {
      if (!VS_TRY(check(std::span<const uint64_t>(p.ids)))) return {};
      after = p.ids.back();
    }
    if (!p.next_cursor) return {};
    if (p.ids.empty()) after = p.next_cursor;
  }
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
  auto page = [&](const IdPageRequest& r) { return page_node_label_ids(sources, label, r); };
  auto check = [&](std::span<const uint64_t> ids) -> Result<bool> {
    std::vector<std::optional<NodeRecord>> nodes = VS_TRY(get_nodes_batch(sources, ids));
    for (const std::optional<NodeRecord>& node : nodes) {
      if (!node) continue;
      auto labels = node->labels.span();
      if (!std::binary_search(labels.begin(), labels.end(), label)) continue;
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
  VS_TRY(for_each_chunk(chunk, page, check));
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
  const bool endpoint_rules = schema != nullptr && (schema->from || schema->to);
  auto page = [&](const IdPageRequest& r) { return edges_by_label_paged(sources, label, r); };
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
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, wanted));
      for (size_t i = 0; i < wanted.size(); ++i) {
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
  VS_TRY(for_each_chunk(chunk, page, check));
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
  return "set";
}

std::string_view graph_schema_target_kind_text(GraphSchemaTargetKind kind) {
  return kind == GraphSchemaTargetKind::Node ? "node" : "edge";
}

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
    out.entries.push_back(GraphSchemaValidationReportEntry{t.target_kind, t.label, std::move(r)});
  }
  return out;
}

namespace {

Result<void> reject_totals(bool scan_limit_hit, uint64_t violation_count,
                           const SchemaViolationRecord* first) {
  if (scan_limit_hit) {
    return Err(EngineError::invalid_operation(
        "schema publication rejected: existing data scan limit exceeded"));
  }
  if (violation_count > 0) {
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
  for (const GraphSchemaValidationReportEntry& e : report.entries) {
    if (!e.report.violations.empty()) {
      first = &e.report.violations[0];
      break;
    }
  }
  return reject_totals(report.scan_limit_hit, report.violation_count, first);
}

}  // namespace velstrand
