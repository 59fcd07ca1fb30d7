// The WebRTC peer connection over the real webrtcbin: the offer as sent, the bounded and
// cancellable wait for ICE gathering, and the session's end. (Connecting to a peer and the
// samples it decodes are tested end to end against the reference operator.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/webrtc_session.h"

// GLib never frees its quark table's first block when the table grows (other threads may
// still read it), and GStreamer registers enough quarks to make it grow. The block is made in
// GLib's library constructor; full stacks for allocations let LeakSanitizer see that (the
// default fast unwinding stops at the uninstrumented library).
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:g_quark_from_\n";
}

namespace sd::rtc {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    out.push_back(sdp.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

int countPrefix(const std::vector<std::string>& lines, std::string_view p) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(p);
  return n;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

TEST(RewriteOffer, StreamAndTrackIdsAndTheH264Format) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;     // lines that must be there
    std::vector<std::string> without;  // prefixes that must not
  } cases[] = {
      {"webrtcbin's own msid and format",
       "v=0\r\ns=-\r\na=msid-semantic: WMS abc\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
       "a=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=0;profile-level-id=4d0028;sprop-parameter-sets=Z00,aO4\r\n"
       "a=ssrc:1234 msid:abc def\r\na=ssrc:1234 cname:x\r\na=msid:abc def\r\n",
       {"a=msid-semantic: WMS sorveldesk", "a=msid:sorveldesk video",
        "a=ssrc:1234 msid:sorveldesk video", "a=ssrc:1234 cname:x",
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
       {"a=msid:abc", "a=ssrc:1234 msid:abc"}},
      {"no format line and no msid",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 h264/90000\r\na=mid:video0\r\n",
       {"a=rtpmap:97 h264/90000",
        "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=msid:sorveldesk video"},
       {}},
      {"other parameters are kept, other codecs and media untouched",
       "v=0\r\nm=audio 9 RTP/AVP 0\r\na=msid:aa bb\r\nm=video 9 RTP/AVP 96 98\r\n"
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 max-fs=8160\r\na=rtpmap:98 VP8/90000\r\n"
       "a=fmtp:98 x=1\r\n",
       {"a=msid:aa bb",
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;"
        "max-fs=8160",
        "a=fmtp:98 x=1", "a=msid:sorveldesk video"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = rewriteOffer(c.in);
    const auto lines = linesOf(out);
    for (const auto& w : c.want) EXPECT_TRUE(hasLine(lines, w)) << w << "\n" << out;
    for (const auto& w : c.without) EXPECT_EQ(countPrefix(lines, w), 0) << w << "\n" << out;
    EXPECT_EQ(countPrefix(lines, "a=msid:sorveldesk"), 1) << out;
    // Rewriting what was sent changes nothing.
    EXPECT_EQ(rewriteOffer(out), out);
  }
}

// A UDP port on the loopback that takes STUN requests and never answers them.
class SilentStun {
 public:
  SilentStun() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentStun() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Config loopback() {
  Config c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

TEST(WebRTCSession, OfferCarriesTheTrackTheCodecAndItsCandidates) {
  auto s = Session::New(loopback());
  ASSERT_TRUE(s) << s.error().message();
  // No sample has been written: the offer does not wait for media.
  auto offer = (*s)->CreateOffer(Context::background());
  ASSERT_TRUE(offer) << offer.error().message();
  const auto lines = linesOf(*offer);
  EXPECT_EQ(countPrefix(lines, "m="), 1) << *offer;
  EXPECT_EQ(countPrefix(lines, "m=video "), 1) << *offer;
  for (const char* want :
       {"a=msid:sorveldesk video", "a=sendonly", "a=rtpmap:96 H264/90000",
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}) {
    EXPECT_TRUE(hasLine(lines, want)) << want << "\n" << *offer;
  }
  EXPECT_EQ(countPrefix(lines, "a=msid:"), 1);
  EXPECT_EQ(countPrefix(lines, "a=group:BUNDLE "), 1);
  // Gathered before the offer went out, on the given address only.
  int cands = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("a=candidate:")) continue;
    ++cands;
    EXPECT_NE(l.find(" 127.0.0.1 "), std::string::npos) << l;
  }
  EXPECT_GT(cands, 0) << *offer;
}

TEST(WebRTCSession, GatheringIsBoundedAndCancellable) {
  SilentStun stun;
  {
    // A STUN server that never answers: the offer goes out at the bound, with the host
    // candidates gathered by then.
    Config c = loopback();
    c.stunServer = stun.address();
    c.gatherLimit = 1500ms;
    auto s = Session::New(c);
    ASSERT_TRUE(s) << s.error().message();
    const auto t0 = Clock::now();
    auto offer = (*s)->CreateOffer(Context::background());
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_NE(offer->find("a=candidate:"), std::string::npos) << *offer;
    EXPECT_GE(took, 1400ms);  // it did wait for the server
    EXPECT_LT(took, 20s);
  }
  {
    // The connection's end cancels the wait, however long its bound; the session then
    // closes at once.
    Config c = loopback();
    c.stunServer = stun.address();
    c.gatherLimit = 120s;
    auto s = Session::New(c);
    ASSERT_TRUE(s) << s.error().message();
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx->cancel();
    });
    const auto t0 = Clock::now();
    auto offer = (*s)->CreateOffer(ctx);
    canceller.join();
    ASSERT_FALSE(offer);
    EXPECT_TRUE(offer.error().is(errCanceled())) << offer.error().message();
    (*s)->Close();
    EXPECT_LT(Clock::now() - t0, 30s);
  }
}

TEST(WebRTCSession, RefusesWhatItCannotUseAndEndsOnce) {
  auto made = Session::New(loopback());
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<Session> s = std::move(*made);
  std::mutex mu;
  std::vector<std::string> states;
  s->OnStateChange([&](const std::string& st) {
    std::lock_guard lk(mu);
    states.push_back(st);
  });
  const uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  // Before a peer has connected, samples go nowhere.
  auto w = s->WriteSample(au, Clock::now());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "webrtc: not connected");
  EXPECT_EQ(s->samplesWritten(), 0u);

  struct {
    const char* sdp;
    const char* error;
  } answers[] = {
      {"", "webrtc: the answer is not a session description"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "webrtc: the answer has no media"},
  };
  for (const auto& a : answers) {
    auto st = s->SetAnswer(a.sdp);
    ASSERT_FALSE(st) << a.sdp;
    EXPECT_EQ(st.error().message(), a.error);
  }
  // An answer before any offer is refused by the peer connection itself.
  auto early = s->SetAnswer(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\na=mid:video0\r\n");
  EXPECT_FALSE(early);

  s->Close();
  s->Close();
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "closed");
    EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 1);
  }
  EXPECT_FALSE(s->WriteSample(au, Clock::now()));
  EXPECT_FALSE(s->CreateOffer(Context::background()));
  EXPECT_FALSE(s->SetAnswer("v=0\r\n"));
}

}  // namespace
}  // namespace sd::rtc
