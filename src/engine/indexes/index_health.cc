// Index-health reports on the commit coordinator.
#include "engine/indexes/index_health.h"

#include <cerrno>
#include <mutex>

#include "engine/coordinator/background.h"
#include "engine/engine_runtime.h"
#include "engine/lifecycle/manifest_update.h"

namespace velstrand {

namespace {

// Also the marker searched for in an incoming text, so changing its wording changes both the
// prefix and the test for it.
constexpr std::string_view kCompoundPhrase = "compound secondary index unavailable:";

// Trims the text, then keeps it from the phrase onward or, where the phrase is absent, puts it in
// front, so it is not doubled. "io: compound secondary index unavailable: x" loses "io: "; "bad
// block" becomes "compound secondary index unavailable: bad block".
std::string health_unavailable_message(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (auto at = text.find(kCompoundPhrase); at != std::string_view::npos) return std::string(text.substr(at));
  std::string message(kCompoundPhrase);
  message += ' ';
  message += text;
  return message;
}

// No error at all means the sidecar was simply not there, and ENOENT counts the same. Any other
// error, such as EACCES, makes the index Failed.
bool means_missing(const std::optional<EngineError>& e) {
  return !e || (e->kind() == EngineErrorKind::IoError && e->os_errno() == ENOENT);
}

}  // namespace

HandlerOutcome run_index_health(EngineRuntime& rt, const req::IndexHealth& request) {
  const IndexHealthReport& report = request.report;
  // Only the parity counts here: 0 and 2 give Equality, 1 and 3 give Range. Whether the index is a
  // field list is read from the declaration.
  const SecondaryIndexKind kind =
      report.report_kind % 2 == 0 ? SecondaryIndexKind::Equality : SecondaryIndexKind::Range;
  const bool missing = means_missing(report.error);
  const SecondaryIndexState target = missing ? SecondaryIndexState::Building : SecondaryIndexState::Failed;
  auto decls = rt.catalog.indexes().snapshot_declarations();
  auto it = std::find_if(decls.begin(), decls.end(), [&](const auto& d) { return d.index_id == report.index_id; });
  const HandlerOutcome nothing{CoreWriteReply(reply::Unit{}), PublishMode::RemovalsOnly};
  // A report can arrive after its index was dropped, and is then answered without a change.
  if (it == decls.end() || it->kind != kind) return nothing;
  std::optional<std::string> last_error;
  if (!missing) {
    // `error` holds a value here, because an absent one counts as missing.
    std::string text = report.error->to_string();
    last_error = it->target.is_field_list() ? health_unavailable_message(text) : text;
  }
  // Repeated reports of one problem end here, before any manifest write.
  if (it->state == target && it->last_error == last_error) return nothing;
  const bool was_building = it->state == SecondaryIndexState::Building;
  {
    RuntimeManifest runtime_manifest(rt);
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    auto loaded = runtime_manifest.load_for_update();
    if (loaded) {
      ManifestState m = std::move(*loaded);
      for (SecondaryIndexManifestEntry& e : m.secondary_indexes) {
        if (e.index_id != report.index_id) continue;
        if (e.kind == kind) {
          e.state = target;
          e.last_error = last_error;
        }
        break;
      }
      runtime_manifest.refresh(m);
      if (runtime_manifest.write(std::move(m))) (void)rt.catalog.install_indexes(rt.manifest.current());
    }
  }
  // If the load or the write failed, the catalog was not reinstalled and this restores its earlier
  // declarations in the runtime copy.
  rt.manifest.current_mut().secondary_indexes = rt.catalog.indexes().snapshot_declarations();
  // A declaration that was already Building is not requested again.
  if (target == SecondaryIndexState::Building && !was_building && rt.index_work.worker()) {
    // A build that cannot start fails the index with the reason.
    static_cast<void>(request_secondary_index_builds(rt, {report.index_id}));
  }
  return {CoreWriteReply(reply::Unit{}), PublishMode::RebuildSources};
}

}  // namespace velstrand
