// The notary client against the reference notary service and its operator-side peer
// (tools/refservice/notary.py, kx_operator.py), both written apart from this code: open,
// key exchange, sealed uploads the notary opens with the operator's keys, finalize and the
// stored proof.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "notary/crypto.h"
#include "notary/formats.h"
#include "notary/kx.h"
#include "notary/media.h"
#include "notary/notary_http.h"
#include "notary/session.h"
#include "ref_notary_suite.h"

namespace sd {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the client end to end over HTTP and checks both its own results and what the service saw.
// The fixture makes a fresh client key and HTTP handle; a session opened with them leads to the
// key exchange, whose KeyC seals the uploads, whose leaves and last anchor signature in turn go
// into finalize. Tests steer the service through svc: /kx-peer sets how the operator side behaves
// and comes before open, which starts that peer, while modes() injects faults into a named route
// and events() returns what was logged for it.
constexpr const char* kOrg = "org-test";

class NotaryPeer : public testing::RefNotarySuite {
 protected:
  // A fatal assertion in the base SetUp returns from that function alone, so the failure has to be
  // tested here before svc is used. The operator key comes from the service, since its peer must
  // hold the matching private key.
  void SetUp() override {
    RefNotarySuite::SetUp();
    if (HasFatalFailure()) return;
    auto kp = notary::ed25519Generate();
    ASSERT_TRUE(kp);
    clientKey = *kp;
    operatorPK = *hexDecode(svc->operatorPK());
    http = std::make_shared<HttpClient>();
  }

  // Opens a session with the notary's own operator key, so that its peer starts.
  std::string open() {
    auto o = notarysession::Open(Context::background(), svc->url(), kOrg, http, operatorPK,
                                 clientKey.pub);
    // gtest's ASSERT macros need a function returning void, so this one uses EXPECT and reports
    // failure as an empty session id for the caller to check. On success the full reply stays in
    // opened, because later steps need the notary's key from it.
    EXPECT_TRUE(o) << (o ? "" : o.error().message());
    if (!o) return "";
    opened = *o;
    return o->SessionID;
  }

  kx::Mailbox mailbox(const std::string& sid) {
    auto mb = kx::NewMailbox({svc->url(), kOrg, sid, "C", milliseconds(50), http});
    EXPECT_TRUE(mb);
    return *mb;
  }

  Result<kx::HandshakeResult> runKx(const std::string& sid, ContextPtr ctx) {
    auto mb = mailbox(sid);
    return kx::RunClient(ctx, mb, sid, 1, clientKey.priv, operatorPK, clientKey.pub);
  }

  notary::Ed25519KeyPair clientKey;
  Bytes operatorPK;
  std::shared_ptr<HttpClient> http;
  notarysession::Opened opened;
};

TEST_F(NotaryPeer, KeyExchangeGivesBothSidesTheSameKeys) {
  const std::string sid = open();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(hexEncode(opened.NotaryPK), svc->notaryPK());
  EXPECT_EQ(opened.NotaryKeyID, svc->keyID());
  auto r = runKx(sid, Context::withTimeout(Context::background(), seconds(30)));
  ASSERT_TRUE(r) << r.error().message();
  json peer = svc->waitPeer(sid);
  ASSERT_TRUE(peer.is_object());
  EXPECT_EQ(peer["status"], "done") << peer.dump();
  EXPECT_EQ(peer["key_o"], hexEncode(r->Keys.KeyO));
  EXPECT_EQ(peer["key_c"], hexEncode(r->Keys.KeyC));
  EXPECT_EQ(peer["confirm_o"], hexEncode(r->Keys.ConfirmO));
  EXPECT_EQ(peer["confirm_c"], hexEncode(r->Keys.ConfirmC));
  EXPECT_EQ(peer["transcript_hash"], hexEncode(r->TranscriptHash));
  EXPECT_EQ(r->SuiteID, 1u);
  // The kx2 we posted carried its keys in the wire order.
  EXPECT_EQ(peer["kx2_keys"], json({"v", "t", "eph_c", "sig_c", "confirm_c"}));
  // The open request carried the keys in sorted order, lower-case hex.
  auto ev = svc->events("open");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["keys"], json({"client_pk", "operator_pk"}));
  EXPECT_EQ(ev[0]["client_pk"], hexEncode(clientKey.pub));
}

// Bad signatures, wrong confirmations, messages out of order and malformed keys must end in one
// identical error, so the text does not tell which check failed. Those cases get 30 seconds but
// should end much sooner. The two where a message never comes run to their deadline; no_kx3 gets 5
// seconds because kx1 must first arrive and be answered.
TEST_F(NotaryPeer, OperatorMisbehaviourEndsTheExchange) {
  struct Case {
    const char* mode;
    std::string want;  // empty: the shared handshake failure
    int timeoutMs;
  };
  const Case cases[] = {
      {"bad_sig_o", "", 30000},
      {"confirm_off_by_one", "", 30000},
      {"kx3_first", "", 30000},
      {"short_eph_o", "", 30000},
      {"zero_eph_o", "", 30000},
      {"silent", "kx: waiting for kx1: context deadline exceeded", 1500},
      {"no_kx3", "kx: waiting for kx3: context deadline exceeded", 5000},
  };
  for (const auto& c : cases) {
    // The order matters: reset first, then the peer's mode, then open, since opening the session
    // starts the peer.
    svc->reset();
    svc->post("/kx-peer", {{"mode", c.mode}});
    const std::string sid = open();
    ASSERT_FALSE(sid.empty());
    auto r = runKx(sid, Context::withTimeout(Context::background(), milliseconds(c.timeoutMs)));
    ASSERT_FALSE(r) << c.mode;
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().is(kx::errHandshakeFailed())) << c.mode << ": " << r.error().message();
      EXPECT_EQ(r.error().message(), "kx: handshake verification failed");
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.mode;
      EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << c.mode;
    }
  }
}

TEST_F(NotaryPeer, MailboxFailuresDuringTheWait) {
  // A 404 ends the wait at once, long before the time-out.
  {
    svc->post("/kx-peer", {{"auto", false}});  // our fetches are the only mailbox requests
    const std::string sid = open();
    // The fault is injected after open, on the mailbox route alone. With the automatic peer off,
    // nobody else can use up an injected reply, so the single logged event below proves that the
    // client asked once and did not retry.
    svc->modes({{"kx", {{"mode", "404"}}}});
    auto r = runKx(sid, Context::withTimeout(Context::background(), seconds(60)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kx::errSessionNotFound())) << r.error().message();
    EXPECT_EQ(r.error().message(), "kx: mailbox session not found");
    EXPECT_EQ(svc->events("injected").size(), 1u);
  }
  // Failed polls are counted and named in the time-out error.
  {
    svc->reset();
    svc->post("/kx-peer", {{"mode", "silent"}});
    const std::string sid = open();
    svc->modes({{"kx", {{"mode", "500"}, {"method", "GET"}}}});
    auto r = runKx(sid, Context::withTimeout(Context::background(), milliseconds(1200)));
    ASSERT_FALSE(r);
    // Each refused fetch the notary answered is a failed poll, except one that the end of
    // the wait cut short after the notary had answered it.
    const size_t injected = svc->events("injected").size();
    const std::string prefix = "kx: waiting for kx1: context deadline exceeded (";
    const std::string& msg = r.error().message();
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    ASSERT_TRUE(msg.ends_with(" failed polls)")) << msg;
    // stoul reads the digits and stops at the space, so "7 failed polls)" gives 7. It would also
    // accept odd spellings such as 07, which is why the whole message is rebuilt from the number
    // and compared again below.
    const size_t failed = std::stoul(msg.substr(prefix.size()));
    EXPECT_GT(failed, 1u);
    // The service logs a fault when it answers, the client counts it when the reply arrives. If
    // the deadline falls between the two, the service may have logged 8 while the client reports
    // 7; a larger gap is an error.
    EXPECT_TRUE(failed == injected || failed + 1 == injected) << failed << " of " << injected;
    EXPECT_EQ(msg, fmt::format("{}{} failed polls)", prefix, failed));
    EXPECT_TRUE(r.error().is(errDeadlineExceeded()));
  }
}

TEST_F(NotaryPeer, MailboxPostAndFetch) {
  svc->post("/kx-peer", {{"auto", false}});
  const std::string sid = open();
  auto mb = mailbox(sid);
  auto ctx = Context::background();
  // 0 and 8193 lie just outside the permitted range, and 8192 below is its upper end. The refused
  // sizes must not reach the service, and since the automatic peer is off, the first accepted
  // message gets sequence number 1.
  for (size_t size : {size_t{0}, size_t{8193}}) {
    auto r = mb.Post(ctx, Bytes(size, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "kx: mailbox message must be 1..8192 bytes");
  }
  EXPECT_TRUE(svc->events("kx_post").empty()) << "a refused message must send nothing";
  auto seq = mb.Post(ctx, Bytes(8192, 'y'));
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, 1u);
  ASSERT_EQ(svc->events("kx_post").size(), 1u);
  EXPECT_EQ(svc->events("kx_post")[0]["keys"], json({"from", "message", "session_id"}));

  // Our own message is not relayed back to us; the query has its three keys in order.
  auto got = mb.Fetch(ctx, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  auto fetches = svc->events("kx_fetch");
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches.back()["query"], "after=0&party=C&session_id=" + sid);

  struct Case {
    json mode;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {{{"mode", "oversize"}}, "kx: mailbox message exceeds 8192 bytes"},
      {{{"mode", "malformed_200"}}, "kx: mailbox fetch response: "},
      {{{"mode", "500"}}, "kx: mailbox fetch refused: HTTP 500"},
      {{{"mode", "status"}, {"status", 403}}, "kx: mailbox fetch refused: HTTP 403"},
      {{{"mode", "404"}}, "kx: mailbox session not found"},
      {{{"mode", "drop"}}, "kx: mailbox fetch: http: "},
  };
  for (const auto& c : cases) {
    svc->modes({{"kx", c.mode}});
    auto r = mb.Fetch(ctx, 0);
    ASSERT_FALSE(r) << c.mode.dump();
    // rfind with position 0 tests whether the message starts with the prefix. The tail is left
    // open because parser and transport errors add details of their own.
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
  }
  svc->modes({{"kx", {{"mode", "500"}, {"method", "POST"}}}});
  auto refused = mb.Post(ctx, Bytes(3, 'z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "kx: mailbox post refused: HTTP 500");

  // Another organisation does not see the session.
  auto other = kx::NewMailbox({svc->url(), "org-other", sid, "C", milliseconds(50), http});
  // A null mode removes the injected fault, so the refusal that follows is the service's own
  // answer to a foreign organisation. It is the same not-found error as for a session that does
  // not exist.
  svc->modes({{"kx", nullptr}});
  auto r = other->Fetch(ctx, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kx::errSessionNotFound()));
}

// The first two cases are refused for their status, and even a plain 200 does not count as a
// successful open. The other three fail on the content of the reply: the notary key, the chunk and
// anchor parameters, and the session id are validated before the caller receives them.
TEST_F(NotaryPeer, OpenRepliesTheClientRefuses) {
  struct Case {
    json mode;
    std::string want;
  };
  const Case cases[] = {
      {{{"mode", "status_200"}}, "session: open refused: HTTP 200"},
      {{{"mode", "status"}, {"status", 500}}, "session: open refused: HTTP 500"},
      {{{"mode", "bad_pubkey"}}, "session: response carries an invalid notary public key"},
      {{{"mode", "interval_0"}},
       "session: response carries non-positive chunk or anchor parameters"},
      {{{"mode", "unsafe_sid"}}, "session: response carries an invalid session id"},
  };
  for (const auto& c : cases) {
    svc->modes({{"open", c.mode}});
    auto o = notarysession::Open(Context::background(), svc->url(), kOrg, http, operatorPK,
                                 clientKey.pub);
    ASSERT_FALSE(o) << c.mode.dump();
    EXPECT_EQ(o.error().message(), c.want);
  }
  svc->modes({{"open", {{"mode", "drop"}}}});
  auto o =
      notarysession::Open(Context::background(), svc->url(), kOrg, http, operatorPK, clientKey.pub);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message().rfind("session: open: http: ", 0), 0u) << o.error().message();
}

// Seals and uploads `n` frames as the uploader will; returns the leaf hashes and the last
// anchor signature.
struct Uploaded {
  std::vector<Bytes> leaves;
  std::string lastSig;
  std::vector<std::string> envelopes;  // hex of each chunk's envelope encoding
};

// For each frame the path is encode, seal with KeyC, hash the sealed bytes into a leaf, sign the
// leaf, post. The leaf covers ciphertext, not the plain frame, and the signature binds it to
// session, party, sequence number and both public keys. Sequence numbers start at 1, so leaves[0]
// belongs to number 1; the Merkle root depends on that order.
Uploaded upload(HttpClient& http, const std::string& url, const std::string& sid,
                const kx::HandshakeResult& keys, const notary::Ed25519KeyPair& clientKey,
                const Bytes& operatorPK, int n) {
  Uploaded out;
  for (int seq = 1; seq <= n; ++seq) {
    media::Envelope env;
    env.Type = "jpeg";
    env.Width = 640;
    env.Height = 480;
    env.PTSMS = static_cast<uint64_t>(seq * 40);
    env.Hdr = Bytes{'N', 'T', 'R', 'S', 0, static_cast<uint8_t>(seq), 0, 1};
    env.OffsetX = -1280;
    env.Quality = 1;
    // The payload is 100 + seq bytes long, so frames 1 to 3 carry 101, 102 and 103 bytes and the
    // caller can tell them apart after decryption.
    auto plain = media::EncodeChunk(env, Bytes(100 + seq, static_cast<uint8_t>(seq)));
    EXPECT_TRUE(plain);
    out.envelopes.push_back(hexEncode(*env.Encode()));
    auto sealed = media::SealChunk(sid, "C", 1, seq, *plain, keys.Keys.KeyC);
    EXPECT_TRUE(sealed);
    Bytes leaf = notary::LeafHash(sid, "C", seq, *sealed);
    auto sig = notary::ed25519Sign(
        clientKey.priv,
        notary::IngestReqSigningBytes(sid, "C", seq, leaf, operatorPK, clientKey.pub));
    EXPECT_TRUE(sig);
    // ordered_json keeps insertion order, so the assignments below must stay alphabetical for the
    // body to have sorted keys.
    nlohmann::ordered_json body;
    body["ciphertext"] = base64Encode(*sealed);
    body["party"] = "C";
    body["seq_high"] = seq;
    body["session_id"] = sid;
    body["sig"] = hexEncode(*sig);
    auto resp =
        notary::notaryDo(http, Context::background(),
                         {"POST", url + "/diag/api/notary/ingest", kOrg, body.dump(), 8192});
    EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().message());
    // Without a reply there is no anchor to read. The skipped leaf leaves the vector short, which
    // the caller notices through its size check.
    if (!resp) continue;
    auto anchor = notary::Anchor::fromJson(json::parse(resp->body));
    EXPECT_TRUE(anchor);
    EXPECT_EQ(anchor->SeqHigh, static_cast<uint64_t>(seq));
    out.leaves.push_back(leaf);
    out.lastSig = anchor->Sig;
  }
  return out;
}

TEST_F(NotaryPeer, FinalizeAndTheStoredProof) {
  const std::string sid = open();
  auto keys = runKx(sid, Context::withTimeout(Context::background(), seconds(30)));
  ASSERT_TRUE(keys) << keys.error().message();
  Uploaded up = upload(*http, svc->url(), sid, *keys, clientKey, operatorPK, 3);
  ASSERT_EQ(up.leaves.size(), 3u);

  // The notary opens every chunk with the operator's copy of KeyC and reads our envelope.
  json dec = svc->post("/decrypt", {{"session_id", sid}, {"party", "C"}});
  ASSERT_EQ(dec["chunks"].size(), 3u) << dec.dump();
  // Its canonical re-encoding (an independent CBOR decoder) gives our very bytes.
  for (const auto& ch : dec["chunks"]) {
    EXPECT_FALSE(ch.contains("error")) << ch.dump();
    const int seq = ch["seq"].get<int>();
    EXPECT_EQ(ch["payload_size"], 100 + seq);
    // Checked before seq - 1 is used as an index into the envelopes.
    ASSERT_TRUE(seq >= 1 && seq <= 3);
    EXPECT_EQ(ch["envelope_cbor"], up.envelopes[seq - 1]);
    EXPECT_EQ(ch["envelope"]["offset_x"], -1280);
  }
  // And its Merkle root over our leaves is ours.
  const std::string root = hexEncode(notary::MerkleRoot(up.leaves));
  json sess = svc->get("/sessions?session_id=" + sid);
  EXPECT_EQ(sess["party_c"]["merkle_root"], root) << sess.dump();

  notarysession::FinalizeRequest fr{
      sid, "C", clientKey.priv, root, up.lastSig, opened.NotaryPK, operatorPK, clientKey.pub};
  struct Case {
    const char* mode;
    std::string want;
  };
  // These modes alter the proof in the service's reply, so the refusals come from the client's own
  // checks and not from an HTTP status. A root that is not hex is reported as an invalid
  // signature, and an upper-case co-signature does not count as ours. The same request is sent
  // again each time, and the unaltered attempt further down still succeeds.
  const Case refused[] = {
      {"wrong_sid", "finalize: proof is for a different session"},
      {"bad_nsig", "finalize: proof notary signature is invalid"},
      {"nonhex_root", "finalize: proof notary signature is invalid"},
      {"upper_cosign", "finalize: proof does not carry this party's co-signature"},
      {"only_cosign_o", "finalize: proof does not carry this party's co-signature"},
      {"bad_root", "finalize: proof does not cover this party's recording"},
  };
  for (const auto& c : refused) {
    svc->modes({{"finalize", {{"mode", c.mode}}}});
    auto p = notarysession::Finalize(Context::background(), svc->url(), kOrg, http, fr);
    ASSERT_FALSE(p) << c.mode;
    EXPECT_EQ(p.error().message(), c.want) << c.mode;
  }
  svc->modes({{"finalize", nullptr}});

  // A root that is not the notary's is refused by the service.
  auto wrong = fr;
  // Leaving out the second leaf gives a well-formed root over the wrong set. The change is made on
  // a copy, because fr is needed intact for the real finalize.
  wrong.MerkleRoot = hexEncode(notary::MerkleRoot({up.leaves[0], up.leaves[2]}));
  auto p409 = notarysession::Finalize(Context::background(), svc->url(), kOrg, http, wrong);
  ASSERT_FALSE(p409);
  EXPECT_EQ(p409.error().message(), "finalize: refused: HTTP 409");

  auto proof = notarysession::Finalize(Context::background(), svc->url(), kOrg, http, fr);
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_EQ(proof->MerkleRootC, root);
  EXPECT_EQ(proof->AnchorsC.size(), 3u);
  auto fin = svc->events("finalize");
  ASSERT_FALSE(fin.empty());
  EXPECT_EQ(fin.back()["keys"],
            json({"last_anchor_sig", "merkle_root", "party", "session_id", "sig"}));

  // The proof as stored verifies offline with the notary key alone.
  const std::string stored = proof->toJson().dump();
  auto back = notary::SessionProof::parse(stored);
  ASSERT_TRUE(back);
  EXPECT_TRUE(notarysession::VerifyProofSignature(*back, *hexDecode(svc->notaryPK())));
  EXPECT_EQ(*notary::ProofSigningBytes(*back), *notary::ProofSigningBytes(*proof));
  Bytes otherKey = *hexDecode(svc->notaryPK());
  otherKey[0] ^= 1;
  EXPECT_FALSE(notarysession::VerifyProofSignature(*back, otherKey));
  auto tampered = *back;
  // Swaps the first digit for another lower-case hex digit, a becoming b and anything else a. The
  // root stays well-formed, so it is the signature that must fail.
  tampered.MerkleRootC[0] = tampered.MerkleRootC[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(notarysession::VerifyProofSignature(tampered, *hexDecode(svc->notaryPK())));
}

TEST_F(NotaryPeer, EmptyLastAnchorSignatureAndPathPrefix) {
  // The base URL's own path stays in front of every route.
  const std::string base = svc->url() + "/base/v1/";
  svc->post("/kx-peer", {{"auto", false}});
  auto o = notarysession::Open(Context::background(), base, kOrg, http, operatorPK, clientKey.pub);
  ASSERT_TRUE(o) << o.error().message();
  auto ev = svc->events("open");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["path"], "/base/v1/diag/api/notary/session");
  // Nothing anchored: a root with an empty last anchor signature is signed over 0x40 and
  // sent as empty text; the service checks the signature, then refuses the root.
  notarysession::FinalizeRequest fr{
      o->SessionID, "C",         clientKey.priv, hexEncode(Bytes(32, 7)),
      "",           o->NotaryPK, operatorPK,     clientKey.pub};
  auto p = notarysession::Finalize(Context::background(), base, kOrg, http, fr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "finalize: refused: HTTP 409");
  auto mismatch = svc->events("root_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  // The single root_mismatch event shows that the request got as far as the root comparison. The
  // loop then rules out a rejection with another status, such as one for a bad signature.
  for (const auto& e : svc->events("rejected")) {
    EXPECT_EQ(e["status"], 409) << "the signature over 0x40 must verify: " << e.dump();
  }
  // Open and Finalize went through the same handle, so the second request must have reused the
  // connection of the first.
  EXPECT_EQ(http->connectionsOpened(), 1) << "one handle, one connection";
}

}  // namespace
}  // namespace sd
