#pragma once
// A task runner: one named thread of its own that runs posted tasks one at a time, each at
// or after its due time (tasks due at the same time run in the order they were posted).
// Periodic work re-posts itself; deferred work is posted with a due time. The queue is
// bounded, so nothing a peer sends can make it grow without limit.
//
// Thread contract: post* may be called from any thread, including the runner's own tasks.
// stop (and the destructor) must not be called from a task of the runner itself.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"

namespace sd {

class TaskRunner {
 public:
  static constexpr size_t kDefaultMaxQueued = 256;

  // Starts the thread; `name` (at most 15 bytes) names it for stack dumps and profilers.
  explicit TaskRunner(std::string name, size_t maxQueued = kDefaultMaxQueued);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `fn`; false (and `fn` is dropped) once stopped or while the queue is full.
  bool post(std::move_only_function<void()> fn) { return postAt(Clock::now(), std::move(fn)); }
  bool postAfter(Clock::duration delay, std::move_only_function<void()> fn) {
    return postAt(Clock::now() + delay, std::move(fn));
  }
  bool postAt(Clock::time_point due, std::move_only_function<void()> fn);

  // Drops the queued tasks, lets a running task finish and joins the thread. Later posts
  // are refused. Only the first call does anything.
  void stop();

  // Whether the calling thread is the runner's thread.
  bool onRunner() const { return std::this_thread::get_id() == id_; }
  // Nothing queued and nothing running.
  bool idle();

 private:
  void run(const std::string& name);

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Keyed by due time and then by posting order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::move_only_function<void()>> tasks_;
  uint64_t nextSeq_ = 0;
  bool stopped_ = false;
  bool running_ = false;
  std::mutex stopMu_;  // serialises stop's join
  std::thread thread_;
  std::thread::id id_;  // the thread's id, kept when the thread has been joined
};

}  // namespace sd
