/*
 * Checks that the sleep blocker holds at most one ScreenSaver inhibition over D-Bus and gives it
 * back, on a private bus instead of the desktop's. The fixture starts a dbus-daemon and points
 * DBUS_SESSION_BUS_ADDRESS at it, and a small service on its own thread hands out a cookie for
 * each inhibition. Tests compare the cookies still held with what the blocker says of itself. The
 * bus must be up before the service connects, and the service must own its name before Acquire can
 * succeed. The last test uses an address with no bus behind it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sleep_blocker.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

// A private session bus: dbus-daemon started for the test, stopped at the end.
class SessionBus {
 public:
  SessionBus() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/sorvel-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    address_ = "unix:path=" + dir_ + "/bus";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
      // Reached only if the program could not be started. _exit skips the exit handlers and
      // buffered output the child copied from the test process.
      _exit(127);
    }
    // Waits up to 4 seconds (200 times 20ms) for the socket to appear, since clients cannot
    // connect before that.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/bus"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~SessionBus() {
    kill(pid_, SIGTERM);
    // Reaps the daemon, so that it is gone before its directory is removed.
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  std::string dir_, address_;
  pid_t pid_ = -1;
};

// A minimal org.freedesktop.ScreenSaver service that counts the inhibitions it holds.
class ScreenSaverService {
 public:
  explicit ScreenSaverService(const std::string& address) {
    // Started in the body because thread_ is declared before the fields that run() uses; by now
    // they are all initialised.
    thread_ = std::thread([this, address] { run(address); });
    // Gives up after 5 seconds (500 times 10ms) without an error, so tests must check ready()
    // first.
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(10ms);
  }
  ~ScreenSaverService() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }
  size_t active() {
    std::lock_guard lk(mu_);
    return cookies_.size();
  }
  std::string lastReason() {
    std::lock_guard lk(mu_);
    return reason_;
  }

 private:
  // Runs on the service thread, inside sd_bus_process. The self pointer is the one registered with
  // the vtable.
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<ScreenSaverService*>(self);
    const char* app = nullptr;
    const char* reason = nullptr;
    if (sd_bus_message_read(m, "ss", &app, &reason) < 0) return -EINVAL;
    std::lock_guard lk(s->mu_);
    uint32_t cookie = s->next_++;
    s->cookies_.insert(cookie);
    // Copied into a string because the text read from the message lives only as long as the
    // message.
    s->reason_ = reason;
    return sd_bus_reply_method_return(m, "u", cookie);
  }
  static int uninhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<ScreenSaverService*>(self);
    uint32_t cookie = 0;
    if (sd_bus_message_read(m, "u", &cookie) < 0) return -EINVAL;
    std::lock_guard lk(s->mu_);
    // An unknown cookie erases nothing and still gets a normal reply.
    s->cookies_.erase(cookie);
    return sd_bus_reply_method_return(m, "");
  }

  void run(const std::string& address) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ss", "u", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("UnInhibit", "u", "", uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    sd_bus_set_address(bus, address.c_str());
    // Makes sd_bus_start register with the daemon, without which no name could be requested.
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/ScreenSaver",
                                 "org.freedesktop.ScreenSaver", vtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.ScreenSaver", 0) < 0) {
      sd_bus_unref(bus);
      return;
    }
    // Set only once the object and its name are in place, so a call made after ready() finds the
    // service.
    ready_ = true;
    while (!stop_) {
      int r = sd_bus_process(bus, nullptr);
      if (r > 0) continue;
      if (r < 0) break;
      // Waits at most 50ms (the value is in microseconds), so stop_ is noticed soon even when no
      // message arrives.
      sd_bus_wait(bus, 50'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::mutex mu_;
  std::set<uint32_t> cookies_;
  uint32_t next_ = 1;
  std::string reason_;
};

class SleepBlocker : public ::testing::Test {
 protected:
  // bus_ is a member and so already running here. The variable must be set before a test creates
  // its blocker.
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1); }
  SessionBus bus_;
};

TEST_F(SleepBlocker, HoldsOneInhibitionAndReleasesIt) {
  ScreenSaverService service(bus_.address());
  ASSERT_TRUE(service.ready());
  auto blocker = newSleepBlocker(true);
  ASSERT_TRUE(blocker->Acquire());
  ASSERT_TRUE(blocker->Acquire());  // a second join holds no second inhibition
  EXPECT_TRUE(blocker->Held());
  EXPECT_EQ(service.active(), 1u);
  EXPECT_EQ(service.lastReason(), "SorvelDesk remote session active");
  blocker->Release();
  blocker->Release();  // harmless
  EXPECT_FALSE(blocker->Held());
  // Read without waiting, so Release has to return only after the service has handled UnInhibit.
  EXPECT_EQ(service.active(), 0u);
}

TEST_F(SleepBlocker, DisabledDoesNothing) {
  ScreenSaverService service(bus_.address());
  ASSERT_TRUE(service.ready());
  auto blocker = newSleepBlocker(false);
  // A disabled blocker reports success although it holds nothing; only Held() tells the
  // difference.
  EXPECT_TRUE(blocker->Acquire());
  EXPECT_FALSE(blocker->Held());
  blocker->Release();
  EXPECT_EQ(service.active(), 0u);
}

TEST_F(SleepBlocker, FailedCreateStaysUnheldAndRetries) {
  auto blocker = newSleepBlocker(true);
  auto first = blocker->Acquire();  // nobody owns the ScreenSaver name yet
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("ScreenSaver.Inhibit failed: "))
      << first.error().message();
  EXPECT_FALSE(blocker->Held());
  // The same blocker is used again once the name has an owner, so a failed Acquire must not leave
  // it unusable.
  ScreenSaverService service(bus_.address());
  ASSERT_TRUE(service.ready());
  EXPECT_TRUE(blocker->Acquire());  // the next join tries again
  EXPECT_TRUE(blocker->Held());
  EXPECT_EQ(service.active(), 1u);
  blocker.reset();  // releasing the connection also ends the inhibition
}

TEST(SleepBlockerNoBus, ReportsTheRealFailure) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvel-test-bus", 1);
  auto blocker = newSleepBlocker(true);
  auto r = blocker->Acquire();
  ASSERT_FALSE(r);
  // The text names the failed call, then the step, then the system's reason, here the missing
  // socket path.
  EXPECT_EQ(r.error().message(),
            "ScreenSaver.Inhibit failed: session bus: No such file or directory");
  EXPECT_FALSE(blocker->Held());
}

}  // namespace
}  // namespace sd
