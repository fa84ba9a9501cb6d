// The Unicode tables of the case functions, generated from the Unicode
// database by scripts/gen_unicode_case_tables.py: each mapping table is
// sorted by code point and names its target in kMappingPool; the range
// tables are sorted and disjoint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velstrand::query::unicode_tables {

struct CaseMapping {
  char32_t from;
  uint16_t offset;  // into kMappingPool
  uint8_t length;
};

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

extern const CaseMapping kLowerMappings[];
extern const size_t kLowerMappingsCount;
extern const CaseMapping kUpperMappings[];
extern const size_t kUpperMappingsCount;
extern const char32_t kMappingPool[];
extern const CodePointRange kCasedRanges[];
extern const size_t kCasedRangesCount;
extern const CodePointRange kCaseIgnorableRanges[];
extern const size_t kCaseIgnorableRangesCount;

}  // namespace velstrand::query::unicode_tables
