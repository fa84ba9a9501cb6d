// The payload of a compound sidecar: for one field-list index on one
// segment, the sorted table of the compound keys the segment's nodes or
// edges take, each with the ascending ids that take it.
//
// Layout (offsets from the first payload byte, integers little-endian):
//   0   magic "VLCIX01\0"            8
//   8   format version 1 (u16)       10  header length 120 (u16)
//   12  side + 1 (1 node, 2 edge)    13  kind + 1 (1 equality, 2 range)
//   14  reserved 0 (u16)             16  index id (u64)
//   24  declaration fingerprint      32  field count 1..8 (u16)
//   34  field-kind mask: 2 when a field is a property, +1 when one is metadata
//   36  key count n                  44  posting count p
//   52  key table offset 120         60  key table length 8 + 24·n
//   68  key bytes offset 128 + 24·n  76  key bytes length K
//   84  postings offset (end of the key bytes raised to a multiple of 8)
//   92  postings length 8·p          100 CRC-32 of bytes [104, end) (u32)
//   104 16 reserved zero bytes       120 n again, then n table entries of
//   24 bytes (key offset u64, key length u32, postings byte offset u64, id
//   count u32), the keys, zero padding, the ids as u64.
// Keys strictly ascend as unsigned byte strings, each has at least one id,
// ids strictly ascend within a key, and everything is packed without gaps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/secondary_index.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand {

inline constexpr uint64_t kCompoundSidecarHeaderLen = 120;
inline constexpr uint64_t kCompoundSidecarEntryLen = 24;
inline constexpr size_t kCompoundSidecarMaxFields = 8;

// The declaration a sidecar is written for, and what a reader believes it
// must be. `fields` is a view of the declaration's fields, which must
// outlive the context.
struct CompoundSidecarContext {
  std::span<const SecondaryIndexFieldManifest> fields;
  uint64_t index_id = 0;
  uint64_t declaration_fingerprint = 0;
  bool is_edge = false;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;

  // For a field-list declaration (a property declaration gives no fields,
  // which every layout check refuses).
  static CompoundSidecarContext of(const SecondaryIndexManifestEntry& declaration);
};

struct CompoundSidecarEntry {
  Bytes key;
  uint64_t id = 0;
};

// The whole payload of `entries` (any order, repeats allowed). Every key is
// decoded against the fields before anything is laid out; the first one
// refused fails the call with the decoder's error.
Result<Bytes> encode_compound_sidecar(const CompoundSidecarContext& context,
                                      std::span<const CompoundSidecarEntry> entries);

}  // namespace velstrand
