// The 192-byte identity header at the start of every component file
// (segment.core included).
#include "segment/component_header.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/bytes.h"

namespace velstrand {

namespace {

constexpr uint8_t kMagic[8] = {'V', 'L', 'C', 'I', 'D', '0', '1', 0};

// Stores `v` little-endian on every host; 0x0102 as a uint16_t at offset 8 puts 02 in byte 8 and
// 01 in byte 9. The offset is not checked, so the caller must leave sizeof(T) bytes.
template <typename T>
void put(ComponentHeaderBytes& b, size_t offset, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    b[offset + i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * i));
  }
}

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

Digest32 digest_at(const uint8_t* p) {
  Digest32 d;
  std::memcpy(d.data(), p, d.size());
  return d;
}

EngineError header_error(std::string message) { return EngineError::manifest(std::move(message)); }

}  // namespace

ComponentHeaderBytes encode_component_identity_header(const ComponentIdentityHeader& h) {
  // Starting from zeros fills the gaps at 10-11, 130-135 and 176-191, and the digest area when
  // there is no digest. The parser rejects a header in which these are nonzero.
  ComponentHeaderBytes b{};
  std::memcpy(b.data(), kMagic, 8);
  put<uint16_t>(b, 8, kComponentHeaderVersion);
  put<uint32_t>(b, 12, h.segment_format_version);
  put<uint64_t>(b, 16, h.segment_id);
  put<uint32_t>(b, 24, kind_to_tag(h.kind));
  put<uint32_t>(b, 28, h.logical_format_version);
  put<uint64_t>(b, 32, h.created_generation);
  put<uint64_t>(b, 40, h.payload_offset);
  put<uint64_t>(b, 48, h.payload_len);
  std::memcpy(b.data() + 56, h.component_id.data(), 32);
  std::memcpy(b.data() + 88, h.dependency_digest.data(), 32);
  put<uint64_t>(b, 120, h.build_fingerprint);
  // The flag keeps an absent digest distinct from a present one whose bytes happen to be zero.
  b[128] = h.payload_digest ? 1 : 0;
  b[129] = h.kind.has_index_id() ? 1 : 0;
  if (h.payload_digest) std::memcpy(b.data() + 136, h.payload_digest->data(), 32);
  put<uint64_t>(b, 168, h.kind.index_id());
  return b;
}

// Checking the length first keeps every fixed offset below in bounds; bytes past the header are
// ignored. Ids, offsets and lengths are returned as stored, without recomputing or comparing them.
Result<ComponentIdentityHeader> parse_component_identity_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kComponentHeaderLen) {
    return Err(header_error("component identity header is too short"));
  }
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic, 8) != 0) {
    return Err(header_error("component identity header has bad magic"));
  }
  const auto version = get_le<uint16_t>(p + 8);
  if (version != kComponentHeaderVersion) {
    return Err(header_error(
        fmt::format("unsupported component identity header version {}", version)));
  }
  if (get_le<uint16_t>(p + 10) != 0) {
    return Err(header_error("component identity header reserved field is nonzero"));
  }
  // Insisting on zeros means that a header carrying data in these ranges is refused instead of
  // being read with that data dropped.
  if (!all_zero(bytes.subspan(130, 6)) || !all_zero(bytes.subspan(176, 16))) {
    return Err(header_error("component identity header reserved bytes are nonzero"));
  }
  ComponentIdentityHeader h;
  switch (p[128]) {
    case 1: h.payload_digest = digest_at(p + 136); break;
    case 0:
      if (!all_zero(bytes.subspan(136, 32))) {
        return Err(header_error(
            "component identity header has digest bytes without payload digest flag"));
      }
      break;
    default: return Err(header_error("component identity header has invalid payload digest flag"));
  }
  std::optional<uint64_t> index_id;
  const auto raw_index_id = get_le<uint64_t>(p + 168);
  // With flag 1 an index id of 0 is a real id, while with flag 0 the same eight zero bytes mean
  // that there is none.
  switch (p[129]) {
    case 0:
      if (raw_index_id != 0) {
        return Err(header_error("component identity header has index_id bytes without index flag"));
      }
      break;
    case 1: index_id = raw_index_id; break;
    default: return Err(header_error("component identity header has invalid index_id flag"));
  }
  const auto kind_tag = get_le<uint32_t>(p + 24);
  // A tag can be refused in two ways: VS_TRY passes on an error from the lookup, and an empty
  // result becomes the unknown-kind error below.
  auto kind = VS_TRY(component_kind_from_tag(kind_tag, index_id));
  if (!kind) return Err(header_error("component identity header has unknown kind tag"));
  h.kind = *kind;
  h.segment_format_version = get_le<uint32_t>(p + 12);
  h.segment_id = get_le<uint64_t>(p + 16);
  h.logical_format_version = get_le<uint32_t>(p + 28);
  h.created_generation = get_le<uint64_t>(p + 32);
  h.payload_offset = get_le<uint64_t>(p + 40);
  h.payload_len = get_le<uint64_t>(p + 48);
  h.component_id = digest_at(p + 56);
  h.dependency_digest = digest_at(p + 88);
  h.build_fingerprint = get_le<uint64_t>(p + 120);
  return h;
}

}  // namespace velstrand
