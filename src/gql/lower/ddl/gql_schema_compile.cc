// Schema statement compilation: the statement form decides the checks (an
// empty block, the items, the drop items, OPTIONS), each item's map is read
// key by key in a fixed order into a node or edge schema definition, and the
// finished definition goes through the schema definition checks. The first
// failure ends compilation.
#include "gql/lower/ddl/gql_schema.h"

#include <fmt/format.h>

#include "core/labels.h"
#include "engine/api/schema.h"
#include "gql/lower/ddl/gql_schema_literal.h"

namespace velstrand::gql {

namespace {

using Kind = SchemaLiteral::Kind;

// An InvalidOperation of a label or definition check becomes a refusal at
// `span`; other kinds pass unchanged.
Result<void> as_refusal(Result<void> checked, SourceSpan span) {
  if (checked) return {};
  if (!checked.error().is(EngineErrorKind::InvalidOperation)) return Err(std::move(checked.error()));
  return Err(schema_refusal(checked.error().message(), span));
}

// Null means the key is absent, which differs from a key written with a null literal: that gives a
// pointer to a value of kind Null. The pointer leads into the map entry and must not outlive it.
const SchemaLiteral* field(const SchemaFieldMap& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second->value;
}

// A nested map: null or absent gives no fields map at all.
Result<std::optional<SchemaFieldMap>> nested_map(const SchemaFieldMap& fields, std::string_view key,
                                                 std::string_view outer_context, std::string_view context,
                                                 std::initializer_list<std::string_view> allowed) {
  // An empty map is not the same as null: key: {} returns an engaged, empty field map, so the
  // caller creates a rule with defaults, while key: null creates none. outer_context names the
  // value when it is not a map; context names it while its keys are read.
  const SchemaLiteral* v = field(fields, key);
  if (v == nullptr || v->kind == Kind::Null) return std::optional<SchemaFieldMap>();
  if (v->kind != Kind::Map) return Err(schema_refusal(fmt::format("{} must be a map", outer_context), v->span));
  return std::optional<SchemaFieldMap>(VS_TRY(schema_field_map(*v, context, allowed)));
}

// An absent key gives an empty list. A null literal does not take that path; it goes to
// literal_string_list like other values.
Result<std::vector<std::string>> string_list_field(const SchemaFieldMap& fields, std::string_view key) {
  const SchemaLiteral* v = field(fields, key);
  if (v == nullptr) return std::vector<std::string>();
  return literal_string_list(*v, key);
}

// Absent or null means unbounded. A map must carry value, and the bound includes it unless told
// otherwise: {value: 5} allows 5 itself, {value: 5, inclusive: false} does not.
Result<std::optional<SchemaNumericBoundManifest>> numeric_bound_from_literal(const SchemaLiteral* v,
                                                                             std::string_view context) {
  if (v == nullptr || v->kind == Kind::Null) return std::optional<SchemaNumericBoundManifest>();
  if (v->kind != Kind::Map) return Err(schema_refusal(fmt::format("{} must be a map", context), v->span));
  SchemaFieldMap fields = VS_TRY(schema_field_map(*v, "numeric bound", {"value", "inclusive"}));
  const SchemaLiteral* value = field(fields, "value");
  if (value == nullptr) return Err(schema_refusal("numeric bound requires value", v->span));
  SchemaNumericBoundManifest bound;
  bound.inclusive = VS_TRY(literal_bool_field(fields, "inclusive", true));
  bound.value = VS_TRY(prop_value_from_schema_literal(*value));
  return std::optional<SchemaNumericBoundManifest>(std::move(bound));
}

// Names match exactly, so "Int" is refused where "int" is accepted. The caller passes the span of
// the whole types list, as the names arrive as plain strings without spans of their own.
Result<SchemaValueType> value_type(std::string_view name, SourceSpan span) {
  static constexpr std::pair<std::string_view, SchemaValueType> kTypes[] = {
      {"bool", SchemaValueType::Bool},     {"int", SchemaValueType::Int},       {"uint", SchemaValueType::UInt},
      {"float", SchemaValueType::Float},   {"number", SchemaValueType::Number}, {"string", SchemaValueType::String},
      {"bytes", SchemaValueType::Bytes},   {"array", SchemaValueType::Array},   {"map", SchemaValueType::Map},
  };
  for (const auto& [text, type] : kTypes) {
    if (text == name) return type;
  }
  return Err(schema_refusal(fmt::format("invalid schema value type '{}'", name), span));
}

// Builds one property's rule. An empty map is valid and gives a property that is neither required
// nor barred from being null, with no types listed. Fields are read in the order below, not in the
// written order, so with several bad fields the one read first decides the error.
Result<PropertySchemaManifestRule> property_rule(const SchemaLiteral& value) {
  SchemaFieldMap f = VS_TRY(schema_field_map(
      value, "property schema",
      {"required", "nullable", "types", "numeric_min", "numeric_max", "string_min_bytes", "string_max_bytes",
       "bytes_min_len", "bytes_max_len", "array_min_items", "array_max_items", "map_min_entries",
       "map_max_entries", "enum_values"}));
  PropertySchemaManifestRule rule;
  rule.required = VS_TRY(literal_bool_field(f, "required", false));
  rule.nullable = VS_TRY(literal_bool_field(f, "nullable", true));
  if (const SchemaLiteral* types = field(f, "types")) {
    std::vector<std::string> names = VS_TRY(literal_string_list(*types, "types"));
    // The types keep their written order, and a repeated name is added again here.
    for (const std::string& name : names) rule.types.push_back(VS_TRY(value_type(name, types->span)));
  }
  rule.numeric_min = VS_TRY(numeric_bound_from_literal(field(f, "numeric_min"), "numeric_min"));
  rule.numeric_max = VS_TRY(numeric_bound_from_literal(field(f, "numeric_max"), "numeric_max"));
  rule.string_min_bytes = VS_TRY(literal_u64_field(f, "string_min_bytes"));
  rule.string_max_bytes = VS_TRY(literal_u64_field(f, "string_max_bytes"));
  rule.bytes_min_len = VS_TRY(literal_u64_field(f, "bytes_min_len"));
  rule.bytes_max_len = VS_TRY(literal_u64_field(f, "bytes_max_len"));
  rule.array_min_items = VS_TRY(literal_u64_field(f, "array_min_items"));
  rule.array_max_items = VS_TRY(literal_u64_field(f, "array_max_items"));
  rule.map_min_entries = VS_TRY(literal_u64_field(f, "map_min_entries"));
  rule.map_max_entries = VS_TRY(literal_u64_field(f, "map_max_entries"));
  if (const SchemaLiteral* values = field(f, "enum_values")) {
    // Only an absent enum_values means no list. A null literal is refused, unlike for numeric_min
    // and numeric_max, where null means no bound.
    if (values->kind != Kind::List) return Err(schema_refusal("enum_values must be a list", values->span));
    for (const SchemaLiteral& item : values->list) {
      rule.enum_values.push_back(VS_TRY(prop_value_from_schema_literal(item)));
    }
  }
  return rule;
}

// The keys here are the user's property names, not a fixed set, so the entries are walked directly
// instead of through schema_field_map. That is why duplicates have to be caught in this loop.
Result<PropertySchemaManifestMap> property_rules_from_literal(const SchemaLiteral* value) {
  PropertySchemaManifestMap rules;
  if (value == nullptr) return rules;
  if (value->kind != Kind::Map) return Err(schema_refusal("properties must be a map", value->span));
  for (const SchemaLiteralEntry& entry : value->map) {
    // Tested before the rule is compiled, so {a: {}, a: 5} reports the duplicate a and not the
    // wrong value 5. The span is that of the second key.
    if (rules.contains(entry.key)) {
      return Err(schema_refusal(fmt::format("duplicate property schema '{}'", entry.key), entry.key_span));
    }
    rules.emplace(entry.key, VS_TRY(property_rule(entry.value)));
  }
  return rules;
}

// Absent means allow. The key takes a string only, so null is refused, and the words match in
// lower case only.
Result<AdditionalPropertiesManifest> additional_properties_from_literal(const SchemaLiteral* v) {
  if (v == nullptr) return AdditionalPropertiesManifest::Allow;
  if (v->kind != Kind::String) return Err(schema_refusal("additional_properties must be a string", v->span));
  if (v->s == "allow") return AdditionalPropertiesManifest::Allow;
  if (v->s == "reject") return AdditionalPropertiesManifest::Reject;
  return Err(schema_refusal(fmt::format("invalid additional_properties value '{}'", v->s), v->span));
}

// Shared by dense and sparse vectors. A vector rule that leaves out presence makes the vector
// optional; a null literal is refused, not read as absent.
Result<VectorPresenceManifest> vector_presence_from_literal(const SchemaLiteral* v) {
  if (v == nullptr) return VectorPresenceManifest::Optional;
  if (v->kind != Kind::String) return Err(schema_refusal("presence must be a string", v->span));
  if (v->s == "optional") return VectorPresenceManifest::Optional;
  if (v->s == "required") return VectorPresenceManifest::Required;
  if (v->s == "forbidden") return VectorPresenceManifest::Forbidden;
  return Err(schema_refusal(fmt::format("invalid vector presence '{}'", v->s), v->span));
}

// Shared by node and edge schemas, with context naming which one in the error. Absent or null
// gives no rule, whereas weight: {} gives a rule without bounds that still asks for finite values.
Result<std::optional<NumericFieldSchemaManifestRule>> weight_rule(const SchemaFieldMap& fields,
                                                                  std::string_view context) {
  const SchemaLiteral* v = field(fields, "weight");
  if (v == nullptr || v->kind == Kind::Null) return std::optional<NumericFieldSchemaManifestRule>();
  if (v->kind != Kind::Map) return Err(schema_refusal(fmt::format("{} must be a map", context), v->span));
  SchemaFieldMap f = VS_TRY(schema_field_map(*v, "numeric field schema", {"min", "max", "finite"}));
  NumericFieldSchemaManifestRule rule;
  rule.min = VS_TRY(numeric_bound_from_literal(field(f, "min"), "numeric field min"));
  rule.max = VS_TRY(numeric_bound_from_literal(field(f, "max"), "numeric field max"));
  rule.finite = VS_TRY(literal_bool_field(f, "finite", true));
  return std::optional<NumericFieldSchemaManifestRule>(std::move(rule));
}

// Serves both ends of an edge. Absent or null leaves the endpoint without a rule; an empty map
// gives a rule whose three lists are empty.
Result<std::optional<SchemaLabelNames>> endpoint_rule(const SchemaFieldMap& fields, std::string_view key,
                                                      std::string_view context) {
  const SchemaLiteral* v = field(fields, key);
  if (v == nullptr || v->kind == Kind::Null) return std::optional<SchemaLabelNames>();
  if (v->kind != Kind::Map) return Err(schema_refusal(fmt::format("{} must be a map", context), v->span));
  SchemaFieldMap f = VS_TRY(schema_field_map(*v, "endpoint label schema", {"all_of", "any_of", "none_of"}));
  SchemaLabelNames rule;
  rule.all_of = VS_TRY(string_list_field(f, "all_of"));
  rule.any_of = VS_TRY(string_list_field(f, "any_of"));
  rule.none_of = VS_TRY(string_list_field(f, "none_of"));
  return std::optional<SchemaLabelNames>(std::move(rule));
}

// Accepts both integer kinds of literal, since a non-negative number may arrive as either Int or
// UInt. Absent or null means no limit.
Result<std::optional<uint32_t>> max_dimension_id(const SchemaFieldMap& fields) {
  const SchemaLiteral* v = field(fields, "max_dimension_id");
  if (v == nullptr || v->kind == Kind::Null) return std::optional<uint32_t>();
  uint64_t value = 0;
  if (v->kind == Kind::UInt) {
    value = v->u;
  } else if (v->kind == Kind::Int && v->i >= 0) {
    value = static_cast<uint64_t>(v->i);
  } else {
    return Err(schema_refusal("max_dimension_id must be a non-negative integer", v->span));
  }
  // The range test must come before the narrowing cast: 4294967295 passes, while 4294967296 would
  // wrap to 0 and silently become the strictest limit.
  if (value > 4294967295u) return Err(schema_refusal("max_dimension_id must fit in u32", v->span));
  return std::optional<uint32_t>(static_cast<uint32_t>(value));
}

// Turns a resolved map into a node definition. Parts that are absent or null stay unset in the
// spec, apart from additional_properties and properties, which have defaults when absent and
// refuse null. Checks on the definition as a whole are left to validate_node_schema, which the
// caller runs next.
Result<NodeSchemaSpec> node_schema_from_literal(const SchemaLiteral& value) {
  SchemaFieldMap f = VS_TRY(schema_field_map(value, "node schema",
                                             {"additional_properties", "properties", "key", "label_constraints",
                                              "weight", "dense_vector", "sparse_vector"}));
  NodeSchemaSpec spec;
  spec.additional_properties = VS_TRY(additional_properties_from_literal(field(f, "additional_properties")));
  spec.properties = VS_TRY(property_rules_from_literal(field(f, "properties")));
  // The condition tests the optional, not the map's contents, so key: {} enters the block and sets
  // a rule. The same holds for the other nested maps below.
  if (auto key = VS_TRY(nested_map(f, "key", "node schema key", "string field schema",
                                   {"min_bytes", "max_bytes", "enum_values"}))) {
    StringFieldSchemaManifestRule rule;
    rule.min_bytes = VS_TRY(literal_u64_field(*key, "min_bytes"));
    rule.max_bytes = VS_TRY(literal_u64_field(*key, "max_bytes"));
    rule.enum_values = VS_TRY(string_list_field(*key, "enum_values"));
    spec.key = std::move(rule);
  }
  if (auto labels = VS_TRY(nested_map(f, "label_constraints", "node schema label_constraints",
                                      "node label constraint schema", {"all_of", "any_of", "none_of"}))) {
    SchemaLabelNames rule;
    rule.all_of = VS_TRY(string_list_field(*labels, "all_of"));
    rule.any_of = VS_TRY(string_list_field(*labels, "any_of"));
    rule.none_of = VS_TRY(string_list_field(*labels, "none_of"));
    spec.label_constraints = std::move(rule);
  }
  spec.weight = VS_TRY(weight_rule(f, "node schema weight"));
  if (auto dense = VS_TRY(nested_map(f, "dense_vector", "node schema dense_vector", "dense vector schema",
                                     {"presence", "dimension"}))) {
    DenseVectorSchemaSpec rule;
    rule.presence = VS_TRY(vector_presence_from_literal(field(*dense, "presence")));
    rule.dimension = VS_TRY(literal_u64_field(*dense, "dimension"));
    spec.dense_vector = std::move(rule);
  }
  if (auto sparse = VS_TRY(nested_map(f, "sparse_vector", "node schema sparse_vector", "sparse vector schema",
                                      {"presence", "min_entries", "max_entries", "max_dimension_id"}))) {
    SparseVectorSchemaManifestRule rule;
    rule.presence = VS_TRY(vector_presence_from_literal(field(*sparse, "presence")));
    rule.min_entries = VS_TRY(literal_u64_field(*sparse, "min_entries"));
    rule.max_entries = VS_TRY(literal_u64_field(*sparse, "max_entries"));
    rule.max_dimension_id = VS_TRY(max_dimension_id(*sparse));
    spec.sparse_vector = std::move(rule);
  }
  return spec;
}

// The edge counterpart of node_schema_from_literal, with endpoints, self-loops and validity in
// place of key, labels and vectors. The caller still has to run validate_edge_schema on the
// result.
Result<EdgeSchemaSpec> edge_schema_from_literal(const SchemaLiteral& value) {
  SchemaFieldMap f = VS_TRY(schema_field_map(
      value, "edge schema",
      {"additional_properties", "properties", "from", "to", "allow_self_loops", "weight", "validity"}));
  EdgeSchemaSpec spec;
  spec.additional_properties = VS_TRY(additional_properties_from_literal(field(f, "additional_properties")));
  spec.properties = VS_TRY(property_rules_from_literal(field(f, "properties")));
  spec.from = VS_TRY(endpoint_rule(f, "from", "edge schema from"));
  spec.to = VS_TRY(endpoint_rule(f, "to", "edge schema to"));
  // Self-loops are allowed unless the schema says false.
  spec.allow_self_loops = VS_TRY(literal_bool_field(f, "allow_self_loops", true));
  spec.weight = VS_TRY(weight_rule(f, "edge schema weight"));
  // With validity: {} the rule exists but is lenient: the order of the two times is not enforced,
  // no bounds are set and an open end is allowed.
  if (auto validity = VS_TRY(nested_map(f, "validity", "edge schema validity", "edge validity schema",
                                        {"require_valid_from_before_valid_to", "valid_from_min",
                                         "valid_from_max", "valid_to_min", "valid_to_max",
                                         "allow_open_ended_valid_to"}))) {
    EdgeValiditySchemaManifestRule rule;
    rule.require_valid_from_before_valid_to =
        VS_TRY(literal_bool_field(*validity, "require_valid_from_before_valid_to", false));
    rule.valid_from_min = VS_TRY(literal_i64_field(*validity, "valid_from_min"));
    rule.valid_from_max = VS_TRY(literal_i64_field(*validity, "valid_from_max"));
    rule.valid_to_min = VS_TRY(literal_i64_field(*validity, "valid_to_min"));
    rule.valid_to_max = VS_TRY(literal_i64_field(*validity, "valid_to_max"));
    rule.allow_open_ended_valid_to = VS_TRY(literal_bool_field(*validity, "allow_open_ended_valid_to", true));
    spec.validity = std::move(rule);
  }
  return spec;
}

// Compiles the items of ALTER ADD, ALTER SET and CHECK. The spec keeps nodes and edges in separate
// lists, each in written order. No items give an empty spec, so callers that need at least one
// must test for that first.
Result<GraphSchemaSpec> compile_schema_items(SchemaCompileContext& ctx, const std::vector<GqlSchemaItem>& items) {
  GraphSchemaSpec spec;
  std::set<std::string> nodes_seen;
  std::set<std::string> edges_seen;
  for (const GqlSchemaItem& item : items) {
    bool node = item.kind == GqlSchemaItemKind::Node;
    // The label is checked before its map is resolved, so a bad or repeated label is reported
    // ahead of errors in its definition.
    VS_TRY(as_refusal(validate_label_token_name(item.label.name), item.label.span));
    // Nodes and edges have separate sets, so a node and an edge schema may share a label, but two
    // node schemas may not.
    VS_TRY(check_duplicate_schema_target(node ? nodes_seen : edges_seen, item.label.name, node ? "node" : "edge",
                                         item.label.span));
    SchemaLiteral value = VS_TRY(resolve_schema_map_value(ctx, item.value, node ? "node schema" : "edge schema"));
    if (node) {
      NodeSchemaSpec schema = VS_TRY(node_schema_from_literal(value));
      // A fault in the finished definition belongs to no single key, so it is reported at the
      // whole item.
      VS_TRY(as_refusal(validate_node_schema(schema), item.span));
      spec.node_schemas.emplace_back(item.label.name, std::move(schema));
    } else {
      EdgeSchemaSpec schema = VS_TRY(edge_schema_from_literal(value));
      VS_TRY(as_refusal(validate_edge_schema(schema), item.span));
      spec.edge_schemas.emplace_back(item.label.name, std::move(schema));
    }
  }
  return spec;
}

// Lists nodes before edges whatever the written order: an edge item A followed by a node item B
// gives SetNode B, then SetEdge A. Each operation fills only the schema that fits its kind. The
// schemas are copied, because the compiled ALTER keeps the spec as well.
std::vector<GraphSchemaAlterOperation> alter_operations_from_spec(const GraphSchemaSpec& spec) {
  std::vector<GraphSchemaAlterOperation> ops;
  for (const auto& [label, schema] : spec.node_schemas) {
    ops.push_back(GraphSchemaAlterOperation{GraphSchemaAlterKind::SetNode, label, schema, std::nullopt});
  }
  for (const auto& [label, schema] : spec.edge_schemas) {
    ops.push_back(GraphSchemaAlterOperation{GraphSchemaAlterKind::SetEdge, label, std::nullopt, schema});
  }
  return ops;
}

// Returns the fallback only for an absent key; a null literal is refused. Zero is accepted, so a
// caller that cannot use it has to test for it, as scan_options does for chunk_size.
Result<uint64_t> option_count(const SchemaFieldMap& f, std::string_view key, uint64_t fallback) {
  const SchemaLiteral* v = field(f, key);
  if (v == nullptr) return fallback;
  if (v->kind == Kind::UInt) return v->u;
  if (v->kind == Kind::Int && v->i >= 0) return static_cast<uint64_t>(v->i);
  return Err(schema_refusal(fmt::format("{} must be a non-negative integer", key), v->span));
}

// Starts from the defaults and overrides what OPTIONS names, so a partial map is fine:
// {scan_limit: 10} keeps the given max_violations default and a chunk size of 4096. Without
// OPTIONS no parameter is resolved.
Result<SchemaScanOptions> scan_options(SchemaCompileContext& ctx, const std::optional<GqlMapOrParameter>& value,
                                       uint64_t default_max_violations) {
  SchemaScanOptions options;
  options.max_violations = default_max_violations;
  options.chunk_size = 4096;
  if (!value) return options;
  SchemaLiteral literal = VS_TRY(resolve_schema_map_value(ctx, *value, "schema OPTIONS map"));
  SchemaFieldMap f = VS_TRY(schema_field_map(literal, "schema OPTIONS", {"max_violations", "chunk_size", "scan_limit"}));
  options.max_violations = VS_TRY(option_count(f, "max_violations", options.max_violations));
  options.chunk_size = VS_TRY(option_count(f, "chunk_size", options.chunk_size));
  if (options.chunk_size == 0) {
    // The dereference holds because the default is 4096: a zero can only come from a chunk_size
    // that was written, so the field is present.
    return Err(schema_refusal("OPTIONS chunk_size must be positive", field(f, "chunk_size")->span));
  }
  // Read apart from option_count because null is valid here and, like an absent key, leaves
  // scan_limit as it was initialized. Zero is stored as a real limit.
  if (const SchemaLiteral* limit = field(f, "scan_limit"); limit != nullptr && limit->kind != Kind::Null) {
    if (limit->kind == Kind::UInt) {
      options.scan_limit = limit->u;
    } else if (limit->kind == Kind::Int && limit->i >= 0) {
      options.scan_limit = static_cast<uint64_t>(limit->i);
    } else {
      return Err(schema_refusal("scan_limit must be null or a non-negative integer", limit->span));
    }
  }
  return options;
}

// Must run last, after all the items and OPTIONS have been resolved through ctx, or parameters
// used later would be missing from the lists. It moves the spans out of ctx, so it is called once
// per statement.
void finish_common(CompiledGqlSchemaCommon& out, SchemaCompileContext& ctx, SourceSpan span) {
  out.span = span;
  out.referenced_parameters.assign(ctx.referenced.begin(), ctx.referenced.end());
  out.parameter_spans = std::move(ctx.first_use);
}

// Produces the operations to apply. DROP items carry only labels, so that branch resolves no maps;
// ADD and SET compile full definitions and keep them in spec too.
Result<CompiledGqlSchemaStatement> compile_alter(const GqlSchemaStatement::Alter& s, SchemaCompileContext& ctx) {
  CompiledGqlSchemaStatement::Alter out;
  out.action = s.action;
  if (s.action == GqlSchemaAction::Drop) {
    if (s.drop_items.empty()) {
      return Err(schema_refusal("ALTER CURRENT GRAPH TYPE DROP requires at least one schema item", s.span));
    }
    std::set<std::string> nodes_seen;
    std::set<std::string> edges_seen;
    for (const GqlSchemaDropItem& item : s.drop_items) {
      bool node = item.kind == GqlSchemaItemKind::Node;
      VS_TRY(as_refusal(validate_label_token_name(item.label.name), item.label.span));
      VS_TRY(check_duplicate_schema_target(node ? nodes_seen : edges_seen, item.label.name,
                                           node ? "node drop" : "edge drop", item.label.span));
      out.operations.push_back(GraphSchemaAlterOperation{
          node ? GraphSchemaAlterKind::DropNode : GraphSchemaAlterKind::DropEdge, item.label.name, std::nullopt,
          std::nullopt});
    }
    // DROP passes no OPTIONS and so takes the plain defaults, with max_violations at 1.
    out.options = VS_TRY(scan_options(ctx, std::nullopt, 1));
  } else {
    // Only ADD insists on an item. An empty SET goes on with an empty spec and no operations.
    if (s.action == GqlSchemaAction::Add && s.items.empty()) {
      return Err(schema_refusal("ALTER CURRENT GRAPH TYPE ADD requires at least one schema item", s.span));
    }
    out.spec = VS_TRY(compile_schema_items(ctx, s.items));
    out.operations = alter_operations_from_spec(*out.spec);
    // Resolved after the items, so a faulty item is reported before a faulty OPTIONS map.
    out.options = VS_TRY(scan_options(ctx, s.options, 1));
  }
  finish_common(out, ctx, s.span);
  return CompiledGqlSchemaStatement{std::move(out)};
}

// Like ALTER with ADD or SET, but it stores only the definitions and no operations. The
// max_violations default is 100 here against 1 for ALTER.
Result<CompiledGqlSchemaStatement> compile_check(const GqlSchemaStatement::Check& s, SchemaCompileContext& ctx) {
  CompiledGqlSchemaStatement::Check out;
  out.action = s.action;
  if (s.action == GqlSchemaAction::Add && s.items.empty()) {
    return Err(schema_refusal("CHECK CURRENT GRAPH TYPE ADD requires at least one schema item", s.span));
  }
  out.spec = VS_TRY(compile_schema_items(ctx, s.items));
  out.options = VS_TRY(scan_options(ctx, s.options, 100));
  finish_common(out, ctx, s.span);
  return CompiledGqlSchemaStatement{std::move(out)};
}

// Takes no compile context because SHOW resolves no maps, so its parameter lists stay empty.
Result<CompiledGqlSchemaStatement> compile_show(const GqlSchemaStatement::Show& s) {
  CompiledGqlSchemaStatement::Show out;
  out.span = s.span;
  out.target = s.target.kind;
  // Only these two targets name a label. For the others the label is not validated, and the
  // compiled label stays empty.
  if (out.target == GqlSchemaShowTarget::Kind::NodeSchema || out.target == GqlSchemaShowTarget::Kind::EdgeSchema) {
    VS_TRY(as_refusal(validate_label_token_name(s.target.label.name), s.target.label.span));
    out.label = s.target.label.name;
    out.label_span = s.target.label.span;
  }
  return CompiledGqlSchemaStatement{std::move(out)};
}

}  // namespace

// Tries the statement forms in turn, each with a fresh context so that the collected parameters
// belong to this statement alone. The context only borrows params, which must stay alive during
// the call.
Result<CompiledGqlSchemaStatement> compile_gql_schema_statement(const GqlSchemaStatement& statement,
                                                                const GqlParamMap& params) {
  SchemaCompileContext ctx;
  ctx.params = &params;
  if (const auto* alter = std::get_if<GqlSchemaStatement::Alter>(&statement.v)) return compile_alter(*alter, ctx);
  if (const auto* check = std::get_if<GqlSchemaStatement::Check>(&statement.v)) return compile_check(*check, ctx);
  if (const auto* show = std::get_if<GqlSchemaStatement::Show>(&statement.v)) return compile_show(*show);
  CompiledGqlSchemaStatement::Drop out;
  // DROP is what remains after the three tests above. If the variant gained another form without a
  // test of its own, std::get would throw here.
  out.span = std::get<GqlSchemaStatement::DropGraphType>(statement.v).span;
  return CompiledGqlSchemaStatement{std::move(out)};
}

}  // namespace velstrand::gql
