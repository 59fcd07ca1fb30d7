#pragma once
// The primitives of the notarised recording, through OpenSSL 3 EVP: SHA-256, pure Ed25519
// (no pre-hash, empty context), X25519, HKDF-SHA-256 (RFC 5869), AES-256-GCM with a 12-byte
// nonce and 16-byte tag, the system's random source and constant-time comparison.
//
// Private Ed25519 keys are 64 bytes: the 32-byte seed followed by its public key. A key
// whose second half is not the seed's public key is refused, never used.
//
// Thread contract: free functions without shared state; safe from any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace sd::notary {

using ByteView = std::span<const uint8_t>;

// Fills `out` with random bytes; the recording's key generation takes one of these so a
// test can make it deterministic. An empty function means the system's source.
using RandomSource = std::function<Status(std::span<uint8_t> out)>;
Status systemRandom(std::span<uint8_t> out);

// True when both have the same length and the same bytes; every byte is compared.
bool ctEqual(ByteView a, ByteView b);
// True when every byte is zero; every byte is looked at.
bool ctIsZero(ByteView a);

Bytes sha256(ByteView data);

struct Ed25519KeyPair {
  Bytes priv;  // 64 bytes: seed ‖ public
  Bytes pub;   // 32 bytes
};
Result<Ed25519KeyPair> ed25519FromSeed(ByteView seed);
Result<Ed25519KeyPair> ed25519Generate(const RandomSource& rand = {});
// Refuses a key that is not 64 bytes or whose public half does not belong to its seed.
Result<Bytes> ed25519Sign(ByteView priv, ByteView message);
// False for a key that is not 32 bytes, a signature that is not 64 bytes, or a bad signature.
bool ed25519Verify(ByteView pub, ByteView message, ByteView sig);

struct X25519KeyPair {
  Bytes priv;  // 32 bytes
  Bytes pub;   // 32 bytes
};
Result<X25519KeyPair> x25519FromPrivate(ByteView priv);
Result<X25519KeyPair> x25519Generate(const RandomSource& rand = {});
// The shared secret; a peer key that is not 32 bytes, or a low-order point (all-zero
// result), is an error.
Result<Bytes> x25519(ByteView priv, ByteView peerPub);

Result<Bytes> hkdfExtract(ByteView salt, ByteView ikm);
Result<Bytes> hkdfExpand(ByteView prk, ByteView info, size_t length);

// ciphertext ‖ tag
Result<Bytes> aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The plaintext, or an error when the tag does not verify.
Result<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace sd::notary
