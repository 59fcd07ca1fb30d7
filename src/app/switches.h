#pragma once
// Environment switches. Each reader returns the switch's value and appends the console
// lines it prints when it takes effect; NewApp prints them in start-up order.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace sd {

using Lines = std::vector<std::string>;

bool readCaptureCursor(const Lookup& env, Lines& out);  // SORVEL_CAPTURE_CURSOR
bool readQvideoVerify(const Lookup& env, Lines& out);   // SORVEL_QVIDEO_VERIFY
bool readQvideoSend(const Lookup& env, Lines& out);     // SORVEL_QVIDEO_SEND
bool readWebRTC(const Lookup& env, Lines& out);         // SORVEL_WEBRTC
// SORVEL_FORCE_CODEC: "h264", "jpeg", "tilebatch" or empty.
std::string readForceCodec(const Lookup& env, Lines& out);
// SORVEL_ENABLE_H264_NEGOTIATE: whether H.264 may be offered (on unless switched off).
bool h264NegotiateEnabled(const Lookup& env);
// SORVEL_VERBOSE_METRICS: 0, 2 or 3.
int readVerboseMetrics(const Lookup& env, Lines& out);
// SORVEL_STALE_FRAME_MS: the age limit, or none when the guard is off.
std::optional<std::chrono::milliseconds> readStaleFrameThreshold(const Lookup& env, Lines& out);
bool readInputSnapshot(const Lookup& env);                // SORVEL_SCK_INPUT_SNAPSHOT
bool readPreventSleep(const Lookup& env, Lines& out);     // SORVEL_PREVENT_SLEEP
bool readSecureDesktop(const Lookup& env, Lines& out);    // SORVEL_SECURE_DESKTOP
bool readRebootResume(const Lookup& env, Lines& out);     // SORVEL_REBOOT_RESUME
bool readDiagNumberProto(const Lookup& env, Lines& out);  // SORVEL_DIAG_NUMBER_PROTO

// Recording switches: on only when URL, organisation and operator key are all set.
struct RecordingSwitches {
  std::string notaryURL;
  std::string org;
  std::string operatorPK;
  std::string dir;  // read only when on
  bool on = false;
};
RecordingSwitches readRecordingSwitches(const Lookup& env, Lines& out);

}  // namespace sd
