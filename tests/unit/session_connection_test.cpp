// Whole connection runs against the reference service: what a connection's end leaves
// behind (the server's refusal on screen, no key or button held), what a repeated join
// message does, and that a second connect replaces the running driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "protocol/message.h"
#include "refservice.h"
#include "session_fixture.h"

namespace sd {
namespace {

using namespace sessiontest;
using nlohmann::json;
using testing::RefService;

class Connection : public testing::RefServiceSuite<> {
 protected:
  void SetUp() override {
    svc->post("/reset", json::object());
    sessiontest::Lines::get().start();
    app = testApp({{"SORVEL_RELAY_HOST", svc->hostPort()}}, page);
    app->startCapture = [] {};
  }
  void TearDown() override {
    end();
    sessiontest::Lines::get().stop();
  }
  // Shuts the client down and waits for its driver.
  void end() {
    if (!app) return;
    app->shutdown(false);
    app.reset();
  }

  std::vector<json> events(const std::string& kind) {
    std::vector<json> out;
    for (auto& e : svc->events())
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  // The client's text messages of one type.
  int textsOfType(const std::string& type) {
    int n = 0;
    for (auto& e : events("text"))
      if (e["json"].is_object() && e["json"].value("type", "") == type) ++n;
    return n;
  }
  int routeReports(const std::string& event) {
    int n = 0;
    for (auto& e : events("text"))
      if (e["json"].is_object() && e["json"].value("event", "") == event) ++n;
    return n;
  }
  int linesEqual(const std::string& line) {
    auto all = sessiontest::Lines::get().all();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

  std::shared_ptr<PageLog> page = std::make_shared<PageLog>();
  std::unique_ptr<App> app;
};

TEST_F(Connection, TheServersRefusalStaysOnScreenAfterTheConnectionEnds) {
  svc->plan(json::array({json{{"send", {{"type", "Err"}, {"num", 404}}}}}));
  app->connect("123456", false);
  ASSERT_TRUE(eventually([&] { return page->saw(R"(showError("error.invalidCode"))"); }));
  // The client closes the refused connection itself; its run then ends.
  ASSERT_TRUE(
      eventually([&] { return sessiontest::Lines::get().hasPrefix("WebSocket read error: "); }));
  end();
  auto scripts = page->scripts();
  auto shown = std::find(scripts.begin(), scripts.end(), R"(showError("error.invalidCode"))");
  ASSERT_NE(shown, scripts.end());
  for (auto it = shown; it != scripts.end(); ++it) {
    EXPECT_NE(*it, "showDisconnected()") << "the refusal was overwritten";
  }
}

TEST_F(Connection, HeldInputsAreReleasedWhenTheConnectionDrops) {
  std::mutex mu;
  std::vector<std::string> released;
  {
    std::lock_guard lk(app->mu);
    app->releaseKey = [&](const std::string& name) {
      std::lock_guard l(mu);
      released.push_back("key " + name);
    };
    app->releaseMouse = [&](bool right) {
      std::lock_guard l(mu);
      released.push_back(right ? "right" : "left");
    };
  }
  app->connect("123456", false);
  ASSERT_TRUE(eventually([&] { return app->consent->isAttached(); }));
  // What the operator's key and mouse commands leave pressed.
  app->consent->noteKeyDown("ctrl");
  app->consent->noteMouseDown(false);
  svc->post("/send", json{{"conn", 1}, {"steps", json::array({json{{"drop", true}}})}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return released.size() == 2;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(std::set<std::string>(released.begin(), released.end()),
              (std::set<std::string>{"key ctrl", "left"}));
  }
  auto left = app->consent->takePressed();
  EXPECT_TRUE(left.buttons.empty());
  EXPECT_TRUE(left.names.empty());
}

TEST_F(Connection, ARepeatedJoinMessageRunsTheJoinTasksOnce) {
  json plan = json::array();
  for (int i = 0; i < 30; ++i) {
    plan.push_back(json{{"send", {{"type", "Sys"}, {"id", "client-1"}}}});
  }
  svc->plan(plan);
  app->connect("123456", false);
  ASSERT_TRUE(eventually([&] { return linesEqual(R"(ID: "client-1")") == 30; }));
  // Every message has been handled: whatever it queued is on the connection's runner, due
  // now, and runs before a task posted after it.
  std::atomic<bool> flushed{false};
  ASSERT_TRUE(app->postConnTask([&] { flushed = true; }));
  ASSERT_TRUE(eventually([&] { return flushed.load(); }));
  ASSERT_TRUE(eventually([&] { return textsOfType("CursorMode") >= 1; }));
  ASSERT_TRUE(eventually([&] { return routeReports("route-established") >= 1; }));
  std::this_thread::sleep_for(200ms);  // anything more already written has arrived by now
  EXPECT_EQ(textsOfType("CursorMode"), 1);
  EXPECT_EQ(routeReports("route-established"), 1);
}

TEST_F(Connection, ASecondConnectReplacesTheRunningDriver) {
  app->connect("123456", false);
  ASSERT_TRUE(eventually([&] { return !events("open").empty() && app->consent->isAttached(); }));
  app->connect("123456", false);
  ASSERT_TRUE(eventually([&] { return events("open").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return app->consent->isAttached(); }));
  // The first connection was closed, the second stays: one driver.
  auto all = svc->events();
  auto at = [&](const std::string& kind, int conn) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]["kind"] == kind && all[i]["conn"] == conn) return static_cast<int>(i);
    return -1;
  };
  EXPECT_TRUE(eventually([&] {
    all = svc->events();
    return at("closed", 1) >= 0;
  })) << "the first driver still runs";
  EXPECT_EQ(at("closed", 2), -1);
  // The replaced driver leaves the page to its successor.
  for (const auto& s : page->scripts()) EXPECT_NE(s, "showDisconnected()");
}

}  // namespace
}  // namespace sd
