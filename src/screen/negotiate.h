#pragma once
// Codec negotiation of one control connection. The viewer announces what it decodes; the
// client picks tile batches, then H.264 (only with a passing decoder probe), else JPEG.
// A decision is made once (forced, announced or timed out) and can afterwards only fall
// back to JPEG. Every operation is atomic under the machine's own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sd::negotiate {

inline constexpr std::string_view kReasonForced = "forced";
inline constexpr std::string_view kReasonViewerCaps = "viewer-caps";
inline constexpr std::string_view kReasonNoCommonCodec = "no-common-codec";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonDecodeFail = "decode-fail";
inline constexpr std::string_view kReasonInitFail = "init-fail";

struct Result {
  uint8_t Codec = 0;
  std::string Reason;
  bool operator==(const Result&) const = default;
};

// The new result when the call changed it; nothing when it changed nothing (Confirmed
// tells the current one).
using Outcome = std::optional<Result>;

// Probe words that let H.264 be chosen: "pass" and "forced".
bool passingProbe(std::string_view probe);

class Machine {
 public:
  Machine(std::vector<std::string> localCodecs, std::string force);

  Outcome OnViewerCaps(const std::vector<std::string>& viewerCodecs, std::string_view probe);
  Outcome OnTimeout();
  Outcome OnDecodeFail();
  Outcome OnEncoderInitFail();
  // The decision, if one exists; changes nothing.
  std::optional<Result> Confirmed();

 private:
  bool local(std::string_view codec) const;
  // Under mu_: confirms the forced codec, if any; true when one applied.
  bool forcedResult();
  Outcome confirm(uint8_t codec, std::string_view reason);

  std::mutex mu_;
  const std::vector<std::string> localCodecs_;
  const std::string force_;
  bool confirmed_ = false;
  Result result_;
};

std::unique_ptr<Machine> New(std::vector<std::string> localCodecs, std::string force);

// What the application can encode beyond JPEG and tile batches, as its owner knows it:
// H.264 is offered only when there is an encoder for it and the start-up switch allows
// offering it.
struct LocalCaps {
  bool h264Encoder = false;  // an H.264 encoder can be made
  bool h264Allowed = false;  // the switch lets H.264 be negotiated
};

// "h264" when the client can and may offer it, else nothing.
std::vector<std::string> nativeH264Codecs(const LocalCaps& caps);
// The codecs this client offers beside JPEG: "tilebatch", then "h264" when offered.
std::vector<std::string> ExtraCodecs(const LocalCaps& caps);
// "jpeg" followed by ExtraCodecs: the machine's local codecs and the caps reply's list.
std::vector<std::string> localCodecList(const LocalCaps& caps);

}  // namespace sd::negotiate
