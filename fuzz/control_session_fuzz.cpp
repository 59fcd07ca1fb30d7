// The App's remote-input path as a sequence: decoded server messages interleaved with the
// customer's approvals and revocations, connection ends and new connections, against an
// input backend that records every call. Invariants:
//   - nothing is injected unless control is approved at that moment (a revocation that is
//     still completing may only release what is held);
//   - after a revocation, a connection end, a new connection and the shutdown, no key and
//     no button is held;
//   - the clipboard is written only while control is approved.

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/app.h"
#include "base/log.h"
#include "fuzz_check.h"
#include "protocol/message.h"
#include "recording_backend.h"

namespace {

// What the customer has allowed, as the sequence set it.
struct Model {
  std::atomic<bool> allowed{false};    // control approved and not withdrawn since
  std::atomic<bool> releasing{false};  // a revocation, end or shutdown is in progress
};

// Records like the plain backend and checks each call against the model; keeps what is
// held (keys by keysym, buttons by side).
class CheckedBackend : public sd::fuzz::RecordingBackend {
 public:
  explicit CheckedBackend(Model& m) : model_(m) {}

  void moveMouse(int x, int y) override {
    inject("a pointer move");
    RecordingBackend::moveMouse(x, y);
  }
  void mouseDown(int x, int y, bool right, int count) override {
    inject("a button press");
    {
      std::lock_guard lk(mu_);
      buttons_.insert(right);
    }
    RecordingBackend::mouseDown(x, y, right, count);
  }
  void mouseUp(int x, int y, bool right, int count) override {
    release("a button release");
    {
      std::lock_guard lk(mu_);
      buttons_.erase(right);
    }
    RecordingBackend::mouseUp(x, y, right, count);
  }
  void mouseDrag(int x, int y, bool right) override {
    inject("a drag");
    RecordingBackend::mouseDrag(x, y, right);
  }
  void scrollWheel(int delta) override {
    inject("a wheel turn");
    RecordingBackend::scrollWheel(delta);
  }
  void keyDown(sd::KeySym32 k) override {
    inject("a key press");
    {
      std::lock_guard lk(mu_);
      keys_.insert(k);
    }
    RecordingBackend::keyDown(k);
  }
  void keyUp(sd::KeySym32 k) override {
    release("a key release");
    {
      std::lock_guard lk(mu_);
      keys_.erase(k);
    }
    RecordingBackend::keyUp(k);
  }
  void typeUnicode(std::u16string_view units) override {
    inject("typed text");
    RecordingBackend::typeUnicode(units);
  }
  sd::Status switchDesktop(int step) override {
    inject("a desktop switch");
    return RecordingBackend::switchDesktop(step);
  }
  sd::Status openOverview() override {
    inject("the overview");
    return RecordingBackend::openOverview();
  }

  bool nothingHeld() {
    std::lock_guard lk(mu_);
    return keys_.empty() && buttons_.empty();
  }

 private:
  void inject(const char* what) {
    SD_CHECK(model_.allowed.load(), "nothing is injected without control", what);
  }
  void release(const char* what) {
    SD_CHECK(model_.allowed.load() || model_.releasing.load(),
             "releases come only with control or from a stop", what);
  }
  Model& model_;
  std::mutex mu_;
  std::set<sd::KeySym32> keys_;
  std::set<bool> buttons_;
};

class OneDisplay : public sd::capture::Source {
 public:
  sd::Status Start(int) override { return {}; }
  void Stop() override {}
  sd::Result<sd::capture::Frame> Capture(int) override { return sd::fail("no pictures here"); }
  sd::Result<sd::capture::Rect> DisplayBounds(int index) override {
    if (index != 0) return sd::fail("no such display");
    return sd::capture::Rect{0, 0, 1920, 1080};
  }
  int NumDisplays() override { return 1; }
};

class CheckedClipboard : public sd::Clipboard {
 public:
  explicit CheckedClipboard(Model& m) : model_(m) {}
  void set(const std::string&) override {
    SD_CHECK(model_.allowed.load(), "the clipboard is written only with control");
  }
  std::optional<std::string> get() override { return std::nullopt; }

 private:
  Model& model_;
};

class FuzzPlatform : public sd::Platform {
 public:
  FuzzPlatform(std::shared_ptr<sd::Input> in, std::shared_ptr<sd::Clipboard> clip)
      : input_(std::move(in)), clipboard_(std::move(clip)) {}
  std::unique_ptr<sd::capture::Source> makeCapture(const sd::Lookup&,
                                                   const sd::capture::Options&) override {
    return std::make_unique<OneDisplay>();
  }
  std::shared_ptr<sd::Input> makeInput(const sd::Lookup&) override { return input_; }
  std::shared_ptr<sd::Clipboard> makeClipboard(const sd::Lookup&) override { return clipboard_; }
  std::unique_ptr<sd::Blocker> makeSleepBlocker(bool enabled) override {
    return std::make_unique<sd::Blocker>(
        enabled, [] { return sd::Result<uint32_t>(1u); }, [](uint32_t) {});
  }
  sd::H264Factory makeH264() override { return {}; }
  void openURL(const std::string&) override {}

 private:
  std::shared_ptr<sd::Input> input_;
  std::shared_ptr<sd::Clipboard> clipboard_;
};

const char* const kKeys[] = {"a",       "Enter",     "shift",  "Shift",        "ctrl",
                             "Control", "alt",       "option", "Hankaku",      "ZenkakuHankaku",
                             "f5",      "\xC4\xB0",  "!",      "\xE3\x81\x82", " ",
                             "Meta",    "ArrowLeft", "command"};
const char* const kActions[] = {"", "down", "up", "left", "right", "mission_control"};

sd::Message operation(FuzzedDataProvider& in) {
  sd::Message m;
  m.type = "Operation";
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      m.cmd = "key";
      m.key = in.ConsumeBool() ? std::string(in.PickValueInArray(kKeys))
                               : in.ConsumeRandomLengthString(8);
      m.action = in.PickValueInArray(kActions);
      if (in.ConsumeBool()) m.pressed = in.ConsumeBool();
      break;
    case 1:
      m.cmd = "mouse";
      if (in.ConsumeBool()) {
        m.x = in.ConsumeIntegralInRange<int64_t>(-10, 2000);
        m.y = in.ConsumeIntegralInRange<int64_t>(-10, 1200);
      }
      if (in.ConsumeBool()) m.button = in.ConsumeIntegralInRange<int64_t>(0, 5);
      break;
    case 2:
      m.cmd = "scroll";
      m.delta = in.ConsumeFloatingPoint<double>();
      break;
    case 3:
      m.cmd = "spaces";
      m.action = in.PickValueInArray(kActions);
      break;
    case 4:
      if (in.ConsumeBool()) m.cmd = "clipboard";
      m.text = in.ConsumeRandomLengthString(16);
      break;
    default: {
      // A message as the server might send it.
      auto r = sd::decodeMessage(in.ConsumeRandomLengthString(96));
      if (r) m = *r;
      break;
    }
  }
  return m;
}

void swallow(std::string_view) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sd::setLogCapture(&swallow);  // the App's console lines are not what is checked here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Model model;
  auto backend = std::make_shared<CheckedBackend>(model);
  auto input = std::make_shared<sd::Input>(backend);
  sd::AppConfig cfg;
  cfg.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  cfg.platform = std::make_shared<FuzzPlatform>(input, std::make_shared<CheckedClipboard>(model));
  auto app = sd::NewApp(cfg);
  app->startCapture = [] {};
  // No approval hold: the sequence decides when the customer approves.
  app->consent = std::make_unique<sd::consentState>(
      sd::ConsentOptions{.requireAttach = true, .approveHold = {}, .now = {}});

  bool connected = false;
  int steps = 0;
  // A step that releases what the operator holds; `withdraws`: control is gone after it.
  auto stop = [&](const char* what, bool withdraws, auto&& fn) {
    model.releasing = true;
    fn();
    if (withdraws) model.allowed = false;
    model.releasing = false;
    SD_CHECK(backend->nothingHeld(), "nothing is held after a stop", what);
  };
  while (in.remaining_bytes() > 0 && steps++ < 64) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:  // the customer approves viewing and control
        app->approveShare();
        app->approveControl();
        model.allowed = app->consent->snapshot().second;
        break;
      case 1:
        stop("revoking control", true, [&] { app->revokeControl(); });
        break;
      case 2:
        stop("revoking the share", true, [&] { app->revokeShare(); });
        break;
      case 3:  // the connection ends as runWebSocket ends it; the approvals stay
        if (!connected) break;
        stop("the connection's end", false, [&] {
          app->releasePressedInputs();
          app->consent->setAttached(false);
        });
        connected = false;
        break;
      case 4:  // a new connection as runWebSocket starts it
        stop("a new connection", true, [&] {
          if (app->prepareConsentForNewConnection()) app->input->resetForConnection();
        });
        connected = true;
        break;
      case 5:  // the join acknowledgement attaches the operator
        if (!connected) break;
        {
          sd::Message sys;
          sys.type = "Sys";
          sys.id = "client-" + std::to_string(steps);
          app->handleMessage(sys);
        }
        break;
      default:  // an operator message
        if (!connected) break;
        {
          sd::Message m = operation(in);
          if (m.quit && *m.quit) m.quit.reset();  // ending the program ends the sequence
          app->handleMessage(m);
        }
        break;
    }
  }
  model.releasing = true;
  app->shutdown(false);
  SD_CHECK(backend->nothingHeld(), "nothing is held after the shutdown");
  app.reset();
  return 0;
}
