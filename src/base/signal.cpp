/*
 * Blocks and wakes threads through a flag, a mutex and a condition variable, and runs threads that
 * their owner joins. Signal's flag stays set, so closing wakes all waiters; WakeQueue's flag is
 * cleared by whoever takes it, so a put wakes one. TaskGroup keeps its threads in a list that go
 * trims and wait empties.
 */
#include "base/signal.h"

#include <pthread.h>

namespace sd {

void Signal::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Signal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool Signal::waitFor(Clock::duration timeout) const {
  return waitUntil(Clock::now() + timeout);
}

bool Signal::waitUntil(Clock::time_point when) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, when, [&] { return closed_; });
}

void WakeQueue::put() {
  {
    std::lock_guard lk(mu_);
    if (queued_) return;
    queued_ = true;
  }
  cv_.notify_one();
}

bool WakeQueue::take() {
  std::lock_guard lk(mu_);
  bool was = queued_;
  queued_ = false;
  return was;
}

bool WakeQueue::waitFor(Clock::duration timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return queued_; })) return false;
  queued_ = false;
  return true;
}

void WakeQueue::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queued_; });
  queued_ = false;
}

void TaskGroup::go(const std::string& name, std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      // The thread sets ended as its last step, so joining these below hardly blocks.
      if (it->ended->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), ended, name = name.substr(0, 15)] {
                            pthread_setname_np(pthread_self(), name.c_str());
                            fn();
                            ended->store(true);
                          }),
                          ended});
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      // Joining from a swapped-out list leaves the mutex free, so a running task can still call
      // go; the next pass joins what it added.
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace sd
