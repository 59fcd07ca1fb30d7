#pragma once
// What the frame sender needs beside the frame itself, its shared errors, the screen
// metadata message and the operation-to-send sample rule. The operations themselves
// (sendFrame, writeCtx, postMetadata, finishMetadata, sendMetadata, startMetadataTask)
// belong to App (app/frame_sending.cpp).

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "protocol/frame.h"
#include "protocol/ws_conn.h"

namespace sd {

// "share consent revoked": the consent gate refused the frame.
const Error& errShareConsentRevoked();
// The frame went to the relay's video lane and that write failed; it is not sent again on
// the WebSocket.
const Error& errQvideoDropStickyWSS();

// Everything about one frame's send that is not the frame.
struct SendCtx {
  Clock::time_point capturedAt{};
  uint64_t captureSeq = 0;
  bool shouldSubmit = false;  // the picture passed the skip gate
  int64_t skipRun = 0;
  ContextPtr shareCtx;  // the share session's context; may be null
};

// Screen metadata handed to the connection whose write has not been waited for yet.
struct MetadataWrite {
  PendingWritePtr write;
  Clock::time_point built;     // when the message was made (steady clock)
  Clock::time_point handedAt;  // when it was handed to the connection (steady clock)
};

// A frame write that takes longer than this is logged as a stall.
inline constexpr Clock::duration kFrameWriteStall = std::chrono::seconds(3);
// Window of operation-to-send samples counted in the statistics.
inline constexpr Clock::duration kOperationSampleWindow = std::chrono::seconds(3);

struct OpSample {
  Clock::duration d{};
  bool valid = false;
  bool accepted = false;
};

// From an input at Unix ns `inputNs` to a frame captured at `captureNs` and sent at `nowNs`
// (Unix ns): invalid without an input or for a frame captured before it; accepted when the
// duration is positive and within `window`.
OpSample operationSample(int64_t inputNs, int64_t captureNs, int64_t nowNs, Clock::duration window);

// {"monitor":[ScreenW,ScreenH,SendW,SendH,OffsetX,OffsetY],"ping":SECONDS,"quality":Q,
//  "type":"Response"}; `pingMs` is the wall clock in ms since the Unix epoch.
nlohmann::ordered_json screenMetadataMessage(const transport::FrameMeta& m, int64_t pingMs,
                                             int quality);

}  // namespace sd
