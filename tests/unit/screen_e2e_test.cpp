// The screen pipeline end to end: a private Xvfb, the real X11 capture, the real encoders
// and the TLS WebSocket against the reference service, whose operator viewer decodes every
// frame. Sharing is approved by calling the App's consent operation, as the window's
// binding does; nothing else can approve it.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "platform/x11_connect.h"
#include "refservice.h"
#include "test_platform.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RefService;

// Polls on the calling thread. The predicate runs before the clock is read, so it is tried at
// least once, and once more after the last sleep. Time spent inside it is not cut short, so a
// predicate that paints and sleeps can run past the limit.
bool eventually(const std::function<bool()>& pred, Clock::duration limit = 30s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Solid windows on the test's X server, drawn through a connection of its own.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    c_ = connectX(display);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Painter() { xcb_disconnect(c_); }

  uint32_t rect(int x, int y, int w, int h, uint32_t rgb) {
    uint32_t win = xcb_generate_id(c_);
    // The values must stand in the order of their mask bits: background pixel first, then
    // override-redirect, which keeps a window manager from moving or decorating the window.
    uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, int16_t(x), int16_t(y),
                      uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    sync();
    return win;
  }
  void recolor(uint32_t win, uint32_t rgb) {
    xcb_change_window_attributes(c_, win, XCB_CW_BACK_PIXEL, &rgb);
    // A new background pixel alone repaints nothing; clearing the window fills it with that pixel.
    // Width and height 0 reach to the window's far edges.
    xcb_clear_area(c_, 0, win, 0, 0, 0, 0);
    sync();
  }
  // The screen as RGBA, read straight from the server.
  std::vector<uint8_t> screen(int w, int h) {
    auto* r = xcb_get_image_reply(c_,
                                  xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0,
                                                uint16_t(w), uint16_t(h), ~0u),
                                  nullptr);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    // Without a reply the picture is all zeros but has the full size, so a loop over it stays in
    // bounds and the comparison fails on its values.
    if (!r) return out;
    const uint8_t* p = xcb_get_image_data(r);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      // The server's bytes come as blue, green, red and padding; swapping the first and third
      // gives RGBA, and alpha is set to opaque.
      out[i * 4] = p[i * 4 + 2];
      out[i * 4 + 1] = p[i * 4 + 1];
      out[i * 4 + 2] = p[i * 4];
      out[i * 4 + 3] = 255;
    }
    free(r);
    return out;
  }
  // The focus query is only there for its reply: the server handles one connection's requests in
  // order, so once the reply is in, the drawing sent before it has been processed.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// A default Picture means "none yet": decoded is 0 and rgba is empty. Wait for decoded > 0 before
// calling at(), which checks no bounds. In a 640 wide picture, (160, 140) starts at byte (140 *
// 640 + 160) * 4 = 359040.
struct Picture {
  int w = 0, h = 0, decoded = 0;
  std::vector<uint8_t> rgba;
  uint32_t at(int x, int y) const {
    const uint8_t* p = rgba.data() + (size_t(y) * w + x) * 4;
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

// Compares channel by channel, since JPEG does not give back exact colours. 0x20C040 and 0x2AB848
// differ by 10, 8 and 8 and match; a single channel off by 25 is enough to fail.
bool near(uint32_t a, uint32_t b, int tol = 24) {
  for (int s = 0; s < 24; s += 8) {
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tol) return false;
  }
  return true;
}

// Each test makes its own X server and calls start(), which creates the app and sets conn. The
// other helpers ask the service about that connection, so they mean nothing before start().
class ScreenE2E : public testing::RefServiceSuite<> {
 protected:
  void SetUp() override { svc->post("/reset", json::object()); }
  void TearDown() override {
    // The app is null if a test gave up before start(). The Xvfb is a local of the test body, so
    // it is already destroyed when the app shuts down here.
    if (app) {
      app->shutdown(false);
      app.reset();
    }
  }

  // Starts the client on `x` and waits until the service confirmed the join.
  void start(const testing::Xvfb& x, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {{"DISPLAY", x.display()},
                                               {"SORVEL_RELAY_HOST", svc->hostPort()}};
    // Entries of extra replace the defaults of the same name.
    for (auto& [k, v] : extra) vars[k] = v;
    AppConfig cfg;
    // The map is captured by value because the config outlives this call. A name that is not in it
    // reads as unset, so the machine's real environment does not leak into the test.
    cfg.env = [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    cfg.platform = std::make_shared<sd::testing::TestPlatform>();
    app = NewApp(std::move(cfg));
    app->connect("123456", false);
    // A failed ASSERT leaves only this helper; the test body carries on after start().
    ASSERT_TRUE(eventually([&] { return app->consent->isAttached(); }));
    for (auto& e : svc->events())
      if (e["kind"] == "open") conn = e["conn"];
  }

  json state() {
    auto body = svc->get("/viewer/state?settle=1&conn=" + std::to_string(conn));
    // An empty answer becomes an empty object, so value() calls on it yield their defaults and a
    // polling test simply tries again.
    return body.empty() ? json::object() : json::parse(body, nullptr, false);
  }
  int frames() { return state().value("frames", 0); }
  Picture picture() {
    Picture p;
    auto body = svc->get("/viewer/frame?conn=" + std::to_string(conn));
    // The answer is one line of JSON followed by raw pixels. Only the first newline separates
    // them; later bytes of the same value are pixel data.
    auto nl = body.find('\n');
    if (nl == std::string::npos) return p;
    auto head = json::parse(body.substr(0, nl), nullptr, false);
    if (head.is_discarded()) return p;
    p.w = head["width"];
    p.h = head["height"];
    p.decoded = head["decoded"];
    p.rgba.assign(body.begin() + long(nl) + 1, body.end());
    // A body whose length does not fit the announced size counts as no picture, so w and h always
    // agree with rgba.
    if (p.rgba.size() != size_t(p.w) * p.h * 4) p = Picture{};
    return p;
  }
  // The client's text messages on this connection.
  std::vector<json> texts() {
    std::vector<json> out;
    for (auto& e : svc->events())
      if (e["kind"] == "text" && e["conn"] == conn && e["json"].is_object())
        out.push_back(e["json"]);
    return out;
  }
  // Codec numbers in the order of the service's events: front() is the first frame's, back() the
  // latest one's.
  std::vector<int> codecsSeen() {
    std::vector<int> out;
    for (auto& e : svc->events())
      if (e["kind"] == "binary" && e["conn"] == conn && e.contains("codec"))
        out.push_back(e["codec"]);
    return out;
  }
  void operatorSends(const json& msg) {
    svc->post("/send", json{{"conn", conn}, {"steps", json::array({json{{"send", msg}}})}});
  }
  void viewer(const json& settings) { svc->post("/viewer", settings); }

  std::unique_ptr<App> app;
  int conn = 0;
};

TEST_F(ScreenE2E, ViewerSeesTheScreenFollowsChangesAndStopsAtRevoke) {
  testing::Xvfb x(640, 480);
  ASSERT_TRUE(x.running());
  Painter paint(x.display());
  paint.rect(0, 0, 320, 480, 0xD02020);
  paint.rect(320, 0, 320, 480, 0x2040C0);
  uint32_t box = paint.rect(100, 100, 120, 80, 0x20C040);
  start(x);
  // The mode announcement follows the join.
  ASSERT_TRUE(svc->waitFor([&](const json& e) {
    return e["kind"] == "text" && e["json"].is_object() &&
           e["json"].value("type", "") == "CursorMode";
  }) != nullptr);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames(), 0);  // nothing is shared before the approval

  app->approveShare();
  ASSERT_TRUE(eventually([&] { return picture().decoded > 0; }));
  Picture p = picture();
  ASSERT_EQ(p.w, 640);
  ASSERT_EQ(p.h, 480);
  auto screen = paint.screen(640, 480);
  // Mean absolute difference per colour channel over 640 * 480 * 3 = 921600 samples, on a scale of
  // 0 to 255; alpha is left out.
  double err = 0;
  for (size_t i = 0; i < screen.size(); i += 4)
    for (int c = 0; c < 3; ++c) err += std::abs(int(screen[i + c]) - int(p.rgba[i + c]));
  err /= double(640 * 480 * 3);
  EXPECT_LT(err, 4.0) << "mean difference between the X screen and the decoded frame";
  EXPECT_TRUE(near(p.at(10, 10), 0xD02020)) << std::hex << p.at(10, 10);
  EXPECT_TRUE(near(p.at(600, 400), 0x2040C0)) << std::hex << p.at(600, 400);
  EXPECT_TRUE(near(p.at(160, 140), 0x20C040)) << std::hex << p.at(160, 140);

  // A change arrives with the next frames.
  int before = frames();
  paint.recolor(box, 0xF0E010);
  ASSERT_TRUE(eventually([&] { return near(picture().at(160, 140), 0xF0E010); }));
  EXPECT_LE(frames() - before, 3);

  // A still screen: about one metadata message a second and a refresh every 3 s.
  std::this_thread::sleep_for(1s);
  auto s0 = state();
  std::this_thread::sleep_for(9s);
  auto s1 = state();
  // Over 9 s, one message a second gives about 9 and a refresh every 3 s gives about 3; the bounds
  // leave room for timing at both ends.
  int metas = s1["meta_count"].get<int>() - s0["meta_count"].get<int>();
  int refreshes = s1["frames"].get<int>() - s0["frames"].get<int>();
  EXPECT_GE(metas, 7);
  EXPECT_LE(metas, 12);
  EXPECT_GE(refreshes, 2);
  EXPECT_LE(refreshes, 4);
  for (const auto& m : s1["metas"]) EXPECT_EQ(m["monitor"], json({640, 480, 640, 480, 0, 0}));

  // Revoking share stops the frames at once and the stop completes.
  EXPECT_TRUE(app->revokeShare());
  std::this_thread::sleep_for(500ms);  // what was written before is read by now
  int atRevoke = frames();
  // Longer than the 3 s refresh interval, so a stream still running would show at least one more
  // frame even though the screen is still.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(frames(), atRevoke);
  EXPECT_EQ(state()["decode_errors"], json::array());
  // The sequence numbers ran without gaps.
  auto seqs = state()["seqs"];
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

TEST_F(ScreenE2E, NegotiationCapsTimeoutAndDecodeFailure) {
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  Painter paint(x.display());
  uint32_t win = paint.rect(0, 0, 320, 240, 0x406080);
  start(x);
  // The viewer announces tile batches: they are chosen and answered.
  operatorSends(
      {{"type", "Operation"}, {"cmd", "caps"}, {"codecs", {"jpeg", "tilebatch"}}, {"probe", ""}});
  ASSERT_TRUE(svc->waitFor([&](const json& e) {
    return e["kind"] == "text" && e["json"].is_object() && e["json"].contains("caps");
  }) != nullptr);
  auto caps = texts();
  auto it =
      std::find_if(caps.begin(), caps.end(), [](const json& t) { return t.contains("caps"); });
  ASSERT_NE(it, caps.end());
  // No H.264 encoder is part of this build: H.264 is not offered.
  EXPECT_EQ((*it)["caps"]["codecs"], json({"jpeg", "tilebatch"}));
  app->approveShare();
  ASSERT_TRUE(eventually([&] { return state().value("decoded", 0) > 0; }));
  EXPECT_EQ(state()["last_codec"], 2);
  ASSERT_FALSE(codecsSeen().empty());
  // The caps were answered before the approval, so even the first frame must be a tile batch (2),
  // with no JPEG (0) ahead of it.
  EXPECT_EQ(codecsSeen().front(), 2);
  // The viewer cannot decode them: back to JPEG for the rest of the connection.
  operatorSends({{"type", "Operation"}, {"cmd", "decode-fail"}});
  std::this_thread::sleep_for(300ms);
  int n = frames();
  uint32_t color = 0x406080;
  // The XOR flips between 0x406080 and 0x504090, so each round changes the screen and gives the
  // stream something to send. At least two new frames must arrive before the latest codec is
  // judged.
  ASSERT_TRUE(eventually([&] {
    color ^= 0x102010;
    paint.recolor(win, color);
    std::this_thread::sleep_for(150ms);
    return frames() > n + 1;
  }));
  ASSERT_FALSE(codecsSeen().empty());
  EXPECT_EQ(codecsSeen().back(), 0);
  EXPECT_EQ(state()["last_codec"], 0);
  EXPECT_EQ(state()["decode_errors"], json::array());
}

TEST_F(ScreenE2E, NoCapsMeansJPEGAfterThreeSecondsAndLateCapsChangeNothing) {
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  Painter paint(x.display());
  uint32_t win = paint.rect(0, 0, 320, 240, 0x808080);
  start(x);
  app->approveShare();
  // Empty while there is no session or no decision yet, so it can be polled from the start.
  auto decision = [&] {
    auto s = app->currentSession();
    return s ? s->nego->Confirmed() : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return decision().has_value(); }, 20s));
  EXPECT_EQ(decision(), (negotiate::Result{0, "timeout"}));
  // Offers tile batches alone: if these late caps were heeded, codec 2 or a caps answer would show
  // up in the checks below.
  operatorSends(
      {{"type", "Operation"}, {"cmd", "caps"}, {"codecs", {"tilebatch"}}, {"probe", "pass"}});
  int n = frames();
  uint32_t color = 0x808080;
  ASSERT_TRUE(eventually([&] {
    color ^= 0x202020;
    paint.recolor(win, color);
    std::this_thread::sleep_for(150ms);
    return frames() > n + 2;
  }));
  for (int c : codecsSeen()) EXPECT_EQ(c, 0);
  for (auto& t : texts()) EXPECT_FALSE(t.contains("caps")) << t.dump();
}

TEST_F(ScreenE2E, QualityLevelsScaleJPEGAndTheEchoMovesTheLevel) {
  testing::Xvfb x(1512, 982);
  ASSERT_TRUE(x.running());
  Painter paint(x.display());
  paint.rect(0, 0, 1512, 982, 0x3070B0);
  uint32_t win = paint.rect(200, 200, 300, 200, 0xE0E0E0);
  // Echoes are turned off before the client starts, so that they cannot move the level the test
  // sets by hand.
  viewer({{"echo_ping", false}});
  start(x);
  {
    // The app's mutex guards qualityLevel; the block lets go of it before approveShare() is
    // called.
    std::lock_guard lk(app->mu);
    app->qualityLevel = 2;
  }
  app->approveShare();
  ASSERT_TRUE(eventually([&] { return picture().decoded > 0; }));
  // Level 2 halves both sides here: 1512 / 2 = 756 and 982 / 2 = 491. The metadata carries the
  // screen's size first, then the size sent.
  EXPECT_EQ(picture().w, 756);
  EXPECT_EQ(picture().h, 491);
  EXPECT_EQ(state()["last_meta"]["monitor"], json({1512, 982, 756, 491, 0, 0}));
  EXPECT_EQ(state()["last_meta"]["quality"], 2);
  // Tile batches are sent at full size whatever the level.
  operatorSends({{"type", "Operation"}, {"cmd", "caps"}, {"codecs", {"tilebatch"}}, {"probe", ""}});
  uint32_t color = 0xE0E0E0;
  ASSERT_TRUE(eventually([&] {
    color ^= 0x101010;
    paint.recolor(win, color);
    std::this_thread::sleep_for(200ms);
    return state()["last_codec"] == 2;
  }));
  EXPECT_EQ(picture().w, 1512);
  EXPECT_EQ(picture().h, 982);
  EXPECT_EQ(state()["last_meta"]["monitor"], json({1512, 982, 1512, 982, 0, 0}));
  // A prompt echo lowers the level step by step to 0; a slow one raises it to 3.
  viewer({{"echo_ping", true}, {"echo_delay", 0}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(app->mu);
    return app->qualityLevel == 0;
  }));
  // The level changes in the app first and reaches the viewer with later metadata, hence a second
  // wait.
  ASSERT_TRUE(eventually([&] { return state()["last_meta"]["quality"] == 0; }));
  viewer({{"echo_delay", 0.6}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(app->mu);
    return app->qualityLevel == 3;
  }));
  ASSERT_TRUE(eventually([&] { return state()["last_meta"]["quality"] == 3; }));
}

}  // namespace
}  // namespace sd
