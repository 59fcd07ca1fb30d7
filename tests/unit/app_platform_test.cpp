// The platform factory: what NewApp makes through it and keeps, where the App's users take
// the pieces from, and the X11 desktop's pieces against a private Xvfb.

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/platform_factory.h"
#include "control_fixture.h"
#include "env_lookup.h"
#include "refservice.h"
#include "test_platform.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace controltest;
using Calls = std::vector<std::string>;

// The test platform, noting each piece it is asked for and the DISPLAY it was asked with.
class NotingPlatform : public testing::TestPlatform {
 public:
  // Requests are appended in call order with no lock, so the factory calls and the reads of this
  // list must not overlap.
  Calls asked;

  // Each override notes the request first and then hands it to TestPlatform, so the pieces
  // themselves behave as in the other tests.
  std::unique_ptr<capture::Source> makeCapture(const Lookup& env,
                                               const capture::Options& opts) override {
    asked.push_back("capture " + lookupValue(env, "DISPLAY") +
                    (opts.ShowsCursor ? " with cursor" : ""));
    return TestPlatform::makeCapture(env, opts);
  }
  std::shared_ptr<Input> makeInput(const Lookup& env) override {
    asked.push_back("input " + lookupValue(env, "DISPLAY"));
    return TestPlatform::makeInput(env);
  }
  std::shared_ptr<Clipboard> makeClipboard(const Lookup& env) override {
    asked.push_back("clipboard " + lookupValue(env, "DISPLAY"));
    return TestPlatform::makeClipboard(env);
  }
  // This call gets no environment, so the enabled flag is all there is to note.
  std::unique_ptr<Blocker> makeSleepBlocker(bool enabled) override {
    asked.push_back(enabled ? "sleep blocker on" : "sleep blocker off");
    return TestPlatform::makeSleepBlocker(enabled);
  }
};

TEST(AppPlatform, NewAppMakesEachPieceOnceAndKeepsIt) {
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  auto be = std::make_shared<RecordingBackend>();
  auto platform = std::make_shared<NotingPlatform>();
  // Set before NewApp so that the App's input writes to `be`, whose calls are compared further
  // down.
  platform->input = std::make_shared<Input>(be);
  AppConfig cfg;
  cfg.env = testing::envOf(
      {{"DISPLAY", x.display()}, {"SORVEL_CAPTURE_CURSOR", "1"}, {"SORVEL_PREVENT_SLEEP", "1"}});
  cfg.platform = platform;
  auto app = NewApp(cfg);

  const std::string d = x.display();
  // Comparing whole vectors checks order and number too: a piece asked for twice, or in another
  // order, fails here.
  EXPECT_EQ(platform->asked, (Calls{"capture " + d + " with cursor", "sleep blocker on",
                                    "input " + d, "clipboard " + d}));
  // These compare pointers, so the App must hold the very objects the platform handed out.
  EXPECT_EQ(app->input, platform->input);
  EXPECT_EQ(app->clipboard, platform->clipboard);
  ASSERT_NE(app->capSrc, nullptr);
  EXPECT_TRUE(app->capSrc->ShowsCursor());
  EXPECT_EQ(app->capSrc->NumDisplays(), 1) << "the capture is of the test's display";
  ASSERT_NE(app->sleep, nullptr);
  // Acquired here so that the Held check after shutdown sees a real release.
  ASSERT_TRUE(app->sleep->Acquire());
  EXPECT_TRUE(app->sleep->Held());

  // The releases of a consent stop go to the App's input.
  app->releaseMouse(true);
  // The key name becomes a keysym, recorded in decimal: XK_Shift_L is 0xffe1, so the entry reads
  // "kup 65505".
  app->releaseKey("Shift");
  EXPECT_EQ(be->calls(), (Calls{"rup 0,0 n=0", "kup " + std::to_string(XK_Shift_L)}));
  // URLs go to the platform.
  app->openBrowser("https://example.invalid/download");
  EXPECT_EQ(platform->opened(), Calls{"https://example.invalid/download"});

  app->shutdown(false);
  EXPECT_FALSE(app->sleep->Held());
  EXPECT_EQ(platform->asked.size(), 4u) << "nothing is made again later";
  EXPECT_FALSE(app->newH264) << "the test platform offers no encoder of its own";
}

TEST(AppPlatform, NoPlatformMeansTheX11Desktop) {
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  AppConfig cfg;
  cfg.env = testing::envOf({{"DISPLAY", x.display()}});
  cfg.platform = nullptr;
  auto app = NewApp(cfg);
  ASSERT_NE(app->input, nullptr);
  ASSERT_NE(app->clipboard, nullptr);
  EXPECT_EQ(app->capSrc->NumDisplays(), 1);
  // Reading the position back shows the move reached a live X server. The two coordinates differ,
  // so swapped axes would fail.
  app->input->MoveMouse(17, 23);
  EXPECT_EQ(app->input->inputCursorPos(), std::make_pair(17, 23));
  // This machine's H.264 encoder is offered.
  EXPECT_TRUE(app->newH264);
  EXPECT_TRUE(app->localCaps().h264Encoder);
  app->shutdown(false);
}

TEST(X11Platform, PiecesReachTheDisplayOfTheEnvironment) {
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  X11Platform platform;
  // The platform object holds no display of its own here; the same environment goes into each call
  // that needs one.
  Lookup env = testing::envOf({{"DISPLAY", x.display()}});

  auto src = platform.makeCapture(env, capture::Options{});
  ASSERT_NE(src, nullptr);
  EXPECT_FALSE(src->ShowsCursor());
  EXPECT_EQ(src->NumDisplays(), 1);
  auto bounds = src->DisplayBounds(0);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->Dx(), 320);
  EXPECT_EQ(bounds->Dy(), 240);

  auto in = platform.makeInput(env);
  ASSERT_NE(in, nullptr);
  in->MoveMouse(123, 45);
  EXPECT_EQ(in->inputCursorPos(), std::make_pair(123, 45));

  auto clip = platform.makeClipboard(env);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->get(), std::nullopt) << "nothing owns the clipboard";
  // The escaped bytes form one three-byte UTF-8 character, so the round trip covers text beyond
  // ASCII.
  clip->set("from the platform \xE3\x81\x82");
  EXPECT_EQ(clip->get(), std::string("from the platform \xE3\x81\x82"));

  auto off = platform.makeSleepBlocker(false);
  ASSERT_NE(off, nullptr);
  // Acquire succeeds even when disabled, so a caller needs no special case; only Held tells the
  // difference.
  EXPECT_TRUE(off->Acquire());
  EXPECT_FALSE(off->Held()) << "a disabled blocker holds nothing";

  // The H.264 encoders of this machine (libx264 where no VA-API device opens).
  auto h264 = platform.makeH264();
  ASSERT_TRUE(h264);
  auto enc = h264(64, 48, kH264BitRate);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ((*enc)->Codec(), 1);
  // Width 1 is reported as 0 while 600 stays, as rounding down to even sizes gives; nothing is
  // left to encode, so the size is refused.
  auto refused = h264(1, 600, kH264BitRate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid encoder size 0x600");
}

TEST(X11Platform, OpensURLsWithXdgOpenWithoutWaiting) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart; a leftover directory with
  // the same name is removed first.
  const fs::path dir = fs::temp_directory_path() / ("sd-opener-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path out = dir / "opened";
  const fs::path listed = dir / "descriptors";
  // Held without close-on-exec, as the connection's sockets are: the opener (and the
  // browser it starts) must not get them.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipeFds), 0);
  // Descriptors 0 to 2 are skipped in the check below, so the socket must lie above them. The pipe
  // was opened later and takes the lowest free numbers, so it does too.
  ASSERT_GE(sock, 3);
  {
    // The inner scope closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(dir / "xdg-open");
    // The one-second sleep makes waiting measurable: even one awaited opener would exceed the 800
    // ms limit. The descriptors are listed before the URL is written, so once a URL appears its
    // listing is complete.
    script << "#!/bin/sh\nsleep 1\n"
           << "ls -l /proc/$$/fd >> '" << listed.string() << "'\n"
           << "printf '%s\\n' \"$1\" >> '" << out.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string savedPath = path ? path : "";
  // The directory goes first so that this xdg-open is found before an installed one; the old
  // entries stay because the script needs sleep and ls.
  setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);

  // Reads the file afresh on each call and gives an empty list while it does not exist yet, so it
  // can be polled.
  auto lines = [&] {
    Calls got;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    return got;
  };
  {
    X11Platform platform;
    auto start = std::chrono::steady_clock::now();
    // The space shows that the URL arrives as one argument; if it were split, $1 would end at "a".
    platform.openURL("https://example.invalid/a b");
    platform.openURL("https://example.invalid/second");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800))
        << "the caller does not wait for the opener";
    EXPECT_TRUE(eventually([&] { return lines().size() == 2; }));
  }
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(lines(), (Calls{"https://example.invalid/a b", "https://example.invalid/second"}));
  // The opener's own descriptors (ls -l lines "... N -> target"), past its standard ones.
  std::ifstream in(listed);
  int seen = 0;
  for (std::string l; std::getline(in, l);) {
    auto arrow = l.find(" -> ");
    // Skips lines that describe no link, such as the "total 0" heading of ls.
    if (arrow == std::string::npos) continue;
    // Finds the space before the number. In "... 00:00 12 -> pipe:[7]" with that space at 50, the
    // arrow match is at 53, so two characters from 51 give 12.
    auto num = l.rfind(' ', arrow - 1);
    const int fd = std::stoi(l.substr(num + 1, arrow - num - 1));
    const std::string target = l.substr(arrow + 4);
    // Counted before the standard descriptors are skipped, so two openers with three each reach
    // the 6 required below. Without that minimum, an empty listing would pass unnoticed.
    ++seen;
    if (fd <= 2) continue;
    EXPECT_FALSE(target.starts_with("socket:") || target.starts_with("pipe:"))
        << "the opener got descriptor " << fd << " -> " << target << " of this process";
  }
  EXPECT_GE(seen, 6) << "two listings of at least the standard descriptors";
  close(sock);
  close(pipeFds[0]);
  close(pipeFds[1]);
  fs::remove_all(dir);
}

class AppPlatformConnection : public testing::RefServiceSuite<> {};

TEST_F(AppPlatformConnection, EachConnectionResetsTheAppsInput) {
  svc->post("/reset", nlohmann::json::object());
  auto be = std::make_shared<RecordingBackend>();
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->input = std::make_shared<Input>(be);
  AppConfig cfg;
  cfg.env = testing::envOf({{"SORVEL_RELAY_HOST", svc->hostPort()}});
  cfg.platform = platform;
  auto app = NewApp(cfg);
  // Replaced before connecting, so that a capture start requested by the connection does nothing
  // in this test.
  app->startCapture = [] {};
  // A press before the connection leaves pointer state behind.
  app->input->MouseDown(false);
  // Makes sure there is state to reset; otherwise the checks after the connection could pass
  // without any reset.
  ASSERT_TRUE(app->input->pointerState().dragging);
  // Drops the calls of the press, leaving only what the connection causes to be counted.
  be->clear();

  app->connect("123456", false);
  // Polled, since attaching need not be finished when connect returns; the reset must have
  // happened by the time consent is attached.
  ASSERT_TRUE(eventually([&] { return app->consent->isAttached(); }));
  auto calls = be->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset keyboard"), 1);
  PointerState s = app->input->pointerState();
  EXPECT_FALSE(s.dragging);
  EXPECT_EQ(s.clickCount, 0);
  EXPECT_FALSE(s.lastClickTime.has_value());
  app->shutdown(false);
}

}  // namespace
}  // namespace sd
