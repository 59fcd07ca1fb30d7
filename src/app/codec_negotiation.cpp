// The application's side of codec negotiation: one machine per connection, fed by the
// viewer's "caps" and "decode-fail" commands, the 3 s time-out and the send loop's encoder
// failures; every decision is announced once.

#include <chrono>

#include "app/app.h"
#include "base/log.h"
#include "protocol/message.h"

namespace sd {

namespace {

using namespace std::chrono_literals;

constexpr auto kNegotiateTimeout = 3s;
constexpr auto kCapsWriteLimit = 5s;

}  // namespace

std::shared_ptr<negotiate::Machine> App::newNegotiation() const {
  return negotiate::New(negotiate::localCodecList(localCaps()), forceCodec);
}

ClientSessionPtr App::newSession(WSConnPtr c, ContextPtr cctx) const {
  return std::make_shared<ClientSession>(
      std::move(c), std::move(cctx), newNegotiation(),
      std::make_shared<telemetry::Collector>(telemetry::collectorVersion()));
}

negotiate::LocalCaps App::localCaps() const {
  return {.h264Encoder = static_cast<bool>(newH264), .h264Allowed = h264Negotiate};
}

void App::finalizeNegotiation(uint8_t codec, std::string_view reason) {
  auto name = transport::CodecName(codec);
  logf("Codec negotiated: {} ({})", name, reason);
  auto s = currentSession();
  if (s && s->tele) s->tele->SetNegotiate(std::string(name), std::string(reason));
  showActiveCodec(name);
}

void App::showActiveCodec(std::string_view name) {
  if (ep.IsProduction()) return;
  events->codecChosen(name);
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
    auto s = currentSession();
    if (!s || s->nego != mine) return;
    if (auto r = mine->OnTimeout()) finalizeNegotiation(r->Codec, r->Reason);
  });
}

void App::onViewerCaps(const std::vector<std::string>& codecs, const std::string& probe) {
  auto s = currentSession();
  if (!s || !s->nego) return;
  auto r = s->nego->OnViewerCaps(codecs, probe);
  if (!r) return;
  finalizeNegotiation(r->Codec, r->Reason);
  if (s->conn) s->post([this, cctx = s->ctx, c = s->conn] { sendCaps(cctx, c); });
}

void App::onDecodeFail() {
  auto s = currentSession();
  if (!s || !s->nego) return;
  if (auto r = s->nego->OnDecodeFail()) finalizeNegotiation(r->Codec, r->Reason);
}

}  // namespace sd
