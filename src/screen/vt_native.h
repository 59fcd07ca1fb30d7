#pragma once
// The video encoder's native layer over libavcodec: one encoder session (VA-API where a
// device opens and encodes, else libx264) and the ring of the last eight units it finished.
// Units enter the ring length-prefixed (four-byte lengths; a VA-API session's Annex B output
// is converted on the way in), so the encoder object above has one path for both.
//
// Thread contract: one caller at a time per state (the encoder object holds its lock around
// every call); the ring's own lock guards the ring, the parameter sets, the stored error and
// the output fields.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

namespace sd::encoder {

// Which encoder drives a session.
enum class H264Kind { vaapi, x264 };
const char* h264KindName(H264Kind k);

// How a session is opened. The defaults are what the stream uses.
struct H264Options {
  bool tryVaapi = true;     // try the VA-API device first
  std::string vaapiDevice;  // "" picks the default render node
  int threads = 1;          // libx264's threads, never automatic: 2 cost more of a core in
                            // the whole client for no steadier latency (pipeline benchmark)
  int keyInterval = 30;     // pictures between key frames at most (1 s at 30/s)
};

inline constexpr int kRingSize = 8;

struct vtRingEntry {
  std::vector<uint8_t> buf;  // reused from unit to unit; only grows
  size_t len = 0;
  bool isKeyframe = false;
  int lengthSize = 4;
  int64_t pts = 0;
};

struct vtState {
  vtState() = default;
  ~vtState();
  vtState(const vtState&) = delete;
  vtState& operator=(const vtState&) = delete;

  H264Kind kind = H264Kind::x264;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;    // the picture converted for the encoder (reused)
  AVFrame* hwFrame = nullptr;  // VA-API: the uploaded surface
  AVBufferRef* device = nullptr;
  AVPacket* pkt = nullptr;
  int width = 0, height = 0;
  int64_t frameIndex = 0;        // pictures submitted; the next one's time is frameIndex/30 s
  std::vector<uint8_t> scratch;  // VA-API: a unit converted to length-prefixed form

  std::mutex ringMu;
  std::array<vtRingEntry, kRingSize> ring;
  uint32_t ringHead = 0, ringCount = 0;
  uint64_t ringDropped = 0;
  std::vector<uint8_t> seqBuf;  // the parameter sets, Annex B
  int cbStatus = 0;             // the last output error, 0 if none

  // The unit handed out by the last drain.
  std::vector<uint8_t> outBuf;
  size_t outLen = 0;
  std::vector<uint8_t> dseqBuf;  // its parameter sets (key frames only)
  size_t dseqLen = 0;
  bool isKeyframe = false;
  int lengthSize = 4;
  int64_t outPts = 0;
};

using vtStatePtr = std::unique_ptr<vtState>;

// "libavcodec error -22 (Invalid argument)".
std::string avErrorText(int code);

// Opens a session of w x h (both even) at `bitRate` bits per second: VA-API first (when
// `opts` allow it and the process's probe did not rule it out), else libx264. On failure
// none, with `status` the libavcodec error and `why` saying what failed.
vtStatePtr vt_create(int w, int h, int bitRate, int* status, const H264Options& opts = {},
                     std::string* why = nullptr);
// Opens exactly one kind (the probe and the tests use it).
vtStatePtr vt_create_kind(H264Kind kind, int w, int h, int bitRate, int* status,
                          const H264Options& opts = {}, std::string* why = nullptr);
// Converts and submits one RGBA picture; what the encoder finishes goes into the ring.
// 0, or the libavcodec error (nothing queued). `pts` receives the picture's time.
int vt_submit(vtState* s, const uint8_t* rgba, int stride, bool force, int64_t* pts = nullptr);
// Takes the oldest unit into the output fields (outLen 0 when the ring is empty); returns
// the error stored since the last drain (reported once), else 0.
int vt_drain(vtState* s);
void vt_set_bitrate(vtState* s, int bitRate);
// Finishes and frees the session.
void vt_close(vtStatePtr& s);

// Converts an RGBA picture (libyuv's "ABGR" byte order) to I420 or NV12, BT.601 limited.
void vt_rgba_to_i420(const uint8_t* rgba, int stride, int w, int h, uint8_t* const planes[3],
                     const int strides[3]);
void vt_rgba_to_nv12(const uint8_t* rgba, int stride, int w, int h, uint8_t* const planes[2],
                     const int strides[2]);

// The process's one probe: which encoder opens and encodes here (none if neither does). It
// runs on the first call and logs its choice once.
struct H264Probe {
  bool available = false;
  H264Kind kind = H264Kind::x264;
  std::string vaapiWhy;  // why VA-API is not used ("" when it is)
};
const H264Probe& h264Probe();

}  // namespace sd::encoder
