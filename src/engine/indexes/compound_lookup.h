// Compound index lookups over every source of a read view: the ids of the
// live nodes (node field-list index) or edges (edge field-list index) whose
// key under the declaration lies in a byte range, for the node query
// planner.
//
// A lookup names equal values for the leading fields and optionally a
// numeric range over the next one (compound_lookup_key_range turns it into
// key bytes). Candidates come from each memtable's postings and from each
// segment's compound sidecar; a segment whose sidecar is missing or
// unusable (damaged, CRC mismatch, built for another declaration) is
// scanned instead, and damage met on the way is handed back as index
// health reports. Every candidate is then checked against its visible
// version (the first source holding a version or a tombstone of its id
// decides, at the view's snapshot): it must carry the label and its key
// must lie in the range. So the answer is exactly the brute-force one,
// whatever the sidecars' state. Prune policies and validity windows are not
// applied; the caller's read does that.
//
// Ids ascend, at most `limit` of them (the list grows with what is found).
// Errors: InvalidOperation for a bad request (not a field-list declaration,
// more values than fields, a non-numeric or NaN range bound, a range over a
// field past the last); a stored record that cannot be read fails the
// lookup. Runs on the caller's thread, takes no engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/indexes/index_health_report.h"
#include "engine/view/read_view.h"
#include "index/compound_key.h"
#include "index/compound_sidecar_read.h"
#include "index/secondary_index.h"

namespace velstrand {

struct CompoundLookup {
  // Equal values for the leading fields, in field order.
  std::vector<CompoundFieldValue> prefix;
  // A range over the field after the prefix; numbers only.
  std::optional<CompoundFieldValue> lower;
  bool lower_inclusive = true;
  std::optional<CompoundFieldValue> upper;
  bool upper_inclusive = true;
};

// The key bytes the lookup selects. Without a range: every key beginning
// with the prefix's components. With one: those whose next component is a
// number within the bounds.
Result<CompoundKeyRange> compound_lookup_key_range(const SecondaryIndexManifestEntry& declaration,
                                                   const CompoundLookup& lookup);

struct CompoundLookupResult {
  std::vector<uint64_t> ids;
  // Segments answered by a scan instead of their sidecar.
  uint64_t scanned_segments = 0;
  // Damaged sidecars met (report_kind 2 equality, 3 range).
  std::vector<IndexHealthReport> health;
};

Result<CompoundLookupResult> compound_index_ids(const SourceList& sources,
                                                const SecondaryIndexManifestEntry& declaration,
                                                const CompoundKeyRange& range, uint64_t limit);

// The lookup on a fresh read view of `engine` for the declared index
// `index_id`, each damaged sidecar met reported to index health (which
// marks the index Failed). InvalidOperation for an unknown index id.
Result<std::vector<uint64_t>> lookup_compound_index(DatabaseEngine& engine, uint64_t index_id,
                                                    const CompoundLookup& lookup, uint64_t limit);

// The same answer by a scan of every record of the label in every source,
// using no postings and no sidecar.
Result<std::vector<uint64_t>> compound_index_scan_ids(const SourceList& sources,
                                                      const SecondaryIndexManifestEntry& declaration,
                                                      const CompoundKeyRange& range, uint64_t limit);

}  // namespace velstrand
