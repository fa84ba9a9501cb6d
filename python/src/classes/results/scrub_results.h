// The eight result classes of the integrity audit: ScrubReport (from
// Velstrand.scrub) and DatabaseScrubReport (from scrub_path) with their
// nested results and findings. Each report is filled once from the engine's
// report, enumerations turned into their texts; nested lists are stored as
// plain records and become new objects on every read.
#pragma once

#include "errors.h"
#include "py_ref.h"
#include "scrub/scrub_report.h"

namespace velstrand::py {

PyResult<PyRef> make_scrub_report(const ScrubReport& report);
PyResult<PyRef> make_database_scrub_report(const DatabaseScrubReport& report);

}  // namespace velstrand::py
