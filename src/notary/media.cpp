/*
 * Turns a frame into sealed bytes and back, and derives the keys for it. On the way out
 * EncodeChunk checks an envelope and puts its CBOR map ahead of the payload, and SealChunk
 * encrypts the result; OpenChunk and DecodeChunk undo the two steps in reverse order.
 * Transcript::Hash condenses what both parties must agree on; the signatures cover that hash, and
 * DeriveKeys feeds it into HKDF with the shared secret. Nothing here keeps state, so the caller
 * supplies the sequence numbers and must not repeat one under the same key.
 */
#include "notary/media.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/log_format.h"
#include "notary/cbor.h"

namespace sd::media {
namespace {

// Each kind of encoded array opens with its own tag, so bytes made for one use cannot pass for
// another. Both ends must hold identical tags.
constexpr std::string_view kTranscriptTag = "sd-notary/kx/v1";
constexpr std::string_view kTranscriptSigTag = "sd-notary/kx/v1/sig";
constexpr std::string_view kMediaTag = "sd-notary/media/v1";

// The numbers must equal byte 6 of the wire header; -1 tells Validate that the type is not a
// frame.
int frameCodec(std::string_view type) {
  if (type == "jpeg") return 0;
  if (type == "h264") return 1;
  if (type == "tilebatch_v1") return 2;
  return -1;
}

bool validRole(std::string_view r) {
  return r == "O" || r == "C";
}

}  // namespace

// Types fall into two families with different rules: frames, which carry the wire header, and the
// fMP4 pair "init" and "media", which must leave the frame fields at zero.
Status Envelope::Validate() const {
  if (V != 1) return fail(fmt::format("media: unsupported envelope version {}", V));
  if (Type.size() > 16) {
    return fail(fmt::format("media: envelope type too long ({} bytes)", Type.size()));
  }
  if (int codec = frameCodec(Type); codec >= 0) {
    if (InitRef != 0) return fail("media: frame envelope must not carry init_ref");
    if (Hdr.size() != 8) return fail("media: frame envelope requires the 8-byte wire header");
    // The size check above keeps this four-byte read and Hdr[6] below in range.
    if (std::string_view(reinterpret_cast<const char*>(Hdr.data()), 4) != "NTRS") {
      return fail("media: frame envelope wire header has wrong magic");
    }
    // Type "h264" maps to 1, so its header must have 1 in byte 6.
    if (Hdr[6] != codec) return fail("media: envelope type and wire codec byte disagree");
    if (Width == 0 || Height == 0) {
      return fail("media: frame envelope requires a non-zero send resolution");
    }
    return {};
  }
  if (Type == "init" || Type == "media") {
    // Zero means "no reference", which is why "media" needs a non-zero value and "init" must have
    // none.
    if (Type == "init" && InitRef != 0) return fail("media: init envelope must not carry init_ref");
    if (Type == "media" && InitRef == 0) return fail("media: media envelope requires init_ref");
    if (!Hdr.empty() || Monitor != 0 || ScreenW != 0 || ScreenH != 0 || OffsetX != 0 ||
        OffsetY != 0 || Quality != 0) {
      return fail("media: fMP4 envelope must not carry frame fields");
    }
    return {};
  }
  return fail("media: unknown envelope type");
}

// Does not validate; EncodeChunk does that first. Leaving out zero fields gives an envelope a
// single form, and DecodeChunk refuses the other one. A new field needs a branch there too, since
// unknown keys are errors.
Result<Bytes> Envelope::Encode() const {
  cbor::MapBuilder m;
  m.addUint("v", V);
  m.addText("type", Type);
  if (InitRef != 0) m.addUint("init_ref", InitRef);
  m.addUint("width", Width);
  m.addUint("height", Height);
  m.addUint("pts_ms", PTSMS);
  if (!Hdr.empty()) m.addBytes("hdr", Hdr);
  if (Monitor != 0) m.addUint("monitor", Monitor);
  if (ScreenW != 0) m.addUint("screen_w", ScreenW);
  if (ScreenH != 0) m.addUint("screen_h", ScreenH);
  if (OffsetX != 0) m.addInt("offset_x", OffsetX);
  if (OffsetY != 0) m.addInt("offset_y", OffsetY);
  if (Quality != 0) m.addUint("quality", Quality);
  auto out = m.encode();
  if (!out) return fail(Error::wrap("media: CBOR encode envelope", out.error()));
  return out;
}

Result<Bytes> EncodeChunk(const Envelope& env, ByteView payload) {
  if (auto st = env.Validate(); !st) return fail(st.error());
  auto out = env.Encode();
  if (!out) return out;
  // No length goes between the two parts: a CBOR map marks its own end, so the decoder can find
  // where the payload starts.
  out->insert(out->end(), payload.begin(), payload.end());
  return out;
}

Result<DecodedChunk> DecodeChunk(ByteView plaintext) {
  auto item = cbor::decodeFirst(plaintext);
  if (!item) return fail(Error::wrap("media: decode envelope", item.error()));
  const cbor::Value& map = item->first;
  if (map.kind != cbor::Value::Kind::Map) return fail("media: decode envelope: not a map");
  DecodedChunk out;
  Envelope& e = out.env;
  // The struct starts with V = 1; clearing it keeps that default from standing in for a version
  // not yet read.
  e.V = 0;
  int required = 0;  // v, type, width, height and pts_ms are always written
  for (size_t idx = 0; idx < map.keys.size(); ++idx) {
    const cbor::Value& k = map.keys[idx];
    const cbor::Value& v = map.values[idx];
    if (k.kind != cbor::Value::Kind::Text) return fail("media: decode envelope: key is not text");
    const std::string key(k.bytes.begin(), k.bytes.end());
    using K = cbor::Value::Kind;
    auto wrongKind = [&] {
      return fail(fmt::format("media: decode envelope: key {} has the wrong kind", goQuote(key)));
    };
    // With omitted set, the key is one that Encode drops at zero, so an explicit zero is a second
    // encoding of the same envelope and is refused.
    auto uintField = [&](uint64_t& f, bool omitted) -> Status {
      if (v.kind != K::Uint) return wrongKind();
      if (omitted && v.number == 0) {
        return fail(fmt::format("media: decode envelope: zero {} is not left out", goQuote(key)));
      }
      f = v.number;
      return {};
    };
    // CBOR stores a negative value as n, meaning -1 - n: n = 4 gives -5. The INT64_MAX limit lets
    // n reach exactly INT64_MIN without overflow. Zero is refused here as well, because Encode
    // leaves it out.
    auto intField = [&](int64_t& f) -> Status {
      if (v.kind == K::Uint && v.number <= uint64_t(INT64_MAX) && v.number != 0) {
        f = static_cast<int64_t>(v.number);
      } else if (v.kind == K::NegInt && v.number <= uint64_t(INT64_MAX)) {
        f = -1 - static_cast<int64_t>(v.number);
      } else {
        return wrongKind();
      }
      return {};
    };
    Status st;
    if (key == "v" || key == "type" || key == "width" || key == "height" || key == "pts_ms") {
      ++required;
    }
    if (key == "v") {
      st = uintField(e.V, false);
    } else if (key == "type") {
      if (v.kind != K::Text) return wrongKind();
      e.Type.assign(v.bytes.begin(), v.bytes.end());
    } else if (key == "init_ref") {
      st = uintField(e.InitRef, true);
    } else if (key == "width") {
      st = uintField(e.Width, false);
    } else if (key == "height") {
      st = uintField(e.Height, false);
    } else if (key == "pts_ms") {
      st = uintField(e.PTSMS, false);
    } else if (key == "hdr") {
      if (v.kind != K::Bytes || v.bytes.empty()) return wrongKind();
      e.Hdr = v.bytes;
    } else if (key == "monitor") {
      st = uintField(e.Monitor, true);
    } else if (key == "screen_w") {
      st = uintField(e.ScreenW, true);
    } else if (key == "screen_h") {
      st = uintField(e.ScreenH, true);
    } else if (key == "offset_x") {
      st = intField(e.OffsetX);
    } else if (key == "offset_y") {
      st = intField(e.OffsetY);
    } else if (key == "quality") {
      st = uintField(e.Quality, true);
    } else {
      return fail(fmt::format("media: decode envelope: unknown key {}", goQuoteCut(key)));
    }
    if (!st) return fail(st.error());
  }
  // Without this count an absent pts_ms would read as zero, which Validate accepts.
  if (required != 5) {
    return fail("media: decode envelope: v, type, width, height and pts_ms are required");
  }
  // Checks the rules between fields, such as type against codec byte, which the loop cannot see
  // one key at a time.
  if (auto st = e.Validate(); !st) return fail(st.error());
  // item->second is the length of the map: if it took 60 bytes of 100, the last 40 are the
  // payload. An empty payload is accepted.
  out.payload.assign(plaintext.begin() + static_cast<ptrdiff_t>(item->second), plaintext.end());
  return out;
}

Status Transcript::Validate() const {
  if (SessionID.empty()) return fail("media: transcript session id is empty");
  if (SuiteID != kSuiteID) return fail(fmt::format("media: unsupported suite id {:#x}", SuiteID));
  if (OperatorPK.size() != 32) return fail("media: operator identity key must be 32 bytes");
  if (ClientPK.size() != 32) return fail("media: client identity key must be 32 bytes");
  if (EphO.size() != 32) return fail("media: operator ephemeral key must be 32 bytes");
  if (EphC.size() != 32) return fail("media: client ephemeral key must be 32 bytes");
  return {};
}

// The order of the items is part of the format: both parties must produce the same bytes, or their
// hashes, and with them signatures and keys, will differ.
Result<Bytes> Transcript::Encode() const {
  if (auto st = Validate(); !st) {
    return fail("media: invariant violation: " + st.error().message());
  }
  sd::Bytes out;
  // The 7 counts the items written below and must change with them.
  cbor::putArrayHead(out, 7);
  cbor::putBytes(out, asBytes(kTranscriptTag));
  cbor::putText(out, SessionID);
  cbor::putUint(out, SuiteID);
  cbor::putBytes(out, OperatorPK);
  cbor::putBytes(out, ClientPK);
  cbor::putBytes(out, EphO);
  cbor::putBytes(out, EphC);
  return out;
}

Result<Bytes> Transcript::Hash() const {
  auto b = Encode();
  if (!b) return b;
  return notary::sha256(*b);
}

// The role is inside the signed bytes, so a signature made as "O" does not verify as "C" over the
// same hash.
Bytes transcriptSigningBytes(ByteView th, std::string_view role) {
  Bytes out;
  cbor::putArrayHead(out, 3);
  cbor::putBytes(out, asBytes(kTranscriptSigTag));
  cbor::putBytes(out, th);
  cbor::putText(out, role);
  return out;
}

Result<Bytes> SignTranscript(ByteView identityPriv, std::string_view role, ByteView th) {
  if (!validRole(role)) return fail("media: invariant violation: role must be O or C");
  auto sig = notary::ed25519Sign(identityPriv, transcriptSigningBytes(th, role));
  if (!sig) return fail(Error::wrap("media: sign transcript", sig.error()));
  return sig;
}

// A bad key length or role gives the same false as a wrong signature, so the caller cannot tell
// them apart.
bool VerifyTranscriptSig(ByteView identityPub, std::string_view role, ByteView sig, ByteView th) {
  if (identityPub.size() != 32 || !validRole(role)) return false;
  return notary::ed25519Verify(identityPub, transcriptSigningBytes(th, role), sig);
}

Status DeriveKeys(ByteView shared, ByteView th, Keys& out) {
  // Cleared before the first check, so that no early return leaves older keys in place.
  out = Keys{};
  if (shared.size() != 32) return fail("media: shared secret must be 32 bytes");
  // X25519 yields all zeros when the peer's key is a low-order point, whatever our private key is,
  // so keys derived from it would not be secret.
  if (notary::ctIsZero(shared)) return fail("media: all-zero X25519 shared secret");
  auto prk = notary::hkdfExtract(th, shared);
  if (!prk) return fail(Error::wrap("media: hkdf extract", prk.error()));
  Keys k;
  // The four keys share one extracted secret and differ only by label; changing a label changes
  // that key, and both ends must agree on it.
  const std::pair<std::string_view, std::array<uint8_t, 32>*> labels[] = {
      {"sd-notary/media/v1 key O", &k.KeyO},
      {"sd-notary/media/v1 key C", &k.KeyC},
      {"sd-notary/media/v1 confirm O", &k.ConfirmO},
      {"sd-notary/media/v1 confirm C", &k.ConfirmC},
  };
  for (const auto& [label, dst] : labels) {
    auto okm = notary::hkdfExpand(*prk, asBytes(label), 32);
    if (!okm) {
      // A failure part way leaves some keys filled in k, so both it and the extracted secret are
      // wiped before returning.
      OPENSSL_cleanse(prk->data(), prk->size());
      OPENSSL_cleanse(&k, sizeof k);
      return fail(
          Error(fmt::format("media: hkdf expand {}: {}", goQuote(label), okm.error().message()),
                okm.error()));
    }
    std::copy(okm->begin(), okm->end(), dst->begin());
    OPENSSL_cleanse(okm->data(), okm->size());
  }
  OPENSSL_cleanse(prk->data(), prk->size());
  // Copied only once all four keys exist, so the caller sees a full set or zeros.
  out = k;
  OPENSSL_cleanse(&k, sizeof k);
  return {};
}

// This data is authenticated but not encrypted: a chunk opens only under the session, party and
// sequence number it was sealed with.
Bytes SealAAD(std::string_view sessionID, std::string_view party, uint64_t seq) {
  Bytes out;
  cbor::putArrayHead(out, 5);
  cbor::putBytes(out, asBytes(kMediaTag));
  cbor::putText(out, sessionID);
  cbor::putText(out, party);
  cbor::putUint(out, kSuiteID);
  cbor::putUint(out, seq);
  return out;
}

// Four zero bytes, then seq in big-endian order: seq 258 puts 1 in byte 10 and 2 in byte 11. The
// party is not included, so two parties sharing a key would collide on equal numbers; a repeated
// nonce breaks AES-GCM.
std::array<uint8_t, 12> SealNonce(uint64_t seq) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  return n;
}

namespace {

// SealAAD writes kSuiteID, not the caller's suite, so a different suite has to be stopped here.
Status sealChecks(std::string_view party, uint64_t suite) {
  if (suite != kSuiteID) {
    return fail(fmt::format("media: invariant violation: unsupported suite id {:#x}", suite));
  }
  if (!validRole(party)) return fail("media: invariant violation: party must be O or C");
  return {};
}

}  // namespace

Result<Bytes> SealChunk(std::string_view sessionID, std::string_view party, uint64_t suite,
                        uint64_t seq, ByteView plaintext, ByteView key) {
  if (auto st = sealChecks(party, suite); !st) return fail(st.error());
  if (key.size() != 32) return fail("media: aes: key must be 32 bytes");
  auto nonce = SealNonce(seq);
  auto out = notary::aesGcmSeal(key, nonce, SealAAD(sessionID, party, seq), plaintext);
  if (!out) return fail(Error::wrap("media", out.error()));
  return out;
}

// Nonce and authenticated data are rebuilt from the arguments, not read from sealed, so the caller
// must know the chunk's sequence number.
Result<Bytes> OpenChunk(std::string_view sessionID, std::string_view party, uint64_t suite,
                        uint64_t seq, ByteView sealed, ByteView key) {
  if (auto st = sealChecks(party, suite); !st) return fail(st.error());
  auto nonce = SealNonce(seq);
  auto out = notary::aesGcmOpen(key, nonce, SealAAD(sessionID, party, seq), sealed);
  if (!out) return fail(Error::wrap("media", out.error()));
  return out;
}

}  // namespace sd::media
