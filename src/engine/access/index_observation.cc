// Index-health observations.
#include "engine/access/index_observation.h"

#include <cerrno>

#include "index/compound_key.h"

namespace velstrand {
namespace {

// Turns the outcome of an index read into a health report: `observe` finds the declaration among
// the view's published ones, derives the state and error text the outcome asks for, and reports
// only if the declaration records something else. The public observers fix the index kind and
// delegate to it. `ready_property_index` serves the step before, choosing the declaration a read
// may use.
bool counts_as_missing(const std::optional<EngineError>& e) {
  return !e || (e->kind() == EngineErrorKind::IoError && e->os_errno() == ENOENT);
}

std::optional<IndexHealthObservation> observe(const SourceList& sources, uint64_t index_id,
                                              const std::optional<EngineError>& outcome,
                                              SecondaryIndexKind kind) {
  if (!sources.published) return std::nullopt;
  const SecondaryIndexManifestEntry* decl = nullptr;
  for (const SecondaryIndexManifestEntry& d : sources.published->declarations) {
    if (d.index_id == index_id) {
      decl = &d;
      break;
    }
  }
  // An id declared with the other kind is treated like an unknown one.
  if (decl == nullptr || decl->kind != kind) return std::nullopt;
  const bool field_list = decl->target.is_field_list();
  const bool missing = counts_as_missing(outcome);
  const SecondaryIndexState asked = missing ? SecondaryIndexState::Building : SecondaryIndexState::Failed;
  // Stays empty for missing data, so a Building declaration without a last error compares equal
  // below and causes no report.
  std::optional<std::string> text;
  if (!missing) {
    text = outcome->to_string();
    // Normalised before the comparison, so a declaration that already records the normalised text
    // counts as unchanged.
    if (field_list) text = compound_index_unavailable_message(*text);
  }
  if (decl->state == asked && decl->last_error == text) return std::nullopt;
  // A field-list Range declaration gives 2 + 1 = 3, a single-property Equality one 0 + 0 = 0.
  const uint8_t scope = static_cast<uint8_t>((field_list ? 2 : 0) + (kind == SecondaryIndexKind::Range ? 1 : 0));
  // The report carries the outcome as met, not the normalised text.
  return IndexHealthObservation{scope, index_id, outcome};
}

}  // namespace

std::optional<IndexHealthObservation> observe_index_health(
    const SourceList& sources, uint64_t index_id, const std::optional<EngineError>& outcome) {
  return observe(sources, index_id, outcome, SecondaryIndexKind::Range);
}

std::optional<IndexHealthObservation> observe_equality_index_health(
    const SourceList& sources, uint64_t index_id, const std::optional<EngineError>& outcome) {
  return observe(sources, index_id, outcome, SecondaryIndexKind::Equality);
}

std::optional<IndexHealthObservation> observe_index_health_for_kind(
    const SourceList& sources, uint64_t index_id, const std::optional<EngineError>& outcome,
    bool range) {
  return range ? observe_index_health(sources, index_id, outcome)
               : observe_equality_index_health(sources, index_id, outcome);
}

std::optional<SecondaryIndexManifestEntry> ready_property_index(const ReadView& view, bool edge,
                                                                LabelId label, std::string_view key,
                                                                SecondaryIndexKind kind) {
  const SourceList& s = *view.sources;
  if (!s.published || !s.published->catalog) return std::nullopt;
  auto decl = find_property_index_declaration(*s.published->catalog, edge, label, key, kind);
  // A declaration in another state looks to the caller like no declaration at all.
  if (!decl || decl->state != SecondaryIndexState::Ready) return std::nullopt;
  return decl;
}

}  // namespace velstrand
