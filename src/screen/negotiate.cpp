#include "screen/negotiate.h"

#include <algorithm>

#include "protocol/frame.h"

namespace sd::negotiate {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool passingProbe(std::string_view probe) {
  return probe == "pass" || probe == "forced";
}

Machine::Machine(std::vector<std::string> localCodecs, std::string force)
    : localCodecs_(std::move(localCodecs)), force_(std::move(force)) {}

bool Machine::local(std::string_view codec) const {
  return contains(localCodecs_, codec);
}

Outcome Machine::confirm(uint8_t codec, std::string_view reason) {
  confirmed_ = true;
  result_ = Result{codec, std::string(reason)};
  return result_;
}

bool Machine::forcedResult() {
  if (force_ == "h264") {
    confirm(transport::kCodecH264, kReasonForced);
  } else if (force_ == "jpeg") {
    confirm(transport::kCodecJPEG, kReasonForced);
  } else if (force_ == "tilebatch") {
    confirm(transport::kCodecTileBatch, kReasonForced);
  } else {
    return false;
  }
  return true;
}

Outcome Machine::OnViewerCaps(const std::vector<std::string>& viewerCodecs,
                              std::string_view probe) {
  std::lock_guard lk(mu_);
  if (confirmed_) return std::nullopt;
  if (forcedResult()) return result_;
  if (contains(viewerCodecs, "tilebatch") && local("tilebatch")) {
    return confirm(transport::kCodecTileBatch, kReasonViewerCaps);
  }
  if (passingProbe(probe) && contains(viewerCodecs, "h264") && local("h264")) {
    return confirm(transport::kCodecH264, kReasonViewerCaps);
  }
  return confirm(transport::kCodecJPEG, kReasonNoCommonCodec);
}

Outcome Machine::OnTimeout() {
  std::lock_guard lk(mu_);
  if (confirmed_) return std::nullopt;
  if (forcedResult()) return result_;
  return confirm(transport::kCodecJPEG, kReasonTimeout);
}

Outcome Machine::OnDecodeFail() {
  std::lock_guard lk(mu_);
  if (!confirmed_ || result_.Codec == transport::kCodecJPEG || force_ == "h264") {
    return std::nullopt;
  }
  return confirm(transport::kCodecJPEG, kReasonDecodeFail);
}

Outcome Machine::OnEncoderInitFail() {
  std::lock_guard lk(mu_);
  if (!confirmed_ || result_.Codec == transport::kCodecJPEG) return std::nullopt;
  return confirm(transport::kCodecJPEG, kReasonInitFail);
}

std::optional<Result> Machine::Confirmed() {
  std::lock_guard lk(mu_);
  if (!confirmed_) return std::nullopt;
  return result_;
}

std::unique_ptr<Machine> New(std::vector<std::string> localCodecs, std::string force) {
  return std::make_unique<Machine>(std::move(localCodecs), std::move(force));
}

std::vector<std::string> nativeH264Codecs(const LocalCaps& caps) {
  if (!caps.h264Encoder || !caps.h264Allowed) return {};
  return {"h264"};
}

std::vector<std::string> ExtraCodecs(const LocalCaps& caps) {
  std::vector<std::string> out{"tilebatch"};
  for (auto& c : nativeH264Codecs(caps)) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> localCodecList(const LocalCaps& caps) {
  std::vector<std::string> out{"jpeg"};
  for (auto& c : ExtraCodecs(caps)) out.push_back(std::move(c));
  return out;
}

}  // namespace sd::negotiate
