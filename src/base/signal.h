#pragma once
// Small synchronisation primitives for tasks that wait on each other:
//  - Signal: closed once, waited on by any number of tasks (a closed channel);
//  - WakeQueue: a signal queue with room for one entry (a buffered channel of size 1):
//    a put never blocks, and a put while one is already waiting adds nothing;
//  - TaskGroup: background tasks that their owner joins before it goes away.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace sd {

class Signal {
 public:
  // Closes the signal; later calls do nothing.
  void close();
  bool closed() const;
  // Blocks until closed.
  void wait() const;
  // True as soon as the signal is closed; false when `timeout` passes first.
  bool waitFor(Clock::duration timeout) const;
  bool waitUntil(Clock::time_point when) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

class WakeQueue {
 public:
  // Queues one signal unless one is already waiting; never blocks.
  void put();
  // Takes a waiting signal without blocking; true if there was one.
  bool take();
  // Waits until a signal can be taken (and takes it) or `timeout` passes; true if taken.
  bool waitFor(Clock::duration timeout);
  // Waits until a signal can be taken, and takes it.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own named `name` (at most 15 bytes are kept). Threads that
  // have already ended are joined here, so a long-lived group does not accumulate them.
  void go(const std::string& name, std::function<void()> fn);
  // Joins every task, including tasks started while waiting. Must not be called from one
  // of the group's own tasks.
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace sd
