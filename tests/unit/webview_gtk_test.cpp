// The GTK/WebKitGTK window on a private Xvfb with a page of its own: promise bindings, script
// evaluation from other threads, the start-up script, the navigation block, and frames inside
// the page that try the bridge. The engine is
// a large uninstrumented library, so these run in the normal build only. The toolkit can be
// set up once per process and must not meet a script engine other tests started, so the test
// runs itself again in a child process of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "ui/page_server.h"
#include "ui/script_quote.h"
#include "ui/webview_gtk.h"
#include "ui/webview_ui.h"
#include "window_fixture.h"
#include "xvfb.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SD_SANITIZED 1
#endif
#endif

namespace sd {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The page reports what it saw through goReport; every report is one JSON value. Its scripts
// are files of their own, as the page server's content policy allows no inline script.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script src="test.js"></script></head>
<body>test page</body></html>)html";

constexpr std::string_view kPageScript = R"js(
var seen = {platformAtLoad: null};
document.addEventListener('DOMContentLoaded', function () {
  seen.platformAtLoad = document.documentElement.dataset.platform || null;
});
// Frames inside the page post to the bridge's handler directly, which the engine offers in
// every frame; each tells the page what became of its call. A frame can only hold a document
// of the page's own origin (the navigation block stops every other), or be an empty frame the
// page writes a script into.
var FRAMES = ['document', 'blank'];
function frameCalls() {
  return new Promise(function (resolve) {
    var outcomes = {};
    window.addEventListener('message', function (ev) {
      if (!ev.data || typeof ev.data.frame !== 'string') return;
      outcomes[ev.data.frame] = {outcome: ev.data.outcome, ownBinding: ev.data.ownBinding};
      if (FRAMES.every(function (f) { return outcomes[f]; })) resolve(outcomes);
    });
    setTimeout(function () { resolve(outcomes); }, 10000);
    var doc = document.createElement('iframe');
    doc.src = 'frame.html?document';
    document.body.appendChild(doc);
    var blank = document.createElement('iframe');
    document.body.appendChild(blank);
    var script = blank.contentDocument.createElement('script');
    script.src = new URL('frame.js?blank', location.href).href;
    blank.contentDocument.head.appendChild(script);
  });
}
window.addEventListener('load', function () {
  var results = {};
  goEcho(7, "a\"b", [1, {"k": null}], true)
    .then(function (r) { results.echo = r; return goFail(); })
    .then(function () { results.fail = "resolved"; },
          function (e) { results.fail = {type: typeof e, text: e}; })
    .then(function () { return goLater(); })
    .then(function (r) { results.later = r; results.platform = seen.platformAtLoad;
                         return goReport(results); })
    .then(function () { return frameCalls(); })
    .then(function (frames) { return goReport({frames: frames}); })
    .then(function () {
      // The view must refuse to leave the page.
      location.href = 'http://example.invalid/elsewhere';
      setTimeout(function () { goReport({stillHere: location.pathname}); }, 1500);
    });
});
function fromNative(text) { goReport({evaluated: text}); }
)js";

constexpr std::string_view kFrameDocument = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script src="frame.js"></script></head><body></body></html>)html";

constexpr std::string_view kFrameScript = R"js(
(function () {
  var name = location.search.slice(1) || new URL(document.currentScript.src).search.slice(1);
  function tell(outcome) {
    parent.postMessage({frame: name, outcome: outcome, ownBinding: typeof window.goFrame}, '*');
  }
  var m = window.webkit && window.webkit.messageHandlers;
  var h = m && m.sorvelBridge;
  if (!h) { tell('no bridge'); return; }
  // The empty frame also guesses at a key.
  var call = {name: 'goFrame', args: [name]};
  if (name === 'blank') call.key = '00000000000000000000000000000000';
  h.postMessage(JSON.stringify(call)).then(
    function () { tell('accepted'); },
    function (e) { tell('refused: ' + (e && e.message !== undefined ? e.message : String(e))); });
})();
)js";

const std::string kHostile = "x\"); goReport({pwned: 1}); (\"\u2028</script>\\";

// Asks every window's view for its context menu, as a right click would; true when the
// request was refused before the engine could show one.
bool contextMenuRefused() {
  GList* tops = gtk_window_list_toplevels();
  bool found = false, refused = true;
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    found = true;
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(child)));
    ev->button.button = 3;
    auto* hit = WEBKIT_HIT_TEST_RESULT(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, nullptr));
    gboolean handled = FALSE;
    g_signal_emit_by_name(child, "context-menu", menu, ev, hit, &handled);
    refused = refused && handled;
    g_object_unref(hit);
    gdk_event_free(ev);
    g_object_unref(menu);
  }
  g_list_free(tops);
  return found && refused;
}

class WebViewGtk : public ::testing::Test {
 protected:
  static bool child() { return std::getenv("SD_WEBVIEW_GTK_CHILD") != nullptr; }
  static void SetUpTestSuite() {
#ifndef SD_SANITIZED
    if (!child()) return;
    xvfb_ = new testing::Xvfb(800, 600);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
#endif
  }
  static void TearDownTestSuite() {
#ifndef SD_SANITIZED
    if (!child()) return;
    // The toolkit's connection goes before its server does.
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
    unsetenv("DISPLAY");
#endif
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
#ifdef SD_SANITIZED
    GTEST_SKIP() << "the web engine is not instrumented";
#endif
    windowtest::Captured::get().start();
  }
  void TearDown() override {
    windowtest::Captured::get().stop();
  }

  static testing::Xvfb* xvfb_;
};
testing::Xvfb* WebViewGtk::xvfb_ = nullptr;

TEST_F(WebViewGtk, BindingsEvaluationAndTheNavigationBlock) {
  if (!child()) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string cmd = std::string("SD_WEBVIEW_GTK_CHILD=1 '") + self +
                      "' --gtest_filter=WebViewGtk.BindingsEvaluationAndTheNavigationBlock 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  ASSERT_TRUE(xvfb_ && xvfb_->running());
  const EmbeddedFile files[] = {{"static/index.html", kPage},
                                {"static/test.js", kPageScript},
                                {"static/frame.html", kFrameDocument},
                                {"static/frame.js", kFrameScript}};
  // The window's content policy, with frames of the page's own origin allowed (and its files
  // allowed in them), so that the bridge's own refusal is what is tried.
  std::string policy = kPageContentPolicy;
  for (std::string_view directive : {"frame-src", "frame-ancestors"}) {
    std::string from = std::string(directive) + " 'none'", to = std::string(directive) + " 'self'";
    auto at = policy.find(from);
    ASSERT_NE(at, std::string::npos) << policy;
    policy.replace(at, from.size(), to);
  }
  auto server = startPageServer(files, policy);
  ASSERT_TRUE(server);
  auto created = newWebView();
  ASSERT_TRUE(created) << created.error().message();
  WebView& w = **created;
  auto ui = std::make_shared<webviewUI>(&w);

  std::mutex mu;
  std::vector<json> reports;
  bool menuRefused = false;
  std::jthread later;
  int frameCalls = 0;
  w.setTitle("test window");
  w.setSize(300, 258, SizeHint::fixed);
  w.bind("goEcho", [](const json& args, BindingReply reply) { reply(args); });
  w.bind("goFail", [](const json&, BindingReply reply) { reply(fail("no \"way\"")); });
  // Answered from another thread, after the binding returned.
  w.bind("goLater", [&](const json&, BindingReply reply) {
    later = std::jthread([reply] {
      std::this_thread::sleep_for(50ms);
      reply(json{{"from", "task"}});
    });
  });
  w.bind("goFrame", [&](const json&, BindingReply reply) {
    ++frameCalls;
    reply(nullptr);
  });
  w.bind("goReport", [&](const json& args, BindingReply reply) {
    {
      std::lock_guard lk(mu);
      reports.push_back(args.at(0));
      if (reports.size() == 1) {
        menuRefused = contextMenuRefused();
        // A page call from another thread, with a text that tries to break out.
        std::thread([ui] { ui->eval("fromNative(" + jsQuote(kHostile) + ")"); }).detach();
      }
      if (reports.size() == 4) ui->terminate();
    }
    reply(nullptr);
  });
  w.init(
      "document.addEventListener('DOMContentLoaded', function() { "
      "document.documentElement.dataset.platform = 'linux'; });");
  w.navigate("http://127.0.0.1:" + std::to_string((*server)->port()) + "/static/index.html");

  // A safety net: the loop ends after 60 s whatever happens.
  std::atomic<bool> done{false};
  std::jthread guard([&] {
    for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
    if (!done.load()) ui->terminate();
  });
  w.run();
  done.store(true);
  ui->markClosed();
  ui->eval("fromNative('after close')");  // dropped

  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 4u) << json(reports).dump() << "\n"
                                << json(windowtest::Captured::get().lines()).dump();
  json first = reports[0];
  EXPECT_EQ(first["echo"], json::parse(R"([7, "a\"b", [1, {"k": null}], true])"));
  EXPECT_EQ(first["fail"], json::parse(R"({"type": "string", "text": "no \"way\""})"));
  EXPECT_EQ(first["later"], json::parse(R"({"from": "task"})"));
  EXPECT_EQ(first["platform"], "linux");  // the start-up script ran before the page's own
  // The order of the later reports is not fixed.
  json evaluated, stayed, frames;
  for (size_t i = 1; i < reports.size(); ++i) {
    if (reports[i].contains("evaluated")) evaluated = reports[i];
    if (reports[i].contains("stillHere")) stayed = reports[i];
    if (reports[i].contains("frames")) frames = reports[i]["frames"];
  }
  // Evaluated text arrives whole.
  EXPECT_EQ(evaluated["evaluated"], kHostile);
  // Frames inside the page reach no binding: they have none of their own, and what they post
  // to the handler is refused, whether or not it guesses at the bridge's key.
  EXPECT_EQ(frames, json::parse(R"({
      "document": {"outcome": "refused: bridge: refused", "ownBinding": "undefined"},
      "blank": {"outcome": "refused: bridge: refused", "ownBinding": "undefined"}})"))
      << frames.dump();
  EXPECT_EQ(frameCalls, 0);
  EXPECT_TRUE(
      windowtest::Captured::get().has("webview: ページ外からの呼び出しを断りました: \"goFrame\""))
      << json(windowtest::Captured::get().lines()).dump();
  EXPECT_EQ(stayed["stillHere"], "/static/index.html");
  // No context menu, so no Reload or Back behind a running session.
  EXPECT_TRUE(menuRefused);
  EXPECT_TRUE(windowtest::Captured::get().has(
      "webview: ページ外への移動を止めました: http://example.invalid/elsewhere"))
      << json(windowtest::Captured::get().lines()).dump() << json(reports).dump();
}

}  // namespace
}  // namespace sd
