#include "base/task_runner.h"

#include <pthread.h>

namespace sd {

TaskRunner::TaskRunner(std::string name, size_t maxQueued) : maxQueued_(maxQueued) {
  thread_ = std::thread([this, name = std::move(name)] { run(name); });
  id_ = thread_.get_id();
}

TaskRunner::~TaskRunner() {
  stop();
}

bool TaskRunner::postAt(Clock::time_point due, std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || tasks_.size() >= maxQueued_) return false;
    bool first = tasks_.empty() || due < tasks_.begin()->first.first;
    tasks_.emplace(std::make_pair(due, nextSeq_++), std::move(fn));
    if (!first) return true;
  }
  cv_.notify_one();
  return true;
}

void TaskRunner::stop() {
  std::lock_guard stopLk(stopMu_);
  decltype(tasks_) dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_one();
  // The dropped tasks are destroyed here, outside the lock: what they hold may post again.
  dropped.clear();
  if (thread_.joinable()) thread_.join();
}

bool TaskRunner::idle() {
  std::lock_guard lk(mu_);
  return tasks_.empty() && !running_;
}

void TaskRunner::run(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopped_) return;
    if (tasks_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = tasks_.begin();
    // A copy: stop may drop the entry while this thread waits, and the wait reads the time
    // again when it wakes.
    const Clock::time_point due = it->first.first;
    if (Clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    auto fn = std::move(it->second);
    tasks_.erase(it);
    running_ = true;
    lk.unlock();
    fn();
    fn = nullptr;  // what the task held goes before the next one runs
    lk.lock();
    running_ = false;
  }
}

}  // namespace sd
