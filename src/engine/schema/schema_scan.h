// Checks of existing data against a schema catalogue: the records of one
// node or edge label, read in chunks of ids from every source of a view,
// each checked by the record checks of schema_record_check.h. A scan never
// changes stored data and never stops early for violations; it stops at the
// end of the label's records or at `scan_limit`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// "schema publication rejected: existing data scan limit exceeded", else
// "schema publication rejected: {first kept message}" (or "existing data
// violates schema" when none was kept) when anything was found.
Result<void> reject_schema_validation_report(const SchemaValidationReport& report);

}  // namespace velstrand
