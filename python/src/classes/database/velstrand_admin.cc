// Velstrand.sync, flush, ingest_mode, end_ingest, compact,
// compact_with_progress, stats, prune and the prune-policy methods.
//
// The binding checks only the Python types of the prune criteria; whether
// they make a valid policy (a limit given, a positive age, a weight bound
// that is not negative) is the engine's to refuse, for prune and for
// set_prune_policy alike.
#include <mutex>

#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/admin_results.h"
#include "convert/result_writers.h"
#include "engine/api/manifest_types.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/engine_stats.h"
#include "engine/write/write_path.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// The three optional criteria, from the parameter at `first` on (in the
// order max_age_ms, max_weight, label); None means not set.
PyResult<PrunePolicy> arg_prune_criteria(const BoundArgs& a, size_t first) {
  // The criteria sit side by side, so one offset serves both callers: prune passes 0, while
  // set_prune_policy passes 1 because the name comes first, which puts max_age_ms at 1, max_weight
  // at 2 and label at 3.
  PrunePolicy criteria;
  criteria.max_age_ms = PY_TRY(arg_opt_i64(a, first));
  if (a.given(first + 1) != nullptr) {
    // Any number; beyond the 32-bit range it becomes an infinite bound.
    criteria.max_weight = PY_TRY(named_arg(a.name(first + 1), [&] { return f32_value(a.get(first + 1)); }));
  }
  if (a.given(first + 2) != nullptr) criteria.label = PY_TRY(arg_str(a, first + 2));
  return criteria;
}

// PY_TRY leaves early with the engine's error, so Python gets None only when the sync succeeded.
PyResult<PyRef> sync_body(PyObject* self) {
  PY_TRY(call_engine(self, [](DatabaseEngine& e) { return sync_database(e); }));
  return py_none();
}

// Python gets None when the flush succeeds but yields no segment, so None is not a sign of
// failure.
PyResult<PyRef> flush_body(PyObject* self) {
  std::optional<SegmentInfo> info =
      PY_TRY(call_engine(self, [](DatabaseEngine& e) { return flush_database(e); }));
  if (!info) return py_none();
  return make_segment_info(SegmentInfoData{info->id, info->node_count, info->edge_count});
}

PyResult<PyRef> ingest_mode_body(PyObject* self) {
  PY_TRY(call_engine(self, [](DatabaseEngine& e) { return ingest_mode(e); }));
  return py_none();
}

// Shared by compact, end_ingest and compact_with_progress, so that all three report alike, with
// None when the engine gives no statistics. The values are matched by position, so their order
// must follow the fields of CompactionStatsData.
PyResult<PyRef> compaction_stats_object(const std::optional<CompactionStats>& s) {
  if (!s) return py_none();
  return make_compaction_stats(CompactionStatsData{
      s->segments_merged, s->nodes_kept, s->nodes_removed, s->edges_kept, s->edges_removed,
      s->duration_ms, s->output_segment_id, s->nodes_auto_pruned, s->edges_auto_pruned});
}

PyResult<PyRef> compact_body(PyObject* self) {
  std::optional<CompactionStats> s =
      PY_TRY(call_engine(self, [](DatabaseEngine& e) { return compact_database(e); }));
  return compaction_stats_object(s);
}

PyResult<PyRef> end_ingest_body(PyObject* self) {
  std::optional<CompactionStats> s =
      PY_TRY(call_engine(self, [](DatabaseEngine& e) { return end_ingest(e); }));
  return compaction_stats_object(s);
}

// The exception a progress callback raised, kept for compact_with_progress
// to raise once the compaction has returned. Shared by one call and its
// callback; touched only with the interpreter lock held.
struct CallbackErrorSlot {
  std::mutex mu;
  // An empty type means that no exception was kept; compact_with_progress_body tests only this
  // one.
  PyRef type, value, traceback;
};

// Moves the pending exception (SystemError when none is set) into the slot,
// replacing one kept before.
void keep_pending_exception(CallbackErrorSlot& slot) {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "compaction progress callback failed without an exception");
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Takes ownership of all three references and clears the thread's error state, so no exception
  // is left pending when the callback gives the interpreter lock back.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Taken only now because normalizing can run Python code, which should not happen with the mutex
  // held.
  std::lock_guard lock(slot.mu);
  slot.type = PyRef::steal(type);
  slot.value = PyRef::steal(value);
  slot.traceback = PyRef::steal(tb);
}

// One report, with the interpreter lock held: false stops the compaction.
// Only a boolean False stops it; any other answer goes on.
bool report_progress(PyObject* callable, CallbackErrorSlot& slot, const CompactionProgress& p) {
  PyResult<PyRef> progress = make_compaction_progress(CompactionProgressData{
      std::string(compaction_phase_name(p.phase)), p.segments_processed, p.total_segments,
      p.records_processed, p.total_records});
  if (!progress) {
    // An error that was only recorded has to be raised as a Python exception first, since
    // keep_pending_exception picks up only what is pending.
    if (!progress.error().is_pending()) progress.error().raise();
    keep_pending_exception(slot);
    return false;
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, progress->get()));
  if (!args) {
    keep_pending_exception(slot);
    return false;
  }
  PyRef answer = PyRef::steal(PyObject_Call(callable, args.get(), nullptr));
  if (!answer) {
    keep_pending_exception(slot);
    return false;
  }
  // False is a single object, so comparing pointers is enough. A callback without a return
  // statement answers None and goes on, and so does one that answers 0.
  return !(PyBool_Check(answer.get()) && answer.get() == Py_False);
}

PyResult<PyRef> compact_with_progress_body(PyObject* self, const BoundArgs& a) {
  // This reference keeps the callable alive for the whole call, since the callback below holds
  // only a bare pointer to it.
  PyRef callable = PyRef::borrow(a.get(0));
  auto slot = std::make_shared<CallbackErrorSlot>();
  // Captured bare so that copying or destroying the callback never touches a Python reference
  // count, which would need the interpreter lock.
  PyObject* target = callable.get();
  CompactionProgressCallback sink = [target, slot](const CompactionProgress& p) {
    // Works whether or not the calling thread holds the interpreter lock, but each Ensure needs
    // its Release on the same thread. report_progress returns its failures as false, so the
    // Release below is reached after them too.
    PyGILState_STATE state = PyGILState_Ensure();
    bool go_on = report_progress(target, *slot, p);
    PyGILState_Release(state);
    return go_on;
  };
  // Not wrapped in PY_TRY: an early return on an engine error would skip the slot and lose the
  // exception that made the callback stop the compaction.
  PyResult<std::optional<CompactionStats>> s = call_engine(
      self, [&](DatabaseEngine& e) { return compact_with_progress(e, std::move(sink)); });
  {
    std::lock_guard lock(slot->mu);
    // The callback's exception takes precedence over whatever the engine returned, statistics
    // included. PyErr_Restore takes over the three references, hence release() on each.
    if (slot->type) {
      PyErr_Restore(slot->type.release(), slot->value.release(), slot->traceback.release());
      return fail_pending();
    }
  }
  // A callback that merely answered False leaves the slot empty, so the caller sees the engine's
  // own result for such a stop.
  if (!s) return fail(std::move(s.error()));
  return compaction_stats_object(*s);
}

PyResult<PyRef> stats_body(PyObject* self) {
  EngineStats s = PY_TRY(call_engine(self, [](DatabaseEngine& e) { return read_engine_stats(e); }));
  // The fields are named here, unlike in the other results, but C++ still requires them in the
  // order in which DbStatsData declares them.
  return make_db_stats(DbStatsData{
      .pending_wal_bytes = s.pending_wal_bytes,
      .segment_count = s.segment_count,
      .node_tombstone_count = s.node_tombstone_count,
      .edge_tombstone_count = s.edge_tombstone_count,
      .last_compaction_ms = s.last_compaction_ms,
      .wal_sync_mode = s.group_commit ? "group-commit" : "immediate",
      .active_memtable_bytes = s.active_memtable_bytes,
      .immutable_memtable_bytes = s.immutable_memtable_bytes,
      .immutable_memtable_count = s.immutable_memtable_count,
      .pending_flush_count = s.pending_flush_count,
      .active_wal_generation_id = s.active_wal_generation_id,
      .oldest_retained_wal_generation_id = s.oldest_retained_wal_generation_id,
      .unverified_component_count = s.unverified_component_count,
  });
}

// Both steps can fail, and the arguments come first, so a wrong type is reported before the engine
// is called. The label is moved into the engine call, so c.label must not be used after it.
PyResult<PyRef> prune_body(PyObject* self, const BoundArgs& a) {
  PrunePolicy c = PY_TRY(arg_prune_criteria(a, 0));
  PruneResult r = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return prune(e, c.max_age_ms, c.max_weight, std::move(c.label));
  }));
  return make_prune_result(PruneResultData{r.nodes_pruned, r.edges_pruned});
}

PyResult<PyRef> set_prune_policy_body(PyObject* self, const BoundArgs& a) {
  std::string name = PY_TRY(arg_str(a, 0));
  PrunePolicy policy = PY_TRY(arg_prune_criteria(a, 1));
  PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return set_prune_policy(e, std::move(name), std::move(policy));
  }));
  return py_none();
}

// The engine's answer becomes the Python bool; when it reports that nothing was removed, the
// caller gets False and the binding raises nothing.
PyResult<PyRef> remove_prune_policy_body(PyObject* self, const BoundArgs& a) {
  std::string name = PY_TRY(arg_str(a, 0));
  bool removed = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return remove_prune_policy(e, std::move(name)); }));
  return py_bool(removed);
}

PyResult<PyRef> list_prune_policies_body(PyObject* self) {
  std::vector<NamedPrunePolicy> policies = PY_TRY(
      call_engine(self, [](DatabaseEngine& e) { return list_engine_prune_policies(e); }));
  std::vector<PyRef> items;
  items.reserve(policies.size());
  for (NamedPrunePolicy& p : policies) {
    std::optional<double> max_weight;
    // Widening keeps the 32-bit value exactly, so a bound stored as 0.1 reads back as
    // 0.10000000149011612, while 0.5 comes back unchanged.
    if (p.max_weight) max_weight = static_cast<double>(*p.max_weight);
    // If one object cannot be made, PY_TRY returns its error and the vector drops those already
    // built, so Python never gets a partial list.
    items.push_back(PY_TRY(make_named_prune_policy(
        NamedPrunePolicyData{std::move(p.name), p.max_age_ms, max_weight, std::move(p.label)})));
  }
  return list_from_objects(std::move(items));
}

// Each entry ties a body to its method by name. bind_noargs takes bodies with only self,
// bind_method those that also read BoundArgs, whose fixed positions must agree with the parameter
// order of the method table.
const MethodBinding kAdminMethodBindings[] = {
    bind_noargs<T, method_index(T, "sync"), &sync_body>(),
    bind_noargs<T, method_index(T, "flush"), &flush_body>(),
    bind_noargs<T, method_index(T, "ingest_mode"), &ingest_mode_body>(),
    bind_noargs<T, method_index(T, "end_ingest"), &end_ingest_body>(),
    bind_noargs<T, method_index(T, "compact"), &compact_body>(),
    bind_method<T, method_index(T, "compact_with_progress"), &compact_with_progress_body>(),
    bind_noargs<T, method_index(T, "stats"), &stats_body>(),
    bind_method<T, method_index(T, "prune"), &prune_body>(),
    bind_method<T, method_index(T, "set_prune_policy"), &set_prune_policy_body>(),
    bind_method<T, method_index(T, "remove_prune_policy"), &remove_prune_policy_body>(),
    bind_noargs<T, method_index(T, "list_prune_policies"), &list_prune_policies_body>(),
};

}  // namespace

// The span refers to a static array, so it stays valid after the call.
std::span<const MethodBinding> admin_method_bindings() { return kAdminMethodBindings; }

}  // namespace velstrand::py
