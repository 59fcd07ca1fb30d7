#include "base/context.h"

#include <pthread.h>

#include <thread>

namespace sd {

const Error& errCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// One thread for the whole process fires the deadlines of all contexts.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    entries_.emplace(Key{when, id}, std::move(ctx));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
    return id;
  }

  void remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  struct Key {
    Clock::time_point when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void run() {
    pthread_setname_np(pthread_self(), "sd-deadline");  // for stack dumps and profilers
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      // A copy: the entry may be removed while this thread waits, and the wait reads its
      // deadline again when it wakes.
      const Clock::time_point when = it->first.when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto ctx = it->second.lock();
      entries_.erase(it);
      lk.unlock();
      if (ctx) ctx->finish(errDeadlineExceeded());
      // This may be the last reference: the context's destructor takes the lock.
      ctx.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> entries_;
  uint64_t next_ = 1;
  std::thread thread_;
};

ContextPtr Context::background() {
  return ContextPtr(new Context());
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (parent) {
    c->parent_ = parent;
    parent->addChild(c);
  }
  return c;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  ContextPtr c = withCancel(parent);
  c->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    c->finish(errDeadlineExceeded());
  } else {
    c->timerId_ = DeadlineTimer::instance().add(deadline, c);
  }
  return c;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (timerId_ != 0 && deadline_) DeadlineTimer::instance().remove(*deadline_, timerId_);
}

void Context::addChild(const ContextPtr& child) {
  std::optional<Error> already;
  {
    std::lock_guard lk(mu_);
    if (err_) {
      already = err_;
    } else {
      // Drop expired entries so long-lived parents do not grow without bound.
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(child);
    }
  }
  if (already) child->finish(*already);
}

void Context::cancel() {
  finish(errCanceled());
}

void Context::finish(const Error& why) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why;
    children.swap(children_);
    finisher_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // The callbacks run one by one, each marked while it runs, so that removeOnDone on
  // another thread can wait for the one it removes. None is added from now on (onDone runs
  // a late one at once).
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (callbacks_.empty()) break;
      auto it = callbacks_.begin();
      running_ = it->first;
      fn = std::move(it->second);
      callbacks_.erase(it);
    }
    fn();
    {
      std::lock_guard lk(mu_);
      running_ = 0;
    }
    cv_.notify_all();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) c->finish(why);
  }
}

bool Context::done() const {
  std::lock_guard lk(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_.has_value(); });
}

bool Context::waitFor(Clock::duration timeout) const {
  return waitUntil(Clock::now() + timeout);
}

bool Context::waitUntil(Clock::time_point when) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, when, [&] { return err_.has_value(); });
}

uint64_t Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = nextCallback_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) {
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // A callback already running on another thread has ended when this returns, so the caller
  // may free what it uses. (On the finishing thread itself it is the caller.)
  if (id == 0 || finisher_ == std::this_thread::get_id()) return;
  cv_.wait(lk, [&] { return running_ != id; });
}

}  // namespace sd
