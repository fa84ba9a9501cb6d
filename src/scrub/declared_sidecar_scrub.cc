// The declared node-property sidecars of a segment in the semantic pass.
#include "scrub/declared_sidecar_scrub.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/value_keys.h"
#include "scrub/node_semantic_scrub.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

namespace {

using K = ComponentKindCode;

// Every selected declaration whose kind is not Range takes the equality path, so a further index
// kind would need its own branch wherever this is tested.
bool is_range(const SecondaryIndexManifestEntry& d) { return d.kind == SecondaryIndexKind::Range; }

// All outcomes here, a missing or unreadable sidecar as much as differing contents, go out as
// SemanticMismatch under the one semantic kind; only the detail text tells them apart.
void add_finding(std::vector<ComponentScrubFinding>& out, std::string detail) {
  out.push_back({std::string(kNodeSemanticKind), ComponentScrubFindingType::SemanticMismatch,
                 std::move(detail)});
}

// Every entry of a validated range sidecar, in stored order. The reads
// stay bounded by the payload whatever the header says.
Result<std::vector<RangeSidecarEntry>> read_range_entries(SidecarBytes p) {
  const uint64_t n = VS_TRY(read_u64_at(p, 0));
  // Nothing is reserved from n, so an inflated count ends in a failed read past the payload
  // instead of a huge allocation up front.
  std::vector<RangeSidecarEntry> out;
  for (uint64_t i = 0; i < n; ++i) {
    // Entries follow the 8-byte count back to back: entry 0 starts at byte 8, entry 2 at 8 + 2 *
    // kRangeEntryBytes. The node id sits 24 bytes into its entry, after the key.
    const uint64_t at = 8 + kRangeEntryBytes * i;
    RangeSidecarEntry e;
    e.key = VS_TRY(read_range_sidecar_entry(p, at));
    e.id = VS_TRY(read_u64_at(p, at + 24));
    out.push_back(e);
  }
  return out;
}

// Every group of a validated equality sidecar, by ascending hash.
Result<std::vector<EqualitySidecarGroup>> read_equality_groups(SidecarBytes p) {
  const uint64_t g = VS_TRY(read_u64_at(p, 0));
  // The ordered map yields the groups by ascending hash whatever the row order, which the
  // positional comparison with the expected groups relies on.
  std::map<uint64_t, std::vector<uint64_t>> groups;
  for (uint64_t i = 0; i < g; ++i) {
    const uint64_t row = 8 + kEqualityGroupRowBytes * i;
    const uint64_t hash = VS_TRY(read_u64_at(p, row));
    // The offset counts from the start of the payload, not from the row or the end of the row
    // table.
    const uint64_t offset = VS_TRY(read_u64_at(p, row + 8));
    const uint32_t count = VS_TRY(read_u32_at(p, row + 16));
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < count; ++k) {
      // Keeps offset + 8 * k from wrapping round to a small, readable position. With k = 1, an
      // offset of UINT64_MAX - 7 is refused because the sum would be 0, where the group count
      // lies. The product itself cannot overflow, as count has 32 bits.
      if (offset > UINT64_MAX - 8 * k) {
        return Err(EngineError::corrupt_record("u64 offset overflow"));
      }
      ids.push_back(VS_TRY(read_u64_at(p, offset + 8 * k)));
    }
    groups[hash] = std::move(ids);
  }
  std::vector<EqualitySidecarGroup> out;
  for (auto& [hash, ids] : groups) out.push_back({hash, std::move(ids)});
  return out;
}

// Only the member matching the declaration's kind is filled; the other stays empty.
struct Stored {
  std::vector<RangeSidecarEntry> range;
  std::vector<EqualitySidecarGroup> equality;
};

enum class Outcome : uint8_t { Read, Missing, CannotRead };

// Steps of one declaration under its cache's lock: find or open the
// sidecar, validate it once, record it available and read it whole. On a
// validation or read failure the entry is evicted and the error returned
// in `error`; the caller marks the sidecar corrupt after the lock is
// released.
Outcome load_sidecar(const LoadedSegment& seg, const SecondaryIndexManifestEntry& d, Stored& stored,
                     std::string& error, bool& mark_corrupt) {
  PropertySidecarCache& cache = seg.sidecar_cache();
  const bool range = is_range(d);
  std::mutex& mu = range ? cache.range_mu : cache.equality_mu;
  auto& entries = range ? cache.range : cache.equality;
  const ComponentKind kind(range ? K::NodePropertyRangeIndex : K::NodePropertyEqualityIndex, d.index_id);
  const PropertySidecarCache::Key key{d.index_id, false};
  SegmentComponentTable& table = seg.components();

  // Held until return, through validation and the full read, because `it` and `e` point into the
  // shared map and another holder of the lock could erase the entry.
  std::lock_guard lock(mu);
  auto it = entries.find(key);
  if (it == entries.end()) {
    const ComponentAvailability before = table.get_state(kind);
    // A recorded Missing state is not taken as final: it falls through and the open is tried
    // again. Other unusable states stop here.
    if (!before.usable() && before.state != ComponentAvailability::State::Missing) {
      // Already known to be unusable on this reader: no sidecar to read.
      table.set_state(kind, before);
      return Outcome::Missing;
    }
    std::optional<ComponentPayload> payload = table.open_sidecar_component(nullptr, kind);
    if (!payload) {
      // The state is read again after the failed open because it tells an absent sidecar from one
      // that could not be opened, and supplies the reason. mark_corrupt stays false on both paths.
      const ComponentAvailability after = table.get_state(kind);
      if (after.state == ComponentAvailability::State::Missing) return Outcome::Missing;
      error = after.reason;
      return Outcome::CannotRead;
    }
    // Both flags start false, so a freshly opened payload goes through the validation below, while
    // an entry validated earlier skips it.
    it = entries.emplace(key, SidecarCacheEntry{std::move(*payload), false, false}).first;
  }
  SidecarCacheEntry& e = it->second;
  if (!e.fully_validated) {
    Result<void> valid = range ? validate_range_sidecar(e.bytes()) : validate_equality_sidecar(e.bytes());
    if (!valid) {
      // This destroys what `e` refers to, so the error text is taken from `valid` and `e` is not
      // touched again.
      entries.erase(it);
      error = valid.error().to_string();
      mark_corrupt = true;
      return Outcome::CannotRead;
    }
    e.fully_validated = e.header_valid = true;
  }
  table.set_state(kind, ComponentAvailability::available());
  if (range) {
    auto read = read_range_entries(e.bytes());
    if (read) {
      stored.range = std::move(*read);
      return Outcome::Read;
    }
    error = read.error().to_string();
  } else {
    auto read = read_equality_groups(e.bytes());
    if (read) {
      stored.equality = std::move(*read);
      return Outcome::Read;
    }
    error = read.error().to_string();
  }
  // Reached only when reading a validated sidecar failed. Dropping the entry makes the next load
  // open and validate it anew instead of trusting the cached flag.
  entries.erase(it);
  mark_corrupt = true;
  return Outcome::CannotRead;
}

}  // namespace

DeclaredIndexExpectations::DeclaredIndexExpectations(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  for (const SecondaryIndexManifestEntry& d : declarations) {
    // Declarations that are not Ready or have another target are never selected, so they produce
    // no expectations and no findings.
    if (d.target.tag != SecondaryIndexTargetTag::NodeProperty || d.state != SecondaryIndexState::Ready) {
      continue;
    }
    selected_.push_back(d);
    if (is_range(d)) {
      range_.try_emplace(d.index_id);
    } else {
      equality_.try_emplace(d.index_id);
    }
  }
}

// A node counts for a declaration only if it has the label and carries the property. A range index
// also skips values without a numeric sort key, whereas an equality index takes any value, and
// values with equal hashes share one group.
void DeclaredIndexExpectations::add_node(NodeId id, const NodeLabelSet& labels, const PropMap& props) {
  for (const SecondaryIndexManifestEntry& d : selected_) {
    if (std::find(labels.begin(), labels.end(), d.target.label_id) == labels.end()) continue;
    auto it = props.find(std::string_view(d.target.prop_key));
    if (it == props.end()) continue;
    if (is_range(d)) {
      if (auto key = numeric_range_sort_key(it->second)) range_[d.index_id].push_back({*key, id});
    } else {
      equality_[d.index_id][prop_value_hash(it->second)].push_back(id);
    }
  }
}

// Merges another collector by appending, without ordering: ids [1, 4] and [2] under one hash
// become [1, 4, 2]. Call it before finish(), and do not use `other` afterwards, since its range
// vectors may have been moved out.
void DeclaredIndexExpectations::absorb(DeclaredIndexExpectations&& other) {
  for (auto& [id, entries] : other.range_) {
    std::vector<RangeSidecarEntry>& mine = range_[id];
    if (mine.empty()) {
      mine = std::move(entries);
    } else {
      mine.insert(mine.end(), entries.begin(), entries.end());
    }
  }
  for (auto& [id, groups] : other.equality_) {
    EqualityEntries& mine = equality_[id];
    for (auto& [hash, ids] : groups) {
      std::vector<uint64_t>& into = mine[hash];
      into.insert(into.end(), ids.begin(), ids.end());
    }
  }
}

// Run once all add_node and absorb calls are done and before the expectations are compared,
// because those calls append in arrival order while the comparison goes position by position.
void DeclaredIndexExpectations::finish() {
  for (auto& [id, entries] : range_) finish_range_entries(entries);
  for (auto& [id, entries] : equality_) finish_equality_entries(entries);
}

// The span points into this object's own vector, so it must not outlive the object or a later
// add_node or absorb. An unknown id gives an empty span.
std::span<const RangeSidecarEntry> DeclaredIndexExpectations::range(uint64_t index_id) const {
  auto it = range_.find(index_id);
  if (it == range_.end()) return {};
  return it->second;
}

std::vector<EqualitySidecarGroup> DeclaredIndexExpectations::equality(uint64_t index_id) const {
  std::vector<EqualitySidecarGroup> out;
  auto it = equality_.find(index_id);
  if (it == equality_.end()) return out;
  for (const auto& [hash, ids] : it->second) out.push_back({hash, ids});
  return out;
}

void scrub_declared_property_sidecars(const LoadedSegment& segment,
                                      const DeclaredIndexExpectations& expectations,
                                      std::vector<ComponentScrubFinding>& out) {
  for (const SecondaryIndexManifestEntry& d : expectations.selected()) {
    const bool range = is_range(d);
    const std::string_view kind_text = range ? "range" : "equality";
    Stored stored;
    std::string error;
    bool mark_corrupt = false;
    const Outcome outcome = load_sidecar(segment, d, stored, error, mark_corrupt);
    if (mark_corrupt) {
      // Runs after load_sidecar has returned and so released the cache lock.
      segment.components().mark_failed(
          ComponentKind(range ? K::NodePropertyRangeIndex : K::NodePropertyEqualityIndex, d.index_id), error);
    }
    if (outcome == Outcome::Missing) {
      add_finding(out, fmt::format("declared node-property {} index {} sidecar is missing", kind_text, d.index_id));
      continue;
    }
    if (outcome == Outcome::CannotRead) {
      add_finding(out, fmt::format("cannot read declared node-property {} index {} for semantic scrub: {}",
                                   kind_text, d.index_id, error));
      continue;
    }
    const std::string subject = fmt::format("declared node-property {} index {}", kind_text, d.index_id);
    if (range) {
      std::span<const RangeSidecarEntry> want = expectations.range(d.index_id);
      // The four-iterator form also compares lengths, so three expected entries against two stored
      // ones is a mismatch, and two empty lists are equal.
      if (!std::equal(want.begin(), want.end(), stored.range.begin(), stored.range.end())) {
        add_finding(out, index_mismatch_detail(subject, want, stored.range));
      }
    } else {
      const std::vector<EqualitySidecarGroup> want = expectations.equality(d.index_id);
      if (want != stored.equality) {
        add_finding(out, index_mismatch_detail(subject, std::span<const EqualitySidecarGroup>(want),
                                               std::span<const EqualitySidecarGroup>(stored.equality)));
      }
    }
  }
}

}  // namespace velstrand
