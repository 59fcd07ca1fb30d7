// The WebSocket transport against the reference service (a real TLS WebSocket server).

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "env_lookup.h"
#include "protocol/message.h"
#include "protocol/ws_conn.h"
#include "refservice.h"
#include "session/ws_transport.h"
#include "stuck_resolver.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using testing::RefService;

// This process's TCP socket connected to 127.0.0.1:`peerPort`, found among its open file
// descriptors: the client end of a connection the transport dialled. -1 unless there is
// exactly one.
int clientSocketTo(int peerPort) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    if (ntohs(peer.sin_port) == peerPort) found.push_back(fd);
  }
  return found.size() == 1 ? found[0] : -1;
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The reference CA is trusted through SSL_CERT_FILE, as the client is in production.
class Transport : public testing::RefServiceSuite<true> {
 protected:
  void SetUp() override { svc->post("/reset", nlohmann::json::object()); }

  std::string url() const { return "wss://" + svc->hostPort() + "/ws/rc/"; }

  WSConnPtr dial() {
    auto c = dialWebSocket(Context::background(), url());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
};

TEST_F(Transport, JoinsAndReadsTheAnswer) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  auto m = c->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, MessageKind::text);
  auto msg = decodeMessage(m->data);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type, "Sys");
  EXPECT_FALSE(msg->id.empty());
  c->Close(kStatusNormalClosure, "");
  auto closed = svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "closed"; });
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["code"], 1000);
  // After the close every call fails at once.
  EXPECT_FALSE(c->Read());
  EXPECT_FALSE(c->Write(Context::background(), MessageKind::text, "{}"));
}

TEST_F(Transport, ConcurrentWritersAreSerialisedMessageByMessage) {
  auto c = dial();
  ASSERT_TRUE(c);
  constexpr int kThreads = 6, kEach = 40;
  // Up to 70 KB: most messages leave in several pieces.
  auto padLen = [](int t, int i) { return static_cast<size_t>((t * 977 + i * 131) % 70000); };
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so that a torn message would show in the server's JSON.
        nlohmann::json j = {
            {"type", "Probe"}, {"t", t}, {"i", i}, {"pad", std::string(padLen(t, i), 'x')}};
        EXPECT_TRUE(writeJSONMessage(Context::background(), *c, j));
      }
    });
  }
  for (auto& t : ts) t.join();
  c->Close(kStatusNormalClosure, "");
  ASSERT_FALSE(
      svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "closed"; }).is_null());
  std::set<std::pair<int, int>> seen;
  for (auto& e : svc->events()) {
    if (e["kind"] != "text") continue;
    ASSERT_TRUE(e["json"].is_object()) << "torn message";
    int t = e["json"]["t"].get<int>(), i = e["json"]["i"].get<int>();
    EXPECT_EQ(e["json"]["pad"].get<std::string>(), std::string(padLen(t, i), 'x'));
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(Transport, CancelledWriteInProgressEndsTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  // Join, then make the server stop reading so that a large write cannot finish.
  svc->plan(nlohmann::json::array({{{"pause_reading", true}}}));
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  ASSERT_FALSE(svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "text"; }).is_null());
  std::this_thread::sleep_for(200ms);
  auto ctx = Context::withCancel(Context::background());
  std::string big(48 * 1024 * 1024, 'b');
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(500ms);
    ctx->cancel();
  });
  auto st = c->Write(ctx, MessageKind::binary, big);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos)
      << st.error().message();
  // The connection is gone: the reader sees it and later writes fail.
  auto r = c->Read();
  EXPECT_FALSE(r);
  EXPECT_FALSE(c->Write(Context::background(), MessageKind::text, "{}"));
}

TEST_F(Transport, WriteWithADoneContextWritesNothing) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto st = c->Write(ctx, MessageKind::text, R"({"type":"Never"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  // The connection itself is still usable.
  EXPECT_TRUE(c->Write(Context::background(), MessageKind::text, R"({"type":"After"})"));
  ASSERT_FALSE(svc->waitFor([](const nlohmann::json& e) {
                    return e["kind"] == "text" && e["json"]["type"] == "After";
                  })
                   .is_null());
  for (auto& e : svc->events()) EXPECT_NE(e.value("text", ""), R"({"type":"Never"})");
  c->Close(kStatusNormalClosure, "");
}

TEST_F(Transport, PostedWritesReturnAtOnceAndKeepTheirPlace) {
  auto c = dial();
  ASSERT_TRUE(c);
  // After the join the server reads nothing for two seconds.
  svc->plan(nlohmann::json::array(
      {{{"pause_reading", true}}, {{"sleep", 2}}, {{"resume_reading", true}}}));
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  ASSERT_FALSE(svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "text"; }).is_null());
  constexpr size_t kBig = 16 * 1024 * 1024;
  auto big = c->Post(Context::background(), MessageKind::binary, std::string(kBig, 'b'));
  EXPECT_FALSE(big->Done());  // nobody reads: it cannot have been written yet
  auto ctx = Context::withCancel(Context::background());
  auto never = c->Post(ctx, MessageKind::text, R"({"type":"Never"})");
  c->Post(Context::background(), MessageKind::text, R"({"type":"Dropped"})");  // handle let go
  auto last = c->Post(Context::background(), MessageKind::text, R"({"type":"Last"})");
  // Cancelled while still queued: it fails at once and is never written.
  ctx->cancel();
  auto st = never->Wait();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(big->Done());
  ASSERT_TRUE(big->Wait());
  ASSERT_TRUE(last->Wait());
  EXPECT_TRUE(last->Done());
  EXPECT_LE(big->EndedAt(), last->EndedAt());
  ASSERT_FALSE(svc->waitFor([](const nlohmann::json& e) {
                    return e["kind"] == "text" && e["json"]["type"] == "Last";
                  })
                   .is_null());
  std::vector<std::string> seen;
  for (auto& e : svc->events()) {
    if (e["kind"] == "binary") seen.push_back("binary " + std::to_string(e["size"].get<size_t>()));
    if (e["kind"] == "text") seen.push_back(e["json"].value("type", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Client", "binary " + std::to_string(kBig), "Dropped",
                                            "Last"}));
  // A post on an ended context writes nothing and says so at once.
  auto late = c->Post(ctx, MessageKind::text, R"({"type":"Never"})");
  EXPECT_TRUE(late->Done());
  EXPECT_FALSE(late->Wait());
  c->Close(kStatusNormalClosure, "");
}

TEST_F(Transport, OversizedMessageEndsTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  svc->plan(
      nlohmann::json::array({{{"send_big", 11 * 1024 * 1024}}, {{"send", {{"type", "After"}}}}}));
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  auto r = c->Read();
  ASSERT_FALSE(r);
  EXPECT_FALSE(c->Read());
}

TEST_F(Transport, ReadLimitCanBeRaised) {
  auto c = dial();
  ASSERT_TRUE(c);
  c->SetReadLimit(12 * 1024 * 1024);
  svc->plan(nlohmann::json::array({{{"send_big", 11 * 1024 * 1024}}}));
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  auto r = c->Read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data.size(), 11u * 1024 * 1024);
  c->Close(kStatusNormalClosure, "");
}

TEST_F(Transport, BinaryMessagesArriveAsBinary) {
  auto c = dial();
  ASSERT_TRUE(c);
  svc->plan(nlohmann::json::array({{{"send_binary_b64", "AAEC/w=="}}}));
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, MessageKind::binary);
  EXPECT_EQ(r->data, std::string("\x00\x01\x02\xff", 4));
  c->Close(kStatusNormalClosure, "");
}

TEST_F(Transport, PeerCloseIsAReadError) {
  auto c = dial();
  ASSERT_TRUE(c);
  svc->plan(nlohmann::json::array({{{"close", 4001}, {"reason", "bye"}}}));
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  auto r = c->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(websocket closed by peer: status = 4001 and reason = "bye")");
}

TEST_F(Transport, ThroughAnHttpConnectProxy) {
  ProxyFunc viaProxy = Func([](std::string_view) { return std::optional<std::string>(); },
                            [](const std::string&) -> Result<std::vector<std::string>> {
                              return std::vector<std::string>{"http://user:p%40ss@127.0.0.1:" +
                                                              std::to_string(svc->proxyPort())};
                            });
  std::string viaName = "wss://refservice.test:" + std::to_string(svc->port()) + "/ws/rc/";
  auto c = dialWebSocket(Context::background(), viaName, DialOptions{viaProxy});
  ASSERT_TRUE(c) << c.error().message();
  auto ev = svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "proxy"; });
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["target"], "refservice.test:" + std::to_string(svc->port()));
  EXPECT_EQ(ev["auth"], "Basic dXNlcjpwQHNz");  // user:p@ss
  (*c)->Close(kStatusNormalClosure, "");

  // A name the certificate does not carry is refused even though the proxy reaches it.
  std::string wrongName = "wss://other.test:" + std::to_string(svc->port()) + "/ws/rc/";
  auto bad = dialWebSocket(Context::background(), wrongName, DialOptions{viaProxy});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("certificate verify failed"), std::string::npos)
      << bad.error().message();
}

TEST_F(Transport, DialledSocketProbesAnIdlePeer) {
  ProxyFunc viaProxy = Func(
      [](std::string_view) { return std::optional<std::string>(); },
      [](const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"http://127.0.0.1:" + std::to_string(svc->proxyPort())};
      });
  const TcpKeepalive custom{7s, 3s, 4};
  struct {
    const char* name;
    std::string url;
    ProxyFunc proxy;
    std::optional<TcpKeepalive> keepalive;  // none: the default
    int peerPort;                           // where the client's own socket goes
    int idle, interval, count;
  } cases[] = {
      {"direct, default timing", url(), nullptr, std::nullopt, svc->port(), 30, 10, 3},
      {"direct, configured timing", url(), nullptr, custom, svc->port(), 7, 3, 4},
      {"through a proxy: the socket to the proxy",
       "wss://refservice.test:" + std::to_string(svc->port()) + "/ws/rc/", viaProxy, custom,
       svc->proxyPort(), 7, 3, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions o;
    o.proxy = c.proxy;
    if (c.keepalive) o.keepalive = *c.keepalive;
    auto conn = dialWebSocket(Context::background(), c.url, o);
    ASSERT_TRUE(conn) << conn.error().message();
    int fd = clientSocketTo(c.peerPort);
    ASSERT_GE(fd, 0) << "no single client socket to port " << c.peerPort;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    (*conn)->Close(kStatusNormalClosure, "");
  }
}

TEST_F(Transport, QuietPeerKeepsTheConnection) {
  DialOptions o;
  o.keepalive = TcpKeepalive{1s, 1s, 2};
  auto c = dialWebSocket(Context::background(), url(), o);
  ASSERT_TRUE(c) << c.error().message();
  // Nobody sends anything for several rounds of probes; the live peer answers them.
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(writeJSONMessage(Context::background(), **c, joinMessage("123456", false, "")));
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(decodeMessage(m->data)->type, "Sys");
  (*c)->Close(kStatusNormalClosure, "");
}

TEST_F(Transport, PeerGoneWithoutClosingEndsTheRead) {
  DialOptions o;
  o.keepalive = TcpKeepalive{1s, 1s, 2};
  auto dialled = dialWebSocket(Context::background(), url(), o);
  ASSERT_TRUE(dialled) << dialled.error().message();
  auto c = *dialled;
  ASSERT_TRUE(writeJSONMessage(Context::background(), *c, joinMessage("123456", false, "")));
  ASSERT_TRUE(c->Read());
  // From now on nothing from the peer reaches the client: a socket filter drops every
  // incoming segment, as a cut link or a vanished host would. No FIN or RST arrives.
  int fd = clientSocketTo(svc->port());
  ASSERT_GE(fd, 0);
  sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog prog{1, dropAll};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0);

  // Without probes the read would wait for ever: a watchdog closes the connection after a
  // generous while so that such a failure ends the test instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  bool readEnded = false, watchdogFired = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 60s, [&] { return readEnded; })) {
      watchdogFired = true;
      lk.unlock();
      c->Close(kStatusNormalClosure, "");
    }
  });
  auto r = c->Read();
  {
    std::lock_guard lk(mu);
    readEnded = true;
  }
  cv.notify_one();
  watchdog.join();
  EXPECT_FALSE(watchdogFired) << "the read did not end by itself";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: Connection timed out");
  EXPECT_FALSE(c->Write(Context::background(), MessageKind::text, "{}"));
  c->Close(kStatusNormalClosure, "");
}

TEST_F(Transport, UnknownCertificateIsRefused) {
  // Only the system store: the reference CA is not in it.
  unsetenv("SSL_CERT_FILE");
  auto c = dialWebSocket(Context::background(), url());
  setenv("SSL_CERT_FILE", svc->caFile().c_str(), 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(
      c.error().message().starts_with("tls handshake with 127.0.0.1: certificate verify failed"))
      << c.error().message();
}

TEST_F(Transport, ClosedPortAndSilentServer) {
  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto refused =
      dialWebSocket(Context::background(), "wss://127.0.0.1:" + std::to_string(port) + "/ws/rc/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connect 127.0.0.1:" + std::to_string(port)))
      << refused.error().message();

  // The same socket listening but never answering: the dial limit ends it.
  ASSERT_EQ(listen(s, 4), 0);
  DialOptions o;
  o.timeout = 1s;
  auto silent = dialWebSocket(Context::background(),
                              "wss://127.0.0.1:" + std::to_string(port) + "/ws/rc/", o);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "tls handshake with 127.0.0.1: timed out after 1s");

  // Cancelling the context aborts a dial as well.
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  auto cancelled = dialWebSocket(ctx, "wss://127.0.0.1:" + std::to_string(port) + "/ws/rc/");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "tls handshake with 127.0.0.1: context canceled");
  close(s);
}

// A system proxy resolver that never answers (a hanging PAC script) ends the dial at the
// dial's limit or when its context is cancelled.
TEST_F(Transport, AStuckProxyLookupEndsTheDial) {
  struct {
    const char* name;
    std::chrono::milliseconds limit;
    bool cancel;
    const Error& why;
  } cases[] = {
      {"the dial's limit", 300ms, false, errDeadlineExceeded()},
      {"cancelled", kDialTimeout, true, errCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StuckResolver stuck;
    DialOptions o;
    o.proxy = Func(testing::envOf({}), stuck.fn());
    o.timeout = c.limit;
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        if (stuck.waitAsked(1)) ctx->cancel();
      });
    }
    auto r = dialWebSocket(ctx, url(), o);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.why)) << r.error().message();
    EXPECT_EQ(
        r.error().message(),
        "failed to resolve proxy: no answer from the system proxy resolver: " + c.why.message());
    EXPECT_EQ(stuck.asked(), std::vector<std::string>{"https://" + svc->hostPort() + "/ws/rc/"});
    // The process's lookup thread is free again for the next dial.
    stuck.release();
    EXPECT_TRUE(stuck.waitReturned(1));
  }
}

TEST_F(Transport, RefusesOtherSchemesAndProxies) {
  EXPECT_FALSE(dialWebSocket(Context::background(), "ws://127.0.0.1:1/ws/rc/"));
  ProxyFunc socks = [](const ContextPtr&,
                       const std::string&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("socks5://127.0.0.1:1");
  };
  auto r = dialWebSocket(Context::background(), url(), DialOptions{socks});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not supported"), std::string::npos);
}

// Addresses with spaces or control characters are refused before anything is dialled: in
// the host, port or path they would be written into the CONNECT and upgrade requests.
TEST(TransportAddress, SpacesAndControlCharactersAreRefused) {
  struct Case {
    std::string url;
    std::string proxy;  // empty: direct
    std::string want;   // start of the error
  } cases[] = {
      {"wss://desk.example.com/ws/rc/", "", "context canceled"},
      {"wss://desk.example.com/ws/rc/", "http://proxy.example.com:3128", "context canceled"},
      {"wss://desk example.com/ws/rc/", "", "invalid URL"},
      {"wss://desk.example.com\r\nX-Injected/ws/rc/", "", "invalid URL"},
      {"wss://[::1\r\nX-Injected: 1]:443/ws/rc/", "http://proxy.example.com:3128", "invalid URL"},
      {"wss://desk.example.com:443\t/ws/rc/", "", "invalid URL"},
      {"wss://desk.example.com/ws/rc/ HTTP/1.1", "", "invalid URL"},
      {"wss://desk.example.com/ws/\x7f", "", "invalid URL"},
      {std::string("wss://desk.example.com/\0/", 25), "", "invalid URL"},
      {"wss://desk.example.com/ws/rc/", "http://proxy .example.com:3128", "invalid proxy address"},
      {"wss://desk.example.com/ws/rc/", "http://u:p\r\nw@proxy.example.com:3128",
       "invalid proxy address"},
  };
  for (const auto& c : cases) {
    DialOptions opts;
    if (!c.proxy.empty()) {
      opts.proxy = [p = c.proxy](const ContextPtr&,
                                 const std::string&) -> Result<std::optional<std::string>> {
        return std::optional<std::string>(p);
      };
    }
    // A cancelled context: a dial that accepts the addresses stops right after parsing them.
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    auto r = dialWebSocket(ctx, c.url, opts);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.url << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find("p\r\nw"), std::string::npos) << "no password in errors";
  }
}

}  // namespace
}  // namespace sd
