// Velstrand.scrub: the audit of the open database's segments.
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/scrub_results.h"
#include "scrub/live_scrub.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// The report comes back from call_engine as native data, built while the interpreter lock was
// released. Python objects are created only in make_scrub_report, once the lock is held again; a
// closed database or an engine error returns before that point.
PyResult<PyRef> scrub_body(PyObject* self) {
  ScrubReport report = PY_TRY(call_engine(self, [](DatabaseEngine& e) { return scrub_open_database(e); }));
  return make_scrub_report(report);
}

const MethodBinding kScrubMethodBindings[] = {
    bind_noargs<T, method_index(T, "scrub"), &scrub_body>(),
};

}  // namespace

std::span<const MethodBinding> scrub_method_bindings() { return kScrubMethodBindings; }

}  // namespace velstrand::py
