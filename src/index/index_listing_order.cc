// The order in which index listing statements return declarations.
#include "index/index_listing_order.h"

#include <algorithm>
#include <string_view>

namespace velstrand {
namespace {

// -1, 0 or 1 as a field compares: (source, name), source 0 for a property
// and 1 for a metadata field.
int compare_field(const SecondaryIndexFieldManifest& a, const SecondaryIndexFieldManifest& b) {
  const int sa = a.is_property() ? 0 : 1;
  const int sb = b.is_property() ? 0 : 1;
  if (sa != sb) return sa < sb ? -1 : 1;
  const int c = a.name().compare(b.name());  // bytewise, a prefix first
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool index_listing_row_less(const IndexListingRow& a, const IndexListingRow& b) {
  if (a.edge != b.edge) return !a.edge;
  if (const int c = std::string_view(a.label).compare(b.label); c != 0) return c < 0;
  const size_t n = std::min(a.fields.size(), b.fields.size());
  for (size_t i = 0; i < n; ++i) {
    if (const int c = compare_field(a.fields[i], b.fields[i]); c != 0) return c < 0;
  }
  if (a.fields.size() != b.fields.size()) return a.fields.size() < b.fields.size();
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.index_id < b.index_id;
}

void sort_index_listing_rows(std::vector<IndexListingRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), index_listing_row_less);
}

}  // namespace velstrand
