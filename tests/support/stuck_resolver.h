#pragma once
// A system proxy resolver that does not answer until the test releases it, as a PAC script
// or WPAD search that hangs would. It gives up on its own after `giveUpAfter` with the error
// "the resolver gave up", so that a caller that waits for it regardless fails its test
// instead of hanging; once released it answers every call with `answer` at once.
//
// Include it only where the platform layer is linked (platform/proxy.h).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy.h"

namespace sd::testing {

class StuckResolver {
 public:
  explicit StuckResolver(std::string answer = "http://late.example:3128",
                         std::chrono::milliseconds giveUpAfter = std::chrono::seconds(10))
      : s_(std::make_shared<State>()) {
    s_->answer = std::move(answer);
    s_->giveUpAfter = giveUpAfter;
  }
  ~StuckResolver() { release(); }
  StuckResolver(const StuckResolver&) = delete;
  StuckResolver& operator=(const StuckResolver&) = delete;

  // The resolver; what it shares with this object lives as long as the last copy.
  SystemResolver fn() const {
    return [s = s_](const std::string& url) -> Result<std::vector<std::string>> {
      std::unique_lock lk(s->mu);
      s->asked.push_back(url);
      s->cv.notify_all();
      bool released = s->cv.wait_for(lk, s->giveUpAfter, [&] { return s->released; });
      ++s->returned;
      s->cv.notify_all();
      if (!released) return fail("the resolver gave up");
      return std::vector<std::string>{s->answer};
    };
  }
  void release() {
    {
      std::lock_guard lk(s_->mu);
      s_->released = true;
    }
    s_->cv.notify_all();
  }
  // Waits (at most 20 s) until `n` calls have begun / returned.
  bool waitAsked(size_t n) {
    return waitFor([&] { return s_->asked.size() >= n; });
  }
  bool waitReturned(int n) {
    return waitFor([&] { return s_->returned >= n; });
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(s_->mu);
    return s_->asked;
  }
  int returned() {
    std::lock_guard lk(s_->mu);
    return s_->returned;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string answer;
    std::chrono::milliseconds giveUpAfter{};
    bool released = false;
    std::vector<std::string> asked;
    int returned = 0;
  };
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, std::chrono::seconds(20), pred);
  }
  std::shared_ptr<State> s_;
};

}  // namespace sd::testing
