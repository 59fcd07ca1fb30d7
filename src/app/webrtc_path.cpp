// The WebRTC video path of a connection: its start after the join, the operator's answer
// and its end with the connection. The peer connection itself is rtc::Session; the send
// loop writes the H.264 units to it (app/send_run.cpp).

#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "base/log.h"
#include "buildinfo.h"
#include "protocol/message.h"

namespace sd {
namespace {

// The host part of "host", "host:port", "[v6]:port".
std::string_view hostOnly(std::string_view hp) {
  if (hp.starts_with('[')) {
    size_t end = hp.find(']');
    return end == std::string_view::npos ? hp : hp.substr(1, end - 1);
  }
  size_t colon = hp.find(':');
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) {
    return hp.substr(0, colon);
  }
  return hp;
}

}  // namespace

rtc::Config webrtcConfigFor(const Endpoints& ep) {
  rtc::Config c;
  c.stunServer = build::kStunServer;
  const std::string_view host = hostOnly(ep.Host);
  if (host == "127.0.0.1" || host == "localhost") {
    c.localAddresses = {"127.0.0.1"};
    c.stunServer.clear();
  } else if (host == "::1") {
    c.localAddresses = {"::1"};
    c.stunServer.clear();
  }
  return c;
}

void App::startWebRTC(const ClientSessionPtr& s) {
  if (!webrtcOn || !s || !s->conn || closing.load()) return;
  // The start is marked under the session's lock before its task exists: a second "Sys"
  // finds it marked and makes no second offer.
  ContextPtr startCtx = Context::withCancel(s->ctx);
  if (!s->beginWebRTC(startCtx)) return;
  rtcTasks_.go("sd-rtc-start", [this, s, startCtx]() mutable {
    runWebRTCStart(std::move(s), std::move(startCtx));
  });
}

void App::runWebRTCStart(ClientSessionPtr s, ContextPtr startCtx) {
  auto made = rtc::Session::New(webrtcCfg);
  if (!made) {
    logf("WebRTC: セッション生成失敗: {}", made.error());
    return;
  }
  std::shared_ptr<rtc::Session> pc = std::move(*made);
  // The callback runs on the peer connection's own thread: it logs and raises the flag, and
  // holds neither the App's lock nor the session.
  pc->OnStateChange([wish = s->keyframeWish()](const std::string& state) {
    logf("WebRTC state: {}", state);
    if (state == "connected") wish->store(true);
  });
  auto offer = pc->CreateOffer(startCtx);
  if (!offer) {
    // A start that the connection's end cut short has nothing to report.
    if (!startCtx->done()) logf("WebRTC: offer 生成失敗: {}", offer.error());
    pc->Close();
    return;
  }
  bool current;
  {
    std::lock_guard lk(mu);
    current = session == s;
  }
  // Kept only by a connection that is still the current one and still live; the teardown
  // of one that ended meanwhile has already run and would never close it.
  if (!current || !s->storeWebRTC(pc)) {
    pc->Close();
    return;
  }
  nlohmann::ordered_json msg = {{"type", "webrtc-offer"}, {"sdp", *offer}};
  if (auto st = writeJSONMessage(s->ctx, *s->conn, msg); !st) {
    logf("WebRTC: offer 送信失敗: {}", st.error());
    return;
  }
  logLine("WebRTC: offer 送信（operator の answer 待ち）");
}

void App::closeWebRTC(ClientSession& s) {
  if (auto pc = s.takeWebRTC()) pc->Close();
}

void App::applyWebRTCAnswer(const std::string& sdp) {
  auto s = currentSession();
  std::shared_ptr<rtc::Session> pc = s ? s->webrtc() : nullptr;
  if (!pc || sdp.empty()) return;
  if (auto st = pc->SetAnswer(sdp); !st) {
    logf("WebRTC: answer 適用失敗: {}", st.error());
    return;
  }
  logLine("WebRTC: answer 適用（接続交渉中）");
}

}  // namespace sd
