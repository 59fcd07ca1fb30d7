// Reboot survival and resume. This platform has no protected store for the resume token, so
// a session is never armed: a keep request only keeps the session alive across network
// drops, and the resume entry consumes a state that was saved elsewhere and cleans up.

#include "app/resume.h"

#include "app/app.h"
#include "app/persist.h"
#include "base/log.h"

namespace sd {

// Returns a copy made under mu, so the caller can test several fields of one consistent state
// without holding the lock.
rebootState App::rebootSnapshot() {
  std::lock_guard lk(mu);
  return reboot;
}

// An empty token or a window of 0 or less leaves the earlier value in place. A larger window is
// capped: 90,000,000 ms is kept as 86,400,000.
void App::onResumeInfo(const std::string& token, int64_t windowMs) {
  {
    std::lock_guard lk(mu);
    if (!token.empty()) resumeToken = token;
    if (windowMs > 0) rebootWindowMs = persist::clampRebootWindowMs(windowMs);
  }
  // Called after the lock's block has ended, because persistArmedState takes mu itself.
  persistArmedState();
}

void App::persistArmedState() {
  rebootState rs;
  persist::SavedState st;
  {
    std::lock_guard lk(mu);
    rs = reboot;
    st.code = joinCode;
    st.token = resumeToken;
    st.windowMs = rebootWindowMs;
  }
  // Nothing reaches the disk unless reboot survival is enabled; keep alone is not enough.
  if (!rs.enabled) return;
  st.resume = true;
  st.gateOn = rebootResumeOn;
  st.secureDesktopOn = secureDesktopOn;
  if (auto s = persist::Save(env(), rs.scope, st); !s) {
    logf("reboot-survive: 再接続情報の保存に失敗: {}", s.error());
  }
}

void App::disableRebootSurvive() {
  bool keep, enabled, resume;
  int scope;
  {
    std::lock_guard lk(mu);
    keep = reboot.keep;
    enabled = reboot.enabled;
    resume = reboot.resume;
    scope = reboot.scope;
    // Copied and cleared under one lock. reboot.resume is left set on purpose: onSessionEnded
    // reads it after this call.
    reboot.enabled = false;
    reboot.keep = false;
    reboot.armPendingCode.clear();
  }
  if (!keep && !enabled && !resume) return;
  // Only keep was set, so there is no entry or file to remove.
  if (!enabled && !resume) {
    logLine("reboot-survive: 解除");
    return;
  }
  if (auto s = persist::unregisterAutoStart(env(), scope); !s) {
    logf("reboot-survive: 自動起動の解除に失敗: {}", s.error());
  }
  if (auto s = persist::Clear(env(), scope); !s) {
    logf("reboot-survive: 保存情報の削除に失敗: {}", s.error());
  }
  logLine("reboot-survive: 解除");
}

// A process that was started as a resume serves one session and then ends; any other process just
// drops its reboot state and runs on.
void App::onSessionEnded() {
  disableRebootSurvive();
  if (!rebootSnapshot().resume) return;
  logLine("resume: 1度きりの自走再接続を終了します");
  shutdown(false);
  if (auto u = getUI()) u->terminate();
}

void App::abortResume() {
  if (auto s = persist::unregisterAutoStart(env(), persist::kScopeUser); !s) {
    logf("resume: 自動起動の解除に失敗: {}", s.error());
  }
  if (auto s = persist::Clear(env(), persist::kScopeUser); !s) {
    logf("resume: 保存情報の削除に失敗: {}", s.error());
  }
}

// With a code, the machine scope's gates count even if its resume flag is off; without one, the
// user state must still have resume set. A failed load gives false for both.
std::pair<bool, bool> App::persistedResumeGates(const std::string& code) {
  int scope = code.empty() ? persist::kScopeUser : persist::kScopeMachine;
  auto st = persist::Load(env(), scope);
  if (st && (!code.empty() || st->resume)) return {st->gateOn, st->secureDesktopOn};
  return {false, false};
}

std::optional<std::string> App::prepareResume(const std::string& code) {
  if (!code.empty()) {
    {
      std::lock_guard lk(mu);
      reboot.resume = true;
      reboot.scope = persist::kScopeMachine;
    }
    // A failed load is tolerated here, since the code was handed in; only the window then stays as
    // it was.
    if (auto st = persist::Load(env(), persist::kScopeMachine)) {
      std::lock_guard lk(mu);
      rebootWindowMs = st->windowMs;
    }
    logLine("resume: サービスから引き継いだセッションへ復帰します");
    return code;
  }
  auto st = persist::Load(env(), persist::kScopeUser);
  if (!st || !st->resume) {
    logf("resume: 復帰対象なし（保存先={}）", persist::scopeName(persist::kScopeUser));
    return std::nullopt;
  }
  // A saved state carries no token (it has no protected store here): the join takes the
  // token only from the server.
  {
    std::lock_guard lk(mu);
    rebootWindowMs = st->windowMs;
  }
  // Must succeed before the code is returned: with the flag still set, the next resume start would
  // take up the same state again.
  if (auto s = persist::ConsumeResume(env(), persist::kScopeUser); !s) {
    logf("resume: 再開フラグの消費に失敗: {}", s.error());
    return std::nullopt;
  }
  if (auto s = persist::unregisterAutoStart(env(), persist::kScopeUser); !s) {
    logf("resume: 自動起動の解除に失敗: {}", s.error());
  }
  {
    // Makes disableRebootSurvive delete the file later, which ConsumeResume only rewrote.
    std::lock_guard lk(mu);
    reboot.resume = true;
    reboot.scope = persist::kScopeUser;
  }
  logf("resume: 保存されたセッションへ復帰します（保存先={}）",
       persist::scopeName(persist::kScopeUser));
  return st->code;
}

std::optional<std::string> resumeEntry(App& app, const std::string& code) {
  if (!app.rebootResumeOn) {
    auto [gateOn, secureOn] = app.persistedResumeGates(code);
    if (!gateOn) {
      logf(
          "resume: {} 未設定のため復帰しません（実験機能）。残存する自動起動・保存情報を掃除します",
          "SORVEL_REBOOT_RESUME");
      app.abortResume();
      return std::nullopt;
    }
    logLine("resume: 保存された gate ON を honor します（env 未設定・再起動をまたいだ復帰）");
    app.rebootResumeOn = true;
    // A saved value can only switch this on; false leaves the current setting alone.
    if (secureOn) app.secureDesktopOn = true;
  }
  auto resumed = app.prepareResume(code);
  if (!resumed) {
    logLine("resume: 何もせず終了します");
    return std::nullopt;
  }
  return resumed;
}

}  // namespace sd
