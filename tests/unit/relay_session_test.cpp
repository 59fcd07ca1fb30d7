// The join, the relay session and the verification tee against the test relay
// (tools/refservice/quic_relay) on 127.0.0.1: acknowledgements, the hello window, how a
// session's end is recorded, frames on the video lane, and the tee's consent bracket.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "quic_relay_peer.h"
#include "relay/relay_session.h"
#include "relay/route_trial.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using testing::QuicRelayPeer;

// Shared by both ends: opts() tells the relay which token to expect and runRelayJoin sends it, so
// token_match can only hold if the join carried it intact.
const std::string kToken = "tok-unit";

class RelaySessionTest : public ::testing::Test {
 protected:
  // Certificates are generated once for the suite and shared by its tests, which is why each test
  // starts by asserting certs_->ok().
  static void SetUpTestSuite() { certs_ = new testing::RelayCerts(testing::makeRelayCerts()); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Dials the relay with the leaf pinned; the open connection.
  QuicConnPtr dial(QuicRelayPeer& relay) {
    auto t = Prepare("r-unit", "shared", "127.0.0.1:" + std::to_string(relay.port()),
                     {certs_->sets["leaf"]["pin"].get<std::string>()}, "att-unit");
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function with a return value. Failures therefore come back as nullptr, and callers must
    // assert on the result before using it.
    EXPECT_TRUE(t);
    if (!t) return nullptr;
    QuicRelayDialer d;
    auto c = d.DialRelay(Context::withTimeout(Context::background(), 10s), *t);
    EXPECT_TRUE(c) << c.error().message();
    return c ? (*c)->QUIC() : nullptr;
  }

  std::vector<std::string> opts(std::vector<std::string> extra) {
    std::vector<std::string> o{"--expect-token", kToken};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
  }

  // Builds an n-byte test frame: four magic bytes, the sequence big-endian in bytes 4 and 5, then
  // 0x33 filler. With seq 41 those two bytes are 0x00 0x29. n must be at least 6, since the header
  // is written without a length check.
  static std::vector<uint8_t> frame(uint16_t seq, size_t n) {
    std::vector<uint8_t> f(n, 0x33);
    std::memcpy(f.data(), "NTRS", 4);
    f[4] = static_cast<uint8_t>(seq >> 8);
    f[5] = static_cast<uint8_t>(seq);
    return f;
  }

  static testing::RelayCerts* certs_;
};

testing::RelayCerts* RelaySessionTest::certs_ = nullptr;

TEST_F(RelaySessionTest, JoinAcknowledgements) {
  ASSERT_TRUE(certs_->ok());
  struct {
    std::vector<std::string> options;
    Clock::duration limit;
    std::string result;
    // Empty means the message is not compared; the result string is still checked.
    std::string err;
  } cases[] = {
      {{}, 5s, "established", ""},
      {{"--ack", "0100"}, 5s, "rejected", "relay join: ack not accepted"},
      {{"--ack", "0102"}, 5s, "rejected", "relaystream: invalid accepted byte 0x02"},
      {{"--ack", "0201"}, 5s, "rejected", "relaystream: protocol version mismatch: got 2 want 1"},
      {{"--ack", "01", "--ack-fin"}, 5s, "rejected", "unexpected EOF"},
      {{"--no-ack"}, 400ms, "timeout", ""},
  };
  for (const auto& c : cases) {
    // A fresh relay for each case, since the acknowledgement behaviour is fixed by its start
    // options.
    QuicRelayPeer relay(certs_->sets["leaf"], opts(c.options));
    ASSERT_TRUE(relay.running());
    auto q = dial(relay);
    ASSERT_TRUE(q);
    auto r = runRelayJoin(Context::background(), q, kToken, "att-unit", c.limit);
    EXPECT_EQ(r.result, c.result) << (r.err ? r.err->message() : "");
    if (!c.err.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->message(), c.err);
    }
    // Checked for rejected and timed-out cases too: whatever the answer, the relay must have
    // received a complete join.
    auto join = relay.waitFor("join");
    ASSERT_FALSE(join.is_null());
    EXPECT_EQ(join["token_match"], true);
    EXPECT_EQ(join["attempt_id"], "att-unit");
    // Token and attempt id are 8 bytes each, so with the 6 other bytes the join is 22 bytes long.
    EXPECT_EQ(join["bytes"], 6 + kToken.size() + 8);
    q->close(0, "");
  }
}

TEST_F(RelaySessionTest, HowASessionEnds) {
  ASSERT_TRUE(certs_->ok());
  enum class How { cancel, relayCloses, helloWindow, duplicateHello };
  struct {
    const char* name;
    std::vector<std::string> options;
    How how;
    // Expected both from waitHelloOrDone() and from HelloDone() after the end. It stays true for
    // the duplicate case, where the first hello completes and the second one ends the session.
    bool hello;
    std::string err;
    bool cancelled;
  } cases[] = {
      {"cancelled", {}, How::cancel, true, "context canceled", true},
      {"relay closes", {}, How::relayCloses, true, "", false},
      {"no hello",
       {"--no-qctrl"},
       How::helloWindow,
       false,
       "relay session: hello/ack が hello 窓内に完了しない",
       false},
      {"duplicate hello",
       {"--qctrl", "0100030101020003010102"},
       How::duplicateHello,
       true,
       "relaystream: duplicate hello on qctrl stream",
       false},
  };
  for (const auto& c : cases) {
    QuicRelayPeer relay(certs_->sets["leaf"], opts(c.options));
    auto q = dial(relay);
    ASSERT_TRUE(q);
    ASSERT_EQ(runRelayJoin(Context::background(), q, kToken, "att-unit").result, "established");
    auto ctx = Context::withCancel(Context::background());
    // Only the no-hello case gets a short window. The 30s given to the others outlasts the 10s
    // wait for Done() below, so an expired window cannot pass for the end under test.
    auto s = RelaySession::Start(ctx, q, 0x02, c.how == How::helloWindow ? 300ms : 30s);
    ASSERT_TRUE(s);
    RelaySessionPtr sess = *s;
    // Waiting here first ensures that the cancel or the relay's close hits a session whose hello
    // has already finished.
    EXPECT_EQ(sess->waitHelloOrDone(), c.hello) << c.name;
    if (c.how == How::cancel) ctx->cancel();
    if (c.how == How::relayCloses) relay.command("close 7");
    ASSERT_TRUE(sess->Done().waitFor(10s)) << c.name;
    auto err = sess->Err();
    ASSERT_TRUE(err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(err->message(), c.err) << c.name;
    }
    // Only a cancelled context may be recorded as cancellation; a relay close, an expired window
    // and a protocol error must stay distinguishable from it.
    EXPECT_EQ(err->is(errCanceled()), c.cancelled) << c.name << ": " << err->message();
    EXPECT_EQ(sess->HelloDone(), c.hello);
    // When this side ends the session, the relay must see the connection closed by its peer. The
    // relay-closes case is left out because there the relay closes it itself.
    if (c.how != How::relayCloses) {
      auto closed = relay.waitFor("closed");
      ASSERT_FALSE(closed.is_null()) << c.name;
      EXPECT_EQ(closed["by"], "peer") << c.name;
    }
    ctx->cancel();
  }
}

TEST_F(RelaySessionTest, FramesAndTheTeeBracket) {
  ASSERT_TRUE(certs_->ok());
  QuicRelayPeer relay(certs_->sets["leaf"], opts({"--caps", "2"}));
  auto q = dial(relay);
  ASSERT_TRUE(q);
  ASSERT_EQ(runRelayJoin(Context::background(), q, kToken, "att-unit").result, "established");
  auto ctx = Context::withCancel(Context::background());
  auto sess = *RelaySession::Start(ctx, q, 0x02, 0s);
  ASSERT_TRUE(sess->waitHelloOrDone());
  EXPECT_TRUE(sess->QVideoStreamAgreed());
  EXPECT_EQ(sess->peerCaps(), 0x02);
  // The predicate passes over hello_ack events that carry no caps field.
  auto ack = relay.waitFor("hello_ack", [](const nlohmann::json& e) { return e.contains("caps"); });
  EXPECT_EQ(ack["hex"], "0003020102");

  auto f = frame(41, 1000);
  auto [n, st] = sess->sender().SendFrame(ctx, relaystream::kLaneQVideoStream, f, 77);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(n, 1u);
  auto env = relay.waitFor("envelope");
  ASSERT_FALSE(env.is_null());
  EXPECT_EQ(env["seq"], 1);
  EXPECT_EQ(env["frame_seq"], 41);
  EXPECT_EQ(env["pts"], 77);
  EXPECT_EQ(env["payload_len"], 1000);
  EXPECT_EQ(env["magic_ok"], true);
  EXPECT_EQ(env["mirror_ok"], true);

  // A share revoked meanwhile: the tee's bracket refuses and the frame never leaves.
  std::atomic<bool> admit{false};
  // The aliasing shared_ptr points at the session's Done signal but shares ownership of the
  // session, so the signal cannot dangle while the tee holds it. The bracket captures admit by
  // reference, so the tee is closed before the test returns.
  auto tee = startQVideoTee(sess->senderPtr(), std::shared_ptr<const Signal>(sess, &sess->Done()),
                            [&](const std::function<void()>& send) {
                              // Returning false without calling send() is a refusal; the tee
                              // counts it in refused().
                              if (!admit.load()) return false;
                              send();
                              return true;
                            });
  tee->Offer(frame(42, 300), 78);
  // Polls for up to 2s (200 steps of 10ms). Frame 42 must be refused before admit flips, or it
  // could be let through.
  for (int i = 0; i < 200 && tee->refused() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tee->refused(), 1u);
  EXPECT_EQ(tee->sent(), 0u);
  admit.store(true);
  tee->Offer(frame(43, 300), 79);
  // Count 2 is the second envelope to reach the relay. That it holds frame 43 shows frame 42 never
  // arrived, and its seq of 2 shows the refusal used up no number.
  auto teed = relay.waitFor("envelope", [](const nlohmann::json& e) { return e["count"] == 2; });
  ASSERT_FALSE(teed.is_null());
  EXPECT_EQ(teed["frame_seq"], 43);
  EXPECT_EQ(teed["seq"], 2);  // one counter for the session's frames and the tee's
  EXPECT_EQ(tee->sent(), 1u);

  ctx->cancel();
  ASSERT_TRUE(sess->Done().waitFor(10s));
  tee->close();
  // After the end nothing more is sent.
  auto [n2, st2] = sess->sender().SendFrame(Context::withTimeout(Context::background(), 2s),
                                            relaystream::kLaneQVideoStream, f, 80);
  // The send gets a fresh context, so the failure cannot be put down to the cancelled ctx.
  EXPECT_FALSE(st2);
  // Even a failed send takes the next number: 1 went to frame 41, 2 to the teed frame 43, and 3 to
  // this attempt.
  EXPECT_EQ(n2, 3u);
}

}  // namespace
}  // namespace sd
