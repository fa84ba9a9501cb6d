// The eight result classes of the integrity audit.
#include "classes/scrub_results.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "classes/text_forms.h"
#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

// Turns the engine's audit reports into Python objects in two stages. The make functions first
// copy a report into the plain structs below, replacing enumerations by their texts, so that
// nothing refers back to the engine's report. Later the getter tables serve those structs: scalars
// and texts directly, nested records as new objects built from copies. Segment results and both
// kinds of finding are shared between several parents, so a change to one of those structs shows
// in more than one place. Struct, getter table, repr and ClassId belong together and are joined by
// the class definitions near the end.
struct ComponentFindingData {
  std::string component_kind;
  std::string finding_type;
  std::string detail;
};

// segment_results fills this by position. The three numbers have one type, so reordering the
// fields without reordering that initialiser would still compile and swap values.
struct SegmentResultData {
  uint64_t segment_id = 0;
  uint64_t components_ok = 0;
  uint64_t bytes_digested = 0;
  std::vector<ComponentFindingData> findings;
};

// Also filled by position, in make_scrub_report; a new field must be added at the same place in
// both.
struct ScrubReportData {
  uint64_t total_components_checked = 0;
  uint64_t total_components_ok = 0;
  uint64_t total_components_failed = 0;
  uint64_t total_bytes_digested = 0;
  uint64_t duration_ms = 0;
  std::vector<SegmentResultData> segments;
};

// Like ComponentFindingData with a severity before the detail. All four fields are strings filled
// by position, so the compiler cannot notice a mixed-up order.
struct DatabaseFindingData {
  std::string component_kind;
  std::string finding_type;
  std::string severity;
  std::string detail;
};

struct ManifestSummaryData {
  std::string source;
  uint64_t segment_count = 0;
  uint64_t pending_flush_count = 0;
  uint64_t active_wal_generation_id = 0;
  uint64_t next_wal_generation_id = 0;
};

// epoch_id and segment_id keep the engine's optionals, so a missing id stays distinct from id 0.
struct WalResultData {
  uint64_t generation_id = 0;
  std::string role;
  std::optional<uint64_t> epoch_id;
  std::optional<uint64_t> segment_id;
  uint64_t file_len = 0;
  uint64_t durable_len = 0;
  uint64_t trailing_bytes = 0;
  uint64_t records_checked = 0;
  uint64_t bytes_checked = 0;
  std::vector<DatabaseFindingData> findings;
};

// semantic_checks_skipped starts as true, but the conversion overwrites it with the engine's
// value.
struct OrphanResultData {
  std::optional<uint64_t> segment_id;
  std::string path;
  uint64_t components_ok = 0;
  uint64_t bytes_digested = 0;
  bool semantic_checks_skipped = true;
  std::vector<ComponentFindingData> findings;
};

// The top-level record, filled field by field by name. An empty manifest means that the engine's
// report had none.
struct DatabaseReportData {
  uint64_t total_components_checked = 0;
  uint64_t total_components_ok = 0;
  uint64_t total_components_failed = 0;
  uint64_t total_bytes_digested = 0;
  uint64_t total_wal_records_checked = 0;
  uint64_t total_wal_bytes_checked = 0;
  uint64_t duration_ms = 0;
  std::optional<ManifestSummaryData> manifest;
  std::vector<DatabaseFindingData> findings;
  std::vector<SegmentResultData> segments;
  std::vector<WalResultData> wal_generations;
  std::vector<OrphanResultData> orphan_segments;
};

// --- conversion from the engine's records ---

std::vector<ComponentFindingData> component_findings(const std::vector<ComponentScrubFinding>& in) {
  std::vector<ComponentFindingData> out;
  out.reserve(in.size());
  for (const auto& f : in) {
    // The finding type becomes text here, once, so the attribute and the repr need no further
    // lookup and show the same word.
    out.push_back({f.component_kind, std::string(component_finding_type_name(f.finding_type)), f.detail});
  }
  return out;
}

// Serves the findings of the whole database as well as those of a single WAL generation.
std::vector<DatabaseFindingData> database_findings(const std::vector<DatabaseScrubFinding>& in) {
  std::vector<DatabaseFindingData> out;
  out.reserve(in.size());
  for (const auto& f : in) {
    out.push_back({f.component_kind, std::string(database_finding_type_name(f.finding_type)),
                   std::string(severity_name(f.severity)), f.detail});
  }
  return out;
}

// Used for both report kinds, which is why their segments have the same Python class. The findings
// of a segment are converted along with it.
std::vector<SegmentResultData> segment_results(const std::vector<SegmentScrubResult>& in) {
  std::vector<SegmentResultData> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    out.push_back({s.segment_id, s.components_ok, s.bytes_digested, component_findings(s.findings)});
  }
  return out;
}

// --- list getters ---

template <ClassId Id, typename T>
PyResult<PyRef> objects(const std::vector<T>& items) {
  // Id must be the class defined for T, because make_result constructs a T inside an instance
  // sized by that class. The vector owns the objects until the list is made, so a failure midway
  // releases them.
  std::vector<PyRef> out;
  out.reserve(items.size());
  // Copies the item, nested findings included, as the parent keeps its own for the next read.
  for (const T& item : items) out.push_back(PY_TRY(make_result(Id, T(item))));
  return list_from_objects(std::move(out));
}

// Gives the same finding class as orphan_findings; findings of the database and of WAL generations
// use the one with a severity.
PyResult<PyRef> segment_findings(const SegmentResultData& d) {
  return objects<ClassId::ComponentScrubFinding>(d.findings);
}
PyResult<PyRef> report_segments(const ScrubReportData& d) {
  return objects<ClassId::SegmentScrubResult>(d.segments);
}
PyResult<PyRef> db_report_manifest(const DatabaseReportData& d) {
  // A report without a manifest reads as None rather than as a summary full of zeros.
  if (!d.manifest) return py_none();
  return make_result(ClassId::ManifestScrubSummary, ManifestSummaryData(*d.manifest));
}
PyResult<PyRef> db_report_findings(const DatabaseReportData& d) {
  return objects<ClassId::DatabaseScrubFinding>(d.findings);
}
// Reading the segments copies the findings of each one too, so Python code should hold on to the
// list instead of fetching it in a loop.
PyResult<PyRef> db_report_segments(const DatabaseReportData& d) {
  return objects<ClassId::SegmentScrubResult>(d.segments);
}
PyResult<PyRef> db_report_wal(const DatabaseReportData& d) {
  return objects<ClassId::WalScrubResult>(d.wal_generations);
}
PyResult<PyRef> db_report_orphans(const DatabaseReportData& d) {
  return objects<ClassId::OrphanSegmentScrubResult>(d.orphan_segments);
}
PyResult<PyRef> wal_findings(const WalResultData& d) {
  return objects<ClassId::DatabaseScrubFinding>(d.findings);
}
PyResult<PyRef> orphan_findings(const OrphanResultData& d) {
  return objects<ClassId::ComponentScrubFinding>(d.findings);
}

// --- reprs ---

std::string scrub_report_repr(const ScrubReportData& d) {
  return fmt::format("ScrubReport(segments={}, checked={}, ok={}, failed={}, duration_ms={})",
                     d.segments.size(), d.total_components_checked, d.total_components_ok,
                     d.total_components_failed, d.duration_ms);
}
std::string segment_result_repr(const SegmentResultData& d) {
  return fmt::format("SegmentScrubResult(segment_id={}, ok={}, findings={})", d.segment_id,
                     d.components_ok, d.findings.size());
}
// The keys are shorter than the attributes: kind is component_kind and type is finding_type.
std::string component_finding_repr(const ComponentFindingData& d) {
  return fmt::format("ScrubFinding(kind='{}', type='{}', detail='{}')", d.component_kind,
                     d.finding_type, d.detail);
}
// For the manifest only its presence is shown, as true or false. The ok total, the byte total and
// the WAL totals are left to the attributes.
std::string database_report_repr(const DatabaseReportData& d) {
  return fmt::format(
      "DatabaseScrubReport(manifest={}, findings={}, segments={}, wal_generations={}, "
      "orphan_segments={}, checked={}, failed={}, duration_ms={})",
      bool_word(d.manifest.has_value()), d.findings.size(), d.segments.size(), d.wal_generations.size(),
      d.orphan_segments.size(), d.total_components_checked, d.total_components_failed, d.duration_ms);
}
// segments and pending_flushes print segment_count and pending_flush_count; the two WAL generation
// ids are omitted.
std::string manifest_summary_repr(const ManifestSummaryData& d) {
  return fmt::format("ManifestScrubSummary(source='{}', segments={}, pending_flushes={})", d.source,
                     d.segment_count, d.pending_flush_count);
}
std::string database_finding_repr(const DatabaseFindingData& d) {
  return fmt::format("DatabaseScrubFinding(kind='{}', type='{}', severity='{}', detail='{}')",
                     d.component_kind, d.finding_type, d.severity, d.detail);
}
std::string wal_result_repr(const WalResultData& d) {
  return fmt::format("WalScrubResult(generation_id={}, role='{}', findings={})", d.generation_id, d.role,
                     d.findings.size());
}
// With segment id 7, two findings and the checks skipped this gives
// OrphanSegmentScrubResult(segment_id=Some(7), findings=2, semantic_checks_skipped=true). Without
// an id the first value is None. The path is not shown.
std::string orphan_result_repr(const OrphanResultData& d) {
  return fmt::format("OrphanSegmentScrubResult(segment_id={}, findings={}, semantic_checks_skipped={})",
                     optional_uint(d.segment_id), d.findings.size(), bool_word(d.semantic_checks_skipped));
}

// --- getter tables, in declaration order ---

using SR = ScrubReportData;
// Attribute names come from the struct's field names, so renaming a field here changes the Python
// interface. The table must keep its terminating entry and live as long as the type.
PyGetSetDef g_scrub_report_getset[] = {
    VS_GETTER(SR, total_components_checked), VS_GETTER(SR, total_components_ok),
    VS_GETTER(SR, total_components_failed),  VS_GETTER(SR, total_bytes_digested),
    VS_GETTER(SR, duration_ms),              VS_COMPUTED(SR, "segments", &report_segments),
    VS_GETSET_END,
};

using SG = SegmentResultData;
PyGetSetDef g_segment_result_getset[] = {
    VS_GETTER(SG, segment_id), VS_GETTER(SG, components_ok), VS_GETTER(SG, bytes_digested),
    VS_COMPUTED(SG, "findings", &segment_findings), VS_GETSET_END,
};

using CF = ComponentFindingData;
PyGetSetDef g_component_finding_getset[] = {
    VS_GETTER(CF, component_kind), VS_GETTER(CF, finding_type), VS_GETTER(CF, detail), VS_GETSET_END,
};

using DR = DatabaseReportData;
// The last five attributes are computed because their records have to be wrapped in classes of
// their own; the totals convert directly.
PyGetSetDef g_database_report_getset[] = {
    VS_GETTER(DR, total_components_checked),
    VS_GETTER(DR, total_components_ok),
    VS_GETTER(DR, total_components_failed),
    VS_GETTER(DR, total_bytes_digested),
    VS_GETTER(DR, total_wal_records_checked),
    VS_GETTER(DR, total_wal_bytes_checked),
    VS_GETTER(DR, duration_ms),
    VS_COMPUTED(DR, "manifest", &db_report_manifest),
    VS_COMPUTED(DR, "findings", &db_report_findings),
    VS_COMPUTED(DR, "segments", &db_report_segments),
    VS_COMPUTED(DR, "wal_generations", &db_report_wal),
    VS_COMPUTED(DR, "orphan_segments", &db_report_orphans),
    VS_GETSET_END,
};

using MS = ManifestSummaryData;
PyGetSetDef g_manifest_summary_getset[] = {
    VS_GETTER(MS, source), VS_GETTER(MS, segment_count), VS_GETTER(MS, pending_flush_count),
    VS_GETTER(MS, active_wal_generation_id), VS_GETTER(MS, next_wal_generation_id), VS_GETSET_END,
};

using DF = DatabaseFindingData;
// No computed getter is needed, since type and severity were turned into text when the report was
// filled.
PyGetSetDef g_database_finding_getset[] = {
    VS_GETTER(DF, component_kind), VS_GETTER(DF, finding_type), VS_GETTER(DF, severity),
    VS_GETTER(DF, detail), VS_GETSET_END,
};

using WR = WalResultData;
// The two optional ids are handed to to_py as optionals, like any other field; only the findings
// need objects built.
PyGetSetDef g_wal_result_getset[] = {
    VS_GETTER(WR, generation_id),  VS_GETTER(WR, role),           VS_GETTER(WR, epoch_id),
    VS_GETTER(WR, segment_id),     VS_GETTER(WR, file_len),       VS_GETTER(WR, durable_len),
    VS_GETTER(WR, trailing_bytes), VS_GETTER(WR, records_checked), VS_GETTER(WR, bytes_checked),
    VS_COMPUTED(WR, "findings", &wal_findings), VS_GETSET_END,
};

using OR = OrphanResultData;
PyGetSetDef g_orphan_result_getset[] = {
    VS_GETTER(OR, segment_id),     VS_GETTER(OR, path),
    VS_GETTER(OR, components_ok),  VS_GETTER(OR, bytes_digested),
    VS_GETTER(OR, semantic_checks_skipped), VS_COMPUTED(OR, "findings", &orphan_findings),
    VS_GETSET_END,
};

}  // namespace

// The alias fixes the instance size, the destructor and the repr's argument together. It has to be
// the same struct that the table's getters read.
ClassDef scrub_report_class_def() {
  return result_class_def<ClassId::ScrubReport, SR>(g_scrub_report_getset,
                                                     &plain_repr_slot<SR, &scrub_report_repr>);
}
// Instances come from the segments getters of both reports, so this class has no make function.
ClassDef segment_scrub_result_class_def() {
  return result_class_def<ClassId::SegmentScrubResult, SG>(g_segment_result_getset,
                                                            &plain_repr_slot<SG, &segment_result_repr>);
}
ClassDef component_scrub_finding_class_def() {
  return result_class_def<ClassId::ComponentScrubFinding, CF>(
      g_component_finding_getset, &plain_repr_slot<CF, &component_finding_repr>);
}
ClassDef database_scrub_report_class_def() {
  return result_class_def<ClassId::DatabaseScrubReport, DR>(g_database_report_getset,
                                                             &plain_repr_slot<DR, &database_report_repr>);
}
ClassDef manifest_scrub_summary_class_def() {
  return result_class_def<ClassId::ManifestScrubSummary, MS>(g_manifest_summary_getset,
                                                              &plain_repr_slot<MS, &manifest_summary_repr>);
}
ClassDef database_scrub_finding_class_def() {
  return result_class_def<ClassId::DatabaseScrubFinding, DF>(
      g_database_finding_getset, &plain_repr_slot<DF, &database_finding_repr>);
}
// Instances are made when wal_generations of a database report is read.
ClassDef wal_scrub_result_class_def() {
  return result_class_def<ClassId::WalScrubResult, WR>(g_wal_result_getset,
                                                        &plain_repr_slot<WR, &wal_result_repr>);
}
ClassDef orphan_segment_scrub_result_class_def() {
  return result_class_def<ClassId::OrphanSegmentScrubResult, OR>(
      g_orphan_result_getset, &plain_repr_slot<OR, &orphan_result_repr>);
}

// The engine's report is only read. Its numbers are copied and its segments rebuilt, so the caller
// may drop it afterwards.
PyResult<PyRef> make_scrub_report(const ScrubReport& r) {
  return make_result(ClassId::ScrubReport,
                     ScrubReportData{r.total_components_checked, r.total_components_ok,
                                     r.total_components_failed, r.total_bytes_digested, r.duration_ms,
                                     segment_results(r.segments)});
}

PyResult<PyRef> make_database_scrub_report(const DatabaseScrubReport& r) {
  DatabaseReportData d;
  d.total_components_checked = r.total_components_checked;
  d.total_components_ok = r.total_components_ok;
  d.total_components_failed = r.total_components_failed;
  d.total_bytes_digested = r.total_bytes_digested;
  d.total_wal_records_checked = r.total_wal_records_checked;
  d.total_wal_bytes_checked = r.total_wal_bytes_checked;
  d.duration_ms = r.duration_ms;
  // Without a manifest the optional stays empty, which db_report_manifest later gives out as None.
  if (r.manifest) {
    // The source enumeration is stored by name; the four numbers after it must keep the struct's
    // order.
    d.manifest = ManifestSummaryData{std::string(manifest_candidate_name(r.manifest->source)),
                                     r.manifest->segment_count, r.manifest->pending_flush_count,
                                     r.manifest->active_wal_generation_id, r.manifest->next_wal_generation_id};
  }
  d.findings = database_findings(r.findings);
  d.segments = segment_results(r.segments);
  for (const WalScrubResult& w : r.wal_generations) {
    // Ten values in the order of WalResultData. epoch_id and segment_id are both optional numbers,
    // and the lengths and counts after them share one type, so an exchange would go unnoticed by
    // the compiler.
    d.wal_generations.push_back({w.generation_id, std::string(wal_role_name(w.role)), w.epoch_id, w.segment_id,
                                 w.file_len, w.durable_len, w.trailing_bytes, w.records_checked,
                                 w.bytes_checked, database_findings(w.findings)});
  }
  for (const OrphanSegmentScrubResult& o : r.orphan_segments) {
    // Orphans carry component findings, without a severity, unlike the WAL generations above.
    d.orphan_segments.push_back({o.segment_id, o.path, o.components_ok, o.bytes_digested,
                                 o.semantic_checks_skipped, component_findings(o.findings)});
  }
  // Moving hands the nested vectors to the object without a second copy; d must not be used after
  // this.
  return make_result(ClassId::DatabaseScrubReport, std::move(d));
}

}  // namespace velstrand::py
