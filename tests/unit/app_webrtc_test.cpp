// The WebRTC path as the control channel drives it: one offer per connection however many
// "Sys" come, an answer without an offer is ignored silently, a connection that ends while
// ICE gathering runs leaves no session behind (and the next connection offers afresh), and
// the application's end does not wait for gathering. The peer connections are real
// (webrtcbin on the loopback); the connection records what the client writes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "protocol/message.h"
#include "session_fixture.h"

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

namespace sd {
namespace {

using namespace sessiontest;
using namespace std::chrono_literals;

constexpr const char* kSys = R"({"type":"Sys","id":"client-1"})";
constexpr const char* kOfferSent = "WebRTC: offer 送信（operator の answer 待ち）";

// A UDP port on the loopback that never answers: ICE gathering with it as the STUN server
// runs until its bound.
class SilentStun {
 public:
  SilentStun() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

std::vector<nlohmann::json> offersOn(RecordingConn& c) {
  std::vector<nlohmann::json> out;
  for (const auto& w : c.writes()) {
    auto j = nlohmann::json::parse(w, nullptr, false);
    if (j.is_object() && j.value("type", "") == "webrtc-offer") out.push_back(j);
  }
  return out;
}

int linesStartingWith(std::string_view prefix) {
  int n = 0;
  for (const auto& l : sessiontest::Lines::get().all()) n += l.starts_with(prefix);
  return n;
}

class WebRTCPath : public ::testing::Test {
 protected:
  void SetUp() override { sessiontest::Lines::get().start(); }
  void TearDown() override {
    if (app) app->shutdown(false);
    app.reset();
    sessiontest::Lines::get().stop();
  }

  void make(bool on) {
    std::map<std::string, std::string> vars{{"SORVEL_RELAY_HOST", "127.0.0.1:9"}};
    if (on) vars.emplace("SORVEL_WEBRTC", "1");
    app = testApp(vars, page);
    conn = std::make_shared<RecordingConn>();
    client = attachConn(*app, conn);
  }

  void handle(const std::string& text) {
    auto m = decodeMessage(text);
    ASSERT_TRUE(m) << text;
    app->handleMessage(*m);
  }

  std::shared_ptr<PageLog> page = std::make_shared<PageLog>();
  std::shared_ptr<RecordingConn> conn;
  ClientSessionPtr client;
  std::unique_ptr<App> app;
};

TEST_F(WebRTCPath, OneOfferPerConnectionAndAnswersOnlyWithOne) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    make(on);
    // A local service is reached by loopback ICE, without STUN.
    EXPECT_EQ(app->webrtcCfg.localAddresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(app->webrtcCfg.stunServer, "");
    // Before any offer an answer changes nothing and says nothing.
    handle(R"({"type":"webrtc-answer","sdp":"v=0\r\n"})");
    handle(kSys);
    handle(kSys);
    if (on) {
      ASSERT_TRUE(sessiontest::Lines::get().waitFor(kOfferSent));
      handle(kSys);  // after the offer, too
    }
    std::this_thread::sleep_for(1s);
    auto offers = offersOn(*conn);
    ASSERT_EQ(offers.size(), on ? 1u : 0u);
    if (on) {
      EXPECT_EQ(offers[0].size(), 2u);
      EXPECT_NE(offers[0]["sdp"].get<std::string>().find("a=msid:sorveldesk video"),
                std::string::npos);
      EXPECT_NE(client->webrtc(), nullptr);
      // An answer that does not fit is reported; an empty one is ignored.
      handle(R"({"type":"webrtc-answer","sdp":""})");
      EXPECT_EQ(linesStartingWith("WebRTC: answer"), 0);
      handle(R"({"type":"webrtc-answer","sdp":"garbage"})");
      EXPECT_TRUE(sessiontest::Lines::get().hasPrefix("WebRTC: answer 適用失敗: webrtc: "));
    } else {
      EXPECT_EQ(client->webrtc(), nullptr);
      EXPECT_EQ(linesStartingWith("WebRTC"), 0);
    }
    EXPECT_EQ(linesStartingWith(kOfferSent), on ? 1 : 0);
    app->closeWebRTC(*client);
    EXPECT_EQ(client->webrtc(), nullptr);
    EXPECT_EQ(linesStartingWith("WebRTC state: closed"), on ? 1 : 0);
    app->shutdown(false);
    app.reset();
    sessiontest::Lines::get().clear();
  }
}

TEST_F(WebRTCPath, AConnectionThatEndsDuringGatheringLeavesNothingBehind) {
  SilentStun stun;
  make(true);
  app->webrtcCfg.stunServer = stun.address();
  app->webrtcCfg.gatherLimit = 120s;
  handle(kSys);
  std::this_thread::sleep_for(500ms);  // gathering waits for the silent server
  // The connection's teardown ends the path while the start still gathers.
  client->end();
  app->closeWebRTC(*client);
  ASSERT_TRUE(sessiontest::Lines::get().waitFor("WebRTC state: closed"));
  EXPECT_EQ(client->webrtc(), nullptr);
  EXPECT_TRUE(offersOn(*conn).empty());
  EXPECT_EQ(linesStartingWith("WebRTC: offer"), 0);  // neither sent nor failed

  // The next connection makes its own offer.
  app->webrtcCfg.stunServer.clear();
  app->webrtcCfg.gatherLimit = 4s;
  auto next = std::make_shared<RecordingConn>();
  auto nextClient = attachConn(*app, next);
  handle(kSys);
  ASSERT_TRUE(sessiontest::Lines::get().waitFor(kOfferSent));
  EXPECT_EQ(offersOn(*next).size(), 1u);
  EXPECT_NE(nextClient->webrtc(), nullptr);
  EXPECT_EQ(client->webrtc(), nullptr);
}

TEST_F(WebRTCPath, TheApplicationsEndDoesNotWaitForGathering) {
  SilentStun stun;
  make(true);
  app->webrtcCfg.stunServer = stun.address();
  app->webrtcCfg.gatherLimit = 120s;
  handle(kSys);
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  app->shutdown(false);
  app.reset();  // joins the start
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_TRUE(offersOn(*conn).empty());
}

}  // namespace
}  // namespace sd
