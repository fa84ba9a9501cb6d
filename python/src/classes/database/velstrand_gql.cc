// The GQL methods of Velstrand: execute_gql and explain_gql. Both convert
// their arguments, build the options, list the parameters the statement
// references (which parses it, so a malformed statement is reported before a
// closed database), convert just those parameters, and only then take the
// engine and release the interpreter lock for the driver, which is handed
// the tree of that one parse. A text sent before under the same parse
// limits is not parsed again: the driver reads the tree the statement cache
// keeps, with the text, so that a read lowered before from the same text
// and options is not lowered again but takes the call's values.
#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "convert/gql_section_shapes.h"
#include "convert/graph_value_to_py.h"
#include "convert/result_writers.h"
#include "gql/session/gql_driver.h"
#include "query/exec/mutate/mutation_return.h"
#include "gql/syntax/gql_parse.h"
#include "gql/session/gql_statement_cache.h"
#include "requests/gql_params.h"
#include "util/fork_safety.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// Argument positions of the shared declaration (VS_GQL_PARAMS).
constexpr size_t kQuery = 0;
constexpr size_t kParams = 1;
constexpr size_t kFirstOption = 2;

// The statement is the cache's own when the text is kept there (`kept`),
// else the call's, parsed for it.
struct GqlCall {
  std::string query;
  gql::GqlOptions options;
  std::shared_ptr<const gql::GqlParsedStatement> kept;
  gql::GqlStatement statement;
  gql::GqlParamMap params;
};

PyResult<GqlCall> prepare_gql_call(const BoundArgs& a) {
  GqlCall call;
  call.query = PY_TRY(arg_str(a, kQuery));
  PyObject* params = PY_TRY(arg_opt_dict(a, kParams));
  call.options = PY_TRY(parse_gql_options(a, kFirstOption));
  const gql::GqlParseLimits limits = gql::gql_parse_limits(call.options);
  call.kept = gql::find_parsed_gql(call.query, limits);
  if (call.kept) {
    call.params = PY_TRY(collect_referenced_gql_params(params, call.kept->params, call.options));
    return call;
  }
  auto parsed = gql::parse_gql_cached(call.query, limits);
  if (!parsed) return fail(raise_engine_error(parsed.error()));
  call.statement = std::move(parsed->statement);
  call.params = PY_TRY(collect_referenced_gql_params(params, parsed->params, call.options));
  return call;
}

PyResult<PyRef> optional_section(const std::optional<PropMap>& m, const GqlSectionShape& shape) {
  if (!m) return py_none();
  return gql_section_to_py(*m, shape);
}

PyResult<PyRef> string_list(const std::vector<std::string>& items) { return to_py(items); }

// The str objects of one kept plan, in the order the plan's writers below
// ask for them, hung off the plan itself (GqlStatementPlan::host_data). An
// explain of a text sent again gets the plan the statement cache kept (the
// same object while the view stays published and the values are the ones
// its read was lowered with), whose texts are then handed out again rather
// than decoded again. A record is complete once kept and never changed; a
// conversion that another thread's explain overtakes (the interpreter lock
// can change hands inside one) keeps reading the record it took, and the
// record kept first stays. The engine may drop a plan on any thread,
// without the interpreter lock: a record's objects are then handed to the
// released list, which the next explain, holding the lock, releases.
struct PlanTexts {
  std::vector<PyObject*> texts;  // owned references
  PlanTexts() = default;
  PlanTexts(const PlanTexts&) = delete;
  PlanTexts& operator=(const PlanTexts&) = delete;
  ~PlanTexts();
};

// Guards released_plan_texts; a leaf of the lock order.
ForkSafeMutex g_released_plan_texts_mu;
// Never released at exit, as the interned keys are not.
std::vector<PyObject*>& released_plan_texts() {
  static auto* released = new std::vector<PyObject*>();
  return *released;
}

PlanTexts::~PlanTexts() {
  std::lock_guard lock(g_released_plan_texts_mu);
  std::vector<PyObject*>& released = released_plan_texts();
  released.insert(released.end(), texts.begin(), texts.end());
}

// Under the interpreter lock.
void release_dropped_plan_texts() {
  std::vector<PyObject*> dropped;
  {
    std::lock_guard lock(g_released_plan_texts_mu);
    dropped.swap(released_plan_texts());
  }
  for (PyObject* o : dropped) Py_DECREF(o);
}

// Hands out the texts of one plan: from the record kept with it, else
// made, and kept with the plan for the next explain when `plan` is given.
class PlanTextSource {
 public:
  explicit PlanTextSource(const std::shared_ptr<const gql::GqlStatementPlan>& plan) : plan_(plan) {
    release_dropped_plan_texts();
    if (!plan) return;
    kept_ = std::static_pointer_cast<const PlanTexts>(plan->host_data.load());
    if (!kept_) made_ = std::make_shared<PlanTexts>();
  }
  PyResult<PyRef> text(const std::string& s) {
    if (kept_ && next_ < kept_->texts.size()) return PyRef::borrow(kept_->texts[next_++]);
    PyRef made = PY_TRY(to_py(s));
    if (made_) {
      Py_INCREF(made.get());
      made_->texts.push_back(made.get());
    }
    return made;
  }
  PyResult<PyRef> list(const std::vector<std::string>& items) {
    std::vector<PyRef> objects;
    objects.reserve(items.size());
    for (const std::string& s : items) objects.push_back(PY_TRY(text(s)));
    return list_from_objects(std::move(objects));
  }
  // Once the whole plan was converted: its record is kept with the plan.
  void publish() {
    if (made_) plan_->host_data.keep(std::move(made_));
  }

 private:
  std::shared_ptr<const gql::GqlStatementPlan> plan_;
  std::shared_ptr<const PlanTexts> kept_;
  std::shared_ptr<PlanTexts> made_;
  size_t next_ = 0;
};

// The result dicts, each filled with one set of keys in one order.
DictShape g_stats_shape;
DictShape g_mutation_stats_shape;
DictShape g_result_shape;
DictShape g_read_plan_shape;
DictShape g_plan_shape;

PyResult<PyRef> mutation_stats_to_py(const std::optional<gql::GqlMutationStats>& s) {
  if (!s) return py_none();
  PyRef d = PY_TRY(g_mutation_stats_shape.new_dict());
  for (const gql::GqlMutationStatField& f : gql::kGqlMutationStatFields) PY_TRY(set_key(d.get(), f.key, (*s).*f.value));
  PY_TRY(set_key(d.get(), "elapsed_us", s->elapsed_us));
  PY_TRY(set_key_object(d.get(), "warnings", string_list(s->warnings)));
  PY_TRY(g_mutation_stats_shape.learn(d.get()));
  return d;
}

PyResult<PyRef> stats_to_py(const gql::GqlStats& s) {
  PyRef d = PY_TRY(g_stats_shape.new_dict());
  PY_TRY(set_key(d.get(), "rows_returned", s.rows_returned));
  PY_TRY(set_key(d.get(), "rows_matched", s.rows_matched));
  PY_TRY(set_key(d.get(), "rows_after_filter", s.rows_after_filter));
  PY_TRY(set_key(d.get(), "intermediate_bindings", s.intermediate_bindings));
  PY_TRY(set_key(d.get(), "db_hits", s.db_hits));
  PY_TRY(set_key(d.get(), "elapsed_us", s.elapsed_us));
  PY_TRY(set_key_object(d.get(), "warnings", string_list(s.warnings)));
  PY_TRY(g_stats_shape.learn(d.get()));
  return d;
}

// The cells are moved out of the row. `keys` are the column names as str
// objects (unused for compact rows), made once for all rows.
PyResult<PyRef> row_to_py(const std::vector<PyRef>& keys, std::vector<query::GraphValue>& row, bool compact) {
  if (compact) {
    std::vector<PyRef> cells;
    cells.reserve(row.size());
    for (query::GraphValue& v : row) cells.push_back(PY_TRY(graph_row_value_to_py(std::move(v))));
    return list_from_objects(std::move(cells));
  }
  PyRef d = PY_TRY(new_dict());
  for (size_t i = 0; i < row.size() && i < keys.size(); ++i) {
    PyRef cell = PY_TRY(graph_row_value_to_py(std::move(row[i])));
    if (PyDict_SetItem(d.get(), keys[i].get(), cell.get()) != 0) return fail_pending();
  }
  return d;
}

// One limit of a plan's caps dict: a count, or a switch shown as a bool.
struct CapValue {
  const char* key;
  uint64_t value;
  bool is_switch = false;
};

// A caps dict of one shape. The dict made last is kept, and a copy of it
// handed out while the limits are the same: its values are numbers and
// bools, which nothing can change. Touched only under the interpreter
// lock; the kept dict is never released at exit, as the interned keys are
// not.
class CapsDict {
 public:
  PyResult<PyRef> make(std::span<const CapValue> caps) {
    if (kept_ != nullptr && std::equal(caps.begin(), caps.end(), values_.begin(), values_.end(),
                                       [](const CapValue& c, uint64_t v) { return c.value == v; })) {
      return checked(PyDict_Copy(kept_));
    }
    PyRef d = PY_TRY(shape_.new_dict());
    for (const CapValue& c : caps) {
      if (c.is_switch) {
        PY_TRY(set_key(d.get(), c.key, c.value != 0));
      } else {
        PY_TRY(set_key(d.get(), c.key, c.value));
      }
    }
    PY_TRY(shape_.learn(d.get()));
    PyRef kept = PY_TRY(checked(PyDict_Copy(d.get())));
    Py_XDECREF(kept_);
    kept_ = kept.release();
    values_.clear();
    for (const CapValue& c : caps) values_.push_back(c.value);
    return d;
  }

 private:
  DictShape shape_;
  std::vector<uint64_t> values_;
  PyObject* kept_ = nullptr;
};

CapsDict g_caps_dict;
CapsDict g_read_caps_dict;

// The limits a statement runs under, every one of them.
PyResult<PyRef> caps_to_py(const gql::GqlOptions& o) {
  const CapValue caps[] = {
      {"allow_full_scan", o.allow_full_scan, true},
      {"max_rows", o.max_rows},
      {"max_cursor_bytes", o.max_cursor_bytes},
      {"max_mutation_rows", o.max_mutation_rows},
      {"max_mutation_ops", o.max_mutation_ops},
      {"max_pipeline_rows", o.max_pipeline_rows},
      {"max_groups", o.max_groups},
      {"max_collect_items", o.max_collect_items},
      {"max_union_branches", o.max_union_branches},
      {"max_subquery_invocations", o.max_subquery_invocations},
      {"max_subquery_depth", o.max_subquery_depth},
      {"max_shortest_path_pairs", o.max_shortest_path_pairs},
      {"max_query_bytes", o.max_query_bytes},
      {"max_param_bytes", o.max_param_bytes},
      {"max_ast_depth", o.max_ast_depth},
      {"max_literal_items", o.max_literal_items},
      {"max_intermediate_bindings", o.max_intermediate_bindings},
      {"max_frontier", o.max_frontier},
      {"max_path_hops", o.max_path_hops},
      {"max_paths_per_start", o.max_paths_per_start},
      {"max_order_materialization", o.max_order_materialization},
      {"max_skip", o.max_skip},
  };
  return g_caps_dict.make(caps);
}

// The limits a read plan carries.
PyResult<PyRef> read_caps_to_py(const gql::GqlReadPlan& p, const gql::GqlOptions& o) {
  const CapValue caps[] = {
      {"allow_full_scan", o.allow_full_scan, true},
      {"max_rows", p.max_rows.value_or(o.max_rows)},
      {"max_intermediate_bindings", o.max_intermediate_bindings},
      {"max_skip", o.max_skip},
      {"max_query_bytes", o.max_query_bytes},
      {"max_param_bytes", o.max_param_bytes},
      {"max_ast_depth", o.max_ast_depth},
      {"max_literal_items", o.max_literal_items},
  };
  return g_read_caps_dict.make(caps);
}

PyResult<PyRef> read_plan_to_py(const gql::GqlReadPlan& p, const gql::GqlOptions& o, PlanTextSource& texts) {
  PyRef d = PY_TRY(g_read_plan_shape.new_dict());
  PY_TRY(set_key_object(d.get(), "columns", texts.list(p.columns)));
  PY_TRY(set_key_object(d.get(), "target", texts.text(p.target)));
  PY_TRY(set_key_object(d.get(), "native_plan", p.native_plan ? texts.list(*p.native_plan) : py_none()));
  PY_TRY(set_key_object(d.get(), "pushed_down", texts.list(p.pushed_down)));
  PY_TRY(set_key_object(d.get(), "residual", texts.list(p.residual)));
  PY_TRY(set_key_object(d.get(), "projection", texts.list(p.projection)));
  PY_TRY(set_key_object(d.get(), "row_ops", texts.list(p.row_ops)));
  PY_TRY(set_key_object(d.get(), "caps", read_caps_to_py(p, o)));
  PY_TRY(set_key_object(d.get(), "warnings", texts.list(p.warnings)));
  PY_TRY(g_read_plan_shape.learn(d.get()));
  return d;
}

PyResult<PyRef> read_plan_to_py(const gql::GqlReadPlan& p, const gql::GqlOptions& o) {
  PlanTextSource texts(nullptr);
  return read_plan_to_py(p, o, texts);
}

// The read prefix of a mutation is the plan's read part: the engine gives
// the prefix only the columns that carry its rows into the writes.
PyResult<PyRef> mutation_plan_to_py(const gql::GqlStatementPlan& p, const gql::GqlOptions& o) {
  PyRef d = PY_TRY(gql_section_to_py(p.section, kGqlMutationPlanShape));
  PyObject* prefix = PyDict_GetItemString(d.get(), "read_prefix");
  if (prefix != nullptr && prefix != Py_None && p.read) {
    PY_TRY(set_key_object(prefix, "graph_row_target", read_plan_to_py(*p.read, o)));
  }
  return d;
}

// `texts` hands out the plan's texts: made afresh, or kept from the last
// explain of the same kept plan.
PyResult<PyRef> gql_plan_to_py(const gql::GqlStatementPlan& p, const gql::GqlOptions& o, PlanTextSource& texts) {
  PyRef d = PY_TRY(g_plan_shape.new_dict());
  PY_TRY(set_key(d.get(), "kind", std::string(gql::gql_result_kind_name(p.kind))));
  PY_TRY(set_key_object(d.get(), "columns", texts.list(p.columns)));
  PY_TRY(set_key_object(d.get(), "read", p.read ? read_plan_to_py(*p.read, o, texts) : py_none()));
  PY_TRY(set_key_object(d.get(), "mutation",
                        p.kind == gql::GqlResultKind::Mutation ? mutation_plan_to_py(p, o) : py_none()));
  PY_TRY(set_key_object(d.get(), "schema",
                        p.kind == gql::GqlResultKind::Schema ? gql_section_to_py(p.section, kGqlSchemaPlanShape)
                                                             : py_none()));
  PY_TRY(set_key_object(d.get(), "index",
                        p.kind == gql::GqlResultKind::Index ? gql_section_to_py(p.section, kGqlIndexPlanShape)
                                                            : py_none()));
  PY_TRY(set_key_object(d.get(), "caps", caps_to_py(o)));
  PY_TRY(set_key_object(d.get(), "warnings", texts.list(p.warnings)));
  PY_TRY(set_key_object(d.get(), "notes", texts.list(p.notes)));
  PY_TRY(g_plan_shape.learn(d.get()));
  return d;
}

PyResult<PyRef> gql_plan_to_py(const gql::GqlStatementPlan& p, const gql::GqlOptions& o) {
  PlanTextSource texts(nullptr);
  return gql_plan_to_py(p, o, texts);
}

// A mutation's rows are converted after its commit: a failure says that the
// writes stand.
PyFail committed_conversion_error(const PyFail& f) {
  std::string text = f.message();
  if (f.is_pending()) {
    FetchedException fetched;
    PyRef value = PyRef::steal(fetched.release_value());
    PyRef str = PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
    Py_ssize_t n = 0;
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &n) : nullptr;
    if (utf8 != nullptr) {
      text.assign(utf8, static_cast<size_t>(n));
    } else {
      PyErr_Clear();
      text = "the row could not be converted";
    }
  }
  return raise_engine_error(query::mutation_committed_return_error(text));
}

PyResult<PyRef> gql_result_to_py(gql::GqlResult& r, const gql::GqlOptions& o) {
  PyRef d = PY_TRY(g_result_shape.new_dict());
  PY_TRY(set_key(d.get(), "kind", std::string(gql::gql_result_kind_name(r.kind))));
  PY_TRY(set_key_object(d.get(), "columns", string_list(r.columns)));
  std::vector<PyRef> keys;
  if (!o.compact_rows && !r.rows.empty()) {
    keys.reserve(r.columns.size());
    for (const std::string& c : r.columns) {
      PyResult<PyRef> key = to_py(c);
      if (!key && r.kind == gql::GqlResultKind::Mutation) return fail(committed_conversion_error(key.error()));
      keys.push_back(PY_TRY(std::move(key)));
    }
  }
  std::vector<PyRef> rows;
  rows.reserve(r.rows.size());
  for (auto& row : r.rows) {
    PyResult<PyRef> converted = row_to_py(keys, row, o.compact_rows);
    if (!converted && r.kind == gql::GqlResultKind::Mutation) return fail(committed_conversion_error(converted.error()));
    rows.push_back(PY_TRY(std::move(converted)));
  }
  PY_TRY(set_key_object(d.get(), "rows", list_from_objects(std::move(rows))));
  PY_TRY(set_key(d.get(), "next_cursor", r.next_cursor));
  PY_TRY(set_key_object(d.get(), "stats", stats_to_py(r.stats)));
  PY_TRY(set_key_object(d.get(), "mutation_stats", mutation_stats_to_py(r.mutation_stats)));
  PY_TRY(set_key_object(d.get(), "schema_stats", optional_section(r.schema_stats, kGqlSchemaStatsShape)));
  PY_TRY(set_key_object(d.get(), "index_stats", optional_section(r.index_stats, kGqlIndexStatsShape)));
  PY_TRY(set_key_object(d.get(), "plan", r.plan ? gql_plan_to_py(*r.plan, o) : py_none()));
  PY_TRY(g_result_shape.learn(d.get()));
  return d;
}

PyResult<PyRef> execute_gql_body(PyObject* self, const BoundArgs& a) {
  GqlCall call = PY_TRY(prepare_gql_call(a));
  gql::GqlResult result = PY_TRY(call_engine(self, [&](DatabaseEngine& engine) {
    if (call.kept) return gql::execute_gql_statement(engine, call.query, call.kept->statement, call.params, call.options);
    return gql::execute_gql_statement(engine, std::move(call.statement), call.params, call.options);
  }));
  return gql_result_to_py(result, call.options);
}

PyResult<PyRef> explain_gql_body(PyObject* self, const BoundArgs& a) {
  GqlCall call = PY_TRY(prepare_gql_call(a));
  if (call.kept) {
    std::shared_ptr<const gql::GqlStatementPlan> plan = PY_TRY(call_engine(self, [&](DatabaseEngine& engine) {
      return gql::explain_gql_statement_kept(engine, call.query, call.kept->statement, call.params, call.options);
    }));
    PlanTextSource texts(plan);
    PyRef out = PY_TRY(gql_plan_to_py(*plan, call.options, texts));
    texts.publish();
    return out;
  }
  gql::GqlStatementPlan plan = PY_TRY(call_engine(self, [&](DatabaseEngine& engine) {
    return gql::explain_gql_statement(engine, std::move(call.statement), call.params, call.options);
  }));
  return gql_plan_to_py(plan, call.options);
}

const MethodBinding kGqlMethodBindings[] = {
    bind_method<T, method_index(T, "execute_gql"), &execute_gql_body>(),
    bind_method<T, method_index(T, "explain_gql"), &explain_gql_body>(),
};

}  // namespace

std::span<const MethodBinding> gql_method_bindings() { return kGqlMethodBindings; }

}  // namespace velstrand::py
