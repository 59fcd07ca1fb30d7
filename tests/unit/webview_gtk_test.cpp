// The GTK/WebKitGTK window on a private Xvfb with a page of its own: promise bindings, script
// evaluation from other threads, the start-up script, and the navigation block. The engine is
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

// The page reports what it saw through goReport; every report is one JSON value.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script>
var seen = {platformAtLoad: null};
document.addEventListener('DOMContentLoaded', function () {
  seen.platformAtLoad = document.documentElement.dataset.platform || null;
});
window.addEventListener('load', function () {
  var results = {};
  goEcho(7, "a\"b", [1, {"k": null}], true)
    .then(function (r) { results.echo = r; return goFail(); })
    .then(function () { results.fail = "resolved"; },
          function (e) { results.fail = {type: typeof e, text: e}; })
    .then(function () { return goLater(); })
    .then(function (r) { results.later = r; results.platform = seen.platformAtLoad;
                         return goReport(results); })
    .then(function () {
      // The view must refuse to leave the page.
      location.href = 'http://example.invalid/elsewhere';
      setTimeout(function () { goReport({stillHere: location.pathname}); }, 1500);
    });
});
function fromNative(text) { goReport({evaluated: text}); }
</script></head><body>test page</body></html>)html";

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
  const EmbeddedFile files[] = {{"static/index.html", kPage}};
  auto server = startPageServer(files);
  ASSERT_TRUE(server);
  auto created = newWebView();
  ASSERT_TRUE(created) << created.error().message();
  WebView& w = **created;
  auto ui = std::make_shared<webviewUI>(&w);

  std::mutex mu;
  std::vector<json> reports;
  bool menuRefused = false;
  std::jthread later;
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
  w.bind("goReport", [&](const json& args, BindingReply reply) {
    {
      std::lock_guard lk(mu);
      reports.push_back(args.at(0));
      if (reports.size() == 1) {
        menuRefused = contextMenuRefused();
        // A page call from another thread, with a text that tries to break out.
        std::thread([ui] { ui->eval("fromNative(" + jsQuote(kHostile) + ")"); }).detach();
      }
      if (reports.size() == 3) ui->terminate();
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
  ASSERT_EQ(reports.size(), 3u) << json(reports).dump() << "\n"
                                << json(windowtest::Captured::get().lines()).dump();
  json first = reports[0];
  EXPECT_EQ(first["echo"], json::parse(R"([7, "a\"b", [1, {"k": null}], true])"));
  EXPECT_EQ(first["fail"], json::parse(R"({"type": "string", "text": "no \"way\""})"));
  EXPECT_EQ(first["later"], json::parse(R"({"from": "task"})"));
  EXPECT_EQ(first["platform"], "linux");  // the start-up script ran before the page's own
  // Evaluated text arrives whole; the order of the two later reports is not fixed.
  json evaluated = reports[1].contains("evaluated") ? reports[1] : reports[2];
  json stayed = reports[1].contains("stillHere") ? reports[1] : reports[2];
  EXPECT_EQ(evaluated["evaluated"], kHostile);
  EXPECT_EQ(stayed["stillHere"], "/static/index.html");
  // No context menu, so no Reload or Back behind a running session.
  EXPECT_TRUE(menuRefused);
  EXPECT_TRUE(windowtest::Captured::get().has(
      "webview: ページ外への移動を止めました: http://example.invalid/elsewhere"))
      << json(windowtest::Captured::get().lines()).dump() << json(reports).dump();
}

}  // namespace
}  // namespace sd
