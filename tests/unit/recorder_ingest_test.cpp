// The frame tap and the ingest uploader: number parsing, the retry wait, spool recovery,
// durable chunk writes, and uploads against the reference notary service
// (tools/refservice/notary.py) in its failure modes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "notary/crypto.h"
#include "notary/media.h"
#include "notary/session.h"
#include "recorder/ingest.h"
#include "ref_notary_suite.h"

namespace sd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kOrg = "org-test";

std::string tempDir() {
  char tmpl[] = "/tmp/sd-ingest-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A session's keys; the base URL is a placeholder where nothing is sent.
ingest::Config offlineConfig(const std::string& spool) {
  ingest::Config c;
  auto sign = notary::ed25519Generate();
  c.session.BaseURL = "https://127.0.0.1:9";
  c.session.Org = kOrg;
  c.session.SessionID = "ns-test";
  c.session.Party = "C";
  c.session.StreamKey = Bytes(32, 7);
  c.session.SignKey = sign->priv;
  c.session.ClientPK = sign->pub;
  c.session.OperatorPK = notary::ed25519Generate()->pub;
  c.SpoolDir = spool;
  return c;
}

TEST(IngestNumbers, DecimalNeedsEveryCharacterToBeADigit) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::parseDecimalU64(c.text), c.want) << c.text;
}

TEST(IngestNumbers, RetryAfterIsWholePositiveSeconds) {
  struct Case {
    const char* header;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},
      {" 7 ", 7},
      {"120", 120},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ingest::parseRetryAfter(c.header);
    if (c.want) {
      ASSERT_TRUE(got) << c.header;
      EXPECT_EQ(got->count(), *c.want) << c.header;
    } else {
      EXPECT_FALSE(got) << c.header;
    }
  }
}

TEST(IngestNumbers, WaitIsJitteredBetweenHalfAndAllOfTheCappedDelay) {
  using ingest::jittered;
  const auto cap = seconds(60);
  EXPECT_EQ(jittered(seconds(7), cap, 0.0), milliseconds(3500));
  EXPECT_LT(jittered(seconds(7), cap, 0.999999), seconds(7));
  EXPECT_GT(jittered(seconds(7), cap, 0.999999), milliseconds(6990));
  // A server's Retry-After of an hour is held to the backoff's maximum, jitter kept.
  EXPECT_EQ(jittered(seconds(3600), cap, 0.0), seconds(30));
  EXPECT_LT(jittered(seconds(3600), cap, 0.999999), seconds(60));
  EXPECT_GE(jittered(seconds(3600), cap, 0.999999), milliseconds(59990));
}

TEST(IngestSpool, RecoveryOfLeftoverFiles) {
  struct Case {
    const char* name;
    const char* seqNext;  // nullptr: no file
    std::vector<std::string> files;
    std::string wantErr;  // empty: New succeeds
    uint64_t wantNext = 0;
    size_t wantPending = 0;
  } cases[] = {
      {"fresh spool", nullptr, {}, "", 1, 0},
      {"counter with white space", " 12\n", {}, "", 12, 0},
      {"chunk above the counter jumps", "5", {"chunk-00000000000000000007.ct"}, "", 1048576, 1},
      {"jump to the next multiple", "3", {"chunk-00000000000001048576.ct"}, "", 2097152, 1},
      {"chunk below the counter keeps it", "9", {"chunk-00000000000000000004.ct"}, "", 9, 1},
      {"half-written chunk is deleted", "4", {"chunk-00000000000000000003.ct.tmp"}, "", 4, 0},
      {"other files are ignored",
       "4",
       {"notes.txt", "seq.next.tmp", "chunk-00000000000000000001.ct.ok"},
       "",
       4,
       0},
      {"foreign chunk file",
       nullptr,
       {"chunk-abc.ct"},
       "ingest: foreign file in spool: \"chunk-abc.ct\"",
       0,
       0},
      {"signed chunk number",
       nullptr,
       {"chunk-+0000000000000000001.ct"},
       "ingest: foreign file in spool: \"chunk-+0000000000000000001.ct\"",
       0,
       0},
      {"foreign chunk file with a line break and a quote",
       nullptr,
       {"chunk-1\n\"2.ct"},
       "ingest: foreign file in spool: \"chunk-1\\n\\\"2.ct\"",
       0,
       0},
      {"counter with a sign", "+5", {}, "ingest: corrupt seq file", 0, 0},
      {"counter with a word", "five", {}, "ingest: corrupt seq file", 0, 0},
      {"counter of zero", "0", {}, "ingest: corrupt seq file", 0, 0},
      {"chunk number near the top would wrap the counter",
       "1",
       {"chunk-18446744073709551000.ct"},
       "ingest: corrupt spool",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tempDir();
    if (c.seqNext) writeText(dir + "/seq.next", c.seqNext);
    for (const auto& f : c.files) writeText(dir + "/" + f, "x");
    auto up = ingest::New(offlineConfig(dir));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(up);
      EXPECT_TRUE(up.error().message().starts_with(c.wantErr)) << up.error().message();
    } else {
      ASSERT_TRUE(up) << up.error().message();
      EXPECT_EQ((*up)->nextSeq(), c.wantNext);
      EXPECT_EQ((*up)->Pending(), c.wantPending);
      if (c.wantNext >= ingest::kRecoveryStep) {
        // A jump is persisted before any number is used.
        EXPECT_EQ(readText(dir + "/seq.next"), std::to_string(c.wantNext));
      }
      for (const auto& f : c.files) {
        bool kept = fs::exists(dir + "/" + f);
        EXPECT_EQ(kept, !f.ends_with(".ct.tmp")) << f;
      }
    }
    fs::remove_all(dir);
  }
}

TEST(IngestSpool, EnqueueWritesDurablyAndNumbersNeverRepeat) {
  std::string dir = tempDir() + "/spool/ns-test";
  auto cfg = offlineConfig(dir);
  std::vector<std::string> steps;
  cfg.OnTiming = [&](std::string_view step, Clock::duration) { steps.emplace_back(step); };
  cfg.MaxSpoolBytes = 1200000;
  const Bytes key = cfg.session.StreamKey;
  auto up = ingest::New(cfg);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(modeOf(dir), 0700u);

  Bytes pt1 = toBytes("first chunk");
  auto s1 = (*up)->Enqueue(pt1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, 1u);
  EXPECT_EQ(steps, (std::vector<std::string>{"persist_next_seq", "write_durable_file_sync",
                                             "write_durable_dir_sync"}));
  const std::string c1 = dir + "/" + ingest::chunkName(1);
  EXPECT_EQ(ingest::chunkName(1), "chunk-00000000000000000001.ct");
  EXPECT_EQ(modeOf(c1), 0600u);
  EXPECT_EQ(modeOf(dir + "/seq.next"), 0600u);
  EXPECT_EQ(readText(dir + "/seq.next"), "2");
  std::string sealed = readText(c1);
  auto opened = media::OpenChunk("ns-test", "C", 1, 1, asBytes(sealed), key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt1);

  // Sealed to 1 048 577 bytes: refused, its number stays used.
  auto big = (*up)->Enqueue(Bytes(1048577 - 16, 1));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ingest::errChunkTooLarge()));
  EXPECT_EQ(big.error().message(),
            "ingest: chunk exceeds server cap: chunk 2 sealed to 1048577 bytes, cap is 1048576");
  EXPECT_FALSE(fs::exists(dir + "/" + ingest::chunkName(2)));
  auto s3 = (*up)->Enqueue(Bytes(1000000, 2));
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, 3u);

  // The spool cap: refused before a number is taken.
  auto full = (*up)->Enqueue(Bytes(300000, 3));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ingest::errSpoolFull()));
  EXPECT_EQ((*up)->nextSeq(), 4u);
  EXPECT_EQ((*up)->Pending(), 2u);
  EXPECT_EQ((*up)->FinalizeState(), (std::pair<std::string, std::string>{"", ""}));

  // A restart on this spool re-sends both chunks and continues at the persisted counter.
  up->reset();
  auto again = ingest::New(cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Pending(), 2u);
  EXPECT_EQ((*again)->nextSeq(), 4u);
  fs::remove_all(fs::path(dir).parent_path().parent_path());
}

TEST(IngestSpool, CounterThatCannotBePersistedStopsEveryLaterChunk) {
  std::string dir = tempDir();
  auto cfg = offlineConfig(dir);
  std::atomic<bool> failSync{false};
  cfg.syncDir = [&](const std::string& d) -> Status {
    if (failSync) return fail("disk gone");
    return durable::SyncDir(d);
  };
  auto up = ingest::New(cfg);
  ASSERT_TRUE(up);
  failSync = true;
  auto r = (*up)->Enqueue(toBytes("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ingest: seq dir sync: disk gone");
  failSync = false;
  auto r2 = (*up)->Enqueue(toBytes("b"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().sameAs(r.error()));
  fs::remove_all(dir);
}

transport::Frame frame(uint8_t codec, int64_t sendW = 64, std::string payload = "pic") {
  transport::Frame f;
  f.Header = transport::EncodeHeader(9, codec, true);
  f.Payload = std::make_shared<const std::vector<uint8_t>>(payload.begin(), payload.end());
  f.PTSMS = 1234;
  f.Meta = {codec, true, 0, 1920, 1080, sendW, 36, 0, 0, 40};
  return f;
}

TEST(IngestTap, FramesBecomeChunksOrAreDroppedWithAReason) {
  std::mutex mu;
  std::vector<std::string> reasons, errors;
  std::vector<Bytes> chunks;
  ingest::FrameTap tap(
      [&](ingest::ByteView pt) -> Result<uint64_t> {
        std::lock_guard lk(mu);
        chunks.emplace_back(pt.begin(), pt.end());
        return chunks.size();
      },
      0,
      [&](std::string_view reason, const transport::Frame&, const Error* e) {
        std::lock_guard lk(mu);
        reasons.emplace_back(reason);
        errors.push_back(e ? e->message() : "");
      });
  tap.OnFrame(frame(transport::kCodecJPEG));
  tap.OnFrame(frame(3));
  tap.OnFrame(frame(transport::kCodecH264, 0));
  tap.OnFrame(frame(transport::kCodecTileBatch));
  tap.Close();
  tap.OnFrame(frame(transport::kCodecJPEG));
  EXPECT_EQ(reasons, (std::vector<std::string>{"unknown_codec", "invalid_frame", "tap_closed"}));
  EXPECT_EQ(errors[1], "ingest: frame metadata out of range");
  EXPECT_EQ(tap.dropped(), 3u);
  ASSERT_EQ(chunks.size(), 2u);
  auto d = media::DecodeChunk(chunks[0]);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->env.Type, "jpeg");
  EXPECT_EQ(d->env.Width, 64u);
  EXPECT_EQ(d->env.PTSMS, 1234u);
  EXPECT_EQ(d->env.Quality, 40u);
  auto hdr = transport::EncodeHeader(9, transport::kCodecJPEG, true);
  EXPECT_EQ(d->env.Hdr, Bytes(hdr.begin(), hdr.end()));
  EXPECT_EQ(toString(d->payload), "pic");
  EXPECT_EQ(media::DecodeChunk(chunks[1])->env.Type, "tilebatch_v1");
}

TEST(IngestTap, AFullQueueDropsWithoutWaitingAndSharesTheBytes) {
  std::mutex gate;
  gate.lock();  // the destination is stuck until released
  std::atomic<int> enqueued{0};
  std::atomic<int> full{0};
  ingest::FrameTap tap(
      [&](ingest::ByteView) -> Result<uint64_t> {
        std::lock_guard lk(gate);
        return ++enqueued;
      },
      4,
      [&](std::string_view reason, const transport::Frame&, const Error*) {
        if (reason == "queue_full") ++full;
      });
  transport::Frame f = frame(transport::kCodecJPEG);
  for (int i = 0; i < 20; ++i) tap.OnFrame(f);
  // One frame is with the stuck destination, four wait in the queue, holding the same bytes.
  EXPECT_GE(full.load(), 15);
  EXPECT_GE(f.Payload.use_count(), 5);
  EXPECT_EQ(tap.dropped(), static_cast<uint64_t>(full.load()));
  gate.unlock();
  tap.Close();
  EXPECT_EQ(enqueued.load() + full.load(), 20);
  EXPECT_EQ(f.Payload.use_count(), 1);
}

TEST(IngestTap, UploaderErrorsNameTheDrop) {
  std::string dir = tempDir();
  auto cfg = offlineConfig(dir);
  cfg.MaxSpoolBytes = 2000;
  auto up = ingest::New(cfg);
  ASSERT_TRUE(up);
  std::vector<std::string> reasons;
  ingest::FrameTap tap(
      [&](ingest::ByteView pt) { return (*up)->Enqueue(pt); }, 0,
      [&](std::string_view r, const transport::Frame&, const Error*) { reasons.emplace_back(r); });
  tap.OnFrame(frame(transport::kCodecJPEG, 64, std::string(1500, 'a')));
  tap.OnFrame(frame(transport::kCodecJPEG, 64, std::string(1500, 'b')));
  tap.OnFrame(frame(transport::kCodecJPEG, 64, std::string(1048600, 'c')));
  tap.Close();
  EXPECT_EQ(reasons, (std::vector<std::string>{"spool_error", "spool_error"}));
  EXPECT_EQ((*up)->Pending(), 1u);
  fs::remove_all(dir);
}

// --- uploads against the reference notary ---

class IngestNotary : public testing::RefNotarySuite {
 protected:
  void SetUp() override {
    RefNotarySuite::SetUp();
    if (HasFatalFailure()) return;
    svc->post("/kx-peer", {{"auto", false}});
    http = std::make_shared<HttpClient>();
    auto sign = notary::ed25519Generate();
    auto op = notary::ed25519Generate();
    auto o = notarysession::Open(Context::background(), svc->url(), kOrg, http, op->pub, sign->pub);
    ASSERT_TRUE(o) << o.error().message();
    spool = tempDir();
    cfg.session = {svc->url(),   kOrg,       o->SessionID, "C",      1,
                   Bytes(32, 9), sign->priv, op->pub,      sign->pub};
    cfg.SpoolDir = spool + "/" + o->SessionID;
    cfg.HTTPClient = http;
    cfg.OnFatal = [this](const Error& e) {
      std::lock_guard lk(mu);
      fatals.push_back(e.message());
    };
  }
  void TearDown() override { fs::remove_all(spool); }

  // Runs the uploader until `until` holds or `limit` passes, then stops it.
  Status runUntil(ingest::Uploader& up, const std::function<bool()>& until, Clock::duration limit) {
    auto ctx = Context::withCancel(Context::background());
    Status result;
    std::thread t([&] { result = up.Run(ctx); });
    auto end = Clock::now() + limit;
    while (Clock::now() < end && !until()) std::this_thread::sleep_for(milliseconds(20));
    ctx->cancel();
    t.join();
    return result;
  }

  std::vector<json> ingests() { return svc->events("ingest"); }
  std::vector<uint64_t> anchoredSeqs() {
    std::vector<uint64_t> out;
    for (auto& e : ingests()) {
      if (e["result"] == "anchored") out.push_back(e["seq"]);
    }
    return out;
  }

  std::shared_ptr<HttpClient> http;
  ingest::Config cfg;
  std::string spool;
  std::mutex mu;
  std::vector<std::string> fatals;
};

TEST_F(IngestNotary, ChunksAreAnchoredInOrderAndLeaveTheSpool) {
  std::vector<notary::Anchor> anchors;
  cfg.OnAnchor = [&](const notary::Anchor& a) { anchors.push_back(a); };
  auto up = ingest::New(cfg);
  ASSERT_TRUE(up) << up.error().message();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*up)->Enqueue(toBytes("chunk " + std::to_string(i))));
  auto st = runUntil(
      **up, [&] { return (*up)->Pending() == 0; }, seconds(30));
  EXPECT_TRUE(st);
  EXPECT_EQ((*up)->Pending(), 0u);
  EXPECT_EQ(anchoredSeqs(), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_FALSE(fs::exists(cfg.SpoolDir + "/" + ingest::chunkName(1)));
  json ev = ingests()[0];
  EXPECT_EQ(ev["keys"], json({"ciphertext", "party", "seq_high", "session_id", "sig"}));
  // Our root is the notary's root over the same leaves, the last sig its last anchor's.
  json sess = svc->get("/sessions?session_id=" + cfg.session.SessionID);
  auto [root, last] = (*up)->FinalizeState();
  EXPECT_EQ(root, sess["party_c"]["merkle_root"]);
  EXPECT_EQ(last, anchors.back().Sig);
}

TEST_F(IngestNotary, RetryAfterSetsTheWaitAndOtherTextsUseTheBackoff) {
  struct Case {
    const char* retryAfter;
    double minSec, maxSec;
  } cases[] = {
      {"7", 3.5, 7.0},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 0.5, 1.0},
      {"later", 0.5, 1.0},
  };
  auto up = ingest::New(cfg);
  ASSERT_TRUE(up);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    svc->modes({{"ingest", {{"mode", "429"}, {"retry_after", c.retryAfter}, {"count", 1}}}});
    ASSERT_TRUE((*up)->Enqueue(toBytes("rate limited")));
    auto t0 = svc->events("injected").size();
    ASSERT_TRUE(runUntil(
        **up, [&] { return (*up)->Pending() == 0; }, seconds(20)));
    ASSERT_EQ((*up)->Pending(), 0u);
    // The gap between the refused attempt and the accepted one, on the notary's clock.
    auto inj = svc->events("injected");
    ASSERT_EQ(inj.size(), t0 + 1);
    auto ok = ingests().back();
    double gap = ok["t"].get<double>() - inj.back()["t"].get<double>();
    EXPECT_GE(gap, c.minSec - 0.05);
    EXPECT_LE(gap, c.maxSec + 0.5);
  }
}

TEST_F(IngestNotary, ServerErrorsAndAnOutageAreRetriedAndLoseNothing) {
  struct Case {
    const char* name;
    json mode;
  } cases[] = {
      {"three 500s", {{"mode", "500"}, {"count", 3}}},
      {"malformed 200", {{"mode", "malformed_200"}, {"count", 1}}},
      {"down for 10 s", {{"mode", "drop"}, {"seconds", 10}}},
  };
  uint64_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = ingest::New(cfg);
    ASSERT_TRUE(up);
    svc->modes({{"ingest", c.mode}});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE((*up)->Enqueue(toBytes(c.name + std::to_string(i))));
    auto st = runUntil(
        **up, [&] { return (*up)->Pending() == 0; }, seconds(40));
    EXPECT_TRUE(st);
    EXPECT_EQ((*up)->Pending(), 0u);
    std::lock_guard lk(mu);
    EXPECT_TRUE(fatals.empty());
    base = (*up)->nextSeq();
  }
  auto seqs = anchoredSeqs();
  ASSERT_EQ(seqs.size(), 12u);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(std::set<uint64_t>(seqs.begin(), seqs.end()).size(), 12u);
  EXPECT_TRUE(svc->events("out_of_order").empty());
  EXPECT_TRUE(svc->events("nonce_reuse").empty());
  EXPECT_GT(base, 12u);
}

TEST_F(IngestNotary, RefusalsAndBadAnchorsStopTheUploader) {
  struct Case {
    const char* name;
    json mode;
    std::string want;
  } cases[] = {
      {"404", {{"mode", "404"}}, "ingest: chunk 1 refused: HTTP 404"},
      {"403", {{"mode", "status"}, {"status", 403}}, "ingest: chunk 1 refused: HTTP 403"},
      {"anchor sig not hex",
       {{"mode", "malformed_200"},
        {"body", R"({"session_id":"SID","party":"C","seq_high":1,"chain":"","recv_time":"",)"
                 R"("monotonic":1,"sig":"zz"})"}},
       "ingest: bad anchor for chunk 1: sig is not hex of 64 bytes"},
      {"anchor of another session",
       {{"mode", "malformed_200"},
        {"body", R"({"session_id":"ns-other","party":"C","seq_high":1,"chain":"",)"
                 R"("recv_time":"","monotonic":1,"sig":")" +
                     std::string(128, 'a') + "\"}"}},
       "ingest: bad anchor for chunk 1: for another session \"ns-other\""},
      {"anchor of the other party",
       {{"mode", "malformed_200"},
        {"body", R"({"session_id":"SID","party":"O","seq_high":1,"chain":"",)"
                 R"("recv_time":"","monotonic":1,"sig":")" +
                     std::string(128, 'a') + "\"}"}},
       "ingest: bad anchor for chunk 1: for another party \"O\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode.contains("body")) {
      std::string b = c.mode["body"];
      auto at = b.find("SID");
      if (at != std::string::npos) b.replace(at, 3, cfg.session.SessionID);
      c.mode["body"] = b;
    }
    fs::remove_all(cfg.SpoolDir);
    {
      std::lock_guard lk(mu);
      fatals.clear();
    }
    svc->modes({{"ingest", c.mode}});
    auto up = ingest::New(cfg);
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->Enqueue(toBytes("refused")));
    auto ctx = Context::withTimeout(Context::background(), seconds(20));
    auto st = (*up)->Run(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(fatals, std::vector<std::string>{c.want});
    }
    auto later = (*up)->Enqueue(toBytes("later"));
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().is(ingest::errSessionClosed()));
    // The refused chunk stays in the spool.
    EXPECT_EQ((*up)->Pending(), 1u);
    EXPECT_EQ((*up)->FinalizeState().first, "");
  }
}

}  // namespace
}  // namespace sd
