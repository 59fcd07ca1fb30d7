// Chunk envelopes, the key-exchange transcript and its signatures, key derivation and
// sealing.

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "notary/cbor.h"
#include "notary/crypto.h"
#include "notary/media.h"

namespace sd::media {
namespace {

// Pins the media layer's wire formats by comparing them with hand-written bytes, hex strings and
// error texts. The helpers supply a known-good envelope and transcript; table-driven tests start
// from a fresh one, change it and expect a given result, so an altered byte or message in the
// media code shows up here. The transcript hash feeds the signature tests and serves as salt when
// keys are derived. Sealing is checked apart from the exchange, with a fixed key, against a direct
// AES-GCM call.
Bytes unhex(std::string_view h) {
  return hexDecode(h).value_or(Bytes{});
}

// Builds the 8-byte wire header: four magic bytes, then 00 07, the codec at index 6 and a closing
// 01. Validation compares the codec with the envelope type, so the argument has to match: 0 for
// jpeg, 1 for h264, 2 for tilebatch_v1.
Bytes header(uint8_t codec) {
  return Bytes{'N', 'T', 'R', 'S', 0x00, 0x07, codec, 0x01};
}

Envelope frameEnvelope(std::string type, uint8_t codec) {
  Envelope e;
  e.Type = std::move(type);
  e.Width = 1920;
  e.Height = 1080;
  e.PTSMS = 5;
  e.Hdr = header(codec);
  return e;
}

// A case with two faults fixes which check runs first. The 17-byte type is also an unknown type,
// yet its length is reported; the 7-byte header also has the wrong magic, yet its size is.
// Reordering the checks in Validate changes the message and fails here.
TEST(NotaryEnvelope, ValidationOrder) {
  struct Case {
    std::string name;
    std::function<void(Envelope&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid jpeg", [](Envelope&) {}, ""},
      {"version", [](Envelope& e) { e.V = 2; }, "media: unsupported envelope version 2"},
      {"17-byte type", [](Envelope& e) { e.Type = std::string(17, 'x'); },
       "media: envelope type too long (17 bytes)"},
      {"init_ref on a frame", [](Envelope& e) { e.InitRef = 3; },
       "media: frame envelope must not carry init_ref"},
      {"7-byte header, bad magic too",
       [](Envelope& e) { e.Hdr = Bytes{'X', 'T', 'R', 'S', 0, 0, 0}; },
       "media: frame envelope requires the 8-byte wire header"},
      {"wrong magic", [](Envelope& e) { e.Hdr[0] = 'X'; },
       "media: frame envelope wire header has wrong magic"},
      {"jpeg with h264 codec byte", [](Envelope& e) { e.Hdr = header(1); },
       "media: envelope type and wire codec byte disagree"},
      {"h264 with h264 codec byte",
       [](Envelope& e) {
         e.Type = "h264";
         e.Hdr = header(1);
       },
       ""},
      {"tilebatch_v1 is a frame type",
       [](Envelope& e) {
         e.Type = "tilebatch_v1";
         e.Hdr = header(2);
       },
       ""},
      {"tilebatch is unknown", [](Envelope& e) { e.Type = "tilebatch"; },
       "media: unknown envelope type"},
      {"zero width", [](Envelope& e) { e.Width = 0; },
       "media: frame envelope requires a non-zero send resolution"},
      {"zero height", [](Envelope& e) { e.Height = 0; },
       "media: frame envelope requires a non-zero send resolution"},
      {"init with init_ref",
       [](Envelope& e) {
         // The frame header stays in place, which is a fault of its own for init. Expecting the
         // init_ref message shows that this check comes before the one for frame fields.
         e.Type = "init";
         e.InitRef = 1;
       },
       "media: init envelope must not carry init_ref"},
      {"media without init_ref",
       [](Envelope& e) {
         e.Type = "media";
         e.Hdr.clear();
       },
       "media: media envelope requires init_ref"},
      {"init with header", [](Envelope& e) { e.Type = "init"; },
       "media: fMP4 envelope must not carry frame fields"},
      {"media with offset",
       [](Envelope& e) {
         e.Type = "media";
         e.InitRef = 1;
         e.Hdr.clear();
         e.OffsetY = -1;
       },
       "media: fMP4 envelope must not carry frame fields"},
      {"valid init",
       [](Envelope& e) {
         e.Type = "init";
         e.Hdr.clear();
       },
       ""},
  };
  for (const auto& c : cases) {
    Envelope e = frameEnvelope("jpeg", 0);
    c.change(e);
    auto st = e.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
      EXPECT_FALSE(EncodeChunk(e, Bytes{1}));
    }
  }
}

// The expected hex reads as CBOR: a6 opens a map of six pairs, 617601 is v = 1, 48 announces the 8
// header bytes, 190780 is 1920 and 190438 is 1080. Keys run from short to long and bytewise within
// a length, so height precedes pts_ms. The payload follows the map with no length or separator, so
// a reader has to find the map's end by decoding it.
TEST(NotaryEnvelope, EncodedKeyOrderAndNegativeOffsets) {
  const Bytes payload = {0xff, 0xd8, 0xff};
  Envelope e = frameEnvelope("jpeg", 0);
  auto chunk = EncodeChunk(e, payload);
  ASSERT_TRUE(chunk);
  // Six keys when every optional field is zero: v, hdr, type, width, height, pts_ms.
  const std::string want =
      "a6"
      "617601"
      "63686472"
      "48"
      "4e54525300070001"
      "6474797065"
      "646a706567"
      "657769647468"
      "190780"
      "66686569676874"
      "190438"
      "667074735f6d73"
      "05"
      "ffd8ff";
  EXPECT_EQ(hexEncode(*chunk), want);

  e.Monitor = 1;
  e.Quality = 2;
  e.ScreenW = 2560;
  e.ScreenH = 1440;
  e.OffsetX = -10;
  e.OffsetY = -1920;
  auto all = e.Encode();
  ASSERT_TRUE(all);
  auto decoded = cbor::decodeFirst(*all);
  ASSERT_TRUE(decoded);
  std::vector<std::string> keys;
  for (const auto& k : decoded->first.keys) keys.emplace_back(k.bytes.begin(), k.bytes.end());
  const std::vector<std::string> wantKeys = {"v",        "hdr",      "type",     "width",
                                             "height",   "pts_ms",   "monitor",  "quality",
                                             "offset_x", "offset_y", "screen_h", "screen_w"};
  EXPECT_EQ(keys, wantKeys);
  // CBOR stores a negative number n as -1 - n. For -10 that is 9, which fits the initial byte,
  // 0x20 + 9 = 0x29; for -1920 it is 1919 = 0x077f, which needs the two-byte form 39 077f.
  const std::string hex = hexEncode(*all);
  EXPECT_NE(hex.find("686f66667365745f78"
                     "29"),
            std::string::npos);  // offset_x: -10
  EXPECT_NE(hex.find("686f66667365745f79"
                     "39077f"),
            std::string::npos);  // offset_y: -1920

  // The reader gets back the same envelope and payload.
  Bytes withPayload = *all;
  withPayload.insert(withPayload.end(), payload.begin(), payload.end());
  auto back = DecodeChunk(withPayload);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->env.OffsetX, -10);
  EXPECT_EQ(back->env.OffsetY, -1920);
  EXPECT_EQ(back->env.ScreenW, 2560u);
  EXPECT_EQ(back->payload, payload);
  EXPECT_EQ(*back->env.Encode(), *all);
}

TEST(NotaryEnvelope, DecodeRefusesForeignEnvelopes) {
  auto mapOf = [](auto fill) {
    cbor::MapBuilder m;
    fill(m);
    return *m.encode();
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"not a map", unhex("8101")},
      {"unknown key", mapOf([](cbor::MapBuilder& m) {
         // The five fields an init envelope needs are present, and init takes no header, so the
         // extra key is what remains to be refused.
         m.addUint("v", 1);
         m.addText("type", "init");
         m.addUint("width", 1);
         m.addUint("height", 1);
         m.addUint("pts_ms", 1);
         m.addUint("extra", 1);
       })},
      {"zero monitor written", mapOf([](cbor::MapBuilder& m) {
         m.addUint("v", 1);
         m.addText("type", "init");
         m.addUint("monitor", 0);
       })},
      {"text width", mapOf([](cbor::MapBuilder& m) {
         m.addUint("v", 1);
         m.addText("type", "init");
         m.addText("width", "1");
       })},
      {"no type", mapOf([](cbor::MapBuilder& m) { m.addUint("v", 1); })},
      {"no height or pts_ms", mapOf([](cbor::MapBuilder& m) {
         m.addUint("v", 1);
         m.addText("type", "init");
         m.addUint("width", 1);
       })},
      {"invalid envelope", mapOf([](cbor::MapBuilder& m) {
         m.addUint("v", 1);
         m.addText("type", "jpeg");
       })},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(DecodeChunk(bytes)) << name;
}

Transcript sampleTranscript() {
  Transcript t;
  t.SessionID = "s1";
  t.OperatorPK = Bytes(32, 1);
  t.ClientPK = Bytes(32, 2);
  t.EphO = Bytes(32, 3);
  t.EphC = Bytes(32, 4);
  return t;
}

TEST(NotaryTranscript, BytesAndValidation) {
  Transcript t = sampleTranscript();
  auto b = t.Encode();
  ASSERT_TRUE(b);
  // 0x87 opens an array of seven items and 0x4f a byte string of 15, the length of the label. Then
  // 62 73 31 is the text s1, 01 the suite, and 58 20 announces 32 bytes before each of the four
  // keys. The keys have different fill bytes, so swapping two of them would show.
  Bytes want = unhex("874f");
  for (char c : std::string_view("sd-notary/kx/v1")) want.push_back(c);
  for (auto part : {unhex("62733101"), unhex("5820"), Bytes(32, 1), unhex("5820"), Bytes(32, 2),
                    unhex("5820"), Bytes(32, 3), unhex("5820"), Bytes(32, 4)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(hexEncode(*b), hexEncode(want));
  EXPECT_EQ(*t.Hash(), notary::sha256(want));

  struct Case {
    std::function<void(Transcript&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](Transcript& x) { x.SessionID.clear(); }, "media: transcript session id is empty"},
      {[](Transcript& x) { x.SuiteID = 2; }, "media: unsupported suite id 0x2"},
      {[](Transcript& x) { x.OperatorPK.pop_back(); },
       "media: operator identity key must be 32 bytes"},
      {[](Transcript& x) { x.ClientPK.push_back(0); },
       "media: client identity key must be 32 bytes"},
      {[](Transcript& x) { x.EphO.resize(31); }, "media: operator ephemeral key must be 32 bytes"},
      {[](Transcript& x) { x.EphC.clear(); }, "media: client ephemeral key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    Transcript x = sampleTranscript();
    c.change(x);
    auto st = x.Validate();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Hash applies the same validation and puts its own prefix before the message, so "media:"
    // appears twice in the expected text. A malformed transcript yields an error instead of a
    // hash.
    auto h = x.Hash();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), std::string("media: invariant violation: ") + c.want);
  }
}

TEST(NotaryTranscript, SignAndVerify) {
  auto op = notary::ed25519Generate();
  auto cl = notary::ed25519Generate();
  ASSERT_TRUE(op && cl);
  Bytes th = *sampleTranscript().Hash();
  auto sig = SignTranscript(cl->priv, "C", th);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(notary::ed25519Verify(cl->pub, transcriptSigningBytes(th, "C"), *sig));
  EXPECT_EQ(hexEncode(transcriptSigningBytes(th, "C")).substr(0, 4), "8353");
  EXPECT_TRUE(VerifyTranscriptSig(cl->pub, "C", *sig, th));

  Bytes otherTh = th;
  otherTh[0] ^= 1;
  Bytes badSig = *sig;
  // Ed25519 keeps the scalar S in the last 32 bytes, little-endian and below 2^253, so this bit
  // (number 254 of S) is clear in a valid signature and the flip sets it.
  badSig[63] ^= 0x40;
  struct Case {
    const char* name;
    Bytes pub;
    std::string role;
    Bytes sig, th;
  };
  const Case falseCases[] = {
      {"role X", cl->pub, "X", *sig, th},
      {"other role", cl->pub, "O", *sig, th},
      {"lower-case role", cl->pub, "c", *sig, th},
      {"other key", op->pub, "C", *sig, th},
      {"short key", Bytes(cl->pub.begin(), cl->pub.end() - 1), "C", *sig, th},
      {"changed signature", cl->pub, "C", badSig, th},
      {"short signature", cl->pub, "C", Bytes(sig->begin(), sig->end() - 1), th},
      {"other transcript", cl->pub, "C", *sig, otherTh},
  };
  for (const auto& c : falseCases) {
    EXPECT_FALSE(VerifyTranscriptSig(c.pub, c.role, c.sig, c.th)) << c.name;
  }
  auto bad = SignTranscript(cl->priv, "X", th);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "media: invariant violation: role must be O or C");
}

TEST(NotaryKeys, DeriveKeysWithHkdf) {
  Bytes shared(32);
  for (int i = 0; i < 32; ++i) shared[i] = static_cast<uint8_t>(i + 1);
  Bytes th = *sampleTranscript().Hash();
  Keys k;
  ASSERT_TRUE(DeriveKeys(shared, th, k));
  // The expected keys are recomputed step by step: the transcript hash is the HKDF salt, the
  // shared secret the input key material, then one 32-byte expansion follows per label. Because
  // the salt depends on the transcript, two sides that saw different handshake values derive
  // different keys.
  auto prk = notary::hkdfExtract(th, shared);
  ASSERT_TRUE(prk);
  struct Case {
    const char* label;
    const std::array<uint8_t, 32>& out;
  };
  const Case cases[] = {{"sd-notary/media/v1 key O", k.KeyO},
                        {"sd-notary/media/v1 key C", k.KeyC},
                        {"sd-notary/media/v1 confirm O", k.ConfirmO},
                        {"sd-notary/media/v1 confirm C", k.ConfirmC}};
  for (const auto& c : cases) {
    auto want = notary::hkdfExpand(*prk, asBytes(c.label), 32);
    EXPECT_EQ(hexEncode(c.out), hexEncode(*want)) << c.label;
  }

  // Failures leave every byte of every key zero.
  const std::pair<Bytes, const char*> failing[] = {
      {Bytes(32, 0), "media: all-zero X25519 shared secret"},
      {Bytes(31, 1), "media: shared secret must be 32 bytes"},
  };
  for (const auto& [secret, want] : failing) {
    Keys z;
    // Two of the four arrays are dirtied first; otherwise a failure path that merely left its
    // output alone could pass the zero check below.
    z.KeyO.fill(0xee);
    z.ConfirmC.fill(0xee);
    auto st = DeriveKeys(secret, th, z);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
    for (const auto* a : {&z.KeyO, &z.KeyC, &z.ConfirmO, &z.ConfirmC}) {
      EXPECT_TRUE(notary::ctIsZero(*a)) << want;
    }
  }
  // A secret with only its last byte set is not all zero.
  Bytes last(32, 0);
  last[31] = 1;
  EXPECT_TRUE(DeriveKeys(last, th, k));
}

// The additional data is a CBOR array of five: 52 opens the 18-byte label, then come s1, C, a 1
// and the sequence number 5. The nonce is twelve bytes, four zeros and then the sequence number
// big-endian; the second nonce fills all eight of those bytes to show that none is cut off.
TEST(NotarySealing, AadNonceAndSeal) {
  EXPECT_EQ(hexEncode(SealAAD("s1", "C", 5)),
            "855273642d6e6f746172792f6d656469612f763162733161430105");
  auto n = SealNonce(5);
  EXPECT_EQ(hexEncode(n), "000000000000000000000005");
  EXPECT_EQ(hexEncode(SealNonce(0x0102030405060708ULL)), "000000000102030405060708");

  const Bytes key(32, 0x42);
  const Bytes plain = {'f', 'r', 'a', 'm', 'e'};
  // Same plaintext and key, next sequence number. The nonce comes from the sequence number alone,
  // so a number must not serve twice for different data under one key: AES-GCM loses its
  // protection when a nonce repeats.
  auto c1 = SealChunk("s1", "C", 1, 1, plain, key);
  auto c2 = SealChunk("s1", "C", 1, 2, plain, key);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->size(), plain.size() + 16);
  EXPECT_NE(*c1, *c2);
  // The seal is AES-256-GCM under the nonce and additional data above.
  auto direct = notary::aesGcmSeal(key, SealNonce(1), SealAAD("s1", "C", 1), plain);
  EXPECT_EQ(*c1, *direct);
  EXPECT_EQ(*OpenChunk("s1", "C", 1, 1, *c1, key), plain);
  // The sequence number, party and session are bound to the seal.
  EXPECT_FALSE(OpenChunk("s1", "C", 1, 2, *c1, key));
  EXPECT_FALSE(OpenChunk("s1", "O", 1, 1, *c1, key));
  EXPECT_FALSE(OpenChunk("s2", "C", 1, 1, *c1, key));
  EXPECT_EQ(SealChunk("s1", "C", 1, 1, {}, key)->size(), 16u);

  auto badSuite = SealChunk("s1", "C", 2, 1, plain, key);
  ASSERT_FALSE(badSuite);
  EXPECT_EQ(badSuite.error().message(), "media: invariant violation: unsupported suite id 0x2");
  auto badParty = SealChunk("s1", "X", 1, 1, plain, key);
  ASSERT_FALSE(badParty);
  EXPECT_EQ(badParty.error().message(), "media: invariant violation: party must be O or C");
}

}  // namespace
}  // namespace sd::media
