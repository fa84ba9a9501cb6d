// Transaction references and operations from Python dicts.
#include "requests/txn_parse.h"

#include <fmt/format.h>

#include <string_view>

#include "convert/arg_errors.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "py_ref.h"
#include "requests/request_conventions.h"
#include "requests/write_inputs.h"

namespace velstrand::py {

namespace {

// Shared by the branches of parse_node_ref, so that each mix of forms, and a dict with none of
// them, gives the same message.
PyFail node_ref_not_one() {
  return PyFail::make(ExcKind::ValueError,
                      "node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}");
}

PyFail edge_ref_not_one() {
  return PyFail::make(
      ExcKind::ValueError,
      "edge ref must be exactly one of {'id'}, {'from', 'to', 'label'}, or {'local'}");
}

// A nested reference (an edge endpoint, a target): `value` must be a dict.
PyResult<TxnNodeRef> nested_node_ref(PyObject* value) {
  PY_TRY(require_dict(value));
  return parse_node_ref(value);
}

// parse_edge_ref looks up keys straight away, so a value taken from inside another dict has its
// type checked first.
PyResult<TxnEdgeRef> nested_edge_ref(PyObject* value) {
  PY_TRY(require_dict(value));
  return parse_edge_ref(value);
}

PyResult<std::optional<std::string>> opt_alias(PyObject* dict) {
  PyRef alias = PY_TRY(dict_get_item(dict, "alias"));
  if (!alias) return std::optional<std::string>();
  return std::optional<std::string>(PY_TRY(str_value(alias.get())));
}

// The value under `key`, or "{op} requires {key}" when it is missing.
PyResult<PyRef> required(PyObject* dict, const char* op, const char* key) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return fail(err_op_requires(op, key));
  return v;
}

// Fields are read in a fixed order and the first failure is the one reported: alias, labels, key,
// then the value fields.
PyResult<TxnOp> parse_upsert_node(PyObject* d) {
  TxnUpsertNode op;
  op.alias = PY_TRY(opt_alias(d));
  op.labels = PY_TRY(parse_str_list_field(d, "upsert_node"));
  PyRef key = PY_TRY(required(d, "upsert_node", "key"));
  op.key = PY_TRY(str_value(key.get()));
  // props, weight and vectors as a node input's; the weight must be a
  // finite 32-bit float, as every write's weight.
  NodeValueFields fields = PY_TRY(read_node_value_fields(d));
  op.props = std::move(fields.props);
  op.weight = fields.weight;
  op.dense_vector = std::move(fields.dense_vector);
  op.sparse_vector = std::move(fields.sparse_vector);
  return op;
}

PyResult<TxnOp> parse_upsert_edge(PyObject* d) {
  TxnUpsertEdge op;
  op.alias = PY_TRY(opt_alias(d));
  PyRef from = PY_TRY(required(d, "upsert_edge", "from"));
  // Each endpoint is a full node reference, so one can be an id while the other is a labels and
  // key pair or the alias of a local node.
  op.from = PY_TRY(nested_node_ref(from.get()));
  PyRef to = PY_TRY(required(d, "upsert_edge", "to"));
  op.to = PY_TRY(nested_node_ref(to.get()));
  PyRef label = PY_TRY(required(d, "upsert_edge", "label"));
  op.label = PY_TRY(str_value(label.get()));
  op.props = PY_TRY(read_input_props(d));
  op.weight = PY_TRY(read_input_weight(d));
  // Both times are optional here, unlike in invalidate_edge, where valid_to is required.
  op.valid_from = PY_TRY(dict_opt_i64(d, "valid_from"));
  op.valid_to = PY_TRY(dict_opt_i64(d, "valid_to"));
  return op;
}

// The "op" text picks the branch, and each branch then asks for its own fields, so a missing field
// is reported under the operation's name.
PyResult<TxnOp> parse_one_op(PyObject* d) {
  PY_TRY(require_dict(d));
  PyRef op_obj = PY_TRY(dict_get_item(d, "op"));
  if (!op_obj) return value_error("transaction operation missing 'op'");
  std::string op = PY_TRY(str_value(op_obj.get()));
  if (op == "upsert_node") return parse_upsert_node(d);
  if (op == "upsert_edge") return parse_upsert_edge(d);
  if (op == "delete_node") {
    PyRef target = PY_TRY(required(d, "delete_node", "target"));
    return TxnOp(TxnDeleteNode{PY_TRY(nested_node_ref(target.get()))});
  }
  if (op == "delete_edge") {
    PyRef target = PY_TRY(required(d, "delete_edge", "target"));
    return TxnOp(TxnDeleteEdge{PY_TRY(nested_edge_ref(target.get()))});
  }
  if (op == "invalidate_edge") {
    PyRef target = PY_TRY(required(d, "invalidate_edge", "target"));
    // The target is parsed before valid_to is looked up, so a bad target is reported ahead of a
    // missing time.
    TxnEdgeRef ref = PY_TRY(nested_edge_ref(target.get()));
    PyRef valid_to = PY_TRY(required(d, "invalidate_edge", "valid_to"));
    int64_t to =
        PY_TRY(named_field("valid_to", [&] { return i64_value(valid_to.get()); }));
    return TxnOp(TxnInvalidateEdge{std::move(ref), to});
  }
  return value_error(fmt::format("invalid transaction op '{}'", op));
}

}  // namespace

// Fetches all four keys first, because the form is decided by which are present together. {'id':
// 1, 'key': 'a'} mixes two forms and gets the general message; {'key': 'a'} is an incomplete pair
// and is told that labels are missing.
PyResult<TxnNodeRef> parse_node_ref(PyObject* dict) {
  PyRef id = PY_TRY(dict_get_item(dict, "id"));
  PyRef labels = PY_TRY(dict_get_item(dict, "labels"));
  PyRef key = PY_TRY(dict_get_item(dict, "key"));
  PyRef local = PY_TRY(dict_get_item(dict, "local"));
  if (labels) {
    if (id || local) return fail(node_ref_not_one());
    std::vector<std::string> names = PY_TRY(extract_labels_arg(labels.get(), "node key ref labels"));
    // A key reference takes exactly one label, although the field is plural: ['A', 'B'] and an
    // empty list are both refused. The check also makes names[0] below valid.
    if (names.size() != 1) return fail(err_node_key_ref_label_count());
    if (!key) return value_error("node key ref requires key");
    std::string key_text = PY_TRY(str_value(key.get()));
    return TxnNodeRef(TxnNodeKey{std::move(names[0]), std::move(key_text)});
  }
  if (id) {
    if (key || local) return fail(node_ref_not_one());
    return TxnNodeRef(NodeId{PY_TRY(named_field("id", [&] { return u64_value(id.get()); }))});
  }
  if (key) {
    if (local) return fail(node_ref_not_one());
    return value_error("node key ref requires labels");
  }
  // By now labels, id and key are known to be absent, so only an alias or an empty reference is
  // left.
  if (local) return TxnNodeRef(txn_alias(PY_TRY(str_value(local.get()))));
  return fail(node_ref_not_one());
}

// Either endpoint alone selects the triple form, so {'from': ...} without `to` gets a specific
// message and not the general one. The id and alias forms accept none of the triple's keys.
PyResult<TxnEdgeRef> parse_edge_ref(PyObject* dict) {
  PyRef id = PY_TRY(dict_get_item(dict, "id"));
  PyRef from = PY_TRY(dict_get_item(dict, "from"));
  PyRef to = PY_TRY(dict_get_item(dict, "to"));
  PyRef label = PY_TRY(dict_get_item(dict, "label"));
  PyRef local = PY_TRY(dict_get_item(dict, "local"));
  if (from || to) {
    if (id || local) return fail(edge_ref_not_one());
    if (!from) return value_error("edge ref requires from");
    if (!to) return value_error("edge ref requires to");
    TxnNodeRef from_ref = PY_TRY(nested_node_ref(from.get()));
    TxnNodeRef to_ref = PY_TRY(nested_node_ref(to.get()));
    // Checked after both endpoints are parsed, so an invalid endpoint is reported before a missing
    // label.
    if (!label) return value_error("edge ref requires label");
    std::string label_text = PY_TRY(str_value(label.get()));
    return TxnEdgeRef(
        TxnEdgeTripleRef{std::move(from_ref), std::move(to_ref), std::move(label_text)});
  }
  if (id) {
    if (label || local) return fail(edge_ref_not_one());
    return TxnEdgeRef(EdgeId{PY_TRY(named_field("id", [&] { return u64_value(id.get()); }))});
  }
  // Without id, from and to, the label decides: an alias must stand alone, and a label by itself
  // is treated as a triple that lacks its endpoints, so {'label': 'L'} is told that from is
  // missing.
  if (!label) {
    if (local) return TxnEdgeRef(txn_alias(PY_TRY(str_value(local.get()))));
    return fail(edge_ref_not_one());
  }
  if (local) return fail(edge_ref_not_one());
  return value_error("edge ref requires from");
}

PyResult<std::vector<TxnOp>> parse_txn_operations(PyObject* list) {
  std::vector<TxnOp> ops;
  // The size is read again on each pass, since parsing an operation can run Python code that
  // changes the list. The position goes to named_item with the parse, and the first failure
  // discards the operations already collected.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return fail_pending();
    ops.push_back(PY_TRY(
        named_item("operations", static_cast<size_t>(i), [&] { return parse_one_op(item.get()); })));
  }
  return ops;
}

}  // namespace velstrand::py
