#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"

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

TEST(GoFormat, Durations) {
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

TEST(GoFormat, Quote) {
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

TEST(GoFormat, Rfc3339) {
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

}  // namespace
}  // namespace sd
