// Per-segment memory of which components can be used and why not, and the
// component records keyed by kind. An optional component that is missing,
// built for other inputs or found damaged never makes a segment unreadable:
// it reads as absent and its state here says why.
//
// Thread-safety: the record map is fixed at construction and read without
// a lock. The state map is behind `mu_`, held for one map operation and
// never across I/O; it is a leaf in the lock order (no other lock is taken
// while it is held). Once a kind is recorded unusable it stays so for the
// life of the table: only Available (or no entry) lets an opener touch disk.
//
// An index sidecar (an external component with an index id) is mapped by
// its first open and kept for the life of the table, with what its digest
// check found: every later open, from any thread, takes that mapping, so a
// statement maps nothing and the pages faulted in stay. Recording the kind
// unusable drops it; the last holder of the mapping unmaps it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "segment/format/component_record.h"
#include "segment/read/component_payload.h"
#include "util/enum_list.h"
#include "util/env.h"

namespace velstrand {

struct ComponentAvailability {
#define VS_COMPONENT_AVAILABILITY_STATES(X) X(Available) X(Missing) X(Incompatible) X(CorruptIdentity) X(Unsupported)
  enum class State : uint8_t { VS_COMPONENT_AVAILABILITY_STATES(VS_ENUMERATOR) };
  State state = State::Missing;
  std::string reason;  // empty for Available and Missing

  static ComponentAvailability available() { return {State::Available, {}}; }
  static ComponentAvailability missing() { return {State::Missing, {}}; }
  static ComponentAvailability incompatible(std::string r) { return {State::Incompatible, std::move(r)}; }
  static ComponentAvailability corrupt_identity(std::string r) { return {State::CorruptIdentity, std::move(r)}; }
  static ComponentAvailability unsupported(std::string r) { return {State::Unsupported, std::move(r)}; }

  bool usable() const { return state == State::Available; }
  // "Missing", or `Incompatible { reason: "..." }` with the reason escaped.
  std::string debug_text() const;
  bool operator==(const ComponentAvailability&) const = default;
};

// An IoError of opening `record`'s file, named with the operation and the
// path; other errors unchanged.
EngineError name_component_io_error(const std::string& dir, const ComponentRecord& record,
                                    EngineError error);

// The error whose display text is the recorded reason of an unusable
// state (the reasons are display texts of the errors that made them): an
// I/O error stays one, anything else is a CorruptRecord.
EngineError recorded_unusable_error(const ComponentAvailability& state);

class SegmentComponentTable {
 public:
  using RecordMap = absl::flat_hash_map<ComponentKind, ComponentRecord>;

  SegmentComponentTable(Env& env, std::string dir, uint64_t segment_id, RecordMap records)
      : env_(&env), dir_(std::move(dir)), segment_id_(segment_id), records_(std::move(records)) {}
  SegmentComponentTable(const SegmentComponentTable&) = delete;
  SegmentComponentTable& operator=(const SegmentComponentTable&) = delete;

  const RecordMap& records() const { return records_; }
  const ComponentRecord* find_component_record(ComponentKind kind) const;

  // Missing for a kind without an entry.
  ComponentAvailability get_state(ComponentKind kind) const;
  void set_state(ComponentKind kind, ComponentAvailability state);
  // Available -> CorruptIdentity, CorruptIdentity takes the new reason;
  // every other state stays.
  void mark_failed(ComponentKind kind, std::string reason);
  // For each kind with a record: everything but Missing becomes
  // CorruptIdentity with the reason.
  void mark_pair_failed(ComponentKind a, ComponentKind b, const std::string& reason);

  // Opens the component unless its state is already unusable, recording the
  // outcome; never fails. `packed` is only available during the open.
  std::optional<ComponentPayload> open_sidecar_component(const PackedContainerView* packed,
                                                         ComponentKind kind);
  // The same for a read that must say why a sidecar is not there: nothing
  // only when it is missing; a kind recorded unusable (damage a read found,
  // an open that failed, a sidecar built for other inputs) answers its
  // recorded reason as the error, so that the damage a first read reported
  // is what every later read reports too, not a sidecar still to be built.
  Result<std::optional<ComponentPayload>> open_sidecar_component_or_reason(const PackedContainerView* packed,
                                                                           ComponentKind kind);
  // CorruptRecord "segment manifest missing required component {}" without
  // a record; an open failure is recorded CorruptIdentity and returned.
  Result<ComponentPayload> load_required_component(const PackedContainerView* packed,
                                                   ComponentKind kind);
  // Missing without a record, else as load_required_component.
  Result<std::optional<ComponentPayload>> load_component_if_recorded(
      const PackedContainerView* packed, ComponentKind kind);

  // Whether the kept mapping of a sidecar has matched its record's digest;
  // false when the kind is not kept. A pass is recorded once per mapping,
  // by a read's first whole check or by the background check, whichever
  // comes first; a mismatch is recorded by marking the kind failed.
  bool sidecar_digest_verified(ComponentKind kind) const;
  void set_sidecar_digest_verified(ComponentKind kind);
  // Takes over the kept sidecars of `from`, a table of the same segment,
  // whose records are ours too (the same files), with what their digest
  // checks found; kinds this table has opened or recorded stay as they are.
  void take_kept_sidecars(const SegmentComponentTable& from);

 private:
  struct KeptSidecar {
    ComponentPayload payload;
    bool digest_verified = false;
  };
  // Index sidecars: the kinds whose mappings are kept.
  static bool keeps_mapping(const ComponentKind& kind, const ComponentRecord& record);

  Env* env_;
  std::string dir_;
  uint64_t segment_id_;
  RecordMap records_;
  // Guards states_ and kept_. Lock order: ARCHITECTURE.md (a leaf).
  mutable std::mutex mu_;
  absl::flat_hash_map<ComponentKind, ComponentAvailability> states_;
  absl::flat_hash_map<ComponentKind, KeptSidecar> kept_;
};

}  // namespace velstrand
