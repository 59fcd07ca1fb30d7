// The recorder against the reference notary and its operator peer: establishment and its
// failures, frames through the switchable sink, the stop that finalizes and stores the
// proof, and the stop paths that must all wait for it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "notary/crypto.h"
#include "notary/formats.h"
#include "notary/media.h"
#include "notary/session.h"
#include "recorder/recorder.h"
#include "ref_notary_suite.h"

namespace sd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Rejected rows each have a single bad field, so the exact message shows which check refused them.
// The accepted rows include three loopback spellings, and 127.example is refused to show that a
// host name merely starting with 127 does not count as loopback.
TEST(RecorderConfig, NormalizeChecksInOrder) {
  const std::string pk(64, 'a');
  struct Case {
    std::string url, org, pk;
    std::string want;  // empty: accepted
  } cases[] = {
      {"https://notary.example/base", "org", pk, ""},
      {"http://127.0.0.1:8443", "org", pk, ""},
      {"http://localhost", "org", pk, ""},
      {"http://[::1]:9", "org", pk, ""},
      {"http://10.0.0.5", "org", pk, "recording: notary url must be https (http is loopback-only)"},
      {"http://127.example", "org", pk,
       "recording: notary url must be https (http is loopback-only)"},
      {"ftp://notary.example", "org", pk, "recording: notary url must be https"},
      {"notary.example", "org", pk, "recording: notary url is not a valid URL"},
      {"https://", "org", pk, "recording: notary url is not a valid URL"},
      {"https://n.example", "", pk, "recording: org is required and must not contain newlines"},
      {"https://n.example", "a\nb", pk, "recording: org is required and must not contain newlines"},
      {"https://n.example", "org", "abcd", "recording: operator public key must be hex(32 bytes)"},
      {"https://n.example", "org", " " + pk + " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.org);
    recorder::Config cfg;
    cfg.NotaryURL = c.url;
    cfg.Org = c.org;
    cfg.OperatorPKHex = c.pk;
    // A given directory keeps these rows independent of ResolveDataDir, which the last part of the
    // test exercises on its own.
    cfg.DataDir = "/tmp/unused";
    Bytes key;
    auto st = recorder::Normalize(cfg, key);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // 64 hex digits decode to 32 bytes. The row with a blank on either side of the key ends here
      // too, so surrounding blanks must be trimmed before the length is judged.
      EXPECT_EQ(key.size(), 32u);
      // Normalize fills the fields left unset in the caller's own cfg. The retention default of
      // 7776000 seconds is 90 days.
      EXPECT_EQ(cfg.StopDrain, seconds(5));
      EXPECT_EQ(cfg.KXTimeout, seconds(120));
      EXPECT_EQ(cfg.Retention, seconds(7776000));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  recorder::Config cfg;
  cfg.NotaryURL = "https://n.example";
  cfg.Org = "o";
  cfg.OperatorPKHex = pk;
  // With DataDir unset, Normalize has to ask this resolver, and a failure there must stop it with
  // the cause kept in the message.
  cfg.ResolveDataDir = []() -> Result<std::string> { return fail("no home"); };
  Bytes key;
  auto st = recorder::Normalize(cfg, key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "recording: resolve data dir: no home");
}

// Counts the frames that reach it, which tells a test where the switch forwarded each one.
class CountingSink final : public transport::FrameSink {
 public:
  void OnFrame(const transport::Frame&) override { ++n; }
  std::atomic<int> n{0};
};

// Four frames are sent: the first reaches neither counter, the second reaches a, the third reaches
// b although a was just reset, and the fourth reaches neither. Both counters therefore end at 1.
TEST(RecorderSink, ResetOnlyDetachesItsOwnSink) {
  recorder::SwitchSink sw;
  auto a = std::make_shared<CountingSink>();
  auto b = std::make_shared<CountingSink>();
  transport::Frame f;
  sw.OnFrame(f);  // the do-nothing sink
  sw.Set(a);
  sw.OnFrame(f);
  sw.Set(b);
  sw.ResetIf(a);  // a late detach of an earlier recording leaves the current one
  sw.OnFrame(f);
  EXPECT_EQ(a->n, 1);
  EXPECT_EQ(b->n, 1);
  sw.ResetIf(b);
  sw.OnFrame(f);
  EXPECT_EQ(b->n, 1);
}

TEST(RecorderStop, StopRacingTheContextsEndReturnsOnBothSides) {
  // The context's end makes the watcher stop the recorder while the owner calls Stop: each
  // waits for the other's part and neither may hold what the other needs. A notary that
  // refuses the connection ends establishment at once, so each round is the bare stop.
  char tmpl[] = "/tmp/sd-recorder-race-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  recorder::Config cfg;
  cfg.NotaryURL = "http://127.0.0.1:1";
  cfg.Org = "org-rec";
  cfg.OperatorPKHex = std::string(64, 'a');
  cfg.DataDir = dir + "/recording";
  // The rounds shift the timing between the two stops. Odd rounds first sleep 0 to 6 ms, even ones
  // cancel at once, and every third round yields between the cancel and the Stop. Nothing is
  // asserted after Stop, because a deadlock shows as a test that does not end.
  for (int round = 0; round < 300; ++round) {
    auto sink = std::make_shared<recorder::SwitchSink>();
    auto ctx = Context::withCancel(Context::background());
    auto rec = recorder::Start(ctx, sink, cfg);
    // Start succeeds although the connection will be refused: failing to establish is reported
    // later and is not a failure to start.
    ASSERT_TRUE(rec);
    if (round % 2) std::this_thread::sleep_for(milliseconds(round % 7));
    ctx->cancel();
    if (round % 3 == 0) std::this_thread::yield();
    (*rec)->Stop();
    rec->reset();
  }
  fs::remove_all(dir);
}

// Gives each test a temporary data directory, a configuration pointing at the reference notary,
// and a captured log. The log is how the tests follow the recorder's progress, since establishment
// and upload run apart from the test's thread.
class RecorderNotary : public testing::RefNotarySuite {
 protected:
  void SetUp() override {
    RefNotarySuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on to use a notary that did not start.
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/sd-recorder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    cfg.NotaryURL = svc->url();
    cfg.Org = "org-rec";
    cfg.OperatorPKHex = svc->operatorPK();
    cfg.DataDir = dir + "/recording";
    cfg.PollInterval = milliseconds(50);
    cfg.StopDrain = seconds(3);
    // The recorder may log from its own threads while the test reads, hence the lock. The view is
    // copied into a string because its characters need not outlive the call. The lambda holds
    // this, so a recorder must be gone before the fixture is.
    cfg.Logf = [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns a copy taken under the lock, so callers can index and compare lines while the recorder
  // goes on logging.
  std::vector<std::string> logged() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Polls every 20 ms until a line contains the text, and returns false at the limit. It searches
  // the whole log, so a line left from an earlier recording matches as well.
  bool waitLine(const std::string& part, Clock::duration limit = seconds(30)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (const auto& l : logged()) {
        if (l.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Builds the same frame for the same arguments, so a test can call it again later to get the
  // expected header and payload. Times step by 33 per sequence number: frame 5 carries 165.
  static transport::Frame frame(uint16_t seq, const std::string& payload) {
    transport::Frame f;
    f.Header = transport::EncodeHeader(seq, transport::kCodecJPEG, true);
    f.Payload = std::make_shared<const std::vector<uint8_t>>(payload.begin(), payload.end());
    f.PTSMS = seq * 33u;
    f.Meta = {transport::kCodecJPEG, true, 0, 640, 480, 320, 240, 0, 0, 1};
    return f;
  }

  std::string dir;
  recorder::Config cfg;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RecorderNotary, RecordsFramesAndStoresAVerifiedProof) {
  auto sink = std::make_shared<recorder::SwitchSink>();
  auto ctx = Context::withCancel(Context::background());
  auto rec = recorder::Start(ctx, sink, cfg);
  ASSERT_TRUE(rec) << rec.error().message();
  // Until the recorder has put its own sink in place, frames go to the do-nothing one and are
  // lost. Sending earlier would break the count of five chunks below.
  ASSERT_TRUE(waitLine("recording: established (session "));
  const std::string sid = (*rec)->SessionID();
  for (uint16_t i = 1; i <= 5; ++i) sink->OnFrame(frame(i, "frame " + std::to_string(i)));
  (*rec)->Stop();
  // After the stop nothing is recorded.
  sink->OnFrame(frame(6, "late"));

  auto ls = logged();
  // Other lines may come between establishment and the end, so the first two are checked by
  // position and the final one through back().
  ASSERT_GE(ls.size(), 3u);
  EXPECT_EQ(ls[0].rfind("recording: session " + sid + " opened, client session pk ", 0), 0u);
  EXPECT_NE(ls[0].find(" — waiting for operator kx"), std::string::npos);
  EXPECT_EQ(ls[1], "recording: established (session " + sid + ")");
  EXPECT_EQ(ls.back(), "recording: finalized (session " + sid + ", proof status client_final)");

  // The key record holds the operator's KeyC; every chunk opens with it to our frame.
  json peer = svc->waitPeer(sid);
  std::string keyPath = cfg.DataDir + "/keys/" + sid + ".json";
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  // The mask keeps the permission bits: read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json keyRec = json::parse(std::ifstream(keyPath));
  // The record stores the key in base64 and the peer reports it in hex, so it is decoded and
  // encoded again before comparing.
  EXPECT_EQ(hexEncode(*base64Decode(keyRec["key_c"].get<std::string>())), peer["key_c"]);
  json dec = svc->post("/decrypt", {{"session_id", sid}, {"party", "C"}, {"payload", true}});
  // Exactly five chunks also shows that frame 6, sent after the stop, was not uploaded.
  ASSERT_EQ(dec["chunks"].size(), 5u) << dec.dump();
  for (size_t i = 0; i < 5; ++i) {
    const json& c = dec["chunks"][i];
    ASSERT_FALSE(c.contains("error")) << c.dump();
    // Chunks come back in the order sent, so chunk index 0 must match frame 1.
    auto want = frame(static_cast<uint16_t>(i + 1), "frame " + std::to_string(i + 1));
    EXPECT_EQ(c["envelope"]["hdr"], hexEncode(want.Header));
    EXPECT_EQ(*base64Decode(c["payload_b64"].get<std::string>()), *want.Payload);
  }

  // The proof: 0600, and it verifies offline with the notary's key and our root.
  std::string proofPath = cfg.DataDir + "/proofs/" + sid + ".json";
  ASSERT_EQ(::stat(proofPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(proofPath);
  // The text is kept whole because it is parsed twice: as a proof to verify, and below as plain
  // JSON to see the order of its keys.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto proof = notary::SessionProof::parse(text);
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_TRUE(notarysession::VerifyProofSignature(*proof, *hexDecode(svc->notaryPK())));
  json sess = svc->get("/sessions?session_id=" + sid);
  EXPECT_EQ(proof->MerkleRootC, sess["party_c"]["merkle_root"]);
  // ordered_json keeps the keys as they stand in the document. The default json type sorts them by
  // name, which would hide the order being tested.
  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], "version");
  EXPECT_EQ(keys[1], "session_id");
  EXPECT_EQ(keys.back(), "n_sig");
}

// Each case breaks establishment at a different point. The messages say 鍵確立 for key establishment,
// セッション開設 for opening the session, and end with （録画なしで継続）, "continuing without recording".
TEST_F(RecorderNotary, EstablishmentFailuresContinueUnrecorded) {
  struct Case {
    const char* name;
    json setup;  // {"route": path, "body": ...}
    std::string wantPrefix;
  } cases[] = {
      {"bad sig_o",
       {{"route", "/kx-peer"}, {"body", {{"mode", "bad_sig_o"}}}},
       "recording: 鍵確立: kx: handshake verification failed"},
      {"mailbox 404",
       {{"route", "/mode"}, {"body", {{"kx", {{"mode", "404"}}}}}},
       "recording: 鍵確立: kx: mailbox session not found"},
      {"open refused",
       {{"route", "/mode"}, {"body", {{"open", {{"mode", "status"}, {"status", 404}}}}}},
       "recording: セッション開設: "},
      {"unsafe session id",
       {{"route", "/mode"}, {"body", {{"open", {{"mode", "unsafe_sid"}}}}}},
       // The notary client's Open refuses the id itself, before our own check.
       "recording: セッション開設: session: response carries an invalid session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->reset();
    {
      std::lock_guard lk(mu);
      // The cases share one log and one closing phrase, so a line left by the previous case would
      // satisfy waitLine at once.
      lines.clear();
    }
    svc->post(c.setup["route"], c.setup["body"]);
    auto sink = std::make_shared<recorder::SwitchSink>();
    auto before = sink->Current();
    auto rec = recorder::Start(Context::background(), sink, cfg);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(waitLine("（録画なしで継続）"));
    auto ls = logged();
    // The closing phrase is common to all failures; only the prefix tells which stage failed.
    EXPECT_EQ(ls.back().rfind(c.wantPrefix, 0), 0u) << ls.back();
    EXPECT_TRUE(ls.back().ends_with("（録画なしで継続）"));
    // The switch must still hold the sink it had before Start, so frames do not flow to a recorder
    // that has no session.
    EXPECT_EQ(sink->Current(), before);
    EXPECT_FALSE((*rec)->Established());
    (*rec)->Stop();
    // Even after Stop, a session that was not established must have sent the notary neither a
    // chunk nor a finalize.
    EXPECT_TRUE(svc->events("ingest").empty());
    EXPECT_TRUE(svc->events("finalize").empty());
  }
}

TEST_F(RecorderNotary, StopDuringTheKeyExchangeAbortsIt) {
  // KXTimeout keeps its 120-second default here, so a silent operator would hold the exchange open
  // far longer than the test expects. Stop has to cut that wait short.
  svc->post("/kx-peer", {{"mode", "silent"}});
  auto sink = std::make_shared<recorder::SwitchSink>();
  auto before = sink->Current();
  auto rec = recorder::Start(Context::background(), sink, cfg);
  ASSERT_TRUE(rec);
  // Stopping before this line could interrupt the opening of the session instead of the key
  // exchange.
  ASSERT_TRUE(waitLine("waiting for operator kx"));
  (*rec)->Stop();
  auto ls = logged();
  // Just two lines: the session was opened, then the exchange was given up. A third would mean
  // that the stop tried to finalize as well.
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[1].rfind("recording: 鍵確立: ", 0), 0u) << ls[1];
  EXPECT_TRUE(ls[1].ends_with("（録画なしで継続）"));
  EXPECT_EQ(sink->Current(), before);
  EXPECT_TRUE(svc->events("finalize").empty());
}

TEST_F(RecorderNotary, EveryStopWaitsForTheProofWhenTheContextEnds) {
  // The notary answers slowly, so finalize is still running when the second Stop comes.
  auto sink = std::make_shared<recorder::SwitchSink>();
  auto ctx = Context::withCancel(Context::background());
  auto rec = recorder::Start(ctx, sink, cfg);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(waitLine("recording: established"));
  const std::string sid = (*rec)->SessionID();
  sink->OnFrame(frame(1, "only frame"));
  auto end = Clock::now() + seconds(10);
  // Waits for the chunk to arrive before slowing the notary, so that the stop has an uploaded
  // frame to account for.
  while (svc->events("ingest").empty() && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  svc->modes({{"finalize", {{"delay", 1.5}}}});
  ctx->cancel();  // the watcher begins the stop
  // Finalize takes 1.5 seconds and this sleep 0.3, so about 1.2 seconds of it should remain when
  // the owner's Stop comes.
  std::this_thread::sleep_for(milliseconds(300));
  (*rec)->Stop();  // must not return before the proof is stored
  // Checked once, without polling: the file has to exist at the moment Stop returns.
  EXPECT_TRUE(fs::exists(cfg.DataDir + "/proofs/" + sid + ".json"));
  EXPECT_EQ(logged().back(),
            "recording: finalized (session " + sid + ", proof status client_final)");
  rec->reset();
}

TEST_F(RecorderNotary, FatalUploadDetachesTheTapAndStillFinalizes) {
  auto sink = std::make_shared<recorder::SwitchSink>();
  auto before = sink->Current();
  auto rec = recorder::Start(Context::background(), sink, cfg);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(waitLine("recording: established"));
  sink->OnFrame(frame(1, "anchored"));
  auto end = Clock::now() + seconds(10);
  // The first chunk must be accepted before the notary starts refusing; otherwise the failure
  // would name chunk 1 instead of chunk 2.
  while (svc->events("ingest").empty() && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  svc->modes({{"ingest", {{"mode", "404"}}}});
  sink->OnFrame(frame(2, "refused"));
  ASSERT_TRUE(
      waitLine("recording: uploader fatal, detaching tap: ingest: chunk 2 refused: HTTP 404"));
  // The earlier sink is back before Stop is called, so the detach comes from the upload failure
  // itself.
  EXPECT_EQ(sink->Current(), before);
  EXPECT_TRUE(waitLine("recording: uploader stopped: ingest: chunk 2 refused: HTTP 404"));
  svc->modes({{"ingest", nullptr}});
  (*rec)->Stop();
  EXPECT_TRUE(logged().back().starts_with("recording: finalized (session "));
}

}  // namespace
}  // namespace sd
