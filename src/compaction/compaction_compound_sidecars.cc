// The compound sidecars of a compaction output. Per compound declaration
// (equality ones first, then range ones, each in declaration order): when
// it is not Failed and every input has a sidecar passing its header check,
// each input's sidecar is checked against its payload digest, validated in
// full (CRC included) and contributes
// the (key, id) pairs of the records whose winning version it holds;
// otherwise, or when that fails, the declaration joins one rebuild batch per
// side, whose entries come from the winners' records in a single decoding
// pass for all of them. A declaration whose rebuild or write fails gets no
// sidecar and a reason, and the compaction goes on.
#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "compaction/compaction_build.h"
#include "index/compound_key.h"
#include "index/compound_sidecar_read.h"
#include "segment/sidecar/compound_sidecar_build.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "util/byte_order.h"

namespace velstrand {

namespace {

struct Slot {
  const SecondaryIndexManifestEntry* declaration = nullptr;
  ComponentKind kind{ComponentKindCode::NodeCompoundEqualityIndex};
  std::optional<std::string> reason;
  bool pending = true;
  Result<CompoundEntryGroup> entries = CompoundEntryGroup{};
};

std::string reason_of(const EngineError& e) { return compound_index_unavailable_message(e.to_string()); }

// Whether every input's sidecar passes its header check, and, for a Ready
// declaration, why not.
bool all_inputs_have_compound_sidecar(std::span<const LoadedSegment* const> inputs, Slot& slot) {
  const SecondaryIndexManifestEntry& d = *slot.declaration;
  const bool ready = d.state == SecondaryIndexState::Ready;
  for (const LoadedSegment* seg : inputs) {
    Result<bool> usable = check_compound_sidecar(*seg, d);
    if (!usable) {
      if (ready) slot.reason = reason_of(usable.error());
      return false;
    }
    if (!*usable) {
      const ComponentAvailability state = seg->components().get_state(slot.kind);
      if (ready && !state.reason.empty()) slot.reason = compound_index_unavailable_message(state.reason);
      return false;
    }
  }
  return true;
}

// The entries taken over from every input's sidecar; damage is recorded on
// the input it was found in.
Result<CompoundEntryGroup> reuse_input_sidecars(std::span<const LoadedSegment* const> inputs,
                                                CompactionWinners winners, const Slot& slot) {
  const SecondaryIndexManifestEntry& d = *slot.declaration;
  const auto source = surviving_sources(winners, d);
  const CompoundSidecarContext x = CompoundSidecarContext::of(d);
  CompoundEntryGroup out;
  for (uint64_t p = 0; p < inputs.size(); ++p) {
    SegmentComponentTable& table = inputs[p]->components();
    std::optional<ComponentPayload> payload = table.open_sidecar_component(nullptr, slot.kind);
    if (!payload) {
      return Err(EngineError::corrupt_record(compound_index_unavailable_message(fmt::format(
          "source segment at index {} has no compound sidecar for index {} during reuse", p, d.index_id))));
    }
    // Taken over whole, so the payload must be the one its record names.
    const ComponentRecord* record = table.find_component_record(slot.kind);
    Result<void> valid = record == nullptr ? Result<void>()
                                           : check_component_payload_digest(inputs[p]->segment_id(), *record,
                                                                            payload->bytes());
    if (valid) {
      auto image = validate_compound_sidecar_image(
          payload->bytes(), x, [&](std::span<const uint8_t> key, uint64_t id) -> Result<void> {
            auto it = source.find(id);
            if (it != source.end() && it->second == p) out.push_back({Bytes(key.begin(), key.end()), id});
            return {};
          });
      if (!image) valid = Err(image.error());
    }
    if (!valid) {
      table.mark_failed(slot.kind, valid.error().to_string());
      return Err(valid.error());
    }
    table.set_state(slot.kind, ComponentAvailability::available());
  }
  std::sort(out.begin(), out.end(), [](const CompoundSidecarEntry& a, const CompoundSidecarEntry& b) {
    const auto c = compare_bytes(a.key, b.key);
    return c != 0 ? c < 0 : a.id < b.id;
  });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key == b.key && a.id == b.id; }),
            out.end());
  return out;
}

void rebuild_pending(std::span<const LoadedSegment* const> inputs, CompactionWinners winners,
                     std::vector<Slot>& slots, bool edge) {
  std::vector<const SecondaryIndexManifestEntry*> decls;
  std::vector<Slot*> targets;
  for (Slot& s : slots) {
    if (s.pending && s.declaration->target.is_edge() == edge) {
      decls.push_back(s.declaration);
      targets.push_back(&s);
    }
  }
  if (decls.empty()) return;
  std::vector<Result<CompoundEntryGroup>> built;
  if (edge) {
    std::vector<EdgeFieldRow> rows;
    rows.reserve(winners.edges.size());
    for (const EdgeMergeWinner& w : winners.edges) rows.push_back({w.input, w.meta});
    built = build_edge_compound_sidecar_entries(inputs, rows, decls);
  } else {
    std::vector<NodeFieldRow> rows;
    rows.reserve(winners.nodes.size());
    for (const NodeMergeWinner& w : winners.nodes) rows.push_back({w.input, w.meta});
    built = build_node_compound_sidecar_entries(inputs, rows, decls);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i]->entries = std::move(built[i]);
    targets[i]->pending = false;
  }
}

}  // namespace

Result<CompactionCompoundSidecars> write_compaction_compound_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id, std::span<const LoadedSegment* const> inputs,
    CompactionWinners winners, std::span<const SecondaryIndexManifestEntry> declarations,
    const SegmentSourceDigests& groups) {
  CompactionCompoundSidecars out;
  std::vector<Slot> slots;
  for (SecondaryIndexKind pass : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
    for (const SecondaryIndexManifestEntry& d : declarations) {
      const std::optional<ComponentKindCode> code = compound_sidecar_kind(d);
      if (d.kind != pass || !code) continue;
      Slot slot;
      slot.declaration = &d;
      slot.kind = ComponentKind(*code, d.index_id);
      slots.push_back(std::move(slot));
    }
  }
  if (slots.empty()) return out;
  for (Slot& slot : slots) {
    const SecondaryIndexManifestEntry& d = *slot.declaration;
    if (d.state == SecondaryIndexState::Failed || !all_inputs_have_compound_sidecar(inputs, slot)) continue;
    Result<CompoundEntryGroup> reused = reuse_input_sidecars(inputs, winners, slot);
    if (reused) {
      slot.entries = std::move(reused);
      slot.pending = false;
    } else if (d.state == SecondaryIndexState::Ready && !slot.reason) {
      slot.reason = reason_of(reused.error());
    }
  }
  rebuild_pending(inputs, winners, slots, false);
  rebuild_pending(inputs, winners, slots, true);

  VS_TRY(create_dir_all(env, build_dir + "/" + kSecondaryIndexDirName));
  for (Slot& slot : slots) {
    const SecondaryIndexManifestEntry& d = *slot.declaration;
    auto& reasons = d.kind == SecondaryIndexKind::Equality ? out.failed_equality_indexes : out.failed_range_indexes;
    if (!slot.entries) {
      reasons.emplace_back(d.index_id, reason_of(slot.entries.error()));
      continue;
    }
    if (slot.reason) reasons.emplace_back(d.index_id, *slot.reason);
    const std::string rel = sidecar_relative_path(d);
    auto record = build_compound_sidecar(env, build_dir + "/" + rel, rel, segment_id, 1, d, groups, *slot.entries);
    if (!record) {
      (void)env.remove_file(build_dir + "/" + rel);
      reasons.emplace_back(d.index_id, reason_of(record.error()));
      continue;
    }
    out.records.push_back(std::move(*record));
    if (d.state == SecondaryIndexState::Ready) out.stats.push_back(VS_TRY(build_compound_sidecar_stats(d, *slot.entries)));
  }
  std::stable_sort(out.stats.begin(), out.stats.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  return out;
}

}  // namespace velstrand
