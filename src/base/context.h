#pragma once
// Cancellation contexts: a tree of cancellable scopes with optional deadlines.
// Cancelling a context cancels all of its children. Blocking calls take a Context and
// stop when it is done; `onDone` lets I/O code wake up a blocked operation.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace sd {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Shared errors reported by `Context::err`.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context that is done only when cancelled.
  static ContextPtr background();
  // A child that is done when cancelled or when its parent is done.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that is also done once `deadline` (or `timeout` from now) passes.
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool done() const;
  // None while running; errCanceled or errDeadlineExceeded once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until done.
  void wait() const;
  // Blocks until done or `timeout` has passed; true when done.
  bool waitFor(Clock::duration timeout) const;
  bool waitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context becomes done (at once, on this thread, if it already is).
  // The callback runs on the thread that finishes the context and must not block.
  // Returns an id for `removeOnDone`.
  uint64_t onDone(std::function<void()> fn);
  // The callback will not run; if it is running on another thread, waits until it has ended.
  void removeOnDone(uint64_t id);

 private:
  Context() = default;
  void finish(const Error& why);
  void addChild(const ContextPtr& child);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextCallback_ = 1;
  uint64_t running_ = 0;      // the callback that runs now, or 0
  std::thread::id finisher_;  // the thread that runs the callbacks
  ContextPtr parent_;         // keeps the parent alive while a child exists
  uint64_t timerId_ = 0;

  friend class DeadlineTimer;
};

}  // namespace sd
