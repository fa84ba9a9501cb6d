// Property-index statements: compilation of CREATE and DROP (label, ON
// items, the field-list rules), their run on the engine's index requests,
// SHOW over one read view, the rows, "index_stats" and the plan.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/labels.h"
#include "engine/indexes/index_statements.h"
#include "gql/lower/ddl/gql_index.h"
#include "gql/lower/ddl/gql_schema.h"
#include "util/enum_text.h"

namespace velstrand::gql {

namespace {

using Row = std::vector<PropValue>;

// Starts the text of refusals made through ddl_refusal. Errors that the compile step passes
// through unchanged, and errors from the engine's requests, do not get it.
constexpr std::string_view kDdlPrefix = "GQL index DDL error: ";
// Cut from the front of a field-list rule's message before kDdlPrefix is put there, so that
// "invalid secondary index: X" reads "GQL index DDL error: X" and does not carry two prefixes.
constexpr std::string_view kIndexRulePrefix = "invalid secondary index: ";

// The span decides what the caller sees marked: the item for a bad ON field, the label for a bad
// name, the whole statement for a broken field-list rule.
EngineError ddl_refusal(std::string_view detail, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidParameter, fmt::format("{}{}", kDdlPrefix, detail), span);
}

PropValue text_cell(std::string_view s) { return PropValue::string(std::string(s)); }

// The last std::get is reached only for an Endpoint. A further alternative in the variant needs
// its own branch here, or std::get throws std::bad_variant_access.
const GqlIdent& item_variable(const GqlIndexField& f) {
  if (const auto* p = std::get_if<GqlIndexField::Property>(&f.v)) return p->variable;
  if (const auto* m = std::get_if<GqlIndexField::Metadata>(&f.v)) return m->variable;
  return std::get<GqlIndexField::Endpoint>(f.v).variable;
}

// Turns one ON item into the engine's field code. The variable is compared first, so an item that
// names the wrong variable is refused for that even when its function would not suit the target
// either.
Result<SecondaryIndexFieldManifest> field_of_item(GqlIndexTargetKind target, const GqlIdent& variable,
                                                  const GqlIndexField& item) {
  const GqlIdent& used = item_variable(item);
  if (used.name != variable.name) {
    return Err(ddl_refusal(fmt::format("index ON variable '{}' does not match target variable '{}'", used.name,
                                       variable.name),
                           item.span));
  }
  bool edge = target == GqlIndexTargetKind::Edge;
  // The manifest's field codes below are the engine's enums, spelt in full:
  // gql:: has its own of the same names (the filter lowering's), which a file
  // built in one batch with that lowering would otherwise find first.
  if (const auto* p = std::get_if<GqlIndexField::Property>(&item.v)) {
    return SecondaryIndexFieldManifest::property(p->key.name);
  }
  if (const auto* e = std::get_if<GqlIndexField::Endpoint>(&item.v)) {
    if (!edge) return Err(ddl_refusal("endpoint metadata functions are valid only for edge property indexes", item.span));
    // The codes are positions in the engine's edge fields: 1 is startNode and 2 is endNode, the
    // same places they hold in kEdge of gql_field_name.
    return SecondaryIndexFieldManifest::edge_metadata(
        static_cast<::velstrand::EdgeMetadataField>(e->endpoint == GqlEndpoint::Start ? 1 : 2));
  }
  // Properties and endpoints have returned by now, so only the Metadata alternative is left and
  // this std::get cannot throw.
  GqlMetadataField f = std::get<GqlIndexField::Metadata>(item.v).function;
  if (!edge) {
    // Has to come before the cast below: the validity functions lie past UpdatedAt, the last node
    // field, so their values name no node field.
    if (f == GqlMetadataField::ValidFrom || f == GqlMetadataField::ValidTo) {
      return Err(ddl_refusal("validity metadata is valid only for edge property indexes", item.span));
    }
    // Id, ElementKey, Weight, CreatedAt, UpdatedAt are node fields 0 to 4.
    return SecondaryIndexFieldManifest::node_metadata(
        static_cast<::velstrand::NodeMetadataField>(static_cast<uint8_t>(f)));
  }
  // Has to come before the shift below: ElementKey has the value 1 and would become 2, which is
  // endNode, giving an index on the wrong field instead of a refusal.
  if (f == GqlMetadataField::ElementKey) {
    return Err(ddl_refusal("elementKey metadata is valid only for node property indexes", item.span));
  }
  // Id is edge field 0; Weight .. ValidTo follow the endpoints, from 3.
  uint8_t code = f == GqlMetadataField::Id ? 0 : static_cast<uint8_t>(static_cast<uint8_t>(f) + 1);
  // Worked through: Weight is 2 in the GQL enum and becomes 3, UpdatedAt 4 becomes 5, ValidTo 6
  // becomes 7. Id stays 0 because the endpoints are placed after it.
  return SecondaryIndexFieldManifest::edge_metadata(static_cast<::velstrand::EdgeMetadataField>(code));
}

// The way back from an engine field code to the GQL spelling, for rows, plans and sorting. Call it
// for metadata fields only: a property field would fall through to the edge table. The tables must
// keep the order of the codes that field_of_item produces; the remainder keeps the index inside
// the table.
std::string_view gql_field_name(const SecondaryIndexFieldManifest& f) {
  static constexpr std::string_view kNode[] = {"id", "elementKey", "weight", "createdAt", "updatedAt"};
  static constexpr std::string_view kEdge[] = {"id",        "startNode", "endNode",   "weight",
                                               "createdAt", "updatedAt", "validFrom", "validTo"};
  if (f.kind == SecondaryIndexFieldKind::NodeMetadata) return kNode[static_cast<size_t>(f.node_field) % 5];
  return kEdge[static_cast<size_t>(f.edge_field) % 8];
}

// A result cell holds one map per field, in index order. A property map has "key" and no "field",
// a metadata map the reverse; plan_target differs in that it writes both and sets the unused one
// to null.
PropValue fields_cell(const std::vector<SecondaryIndexFieldManifest>& fields) {
  PropArray out;
  for (const SecondaryIndexFieldManifest& f : fields) {
    if (f.is_property()) out.push_back(PropValue::map(PropMap{{"source", text_cell("property")}, {"key", text_cell(f.key)}}));
    else out.push_back(PropValue::map(PropMap{{"source", text_cell("metadata")}, {"field", text_cell(gql_field_name(f))}}));
  }
  return PropValue::array(std::move(out));
}

std::string_view kind_text(SecondaryIndexKind k) { return k == SecondaryIndexKind::Range ? "range" : "equality"; }
std::string_view target_text(GqlIndexTargetKind t) { return t == GqlIndexTargetKind::Edge ? "edge" : "node"; }
std::string_view state_text(SecondaryIndexState s) {
  static constexpr std::array<std::string_view, 3> kNames = {"building", "ready", "failed"};
  return enum_text(s, kNames);
}

// Cells are matched to columns by position alone, so a change here needs the same change in the
// Row built by execute_gql_index_statement. The plan takes its columns from the same function,
// which keeps explain and execution in step.
std::vector<std::string> create_columns() {
  return {"operation", "target_kind", "label", "fields", "kind", "action", "state", "index_id", "last_error",
          "compound", "field_count"};
}
// Shorter than the CREATE list by state, index_id and last_error, since the engine answers a drop
// with a bool and not with a record.
std::vector<std::string> drop_columns() {
  return {"operation", "target_kind", "label", "fields", "kind", "action", "compound", "field_count"};
}
// The order must match the Row built in show_property_indexes. There is no operation or action
// column here; the operation is reported in index_stats.
std::vector<std::string> show_columns() {
  return {"index_id", "target_kind", "label", "fields", "kind", "state", "last_error", "compound", "field_count"};
}

std::string_view show_operation(GqlIndexShowFilter f) {
  static constexpr std::array<std::string_view, 3> kNames = {"show_property_indexes", "show_node_property_indexes",
                                                             "show_edge_property_indexes"};
  return enum_text(f, kNames);
}

// Shared end of SHOW, CREATE and DROP. The three counts are passed in rather than derived from the
// rows, because a DROP that found nothing still returns a row.
GqlResult make_gql_index_result(std::string_view operation, std::vector<std::string> columns, std::vector<Row> rows,
                                uint64_t ensured, uint64_t dropped, uint64_t returned, bool profile,
                                std::chrono::steady_clock::time_point started, std::optional<GqlStatementPlan> plan) {
  GqlResult r = gql_ddl_result(GqlResultKind::Index, std::move(columns), std::move(rows), std::move(plan));
  // Set before index_stats is built, since the map below copies the value.
  if (profile) r.stats.elapsed_us = gql_elapsed_us(started);
  r.index_stats = PropMap{
      {"operation", text_cell(operation)},
      {"indexes_ensured", PropValue::uint64(ensured)},
      {"indexes_dropped", PropValue::uint64(dropped)},
      {"indexes_returned", PropValue::uint64(returned)},
      {"elapsed_us", r.stats.elapsed_us ? PropValue::uint64(*r.stats.elapsed_us) : PropValue::null()},
      {"warnings", PropValue::array({})},
  };
  return r;
}

// Carries the target kind beside the record, so that node and edge indexes can be sorted and
// printed from one list.
struct ShownIndex {
  GqlIndexTargetKind target;
  PropertyIndexInfoRecord info;
};

// Compares bytes as unsigned, because char may be signed. The UTF-8 lead byte 0xC3 would then be
// -61 and sort before 'a' (97); as 195 it sorts after it, on any platform.
bool bytes_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Property fields before metadata fields, then the key or the GQL name.
bool field_less(const SecondaryIndexFieldManifest& a, const SecondaryIndexFieldManifest& b) {
  // With this, the property "zip" sorts before the metadata field "createdAt", although its name
  // is the later one.
  if (a.is_property() != b.is_property()) return a.is_property();
  return a.is_property() ? bytes_less(a.key, b.key) : bytes_less(gql_field_name(a), gql_field_name(b));
}

// The order of SHOW rows: nodes before edges, then label, field list, equality before range, and
// index id. It has to remain a strict weak ordering, as std::stable_sort requires.
bool shown_less(const ShownIndex& a, const ShownIndex& b) {
  if (a.target != b.target) return a.target == GqlIndexTargetKind::Node;
  if (a.info.label != b.info.label) return bytes_less(a.info.label, b.info.label);
  const auto& fa = a.info.fields;
  const auto& fb = b.info.fields;
  // Compared in both directions because one "not less" does not tell greater from equal; only when
  // both fail are the lists equivalent and the kind decides. A list that is a prefix of another
  // comes first: (a) before (a, b).
  if (std::lexicographical_compare(fa.begin(), fa.end(), fb.begin(), fb.end(), field_less)) return true;
  if (std::lexicographical_compare(fb.begin(), fb.end(), fa.begin(), fa.end(), field_less)) return false;
  if (a.info.kind != b.info.kind) return a.info.kind == SecondaryIndexKind::Equality;
  return a.info.index_id < b.info.index_id;
}

Result<GqlResult> show_property_indexes(DatabaseEngine& engine, GqlIndexShowFilter filter, const GqlOptions& options,
                                        std::chrono::steady_clock::time_point started, std::optional<GqlStatementPlan> plan) {
  std::vector<ShownIndex> shown;
  {
    // Both listings resolve every label, so a broken one fails the
    // statement whichever target kind it asks for.
    ReadGuard guard = VS_TRY(begin_read(engine));
    // Both listings read the same guard's view, so they describe one state of the database. The
    // guard ends with this block; the records are moved into shown and are sorted and formatted
    // without it.
    std::vector<NodePropertyIndexInfo> nodes = VS_TRY(list_node_property_index_infos(guard.view()));
    std::vector<EdgePropertyIndexInfo> edges = VS_TRY(list_edge_property_index_infos(guard.view()));
    // Written as "not Edge" so that All passes this test and the next one, and takes both lists.
    if (filter != GqlIndexShowFilter::Edge) {
      for (NodePropertyIndexInfo& i : nodes) shown.push_back(ShownIndex{GqlIndexTargetKind::Node, std::move(i)});
    }
    if (filter != GqlIndexShowFilter::Node) {
      for (EdgePropertyIndexInfo& i : edges) shown.push_back(ShownIndex{GqlIndexTargetKind::Edge, std::move(i)});
    }
  }
  std::stable_sort(shown.begin(), shown.end(), shown_less);
  // Counts the rows left after the filter and refuses the statement rather than cutting the list
  // short. With max_rows=10, ten indexes are returned and eleven are an error.
  if (shown.size() > options.max_rows) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL index SHOW result has {} rows, exceeding max_rows={}; index SHOW does not support cursors",
                    shown.size(), options.max_rows)));
  }
  std::vector<Row> rows;
  rows.reserve(shown.size());
  for (const ShownIndex& s : shown) {
    const PropertyIndexInfoRecord& i = s.info;
    rows.push_back(Row{PropValue::uint64(i.index_id), text_cell(target_text(s.target)), text_cell(i.label), fields_cell(i.fields),
                       text_cell(kind_text(i.kind)), text_cell(state_text(i.state)),
                       i.last_error ? text_cell(*i.last_error) : PropValue::null(),
                       PropValue::boolean(i.fields.size() >= 2), PropValue::uint64(i.fields.size())});
  }
  // Taken before the call that moves rows away: arguments are evaluated in no fixed order, so
  // rows.size() beside std::move(rows) could read an emptied vector.
  uint64_t returned = rows.size();
  return make_gql_index_result(show_operation(filter), show_columns(), std::move(rows), 0, 0, returned,
                               options.profile, started, std::move(plan));
}

// A null c stands for SHOW, which names no index: label and kind become null, fields an empty
// array and compound false, so the map has the same keys for the three operations.
PropMap plan_target(std::string_view target_kind, const CompiledGqlIndexStatement* c, std::string_view action) {
  PropArray fields;
  if (c != nullptr) {
    for (const SecondaryIndexFieldManifest& f : c->fields) {
      bool prop = f.is_property();
      fields.push_back(PropValue::map(PropMap{{"source", text_cell(prop ? "property" : "metadata")},
                                              {"key", prop ? text_cell(f.key) : PropValue::null()},
                                              {"field", prop ? PropValue::null() : text_cell(gql_field_name(f))}}));
    }
  }
  return PropMap{
      {"target_kind", text_cell(target_kind)},
      {"label", c != nullptr ? text_cell(c->label) : PropValue::null()},
      {"fields", PropValue::array(std::move(fields))},
      {"kind", c != nullptr ? text_cell(kind_text(c->kind)) : PropValue::null()},
      {"action", text_cell(action)},
      {"compound", PropValue::boolean(c != nullptr && c->fields.size() >= 2)},
  };
}

}  // namespace

// Needs no engine and touches no data. Checks run in the order label, single items, whole field
// list, and the first failure is the one returned.
Result<CompiledGqlIndexStatement> compile_gql_index_statement(const GqlIndexStatement::Create& s) {
  const GqlIndexTarget& target = s.definition.target;
  if (auto ok = validate_label_token_name(target.label.name); !ok) {
    // Only a broken naming rule is reworded as a refusal at the label; an error of another kind is
    // returned as it is, so that its kind is not lost.
    if (!ok.error().is(EngineErrorKind::InvalidOperation)) return Err(std::move(ok.error()));
    return Err(ddl_refusal(ok.error().message(), target.label.span));
  }
  CompiledGqlIndexStatement out;
  out.target = target.kind;
  out.label = target.label.name;
  out.kind = s.kind == GqlIndexKind::Range ? SecondaryIndexKind::Range : SecondaryIndexKind::Equality;
  out.span = s.span;
  for (const GqlIndexField& item : s.definition.fields) {
    out.fields.push_back(VS_TRY(field_of_item(target.kind, target.variable, item)));
  }
  // Runs on the finished list, since its rules concern the fields together, while field_of_item
  // sees one item at a time.
  if (auto ok = validate_index_field_list(out.fields, target.kind == GqlIndexTargetKind::Edge); !ok) {
    if (!ok.error().is(EngineErrorKind::InvalidOperation)) return Err(std::move(ok.error()));
    std::string_view message = ok.error().message();
    if (message.starts_with(kIndexRulePrefix)) message.remove_prefix(kIndexRulePrefix.size());
    return Err(ddl_refusal(message, s.span));
  }
  return out;
}

// Built from the statement and its compiled form alone. `compiled` may be null for SHOW but is
// dereferenced for CREATE and DROP, so those must be compiled first.
GqlStatementPlan gql_index_statement_plan(const GqlIndexStatement& statement,
                                          const CompiledGqlIndexStatement* compiled) {
  GqlStatementPlan plan;
  plan.kind = GqlResultKind::Index;
  bool queue = false, publishes = false, labels = false, builds = false, drops = false;
  std::string_view operation;
  PropMap target;
  if (const auto* show = std::get_if<GqlIndexStatement::Show>(&statement.v)) {
    operation = show_operation(show->filter);
    plan.columns = show_columns();
    std::string_view kind = show->filter == GqlIndexShowFilter::All    ? "property_index_catalog"
                            : show->filter == GqlIndexShowFilter::Node ? "node"
                                                                       : "edge";
    target = plan_target(kind, nullptr, "show");
  } else if (std::holds_alternative<GqlIndexStatement::Create>(statement.v)) {
    operation = "create_property_index";
    plan.columns = create_columns();
    queue = publishes = labels = builds = true;
    target = plan_target(target_text(compiled->target), compiled, "ensure");
  } else {
    operation = "drop_property_index";
    plan.columns = drop_columns();
    queue = publishes = drops = true;
    target = plan_target(target_text(compiled->target), compiled, "drop");
  }
  // The flags describe what running the statement does, not what explaining it does. SHOW leaves
  // them false and is therefore side_effect_free; CREATE and DROP set queue and are not.
  plan.section = PropMap{
      {"operation", text_cell(operation)},
      {"targets", PropValue::array(PropArray{PropValue::map(std::move(target))})},
      {"uses_core_write_queue", PropValue::boolean(queue)},
      {"publishes_manifest", PropValue::boolean(publishes)},
      {"creates_labels", PropValue::boolean(labels)},
      {"schedules_background_build", PropValue::boolean(builds)},
      {"drops_index_data_async", PropValue::boolean(drops)},
      {"side_effect_free", PropValue::boolean(!queue)},
  };
  plan.notes = {
      "Index explain is side-effect-free and does not create labels, write manifests, enqueue builds, drop "
      "declarations, inspect sidecars, or scan graph records"};
  return plan;
}

// `compiled` must be non-null unless the statement is a SHOW, which returns before the
// dereference. A failed engine request returns its error before a row is built.
Result<GqlResult> execute_gql_index_statement(DatabaseEngine& engine, const GqlIndexStatement& statement,
                                              const CompiledGqlIndexStatement* compiled,
                                              const GqlOptions& options,
                                              std::chrono::steady_clock::time_point started,
                                              std::optional<GqlStatementPlan> plan) {
  if (const auto* show = std::get_if<GqlIndexStatement::Show>(&statement.v)) {
    return show_property_indexes(engine, show->filter, options, started, std::move(plan));
  }
  const CompiledGqlIndexStatement& c = *compiled;
  bool edge = c.target == GqlIndexTargetKind::Edge;
  PropertyIndexSpec spec{c.fields, c.kind};
  std::vector<Row> rows;
  if (std::holds_alternative<GqlIndexStatement::Create>(statement.v)) {
    // The node and edge requests return different types, so both are converted to the common
    // record to give the conditional expression one type.
    PropertyIndexInfoRecord info = edge ? PropertyIndexInfoRecord(VS_TRY(ensure_edge_property_index(engine, c.label, spec)))
                                        : PropertyIndexInfoRecord(VS_TRY(ensure_node_property_index(engine, c.label, spec)));
    // Filled from the engine's record, not from the compiled statement, because state, index id
    // and last error are known only there. The action is "ensured" whatever state the index is in,
    // so a caller waiting for a usable index has to look at state.
    rows.push_back(Row{text_cell("create_property_index"), text_cell(target_text(c.target)), text_cell(info.label),
                       fields_cell(info.fields), text_cell(kind_text(info.kind)), text_cell("ensured"), text_cell(state_text(info.state)),
                       PropValue::uint64(info.index_id),
                       info.last_error ? text_cell(*info.last_error) : PropValue::null(),
                       PropValue::boolean(info.fields.size() >= 2), PropValue::uint64(info.fields.size())});
    return make_gql_index_result("create_property_index", create_columns(), std::move(rows), 1, 0, 0,
                                 options.profile, started, std::move(plan));
  }
  // False is not an error: the statement succeeds with one row whose action is "not_found", and
  // indexes_dropped is 0.
  bool dropped = edge ? VS_TRY(drop_edge_property_index(engine, c.label, spec))
                      : VS_TRY(drop_node_property_index(engine, c.label, spec));
  rows.push_back(Row{text_cell("drop_property_index"), text_cell(target_text(c.target)), text_cell(c.label), fields_cell(c.fields),
                     text_cell(kind_text(c.kind)), text_cell(dropped ? "dropped" : "not_found"),
                     PropValue::boolean(c.fields.size() >= 2), PropValue::uint64(c.fields.size())});
  return make_gql_index_result("drop_property_index", drop_columns(), std::move(rows), 0, dropped ? 1 : 0, 0,
                               options.profile, started, std::move(plan));
}

}  // namespace velstrand::gql
