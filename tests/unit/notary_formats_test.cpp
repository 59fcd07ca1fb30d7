// The signed and hashed byte layouts, the deterministic CBOR underneath them and the
// primitives they are built from, as byte tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "notary/cbor.h"
#include "notary/crypto.h"
#include "notary/formats.h"

namespace sd::notary {
namespace {

// Bad hex in a table records a non-fatal failure and yields empty bytes, so the calling test
// carries on. ASSERT cannot be used here because it needs a function that returns void.
Bytes unhex(std::string_view h) {
  auto b = hexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

// Joins the parts in the order given and adds no separators or lengths. Expected layouts must
// therefore spell out each CBOR head themselves.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The values sit on both sides of each width change. Up to 23 the number fits in the head byte; 24
// needs 18 plus one byte, 256 needs 19 plus two, 65536 needs 1a plus four, and 2^32 needs 1b plus
// eight.
TEST(NotaryCbor, HeadsAreShortest) {
  struct Case {
    uint64_t v;
    const char* hex;
  };
  const Case cases[] = {{0, "00"},
                        {1, "01"},
                        {23, "17"},
                        {24, "1818"},
                        {255, "18ff"},
                        {256, "190100"},
                        {65535, "19ffff"},
                        {65536, "1a00010000"},
                        {0xffffffffULL, "1affffffff"},
                        {0x100000000ULL, "1b0000000100000000"},
                        {UINT64_MAX, "1bffffffffffffffff"}};
  for (const auto& c : cases) {
    Bytes out;
    cbor::putUint(out, c.v);
    EXPECT_EQ(hexEncode(out), c.hex) << c.v;
    auto back = cbor::decodeFirst(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->first.number, c.v);
    // The second half of the result is the number of bytes consumed, which here must be the whole
    // buffer.
    EXPECT_EQ(back->second, out.size());
  }
}

TEST(NotaryCbor, KindsAndNegativeIntegers) {
  struct Case {
    std::string name;
    Bytes enc;
    const char* hex;
  };
  // Runs one writer on an empty buffer and returns what it appended, so a table row can hold the
  // encoding as an expression.
  auto enc = [](auto fn) {
    Bytes b;
    fn(b);
    return b;
  };
  // The top three bits of the first byte give the kind: 40 for bytes, 60 for text, 20 for
  // negatives, 80 for arrays. A negative n is stored as -1 - n, so -10 becomes 9 and gives 29,
  // while -25 becomes 24 and spills into 3818. INT64_MIN becomes 2^63 - 1, which avoids negating a
  // value that has no positive counterpart. An array of 18 is 80 + 12 hex = 92.
  const Case cases[] = {
      {"empty bytes", enc([](Bytes& b) { cbor::putBytes(b, {}); }), "40"},
      {"bytes", enc([](Bytes& b) { cbor::putBytes(b, asBytes("ab")); }), "426162"},
      {"empty text", enc([](Bytes& b) { cbor::putText(b, ""); }), "60"},
      {"text", enc([](Bytes& b) { cbor::putText(b, "s1"); }), "627331"},
      {"text of 24", enc([](Bytes& b) { cbor::putText(b, std::string(24, 'x')); }),
       "7818787878787878787878787878787878787878787878787878"},
      {"-1", enc([](Bytes& b) { cbor::putInt(b, -1); }), "20"},
      {"-10", enc([](Bytes& b) { cbor::putInt(b, -10); }), "29"},
      {"-25", enc([](Bytes& b) { cbor::putInt(b, -25); }), "3818"},
      {"min", enc([](Bytes& b) { cbor::putInt(b, INT64_MIN); }), "3b7fffffffffffffff"},
      {"array head", enc([](Bytes& b) { cbor::putArrayHead(b, 18); }), "92"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(c.enc), c.hex) << c.name;
}

// Keys go in out of order and must come out sorted by their encoded form. The length is part of
// the first encoded byte, so "b" (61 62) sorts before "aa" (62 61 61), although plain text order
// would put "aa" first. The leading a4 is a map of four pairs.
TEST(NotaryCbor, MapKeysSortByEncodedBytes) {
  cbor::MapBuilder m;
  m.addUint("width", 1);
  m.addUint("v", 1);
  m.addUint("aa", 2);
  m.addUint("b", 3);
  auto out = m.encode();
  ASSERT_TRUE(out);
  // Shorter keys first, then bytewise: "b", "v", "aa", "width".
  EXPECT_EQ(hexEncode(*out),
            "a4"
            "616203"
            "617601"
            "62616102"
            "65776964746801");
  // A repeated key is reported by encode, so callers have to check that result and not the adds.
  cbor::MapBuilder dup;
  dup.addUint("v", 1);
  dup.addUint("v", 2);
  EXPECT_FALSE(dup.encode());
}

TEST(NotaryCbor, ReaderRefusesWhatTheWriterNeverProduces) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Some rows are broken CBOR and some are legal CBOR in a form this encoding forbids. 1817 spells
  // 23 in two bytes where 17 is enough; 43aabb promises three bytes and holds two; the huge array
  // claims 2^64 - 1 elements with nothing after the head. Accepting a second spelling of one value
  // would let two byte strings mean the same thing, which breaks hashing and signing over them.
  const Case cases[] = {
      {"non-shortest uint", "1817"},
      {"non-shortest length", "580100"},
      {"indefinite bytes", "5f40ff"},
      {"indefinite array", "9fff"},
      {"tag", "c001"},
      {"float", "f93c00"},
      {"null", "f6"},
      {"unsorted map", "a2617601616201"},
      {"repeated key", "a2617601617602"},
      {"truncated string", "43aabb"},
      {"truncated head", "19ff"},
      {"huge array count", "9bffffffffffffffff"},
      {"invalid utf-8", "61ff"},
      {"reserved info", "1c"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto r = cbor::decodeFirst(unhex(c.hex));
    EXPECT_FALSE(r) << c.name;
  }
  // Each 81 opens an array of one element, so this is 40 nested arrays around the integer 1. The
  // bytes are well formed and in shortest form; the refusal comes from a limit on nesting depth.
  std::string deep(40, '\x81');
  deep.push_back('\x01');
  EXPECT_FALSE(cbor::decodeFirst(asBytes(deep)));
}

TEST(NotaryLayouts, FinalLayoutBytes) {
  // Sixty-four A digits decode to 32 bytes of aa, which is what the expected layout holds. The
  // layout signs decoded bytes, so the case of the hex text has no effect on it.
  const std::string root(64, 'A');  // upper case accepted
  const std::string sig = hexEncode(Bytes(64, 0x5c));
  struct Case {
    std::string name, sigHex;
    Bytes tail;
  };
  const Case cases[] = {
      {"empty last anchor signature", "", unhex("40")},
      {"64-byte last anchor signature", sig, cat({unhex("5840"), Bytes(64, 0x5c)})},
  };
  for (const auto& c : cases) {
    auto b = FinalSigningBytes("s1", "C", root, c.sigHex);
    ASSERT_TRUE(b) << c.name;
    // 85 is an array of five: tag, session id, "C", root and last anchor signature. 53 is the head
    // of a 19-byte string, so a tag of another length would fail here. 5820 and 5840 head strings
    // of 32 and 64 bytes.
    Bytes want = cat({unhex("8553"), toBytes(kTagFinal),
                      unhex("627331"
                            "6143"
                            "5820"),
                      Bytes(32, 0xaa), c.tail});
    EXPECT_EQ(hexEncode(*b), hexEncode(want)) << c.name;
  }
  // A missing signature still takes its place as an empty byte string, so the array head stays at
  // five.
  EXPECT_EQ(hexEncode(*FinalSigningBytes("s1", "C", root, "")).substr(0, 4), "8553");
  // The text has the right length, 64 characters, and fails because of its final g. The search for
  // the message at position 0 is a prefix check, leaving the rest of the wording free.
  auto bad = FinalSigningBytes("s1", "C", std::string(63, 'a') + "g", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message().rfind("notary: invariant violation: signing over invalid hex \"aaa", 0),
      0u)
      << bad.error().message();
}

TEST(NotaryLayouts, LeafAndIngestLayoutBytes) {
  struct Case {
    uint64_t seq;
    const char* seqHex;
  };
  // The sequence number is written as a CBOR integer, so the layout grows by one byte between 23
  // and 24 and by another at 256.
  const Case cases[] = {{1, "01"}, {23, "17"}, {24, "1818"}, {256, "190100"}};
  const Bytes chunk = {0xde, 0xad, 0xbe, 0xef};
  // The two keys have different fill bytes so that swapping them in the layout would change the
  // result.
  const Bytes opk(32, 0x01), cpk(32, 0x02);
  for (const auto& c : cases) {
    // The leaf hash is SHA-256 over an array of five: an 18-byte tag, session id, "C", sequence
    // number and the raw chunk. The final item 44deadbeef is the four chunk bytes behind their own
    // length head.
    Bytes leafLayout = cat({unhex("8552"), toBytes(kTagLeaf),
                            unhex("627331"
                                  "6143"),
                            unhex(c.seqHex), unhex("44deadbeef")});
    Bytes leaf = LeafHash("s1", "C", c.seq, chunk);
    EXPECT_EQ(hexEncode(leaf), hexEncode(sha256(leafLayout))) << c.seq;

    Bytes ingest = IngestReqSigningBytes("s1", "C", c.seq, leaf, opk, cpk);
    // 87 is an array of seven, and 5818 heads a 24-byte tag. The order differs from the argument
    // order: both keys come straight after the session id, ahead of "C", the sequence number and
    // the leaf. Changing either order alone would go unnoticed by the compiler, since the two keys
    // and the leaf share one type.
    Bytes want = cat({unhex("875818"), toBytes(kTagIngestReq), unhex("627331"), unhex("5820"), opk,
                      unhex("5820"), cpk, unhex("6143"), unhex(c.seqHex), unhex("5820"), leaf});
    EXPECT_EQ(hexEncode(ingest), hexEncode(want)) << c.seq;
  }
  // A session id of 24 characters takes the one-byte length head.
  Bytes ingest = IngestReqSigningBytes(std::string(24, 's'), "C", 1, Bytes(32), opk, cpk);
  // The offset counts hex digits: 6 for 875818 and 48 for the 24 tag bytes. The next four digits
  // are the head of the session id, 78 followed by 18 hex = 24.
  EXPECT_EQ(hexEncode(ingest).substr(6 + 48, 4), "7818");
  // An empty chunk still contributes its head, 40, so it has a well-defined leaf hash.
  EXPECT_EQ(hexEncode(LeafHash("s1", "C", 1, {})),
            hexEncode(sha256(cat({unhex("8552"), toBytes(kTagLeaf),
                                  unhex("6273316143"
                                        "01"
                                        "40")}))));
}

// A proof with several fields left unset on purpose: the end time, the O-side root, anchor
// signature and cosign, and both witnessed roots. The tests rely on these gaps to see how empty
// fields are written. Each filled hex field repeats its own byte, so a value in the wrong slot
// shows up in the comparison.
SessionProof sampleProof() {
  SessionProof p;
  p.Version = "0.4";
  p.SessionID = "sess-1";
  p.OrgID = "org";
  p.OperatorPK = hexEncode(Bytes(32, 0x11));
  p.ClientPK = hexEncode(Bytes(32, 0x22));
  p.StartedAt = "2026-01-01T00:00:00Z";
  p.MerkleRootC = hexEncode(Bytes(32, 0x33));
  p.LastAnchorSigC = hexEncode(Bytes(64, 0x44));
  p.CosignC = hexEncode(Bytes(64, 0x55));
  p.Status = "closed";
  p.NKeyID = "k1";
  p.NPubKey = hexEncode(Bytes(32, 0x66));
  p.NSig = hexEncode(Bytes(64, 0x77));
  return p;
}

TEST(NotaryLayouts, ProofLayoutBytes) {
  SessionProof p = sampleProof();
  auto b = ProofSigningBytes(p);
  ASSERT_TRUE(b) << b.error().message();
  // 92 is an array of 18, counting the tag. Unset fields keep their slots: the end time becomes
  // empty text, 60, and each unset hex field becomes an empty byte string, 40. Without these
  // placeholders, a value on the O side could be read as one on the C side. The key id closes the
  // array.
  Bytes want = cat({unhex("9253"),   toBytes(kTagProof),
                    unhex("63"),     toBytes("0.4"),
                    unhex("66"),     toBytes("sess-1"),
                    unhex("63"),     toBytes("org"),
                    unhex("5820"),   Bytes(32, 0x11),
                    unhex("5820"),   Bytes(32, 0x22),
                    unhex("74"),     toBytes("2026-01-01T00:00:00Z"),
                    unhex("60"),  // ended_at
                    unhex("40"),     unhex("5820"),
                    Bytes(32, 0x33),  // roots O, C
                    unhex("4040"),    // witnessed roots
                    unhex("40"),     unhex("5840"),
                    Bytes(64, 0x44),  // last anchor sigs
                    unhex("40"),     unhex("5840"),
                    Bytes(64, 0x55),  // cosigns
                    unhex("66"),     toBytes("closed"),
                    unhex("62"),     toBytes("k1")});
  EXPECT_EQ(hexEncode(*b), hexEncode(want));

  // Anchors, the notary key and its signature are not covered.
  SessionProof q = p;
  q.AnchorsC.push_back(Anchor{"sess-1", "C", 1, "c", "t", 1, "", hexEncode(Bytes(64, 1))});
  // Text that is not hex is used here because it would raise an error if the signing layout
  // decoded this field. Equal bytes therefore show that the field is left alone, while the key id
  // next to it is covered.
  q.NPubKey = "zz";
  q.NSig = "";
  EXPECT_EQ(*ProofSigningBytes(q), *b);

  // A server proof whose hex fields do not decode is an error, never a crash.
  const std::vector<std::string SessionProof::*> hexFields = {
      &SessionProof::OperatorPK,     &SessionProof::ClientPK,       &SessionProof::MerkleRootO,
      &SessionProof::MerkleRootC,    &SessionProof::WitnessedRootO, &SessionProof::WitnessedRootC,
      &SessionProof::LastAnchorSigO, &SessionProof::LastAnchorSigC, &SessionProof::CosignO,
      &SessionProof::CosignC};
  for (auto field : hexFields) {
    for (const char* bad : {"abc", "zz", "0x00", "\xff\xfe"}) {
      // A new copy for each value keeps the earlier damage from hiding whether this field is
      // checked.
      SessionProof r = p;
      r.*field = bad;
      auto out = ProofSigningBytes(r);
      ASSERT_FALSE(out) << bad;
      EXPECT_NE(out.error().message().find("signing over invalid hex"), std::string::npos);
    }
  }
}

TEST(NotaryLayouts, ProofJsonRoundTripAndRefusals) {
  SessionProof p = sampleProof();
  p.AnchorsC.push_back(Anchor{"sess-1", "C", 7, "chain", "t", 9, "", hexEncode(Bytes(64, 1))});
  auto j = p.toJson();
  // Members left out when empty stay out; the key order is the record's.
  EXPECT_FALSE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("cosign_o"));
  EXPECT_FALSE(j["anchors_c"][0].contains("prev_sig"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The list is compared in order, not as a set. anchors_o appears although it is empty, unlike
  // the empty text fields, which are dropped.
  const std::vector<std::string> wantKeys = {
      "version",       "session_id",        "org_id",    "operator_pk", "client_pk", "started_at",
      "merkle_root_c", "last_anchor_sig_c", "anchors_o", "anchors_c",   "cosign_c",  "status",
      "n_pubkey",      "n_key_id",          "n_sig"};
  EXPECT_EQ(keys, wantKeys);
  auto back = SessionProof::parse(j.dump());
  ASSERT_TRUE(back) << back.error().message();
  // The signing bytes stand in for a field-by-field comparison. They do not cover the anchors, so
  // those are checked separately below.
  EXPECT_EQ(*ProofSigningBytes(*back), *ProofSigningBytes(p));
  ASSERT_EQ(back->AnchorsC.size(), 1u);
  EXPECT_EQ(back->AnchorsC[0].SeqHigh, 7u);

  // The first row is valid JSON but not an object, and the second is not JSON. The rest put a
  // wrong type in a known member; -1 and 1.5 are numbers, yet neither can be an unsigned sequence
  // number, and must not be wrapped or rounded into one.
  const char* bad[] = {"[]",
                       "nope",
                       R"({"session_id": 5})",
                       R"({"anchors_c": {}})",
                       R"({"anchors_c": [{"seq_high": -1}]})",
                       R"({"anchors_c": [{"seq_high": 1.5}]})",
                       R"({"anchors_o": [7]})",
                       R"({"n_sig": ["a"]})"};
  for (const char* text : bad) EXPECT_FALSE(SessionProof::parse(text)) << text;
}

TEST(NotaryLayouts, MerkleRootFollowsRfc6962) {
  std::vector<Bytes> d;
  for (int i = 0; i < 8; ++i) d.push_back(sha256(Bytes{static_cast<uint8_t>(i)}));
  // Leaves are hashed behind a 00 byte and inner nodes behind 01. The different prefixes keep an
  // inner node from being presented as a leaf with the same hash.
  auto H = [&](int i) { return sha256(cat({Bytes{0x00}, d[i]})); };
  auto N = [](const Bytes& l, const Bytes& r) { return sha256(cat({Bytes{0x01}, l, r})); };
  auto first = [&](int n) { return std::vector<Bytes>(d.begin(), d.begin() + n); };
  struct Case {
    int n;
    Bytes want;
  };
  const Bytes n01 = N(H(0), H(1)), n23 = N(H(2), H(3)), n45 = N(H(4), H(5)), n67 = N(H(6), H(7));
  // Uneven trees split at the largest power of two below the count, so five leaves become four
  // plus one, and the fifth leaf hash joins at the top without being duplicated. Three leaves
  // split as two plus one in the same way.
  const Case cases[] = {
      {1, H(0)},
      {2, n01},
      {3, N(n01, H(2))},
      {4, N(n01, n23)},
      {5, N(N(n01, n23), H(4))},
      {8, N(N(n01, n23), N(n45, n67))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(MerkleRoot(first(c.n))), hexEncode(c.want)) << c.n << " leaves";
  }
  // No leaves give an empty value, not a 32-byte hash, so callers can tell the case by size.
  EXPECT_TRUE(MerkleRoot({}).empty());
}

TEST(NotaryLayouts, IsHex32) {
  struct Case {
    std::string text;
    bool want;
  };
  // Thirty-two bytes are 64 digits in either case. The row with a space has the right length and
  // would slip through a number parser that skips leading blanks.
  const Case cases[] = {{std::string(64, 'a'), true},
                        {std::string(64, 'F'), true},
                        {std::string(63, 'a'), false},
                        {std::string(65, 'a'), false},
                        {std::string(62, 'a') + "g0", false},
                        {std::string(62, 'a') + " 0", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsHex32(c.text), c.want) << c.text;
}

TEST(NotaryEncoding, HexAndBase64) {
  // Decoding takes both letter cases and encoding writes lower case, so text does not survive a
  // round trip unchanged, but bytes do.
  EXPECT_EQ(hexEncode(unhex("ABcd09")), "abcd09");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("0g"));
  // Empty text is a successful decode to no bytes, which is different from a failure.
  EXPECT_TRUE(hexDecode("")->empty());
  struct Case {
    const char* raw;
    const char* b64;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.raw)), c.b64);
    auto back = base64Decode(c.b64);
    ASSERT_TRUE(back) << c.b64;
    EXPECT_EQ(toString(*back), c.raw);
  }
  // Decoding is strict, so each byte string has one accepted spelling. "Zh==" shows why: Z and g
  // give the byte f with four zero bits left over, whereas h leaves 0001 there, and a lax decoder
  // would read both as f. The other rows cover missing or misplaced padding, a newline, the URL
  // alphabet and data after the padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(NotaryCrypto, Rfc8032Ed25519Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto kp = ed25519FromSeed(unhex(c.seed));
    ASSERT_TRUE(kp);
    EXPECT_EQ(hexEncode(kp->pub), c.pub);
    // The private key is 64 bytes: the 32-byte seed followed by the public key.
    EXPECT_EQ(hexEncode(kp->priv), std::string(c.seed) + c.pub);
    // Ed25519 signatures are deterministic, so the output can be compared with a fixed value and
    // not just verified.
    auto sig = ed25519Sign(kp->priv, unhex(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hexEncode(*sig), c.sig);
    EXPECT_TRUE(ed25519Verify(unhex(c.pub), unhex(c.msg), unhex(c.sig)));
    Bytes flipped = unhex(c.sig);
    // Byte 10 lies in the first half of the signature, and one changed bit there must be enough to
    // reject it.
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(unhex(c.pub), unhex(c.msg), flipped));
    EXPECT_FALSE(ed25519Verify(unhex(c.pub), unhex("00ff"), unhex(c.sig)));
  }
  // A private key whose second half is not its seed's public key is refused.
  Bytes mixed = cat({unhex(cases[0].seed), unhex(cases[1].pub)});
  EXPECT_FALSE(ed25519Sign(mixed, {}));
  // A bare 32-byte seed is not accepted as a private key; it has to go through ed25519FromSeed
  // first.
  EXPECT_FALSE(ed25519Sign(unhex(cases[0].seed), {}));
  // Wrong lengths, a 31-byte key or a 63-byte signature, come back as a plain false.
  EXPECT_FALSE(ed25519Verify(Bytes(31), {}, Bytes(64)));
  EXPECT_FALSE(ed25519Verify(unhex(cases[0].pub), {}, Bytes(63)));
}

TEST(NotaryCrypto, Rfc7748X25519Vectors) {
  // The scalar comes first and the point second. Both are 32-byte strings, so swapping them would
  // compile and give another result.
  auto out = x25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(hexEncode(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice =
      x25519FromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob =
      x25519FromPrivate(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexEncode(alice->pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(bob->pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both directions must reach the same secret, each side using its own private key and the
  // other's public key.
  EXPECT_EQ(hexEncode(*x25519(alice->priv, bob->pub)), shared);
  EXPECT_EQ(hexEncode(*x25519(bob->priv, alice->pub)), shared);
  // Low-order points give an all-zero secret, which is refused; so is a short key.
  EXPECT_FALSE(x25519(alice->priv, Bytes(32, 0)));
  // Coordinates are little-endian, so a 1 followed by 31 zeros is the point with u = 1. Scalars
  // are clamped to a multiple of 8, which sends such a point to the identity whatever the private
  // key is. The secret would then be known to everyone.
  EXPECT_FALSE(x25519(alice->priv, cat({Bytes{1}, Bytes(31, 0)})));
  // This key is 31 bytes long, so it is turned away for its length and not for its value.
  EXPECT_FALSE(x25519(alice->priv, Bytes(31, 9)));
}

TEST(NotaryCrypto, Rfc5869HkdfVectors) {
  struct Case {
    const char *ikm, *salt, *info;
    size_t len;
    const char *prk, *okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt is the first argument and the key material the second, the reverse of the order in
    // the table.
    auto prk = hkdfExtract(unhex(c.salt), unhex(c.ikm));
    ASSERT_TRUE(prk) << prk.error().message();
    EXPECT_EQ(hexEncode(*prk), c.prk);
    // Forty-two bytes need two rounds of SHA-256 output, 32 + 10, so the chaining between blocks
    // and the cut of the last one are both exercised.
    auto okm = hkdfExpand(*prk, unhex(c.info), c.len);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(hexEncode(*okm), c.okm);
  }
}

TEST(NotaryCrypto, ConstantTimeHelpers) {
  EXPECT_TRUE(ctEqual(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(ctEqual(Bytes{1, 2}, Bytes{1, 3}));
  // The longer value begins with the shorter one, so comparing just the shared length would
  // wrongly report a match. These checks cover results and do not measure timing.
  EXPECT_FALSE(ctEqual(Bytes{1, 2}, Bytes{1, 2, 0}));
  EXPECT_TRUE(ctEqual(Bytes{}, Bytes{}));
  Bytes z(32);
  EXPECT_TRUE(ctIsZero(z));
  // Setting the last of the 32 bytes catches a zero check that stops before the end.
  z[31] = 1;
  EXPECT_FALSE(ctIsZero(z));
}

}  // namespace
}  // namespace sd::notary
