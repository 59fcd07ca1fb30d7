#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_format.h"
#include "base/task_runner.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseAndIdentity) {
  static const Error shared("share consent revoked");
  Error wrapped = Error::wrap("send", shared);
  EXPECT_EQ(wrapped.message(), "send: share consent revoked");
  EXPECT_TRUE(wrapped.is(shared));
  EXPECT_FALSE(Error("share consent revoked").is(shared));  // same text, other value
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->sameAs(shared));
}

TEST(LogFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},    {1s, "1s"},       {1500ms, "1.5s"},         {15min, "15m0s"},
      {1h, "1h0m0s"}, {100ms, "100ms"}, {1500us, "1.5ms"},        {2us, "2µs"},
      {7ns, "7ns"},   {-3s, "-3s"},     {61s + 250ms, "1m1.25s"}, {90min, "1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.want;
}

TEST(LogFormat, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"H264", R"("H264")"},     {"a\"b\\c", R"("a\"b\\c")"}, {"line\nnext\t", R"("line\nnext\t")"},
      {"\x01", R"("\x01")"},     {"\xff", R"("\xff")"},       {"あ", "\"あ\""},
      {"\u200b", R"("\u200b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(LogFormat, QuoteCut) {
  const std::string a300(300, 'a');
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"client-1", 256, R"("client-1")"},
      {"a\n2026 fake\x1b[2J", 256, R"("a\n2026 fake\x1b[2J")"},
      {a300, 256, "\"" + std::string(256, 'a') + "\"... (cut at 256 of 300 bytes)"},
      {std::string(256, 'a'), 256, "\"" + std::string(256, 'a') + "\""},
      // Never inside a UTF-8 sequence: あ is three bytes.
      {"abあ", 4, R"("ab"... (cut at 2 of 5 bytes))"},
      {"abあ", 5, R"("abあ")"},
      {"あい", 3, R"("あ"... (cut at 3 of 6 bytes))"},
      // Bytes that are not UTF-8 are cut where the limit says and shown escaped.
      {"\x80\x80\x80\x80\x80", 2, R"("\x80\x80"... (cut at 2 of 5 bytes))"},
      {"abc", 0, R"(""... (cut at 0 of 3 bytes))"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuoteCut(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(goQuoteCut(a300), cases[2].want);  // the default limit
  EXPECT_EQ(cutText("abあ", 4), "ab... (cut at 2 of 5 bytes)");
  EXPECT_EQ(cutText("abc", 3), "abc");
  EXPECT_EQ(utf8Prefix("abあ", 4), "ab");
}

TEST(LogFormat, Rfc3339) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(0) + 3723s;
  EXPECT_EQ(rfc3339Local(t), "1970-01-01T01:02:03Z");
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "1970-01-01T10:02:03+09:00");
  unsetenv("TZ");
  tzset();
}

TEST(Context, CancelPropagatesToChildren) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  int fired = 0;
  grandchild->onDone([&] { ++fired; });
  EXPECT_FALSE(grandchild->done());
  root->cancel();
  EXPECT_TRUE(grandchild->done());
  ASSERT_TRUE(grandchild->err());
  EXPECT_TRUE(grandchild->err()->is(errCanceled()));
  EXPECT_EQ(fired, 1);
  // A child of a finished parent is finished at birth, and callbacks run at once.
  auto late = Context::withCancel(root);
  EXPECT_TRUE(late->done());
  late->onDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto root = Context::background();
  // Far enough off that a busy machine does not reach it before the first short wait ends.
  auto ctx = Context::withTimeout(root, 500ms);
  EXPECT_FALSE(ctx->waitFor(1ms));
  EXPECT_TRUE(ctx->waitFor(5s));
  ASSERT_TRUE(ctx->err());
  EXPECT_TRUE(ctx->err()->is(errDeadlineExceeded()));
  EXPECT_FALSE(root->done());
  // A child never outlives its parent's deadline.
  auto parent = Context::withTimeout(root, 20ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_LE(*child->deadline(), *parent->deadline());
  child->wait();
  EXPECT_TRUE(child->done());
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  ctx->wait();
  t.join();
  EXPECT_TRUE(ctx->done());
}

TEST(Context, RemovingARunningCallbackWaitsForItsEnd) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<bool> began{false}, ended{false};
  auto id = ctx->onDone([&] {
    began = true;
    std::this_thread::sleep_for(100ms);
    ended = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  while (!began.load()) std::this_thread::yield();
  ctx->removeOnDone(id);
  EXPECT_TRUE(ended.load()) << "removeOnDone returned while its callback still ran";
  canceller.join();
  // Removed before the context ends: never runs. Removed on the finishing thread: no wait.
  auto other = Context::withCancel(Context::background());
  std::atomic<int> runs{0};
  auto gone = other->onDone([&] { runs.fetch_add(1); });
  other->removeOnDone(gone);
  uint64_t self = 0;
  self = other->onDone([&] {
    other->removeOnDone(self);
    runs.fetch_add(10);
  });
  other->cancel();
  EXPECT_EQ(runs.load(), 10);
}

TEST(Context, ADeadlineContextWhoseLastOwnerLetsGoAsItFiresIsFreed) {
  // The owner drops the context from its done callback, so the deadline thread holds the
  // last reference when the deadline has fired; deadlines keep working afterwards.
  auto owner = std::make_shared<ContextPtr>(Context::withTimeout(Context::background(), 5ms));
  std::atomic<bool> fired{false};
  (*owner)->onDone([owner, &fired]() mutable {
    owner->reset();
    fired = true;
  });
  owner.reset();
  auto end = Clock::now() + 20s;
  while (!fired.load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fired.load());
  auto next = Context::withTimeout(Context::background(), 5ms);
  EXPECT_TRUE(next->waitFor(20s));
}

TEST(TaskRunner, RunsTasksInDueOrderOnItsOwnThread) {
  TaskRunner r("test-runner");
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> onRunner{true};
  auto add = [&](int v) {
    return [&, v] {
      if (!r.onRunner()) onRunner = false;
      std::lock_guard lk(mu);
      order.push_back(v);
    };
  };
  auto now = Clock::now();
  ASSERT_TRUE(r.postAt(now + 60ms, add(3)));
  ASSERT_TRUE(r.postAt(now + 30ms, add(2)));
  ASSERT_TRUE(r.post(add(1)));
  ASSERT_TRUE(r.postAt(now + 60ms, add(4)));  // same due time: after the one posted before
  // A task may post more work, including to run at once.
  ASSERT_TRUE(r.postAt(now + 90ms, [&] { r.post(add(5)); }));
  auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    {
      std::lock_guard lk(mu);
      if (order.size() == 5) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(onRunner.load());
  EXPECT_FALSE(r.onRunner());
}

TEST(TaskRunner, BoundedQueueAndStopDropsWhatIsQueued) {
  TaskRunner r("test-runner", 2);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(r.post([&] {
    started = true;
    std::lock_guard lk(gate);  // runs until the test lets it go
    ran.fetch_add(1);
  }));
  while (!started.load()) std::this_thread::yield();
  // What a task holds is released when it is dropped: a refused or dropped task frees it.
  auto held = std::make_shared<int>(1);
  EXPECT_TRUE(r.post([&, held] { ran.fetch_add(1); }));
  EXPECT_TRUE(r.postAfter(1h, [&, held] { ran.fetch_add(1); }));
  EXPECT_FALSE(r.post([&, held] { ran.fetch_add(1); }));  // full
  EXPECT_EQ(held.use_count(), 3);
  EXPECT_FALSE(r.idle());
  std::thread stopper([&] { r.stop(); });
  std::this_thread::sleep_for(20ms);
  hold.unlock();  // the running task finishes; the queued ones never run
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(r.post([] {}));
  r.stop();  // a second stop does nothing
}

}  // namespace
}  // namespace sd
