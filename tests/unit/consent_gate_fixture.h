#pragma once
// The consent gate's own test pieces: a clock the test moves by hand and gate options.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "consent/consent_state.h"

namespace sd::consenttest {

// A clock that only moves when the test says so.
class ManualClock {
 public:
  Clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(Clock::duration d) {
    offset_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  std::function<Clock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<int64_t> offset_{0};
};

// Gate options spelled out in full.
inline ConsentOptions gateOptions(std::function<Clock::time_point()> now,
                                  Clock::duration hold = std::chrono::seconds(1),
                                  bool requireAttach = true) {
  ConsentOptions o;
  o.requireAttach = requireAttach;
  o.approveHold = hold;
  o.now = std::move(now);
  return o;
}

}  // namespace sd::consenttest
