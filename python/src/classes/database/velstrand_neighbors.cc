// Velstrand.neighbors, neighbors_paged, neighbors_batch and top_k_neighbors:
// arguments converted in signature order and checked with the interpreter
// lock held, then one read view for the engine read, then the entries
// turned into NeighborEntry objects.
#include <Python.h>

#include <fmt/format.h>

#include "classes/class_registry.h"
#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/graph_results.h"
#include "classes/results/pages.h"
#include "classes/results/result_object.h"
#include "convert/dict_readers.h"
#include "graph/neighbors.h"

namespace velstrand::py {
namespace {

using velstrand_table::T;
using graph::NeighborEntry;
using graph::NeighborOptions;

// Used for the paged result, whose items are gathered as plain data before a Python object is
// made. The label is moved out, so the entry must not be read for its label afterwards.
NeighborEntryData entry_data(NeighborEntry&& e) {
  return NeighborEntryData{e.node_id, e.edge_id, std::move(e.label), double{e.weight}, e.valid_from,
                           e.valid_to};
}

// Consumes the entries: each label is moved into its object. The list is created at full length
// with empty slots; if making an item fails, the early return drops the partly filled list, which
// CPython can free with slots still empty.
PyResult<PyRef> entry_list(const ResultMaker& maker, std::vector<NeighborEntry>&& entries) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return fail_pending();
  for (size_t i = 0; i < entries.size(); ++i) {
    NeighborEntry& e = entries[i];
    PyRef item = PY_TRY(maker.emplace<NeighborEntryData>(e.node_id, e.edge_id, std::move(e.label),
                                                         double{e.weight}, e.valid_from, e.valid_to));
    // Steals the item; a new list's slot holds nothing to release.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Looks up the result class once for the whole list instead of once for each entry.
PyResult<PyRef> entry_list(std::vector<NeighborEntry>&& entries) {
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NeighborEntry));
  return entry_list(maker, std::move(entries));
}

// The entries of records[begin, end), each given its label's name here.
PyResult<PyRef> record_list(const ResultMaker& maker, std::span<const graph::NeighborRecord> records,
                            const graph::LabelNames& names) {
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!out) return fail_pending();
  // Remembers the last label looked up, so a run of records with one label costs one lookup: label
  // ids 5, 5, 9, 5 need three. The null pointer marks the first round, because a first record with
  // label id 0 would otherwise match the initial last_id and leave name unset.
  LabelId last_id = 0;
  const std::string* name = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    const graph::NeighborRecord& r = records[i];
    if (name == nullptr || r.label_id != last_id) {
      name = &graph::label_name(names, r.label_id);
      last_id = r.label_id;
    }
    // The name is passed without a move, since later records with the same label read the same
    // string.
    PyRef item = PY_TRY(maker.emplace<NeighborEntryData>(r.node_id, r.edge_id, *name, double{r.weight},
                                                         r.valid_from, r.valid_to));
    // Steals the item; a new list's slot holds nothing to release.
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return out;
}

// The indexes are those of the neighbors row in the method table. The direction is fetched in its
// place as text but parsed after the other arguments, so a failed conversion of a later argument
// is reported before an unknown direction.
PyResult<PyRef> neighbors_body(PyObject* self, const BoundArgs& a) {
  const uint64_t node = PY_TRY(arg_u64(a, 0));
  const std::string direction = PY_TRY(arg_direction_text(a, 1));
  NeighborOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 2));
  // An omitted limit and an explicit 0 both become 0, which short_walk below takes as no limit.
  o.limit = PY_TRY(arg_opt_u64(a, 3)).value_or(0);
  o.at_epoch = PY_TRY(arg_opt_i64(a, 4));
  o.decay_lambda = PY_TRY(arg_opt_finite_f32(a, 5));
  o.direction = PY_TRY(engine_direction(direction));
  auto read = [&](const ReadView& view) { return graph::read_neighbor_records(view, node, o); };
  // Without a limit, a label filter or a validity epoch the walk visits
  // about as many edges as the list returns, and the list's objects are made
  // with the interpreter lock held anyway: the walk keeps the lock too. Any
  // of the three can make it walk far more edges than it returns.
  const bool short_walk = o.limit == 0 && !o.edge_labels && !o.at_epoch;
  // Both branches run the same lambda and yield the same list; the choice only decides how the
  // read is called. The records carry label ids, and the names come along in list.label_names for
  // record_list.
  const graph::NeighborRecordList list =
      short_walk ? PY_TRY(call_short_read(self, read)) : PY_TRY(call_read(self, read));
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NeighborEntry));
  return record_list(maker, list.records, list.label_names);
}

// Here after sits at index 4, between limit and at_epoch, so the epoch and lambda indexes are one
// higher than in neighbors_body.
PyResult<PyRef> neighbors_paged_body(PyObject* self, const BoundArgs& a) {
  const uint64_t node = PY_TRY(arg_u64(a, 0));
  const std::string direction = PY_TRY(arg_direction_text(a, 1));
  NeighborOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 2));
  o.limit = PY_TRY(arg_opt_u64(a, 3)).value_or(0);
  const std::optional<uint64_t> after = PY_TRY(arg_opt_u64(a, 4));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 5));
  o.decay_lambda = PY_TRY(arg_opt_finite_f32(a, 6));
  o.direction = PY_TRY(engine_direction(direction));
  // The lambda uses only C++ values converted beforehand. It must not touch Python objects, since
  // call_read, unlike the short read, does not keep the interpreter lock for the walk.
  graph::NeighborPage page = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::read_neighbors_paged(view, node, o, after); }));
  NeighborPageData data;
  data.items.reserve(page.items.size());
  for (NeighborEntry& e : page.items) data.items.push_back(entry_data(std::move(e)));
  data.next_cursor = page.next_cursor;
  return make_neighbor_page(std::move(data));
}

// This signature has no limit, so at_epoch is index 3 and o.limit keeps its default.
PyResult<PyRef> neighbors_batch_body(PyObject* self, const BoundArgs& a) {
  const std::vector<uint64_t> nodes = PY_TRY(arg_node_ids(a, 0));
  const std::string direction = PY_TRY(arg_direction_text(a, 1));
  NeighborOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 2));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 3));
  o.decay_lambda = PY_TRY(arg_opt_finite_f32(a, 4));
  o.direction = PY_TRY(engine_direction(direction));
  const graph::NeighborBatch batch = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::read_neighbors_batch(view, nodes, o); }));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return fail_pending();
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NeighborEntry));
  const std::span<const graph::NeighborRecord> records(batch.records);
  size_t begin = 0;
  for (size_t i = 0; i < batch.nodes.size(); ++i) {
    PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(batch.nodes[i]));
    if (!key) return fail_pending();
    // The records of all nodes lie in one array, and ends[i] is the exclusive end of node i's
    // slice. Ends of 2, 2, 5 give the slices 0 to 2, an empty one, and 2 to 5, so a node without
    // neighbors still gets an empty list. The ends must not decrease, as the length is an unsigned
    // difference.
    PyRef list = PY_TRY(record_list(maker, records.subspan(begin, batch.ends[i] - begin), batch.label_names));
    begin = batch.ends[i];
    // Unlike PyList_SetItem this takes its own references, so key and list keep theirs and release
    // them at the end of the round.
    if (PyDict_SetItem(dict.get(), key.get(), list.get()) != 0) return fail_pending();
  }
  return dict;
}

// The match is exact and case-sensitive, so "Weight" is refused with the ValueError.
PyResult<graph::NeighborScoring> parse_scoring(const std::string& text) {
  if (text == "weight") return graph::NeighborScoring::Weight;
  if (text == "recency") return graph::NeighborScoring::Recency;
  if (text == "decay") return graph::NeighborScoring::Decay;
  return value_error(
      fmt::format("Invalid scoring mode '{}'. Must be 'weight', 'recency', or 'decay'.", text));
}

PyResult<PyRef> top_k_body(PyObject* self, const BoundArgs& a) {
  const uint64_t node = PY_TRY(arg_u64(a, 0));
  const uint64_t k = PY_TRY(arg_u64(a, 1));
  const std::string direction = PY_TRY(arg_direction_text(a, 2));
  NeighborOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 3));
  // The body supplies "weight" itself when the argument is absent, so the default in the method
  // table and this one must be changed together.
  const std::string scoring_text = a.get(4) == nullptr ? std::string("weight") : PY_TRY(arg_str(a, 4));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 5));
  std::optional<float> lambda;
  // A given lambda is converted whatever the scoring, so a wrong type fails even for "weight". Its
  // range is checked only for decay.
  if (a.given(6) != nullptr) {
    const double d = PY_TRY(named_arg(a.name(6), [&] { return f64_value(a.get(6)); }));
    lambda = round_to_f32(d);
  }
  o.direction = PY_TRY(engine_direction(direction));
  const graph::NeighborScoring scoring = PY_TRY(parse_scoring(scoring_text));
  if (scoring == graph::NeighborScoring::Decay) {
    if (!lambda) return value_error("scoring='decay' requires decay_lambda parameter");
    // The check is on the narrowed value because a finite double can exceed the float range: 1e39
    // is beyond the largest float, about 3.4e38.
    if (!std::isfinite(*lambda) || *lambda < 0.0f) {
      return value_error("decay_lambda must be a finite non-negative number");
    }
    // Set only for decay, so with the other scorings a given lambda does not reach the engine.
    o.decay_lambda = lambda;
  }
  auto entries = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::top_k_neighbors(view, node, k, scoring, o); }));
  return entry_list(std::move(entries));
}

// Rows are found by name, so the order here need not follow the table.
const MethodBinding kNeighborMethodBindings[] = {
    bind_method<T, method_index(T, "neighbors"), &neighbors_body>(),
    bind_method<T, method_index(T, "top_k_neighbors"), &top_k_body>(),
    bind_method<T, method_index(T, "neighbors_batch"), &neighbors_batch_body>(),
    bind_method<T, method_index(T, "neighbors_paged"), &neighbors_paged_body>(),
};

}  // namespace

std::span<const MethodBinding> neighbor_method_bindings() { return kNeighborMethodBindings; }

}  // namespace velstrand::py
