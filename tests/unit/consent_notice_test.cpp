// Consent notices to the operator: encoding, state choice, newest-only publishing with a
// slow connection, binding, stopping and write errors.

#include <gtest/gtest.h>

#include "consent_fixture.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using namespace consenttest;

TEST(ConsentNotice, Encoding) {
  EXPECT_EQ(encodeConsentNotice("c-1", 3, "sharing"),
            R"({"type":"Response","consent":{"v":1,"client_id":"c-1","seq":3,"state":"sharing"}})");
  // A client id that is not valid UTF-8 still gives a valid notice.
  auto j = nlohmann::json::parse(encodeConsentNotice("a\xff", 18446744073709551615u, "stopping"));
  EXPECT_EQ(j["consent"]["client_id"], "a\xEF\xBF\xBD");
  EXPECT_EQ(j["consent"]["seq"].get<uint64_t>(), 18446744073709551615u);
  // Quotes and controls in the id cannot break out of its string.
  j = nlohmann::json::parse(encodeConsentNotice("\",\"state\":\"controlling\n", 1, "sharing"));
  EXPECT_EQ(j["consent"]["state"], "sharing");
  EXPECT_EQ(j["consent"].size(), 4u);
}

TEST(ConsentNotice, StateChoice) {
  struct Case {
    bool stop, share, control;
    const char* want;
  } cases[] = {
      {true, true, true, "stopping"},
      {true, false, false, "stopping"},
      {false, false, false, "waiting-approval"},
      {false, true, false, "sharing"},
      {false, true, true, "controlling"},
  };
  for (const auto& c : cases) EXPECT_STREQ(consentNoticeState(c.stop, c.share, c.control), c.want);
}

class ConsentNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::get().start();
    app = makeTestApp();
    app->consent = std::make_unique<consentState>(gateOptions(nullptr, 0s));
    app->consent->setAttached(true);
    app->setUI(std::make_shared<RecordingUI>());
    writer = std::make_shared<RecordingWriter>();
    notifier = app->makeConsentNotifier(nullptr, writer);
    auto s = std::make_shared<ClientSession>(nullptr, nullptr, nullptr, nullptr);
    s->setNotifier(notifier);
    std::lock_guard lk(app->mu);
    app->session = s;
  }
  void TearDown() override {
    writer->release();
    notifier.reset();
    app.reset();
    LogLines::get().stop();
  }

  // Takes the connection's notifier away, outside the App lock: the notifier's destructor
  // takes the notifier lock, which comes before the App lock.
  void dropAppNotifier() {
    if (auto s = app->currentSession()) s->setNotifier(nullptr);
  }

  std::unique_ptr<App> app;
  std::shared_ptr<RecordingWriter> writer;
  std::shared_ptr<consentNotifier> notifier;
};

TEST_F(ConsentNotifierTest, NothingIsPublishedBeforeBind) {
  app->approveShare();  // a change, and a heartbeat, before the server named the client
  app->sendConsentNotice();
  app->bindConsentNotifier("c-42");
  ASSERT_TRUE(writer->waitCount(1));
  auto m = writer->messages();
  EXPECT_EQ(
      writer->raw()[0],
      R"({"type":"Response","consent":{"v":1,"client_id":"c-42","seq":1,"state":"sharing"}})");
  // Every heartbeat repeats the state with the next number.
  app->sendConsentNotice();
  ASSERT_TRUE(writer->waitCount(2));
  EXPECT_EQ(writer->messages()[1]["consent"]["seq"], 2);
  EXPECT_EQ(writer->messages()[1]["consent"]["state"], "sharing");
  EXPECT_FALSE(writer->wrongKind());
}

TEST_F(ConsentNotifierTest, EveryChangeOfTheStateIsReported) {
  app->bindConsentNotifier("c-1");
  ASSERT_TRUE(writer->waitState("waiting-approval"));
  app->approveShare();
  ASSERT_TRUE(writer->waitState("sharing"));
  app->approveControl();
  ASSERT_TRUE(writer->waitState("controlling"));
  int before = writer->messages().back()["consent"]["seq"];
  // Revoking control with nothing in flight makes exactly one notice, after the stop.
  EXPECT_TRUE(app->revokeControl());
  ASSERT_TRUE(writer->waitState("sharing"));
  EXPECT_EQ(writer->messages().back()["consent"]["seq"], before + 1);
}

TEST_F(ConsentNotifierTest, ASlowWriteLeavesOnlyTheNewestNotice) {
  app->bindConsentNotifier("c-1");
  ASSERT_TRUE(writer->waitCount(1));
  writer->hold();
  app->sendConsentNotice();  // seq 2: the writer takes it and blocks
  ASSERT_TRUE(writer->waitHeld());
  // Ten changes while the write is blocked.
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      app->consent->approveShare();
    } else {
      app->consent->denyShare();
    }
    if (i == 9) app->consent->approveShare();  // end in "controlling"
    if (i == 9) app->consent->approveControl();
    notifier->publish();
  }
  writer->release();
  ASSERT_TRUE(writer->waitCount(3));
  // One marker notice after it proves nothing else was queued in between.
  app->consent->denyShare();
  notifier->publish();
  ASSERT_TRUE(writer->waitCount(4));
  auto m = writer->messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1]["consent"]["seq"], 2);
  EXPECT_EQ(m[2]["consent"]["state"], "controlling");
  EXPECT_GE(m[2]["consent"]["seq"].get<uint64_t>(), 10u);
  EXPECT_EQ(m[2]["consent"]["seq"], 12);
  EXPECT_EQ(m[3]["consent"]["state"], "waiting-approval");
  EXPECT_EQ(m[3]["consent"]["seq"], 13);
}

TEST_F(ConsentNotifierTest, AWriteErrorIsLoggedOnceAndEndsWriting) {
  writer->failWith("websocket: close sent");
  app->bindConsentNotifier("c-1");
  const std::string line =
      "consent: 同意状態の通知を送れませんでした（表示にのみ影響）: websocket: close sent";
  ASSERT_TRUE(LogLines::get().waitFor(line));
  for (int i = 0; i < 5; ++i) app->sendConsentNotice();
  notifier.reset();
  dropAppNotifier();  // joins the (already ended) writer task
  EXPECT_EQ(writer->calls(), 1);
  EXPECT_EQ(LogLines::get().count(line), 1);
  // Consent itself is untouched.
  app->approveShare();
  EXPECT_TRUE(app->consent->shareAllowed());
}

TEST_F(ConsentNotifierTest, StopDropsTheUnwrittenNoticeAndEndsPublishing) {
  app->bindConsentNotifier("c-1");
  ASSERT_TRUE(writer->waitCount(1));
  writer->hold();
  app->sendConsentNotice();
  ASSERT_TRUE(writer->waitHeld());
  app->approveShare();  // pending, not yet written
  notifier->stop();
  notifier->stop();  // harmless
  app->sendConsentNotice();
  writer->release();  // the held write completes; nothing follows it
  ASSERT_TRUE(writer->waitCount(2));
  notifier.reset();
  dropAppNotifier();
  EXPECT_EQ(writer->calls(), 2);
}

TEST_F(ConsentNotifierTest, TheEndOfTheConnectionEndsTheWriter) {
  auto ctx = Context::background();
  auto w = std::make_shared<RecordingWriter>();
  auto n = app->makeConsentNotifier(ctx, w);
  n->bind("c-9");
  ASSERT_TRUE(w->waitCount(1));
  w->hold();
  n->publish();
  ASSERT_TRUE(w->waitHeld());
  ctx->cancel();  // the held write sees the cancelled context and returns
  n.reset();      // joins: the task ended with the connection
  EXPECT_EQ(w->calls(), 2);
}

}  // namespace
}  // namespace sd
