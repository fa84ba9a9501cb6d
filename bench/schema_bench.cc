// The record check a write pays for a schema: a node with ten properties
// against a ten-property schema on its label, against the same node when
// the catalogue holds a schema for another label only (the probe every
// write makes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_record_check.h"

namespace velstrand {
namespace {

constexpr LabelId kItem = 1;
constexpr LabelId kOther = 2;

// The values have to fit the rules in catalog_for, property by property: p0 is 7 against a minimum
// of 0, p1 is 3.5 against a maximum of 1e12, p9 is 2 bytes against a limit of 64. Change both
// together, or the benchmark times a rejection instead of a full pass.
NodeRecord sample_node() {
  NodeRecord n;
  n.id = 7;
  n.labels = *node_label_set_from_ids(std::vector<LabelId>{kItem});
  n.key = "k7";
  n.props.emplace("p0", PropValue::int64(7));
  n.props.emplace("p1", PropValue::float64(3.5));
  n.props.emplace("p2", PropValue::string("name7"));
  n.props.emplace("p3", PropValue::boolean(false));
  n.props.emplace("p4", PropValue::int64(7));
  n.props.emplace("p5", PropValue::string("xxxxxxx"));
  n.props.emplace("p6", PropValue::float64(8.0));
  n.props.emplace("p7", PropValue::int64(7));
  n.props.emplace("p8", PropValue::string("tag"));
  n.props.emplace("p9", PropValue::bytes({0x00, 0x01}));
  return n;
}

// Types and one bound each, an enum on p3, undeclared properties refused.
SchemaCatalog catalog_for(LabelId label) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  m.node_label_tokens = {{"Item", kItem}, {"Other", kOther}};
  // One past the highest label id in the token list above, as next_schema_id below is one past
  // schema_id 1.
  m.next_node_label_id = 3;
  NodeSchemaManifestEntry e;
  e.schema_id = 1;
  e.label_id = label;
  e.revision = 1;
  e.additional_properties = AdditionalPropertiesManifest::Reject;
  // The position is the property number: types[3] is the rule for p3, so the order must follow
  // sample_node.
  const SchemaValueType types[10] = {
      SchemaValueType::Int, SchemaValueType::Float,  SchemaValueType::String,
      SchemaValueType::Bool, SchemaValueType::Int,   SchemaValueType::String,
      SchemaValueType::Float, SchemaValueType::Int,  SchemaValueType::String,
      SchemaValueType::Bytes};
  for (int i = 0; i < 10; ++i) {
    PropertySchemaManifestRule r;
    // With every rule required and other names rejected, a node passes only if it carries exactly
    // p0 to p9.
    r.required = true;
    r.types = {types[i]};
    switch (types[i]) {
      case SchemaValueType::Int: r.numeric_min = SchemaNumericBoundManifest{PropValue::int64(0), true}; break;
      case SchemaValueType::Float: r.numeric_max = SchemaNumericBoundManifest{PropValue::float64(1e12), true}; break;
      case SchemaValueType::String: r.string_max_bytes = 64; break;
      case SchemaValueType::Bytes: r.bytes_max_len = 64; break;
      // Only Bool gets here, at i = 3; a further type added to the table needs its own case, or it
      // takes this boolean enum.
      default: r.enum_values = {PropValue::boolean(true), PropValue::boolean(false)}; break;
    }
    e.properties.emplace("p" + std::to_string(i), std::move(r));
  }
  m.node_schemas.push_back(std::move(e));
  m.next_schema_id = 2;
  Result<SchemaCatalog> built = build_schema_catalog(m);
  // There is no benchmark state here to mark as failed, so an error ends the process.
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
    std::abort();
  }
  return std::move(*built);
}

// Catalogue and node are built before the loop, so only the check is timed.
void run(benchmark::State& state, LabelId schema_label) {
  const SchemaCatalog catalog = catalog_for(schema_label);
  const NodeRecord node = sample_node();
  const std::optional<DenseVectorConfig> dense;
  for (auto _ : state) {
    auto v = validate_node_against_schema(catalog, node, dense);
    benchmark::DoNotOptimize(v);
  }
  // One node per iteration, so the item rate reads as nodes checked per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateNodeTenPropertySchema(benchmark::State& state) { run(state, kItem); }
// The node carries kItem alone, so a schema on kOther never applies to it.
void BM_ValidateNodeNoApplicableSchema(benchmark::State& state) { run(state, kOther); }

BENCHMARK(BM_ValidateNodeTenPropertySchema);
BENCHMARK(BM_ValidateNodeNoApplicableSchema);

}  // namespace
}  // namespace velstrand
