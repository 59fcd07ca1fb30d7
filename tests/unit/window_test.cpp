// The window run, its bindings and its sink, with a window stand-in; the page server is real.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/bindings.h"
#include "app/diagproto.h"
#include "app/window_run.h"
#include "buildinfo.h"
#include "ui/page_calls.h"
#include "ui/webview_ui.h"
#include "window_fixture.h"

namespace sd {
namespace {

using namespace windowtest;
using json = nlohmann::json;

BindingSetup setup(int h, bool diag = false) {
  return BindingSetup{.winH = h, .diagProto = diag, .startupCode = "", .handoff = false};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { Captured::get().start(); }
  void TearDown() override { Captured::get().stop(); }
};

// One GET over a fresh connection; returns the status line.
std::string httpStatusLine(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  std::string req =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  return resp.substr(0, resp.find("\r\n"));
}

TEST_F(WindowTest, HeightAndTitleFollowEnvironmentAndGates) {
  struct Case {
    std::string host;  // empty: the default (staging) host
    bool reboot, diag;
    int height;
    std::string title;
  };
  std::string prod = build::kProductionHost, staging = build::kStagingHost;
  std::vector<Case> cases = {
      {prod, false, false, 258, "SorvelDesk v1.0.0"},
      {prod, true, false, 284, "SorvelDesk v1.0.0"},
      {"", true, false, 340, "SorvelDesk v1.0.0 — 開発版 [STAGING] " + staging},
      {"", false, false, 314, "SorvelDesk v1.0.0 — 開発版 [STAGING] " + staging},
      {"127.0.0.1:8443", false, true, 348, "SorvelDesk v1.0.0 — 開発版 [CUSTOM] 127.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (!c.host.empty()) vars["SORVEL_RELAY_HOST"] = c.host;
    Endpoints ep = Resolve([&](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(winH(ep, c.reboot, true, c.diag), c.height) << c.host;
    EXPECT_EQ(windowTitle(ep), c.title);
  }
}

TEST_F(WindowTest, CreationRetriesAfterOneAndTwoSeconds) {
  struct Case {
    int failures;
    bool ok;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {0, true, {}},
      {1,
       true,
       {"webview: 初期化に失敗しました（no engine 1）。1s 後に再試行します",
        "webview: 2 回目の試行で初期化に成功しました"}},
      {2,
       true,
       {"webview: 初期化に失敗しました（no engine 1）。1s 後に再試行します",
        "webview: 初期化に失敗しました（no engine 2）。2s 後に再試行します",
        "webview: 3 回目の試行で初期化に成功しました"}},
      {3,
       false,
       {"webview: 初期化に失敗しました（no engine 1）。1s 後に再試行します",
        "webview: 初期化に失敗しました（no engine 2）。2s 後に再試行します"}},
  };
  for (const auto& c : cases) {
    Captured::get().start();
    int attempts = 0;
    std::vector<std::chrono::nanoseconds> slept;
    auto w = createWebViewWithRetry(
        [&]() -> Result<std::unique_ptr<WebView>> {
          if (attempts++ < c.failures) return fail(fmt::format("no engine {}", attempts));
          return std::unique_ptr<WebView>(std::make_unique<FakeWebView>());
        },
        {1s, 2s}, [&](std::chrono::nanoseconds d) { slept.push_back(d); });
    EXPECT_EQ(w.has_value(), c.ok) << c.failures;
    if (!c.ok) {
      EXPECT_EQ(w.error().message(), "no engine 3");
    }
    EXPECT_EQ(attempts, std::min(c.failures + 1, 3));
    EXPECT_EQ(slept.size(), static_cast<size_t>(std::min(c.failures, 2)));
    EXPECT_EQ(Captured::get().lines(), c.lines);
  }
}

TEST_F(WindowTest, NullWindowCountsAsFailure) {
  auto w = createWebViewWithRetry([] { return Result<std::unique_ptr<WebView>>(nullptr); }, {},
                                  [](std::chrono::nanoseconds) {});
  ASSERT_FALSE(w);
}

TEST_F(WindowTest, SinkQueuesCallsAndDropsThemOnceClosed) {
  FakeWebView w;
  webviewUI ui(&w);
  EXPECT_TRUE(ui.present());
  int ran = 0;
  ui.eval("setStatus(\"a\", \"\")");
  ui.dispatch([&] { ++ran; });
  EXPECT_TRUE(w.evals.empty());  // queued, not run on the caller
  w.drain();
  EXPECT_EQ(w.evals, std::vector<std::string>{"setStatus(\"a\", \"\")"});
  EXPECT_EQ(ran, 1);

  // Queued before the window closed, run after: dropped.
  ui.eval("late()");
  ui.dispatch([&] { ++ran; });
  ui.markClosed();
  ui.eval("later()");
  ui.dispatch([&] { ++ran; });
  ui.terminate();
  EXPECT_EQ(w.queued(), 2u);
  w.drain();
  EXPECT_EQ(w.evals.size(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(w.calls.empty());  // no terminate reached the window
}

class BindingsTest : public WindowTest {
 protected:
  void install(std::map<std::string, std::string> vars, BindingSetup setup) {
    app = testApp(std::move(vars));
    ui = std::make_shared<webviewUI>(&w);
    app->setUI(ui);
    installBindings(*app, w, ui, setup, tasks);
  }
  void TearDown() override {
    tasks.joinAll();
    w.drain();
    if (app) app->shutdown(false);
    WindowTest::TearDown();
  }
  FakeWebView w;
  std::shared_ptr<webviewUI> ui;
  BindingTasks tasks;
  std::unique_ptr<App> app;
};

TEST_F(BindingsTest, AreBoundInTableOrder) {
  std::vector<std::string> base = {
      "goConnect",     "goQuit",           "goGetConsentState", "goApproveShare",
      "goRevokeShare", "goApproveControl", "goRevokeControl",   "goGetStartupState",
      "goElevate",     "goChatOpen",       "goChatClosed"};
  std::vector<std::string> tail = {"goGetServerInfo", "goGetCursorOverlay", "goGetVersion"};
  std::vector<std::string> diag = {"goGetDiagProto", "goDiagProtoOpen", "goDiagProtoClosed",
                                   "goDiagProtoNumber"};
  install({}, setup(314));
  auto expected = base;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(w.bound, expected);

  FakeWebView w2;
  BindingTasks t2;
  installBindings(*app, w2, ui, setup(348, true), t2);
  expected = base;
  expected.insert(expected.end(), diag.begin(), diag.end());
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(w2.bound, expected);
}

TEST_F(BindingsTest, PageCallsAndResizesAreQueued) {
  install({{"SORVEL_REBOOT_RESUME", "1"}},
          BindingSetup{.winH = 340, .diagProto = true, .startupCode = "123456", .handoff = true});
  struct Case {
    std::string binding;
    json args;
    std::vector<std::string> evals;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      {"goChatOpen", json::array(), {}, {"size 340x600 none"}},
      {"goChatClosed", json::array(), {}, {"size 300x340 fixed"}},
      {"goDiagProtoOpen", json::array(), {}, {"size 300x330 fixed"}},
      {"goDiagProtoClosed", json::array(), {}, {"size 300x340 fixed"}},
      {"goGetDiagProto", json::array(), {"applyDiagProto(true)"}, {}},
      {"goGetServerInfo",
       json::array(),
       {fmt::format("setServerInfo(\"staging\", \"{}\", \"{}\")", build::kStagingHost,
                    build::kBuildId)},
       {}},
      {"goGetCursorOverlay", json::array(), {"setCursorOverlayStatus(false)"}, {}},
      {"goGetStartupState",
       json::array(),
       {"applyStartupState(false, false, true, \"123456\", false, true)"},
       {}},
      {"goGetConsentState",
       json::array(),
       {"applyConsentGate(true, false, false, false, false, false)"},
       {}},
  };
  for (const auto& c : cases) {
    w.evals.clear();
    w.calls.clear();
    BindingFn fn = w.fns.at(c.binding);
    Result<json> answer = fail("none");
    fn(c.args, [&](Result<json> r) { answer = std::move(r); });
    // The page call and the resize are queued: nothing reaches the window during the call.
    EXPECT_TRUE(w.evals.empty()) << c.binding;
    EXPECT_TRUE(w.calls.empty()) << c.binding;
    w.drain();
    ASSERT_TRUE(answer) << c.binding;
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(w.evals, c.evals) << c.binding;
    EXPECT_EQ(w.calls, c.calls) << c.binding;
  }
}

TEST_F(BindingsTest, VersionIsShownAndTheCheckSkippedForThePrototype) {
  install({}, setup(348, true));
  ASSERT_TRUE(w.call("goGetVersion"));
  EXPECT_EQ(w.evals, std::vector<std::string>{"setStatus(\"v1.0.0\", \"\")"});
  tasks.joinAll();
  auto lines = Captured::get().lines();
  EXPECT_TRUE(Captured::get().has("SORVEL_DIAG_NUMBER_PROTO=1: 版の確認を省きます（試作）"));
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("Version check failed")) << l;
}

TEST_F(BindingsTest, ElevationIsNotSupported) {
  install({}, setup(314));
  ASSERT_TRUE(w.call("goElevate", json::array({"123456"})));
  tasks.joinAll();
  w.drain();
  EXPECT_TRUE(Captured::get().has("elevate: elevation is not supported on this platform"));
  EXPECT_EQ(w.evals, std::vector<std::string>{"showElevateFailed(\"error.elevateFailed\")"});
}

TEST_F(BindingsTest, BadArgumentsAndDiagnosticLengthsAreRejectedWithText) {
  install({}, setup(348, true));
  struct Case {
    std::string binding;
    json args;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"goConnect", json::array(), "bridge: goConnect: invalid arguments"},
      {"goConnect", json::array({123456, false}), "bridge: goConnect: invalid arguments"},
      {"goConnect", json::array({"123456", "yes"}), "bridge: goConnect: invalid arguments"},
      {"goQuit", json::array({"true"}), "bridge: goQuit: invalid arguments"},
      {"goDiagProtoNumber", json::array({8}), "diagproto: 桁数は 9 か 7 に限る（8）"},
      {"goDiagProtoNumber", json::array({"9"}), "diagproto: 桁数が数値ではありません"},
      {"goDiagProtoNumber", json::array(), "diagproto: 桁数が数値ではありません"},
  };
  for (const auto& c : cases) {
    auto r = w.call(c.binding, c.args);
    ASSERT_FALSE(r) << c.binding << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  for (int len : {9, 7}) {
    auto r = w.call("goDiagProtoNumber", json::array({len}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is_string());
    std::string n = r->get<std::string>();
    EXPECT_EQ(n.size(), static_cast<size_t>(len));
    EXPECT_EQ(dammCheckDigit(n).value(), '0');
  }
}

TEST_F(BindingsTest, ConsentBindingsReachTheGateAndRefreshThePage) {
  install({}, setup(314));
  // Not attached: the approval is refused by the gate, the page still hears the state.
  ASSERT_TRUE(w.call("goApproveShare"));
  EXPECT_FALSE(app->consent->snapshot().first);
  EXPECT_EQ(w.evals.back(), "applyConsentState(false, false, false, false, false)");

  app->consent->setAttached(true);
  w.evals.clear();
  ASSERT_TRUE(w.call("goApproveShare"));
  EXPECT_TRUE(app->consent->snapshot().first);
  EXPECT_EQ(w.evals.back(), "applyConsentState(true, false, false, false, true)");
  ASSERT_TRUE(w.call("goApproveControl"));
  EXPECT_EQ(app->consent->snapshot(), std::make_pair(true, true));

  // Revocations run as tasks and settle the promise when the stop has completed.
  ASSERT_TRUE(w.call("goRevokeControl"));
  EXPECT_EQ(app->consent->snapshot(), std::make_pair(true, false));
  ASSERT_TRUE(w.call("goRevokeShare"));
  EXPECT_EQ(app->consent->snapshot(), std::make_pair(false, false));
  w.drain();
  EXPECT_EQ(w.evals.back(), "applyConsentState(false, false, false, false, true)");
}

TEST_F(BindingsTest, QuitEndsTheSessionAndTheWindow) {
  install({}, setup(314));
  ASSERT_TRUE(w.call("goQuit", json::array({true})));
  EXPECT_TRUE(app->closing.load());
  EXPECT_EQ(w.calls, std::vector<std::string>{"terminate"});
}

TEST_F(WindowTest, RunServesThePageThenShutsDown) {
  auto app = testApp();
  int status = 0;
  FakeWebView* seen = nullptr;
  WindowDeps deps;
  deps.create = [&]() -> Result<std::unique_ptr<WebView>> {
    auto w = std::make_unique<FakeWebView>();
    seen = w.get();
    w->onRun = [&](FakeWebView& self) {
      // The page is reachable at the address the window was sent to.
      std::string nav = self.calls.back();
      auto port = std::stoi(nav.substr(nav.rfind(':') + 1));
      status = std::stoi(httpStatusLine(port, "/static/index.html").substr(9, 3));
      EXPECT_TRUE(app->getUI()->present());
    };
    return std::unique_ptr<WebView>(std::move(w));
  };
  runWindow(*app, WindowOptions{}, deps);
  ASSERT_NE(seen, nullptr);  // destroyed by now; only the pointer is compared
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(app->closing.load());
}

TEST_F(WindowTest, RunConfiguresTheWindowInOrder) {
  auto app = testApp({{"SORVEL_RELAY_HOST", build::kProductionHost}});
  std::vector<std::string> calls;
  WindowDeps deps;
  deps.create = [&]() -> Result<std::unique_ptr<WebView>> {
    auto w = std::make_unique<FakeWebView>();
    w->onRun = [&](FakeWebView& self) { calls = self.calls; };
    return std::unique_ptr<WebView>(std::move(w));
  };
  runWindow(*app, WindowOptions{}, deps);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "title SorvelDesk v1.0.0");
  EXPECT_EQ(calls[1], "size 300x258 fixed");
  EXPECT_EQ(calls[2],
            "init document.addEventListener('DOMContentLoaded', function() { "
            "document.documentElement.dataset.platform = 'linux'; });");
  EXPECT_TRUE(calls[3].starts_with("navigate http://127.0.0.1:")) << calls[3];
  EXPECT_TRUE(calls[3].ends_with("/static/index.html")) << calls[3];
}

TEST_F(WindowTest, RunEndsInOrderWhenTheWindowCannotBeCreated) {
  auto app = testApp();
  int attempts = 0;
  std::vector<std::chrono::nanoseconds> slept;
  WindowDeps deps;
  deps.create = [&]() -> Result<std::unique_ptr<WebView>> {
    ++attempts;
    return fail("webview: ディスプレイに接続できません");
  };
  deps.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  runWindow(*app, WindowOptions{}, deps);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_TRUE(
      Captured::get().has("webview: 初期化を諦めました: webview: ディスプレイに接続できません"));
  EXPECT_FALSE(app->getUI()->present());  // never connected, no window sink installed
}

TEST_F(WindowTest, RunEndsInOrderWhenThePageCannotBeServed) {
  auto app = testApp();
  bool created = false;
  WindowDeps deps;
  deps.startServer = []() -> Result<std::unique_ptr<PageServer>> {
    return fail("loopback server: 127.0.0.1:0: Address already in use");
  };
  deps.create = [&]() -> Result<std::unique_ptr<WebView>> {
    created = true;
    return fail("unused");
  };
  runWindow(*app, WindowOptions{}, deps);
  EXPECT_FALSE(created);
  EXPECT_TRUE(Captured::get().has(
      "webview: ページを配信する待ち受けを開けませんでした: loopback server: 127.0.0.1:0: Address "
      "already in use"));
}

}  // namespace
}  // namespace sd
