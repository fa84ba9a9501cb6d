// The order in which index listing statements return declarations: target
// (nodes first), label name bytes, field lists field by field (property
// fields before metadata fields, then the key or metadata name bytes; a list
// that is a prefix of the other first), index kind, index id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/secondary_index.h"

namespace velstrand {

// One declaration as a listing shows it.
struct IndexListingRow {
  bool edge = false;
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SecondaryIndexState state = SecondaryIndexState::Building;
  std::optional<std::string> last_error;
  uint64_t index_id = 0;
};

// True when `a` lists before `b`.
bool index_listing_row_less(const IndexListingRow& a, const IndexListingRow& b);

// Sorts rows into listing order.
void sort_index_listing_rows(std::vector<IndexListingRow>& rows);

}  // namespace velstrand
