// Checksums and digests used across file formats: CRC-32 (IEEE), SHA-256 and
// FNV-1a (64- and 128-bit state).
#include "util/hash.h"

// The library's low-level SHA-256 (marked deprecated in favour of its
// generic digest interface): it is pure computation on a state the caller
// holds. The generic interface sets the library up at its first use (its
// default context, configuration and providers, under its own locks) and
// allocates per digest: a first use on an engine thread that ran out of
// memory there left a half-made library that later uses crashed in, and a
// child forked while a parent thread held one of those locks waited on it
// for good. This form needs no set-up, takes no lock and allocates nothing,
// with the same processor-specific code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>

namespace velstrand {

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// The low-level calls fail for no input: they only compute.
void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty() && SHA256_Update(&impl_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (SHA256_Final(out.data(), &impl_->ctx) != 1) std::abort();
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace velstrand
