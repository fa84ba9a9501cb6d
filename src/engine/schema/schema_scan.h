// Checks of existing data against a schema catalogue: the records of one
// node or edge label, read in chunks of ids from every source of a view,
// each checked by the record checks of schema_record_check.h. A scan never
// changes stored data and never stops early for violations; it stops at the
// end of the label's records or at `scan_limit`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_spec.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

struct SchemaNodeTarget {
  NodeId id = 0;
  std::vector<std::string> labels;  // ascending label id
  std::string key;
};
struct SchemaEdgeTarget {
  EdgeId id = 0;
  std::string label;
  NodeId from_id = 0;
  NodeId to_id = 0;
};

struct SchemaViolationRecord {
  std::string path;
  std::string message;
  std::variant<SchemaNodeTarget, SchemaEdgeTarget> target;
};

struct SchemaValidationReport {
  std::vector<SchemaViolationRecord> violations;  // ascending record id
  uint64_t checked_records = 0;
  uint64_t violation_count = 0;
  bool truncated = false;
  bool scan_limit_hit = false;
};

// Names of label tokens; null for an unknown token.
struct SchemaLabelNamer {
  std::function<const std::string*(LabelId)> node;
  std::function<const std::string*(LabelId)> edge;
};

Result<SchemaValidationReport> check_node_schema_scan(const SourceList& sources,
                                                      const SchemaLabelNamer& names, LabelId label,
                                                      const SchemaCatalog& catalog,
                                                      const SchemaScanOptions& options,
                                                      const std::optional<DenseVectorConfig>& dense);
Result<SchemaValidationReport> check_edge_schema_scan(const SourceList& sources,
                                                      const SchemaLabelNamer& names, LabelId label,
                                                      const SchemaCatalog& catalog,
                                                      const SchemaScanOptions& options);

// The targets and the report of a check over several labels at once.
enum class GraphSchemaOperationKind : uint8_t {
  Add = 0, Set = 1, Drop = 2, DropAll = 3, CheckAdd = 4, CheckSet = 5,
};
enum class GraphSchemaTargetKind : uint8_t { Node = 0, Edge = 1 };

std::string_view graph_schema_operation_text(GraphSchemaOperationKind kind);
std::string_view graph_schema_target_kind_text(GraphSchemaTargetKind kind);

struct GraphSchemaTarget {
  GraphSchemaTargetKind target_kind = GraphSchemaTargetKind::Node;
  LabelId label_id = 0;  // possibly pending in the request
  std::string label;
};

struct GraphSchemaValidationReportEntry {
  GraphSchemaTargetKind target_kind = GraphSchemaTargetKind::Node;
  std::string label;
  SchemaValidationReport report;
};

struct GraphSchemaCheckReport {
  std::vector<GraphSchemaValidationReportEntry> entries;  // target order
  uint64_t checked_records = 0;                           // sums over the entries
  uint64_t violation_count = 0;
  bool truncated = false;
  bool scan_limit_hit = false;
  GraphSchemaOperationKind operation = GraphSchemaOperationKind::Set;
};

// Each target scanned on its own with the whole options; the first scan
// error ends the check.
Result<GraphSchemaCheckReport> check_graph_schema_targets(
    const SourceList& sources, const SchemaLabelNamer& names,
    std::span<const GraphSchemaTarget> targets, const SchemaCatalog& catalog,
    const SchemaScanOptions& options, GraphSchemaOperationKind operation,
    const std::optional<DenseVectorConfig>& dense);

// "schema publication rejected: existing data scan limit exceeded", else
// "schema publication rejected: {first kept message}" (or "existing data
// violates schema" when none was kept) when anything was found.
Result<void> reject_schema_validation_report(const SchemaValidationReport& report);
// The same rules over the totals; the message is the first kept violation
// of the first entry, in target order, that kept one.
Result<void> reject_graph_schema_check_report(const GraphSchemaCheckReport& report);

}  // namespace velstrand
