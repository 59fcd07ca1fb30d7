// The application's side of codec negotiation: one machine per connection, fed by the
// viewer's "caps" and "decode-fail" commands, the 3 s time-out and the send loop's encoder
// failures; every decision is announced once.

#include <chrono>

#include "app/app.h"
#include "base/log.h"
#include "protocol/message.h"
#include "ui/page_calls.h"

namespace sd {

namespace {

using namespace std::chrono_literals;

constexpr auto kNegotiateTimeout = 3s;
constexpr auto kCapsWriteLimit = 5s;

}  // namespace

void App::resetScreenStateLocked() {
  haveLastMeta = false;
  lastMetaSent = Clock::time_point{};
  nego = negotiate::New(negotiate::localCodecList(localCaps()), forceCodec);
}

negotiate::LocalCaps App::localCaps() const {
  return {.h264Encoder = static_cast<bool>(newH264), .h264Allowed = h264Negotiate};
}

void App::finalizeNegotiation(uint8_t codec, std::string_view reason) {
  auto name = transport::CodecName(codec);
  logf("Codec negotiated: {} ({})", name, reason);
  std::shared_ptr<telemetry::Collector> t;
  {
    std::lock_guard lk(mu);
    t = tele;
  }
  if (t) t->SetNegotiate(std::string(name), std::string(reason));
  showActiveCodec(name);
}

void App::showActiveCodec(std::string_view name) {
  if (ep.IsProduction()) return;
  auto u = getUI();
  if (!u || !u->present()) return;
  u->eval(page::setActiveCodec(name));
}

void App::sendCaps(ContextPtr cctx, WSConnPtr c) {
  if (!c) return;
  nlohmann::ordered_json msg;
  msg["type"] = "Response";
  msg["caps"]["codecs"] = negotiate::localCodecList(localCaps());
  auto wctx = Context::withTimeout(cctx ? cctx : Context::background(), kCapsWriteLimit);
  if (auto st = writeJSONMessage(wctx, *c, msg); !st) {
    logf("Failed to send caps response: {}", st.error());
  }
  wctx->cancel();
}

void App::startNegotiateTimeout(TaskRunner& r, ContextPtr cctx,
                                std::shared_ptr<negotiate::Machine> mine) {
  // `mine` belongs to the connection that posts the time-out: a late time-out of a replaced
  // connection must not decide for its successor.
  r.postAfter(kNegotiateTimeout, [this, cctx = std::move(cctx), mine = std::move(mine)] {
    if (cctx->done()) return;
    std::shared_ptr<negotiate::Machine> n;
    {
      std::lock_guard lk(mu);
      n = nego;
    }
    if (!n || n != mine) return;
    if (auto r = n->OnTimeout()) finalizeNegotiation(r->Codec, r->Reason);
  });
}

void App::onViewerCaps(const std::vector<std::string>& codecs, const std::string& probe) {
  std::shared_ptr<negotiate::Machine> n;
  WSConnPtr c;
  ContextPtr cctx;
  {
    std::lock_guard lk(mu);
    n = nego;
    c = conn;
    cctx = ctx;
  }
  if (!n) return;
  auto r = n->OnViewerCaps(codecs, probe);
  if (!r) return;
  finalizeNegotiation(r->Codec, r->Reason);
  if (c) postConnTask([this, cctx, c] { sendCaps(cctx, c); });
}

void App::onDecodeFail() {
  std::shared_ptr<negotiate::Machine> n;
  {
    std::lock_guard lk(mu);
    n = nego;
  }
  if (!n) return;
  if (auto r = n->OnDecodeFail()) finalizeNegotiation(r->Codec, r->Reason);
}

}  // namespace sd
