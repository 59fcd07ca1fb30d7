/*
 * Ties the page's go… functions to App calls. Each handler checks its arguments if it takes any,
 * then either acts at once or hands waiting work to a BindingTasks thread. What the page should
 * show goes back through ui->eval, while the reply just settles the promise, with null or an
 * argument error. Handlers keep plain pointers to the App, the window and the tasks, so all three
 * must stay alive for as long as the page can call in.
 */
#include "app/bindings.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/diagproto.h"
#include "app/window_run.h"
#include "base/log.h"
#include "buildinfo.h"
#include "ui/page_calls.h"

namespace sd {

namespace {

using json = nlohmann::json;

std::unexpected<Error> badArgs(const char* name) {
  return fail(fmt::format("bridge: {}: invalid arguments", name));
}

// A binding without arguments whose effect runs at once and resolves with null.
BindingFn simple(std::function<void()> fn) {
  return [fn = std::move(fn)](const json&, BindingReply reply) {
    fn();
    reply(nullptr);
  };
}

}  // namespace

void installBindings(App& app, WebView& w, std::shared_ptr<uiSink> ui, const BindingSetup& setup,
                     BindingTasks& tasks) {
  App* a = &app;
  WebView* wp = &w;
  BindingTasks* t = &tasks;
  const int h = setup.winH;

  w.bind("goConnect", [a](const json& args, BindingReply reply) {
    // The size tests come first so that no missing element is read. ["abc"] passes with keep
    // false, ["abc", true] sets keep, and ["abc", 1] is rejected.
    if (args.empty() || !args[0].is_string() || (args.size() > 1 && !args[1].is_boolean())) {
      reply(badArgs("goConnect"));
      return;
    }
    bool keep = args.size() > 1 && args[1].get<bool>();
    a->connect(args[0].get<std::string>(), keep);
    reply(nullptr);
  });
  w.bind("goQuit", [a](const json& args, BindingReply reply) {
    if (args.empty() || !args[0].is_boolean()) {
      reply(badArgs("goQuit"));
      return;
    }
    a->requestExit(args[0].get<bool>());
    reply(nullptr);
  });
  w.bind("goGetConsentState", simple([a] { a->queueConsentGate(); }));
  w.bind("goApproveShare", simple([a] { a->approveShare(); }));
  // A revocation waits up to 3 s for work in flight; it runs as a task so the window keeps
  // drawing (the page shows the revoke in progress) and settles the promise when done.
  w.bind("goRevokeShare", [a, t](const json&, BindingReply reply) {
    // The promise stays pending until revokeShare returns. Its bool is dropped, so null means the
    // wait is over, even when the stop timed out.
    t->start([a, reply] {
      a->revokeShare();
      reply(nullptr);
    });
  });
  w.bind("goApproveControl", simple([a] { a->approveControl(); }));
  w.bind("goRevokeControl", [a, t](const json&, BindingReply reply) {
    t->start([a, reply] {
      a->revokeControl();
      reply(nullptr);
    });
  });
  // setup is captured by value because the handler runs after the caller's reference may be gone.
  w.bind("goGetStartupState", simple([a, ui, setup] {
           bool resume = a->rebootSnapshot().resume;
           ui->eval(page::applyStartupState(false, false, setup.handoff, setup.startupCode, resume,
                                            a->rebootResumeOn));
         }));
  // The promise resolves without waiting for the task; the page learns the outcome from
  // showElevateFailed.
  w.bind("goElevate", [t, ui](const json&, BindingReply reply) {
    t->start([ui] {
      logf("elevate: {}", "elevation is not supported on this platform");
      ui->eval(page::showElevateFailed("error.elevateFailed"));
    });
    reply(nullptr);
  });
  w.bind("goChatOpen", simple([ui, wp] {
           ui->dispatch([wp] { wp->setSize(kChatWidth, kChatHeight, SizeHint::none); });
         }));
  // Undoes goChatOpen: back to the configured height h, and fixed again instead of freely
  // resizable.
  w.bind("goChatClosed", simple([ui, wp, h] {
           ui->dispatch([wp, h] { wp->setSize(kWindowWidth, h, SizeHint::fixed); });
         }));
  if (setup.diagProto) bindDiagProto(w, h, ui);
  w.bind("goGetServerInfo", simple([a, ui] {
           ui->eval(page::setServerInfo(a->ep.Env, a->ep.Host, build::kBuildId));
         }));
  w.bind("goGetCursorOverlay",
         simple([a, ui] { ui->eval(page::setCursorOverlayStatus(a->cursorOverlay)); }));
  // The version is shown before any check starts, and diagnostic mode stops there.
  w.bind("goGetVersion", simple([a, ui, t, diag = setup.diagProto] {
           ui->eval(page::setStatus(shortVersion(), ""));
           if (diag) {
             logf("{}=1: 版の確認を省きます（試作）", "SORVEL_DIAG_NUMBER_PROTO");
             return;
           }
           t->start([a] { a->runVersionCheck(); });
         }));
}

}  // namespace sd
