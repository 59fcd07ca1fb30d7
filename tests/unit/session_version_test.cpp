// The version check against the reference service's version endpoint.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "buildinfo.h"
#include "env_lookup.h"
#include "refservice.h"
#include "session/version_check.h"
#include "session_fixture.h"
#include "stuck_resolver.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using testing::RefService;

// Fixture for checks run against a live reference service. A test first programs the service's
// reply with answer(), then calls checkVersion directly or through an App, and last reads the
// events the service saw or the lines that were logged. The service is shared between tests, since
// even captureless lambdas reach svc, so SetUp posts a reset before each one.
class VersionCheck : public testing::RefServiceSuite<true> {
 protected:
  void SetUp() override {
    svc->post("/reset", nlohmann::json::object());
    sessiontest::Lines::get().start();
  }
  void TearDown() override { sessiontest::Lines::get().stop(); }

  Endpoints endpoints(const std::string& host) {
    Endpoints ep;
    ep.Host = host;
    ep.VerCheck = "https://" + host + "/ver/check/";
    ep.Env = "custom";
    return ep;
  }
  // The programmed reply stays in force until the next call, so a test has to call this before the
  // check it is meant for. The delay is in seconds: 5 outlasts a limit of 1s.
  void answer(const std::string& body, int status = 200, double delay = 0) {
    svc->post("/version", {{"body", body}, {"status", status}, {"delay", delay}});
  }
  // An App that checks against the reference service, shows its page calls in `page` and
  // records the URLs it opens.
  std::unique_ptr<App> appAgainstService(std::shared_ptr<sessiontest::PageLog> page) {
    // The callback holds a pointer to the fixture, so the App must not outlive it; the tests keep
    // the App in a local variable.
    return sessiontest::testApp({{"SORVEL_RELAY_HOST", svc->hostPort()}}, std::move(page), {},
                                [this](const std::string& url) {
                                  std::lock_guard lk(openedMu);
                                  opened.push_back(url);
                                });
  }
  std::vector<std::string> openedURLs() {
    // Returns a copy made under the lock, so callers can compare it while the App may still open a
    // URL from another thread.
    std::lock_guard lk(openedMu);
    return opened;
  }

  std::mutex openedMu;
  std::vector<std::string> opened;
};

TEST_F(VersionCheck, OnlyTheBodyOneIsAccepted) {
  // Whitespace around the body is ignored, but not inside it: " 1 " passes and "1 0" does not.
  // "11" shows that the whole body is compared and not just its first character.
  struct {
    const char* body;
    int status;
    bool accepted;
  } cases[] = {
      {"1", 200, true},
      {" 1 ", 200, true},
      {"1\n", 200, true},
      {"\t1\r\n", 200, true},
      {"0", 200, false},
      {"2", 200, false},
      {"", 200, false},
      {"11", 200, false},
      {"<html><body>Internal Server Error</body></html>", 500, false},
      {"1 0", 200, false},
  };
  for (auto& c : cases) {
    answer(c.body, c.status);
    EXPECT_EQ(checkVersion(endpoints(svc->hostPort()), nullptr, Context::background()), c.accepted)
        << '"' << c.body << '"';
  }
  auto ev = svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "version"; });
  // waitFor gives a null value when no matching event came, so this has to be checked before the
  // query is read.
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["query"],
            (nlohmann::json{{"VER_MAJOR", "1"}, {"VER_MINOR", "0"}, {"VER_PATCH", "0"}}));
}

TEST_F(VersionCheck, TimeOutAndUnreachableServerCountAsOutdated) {
  // The answer would be accepted if the check waited for it; only the 1s limit turns it into a
  // failure.
  answer("1", 200, 5);
  EXPECT_FALSE(checkVersion(endpoints(svc->hostPort()), nullptr, Context::background(), 1s));
  EXPECT_TRUE(sessiontest::Lines::get().hasPrefix("Version check failed: "));
  // Without the clear, the line logged by the timeout would also satisfy the second expectation.
  sessiontest::Lines::get().clear();
  // Nothing normally listens on port 1, so here the connection itself fails, well before the 5s
  // limit.
  EXPECT_FALSE(checkVersion(endpoints("127.0.0.1:1"), nullptr, Context::background(), 5s));
  EXPECT_TRUE(sessiontest::Lines::get().hasPrefix("Version check failed: "));
}

// A system proxy resolver that never answers (a hanging PAC script) counts against the
// check's time limit and its context like the request itself.
TEST_F(VersionCheck, AStuckProxyLookupEndsTheCheck) {
  // The first row never cancels and relies on its 300ms limit; the second keeps the normal limit
  // and ends by cancellation. The reason's own message must appear at the end of the logged line,
  // which tells the two apart.
  struct {
    const char* name;
    std::chrono::milliseconds limit;
    bool cancel;
    const Error& why;
  } cases[] = {
      {"the check's limit", 300ms, false, errDeadlineExceeded()},
      {"cancelled (shutdown)", kVersionCheckTimeout, true, errCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessiontest::Lines::get().clear();
    // The service would accept this version, so a false result can only come from the lookup that
    // never answers.
    answer("1");
    testing::StuckResolver stuck;
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Cancelling only after the resolver has been asked makes the cancellation land during the
        // lookup, not before the check has begun.
        if (stuck.waitAsked(1)) ctx->cancel();
      });
    }
    EXPECT_FALSE(checkVersion(endpoints(svc->hostPort()), Func(testing::envOf({}), stuck.fn()), ctx,
                              c.limit));
    // The thread uses ctx and stuck by reference, so it has to end before this round's locals go
    // away.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(sessiontest::Lines::get().has(
        "Version check failed: failed to resolve proxy: no answer from the system proxy "
        "resolver: " +
        c.why.message()));
    EXPECT_EQ(stuck.asked().size(), 1u);
    // The resolver is let go only now, after checkVersion has returned, which proves that the
    // check did not wait for it. The lookup must then finish before stuck is destroyed.
    stuck.release();
    EXPECT_TRUE(stuck.waitReturned(1));
  }
}

TEST_F(VersionCheck, GoesThroughTheConfiguredProxy) {
  answer("1");
  // The desktop's resolver names the reference proxy; the host name exists only behind it.
  ProxyFunc proxy = Func(
      [](std::string_view) { return std::optional<std::string>(); },
      [](const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"http://127.0.0.1:" + std::to_string(svc->proxyPort())};
      });
  auto ep = endpoints("refservice.test:" + std::to_string(svc->port()));
  EXPECT_TRUE(checkVersion(ep, proxy, Context::background()));
  auto ev = svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "proxy"; });
  ASSERT_FALSE(ev.is_null());
  // The service's own proxy event shows that the request really went through the proxy, which a
  // true result alone would not.
  EXPECT_EQ(ev["target"], "refservice.test:" + std::to_string(svc->port()));
  EXPECT_TRUE(sessiontest::Lines::get().has("Using proxy: http://127.0.0.1:" +
                                            std::to_string(svc->proxyPort())));
}

TEST_F(VersionCheck, OutdatedShowsTheErrorAndOpensTheDownloadPage) {
  answer("0");
  auto page = std::make_shared<sessiontest::PageLog>();
  auto app = appAgainstService(page);
  app->runVersionCheck();
  EXPECT_TRUE(page->saw(R"(showError("error.outdated"))"));
  EXPECT_EQ(openedURLs(), (std::vector<std::string>{build::kDownloadUrl}));

  answer("1");
  {
    std::lock_guard lk(openedMu);
    opened.clear();
  }
  // The page still holds the scripts of the outdated run, so the accepted run is judged by the
  // count staying the same.
  auto before = page->scripts().size();
  app->runVersionCheck();
  EXPECT_TRUE(openedURLs().empty());
  EXPECT_EQ(page->scripts().size(), before);
  app->shutdown(false);
}

TEST_F(VersionCheck, ClosingDuringTheCheckNeitherShowsTheErrorNorOpensTheDownloadPage) {
  // The server would say "outdated", but only long after the window is closed.
  answer("0", 200, 60);
  auto page = std::make_shared<sessiontest::PageLog>();
  auto app = appAgainstService(page);
  std::thread check([&] { app->runVersionCheck(); });
  // Waits until the request has reached the service, so that shutdown interrupts a running check
  // and does not merely precede it.
  ASSERT_FALSE(
      svc->waitFor([](const nlohmann::json& e) { return e["kind"] == "version"; }).is_null());
  app->shutdown(false);  // what closing the window does
  // The results are final only once runVersionCheck has returned, so the join comes before they
  // are read.
  check.join();
  EXPECT_TRUE(openedURLs().empty());
  for (const auto& script : page->scripts()) {
    EXPECT_EQ(script.find("showError"), std::string::npos) << script;
  }

  // A check that fails for another reason still counts as outdated.
  {
    std::lock_guard lk(openedMu);
    opened.clear();
  }
  auto page2 = std::make_shared<sessiontest::PageLog>();
  auto unreachable = appAgainstService(page2);
  // Only the check's URL is changed, to a port that refuses connections. This check fails without
  // a shutdown, so the error and the download page must appear.
  unreachable->ep.VerCheck = "https://127.0.0.1:1/ver/check/";
  unreachable->runVersionCheck();
  EXPECT_TRUE(page2->saw(R"(showError("error.outdated"))"));
  EXPECT_EQ(openedURLs(), (std::vector<std::string>{build::kDownloadUrl}));
  unreachable->shutdown(false);
}

}  // namespace
}  // namespace sd
