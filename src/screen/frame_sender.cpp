// What frame sending shares: its errors, the operation-to-send sample rule and the screen
// metadata message, which carries the picture's geometry and the clock value whose echo
// moves the quality level.

#include "screen/frame_sender.h"

#include <chrono>

namespace sd {

const Error& errShareConsentRevoked() {
  static const Error e("share consent revoked");
  return e;
}

const Error& errQvideoDropStickyWSS() {
  static const Error e("qvideo フレーム drop（sticky・wss へは戻さない）");
  return e;
}

OpSample operationSample(int64_t inputNs, int64_t captureNs, int64_t nowNs,
                         Clock::duration window) {
  OpSample s;
  if (inputNs == 0 || captureNs < inputNs) return s;
  s.d = std::chrono::nanoseconds(nowNs - inputNs);
  s.valid = true;
  s.accepted = s.d > Clock::duration::zero() && s.d <= window;
  return s;
}

nlohmann::ordered_json screenMetadataMessage(const transport::FrameMeta& m, int64_t pingMs,
                                             int quality) {
  nlohmann::ordered_json j;
  j["monitor"] = {m.ScreenW, m.ScreenH, m.SendW, m.SendH, m.OffsetX, m.OffsetY};
  j["ping"] = static_cast<double>(pingMs) / 1000.0;
  j["quality"] = quality;
  j["type"] = "Response";
  return j;
}

}  // namespace sd
