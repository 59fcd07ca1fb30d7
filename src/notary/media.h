#pragma once
// The media layer of the notarised recording: one sent frame as a self-describing chunk
// plaintext (envelope ‖ payload), the key-exchange transcript and its signatures, the
// derivation of the per-party stream keys, and sealing of a chunk with AES-256-GCM.
//
// Thread contract: plain values and free functions, safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "notary/crypto.h"

namespace sd::media {

using notary::ByteView;

inline constexpr uint64_t kSuiteID = 1;

struct Envelope {
  uint64_t V = 1;
  std::string Type;
  uint64_t InitRef = 0;
  uint64_t Width = 0;
  uint64_t Height = 0;
  uint64_t PTSMS = 0;
  Bytes Hdr;
  uint64_t Monitor = 0;
  uint64_t ScreenW = 0;
  uint64_t ScreenH = 0;
  int64_t OffsetX = 0;
  int64_t OffsetY = 0;
  uint64_t Quality = 0;

  // The first rule the envelope breaks, in the fixed order of the checks.
  Status Validate() const;
  // The deterministic CBOR map (zero optional fields left out).
  Result<Bytes> Encode() const;
};

// Validates and returns encoding ‖ payload.
Result<Bytes> EncodeChunk(const Envelope& env, ByteView payload);

struct DecodedChunk {
  Envelope env;
  Bytes payload;
};
// The reverse of EncodeChunk: one deterministic CBOR map, then the payload. Refuses unknown
// keys, keys of the wrong kind, a zero field that should have been left out, and an envelope
// that does not validate.
Result<DecodedChunk> DecodeChunk(ByteView plaintext);

struct Transcript {
  std::string SessionID;
  uint64_t SuiteID = kSuiteID;
  Bytes OperatorPK;
  Bytes ClientPK;
  Bytes EphO;
  Bytes EphC;

  Status Validate() const;
  // Internal error "media: invariant violation: ..." on a transcript that does not validate.
  Result<Bytes> Encode() const;
  Result<Bytes> Hash() const;
};

// The bytes a role's transcript signature covers.
Bytes transcriptSigningBytes(ByteView transcriptHash, std::string_view role);
Result<Bytes> SignTranscript(ByteView identityPriv, std::string_view role, ByteView th);
bool VerifyTranscriptSig(ByteView identityPub, std::string_view role, ByteView sig, ByteView th);

struct Keys {
  std::array<uint8_t, 32> KeyO{};
  std::array<uint8_t, 32> KeyC{};
  std::array<uint8_t, 32> ConfirmO{};
  std::array<uint8_t, 32> ConfirmC{};
};

// On any failure `out` is left all zero.
Status DeriveKeys(ByteView shared, ByteView th, Keys& out);

Bytes SealAAD(std::string_view sessionID, std::string_view party, uint64_t seq);
std::array<uint8_t, 12> SealNonce(uint64_t seq);
Result<Bytes> SealChunk(std::string_view sessionID, std::string_view party, uint64_t suite,
                        uint64_t seq, ByteView plaintext, ByteView key);
// The reverse of SealChunk, for a verifier holding the key.
Result<Bytes> OpenChunk(std::string_view sessionID, std::string_view party, uint64_t suite,
                        uint64_t seq, ByteView sealed, ByteView key);

}  // namespace sd::media
