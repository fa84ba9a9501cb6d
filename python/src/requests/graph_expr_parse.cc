// A literal is tried as None, bool, integer, float, bytes, str, then dict;
// a dict holds exactly one of the sixteen discriminants and is read by the
// rule of that discriminant, which names the keys it allows beside it.
// Operands are read in the order their messages depend on (the left operand
// before the operator's name, every argument before the function's name).
#include "requests/graph_expr_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "convert/arg_errors.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "py_ref.h"
#include "requests/graph_parse_support.h"
#include "requests/graph_pipeline_parse.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

using query::GraphExpr;

// The discriminants, in the order they are looked up.
constexpr std::array<const char*, 16> kDiscriminants = {
    "bytes", "list",     "map",       "param", "binding", "property", "node_field", "edge_field",
    "path_field", "fn", "aggregate", "exists", "op",     "case",     "is_null",    "is_not_null"};

// Each value is the index of its text in kDiscriminants, and the switch in parse_dict relies on
// that: kFn is 9 and kDiscriminants[9] is "fn". A new discriminant has to take the same position
// in both, or a dict is read by the wrong rule.
enum Disc : size_t {
  kBytes,
  kList,
  kMap,
  kParam,
  kBinding,
  kProperty,
  kNodeField,
  kEdgeField,
  kPathField,
  kFn,
  kAggregate,
  kExists,
  kOp,
  kCase,
  kIsNull,
  kIsNotNull,
};

// One accepted spelling and the enum member it stands for. The member is held as uint8_t so that
// one lookup serves every table; the caller casts it back to the enum its table was built from.
struct Word {
  std::string_view text;
  uint8_t member;
};

template <size_t N>
std::optional<uint8_t> lookup(const std::array<Word, N>& words, std::string_view text) {
  // The match is exact and case-sensitive, and the first row with the text wins.
  for (const Word& w : words) {
    if (w.text == text) return w.member;
  }
  return std::nullopt;
}

using query::GraphAggregateFunction;
using query::GraphBinaryOp;
using query::GraphEdgeField;
using query::GraphNodeField;
using query::GraphPathField;
using query::FunctionId;

// Several spellings may share a member: "=", "==" and "eq" all give Eq. The array size must equal
// the number of rows, since surplus rows would be filled with an empty text, which lookup would
// then match for an empty operator.
constexpr std::array<Word, 24> kBinaryOps = {{
    {"or", uint8_t(GraphBinaryOp::Or)},        {"and", uint8_t(GraphBinaryOp::And)},
    {"=", uint8_t(GraphBinaryOp::Eq)},         {"==", uint8_t(GraphBinaryOp::Eq)},
    {"eq", uint8_t(GraphBinaryOp::Eq)},        {"!=", uint8_t(GraphBinaryOp::Neq)},
    {"<>", uint8_t(GraphBinaryOp::Neq)},       {"neq", uint8_t(GraphBinaryOp::Neq)},
    {"<", uint8_t(GraphBinaryOp::Lt)},         {"<=", uint8_t(GraphBinaryOp::Le)},
    {">", uint8_t(GraphBinaryOp::Gt)},         {">=", uint8_t(GraphBinaryOp::Ge)},
    {"in", uint8_t(GraphBinaryOp::In)},        {"+", uint8_t(GraphBinaryOp::Add)},
    {"add", uint8_t(GraphBinaryOp::Add)},      {"-", uint8_t(GraphBinaryOp::Sub)},
    {"sub", uint8_t(GraphBinaryOp::Sub)},      {"*", uint8_t(GraphBinaryOp::Mul)},
    {"mul", uint8_t(GraphBinaryOp::Mul)},      {"/", uint8_t(GraphBinaryOp::Div)},
    {"div", uint8_t(GraphBinaryOp::Div)},      {"starts_with", uint8_t(GraphBinaryOp::StartsWith)},
    {"ends_with", uint8_t(GraphBinaryOp::EndsWith)}, {"contains", uint8_t(GraphBinaryOp::Contains)},
}};

constexpr std::array<Word, 6> kAggregates = {{
    {"count", uint8_t(GraphAggregateFunction::Count)},
    {"sum", uint8_t(GraphAggregateFunction::Sum)},
    {"avg", uint8_t(GraphAggregateFunction::Avg)},
    {"min", uint8_t(GraphAggregateFunction::Min)},
    {"max", uint8_t(GraphAggregateFunction::Max)},
    {"collect", uint8_t(GraphAggregateFunction::Collect)},
}};

constexpr std::array<Word, 6> kNodeFields = {{
    {"id", uint8_t(GraphNodeField::Id)},
    {"labels", uint8_t(GraphNodeField::Labels)},
    {"key", uint8_t(GraphNodeField::Key)},
    {"weight", uint8_t(GraphNodeField::Weight)},
    {"created_at", uint8_t(GraphNodeField::CreatedAt)},
    {"updated_at", uint8_t(GraphNodeField::UpdatedAt)},
}};

// "from_id", "to_id" and "type" are second spellings of From, To and Label, so an expression built
// from either spelling is the same.
constexpr std::array<Word, 12> kEdgeFields = {{
    {"id", uint8_t(GraphEdgeField::Id)},
    {"from", uint8_t(GraphEdgeField::From)},
    {"from_id", uint8_t(GraphEdgeField::From)},
    {"to", uint8_t(GraphEdgeField::To)},
    {"to_id", uint8_t(GraphEdgeField::To)},
    {"label", uint8_t(GraphEdgeField::Label)},
    {"type", uint8_t(GraphEdgeField::Label)},
    {"weight", uint8_t(GraphEdgeField::Weight)},
    {"created_at", uint8_t(GraphEdgeField::CreatedAt)},
    {"updated_at", uint8_t(GraphEdgeField::UpdatedAt)},
    {"valid_from", uint8_t(GraphEdgeField::ValidFrom)},
    {"valid_to", uint8_t(GraphEdgeField::ValidTo)},
}};

constexpr std::array<Word, 3> kPathFields = {{
    {"node_ids", uint8_t(GraphPathField::NodeIds)},
    {"edge_ids", uint8_t(GraphPathField::EdgeIds)},
    {"length", uint8_t(GraphPathField::Length)},
}};

// The error quotes the operator as the caller wrote it, after the context path.
PyResult<GraphBinaryOp> parse_binary_op(std::string_view text, std::string_view context) {
  if (auto m = lookup(kBinaryOps, text)) return GraphBinaryOp(*m);
  return value_error(fmt::format("{} binary op is unsupported: '{}'", context, text));
}

// The "alias" and "field" of a node_field, edge_field or path_field value,
// the field text mapped by `words`.
template <size_t N>
PyResult<std::pair<std::string, uint8_t>> parse_field_ref(PyObject* inner, std::string_view context,
                                                          std::string_view kind,
                                                          const std::array<Word, N>& words) {
  if (!PyDict_Check(inner)) return fail(wrong_type(inner, "dict"));
  // Unknown keys are refused before the required ones are read, so {"alias": "n", "feild": "id"}
  // is reported for its stray key and not for the missing "field".
  PY_TRY(reject_unknown_fields(inner, context, {"alias", "field"}));
  std::string alias = PY_TRY(dict_req_str(inner, "alias"));
  std::string field = PY_TRY(dict_req_str(inner, "field"));
  auto member = lookup(words, field);
  if (!member) return value_error(fmt::format("{} {} field is unsupported: '{}'", context, kind, field));
  // The caller must cast the number to the enum of the table it passed in; nothing in the returned
  // pair records which table that was.
  return std::pair<std::string, uint8_t>(std::move(alias), *member);
}

PyResult<GraphExpr> parse_dict(PyObject* dict, std::string_view context, size_t level);

// A child expression one level below `level`.
PyResult<GraphExpr> child(PyObject* value, std::string context, size_t level) {
  // Every nested expression goes through here or an equal step, so the level grows by one per
  // nesting and parse_graph_expr can refuse at the limit before recursing further.
  return parse_graph_expr(value, context, level + 1);
}

// Takes arguments that are already parsed, so an error inside an argument is reported ahead of an
// unknown function name.
PyResult<GraphExpr> parse_fn(std::string name, std::vector<GraphExpr> args, std::string_view context) {
  const query::FunctionInfo* f = query::find_request_function(name);
  if (f == nullptr) return value_error(fmt::format("{} function is unsupported: '{}'", context, name));
  // A row function takes its arguments as they come; their number is not checked at this point.
  if (query::is_graph_row_function(f->id)) {
    return GraphExpr::function(f->id, std::move(args));
  }
  // node_ids and edge_ids read a path field of their binding.
  if (args.size() != 1) {
    return value_error(fmt::format("{} {}() requires exactly one binding argument", context, name));
  }
  // The argument must have been written as {"binding": "p"}. A plain "p" is a string literal and
  // is refused here, because a path field needs the alias and not a value.
  const auto* b = args[0].as<GraphExpr::Binding>();
  if (b == nullptr) {
    return value_error(fmt::format("{} {}() currently requires a binding argument", context, name));
  }
  // {"fn": "node_ids", "args": [{"binding": "p"}]} thus gives the same expression as
  // {"path_field": {"alias": "p", "field": "node_ids"}}. Whatever is not NodeIds becomes EdgeIds,
  // so another function that is not a row function would need its own branch before this line.
  return GraphExpr::path_field(b->alias,
                               f->id == query::FunctionId::NodeIds ? GraphPathField::NodeIds : GraphPathField::EdgeIds);
}

// Expects the caller to have checked that the value is a dict. The function name is resolved
// before the argument is parsed, the reverse of the order used for "fn".
PyResult<GraphExpr> parse_aggregate(PyObject* value, std::string_view context, size_t level) {
  std::string name = PY_TRY(dict_req_str(value, "function"));
  auto m = lookup(kAggregates, name);
  if (!m) return value_error(fmt::format("{} aggregate function is unsupported: '{}'", context, name));
  bool distinct = PY_TRY(dict_opt_bool(value, "distinct")).value_or(false);
  std::optional<GraphExpr> arg;
  // A missing "arg" and a None one both leave the argument empty, which is passed on as an
  // aggregate without argument; whether the function allows that is not decided here.
  PyRef a = PY_TRY(dict_opt_object(value, "arg"));
  if (a) arg = PY_TRY(child(a.get(), sub_path(context, "aggregate arg"), level));
  return GraphExpr::aggregate(GraphAggregateFunction(*m), distinct, std::move(arg));
}

// Expects a dict. The branches are parsed before the operand and the else value, so with several
// bad parts the first bad branch is the one reported.
PyResult<GraphExpr> parse_case(PyObject* value, std::string_view context, size_t level) {
  PyRef branches = PY_TRY(dict_opt_object(value, "branches"));
  if (!branches) return value_error(fmt::format("{} case requires branches", context));
  // The snapshot holds its own reference to each branch. Converting a value can run Python code,
  // such as an __index__ method, which could otherwise shrink the list during the loop.
  auto items = PY_TRY(list_snapshot(branches.get()));
  std::vector<query::GraphCaseBranch> out;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* b = items[i].get();
    if (!PyDict_Check(b)) return fail(wrong_type(b, "dict"));
    // For context "q" and the second branch this gives "q case branches[1]", to which " when" or "
    // then" is added for the child.
    std::string path = fmt::format("{} case branches[{}]", context, i);
    // Both keys are checked for presence before either is parsed, and None counts as missing, so a
    // branch without "then" is refused even if its "when" is itself invalid.
    PyRef when = PY_TRY(dict_opt_object(b, "when"));
    if (!when) return fail(err_case_requires_when(path));
    PyRef then = PY_TRY(dict_opt_object(b, "then"));
    if (!then) return fail(err_case_requires_then(path));
    GraphExpr w = PY_TRY(child(when.get(), fmt::format("{} when", path), level));
    GraphExpr t = PY_TRY(child(then.get(), fmt::format("{} then", path), level));
    out.push_back(query::GraphCaseBranch{std::move(w), std::move(t)});
  }
  std::optional<GraphExpr> operand;
  std::optional<GraphExpr> else_expr;
  // Operand and else are both optional. Without an operand the empty value tells case_of that the
  // branches stand on their own.
  PyRef op = PY_TRY(dict_opt_object(value, "operand"));
  if (op) operand = PY_TRY(child(op.get(), fmt::format("{} case operand", context), level));
  PyRef el = PY_TRY(dict_opt_object(value, "else"));
  if (el) else_expr = PY_TRY(child(el.get(), fmt::format("{} case else", context), level));
  return GraphExpr::case_of(std::move(operand), std::move(out), std::move(else_expr));
}

// Chooses between unary and binary form. "neg" and "not" are always unary, while "-" is unary only
// beside "expr": {"op": "-", "expr": 5} negates, {"op": "-", "left": 5, "right": 2} subtracts.
// Each form allows its own keys, which is why parse_dict leaves the key check to this function.
PyResult<GraphExpr> parse_op(PyObject* dict, PyObject* op_value, std::string_view context, size_t level) {
  std::string op = PY_TRY(str_value(op_value));
  const bool has_expr = PY_TRY(dict_has_key(dict, "expr"));
  if ((op == "-" && has_expr) || op == "neg" || op == "not") {
    PY_TRY(reject_unknown_fields(dict, context, {"op", "expr"}));
    const bool neg = op != "not";
    // Only "neg" and "not" can get this far without "expr"; a "-" without it has gone on to the
    // binary form.
    if (!has_expr) return fail(neg ? err_neg_requires_expr(context) : err_not_requires_expr(context));
    PyRef e = PY_TRY(dict_get_item(dict, "expr"));
    GraphExpr operand = PY_TRY(child(e.get(), sub_path(context, "expr"), level));
    return GraphExpr::unary(neg ? query::GraphUnaryOp::Neg : query::GraphUnaryOp::Not, std::move(operand));
  }
  PY_TRY(reject_unknown_fields(dict, context, {"op", "left", "right"}));
  // dict_get_item keeps a present None, unlike dict_opt_object, so {"op": "=", "left": None,
  // "right": 1} compares with a null literal and is not refused for a missing operand.
  PyRef left = PY_TRY(dict_get_item(dict, "left"));
  if (!left) return fail(err_binary_op_requires_left(context));
  PyRef right = PY_TRY(dict_get_item(dict, "right"));
  if (!right) return fail(err_binary_op_requires_right(context));
  GraphExpr l = PY_TRY(child(left.get(), sub_path(context, "left"), level));
  // Placed between the operands on purpose: a bad left operand is reported before an unknown
  // operator, and an unknown operator before a bad right operand.
  GraphBinaryOp member = PY_TRY(parse_binary_op(op, context));
  GraphExpr r = PY_TRY(child(right.get(), sub_path(context, "right"), level));
  return GraphExpr::binary(std::move(l), member, std::move(r));
}

// With no discriminant present, found stays one past the last index, so it may index
// kDiscriminants only once count is known to be 1.
struct DiscriminantCount {
  size_t found = kDiscriminants.size();  // the last one present, in lookup order
  size_t count = 0;
};

// The discriminants present, found from the dict's own keys when all are
// exact str (as literal requests have): a lookup of such a dict finds a
// key by its text alone, so the result is that of the lookups. Otherwise
// none, and the caller looks each discriminant up, as a key's own __eq__
// may then take part.
std::optional<DiscriminantCount> scan_discriminants(PyObject* dict) {
  DiscriminantCount out;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its references and needs the dict unchanged during the walk; the loop only
  // compares texts and converts nothing, so no value's own methods run.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view name;
    // A single key of another type gives up the whole scan, whatever was counted so far, since a
    // partial count could hide a second discriminant.
    if (!PyUnicode_CheckExact(key) || !utf8_of(key, name)) return std::nullopt;
    for (size_t i = 0; i < kDiscriminants.size(); ++i) {
      if (name == kDiscriminants[i]) {
        // The dict's own order is arbitrary here, so the highest index is kept; this equals what
        // the lookup loop in parse_dict ends with, as it goes through the indexes upwards.
        out.found = out.count == 0 ? i : std::max(out.found, i);
        ++out.count;
        break;
      }
    }
  }
  return out;
}

// First settles which single discriminant the dict holds, then hands its value to that rule. The
// rules differ in when they check for stray keys, and this order decides which message a dict with
// several mistakes gets.
PyResult<GraphExpr> parse_dict(PyObject* dict, std::string_view context, size_t level) {
  // Tested apart from the count so that {} gets its own message instead of the one for an unknown
  // discriminant.
  if (PyDict_Size(dict) == 0) return value_error(fmt::format("{} expression object must not be empty", context));
  size_t found = kDiscriminants.size();
  size_t count = 0;
  if (auto scanned = scan_discriminants(dict)) {
    found = scanned->found;
    count = scanned->count;
  } else {
    for (size_t i = 0; i < kDiscriminants.size(); ++i) {
      if (PY_TRY(dict_has_key(dict, kDiscriminants[i]))) {
        found = i;
        ++count;
      }
    }
  }
  // Both none and several end here: {"name": "x"} counts 0 and {"param": "a", "binding": "b"}
  // counts 2. Past this test found is a valid index.
  if (count != 1) {
    return value_error(fmt::format("{} expression object must contain exactly one known discriminant", context));
  }
  const char* disc = kDiscriminants[found];
  PyRef value = PY_TRY(dict_get_item(dict, disc));
  PyObject* v = value.get();
  // Refuses every key but the discriminant. It is a function and not a check made once, because
  // "fn" and "op" allow further keys and "bytes" is checked only after its content.
  auto only = [&]() { return reject_unknown_fields(dict, context, {disc}); };
  switch (found) {
    case kBytes: {
      // The optional is empty only for a missing key, and the count above has already found
      // "bytes" in the dict.
      auto bytes = PY_TRY(parse_bytes_literal(dict, context));
      PY_TRY(only());
      return GraphExpr::bytes(std::move(*bytes));
    }
    case kList: {
      PY_TRY(only());
      auto items = PY_TRY(list_snapshot(v));
      std::vector<GraphExpr> out;
      for (size_t i = 0; i < items.size(); ++i) {
        // The index goes into the path, so a bad third item under context "q" is reported at "q
        // list[2]".
        out.push_back(PY_TRY(child(items[i].get(), fmt::format("{} list[{}]", context, i), level)));
      }
      return GraphExpr::list(std::move(out));
    }
    case kMap: {
      PY_TRY(only());
      // Must come before the snapshot: PyDict_Items answers a non-dict with a SystemError, not
      // with a message about the wrong type.
      PY_TRY(require_dict(v));
      auto entries = PY_TRY(dict_snapshot(v));
      std::map<std::string, GraphExpr, std::less<>> out;
      for (auto& [k, item] : entries) {
        std::string key = PY_TRY(str_value(k.get()));
        GraphExpr e = PY_TRY(child(item.get(), fmt::format("{} map.{}", context, key), level));
        // If two keys read as the same text, the later one in the dict's order wins.
        out.insert_or_assign(std::move(key), std::move(e));
      }
      return GraphExpr::map(std::move(out));
    }
    case kParam:
    case kBinding: {
      PY_TRY(only());
      // Only the type of the name is checked; whether such a parameter or binding exists is not
      // looked up here.
      std::string text = PY_TRY(str_value(v));
      return found == kParam ? GraphExpr::param(std::move(text)) : GraphExpr::binding(std::move(text));
    }
    case kProperty: {
      PY_TRY(only());
      PY_TRY(require_dict(v));
      PY_TRY(reject_unknown_fields(v, context, {"alias", "key"}));
      std::string alias = PY_TRY(dict_req_str(v, "alias"));
      std::string key = PY_TRY(dict_req_str(v, "key"));
      return GraphExpr::property(std::move(alias), std::move(key));
    }
    case kNodeField: {
      PY_TRY(only());
      auto [alias, m] = PY_TRY(parse_field_ref(v, context, "node_field", kNodeFields));
      return GraphExpr::node_field(std::move(alias), GraphNodeField(m));
    }
    case kEdgeField: {
      PY_TRY(only());
      auto [alias, m] = PY_TRY(parse_field_ref(v, context, "edge_field", kEdgeFields));
      return GraphExpr::edge_field(std::move(alias), GraphEdgeField(m));
    }
    case kPathField: {
      PY_TRY(only());
      auto [alias, m] = PY_TRY(parse_field_ref(v, context, "path_field", kPathFields));
      return GraphExpr::path_field(std::move(alias), GraphPathField(m));
    }
    case kFn: {
      std::string name = PY_TRY(str_value(v));
      PyRef args = PY_TRY(dict_get_item(dict, "args"));
      // "args" has to be present even for a function without arguments, as an empty list. A None
      // passes this test and is then refused by list_snapshot as a non-list.
      if (!args) return fail(err_fn_requires_args(context));
      PY_TRY(reject_unknown_fields(dict, context, {"fn", "args"}));
      auto items = PY_TRY(list_snapshot(args.get()));
      std::vector<GraphExpr> parsed;
      for (size_t i = 0; i < items.size(); ++i) {
        parsed.push_back(PY_TRY(child(items[i].get(), fmt::format("{} args[{}]", context, i), level)));
      }
      return parse_fn(std::move(name), std::move(parsed), context);
    }
    case kAggregate:
      PY_TRY(only());
      PY_TRY(require_dict(v));
      return parse_aggregate(v, context, level);
    case kExists: {
      PY_TRY(only());
      PY_TRY(require_dict(v));
      // Passes the level of the EXISTS itself, not one more; the expressions of its body are
      // counted from there, so an EXISTS cannot restart the nesting count.
      query::GraphSubqueryStage s = PY_TRY(parse_call_stage(v, fmt::format("{} exists", context), level));
      return GraphExpr::exists(std::move(s));
    }
    case kOp:
      return parse_op(dict, v, context, level);
    case kCase:
      PY_TRY(only());
      PY_TRY(require_dict(v));
      return parse_case(v, context, level);
    case kIsNull:
    case kIsNotNull: {
      PY_TRY(only());
      // A None value is a valid operand here: {"is_null": None} tests the null literal. The
      // discriminant's own text is used in the path, so one rule serves both keys.
      GraphExpr e = PY_TRY(child(v, fmt::format("{} {}", context, disc), level));
      return found == kIsNull ? GraphExpr::is_null(std::move(e)) : GraphExpr::is_not_null(std::move(e));
    }
    default:
      break;
  }
  // Reached only when a discriminant is in the table but has no case above, which is a mistake in
  // this code and not in the request; hence SystemError and not ValueError.
  return fail(PyFail::make(ExcKind::SystemError, "graph expression discriminant without a rule"));
}

// Declared ahead because lists and maps convert their items through it and it calls them in turn.
PyResult<PropValue> param_from_py(PyObject* v, std::string_view name, size_t level);

// Items keep the name of the parameter they sit in, since a list item has no key of its own for
// messages.
PyResult<PropValue> param_list(const std::vector<PyRef>& items, std::string_view name, size_t level) {
  PropArray out;
  for (const PyRef& item : items) out.push_back(PY_TRY(param_from_py(item.get(), name, level + 1)));
  return PropValue::array(std::move(out));
}

// Each key a str; each value converted under its own key as name.
PyResult<PropValue> param_map(PyObject* dict, size_t level) {
  auto entries = PY_TRY(dict_snapshot(dict));
  PropMap out;
  for (auto& [k, item] : entries) {
    std::string key = PY_TRY(str_value(k.get()));
    // From here on messages name this key, not the outer parameter: a NaN in {"a": {"b": nan}} is
    // reported for 'b'.
    PropValue value = PY_TRY(param_from_py(item.get(), key, level + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return PropValue::map(std::move(out));
}

PyResult<PropValue> param_from_py(PyObject* v, std::string_view name, size_t level) {
  // The level is compared before the call so that the message context is formatted only for a
  // value that will be refused, not for every value converted.
  if (level > query::kMaxRequestNesting) PY_TRY(check_nesting(level, fmt::format("graph row param '{}'", name)));
  if (v == Py_None) return PropValue::null();
  // Has to precede the number test: bool is a subclass of int in Python, so True would otherwise
  // be stored as the integer 1.
  if (PyBool_Check(v)) return PropValue::boolean(v == Py_True);
  LiteralNumber n = PY_TRY(literal_number(v));
  switch (n.kind) {
    // literal_number gives Int only for negative values, so -5 is stored as int64 and 5 as uint64.
    case LiteralNumber::Kind::Int: return PropValue::int64(n.i);
    case LiteralNumber::Kind::UInt: return PropValue::uint64(n.u);
    case LiteralNumber::Kind::Float:
      // Infinities and NaN are refused; an integer beyond 64 bits arrives here as a float, so
      // 2**70 is stored as its nearest double.
      if (!std::isfinite(n.f)) return value_error(fmt::format("graph row param '{}' must be finite", name));
      return PropValue::float64(n.f);
    case LiteralNumber::Kind::None: break;
  }
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // The pointer and size refer to the bytes object's own storage, so the content is copied;
    // asking for the size also lets zero bytes inside the data through.
    if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return fail_pending();
    return PropValue::bytes(std::vector<uint8_t>(data, data + size));
  }
  if (PyUnicode_Check(v)) return PropValue::string(PY_TRY(str_value(v)));
  if (PyList_Check(v) || PyTuple_Check(v)) {
    auto items = PY_TRY(sequence_snapshot(v));
    return param_list(items, name, level);
  }
  if (PyDict_Check(v)) {
    // Any dict with a "bytes" key is taken as the typed form, even {"bytes": None}, which then
    // fails as a non-list. A real map with that key must be written {"map": {"bytes": ...}}.
    if (PY_TRY(dict_has_key(v, "bytes"))) {
      auto bytes = PY_TRY(parse_bytes_literal(v, name));
      return PropValue::bytes(std::move(*bytes));
    }
    // A None under "list" or "map" counts as missing, so {"list": None} falls through and becomes
    // a plain map with one null entry.
    PyRef list = PY_TRY(dict_opt_object(v, "list"));
    if (list) {
      PY_TRY(reject_unknown_fields(v, name, {"list"}));
      auto items = PY_TRY(list_snapshot(list.get()));
      // The wrapper costs no level: the items of {"list": [1]} are converted at the same level as
      // those of [1].
      return param_list(items, name, level);
    }
    PyRef map = PY_TRY(dict_opt_object(v, "map"));
    if (map) {
      PY_TRY(reject_unknown_fields(v, name, {"map"}));
      PY_TRY(require_dict(map.get()));
      return param_map(map.get(), level);
    }
    return param_map(v, level);
  }
  std::string type_name = PY_TRY(type_name_of(v));
  return type_error(fmt::format("Unsupported graph row param value type: {}", type_name));
}

}  // namespace

PyResult<GraphExpr> parse_graph_expr(PyObject* v, std::string_view context, size_t level) {
  // Comes before anything else, so a self-containing dict or list ends with an error at the limit
  // instead of recursing without end.
  PY_TRY(check_nesting(level, context));
  if (v == Py_None) return GraphExpr::null();
  // Tested before the number, as True would otherwise read as 1.
  if (PyBool_Check(v)) return GraphExpr::boolean(v == Py_True);
  LiteralNumber n = PY_TRY(literal_number(v));
  switch (n.kind) {
    case LiteralNumber::Kind::Int: return GraphExpr::int64(n.i);
    case LiteralNumber::Kind::UInt: return GraphExpr::uint64(n.u);
    case LiteralNumber::Kind::Float:
      if (!std::isfinite(n.f)) return value_error(fmt::format("{} must be finite", context));
      return GraphExpr::float64(n.f);
    case LiteralNumber::Kind::None: break;
  }
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return fail_pending();
    return GraphExpr::bytes(std::vector<uint8_t>(data, data + size));
  }
  if (PyUnicode_Check(v)) return GraphExpr::string(PY_TRY(str_value(v)));
  if (PyDict_Check(v)) return parse_dict(v, context, level);
  // A plain Python list or tuple ends here too; as an expression a list has to be written {"list":
  // [...]}.
  return fail(err_not_graph_expression(context));
}

PyResult<std::optional<std::vector<uint8_t>>> parse_bytes_literal(PyObject* dict, std::string_view context) {
  using Out = std::optional<std::vector<uint8_t>>;
  PyRef value = PY_TRY(dict_get_item(dict, "bytes"));
  if (!value) return Out();
  auto items = PY_TRY(list_snapshot(value.get()));
  std::vector<uint8_t> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    // i64_value is not left to decide about bool: [True] is refused by name and index rather than
    // read as the byte 1.
    PY_TRY(reject_bool_as_integer(item, fmt::format("{} bytes[{}]", context, i)));
    int64_t b = PY_TRY(i64_value(item));
    // 0 and 255 are the last accepted values; without this test 256 would be cut to 0 by the cast
    // below.
    if (b < 0 || b > 255) return fail(integer_range_error());
    out.push_back(static_cast<uint8_t>(b));
  }
  return Out(std::move(out));
}

PyResult<PropValue> graph_row_param_from_py(PyObject* value, std::string_view name) {
  // The value itself counts as level 1, so the items of a top-level list are at level 2.
  return param_from_py(value, name, 1);
}

PyResult<PropMap> parse_graph_row_params(PyObject* request) {
  PropMap out;
  PyRef params = PY_TRY(dict_opt_object(request, "params"));
  if (!params) return out;
  PY_TRY(require_dict(params.get()));
  // Works on held copies of the entries, because converting a value may run Python code that
  // changes the params dict.
  auto entries = PY_TRY(dict_snapshot(params.get()));
  for (auto& [k, item] : entries) {
    std::string key = PY_TRY(str_value(k.get()));
    PropValue value = PY_TRY(graph_row_param_from_py(item.get(), key));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace velstrand::py
