#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "env_lookup.h"
#include "platform/http_client.h"
#include "platform/proxy.h"
#include "stuck_resolver.h"

namespace sd {
namespace {

using sd::testing::envOf;

std::mutex g_linesMu;
std::vector<std::string> g_lines;
void captureLine(std::string_view l) {
  std::lock_guard lk(g_linesMu);
  g_lines.emplace_back(l);
}

// A tiny HTTP proxy on 127.0.0.1: records each request line, answers plain requests with
// 200 "via proxy" and refuses CONNECT with 403.
class TinyProxy {
 public:
  TinyProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyProxy() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lk(mu_);
        requests_.push_back(line);
      }
      std::string resp = line.starts_with("CONNECT")
                             ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                             : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy";
      ssize_t w = write(c, resp.data(), resp.size());
      (void)w;
      close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(ProxyEnv, Rules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    bool configured;
    std::optional<std::string> proxy;
  } cases[] = {
      {{}, "https://a.example/", false, std::nullopt},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "wss://a.example/ws/rc/", true, "http://proxy:3128"},
      {{{"https_proxy", "http://p:1"}}, "https://a.example/", true, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://a.example/", true, std::nullopt},  // wrong scheme
      {{{"HTTP_PROXY", "http://p:1"}}, "ws://a.example/", true, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443/", true, std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.5/", true, std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:443/", true, std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "https://a.example/",
       true,
       std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
       "https://x.example.com/",
       true,
       std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       true,
       std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com/",
       true,
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:8443"}},
       "https://a.example/",
       true,
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:443"}},
       "https://a.example/",
       true,
       std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.2.3.4/",
       true,
       std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.2.3.4/",
       true,
       "http://p:1"},
  };
  for (const auto& c : cases) {
    auto d = envProxyFor(envOf(c.env), c.url);
    ASSERT_TRUE(d) << c.url;
    EXPECT_EQ(d->configured, c.configured) << c.url;
    EXPECT_EQ(d->proxy, c.proxy) << c.url;
  }
}

TEST(ProxyEnv, Redaction) {
  EXPECT_EQ(redactURL("http://user:secret@p:3128"), "http://user:xxxxx@p:3128");
  EXPECT_EQ(redactURL("http://user@p:3128"), "http://user@p:3128");
  EXPECT_EQ(redactURL("http://p:3128/a@b"), "http://p:3128/a@b");
}

TEST(ProxyFunc, SystemResolverOnlyWithoutEnvironmentProxy) {
  std::vector<std::string> asked;
  SystemResolver sys = [&](const std::string& url) -> Result<std::vector<std::string>> {
    asked.push_back(url);
    return std::vector<std::string>{"socks5://s:1080", "http://corp:8080"};
  };
  auto ctx = Context::background();
  auto f = Func(envOf({}), sys);
  auto r = f(ctx, "wss://a.example/ws/rc/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "http://corp:8080");  // SOCKS is skipped
  EXPECT_EQ(asked, std::vector<std::string>{"https://a.example/ws/rc/"});

  auto withEnv = Func(envOf({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}}), sys);
  r = withEnv(ctx, "https://a.example/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);  // the environment decides: bypass, no system lookup
  EXPECT_EQ(asked.size(), 1u);

  auto failing = Func(envOf({}), [](const std::string&) -> Result<std::vector<std::string>> {
    return fail("pac script broke");
  });
  r = failing(ctx, "https://a.example/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to resolve proxy: pac script broke");
}

TEST(ProxyFunc, LibproxyAnswersDirectWithoutSettings) {
  auto r = libproxyResolver()("https://a.example/");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front(), "direct://");
}

TEST(ProxyFunc, LibproxyAnswersThroughTheLookupThread) {
  auto f = Func(envOf({}), libproxyResolver());
  auto r = f(Context::withTimeout(Context::background(), std::chrono::seconds(60)),
             "wss://a.example/ws/rc/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::nullopt);
}

// A resolver that does not answer: the caller fails when its context ends, with the
// context's error, and the lookup thread serves the next caller once the resolver returns.
TEST(ProxyFunc, AStuckResolverEndsWithTheContext) {
  using namespace std::chrono_literals;
  struct {
    const char* name;
    std::function<ContextPtr()> context;
    bool cancelAfterAsked;
    const Error& why;
    size_t asked;  // calls of the resolver
  } cases[] = {
      {"deadline", [] { return Context::withTimeout(Context::background(), 200ms); }, false,
       errDeadlineExceeded(), 1},
      {"cancelled while the resolver runs",
       [] { return Context::withCancel(Context::background()); }, true, errCanceled(), 1},
      {"cancelled before",
       [] {
         auto c = Context::withCancel(Context::background());
         c->cancel();
         return c;
       },
       false, errCanceled(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyLookups lookups;
    sd::testing::StuckResolver stuck;
    auto f = Func(envOf({}), stuck.fn(), lookups);
    ContextPtr ctx = c.context();
    std::thread canceller;
    if (c.cancelAfterAsked) {
      canceller = std::thread([&] {
        if (stuck.waitAsked(1)) ctx->cancel();
      });
    }
    auto r = f(ctx, "https://a.example/");
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << "answered " << r->value_or("direct");
    EXPECT_TRUE(r.error().is(c.why)) << r.error().message();
    EXPECT_EQ(
        r.error().message(),
        "failed to resolve proxy: no answer from the system proxy resolver: " + c.why.message());
    EXPECT_EQ(stuck.asked().size(), c.asked);

    // The abandoned answer is dropped; the next caller gets its own.
    stuck.release();
    auto next = f(Context::withTimeout(Context::background(), 20s), "https://a.example/");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, "http://late.example:3128");
  }
}

TEST(ProxyLookups, CallersWhoLeftAreSkippedAndTheQueueIsBounded) {
  using namespace std::chrono_literals;
  ProxyLookups lookups;
  sd::testing::StuckResolver stuck;
  auto shortWait = [] { return Context::withTimeout(Context::background(), 20ms); };
  // The first call holds the thread, and its caller leaves; the next ones wait behind it
  // until their callers leave too.
  auto first = Context::withCancel(Context::background());
  std::thread firstCaller([&] {
    auto r = lookups.lookup(first, stuck.fn(), "https://a.example/0");
    EXPECT_FALSE(r);
  });
  ASSERT_TRUE(stuck.waitAsked(1));
  first->cancel();
  firstCaller.join();
  for (size_t i = 1; i <= ProxyLookups::kMaxWaiting; ++i) {
    auto r = lookups.lookup(shortWait(), stuck.fn(), "https://a.example/" + std::to_string(i));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << r.error().message();
  }
  auto refused = lookups.lookup(shortWait(), stuck.fn(), "https://a.example/more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the system proxy resolver has too many lookups waiting");

  // Once the resolver returns, the thread skips the waiting calls and there is room again.
  stuck.release();
  ASSERT_TRUE(stuck.waitReturned(1));
  auto r = lookups.lookup(Context::withTimeout(Context::background(), 20s), stuck.fn(),
                          "https://a.example/last");
  for (auto end = Clock::now() + 20s; !r && Clock::now() < end;) {
    ASSERT_EQ(r.error().message(), refused.error().message());
    std::this_thread::sleep_for(2ms);
    r = lookups.lookup(Context::withTimeout(Context::background(), 20s), stuck.fn(),
                       "https://a.example/last");
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{"http://late.example:3128"});
  // Only the first and the last were asked: the others' callers had gone.
  EXPECT_EQ(stuck.asked(),
            (std::vector<std::string>{"https://a.example/0", "https://a.example/last"}));
}

TEST(ProxyLookups, TheEndDoesNotWaitForAStuckResolver) {
  using namespace std::chrono_literals;
  sd::testing::StuckResolver stuck;
  {
    ProxyLookups lookups(50ms);
    auto r = lookups.lookup(Context::withTimeout(Context::background(), 50ms), stuck.fn(),
                            "https://a.example/");
    ASSERT_FALSE(r);
    ASSERT_TRUE(stuck.waitAsked(1));
  }
  EXPECT_EQ(stuck.returned(), 0) << "the end waited for the resolver";
  // The thread that was left behind finishes the call once the resolver returns.
  stuck.release();
  EXPECT_TRUE(stuck.waitReturned(1));
}

TEST(ProxyFunc, RequestsReachTheProxyAndThePasswordIsMasked) {
  TinyProxy proxy;
  std::string proxyURL = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  setenv("NO_PROXY", "direct.example", 1);
  g_lines.clear();
  setLogCapture(captureLine);

  ProxyFunc f = Func();  // the real environment
  auto ctx = Context::background();
  HttpRequest req;
  req.url = "http://service.example/ver/check/";
  req.timeout = std::chrono::seconds(10);
  auto resp = httpDo(ctx, req, f);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "via proxy");

  req.url = "https://service.example/ver/check/";  // tunnelled: the proxy sees CONNECT
  EXPECT_FALSE(httpDo(ctx, req, f));

  req.url = "http://direct.example/";  // bypassed: never reaches the proxy
  EXPECT_FALSE(httpDo(ctx, req, f));

  setLogCapture(nullptr);
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  unsetenv("NO_PROXY");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET http://service.example/ver/check/ HTTP/1.1");
  EXPECT_TRUE(seen[1].starts_with("CONNECT service.example:443 ")) << seen[1];
  // One line per function, with the password masked.
  std::lock_guard lk(g_linesMu);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "Using proxy: http://alice:xxxxx@127.0.0.1:" + std::to_string(proxy.port()));
  for (const auto& l : g_lines) EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace sd
