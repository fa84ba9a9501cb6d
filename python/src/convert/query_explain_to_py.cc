// The explain dictionary of node (and edge) queries.
#include "convert/query_explain_to_py.h"

#include <array>
#include <string>
#include <vector>

#include "convert/result_writers.h"

namespace velstrand::py {
namespace {

using query::QueryPlanNodeKind;

// Describes a query plan as nested Python dicts and lists. query_explain_to_py builds the outer
// dict and converts the plan tree from its root, query_plan_node_to_py recurses through the
// inputs, and compound index nodes add a dict of index details. Any failure returns at once
// through PY_TRY, and the partly built objects are released with their PyRef holders. Enumerator
// values are used directly as positions in the text tables, so each table must keep the order of
// its enum: a kind with value 2 reads "node_label_index".
constexpr std::array<const char*, 32> kKindTexts = {
    "explicit_ids", "key_lookup", "node_label_index", "node_label_any_index",
    "compound_equality_index", "compound_range_index", "property_equality_index",
    "property_range_index", "timestamp_index", "adjacency_expansion", "explicit_edge_ids",
    "edge_label_index", "edge_triple_index", "edge_endpoint_adjacency", "edge_weight_index",
    "edge_updated_at_index", "edge_validity_index", "edge_metadata_scan",
    "edge_property_equality_index", "edge_property_range_index", "intersect", "union",
    "streamed_source", "buffered_id_sort", "verify_node_filter", "verify_edge_filter",
    "verify_edge_predicates", "fallback_node_label_scan", "fallback_full_node_scan",
    "fallback_edge_label_scan", "fallback_full_edge_scan", "empty_result",
};

PyResult<PyRef> label_inputs_to_py(const std::vector<query::ExplainLabelInput>& inputs) {
  std::vector<PyRef> items;
  for (const query::ExplainLabelInput& in : inputs) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key(d.get(), "alias", in.alias));
    PY_TRY(set_key(d.get(), "name", in.name));
    PY_TRY(set_key_object(d.get(), "known", py_bool(in.known)));
    // Stays empty when the input has no mode. The "mode" key is written in either case.
    std::optional<std::string> mode;
    // Any mode other than Any is shown as "all".
    if (in.mode) mode = *in.mode == NodeLabelFilterMode::Any ? "any" : "all";
    PY_TRY(set_key(d.get(), "mode", mode));
    items.push_back(std::move(d));
  }
  // The list keeps the order of `inputs`; an empty vector gives an empty list.
  return list_from_objects(std::move(items));
}

// Indexed by the value of `node_field`, as the next table is by `edge_field`. Adding or reordering
// enumerators means changing the texts with them, or fields would be shown under the wrong name.
constexpr std::array<const char*, 5> kNodeFieldTexts = {"id", "key", "weight", "created_at", "updated_at"};
constexpr std::array<const char*, 8> kEdgeFieldTexts = {"id", "from", "to", "weight", "created_at",
                                                        "updated_at", "valid_from", "valid_to"};

// {"key": k, "source": "property"} or {"field": f, "source": "metadata"}.
PyResult<PyRef> index_field_to_py(const SecondaryIndexFieldManifest& f) {
  PyRef d = PY_TRY(new_dict());
  // `kind` decides which member is read: `key` for a property, `node_field` for node metadata,
  // `edge_field` for the rest. The "source" entry tells the caller whether to look for "key" or
  // "field".
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property:
      PY_TRY(set_key(d.get(), "key", f.key));
      PY_TRY(set_key(d.get(), "source", std::string("property")));
      break;
    case SecondaryIndexFieldKind::NodeMetadata:
      PY_TRY(set_key(d.get(), "field", std::string(kNodeFieldTexts[static_cast<size_t>(f.node_field)])));
      PY_TRY(set_key(d.get(), "source", std::string("metadata")));
      break;
    // Every kind not named above is treated as edge metadata, so a new kind needs a case of its
    // own before this one.
    default:
      PY_TRY(set_key(d.get(), "field", std::string(kEdgeFieldTexts[static_cast<size_t>(f.edge_field)])));
      PY_TRY(set_key(d.get(), "source", std::string("metadata")));
      break;
  }
  return d;
}

PyResult<PyRef> index_use_to_py(const query::CompoundIndexPlanDetails& x) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "index_id", x.index_id));
  PY_TRY(set_key(d.get(), "target_kind", std::string(x.edge ? "edge" : "node")));
  PY_TRY(set_key(d.get(), "label", x.label));
  // Only Range is tested for; any other index kind is shown as "equality".
  PY_TRY(set_key(d.get(), "kind", std::string(x.kind == SecondaryIndexKind::Range ? "range" : "equality")));
  std::vector<PyRef> fields;
  // Fields are listed in the order of the index definition, the order in which a prefix length
  // such as `matched_prefix_len` has meaning.
  for (const SecondaryIndexFieldManifest& f : x.fields) fields.push_back(PY_TRY(index_field_to_py(f)));
  PY_TRY(set_key_object(d.get(), "fields", list_from_objects(std::move(fields))));
  PY_TRY(set_key_object(d.get(), "compound", py_bool(x.compound)));
  PY_TRY(set_key(d.get(), "matched_prefix_len", x.matched_prefix_len));
  if (x.range_field) {
    PY_TRY(set_key_object(d.get(), "range_field", index_field_to_py(*x.range_field)));
  } else {
    // The key is present even without a range field, holding None, so callers can read it without
    // testing for it.
    PY_TRY(set_key_object(d.get(), "range_field", py_none()));
  }
  PY_TRY(set_key(d.get(), "in_expansions", x.in_expansions));
  PY_TRY(set_key(d.get(), "estimated_candidates", x.estimated_candidates));
  PY_TRY(set_key(d.get(), "coverage", x.coverage));
  PY_TRY(set_key(d.get(), "residual_predicates", x.residual_predicates));
  PY_TRY(set_key_object(d.get(), "final_verification", py_bool(x.final_verification)));
  PY_TRY(set_key(d.get(), "fallback_reason", x.fallback_reason));
  return d;
}

}  // namespace

PyResult<PyRef> query_plan_node_to_py(const query::QueryPlanNode& node) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "kind", std::string(kKindTexts[static_cast<size_t>(node.kind)])));
  // Adds the entries that depend on the kind. A plain source such as KeyLookup reaches the default
  // and has "kind" alone.
  switch (node.kind) {
    case QueryPlanNodeKind::Intersect:
    case QueryPlanNodeKind::Union: {
      PY_TRY(set_key(d.get(), "mode", std::string(node.mode == query::PlanSourceMode::Eager ? "eager" : "streamed")));
      std::vector<PyRef> kids;
      // Children keep their plan order. A union of two key lookups gives "inputs" with two dicts,
      // each holding only "kind".
      for (const query::QueryPlanNode& c : node.inputs) kids.push_back(PY_TRY(query_plan_node_to_py(c)));
      PY_TRY(set_key_object(d.get(), "inputs", list_from_objects(std::move(kids))));
      break;
    }
    case QueryPlanNodeKind::StreamedSource:
    case QueryPlanNodeKind::BufferedIdSort:
    case QueryPlanNodeKind::VerifyNodeFilter:
    case QueryPlanNodeKind::VerifyEdgeFilter:
    case QueryPlanNodeKind::VerifyEdgePredicates:
      // These kinds wrap a single plan node, shown under "input" instead of the "inputs" list.
      // at(0) needs that node to be present in `node.inputs`.
      PY_TRY(set_key_object(d.get(), "input", query_plan_node_to_py(node.inputs.at(0))));
      break;
    case QueryPlanNodeKind::CompoundEqualityIndex:
    case QueryPlanNodeKind::CompoundRangeIndex:
      // Unlike "range_field", "details" is left out entirely when the node carries none.
      if (node.details) PY_TRY(set_key_object(d.get(), "details", index_use_to_py(*node.details)));
      break;
    default: break;
  }
  return d;
}

PyResult<PyRef> query_explain_to_py(const query::QueryExplain& e) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "kind", std::string(e.edge ? "edge_query" : "node_query")));
  // The recursion over the plan tree starts here, and a failure at any depth ends the whole
  // conversion.
  PY_TRY(set_key_object(d.get(), "root", query_plan_node_to_py(e.root)));
  PY_TRY(set_key(d.get(), "estimated_candidates", e.estimated_candidates));
  std::vector<std::string> warnings, notes;
  // Warnings and notes are given as their codes, in the order the plan recorded them, with repeats
  // kept.
  for (query::PlanWarning w : e.warnings) warnings.emplace_back(query::plan_warning_code(w));
  for (query::PlanNote n : e.notes) notes.emplace_back(query::plan_note_code(n));
  PY_TRY(set_key(d.get(), "warnings", warnings));
  PY_TRY(set_key(d.get(), "notes", notes));
  // Both label lists are converted whichever kind of query this is, so "public_inputs" has both
  // keys even when one list is empty.
  PyRef node_labels = PY_TRY(label_inputs_to_py(e.node_labels));
  PyRef edge_labels = PY_TRY(label_inputs_to_py(e.edge_labels));
  PyRef inputs = PY_TRY(new_dict());
  // The move hands over the reference, so `node_labels` must not be used after this line. The same
  // goes for `edge_labels` and `inputs` below.
  PY_TRY(set_key_object(inputs.get(), "node_labels", std::move(node_labels)));
  PY_TRY(set_key_object(inputs.get(), "edge_labels", std::move(edge_labels)));
  PY_TRY(set_key_object(d.get(), "public_inputs", std::move(inputs)));
  return d;
}

}  // namespace velstrand::py
