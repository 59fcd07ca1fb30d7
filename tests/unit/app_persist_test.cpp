// The saved-state store and the resume bookkeeping on a temporary configuration folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/persist.h"
#include "session_fixture.h"

namespace sd {
namespace {

namespace fs = std::filesystem;

class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sd-persist-XXXXXX";
    dir = mkdtemp(tmpl);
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
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir;
  Lookup env;
};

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
  for (const char* text : {R"({"resume":true,"gate_on":true})", R"({"code":""})", "{", "[]",
                           R"({"code":"1","resume":"yes"})", R"({"code":"1","window_ms":1.5})"}) {
    write(statePath(), text);
    auto r = persist::Load(env, persist::kScopeUser);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "persist: no saved state") << text;
  }
}

TEST_F(Persist, MachineScopeAndMissingConfigFolder) {
  persist::SavedState st{"123456", "", true, 0, true, false};
  for (auto r : {persist::Save(env, persist::kScopeMachine, st),
                 persist::Clear(env, persist::kScopeMachine)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "persist: machine scope is Windows only");
  }
  EXPECT_FALSE(persist::Load(env, persist::kScopeMachine));
  EXPECT_TRUE(persist::unregisterAutoStart(env, persist::kScopeMachine));

  Lookup empty = [](std::string_view) { return std::optional<std::string>(); };
  auto r = persist::Save(empty, persist::kScopeUser, st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("persist: config dir: ")) << r.error().message();
  auto a = persist::launchAgentPath(empty);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("autostart: home dir: "));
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
  EXPECT_TRUE(persist::unregisterAutoStart(env, persist::kScopeUser));
}

TEST_F(Persist, DisableAfterKeepOnlyTouchesNoFile) {
  write(statePath(), R"({"code":"123456","resume":true})");
  write(entryPath(), "[Desktop Entry]\n");
  auto app = sessiontest::testApp({{"XDG_CONFIG_HOME", dir + "/config"}},
                                  std::make_shared<sessiontest::PageLog>());
  {
    std::lock_guard lk(app->mu);
    app->reboot.keep = true;
  }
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
    std::lock_guard lk(app->mu);
    app->reboot.resume = true;
  }
  app->disableRebootSurvive();
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_FALSE(fs::exists(entryPath()));
  app->shutdown(false);
}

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
