// The saved-state store and the resume bookkeeping on a temporary configuration folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "app/persist.h"
#include "session_fixture.h"

namespace sd {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder under /tmp and a lookup that points the configuration there, so
// the user's real state and autostart entry stay untouched. Log lines are captured from SetUp to
// TearDown for the tests that check them.
class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sd-persist-XXXXXX";
    dir = mkdtemp(tmpl);
    // Every other variable, HOME included, reads as unset. The lambda reads `dir` through the
    // fixture when it is called, so it must not outlive the test.
    env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return dir + "/config";
      return std::nullopt;
    };
    sessiontest::Lines::get().start();
  }
  void TearDown() override {
    sessiontest::Lines::get().stop();
    fs::remove_all(dir);
  }
  std::string statePath() { return dir + "/config/SorvelDesk/session.json"; }
  std::string entryPath() { return dir + "/config/autostart/com.sorveldesk.resume.desktop"; }
  void write(const std::string& path, const std::string& text) {
    // The parent folders are made first, as an ofstream creates the file but not its folder.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // A missing file reads as "", the same as an empty one.
  std::string read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static mode_t mode(const std::string& path) {
    // Zeroed first, so that a missing file gives mode 0 and fails the comparisons instead of
    // comparing garbage.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir;
  Lookup env;
};

// Follows one state through its whole life: save, load, consume, clear. The file is compared as
// exact text, so a change in member order or in which members are written fails here.
TEST_F(Persist, SaveLoadConsumeClear) {
  persist::SavedState st{"123456", "secret-token", true, 90000, true, false};
  ASSERT_TRUE(persist::Save(env, persist::kScopeUser, st));
  // The token is never written; empty and false members are left out.
  EXPECT_EQ(read(statePath()),
            R"({"code":"123456","resume":true,"window_ms":90000,"gate_on":true})");
  EXPECT_EQ(mode(statePath()), 0600u);
  EXPECT_EQ(mode(dir + "/config/SorvelDesk"), 0700u);
  auto loaded = persist::Load(env, persist::kScopeUser);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->code, "123456");
  EXPECT_EQ(loaded->token, "");
  EXPECT_TRUE(loaded->resume);
  EXPECT_EQ(loaded->windowMs, 90000);
  // Consuming turns `resume` to false and keeps the rest, so the same file does not ask for a
  // second resume. Unlike the other false members, `resume` stays written.
  ASSERT_TRUE(persist::ConsumeResume(env, persist::kScopeUser));
  EXPECT_EQ(read(statePath()),
            R"({"code":"123456","resume":false,"window_ms":90000,"gate_on":true})");
  ASSERT_TRUE(persist::Clear(env, persist::kScopeUser));
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_TRUE(persist::Clear(env, persist::kScopeUser));  // missing is no error
  auto none = persist::Load(env, persist::kScopeUser);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().sameAs(persist::errNoSavedState()));
}

TEST_F(Persist, UnusableFilesCountAsNoSavedState) {
  // In order: no code, an empty code, broken JSON, a wrong top-level type, a member of the wrong
  // type, a fractional window, then codes that are not exactly six ASCII digits. The \n sits in a
  // raw string, so the JSON parser turns it into a line break inside the code; the last case holds
  // full-width digits.
  for (const char* text :
       {R"({"resume":true,"gate_on":true})", R"({"code":""})", "{", "[]",
        R"({"code":"123456","resume":"yes"})", R"({"code":"123456","window_ms":1.5})",
        R"({"code":"12345","resume":true})", R"({"code":"1234567","resume":true})",
        R"({"code":"12345a","resume":true})", R"({"code":" 123456","resume":true})",
        R"({"code":"123456\n==== resume","resume":true})",
        "{\"code\":\"\uff11\uff12\uff13\uff14\uff15\uff16\",\"resume\":true}"}) {
    write(statePath(), text);
    auto r = persist::Load(env, persist::kScopeUser);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "persist: no saved state") << text;
  }
}

// Only a regular file is read: a link is not followed, and a pipe in the file's place is not
// waited on (the load ends at once; should it wait, the test opens the pipe's other end).
TEST_F(Persist, OnlyARegularFileIsRead) {
  const std::string valid = R"({"code":"123456","resume":true,"gate_on":true})";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each case is refused for one reason alone: the link leads to a valid state, and the large file
  // is valid JSON padded with 65536 spaces. The lambdas only describe the setup; they run later,
  // in the emptied folder.
  const Case cases[] = {
      {"pipe", [&] { ASSERT_EQ(mkfifo(statePath().c_str(), 0600), 0); }},
      {"link to a valid state",
       [&] {
         write(dir + "/elsewhere.json", valid);
         fs::create_symlink(dir + "/elsewhere.json", statePath());
       }},
      {"folder", [&] { fs::create_directories(statePath()); }},
      {"larger than 64 KiB", [&] { write(statePath(), valid + std::string(64 * 1024, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/config");
    // mkfifo and create_symlink do not create parent folders, so the state folder must exist
    // before plant() runs.
    fs::create_directories(dir + "/config/SorvelDesk");
    c.plant();
    // Runs on another thread so that a load blocked on the pipe shows up as a timeout instead of
    // hanging the test.
    auto load =
        std::async(std::launch::async, [&] { return persist::Load(env, persist::kScopeUser); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits on the pipe";
      // Opening the write end frees a reader stuck in open(), and closing it gives that reader end
      // of file, so load.get() below can return. O_NONBLOCK makes this open fail rather than block
      // when there is no reader.
      int w = open(statePath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) close(w);
    }
    auto r = load.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(persist::errNoSavedState()));
  }
  // The link's target lies outside the config folder, so it survives the reset between cases and
  // must still hold its text.
  EXPECT_EQ(read(dir + "/elsewhere.json"), valid);
}

// The file never holds a token on this platform; one found there is not taken, not even
// into the App that resumes.
TEST_F(Persist, AStoredTokenIsIgnored) {
  // The second token is a number. Unlike a wrongly typed `resume`, it does not make the file
  // unusable: the member is ignored whatever its type.
  for (const char* text : {R"({"code":"123456","token":"planted","resume":true,"gate_on":true})",
                           R"({"code":"123456","token":5,"resume":true,"gate_on":true})"}) {
    SCOPED_TRACE(text);
    write(statePath(), text);
    auto loaded = persist::Load(env, persist::kScopeUser);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->code, "123456");
    EXPECT_EQ(loaded->token, "");
    auto app = sessiontest::testApp({{"XDG_CONFIG_HOME", dir + "/config"}},
                                    std::make_shared<sessiontest::PageLog>());
    // With no code handed over, the App takes it from the file.
    EXPECT_EQ(app->prepareResume(""), std::optional<std::string>("123456"));
    {
      std::lock_guard lk(app->mu);
      EXPECT_EQ(app->resumeToken, "");
    }
    app->shutdown(false);
  }
}

// A reboot window from the file or the server is held to one day, so that it converts to a
// clock duration without overflow.
TEST_F(Persist, RebootWindowIsClampedToOneDay) {
  constexpr int64_t kDay = 86'400'000;
  // Covers both sides of the limit: one millisecond over the day is cut to 86400000, the day
  // itself stays. The largest int64 would overflow when milliseconds become nanoseconds, a factor
  // of a million. Negative values become 0.
  const std::pair<std::string, int64_t> cases[] = {
      {"9223372036854775807", kDay},
      {std::to_string(kDay + 1), kDay},
      {std::to_string(kDay), kDay},
      {"90000", 90000},
      {"-5", 0},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    write(statePath(), R"({"code":"123456","resume":true,"gate_on":true,"window_ms":)" + raw + "}");
    auto loaded = persist::Load(env, persist::kScopeUser);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->windowMs, want);
  }

  // The same limit seen through the App: the stored window replaces the 120 s default as 24 hours,
  // and the file is rewritten with the clamped number and `resume` consumed.
  write(statePath(), R"({"code":"123456","resume":true,"window_ms":9223372036854775807})");
  auto app = sessiontest::testApp({{"XDG_CONFIG_HOME", dir + "/config"}},
                                  std::make_shared<sessiontest::PageLog>());
  ASSERT_TRUE(app->prepareResume(""));
  EXPECT_EQ(app->effectiveGiveUp(std::chrono::seconds(120)), std::chrono::hours(24));
  EXPECT_EQ(read(statePath()), R"({"code":"123456","resume":false,"window_ms":86400000})");
  app->shutdown(false);

  // This App gets its window from the call alone, with no state file involved, so the limit must
  // hold on that path too.
  auto fromServer = sessiontest::testApp({}, std::make_shared<sessiontest::PageLog>());
  fromServer->onResumeInfo("", INT64_MAX);
  EXPECT_EQ(fromServer->effectiveGiveUp(std::chrono::seconds(120)), std::chrono::hours(24));
  fromServer->shutdown(false);
}

// For the machine scope saving and clearing fail and loading finds nothing, yet unregistering
// succeeds, so cleanup can call it for either scope.
TEST_F(Persist, MachineScopeAndMissingConfigFolder) {
  persist::SavedState st{"123456", "", true, 0, true, false};
  for (auto r : {persist::Save(env, persist::kScopeMachine, st),
                 persist::Clear(env, persist::kScopeMachine)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "persist: machine scope is Windows only");
  }
  EXPECT_FALSE(persist::Load(env, persist::kScopeMachine));
  EXPECT_TRUE(persist::unregisterAutoStart(env, persist::kScopeMachine));

  // With neither XDG_CONFIG_HOME nor HOME there is no folder to derive. Only the start of each
  // message is compared, which leaves the detail after it free to change.
  Lookup empty = [](std::string_view) { return std::optional<std::string>(); };
  auto r = persist::Save(empty, persist::kScopeUser, st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("persist: config dir: ")) << r.error().message();
  auto a = persist::launchAgentPath(empty);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("autostart: home dir: "));
  // HOME alone is enough: the path then falls back to .config below it.
  Lookup home = [this](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return dir;
    return std::nullopt;
  };
  EXPECT_EQ(*persist::launchAgentPath(home),
            dir + "/.config/autostart/com.sorveldesk.resume.desktop");
}

TEST_F(Persist, UnregisterRemovesTheAutostartEntry) {
  write(entryPath(), "[Desktop Entry]\n");
  ASSERT_TRUE(persist::unregisterAutoStart(env, persist::kScopeUser));
  EXPECT_FALSE(fs::exists(entryPath()));
  // A second call finds no entry and still succeeds, so callers need not check first.
  EXPECT_TRUE(persist::unregisterAutoStart(env, persist::kScopeUser));
}

// Three calls on one App, whose order matters: the first must leave both files in place for the
// third to remove.
TEST_F(Persist, DisableAfterKeepOnlyTouchesNoFile) {
  write(statePath(), R"({"code":"123456","resume":true})");
  write(entryPath(), "[Desktop Entry]\n");
  auto app = sessiontest::testApp({{"XDG_CONFIG_HOME", dir + "/config"}},
                                  std::make_shared<sessiontest::PageLog>());
  {
    std::lock_guard lk(app->mu);
    app->reboot.keep = true;
  }
  // With `keep` set and `resume` not, the call logs the release but deletes nothing. It also
  // resets the flag, which is why the next call has nothing to log.
  app->disableRebootSurvive();
  EXPECT_TRUE(sessiontest::Lines::get().has("reboot-survive: 解除"));
  EXPECT_TRUE(fs::exists(statePath()));
  EXPECT_TRUE(fs::exists(entryPath()));
  // Nothing set: silent.
  sessiontest::Lines::get().clear();
  app->disableRebootSurvive();
  EXPECT_TRUE(sessiontest::Lines::get().all().empty());
  // A resume: the entry and the state go.
  {
    // The App's fields are shared state, so they are set under its lock, which is let go before
    // the call.
    std::lock_guard lk(app->mu);
    app->reboot.resume = true;
  }
  app->disableRebootSurvive();
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_FALSE(fs::exists(entryPath()));
  app->shutdown(false);
}

// Both gates come from the file only while `resume` is true. Once it is false the answer is
// (false, false), even though gate_on is still stored as true.
TEST_F(Persist, PersistedResumeGates) {
  auto app = sessiontest::testApp({{"XDG_CONFIG_HOME", dir + "/config"}},
                                  std::make_shared<sessiontest::PageLog>());
  write(statePath(), R"({"code":"123456","resume":true,"gate_on":true,"secure_desktop_on":true})");
  EXPECT_EQ(app->persistedResumeGates(""), std::make_pair(true, true));
  write(statePath(), R"({"code":"123456","resume":false,"gate_on":true})");
  EXPECT_EQ(app->persistedResumeGates(""), std::make_pair(false, false));
  // A handed-over code looks at the machine scope, which does not exist here.
  EXPECT_EQ(app->persistedResumeGates("654321"), std::make_pair(false, false));
  app->shutdown(false);
}

}  // namespace
}  // namespace sd
