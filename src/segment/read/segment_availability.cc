// Per-segment memory of which components can be used and why not, and the
// component records keyed by kind.
#include "segment/read/segment_availability.h"

#include <new>

#include <fmt/format.h>

#include "util/quoted_text.h"

namespace velstrand {

namespace {

// Remembers, per component kind, how opening or reading it turned out, and keeps the mappings of
// index sidecars. open_sidecar_component asks states_, then kept_, and only then opens the file,
// whereas load_required_component opens it on each call and returns the error. Damage found later
// arrives through mark_failed or mark_pair_failed and ends in set_state, which also drops the kept
// mapping. Failures are stored as display text, which recorded_unusable_error turns back into an
// error. One non-recursive mutex guards both maps, so get_state and set_state must be called
// without holding it.
constexpr std::string_view kAvailabilityStateNames[] = {VS_COMPONENT_AVAILABILITY_STATES(VS_ENUMERATOR_TEXT)};

// The names and the enum expand from the same macro list, which keeps their order in step.
std::string_view state_name(ComponentAvailability::State s) {
  return enum_table_name(kAvailabilityStateNames, s, ComponentAvailability::State::Missing);
}

}  // namespace

EngineError name_component_io_error(const std::string& dir, const ComponentRecord& record,
                                    EngineError error) {
  if (!error.is(EngineErrorKind::IoError)) return error;
  // A component without an external handle lives inside the segment's core file, so that file is
  // the one named.
  const std::string file = is_external(record.handle)
                               ? std::get<ExternalHandle>(record.handle).relative_path
                               : std::string(kSegmentCoreFileName);
  return EngineError::io_message(fmt::format("open component {} at {}: {}", record.kind.to_string(),
                                             join_path(dir, file), error.message()));
}

std::string ComponentAvailability::debug_text() const {
  std::string out(state_name(state));
  if (state == State::Available || state == State::Missing) return out;
  out += " { reason: \"";
  append_quoted_escapes(out, reason, NulEscape::Unicode);
  out += "\" }";
  return out;
}

// Takes no lock, so it may be called with mu_ held, as take_kept_sidecars does. The pointer stays
// good for the life of the table.
const ComponentRecord* SegmentComponentTable::find_component_record(ComponentKind kind) const {
  auto it = records_.find(kind);
  return it == records_.end() ? nullptr : &it->second;
}

ComponentAvailability SegmentComponentTable::get_state(ComponentKind kind) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(kind);
  return it == states_.end() ? ComponentAvailability::missing() : it->second;
}

void SegmentComponentTable::set_state(ComponentKind kind, ComponentAvailability state) {
  // Let go after the lock: the last holder unmaps, which is no work for a
  // leaf lock; a reader still holding a copy keeps the mapping.
  std::optional<KeptSidecar> dropped;
  // `dropped` is declared before the guard, and locals are destroyed in reverse order, so the
  // mutex is released first. Swapping the two would unmap under the lock.
  std::lock_guard lock(mu_);
  if (auto kept = kept_.find(kind); !state.usable() && kept != kept_.end()) {
    dropped = std::move(kept->second);
    kept_.erase(kept);
  }
  states_.insert_or_assign(kind, std::move(state));
}

bool SegmentComponentTable::keeps_mapping(const ComponentKind& kind, const ComponentRecord& record) {
  return kind.has_index_id() && is_external(record.handle);
}

bool SegmentComponentTable::sidecar_digest_verified(ComponentKind kind) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(kind);
  return it != kept_.end() && it->second.digest_verified;
}

void SegmentComponentTable::set_sidecar_digest_verified(ComponentKind kind) {
  std::lock_guard lock(mu_);
  // Does nothing when the mapping has been dropped in the meantime, so a late pass cannot revive a
  // failed kind.
  if (auto it = kept_.find(kind); it != kept_.end()) it->second.digest_verified = true;
}

void SegmentComponentTable::take_kept_sidecars(const SegmentComponentTable& from) {
  absl::flat_hash_map<ComponentKind, KeptSidecar> theirs;
  {
    // Copied under the other table's lock, which is released before ours is taken: holding both
    // would break the leaf rule, and two tables taking from each other could deadlock.
    std::lock_guard lock(from.mu_);
    theirs = from.kept_;
  }
  std::lock_guard lock(mu_);
  for (auto& [kind, kept] : theirs) {
    const ComponentRecord* mine = find_component_record(kind);
    const ComponentRecord* record = from.find_component_record(kind);
    // Any entry here blocks the takeover, even Missing. Records must be equal, since a digest
    // result is worth nothing for another file.
    if (mine == nullptr || record == nullptr || !(*mine == *record) || states_.contains(kind)) continue;
    // Without this entry the kind would read as Missing, and mark_failed would ignore damage found
    // in the mapping.
    states_.insert_or_assign(kind, ComponentAvailability::available());
    kept_.insert_or_assign(kind, std::move(kept));
  }
}

void SegmentComponentTable::mark_failed(ComponentKind kind, std::string reason) {
  using enum ComponentAvailability::State;
  const ComponentAvailability current = get_state(kind);
  // A kind never opened reads as Missing, so a failure reported for it is not recorded.
  if (current.state == Available || current.state == CorruptIdentity) {
    set_state(kind, ComponentAvailability::corrupt_identity(std::move(reason)));
  }
}

void SegmentComponentTable::mark_pair_failed(ComponentKind a, ComponentKind b,
                                             const std::string& reason) {
  for (ComponentKind kind : {a, b}) {
    if (find_component_record(kind) == nullptr) continue;
    // Incompatible and Unsupported are replaced here, though mark_failed leaves them alone.
    if (get_state(kind).state == ComponentAvailability::State::Missing) continue;
    set_state(kind, ComponentAvailability::corrupt_identity(reason));
  }
}

EngineError recorded_unusable_error(const ComponentAvailability& state) {
  std::string_view reason = state.reason;
  constexpr std::string_view kIo = "I/O error: ";
  constexpr std::string_view kCorrupt = "corrupt record: ";
  // The prefix is cut because displaying the new error adds it again: "I/O error: open failed"
  // becomes an I/O error with message "open failed". Both prefixes must match the errors' display
  // texts, or an I/O failure would come back as a corrupt record.
  if (reason.starts_with(kIo)) return EngineError::io_message(std::string(reason.substr(kIo.size())));
  if (reason.starts_with(kCorrupt)) reason.remove_prefix(kCorrupt.size());
  return EngineError::corrupt_record(std::string(reason));
}

Result<std::optional<ComponentPayload>> SegmentComponentTable::open_sidecar_component_or_reason(
    const PackedContainerView* packed, ComponentKind kind) {
  std::optional<ComponentPayload> payload = open_sidecar_component(packed, kind);
  if (payload) return payload;
  // Read after the attempt, so a failure this very open recorded is reported as well.
  const ComponentAvailability state = get_state(kind);
  if (state.usable() || state.state == ComponentAvailability::State::Missing) return std::optional<ComponentPayload>();
  return Err(recorded_unusable_error(state));
}

std::optional<ComponentPayload> SegmentComponentTable::open_sidecar_component(
    const PackedContainerView* packed, ComponentKind kind) {
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(kind);
    if (it != states_.end() && !it->second.usable()) return std::nullopt;
    if (auto kept = kept_.find(kind); kept != kept_.end()) return kept->second.payload;
  }
  const ComponentRecord* record = find_component_record(kind);
  if (record == nullptr) {
    // The guard's block has ended by now; set_state locks mu_ itself.
    set_state(kind, ComponentAvailability::missing());
    return std::nullopt;
  }
  // Mapped outside the lock; of two racing first opens, the first to come
  // back is kept and the other's mapping is dropped.
  auto payload = open_component_payload(*env_, dir_, segment_id_, *record, packed);
  if (payload) {
    std::lock_guard lock(mu_);
    // An entry can already exist here: Available from an earlier open or a racing one, or a
    // failure recorded while the file was being mapped.
    auto [state, fresh] = states_.try_emplace(kind, ComponentAvailability::available());
    // Damage recorded while this one mapped outranks it.
    if (!fresh && !state->second.usable()) return std::nullopt;
    state->second = ComponentAvailability::available();
    // Other kinds are handed over without being kept, so their next open maps again.
    if (!keeps_mapping(kind, *record)) return std::move(*payload);
    auto kept = kept_.find(kind);
    // A copy: a mapping that lost the race is unmapped after the lock.
    if (kept == kept_.end()) kept = kept_.emplace(kind, KeptSidecar{*payload, false}).first;
    return kept->second.payload;
  }
  // Memory that ran out says nothing of the file: nothing is recorded, and
  // the read that asked fails as any allocation would.
  if (payload.error().is(EngineErrorKind::OutOfMemory)) throw std::bad_alloc();
  if (is_not_found(payload.error())) {
    // Recorded like any other outcome: a file that appears later is not picked up by this
    // function.
    set_state(kind, ComponentAvailability::missing());
  } else {
    // The text must be the error's display form, because recorded_unusable_error parses its
    // prefix.
    set_state(kind, ComponentAvailability::corrupt_identity(
                        name_component_io_error(dir_, *record, payload.error()).to_string()));
  }
  return std::nullopt;
}

Result<ComponentPayload> SegmentComponentTable::load_required_component(
    const PackedContainerView* packed, ComponentKind kind) {
  const ComponentRecord* record = find_component_record(kind);
  if (record == nullptr) {
    return Err(EngineError::corrupt_record(
        fmt::format("segment manifest missing required component {}", kind.to_string())));
  }
  // Neither states_ nor kept_ is consulted, so each call opens the component anew.
  auto payload = open_component_payload(*env_, dir_, segment_id_, *record, packed);
  if (!payload) {
    EngineError error = name_component_io_error(dir_, *record, std::move(payload).error());
    // Lack of memory is not held against the file; it is returned here, where
    // open_sidecar_component throws.
    if (!error.is(EngineErrorKind::OutOfMemory)) {
      set_state(kind, ComponentAvailability::corrupt_identity(error.to_string()));
    }
    return Err(std::move(error));
  }
  set_state(kind, ComponentAvailability::available());
  return std::move(*payload);
}

Result<std::optional<ComponentPayload>> SegmentComponentTable::load_component_if_recorded(
    const PackedContainerView* packed, ComponentKind kind) {
  if (find_component_record(kind) == nullptr) {
    set_state(kind, ComponentAvailability::missing());
    return std::nullopt;
  }
  // A record whose file is gone is an error on this path and is stored as CorruptIdentity, while
  // open_sidecar_component would store Missing.
  return VS_TRY(load_required_component(packed, kind));
}

}  // namespace velstrand
