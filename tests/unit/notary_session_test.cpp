// Open and finalize against a scripted local server, for replies the reference notary does
// not make: several faults at once (the first in the fixed order wins), and proofs that are
// correctly signed but are about some other recording. Also the key-exchange client's state
// machine, with the operator played by this test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "notary/crypto.h"
#include "notary/formats.h"
#include "notary/kx.h"
#include "notary/media.h"
#include "notary/notary_http.h"
#include "notary/session.h"
#include "scripted_http.h"

namespace sd {
namespace {

using nlohmann::json;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

// Gives a fresh pair on each call, so that two keys made here differ and the tests can use one of
// them as the wrong key.
notary::Ed25519KeyPair newKey() {
  return *notary::ed25519Generate();
}

// The server answers each Open with the table row that the shared index points at. The index moves
// on only after that call's result has been checked, so a reply belongs to the row under test.
TEST(NotarySessionOpen, ReplyFieldsAreCheckedInOrder) {
  // 32 bytes become 64 hex digits, the length that a notary public key must have.
  const std::string goodPK = hexEncode(Bytes(32, 9));
  // A reply that Open accepts. The rows below start from it, so what a row changes is the sole
  // reason for its error.
  json good = {{"session_id", "ns-1"},
               {"n_pubkey", goodPK},
               {"n_key_id", "k1"},
               {"chunk_params", {{"max_ms", 2000}, {"max_bytes", 1048576}}},
               {"anchor_interval_seconds", 5}};
  // One scripted reply and its outcome. The body is sent as it stands, so a row can also hold text
  // that is not JSON.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // empty: accepted
  };
  // Edits a copy of the good reply, so that one row's faults do not carry over into the next.
  auto with = [&](std::function<void(json&)> f) {
    json j = good;
    f(j);
    return j.dump();
  };
  const std::string noSid = "session: response carries no session id";
  const std::string badPK = "session: response carries an invalid notary public key";
  const std::string noKid = "session: response carries no notary key id";
  const std::string params = "session: response carries non-positive chunk or anchor parameters";
  // The rows with several faults repair the earliest one each time: the session id is reported
  // first, then the notary key, then the key id, then the numbers. Wrong types and broken JSON end
  // earlier, in decoding. The last row is well-formed JSON with 9000 bytes of padding, and it must
  // fail like broken JSON because the body is too long.
  const Case cases[] = {
      {"good", 201, good.dump(), ""},
      {"upper-case key accepted", 201, with([](json& j) { j["n_pubkey"] = std::string(64, 'A'); }),
       ""},
      {"200 is not 201", 200, good.dump(), "session: open refused: HTTP 200"},
      {"every field wrong", 201, with([](json& j) {
         // All four checks would fail here, and the expected message names the session id alone.
         j["session_id"] = "";
         j["n_pubkey"] = "00";
         j["n_key_id"] = "";
         j["anchor_interval_seconds"] = 0;
       }),
       noSid},
      {"key, id and params wrong", 201, with([](json& j) {
         // 62 digits are valid hex but give 31 bytes, one short of a key, so the length is tested
         // and not only the alphabet.
         j["n_pubkey"] = std::string(62, 'a');
         j["n_key_id"] = "";
         j["chunk_params"]["max_ms"] = -1;
       }),
       badPK},
      {"id and params wrong", 201, with([](json& j) {
         // The key is good again, so the missing key id is now the first fault, ahead of the zero
         // max_bytes.
         j["n_key_id"] = "";
         j["chunk_params"]["max_bytes"] = 0;
       }),
       noKid},
      {"no chunk params", 201, with([](json& j) { j.erase("chunk_params"); }), params},
      {"interval 0", 201, with([](json& j) { j["anchor_interval_seconds"] = 0; }), params},
      {"key not hex", 201, with([](json& j) { j["n_pubkey"] = std::string(63, 'a') + "x"; }),
       badPK},
      {"path in the id", 201, with([](json& j) { j["session_id"] = "../x"; }),
       "session: response carries an invalid session id"},
      {"id of the wrong type", 201, with([](json& j) { j["session_id"] = 5; }),
       "session: decode response: \"session_id\" is not a string"},
      {"fractional interval", 201, with([](json& j) { j["anchor_interval_seconds"] = 1.5; }),
       "session: decode response: \"anchor_interval_seconds\" is not an integer"},
      {"not JSON", 201, "{\"session_id\": ", "session: decode response: invalid JSON"},
      {"body over the cap", 201, with([](json& j) { j["pad"] = std::string(9000, 'p'); }),
       "session: decode response: invalid JSON"},
  };
  // The request and its reply order the two threads, but only through the socket: the
  // index is atomic so that the thread checker sees it too.
  std::atomic<size_t> i = 0;
  // The handler captures the table and the index by reference. Both are declared before the server
  // and so are destroyed after it, which keeps them valid for as long as it can still answer.
  ScriptedHttpServer server([&](const SeenRequest&) {
    return ScriptedReply{cases[i].status, cases[i].body, {}};
  });
  auto http = std::make_shared<HttpClient>();
  const Bytes opk(32, 1), cpk(32, 2);
  for (; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The base URL carries a path, /p, to show that it is kept in front of the API path; the
    // target check after the loop depends on it.
    auto o = notarysession::Open(Context::background(), server.url() + "/p", "org", http, opk, cpk);
    if (c.want.empty()) {
      // ASSERT and not EXPECT, because the next lines dereference the result. The error text is
      // evaluated only if the assertion fails.
      ASSERT_TRUE(o) << c.name << ": " << o.error().message();
      EXPECT_EQ(o->SessionID, "ns-1");
      EXPECT_EQ(o->ChunkMaxMs, 2000);
      EXPECT_EQ(o->AnchorIntervalSeconds, 5);
    } else {
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().message(), c.want) << c.name;
    }
  }
  // Only the first request is examined, the one that the good row answered.
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/p/diag/api/notary/session");
  // The whole text is compared, so key order and the lack of spaces count as well. The client key
  // comes first here although Open takes the operator key first.
  EXPECT_EQ(seen[0].body, R"({"client_pk":")" + hexEncode(cpk) + R"(","operator_pk":")" +
                              hexEncode(opk) + R"("})");
  // The header is looked up by its lower-case name.
  EXPECT_EQ(seen[0].headers["x-diag-org"], "org");

  struct Arg {
    std::string base, org;
    Bytes opk, cpk;
    std::string want;
  };
  // Arguments that Open must refuse. The 31-byte operator key is one byte short. The line break in
  // the organisation would end its header line and begin another one if it were sent, so it has to
  // be caught before the header is written.
  const Arg args[] = {
      {"", "org", opk, cpk, "session: BaseURL is required"},
      {server.url(), "", opk, cpk, "session: Org is required"},
      {server.url(), "org", Bytes(31), cpk,
       "session: operator and client public keys must be 32-byte Ed25519 keys"},
      {"no-scheme", "org", opk, cpk, "session: invalid base url: parse no-scheme: missing scheme"},
      {server.url(), "org\r\nX-Evil: 1", opk, cpk,
       "session: open: organisation contains a control character"},
  };
  for (const auto& a : args) {
    auto o = notarysession::Open(Context::background(), a.base, a.org, http, a.opk, a.cpk);
    ASSERT_FALSE(o) << a.want;
    EXPECT_EQ(o.error().message(), a.want);
  }
}

// A notary of our own that signs whatever proof the test wants to hand back.
struct ProofCase {
  std::string name;
  // Edits a proof that is built anew for every request, so no change has to be undone.
  std::function<void(notary::SessionProof&)> change;
  // True signs the proof after the change, so that only its content can be wrong. False leaves
  // NSig empty, or as the change set it.
  bool resign;
  // The expected error message; empty means that the proof is accepted.
  std::string want;
};

// The test holds both the client's and the notary's private keys. It can therefore hand Finalize
// proofs with a valid signature and wrong content, which must still be refused.
TEST(NotarySessionFinalize, ProofMustBeAboutOurRecording) {
  const auto notaryKey = newKey();
  const auto clientKey = newKey();
  const Bytes opk = newKey().pub;
  const std::string root = hexEncode(Bytes(32, 0xab));
  const std::string last = hexEncode(Bytes(64, 0xcd));
  // These are the same session, party, root and last anchor as in the request below. If one of
  // them differed, the co-signature in the proof would not be the one that Finalize makes.
  auto fin = notary::FinalSigningBytes("ns-1", "C", root, last);
  // Ed25519 is deterministic: the same key and bytes give the same signature. That is why this
  // value can stand in the proof and also in the exact request body expected at the end.
  const std::string cosign = hexEncode(*notary::ed25519Sign(clientKey.priv, *fin));

  // A proof that matches the request in every field Finalize is expected to compare. NSig stays
  // empty, since it can be computed only once the other fields are settled.
  auto baseProof = [&] {
    notary::SessionProof p;
    p.Version = "0.4";
    p.SessionID = "ns-1";
    p.OrgID = "org";
    p.OperatorPK = hexEncode(opk);
    p.ClientPK = hexEncode(clientKey.pub);
    p.StartedAt = "2026-12-19T10:00:00.000Z";
    p.EndedAt = "2026-12-19T10:05:00.000Z";
    p.MerkleRootC = root;
    p.WitnessedRootC = root;
    p.LastAnchorSigC = last;
    p.CosignC = cosign;
    p.Status = "client_final";
    p.NPubKey = hexEncode(notaryKey.pub);
    p.NKeyID = "k1";
    return p;
  };
  // Signs with the key that the request pins as the notary's. If the signing bytes cannot be
  // built, NSig stays as it was.
  auto sign = [&](notary::SessionProof& p) {
    auto b = notary::ProofSigningBytes(p);
    if (b) p.NSig = hexEncode(*notary::ed25519Sign(notaryKey.priv, *b));
  };
  // Well-formed hex of 32 bytes that matches none of our values, so a row using it is refused for
  // what it says and not for its form.
  const std::string other32 = hexEncode(Bytes(32, 0x01));
  // Six rows share this message: it does not tell which of the compared fields differed.
  const std::string cover = "finalize: proof does not cover this party's recording";
  // The rows run through the expected refusals: another session, a bad notary signature, a missing
  // co-signature, and then content that does not match the request.
  const ProofCase cases[] = {
      {"good", [](notary::SessionProof&) {}, true, ""},
      {"upper-case hex of our fields is the same bytes",
       [&](notary::SessionProof& p) {
         // The root is 0xab repeated, so its text changes from "abab..." to "ABAB..." while the
         // bytes stay equal. A comparison of the strings would refuse this proof.
         std::transform(p.MerkleRootC.begin(), p.MerkleRootC.end(), p.MerkleRootC.begin(),
                        ::toupper);
         std::transform(p.ClientPK.begin(), p.ClientPK.end(), p.ClientPK.begin(), ::toupper);
       },
       true, ""},
      {"other session", [](notary::SessionProof& p) { p.SessionID = "ns-2"; }, true,
       "finalize: proof is for a different session"},
      {"not signed", [](notary::SessionProof&) {}, false,
       "finalize: proof notary signature is invalid"},
      {"invalid hex in a signed field", [](notary::SessionProof& p) { p.WitnessedRootO = "xyz"; },
       false, "finalize: proof notary signature is invalid"},
      {"n_sig not hex", [](notary::SessionProof& p) { p.NSig = "not hex"; }, false,
       "finalize: proof notary signature is invalid"},
      {"no co-signature", [](notary::SessionProof& p) { p.CosignC.clear(); }, true,
       "finalize: proof does not carry this party's co-signature"},
      {"other root", [&](notary::SessionProof& p) { p.MerkleRootC = other32; }, true, cover},
      {"no root", [&](notary::SessionProof& p) { p.MerkleRootC.clear(); }, true, cover},
      {"other last anchor",
       [&](notary::SessionProof& p) { p.LastAnchorSigC = hexEncode(Bytes(64, 2)); }, true, cover},
      {"other operator key", [&](notary::SessionProof& p) { p.OperatorPK = other32; }, true, cover},
      {"other client key", [&](notary::SessionProof& p) { p.ClientPK = other32; }, true, cover},
      {"our root under the operator's name",
       [&](notary::SessionProof& p) {
         // Our root is still in the proof, but in the field for party O. As we finalize as C,
         // finding it there must not count.
         p.MerkleRootO = p.MerkleRootC;
         p.MerkleRootC = other32;
       },
       true, cover},
  };
  std::atomic<size_t> i = 0;
  ScriptedHttpServer server([&](const SeenRequest&) {
    // Builds, changes and signs in that order. Signing before the change would make each altered
    // proof fail on its signature, and the later checks would never be reached.
    notary::SessionProof p = baseProof();
    cases[i].change(p);
    if (cases[i].resign) sign(p);
    return ScriptedReply{200, p.toJson().dump(), {}};
  });
  auto http = std::make_shared<HttpClient>();
  // The fields are given by position. The last three are the notary, operator and client keys;
  // swapping them would still compile and would make the good row fail.
  notarysession::FinalizeRequest fr{"ns-1",        "C", clientKey.priv, root, last,
                                    notaryKey.pub, opk, clientKey.pub};
  for (; i < std::size(cases); ++i) {
    auto p = notarysession::Finalize(Context::background(), server.url(), "org", http, fr);
    if (cases[i].want.empty()) {
      EXPECT_TRUE(p) << cases[i].name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p) << cases[i].name;
      EXPECT_EQ(p.error().message(), cases[i].want) << cases[i].name;
    }
  }
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/diag/api/notary/finalize");
  // The sig field must equal the co-signature computed above, which shows that Finalize signs the
  // same bytes as this test.
  EXPECT_EQ(seen[0].body, R"({"last_anchor_sig":")" + last + R"(","merkle_root":")" + root +
                              R"(","party":"C","session_id":"ns-1","sig":")" + cosign + R"("})");
}

// Runs the argument checks first and one real exchange last, so that the request count can prove
// that the checks need no network.
TEST(NotarySessionFinalize, RequestChecksAndRefusals) {
  const auto key = newKey();
  const std::string root = hexEncode(Bytes(32, 1));
  // The notary and operator keys are plain filler of the right length. That is enough, since no
  // proof comes back to be verified. The empty last anchor signature is allowed.
  notarysession::FinalizeRequest good{"ns-1", "C",          key.priv,     root,
                                      "",     Bytes(32, 3), Bytes(32, 4), key.pub};
  struct Case {
    // Takes the request, the base URL and the organisation by reference, so that a row can spoil
    // whichever it is about.
    std::function<void(notarysession::FinalizeRequest&, std::string&, std::string&)> change;
    std::string want;
  };
  // Each row breaks one input. The lengths are near misses: a root without its last digit has 63,
  // and 126 digits make a 63-byte signature where 64 bytes are needed.
  const Case cases[] = {
      {[](auto&, auto& base, auto&) { base.clear(); }, "finalize: BaseURL is required"},
      {[](auto&, auto&, auto& org) { org.clear(); }, "finalize: Org is required"},
      {[](auto& r, auto&, auto&) { r.SessionID.clear(); }, "finalize: SessionID is required"},
      {[](auto& r, auto&, auto&) { r.Party = "X"; }, "finalize: party must be O or C"},
      {[](auto& r, auto&, auto&) { r.SignKey.resize(32); },
       "finalize: SignKey must be a 64-byte Ed25519 private key"},
      {[](auto& r, auto&, auto&) { r.MerkleRoot.pop_back(); },
       "finalize: MerkleRoot must be hex(32 bytes)"},
      {[](auto& r, auto&, auto&) { r.LastAnchorSig = std::string(126, 'a'); },
       "finalize: LastAnchorSig must be hex(64 bytes) or empty"},
      {[](auto& r, auto&, auto&) { r.NotaryPK.clear(); },
       "finalize: NotaryPK must be a 32-byte Ed25519 key"},
      {[](auto& r, auto&, auto&) { r.OperatorPK.clear(); },
       "finalize: OperatorPK and ClientPK must be 32-byte Ed25519 keys"},
  };
  ScriptedHttpServer server([](const SeenRequest&) {
    return ScriptedReply{500, std::string(20000, 'e'), {}};
  });
  for (const auto& c : cases) {
    // Every row starts again from the good request, so that faults do not add up and hide the
    // message under test.
    auto r = good;
    std::string base = server.url(), org = "org";
    c.change(r, base, org);
    // No HTTP client is passed. The last call below does the same and still reaches the server, so
    // a null client is not what stops these calls.
    auto p = notarysession::Finalize(Context::background(), base, org, nullptr, r);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // Has to come before the next Finalize, which does send a request. Up to here every fault must
  // have been found locally.
  EXPECT_TRUE(server.requests().empty());
  // A refusal with a long body is reported by its status.
  auto p = notarysession::Finalize(Context::background(), server.url(), "org", nullptr, good);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "finalize: refused: HTTP 500");
  // An empty last anchor signature goes out as empty text.
  auto seen = server.requests();
  // Exactly one request also shows that a refusal with status 500 is not tried again. The size is
  // asserted because the next line reads the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("last_anchor_sig":"")"), std::string::npos);
}

// The operator's half of the exchange, played with the same primitives.
struct Operator {
  // The long-term signing pair. The client pins its public half.
  notary::Ed25519KeyPair id = newKey();
  // The key agreement pair. One pair serves all exchanges in the test, and the client's ephemeral
  // key from each reply goes into the derivation with it.
  notary::X25519KeyPair eph = *notary::x25519Generate();
};

// Plays one exchange by hand and then repeats it for each altered answer. The order is fixed: the
// client takes the operator's ephemeral key, answers with its own key, signature and confirmation,
// and then takes the operator's signature and confirmation.
TEST(NotaryKx, ClientStateMachine) {
  Operator op;
  const auto client = newKey();
  auto newClient = [&] {
    // The second field is 0 here while the operator's transcripts below carry 1, and both sides
    // are expected to agree all the same. The last field is the random source, left unset.
    return kx::NewClient({"ns-1", 0, client.priv, op.id.pub, client.pub, {}});
  };
  auto c = newClient();
  ASSERT_TRUE(c) << c.error().message();
  // kx3 before kx1 is out of order, and so is a second kx1.
  auto early = (*c)->ProcessMessage3(Bytes(64), Bytes(32));
  // The arguments have the right lengths for a signature and a confirmation, so their form is not
  // the reason for the refusal.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "kx: client handshake out of order");

  // Starts over, so that the early call cannot influence the exchange that follows.
  c = newClient();
  auto m2 = (*c)->ProcessMessage1(op.eph.pub);
  ASSERT_TRUE(m2) << m2.error().message();
  // The refused repeat must not disturb the exchange: this same client still completes it with
  // message 3 below.
  auto again = (*c)->ProcessMessage1(op.eph.pub);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "kx: client handshake out of order");

  // The operator derives the same keys from the same transcript.
  media::Transcript t{"ns-1", 1, op.id.pub, client.pub, op.eph.pub, m2->EphC};
  // Both sides must hash the same values in the same order. The client's ephemeral key is one of
  // them, so the hash cannot be computed until message 1 has been answered.
  Bytes th = *t.Hash();
  // The role letter is part of the check: the client signs as "C" and the operator as "O" over one
  // and the same hash.
  EXPECT_TRUE(media::VerifyTranscriptSig(client.pub, "C", m2->SigC, th));
  media::Keys ok;
  // The operator's private key with the client's public key gives the same secret as the reverse
  // pairing on the client's side. The transcript hash goes into the derivation as well.
  ASSERT_TRUE(media::DeriveKeys(*notary::x25519(op.eph.priv, m2->EphC), th, ok));
  EXPECT_EQ(m2->ConfirmC, Bytes(ok.ConfirmC.begin(), ok.ConfirmC.end()));
  EXPECT_TRUE((*c)->ProcessMessage3(*media::SignTranscript(op.id.priv, "O", th),
                                    Bytes(ok.ConfirmO.begin(), ok.ConfirmO.end())));

  // The operator's answer, changed one way per case, on a fresh exchange each.
  struct Case {
    std::string name;
    // Receives the correct signature and confirmation to spoil, and the transcript hash for rows
    // that sign again.
    std::function<void(Bytes& sig, Bytes& confirm, const Bytes& th)> change;
    bool ok;
  };
  // Flipping one bit in the last byte and one in the first shows that the confirmation is compared
  // over its full length. Dropping a byte covers a match that is merely a prefix.
  const Case cases[] = {
      {"good", [](Bytes&, Bytes&, const Bytes&) {}, true},
      {"confirmation matching 31 of 32 bytes", [](Bytes&, Bytes& c, const Bytes&) { c[31] ^= 1; },
       false},
      {"confirmation matching 31 of 32 bytes, first differs",
       [](Bytes&, Bytes& c, const Bytes&) { c[0] ^= 0x80; }, false},
      {"short confirmation", [](Bytes&, Bytes& c, const Bytes&) { c.pop_back(); }, false},
      {"flipped signature", [](Bytes& s, Bytes&, const Bytes&) { s[0] ^= 1; }, false},
      {"signature for role C",
       [&](Bytes& s, Bytes&, const Bytes& th2) {
         // The right key and the right hash, but signed under the client's role. Accepting it
         // would let a signature for one side stand in for the other.
         s = *media::SignTranscript(op.id.priv, "C", th2);
       },
       false},
      {"signature by another key",
       [&](Bytes& s, Bytes&, const Bytes& th2) {
         // A correct signature for role O whose key is not the pinned one.
         s = *media::SignTranscript(newKey().priv, "O", th2);
       },
       false},
  };
  for (const auto& cs : cases) {
    // A client can be used for one exchange only, so every row needs its own, and the hash and
    // keys must be derived again from its reply.
    auto cl = newClient();
    auto msg2 = (*cl)->ProcessMessage1(op.eph.pub);
    ASSERT_TRUE(msg2);
    media::Transcript tt{"ns-1", 1, op.id.pub, client.pub, op.eph.pub, msg2->EphC};
    Bytes th2 = *tt.Hash();
    media::Keys k2;
    ASSERT_TRUE(media::DeriveKeys(*notary::x25519(op.eph.priv, msg2->EphC), th2, k2));
    Bytes sig = *media::SignTranscript(op.id.priv, "O", th2);
    Bytes conf(k2.ConfirmO.begin(), k2.ConfirmO.end());
    // Applied last, to an answer that would be accepted, so that the row's change alone decides
    // the outcome.
    cs.change(sig, conf, th2);
    auto r = (*cl)->ProcessMessage3(sig, conf);
    EXPECT_EQ(r.has_value(), cs.ok) << cs.name;
    // Success has to mean agreement: the client must hold the same two keys and the same hash that
    // the operator derived for itself.
    if (r) {
      EXPECT_EQ(r->Keys.KeyC, k2.KeyC);
      EXPECT_EQ(r->Keys.KeyO, k2.KeyO);
      EXPECT_EQ(r->TranscriptHash, th2);
    } else {
      // All bad answers give one and the same error, whether the signature or the confirmation was
      // wrong.
      EXPECT_TRUE(r.error().sameAs(kx::errHandshakeFailed())) << cs.name;
    }
    // Finished or failed, the client takes nothing more.
    auto after = (*cl)->ProcessMessage3(sig, conf);
    // After a failure the message changes from a failed handshake to an out-of-order one, so a
    // client cannot be given a second answer to try.
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "kx: client handshake out of order");
  }

  // Operator ephemeral keys the exchange refuses.
  for (const Bytes& bad : {Bytes(31, 5), Bytes(32, 0), Bytes(33, 5)}) {
    auto cl = newClient();
    auto r = (*cl)->ProcessMessage1(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(kx::errHandshakeFailed()));
  }
}

TEST(NotaryKx, ConfigurationAndWireMessages) {
  const auto client = newKey();
  const auto op = newKey();
  struct Case {
    kx::Config cfg;
    std::string party, want;
  };
  Bytes foreign = client.priv;
  // An Ed25519 private key of 64 bytes holds the seed first and the public key in its last 32
  // bytes. This one joins the client's seed to the operator's public key.
  std::copy(op.pub.begin(), op.pub.end(), foreign.begin() + 32);
  // The party decides which pinned key the private key must match. The client's key is refused for
  // "O", and the operator's key is accepted there.
  const Case cases[] = {
      {{"", 1, client.priv, op.pub, client.pub, {}}, "C", "kx: session id is required"},
      {{"s", 1, client.priv, Bytes(31), client.pub, {}},
       "C",
       "kx: both pinned identity keys are required"},
      {{"s", 1, Bytes(32), op.pub, client.pub, {}}, "C", "kx: identity private key is required"},
      {{"s", 1, foreign, op.pub, client.pub, {}},
       "C",
       "kx: identity private key does not match the pinned C key"},
      {{"s", 1, client.priv, op.pub, client.pub, {}},
       "O",
       "kx: identity private key does not match the pinned O key"},
      {{"s", 1, op.priv, op.pub, client.pub, {}}, "O", ""},
  };
  for (const auto& c : cases) {
    // Called directly because it takes the party as an argument, so the operator's side can be
    // checked too.
    auto st = kx::checkConfig(c.cfg, c.party);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // A failing random source stops NewClient.
  auto noRand = kx::NewClient({"s", 0, client.priv, op.pub, client.pub,
                               [](std::span<uint8_t>) -> Status { return fail("no entropy"); }});
  // The client needs random bytes for its ephemeral key, so it must not be created without them.
  // The source's own text follows the name of the step that failed.
  ASSERT_FALSE(noRand);
  EXPECT_EQ(noRand.error().message(), "kx: generate ephemeral key: no entropy");

  kx::WireMsg m;
  // Only the fields of a kx2 message are filled in. The others stay empty, and the encoding is
  // expected to leave them out.
  m.T = "kx2";
  m.EphC = Bytes(32, 1);
  m.SigC = Bytes(64, 2);
  m.ConfirmC = Bytes(32, 3);
  const std::string text = m.encode();
  // Searching backwards from position 0 can match only at the start, so this requires the text to
  // begin with the version and then the type.
  EXPECT_EQ(text.rfind(R"({"v":1,"t":"kx2","eph_c":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(","sig_c":")"), std::string::npos);
  EXPECT_EQ(text.find("eph_o"), std::string::npos);
  auto back = kx::decodeWire(text, "kx2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SigC, m.SigC);
  // Pairs of a body and the type the reader expects. The first is a good kx2 message read as kx3.
  // The next three have a wrong version, a version given as text, and none. "AAA" lacks the
  // padding that the accepted "AQ==" below has.
  const std::pair<std::string, std::string> bad[] = {
      {text, "kx3"},
      {R"({"v":2,"t":"kx1"})", "kx1"},
      {R"({"v":"1","t":"kx1"})", "kx1"},
      {R"({"t":"kx1"})", "kx1"},
      {R"({"v":1,"t":"kx1","eph_o":"AAA"})", "kx1"},
      {R"({"v":1,"t":"kx1","eph_o":5})", "kx1"},
      {"[1]", "kx1"},
      {"", "kx1"},
  };
  for (const auto& [body, type] : bad) {
    auto r = kx::decodeWire(body, type);
    ASSERT_FALSE(r) << body;
    // Malformed messages give the same error as a failed proof of identity, so callers have one
    // failure to handle.
    EXPECT_TRUE(r.error().sameAs(kx::errHandshakeFailed()));
  }
  // Unknown keys are ignored.
  EXPECT_TRUE(kx::decodeWire(R"({"v":1,"t":"kx1","x":[1],"eph_o":"AQ=="})", "kx1"));

  struct MbCase {
    kx::MailboxConfig cfg;
    std::string want;
  };
  // Each row has one unusable field. The party is case-sensitive: "c" is refused where "C" is
  // meant.
  const MbCase mbCases[] = {
      {{"", "o", "s", "C", {}, nullptr}, "kx: mailbox BaseURL is required"},
      {{"http://h", "", "s", "C", {}, nullptr}, "kx: mailbox Org is required"},
      {{"http://h", "o", "", "C", {}, nullptr}, "kx: mailbox SessionID is required"},
      {{"http://h", "o", "s", "c", {}, nullptr}, "kx: mailbox Party must be \"O\" or \"C\""},
      {{"h", "o", "s", "C", {}, nullptr}, "kx: invalid mailbox base url: parse h: missing scheme"},
  };
  for (const auto& c : mbCases) {
    auto mb = kx::NewMailbox(c.cfg);
    ASSERT_FALSE(mb) << c.want;
    EXPECT_EQ(mb.error().message(), c.want);
  }
  // Nothing here serves this address. Creating a mailbox must succeed without contacting it.
  auto opMailbox = kx::NewMailbox({"http://127.0.0.1:1", "o", "s", "O", {}, nullptr});
  ASSERT_TRUE(opMailbox);
  // The configuration sets no interval, so this is the default of one second.
  EXPECT_EQ(opMailbox->pollInterval(), std::chrono::milliseconds(1000));
  // The mailbox is valid but belongs to party O. The error must name the party and not the
  // connection, so the check comes before any exchange.
  auto r =
      kx::RunClient(Context::background(), *opMailbox, "s", 1, client.priv, op.pub, client.pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kx: RunClient needs a mailbox with Party \"C\"");
}

TEST(NotaryHttp, JoinAndEscape) {
  struct Case {
    std::string base, want;
  };
  // A path in the base is kept and slashes at its end are dropped, however many: "/base/v1//"
  // joins to "/base/v1/diag/...", with a single slash between.
  const Case cases[] = {
      {"https://n.example", "https://n.example/diag/api/notary/kx"},
      {"https://n.example/", "https://n.example/diag/api/notary/kx"},
      {"https://n.example/base/v1", "https://n.example/base/v1/diag/api/notary/kx"},
      {"https://n.example/base/v1//", "https://n.example/base/v1/diag/api/notary/kx"},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443/diag/api/notary/kx"},
  };
  for (const auto& c : cases) EXPECT_EQ(*notary::joinURL(c.base, "/diag/api/notary/kx"), c.want);
  // With a query or fragment in the base, the appended path would land inside it and not in the
  // path. A missing scheme, a missing host and a space are refused too.
  for (const char* bad :
       {"", "n.example", "https://", "https://h/?q=1", "https://h/#f", "https://h/a b"}) {
    EXPECT_FALSE(notary::joinURL(bad, "/x")) << bad;
  }
  EXPECT_EQ(notary::queryEscape("ns-1_a.b~"), "ns-1_a.b~");
  // A space becomes a plus sign, as in form encoding. The é is escaped byte by byte, and its UTF-8
  // form has two bytes, C3 and A9.
  EXPECT_EQ(notary::queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace sd
