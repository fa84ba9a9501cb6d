// Schema statement execution, rows and explain. Each executor makes one call
// into schema management, turns its answer into rows (the schema maps carry
// every key; unsigned ids and values use the tagged {"type": "uint"} shape
// that schema literals accept back), and fills "schema_stats". The plan is
// built from the compiled statement alone.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "engine/api/schema.h"
#include "gql/lower/ddl/gql_schema.h"
#include "query/expr/prop_value_walk.h"
#include "util/enum_text.h"

namespace velstrand::gql {

namespace {

using Row = std::vector<PropValue>;
using ShowKind = GqlSchemaShowTarget::Kind;

// Copies the text into an owning std::string, so the value does not depend on the life of the
// viewed buffer.
PropValue str(std::string_view s) { return PropValue::string(std::string(s)); }
PropValue u64(uint64_t v) { return PropValue::uint64(v); }
// An absent limit becomes an explicit null, which keeps its key in the map: a limit of 0 prints 0,
// no limit prints null.
PropValue opt_u64(const std::optional<uint64_t>& v) { return v ? u64(*v) : PropValue::null(); }
PropValue opt_i64(const std::optional<int64_t>& v) { return v ? PropValue::int64(*v) : PropValue::null(); }

// The number is written as decimal text, so 7 becomes {"type": "uint", "value": "7"}. Element ids
// and stored unsigned values go through here; counters and size limits use the plain u64 instead.
PropValue typed_uint_value(uint64_t v) {
  return PropValue::map(PropMap{{"type", str("uint")}, {"value", str(fmt::format("{}", v))}});
}

PropValue string_list(const std::vector<std::string>& items) {
  PropArray out;
  for (const std::string& s : items) out.push_back(str(s));
  return PropValue::array(std::move(out));
}

// Stored values are bounded by the request nesting cap when they are
// written, so this walk's depth is too.
PropValue prop_value_to_graph_value(const PropValue& v) {
  // Recursion reaches unsigned and bytes values at any depth: the array [UInt 3, Int -1] becomes
  // [{"type": "uint", "value": "3"}, -1]. Map keys are kept as they are and only their values are
  // converted.
  switch (v.tag()) {
    case PropTag::UInt: return typed_uint_value(v.as_uint());
    case PropTag::Bytes: {
      PropArray bytes;
      // Each byte widens to a non-negative integer, so the two bytes 00 ff give the list [0, 255].
      for (uint8_t b : v.as_bytes()) bytes.push_back(PropValue::int64(b));
      return PropValue::map(PropMap{{"type", str("bytes")}, {"value", PropValue::array(std::move(bytes))}});
    }
    case PropTag::Array: {
      PropArray items;
      for (const PropValue& item : v.as_array()) items.push_back(prop_value_to_graph_value(item));
      return PropValue::array(std::move(items));
    }
    case PropTag::Map: {
      PropMap map;
      for (const auto& [key, item] : v.as_map()) map.emplace(key, prop_value_to_graph_value(item));
      return PropValue::map(std::move(map));
    }
    // Tags without a case above, such as booleans, signed integers and strings, are returned as a
    // plain copy.
    default: return v;
  }
}

// Null means that no bound is set, which differs from a bound whose value is 0. The value itself
// goes through prop_value_to_graph_value, so an unsigned bound comes out tagged while a signed one
// stays a plain integer.
PropValue bound_value(const std::optional<SchemaNumericBoundManifest>& b) {
  if (!b) return PropValue::null();
  return PropValue::map(
      PropMap{{"inclusive", PropValue::boolean(b->inclusive)}, {"value", prop_value_to_graph_value(b->value)}});
}

// An absent rule is one null rather than a map of nulls. A present rule always has all three keys,
// with max and min each null when that side is unbounded.
PropValue numeric_rule_value(const std::optional<NumericFieldSchemaManifestRule>& r) {
  if (!r) return PropValue::null();
  return PropValue::map(
      PropMap{{"finite", PropValue::boolean(r->finite)}, {"max", bound_value(r->max)}, {"min", bound_value(r->min)}});
}

// Null stands for no constraint at all. When a constraint exists all three lists appear, and one
// that names no label is an empty array.
PropValue label_names_value(const std::optional<SchemaLabelNames>& r) {
  if (!r) return PropValue::null();
  return PropValue::map(PropMap{
      {"all_of", string_list(r->all_of)}, {"any_of", string_list(r->any_of)}, {"none_of", string_list(r->none_of)}});
}

std::string_view value_type_name(SchemaValueType t) {
  // The table holds names without their enumerators, so its order alone ties a name to a type. A
  // change to the order of SchemaValueType has to be made here too.
  static constexpr std::array<std::string_view, 9> kNames = {"bool",   "int",   "uint",  "float", "number",
                                                             "string", "bytes", "array", "map"};
  return enum_text(t, kNames);
}

std::string_view presence_text(VectorPresenceManifest p) {
  static constexpr std::array<std::string_view, 3> kNames = {"optional", "required", "forbidden"};
  return enum_text(p, kNames);
}

// Builds one entry per property name, each carrying the same set of keys whatever the rule
// restricts, so a reader can look up a key without testing for it first.
PropValue property_rules_value(const PropertySchemaManifestMap& properties) {
  PropMap out;
  for (const auto& [name, r] : properties) {
    PropArray types;
    for (SchemaValueType t : r.types) types.push_back(str(value_type_name(t)));
    PropArray values;
    // Enumerated values need the recursive conversion, since one may be unsigned, bytes, an array
    // or a map.
    for (const PropValue& v : r.enum_values) values.push_back(prop_value_to_graph_value(v));
    out.emplace(name, PropValue::map(PropMap{
                          {"array_max_items", opt_u64(r.array_max_items)},
                          {"array_min_items", opt_u64(r.array_min_items)},
                          {"bytes_max_len", opt_u64(r.bytes_max_len)},
                          {"bytes_min_len", opt_u64(r.bytes_min_len)},
                          {"enum_values", PropValue::array(std::move(values))},
                          {"map_max_entries", opt_u64(r.map_max_entries)},
                          {"map_min_entries", opt_u64(r.map_min_entries)},
                          {"nullable", PropValue::boolean(r.nullable)},
                          {"numeric_max", bound_value(r.numeric_max)},
                          {"numeric_min", bound_value(r.numeric_min)},
                          {"required", PropValue::boolean(r.required)},
                          {"string_max_bytes", opt_u64(r.string_max_bytes)},
                          {"string_min_bytes", opt_u64(r.string_min_bytes)},
                          {"types", PropValue::array(std::move(types))},
                      }));
  }
  return PropValue::map(std::move(out));
}

// Any mode other than Reject prints as "allow", so a new mode would need its own case here.
PropValue additional_text(AdditionalPropertiesManifest m) {
  return str(m == AdditionalPropertiesManifest::Reject ? "reject" : "allow");
}

PropValue node_schema_value(const NodeSchemaSpec& s) {
  // The key, dense vector and sparse vector rules start as null and are replaced only when the
  // schema carries them; the map at the end therefore has the same keys for every node schema.
  PropValue key = PropValue::null();
  if (s.key) {
    key = PropValue::map(PropMap{{"enum_values", string_list(s.key->enum_values)},
                                 {"max_bytes", opt_u64(s.key->max_bytes)},
                                 {"min_bytes", opt_u64(s.key->min_bytes)}});
  }
  PropValue dense = PropValue::null();
  if (s.dense_vector) {
    dense = PropValue::map(PropMap{{"dimension", opt_u64(s.dense_vector->dimension)},
                                   {"presence", str(presence_text(s.dense_vector->presence))}});
  }
  PropValue sparse = PropValue::null();
  if (s.sparse_vector) {
    const SparseVectorSchemaManifestRule& r = *s.sparse_vector;
    // Presence is tested, not the value: a maximum id of 0 passes through as 0, and only a missing
    // maximum stays none and prints null.
    std::optional<uint64_t> max_id;
    if (r.max_dimension_id) max_id = *r.max_dimension_id;
    sparse = PropValue::map(PropMap{{"max_dimension_id", opt_u64(max_id)},
                                    {"max_entries", opt_u64(r.max_entries)},
                                    {"min_entries", opt_u64(r.min_entries)},
                                    {"presence", str(presence_text(r.presence))}});
  }
  return PropValue::map(PropMap{
      {"additional_properties", additional_text(s.additional_properties)},
      {"dense_vector", std::move(dense)},
      {"key", std::move(key)},
      {"label_constraints", label_names_value(s.label_constraints)},
      {"properties", property_rules_value(s.properties)},
      {"sparse_vector", std::move(sparse)},
      {"weight", numeric_rule_value(s.weight)},
  });
}

// Follows the same scheme as node_schema_value: fixed keys, with null for a missing rule. The from
// and to constraints share the label_names_value form used for a node's label constraints.
PropValue edge_schema_value(const EdgeSchemaSpec& s) {
  PropValue validity = PropValue::null();
  if (s.validity) {
    const EdgeValiditySchemaManifestRule& r = *s.validity;
    validity = PropValue::map(PropMap{
        {"allow_open_ended_valid_to", PropValue::boolean(r.allow_open_ended_valid_to)},
        {"require_valid_from_before_valid_to", PropValue::boolean(r.require_valid_from_before_valid_to)},
        {"valid_from_max", opt_i64(r.valid_from_max)},
        {"valid_from_min", opt_i64(r.valid_from_min)},
        {"valid_to_max", opt_i64(r.valid_to_max)},
        {"valid_to_min", opt_i64(r.valid_to_min)},
    });
  }
  return PropValue::map(PropMap{
      {"additional_properties", additional_text(s.additional_properties)},
      {"allow_self_loops", PropValue::boolean(s.allow_self_loops)},
      {"from", label_names_value(s.from)},
      {"properties", property_rules_value(s.properties)},
      {"to", label_names_value(s.to)},
      {"validity", std::move(validity)},
      {"weight", numeric_rule_value(s.weight)},
  });
}

// Cells are matched to columns by position alone, so their order here must stay that of
// show_result_columns: kind, label, schema. Rows are appended, which lets a caller put edge rows
// after node rows in the same vector.
void node_schema_rows(const std::vector<NodeSchemaInfo>& infos, std::vector<Row>& rows) {
  for (const NodeSchemaInfo& i : infos) rows.push_back(Row{str("node"), str(i.label), node_schema_value(i.schema)});
}
void edge_schema_rows(const std::vector<EdgeSchemaInfo>& infos, std::vector<Row>& rows) {
  for (const EdgeSchemaInfo& i : infos) rows.push_back(Row{str("edge"), str(i.label), edge_schema_value(i.schema)});
}

PropValue violation_value(const SchemaViolationRecord& v) {
  // The target is filled by exactly one of the two branches below. Its "kind" tells a reader which
  // keys to expect: a node has key and labels, an edge has label, from and to.
  PropValue target;
  if (const auto* n = std::get_if<SchemaNodeTarget>(&v.target)) {
    target = PropValue::map(PropMap{{"id", typed_uint_value(n->id)},
                                    {"key", str(n->key)},
                                    {"kind", str("node")},
                                    {"labels", string_list(n->labels)}});
  } else {
    // std::get throws if the variant holds something else, so a further target type needs a branch
    // before this one.
    const auto& e = std::get<SchemaEdgeTarget>(v.target);
    target = PropValue::map(PropMap{{"from", typed_uint_value(e.from_id)},
                                    {"id", typed_uint_value(e.id)},
                                    {"kind", str("edge")},
                                    {"label", str(e.label)},
                                    {"to", typed_uint_value(e.to_id)}});
  }
  return PropValue::map(PropMap{{"message", str(v.message)}, {"path", str(v.path)}, {"target", std::move(target)}});
}

// The column lists from here on are shared by execution and explain, which keeps the planned
// columns equal to the returned ones. The rows are built elsewhere by position, so adding or
// moving a name means changing each place that builds a row for that list.
std::vector<std::string> show_result_columns() { return {"target_kind", "label", "schema"}; }
std::vector<std::string> alter_result_columns() {
  return {"operation", "target_kind", "label", "action", "checked_records", "violation_count", "truncated",
          "scan_limit_hit"};
}
// Dropping named schemas scans no records, so its rows carry none of the check counters of
// alter_result_columns.
std::vector<std::string> alter_drop_result_columns() { return {"operation", "target_kind", "label", "action"}; }
std::vector<std::string> drop_result_columns() {
  return {"operation", "target_kind", "label", "action", "node_schemas_dropped", "edge_schemas_dropped"};
}
std::vector<std::string> check_result_columns() {
  return {"operation", "target_kind", "label", "checked_records", "violation_count", "truncated",
          "scan_limit_hit", "violations"};
}

// The names stand in the order add, set, drop and must follow the order of GqlSchemaAction.
std::string_view alter_operation_text(GqlSchemaAction a) {
  static constexpr std::array<std::string_view, 3> kNames = {"alter_graph_type_add", "alter_graph_type_set",
                                                             "alter_graph_type_drop"};
  return enum_text(a, kNames);
}
// Set is the only action told apart; every other one reads as add.
std::string_view check_operation_text(GqlSchemaAction a) {
  return a == GqlSchemaAction::Set ? "check_graph_type_set" : "check_graph_type_add";
}
// As with the other name tables, position is the only link to the enumerator, so the names follow
// the order of ShowKind.
std::string_view show_operation_text(ShowKind k) {
  static constexpr std::array<std::string_view, 5> kNames = {"show_current_graph_type", "show_node_schemas",
                                                             "show_edge_schemas", "show_node_schema",
                                                             "show_edge_schema"};
  return enum_text(k, kNames);
}
std::string_view kind_text(GraphSchemaTargetKind k) { return k == GraphSchemaTargetKind::Edge ? "edge" : "node"; }

// True only when the schema names neither a node nor an edge label. Callers use it to tell a SET
// of an empty graph type, which gets a row of its own, from one with targets.
bool spec_empty(const GraphSchemaSpec& s) { return s.node_schemas.empty() && s.edge_schemas.empty(); }

EngineError broken_invariant(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// The operation a report's rows name: the text paired with its kind among
// the two a statement can publish or check; any other kind is a broken
// invariant, `unexpected` naming the statement.
using RowOperation = std::pair<GraphSchemaOperationKind, std::string_view>;
Result<std::string_view> row_operation_text(GraphSchemaOperationKind kind, RowOperation a, RowOperation b,
                                            std::string_view unexpected) {
  // The returned view points at the text the caller passed in, not at a copy. The callers pass
  // string literals, which live for the whole program.
  if (kind == a.first) return a.second;
  if (kind == b.first) return b.second;
  return Err(broken_invariant(fmt::format("{}: {}", unexpected, graph_schema_operation_text(kind))));
}

// What a statement checked (an empty report for a SHOW) and how many
// targets it published and dropped: the counters of its schema stats.
struct SchemaOutcome {
  // This is a reference, so the report must outlive the outcome. The two counters default to 0,
  // which lets CHECK and SHOW build an outcome from a report alone.
  const GraphSchemaCheckReport& checked;
  uint64_t published = 0;
  uint64_t dropped = 0;
};

// The result borrows the validation report inside `p`. Callers therefore keep the publish result
// in a local variable until make_schema_result has returned.
SchemaOutcome published_outcome(const GraphSchemaPublishResult& p) {
  return SchemaOutcome{p.validation, p.targets_published, p.targets_dropped};
}

// The common last step of all schema executors: it wraps the rows with gql_ddl_result and then
// adds timings and counters. `c` is only read during the call, and no reference to its report is
// kept.
GqlResult make_schema_result(std::string_view operation, std::vector<std::string> columns, std::vector<Row> rows,
                             const SchemaOutcome& c, bool profile, std::chrono::steady_clock::time_point started,
                             std::optional<GqlStatementPlan> plan) {
  GqlResult r = gql_ddl_result(GqlResultKind::Schema, std::move(columns), std::move(rows), std::move(plan));
  // Stays none without profiling, so "elapsed_us" is then present but null. With profiling the
  // clock is read twice, and the two elapsed figures may differ slightly.
  std::optional<uint64_t> schema_elapsed;
  if (profile) {
    schema_elapsed = gql_elapsed_us(started);
    r.stats.elapsed_us = gql_elapsed_us(started);
  }
  r.schema_stats = PropMap{
      {"operation", str(operation)},
      {"targets_checked", u64(c.checked.entries.size())},
      {"targets_published", u64(c.published)},
      {"targets_dropped", u64(c.dropped)},
      {"checked_records", u64(c.checked.checked_records)},
      {"violation_count", u64(c.checked.violation_count)},
      {"truncated", PropValue::boolean(c.checked.truncated)},
      {"scan_limit_hit", PropValue::boolean(c.checked.scan_limit_hit)},
      {"elapsed_us", opt_u64(schema_elapsed)},
      {"warnings", PropValue::array({})},
  };
  return r;
}

// Publishes first and then builds rows from what the engine reports. SET consumes the whole schema
// in `spec`, while ADD and DROP consume the list of operations; `s` is taken by value so that both
// can be moved out.
Result<GqlResult> alter_current_graph_type(DatabaseEngine& engine, CompiledGqlSchemaStatement::Alter s,
                                           bool profile, std::chrono::steady_clock::time_point started,
                                           std::optional<GqlStatementPlan> plan) {
  GraphSchemaPublishResult published;
  bool empty_set = false;
  if (s.action == GqlSchemaAction::Set) {
    if (!s.spec) return Err(broken_invariant("SET plan always carries a schema"));
    // Must be computed before the next line, which moves the schema away; afterwards its maps can
    // no longer tell whether the statement was empty.
    empty_set = spec_empty(*s.spec);
    published = VS_TRY(set_graph_schema(engine, std::move(*s.spec), s.options));
  } else {
    published = VS_TRY(alter_graph_schema(engine, GraphSchemaAlteration{std::move(s.operations)}, s.options));
  }
  // Taken only after `published` has its final value, because the outcome refers to the report
  // inside it.
  const SchemaOutcome c = published_outcome(published);
  std::vector<Row> rows;
  // A drop is described by its drop targets rather than by validation entries, and its action text
  // comes from the engine for each target, so two labels in one statement may show different
  // actions.
  if (s.action == GqlSchemaAction::Drop) {
    for (const GraphSchemaDropTargetResult& t : published.drop_targets) {
      rows.push_back(Row{str("alter_graph_type_drop"), str(kind_text(t.target_kind)), str(t.label),
                         str(graph_schema_drop_action_text(t.action))});
    }
    return make_schema_result("alter_graph_type_drop", alter_drop_result_columns(), std::move(rows), c, profile,
                              started, std::move(plan));
  }
  // With no label there is no entry to turn into a row, so this case writes a single row for the
  // graph: null label, zero counters and false flags, eight cells to match alter_result_columns.
  if (empty_set) {
    rows.push_back(Row{str("alter_graph_type_set"), str("graph"), PropValue::null(),
                       str("published_empty_graph_type"), u64(0), u64(0), PropValue::boolean(false),
                       PropValue::boolean(false)});
  } else {
    // The operation text comes from the kind the engine reports, not from the statement's action.
    // A kind of Add gives "alter_graph_type_add", Set gives "alter_graph_type_set", and any other
    // ends in an error instead of mislabelled rows.
    const std::string_view op =
        VS_TRY(row_operation_text(published.operation, {GraphSchemaOperationKind::Add, "alter_graph_type_add"},
                                  {GraphSchemaOperationKind::Set, "alter_graph_type_set"},
                                  "unexpected publish operation for ALTER ADD/SET rows"));
    // One row per checked target, each with the counters of its own report; the totals over the
    // statement go to the schema stats instead.
    for (const GraphSchemaValidationReportEntry& e : published.validation.entries) {
      rows.push_back(Row{str(op), str(kind_text(e.target_kind)), str(e.label), str("published"),
                         u64(e.report.checked_records), u64(e.report.violation_count),
                         PropValue::boolean(e.report.truncated), PropValue::boolean(e.report.scan_limit_hit)});
    }
  }
  return make_schema_result(alter_operation_text(s.action), alter_result_columns(), std::move(rows), c, profile,
                            started, std::move(plan));
}

Result<GqlResult> drop_current_graph_type(DatabaseEngine& engine, bool profile,
                                          std::chrono::steady_clock::time_point started,
                                          std::optional<GqlStatementPlan> plan) {
  // Kept in a local because the outcome below refers to its validation report.
  GraphSchemaPublishResult published = VS_TRY(drop_graph_schema(engine));
  const SchemaOutcome c = published_outcome(published);
  std::vector<Row> rows;
  // A successful drop yields exactly one row. The row counts node and edge schemas separately,
  // while the stats carry the engine's own total of dropped targets.
  rows.push_back(Row{str("drop_current_graph_type"), str("graph"), PropValue::null(), str("dropped"),
                     u64(published.node_schemas_dropped), u64(published.edge_schemas_dropped)});
  return make_schema_result("drop_current_graph_type", drop_result_columns(), std::move(rows), c, profile, started,
                            std::move(plan));
}

Result<GqlResult> check_current_graph_type_rows(DatabaseEngine& engine, const CompiledGqlSchemaStatement::Check& s,
                                                bool profile, std::chrono::steady_clock::time_point started,
                                                std::optional<GqlStatementPlan> plan) {
  // The schema is only read here, never moved, since a check publishes nothing and the statement
  // stays with the caller.
  bool empty = spec_empty(s.spec);
  GraphSchemaCheckReport report = s.action == GqlSchemaAction::Set
                                      ? VS_TRY(check_graph_schema_set(engine, s.spec, s.options))
                                      : VS_TRY(check_graph_schema_add(engine, s.spec, s.options));
  std::vector<Row> rows;
  // Only SET gets the row for the whole graph, because an empty SET still has a meaning: replacing
  // everything with nothing. An ADD with an empty schema goes to the loop below and returns a row
  // for each entry the report holds.
  if (s.action == GqlSchemaAction::Set && empty) {
    rows.push_back(Row{str("check_graph_type_set"), str("graph"), PropValue::null(), u64(0), u64(0),
                       PropValue::boolean(false), PropValue::boolean(false), PropValue::array({})});
  } else {
    const std::string_view op =
        VS_TRY(row_operation_text(report.operation, {GraphSchemaOperationKind::CheckAdd, "check_graph_type_add"},
                                  {GraphSchemaOperationKind::CheckSet, "check_graph_type_set"},
                                  "unexpected check operation for CHECK rows"));
    // The violation count is copied from the report and is not the length of the list beside it,
    // so the two cells are independent.
    for (const GraphSchemaValidationReportEntry& e : report.entries) {
      PropArray violations;
      for (const SchemaViolationRecord& v : e.report.violations) violations.push_back(violation_value(v));
      rows.push_back(Row{str(op), str(kind_text(e.target_kind)), str(e.label), u64(e.report.checked_records),
                         u64(e.report.violation_count), PropValue::boolean(e.report.truncated),
                         PropValue::boolean(e.report.scan_limit_hit), PropValue::array(std::move(violations))});
    }
  }
  // Published and dropped are left at their default of 0. `report` is a local that lives until the
  // result has been built.
  return make_schema_result(check_operation_text(s.action), check_result_columns(), std::move(rows),
                            SchemaOutcome{report}, profile, started, std::move(plan));
}

// Orders labels by unsigned byte value. Where char is signed, the byte C3 would compare as -61 and
// sort before "a" (97); the casts make it 195, so the order is the same on every platform.
bool label_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

Result<GqlResult> show_gql_schema(DatabaseEngine& engine, const CompiledGqlSchemaStatement::Show& s,
                                  const GqlOptions& options, std::chrono::steady_clock::time_point started,
                                  std::optional<GqlStatementPlan> plan) {
  std::vector<Row> rows;
  switch (s.target) {
    case ShowKind::CurrentGraphType: {
      std::vector<NodeSchemaInfo> nodes;
      std::vector<EdgeSchemaInfo> edges;
      {
        // One guard covers both loops, so node and edge schemas come from the same read view. The
        // inner block ends the guard's life before the sorting and row building, which need only
        // the two local vectors.
        ReadGuard guard = VS_TRY(begin_read(engine));
        const ReadView& view = guard.view();
        SchemaLabelNamer names = schema_label_namer(*view.labels);
        for (const NodeSchemaManifestEntry& e : view.schemas->node_schemas) {
          nodes.push_back(VS_TRY(describe_node_schema(e, names)));
        }
        for (const EdgeSchemaManifestEntry& e : view.schemas->edge_schemas) {
          edges.push_back(VS_TRY(describe_edge_schema(e, names)));
        }
      }
      // Each kind is sorted by label on its own and nodes are appended before edges, so the rows
      // are grouped by kind and not merged into one label order.
      std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return label_less(a.label, b.label); });
      std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return label_less(a.label, b.label); });
      node_schema_rows(nodes, rows);
      edge_schema_rows(edges, rows);
      break;
    }
    // These listings come from schema management and keep the order it returns; only the whole
    // graph type is sorted here.
    case ShowKind::NodeSchemas: node_schema_rows(VS_TRY(list_node_schemas(engine)), rows); break;
    case ShowKind::EdgeSchemas: edge_schema_rows(VS_TRY(list_edge_schemas(engine)), rows); break;
    case ShowKind::NodeSchema:
      // A lookup that finds no schema leaves `rows` empty, so the statement succeeds with zero
      // rows. Errors of the lookup itself still return through VS_TRY.
      if (auto info = VS_TRY(get_node_schema(engine, s.label))) node_schema_rows({std::move(*info)}, rows);
      break;
    case ShowKind::EdgeSchema:
      if (auto info = VS_TRY(get_edge_schema(engine, s.label))) edge_schema_rows({std::move(*info)}, rows);
      break;
  }
  // The limit is checked on the complete result, which is refused rather than cut short. With
  // max_rows=2, two rows pass, while one node and two edge schemas make 3 and fail.
  if (rows.size() > options.max_rows) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL schema SHOW result has {} rows, exceeding max_rows={}; schema SHOW does not support cursors",
                    rows.size(), options.max_rows)));
  }
  // A named local, because the outcome holds a reference to it while the result is built.
  const GraphSchemaCheckReport nothing_checked;
  return make_schema_result(show_operation_text(s.target), show_result_columns(), std::move(rows),
                            SchemaOutcome{nothing_checked}, options.profile, started, std::move(plan));
}

// A missing label prints as null and marks a target that is the whole graph or a whole kind, not a
// single label.
PropMap plan_target(std::string_view kind, std::optional<std::string> label, std::string_view action) {
  return PropMap{{"target_kind", str(kind)},
                 {"label", label ? PropValue::string(std::move(*label)) : PropValue::null()},
                 {"action", str(action)}};
}

// Appends node targets before edge targets and leaves `targets` untouched for an empty schema. The
// callers rely on that to detect an empty SET.
void spec_targets(const GraphSchemaSpec& spec, PropArray& targets) {
  for (const auto& entry : spec.node_schemas) targets.push_back(PropValue::map(plan_target("node", entry.first, "publish")));
  for (const auto& entry : spec.edge_schemas) targets.push_back(PropValue::map(plan_target("edge", entry.first, "publish")));
}

// A null pointer means the statement takes no scan options. The same three keys are still written,
// as nulls, so the plan's shape does not depend on the statement.
PropValue options_value(const SchemaScanOptions* o) {
  if (o == nullptr) {
    return PropValue::map(
        PropMap{{"chunk_size", PropValue::null()}, {"max_violations", PropValue::null()}, {"scan_limit", PropValue::null()}});
  }
  return PropValue::map(PropMap{{"chunk_size", u64(o->chunk_size)},
                                {"max_violations", u64(o->max_violations)},
                                {"scan_limit", opt_u64(o->scan_limit)}});
}

}  // namespace

// Converts property cells to graph values and fills the parts every such result shares. Elapsed
// time is left to the caller. The plan passes through as given, so none stays none.
GqlResult gql_ddl_result(GqlResultKind kind, std::vector<std::string> columns,
                         std::vector<std::vector<PropValue>> rows, std::optional<GqlStatementPlan> plan) {
  GqlResult r;
  r.kind = kind;
  r.columns = std::move(columns);
  r.rows.reserve(rows.size());
  for (const std::vector<PropValue>& row : rows) {
    std::vector<query::GraphValue> cells;
    cells.reserve(row.size());
    // The cell is created in place and filled through the reference emplace_back returns, which
    // avoids building a temporary value for each cell.
    for (const PropValue& v : row) query::convert_prop_value_into(v, cells.emplace_back());
    r.rows.push_back(std::move(cells));
  }
  r.plan = std::move(plan);
  r.stats.rows_returned = r.rows.size();
  return r;
}

std::optional<uint64_t> gql_elapsed_us(std::chrono::steady_clock::time_point started) {
  auto now = std::chrono::steady_clock::now();
  // Handles a start that is not in the past before the subtraction, so the difference below is
  // positive and its cast to unsigned cannot wrap.
  if (now <= started) return uint64_t{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
  // The division drops the fraction: 1999 ns gives 1, and anything under 1000 ns gives 0. None is
  // returned for a figure that does not fit in 64 bits.
  unsigned __int128 us = static_cast<unsigned __int128>(ns) / 1000;
  if (us > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(us);
}

// Each branch sets the operation, the columns, the targets and the flags that differ from their
// false defaults; the plan is then assembled once at the end. The options argument is unnamed
// because nothing in it affects the plan.
GqlStatementPlan explain_gql_schema_statement(const CompiledGqlSchemaStatement& statement, const GqlOptions&) {
  std::string_view operation;
  PropArray targets;
  bool replaces = false, publishes = false, validates = false, queue = false;
  // Points into `statement`, so it is valid only during this call. It stays null for an ALTER
  // DROP, a DROP and a SHOW, which makes the option values null.
  const SchemaScanOptions* options = nullptr;
  std::vector<std::string> columns;
  if (const auto* a = std::get_if<CompiledGqlSchemaStatement::Alter>(&statement.v)) {
    operation = alter_operation_text(a->action);
    publishes = queue = true;
    if (a->action == GqlSchemaAction::Drop) {
      columns = alter_drop_result_columns();
      for (const GraphSchemaAlterOperation& op : a->operations) {
        // Any operation other than DropNode is shown as an edge drop.
        bool node = op.kind == GraphSchemaAlterKind::DropNode;
        targets.push_back(PropValue::map(plan_target(node ? "node" : "edge", op.label, "drop")));
      }
    } else {
      columns = alter_result_columns();
      options = &a->options;
      replaces = a->action == GqlSchemaAction::Set;
      // Existing data is validated only if there is a schema with at least one label. An empty SET
      // still replaces and publishes, yet reports false here.
      validates = a->spec && !spec_empty(*a->spec);
      if (a->spec) spec_targets(*a->spec, targets);
      // Depends on spec_targets having run just before: if a SET added nothing, one target for the
      // graph is put in, matching the single row that execution returns. An ADD without labels
      // keeps an empty list.
      if (replaces && targets.empty()) {
        targets.push_back(PropValue::map(plan_target("graph", std::nullopt, "publish_empty_graph_type")));
      }
    }
  } else if (std::holds_alternative<CompiledGqlSchemaStatement::Drop>(statement.v)) {
    operation = "drop_current_graph_type";
    columns = drop_result_columns();
    // Dropping the graph type replaces the whole catalog and goes through the write queue, but
    // scans no records, so `validates` keeps its default.
    replaces = publishes = queue = true;
    targets.push_back(PropValue::map(plan_target("graph", std::nullopt, "drop")));
  } else if (const auto* c = std::get_if<CompiledGqlSchemaStatement::Check>(&statement.v)) {
    operation = check_operation_text(c->action);
    columns = check_result_columns();
    options = &c->options;
    // For a check this flag tells which semantics is examined, while `publishes` and `queue` stay
    // false because nothing is written.
    replaces = c->action == GqlSchemaAction::Set;
    validates = !spec_empty(c->spec);
    spec_targets(c->spec, targets);
    if (replaces && targets.empty()) {
      targets.push_back(PropValue::map(plan_target("graph", std::nullopt, "check_empty_graph_type")));
    }
  } else {
    const auto& s = std::get<CompiledGqlSchemaStatement::Show>(statement.v);
    operation = show_operation_text(s.target);
    columns = show_result_columns();
    // The graph and whole-kind forms name no label; only the two single-schema forms put the
    // statement's label in the target.
    switch (s.target) {
      case ShowKind::CurrentGraphType: targets.push_back(PropValue::map(plan_target("graph", std::nullopt, "show"))); break;
      case ShowKind::NodeSchemas: targets.push_back(PropValue::map(plan_target("node", std::nullopt, "show"))); break;
      case ShowKind::EdgeSchemas: targets.push_back(PropValue::map(plan_target("edge", std::nullopt, "show"))); break;
      case ShowKind::NodeSchema: targets.push_back(PropValue::map(plan_target("node", s.label, "show"))); break;
      case ShowKind::EdgeSchema: targets.push_back(PropValue::map(plan_target("edge", s.label, "show"))); break;
    }
  }
  GqlStatementPlan plan;
  plan.kind = GqlResultKind::Schema;
  plan.columns = std::move(columns);
  // "side_effect_free" is the negation of the queue flag, so the two cannot disagree; the second
  // note below is chosen by the same flag.
  plan.section = PropMap{
      {"operation", str(operation)},
      {"targets", PropValue::array(std::move(targets))},
      {"replaces_entire_catalog", PropValue::boolean(replaces)},
      {"publishes_manifest", PropValue::boolean(publishes)},
      {"validates_existing_data", PropValue::boolean(validates)},
      {"uses_core_write_queue", PropValue::boolean(queue)},
      {"side_effect_free", PropValue::boolean(!queue)},
      {"options", options_value(options)},
  };
  plan.notes = {
      "Schema explain is side-effect-free and does not publish schemas, create labels, write manifests, drop "
      "schemas, or scan graph data",
      queue ? "Schema execution routes catalog publication/drop through the core serialized write queue"
            : "Schema execution uses side-effect-free CHECK or catalog SHOW APIs without the core write queue",
  };
  return plan;
}

// Takes the statement by value so that an ALTER can give its schema and operations to the engine
// without a copy. The plan is optional and travels unchanged into the result.
Result<GqlResult> execute_gql_schema_statement(DatabaseEngine& engine, CompiledGqlSchemaStatement statement,
                                               const GqlOptions& options,
                                               std::chrono::steady_clock::time_point started,
                                               std::optional<GqlStatementPlan> plan) {
  if (auto* a = std::get_if<CompiledGqlSchemaStatement::Alter>(&statement.v)) {
    return alter_current_graph_type(engine, std::move(*a), options.profile, started, std::move(plan));
  }
  if (std::holds_alternative<CompiledGqlSchemaStatement::Drop>(statement.v)) {
    return drop_current_graph_type(engine, options.profile, started, std::move(plan));
  }
  // CHECK is passed by reference because it only reads the statement, which this function owns
  // until the call returns.
  if (const auto* c = std::get_if<CompiledGqlSchemaStatement::Check>(&statement.v)) {
    return check_current_graph_type_rows(engine, *c, options.profile, started, std::move(plan));
  }
  // SHOW is the remaining alternative. It receives the full options, since it needs max_rows as
  // well as the profile flag.
  return show_gql_schema(engine, std::get<CompiledGqlSchemaStatement::Show>(statement.v), options, started,
                         std::move(plan));
}

}  // namespace velstrand::gql
