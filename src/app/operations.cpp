/*
 * Carries out the operator's commands, in two groups. Input commands first obtain a bracket from
 * the consent gate, are timed for the latency measurement (the clipboard excepted) and then reach
 * the Input object, with pointer positions mapped from the viewer's frame to the shared display.
 * The remaining commands adjust codec, quality or tile state and do not ask the gate. Presses and
 * releases are also reported to the gate, and a desktop switch takes its bracket along to a
 * worker.
 */
#include "app/operations.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/app.h"
#include "base/log.h"
#include "base/log_format.h"
#include "control/clipboard.h"
#include "control/input.h"
#include "control/keys.h"
#include "control/text.h"
#include "protocol/message.h"

namespace sd {

namespace {

// Wall-clock nanoseconds, because sendFrame subtracts lastInputAt from a system-clock time in the
// same unit.
int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A command listed here needs control permission; a new one that injects input must be added, or
// it would bypass beginInput.
bool isInputCommand(const std::string& cmd) {
  return cmd == "key" || cmd == "mouse" || cmd == "scroll" || cmd == "spaces" || cmd == "clipboard";
}

// Rounds half away from zero and clamps to [lo, hi]; `v` must not be NaN.
int roundClamp(double v, int lo, int hi) {
  // The range is checked while the value is still a double, since converting one that does not fit
  // an int is undefined.
  double r = std::round(v);
  if (r < lo) return lo;
  if (r > hi) return hi;
  return static_cast<int>(r);
}

// A mapped key goes down, up or, when the message states neither, is tapped. Only separate downs
// and ups are noted with the gate, as a tap leaves nothing held. "down" is tested first, so it
// wins over a contradicting pressed=false.
void keyCommand(const Message& m, Input& in, consentState& gate) {
  if (m.key.empty()) return;
  std::string k = normalizeKeyName(m.key);
  const bool release = m.action == "up" || (m.pressed && !*m.pressed);
  if (k == "kanji") {
    // The half-/full-width toggle of a JIS keyboard: one tap of the kana key on press.
    if (!release) in.KeyPress("kana");
    return;
  }
  if (KeyMapped(k)) {
    if (m.action == "down" || (m.pressed && *m.pressed)) {
      in.KeyDown(k);
      gate.noteKeyDown(k);
    } else if (release) {
      in.KeyUp(k);
      gate.noteKeyUp(k);
    } else {
      in.KeyPress(k);
    }
    return;
  }
  // A character without a mapped key is typed as text on anything but its release; otherwise a
  // press and release pair would type it twice.
  if (!release && isPrintableChar(k)) in.TypeText(k);
}

void mouseCommand(App& app, const Message& m, Input& in, consentState& gate) {
  InputPoint p = resolveOperationPoint(app, m);
  // Skips the move when the pointer is already there. An unresolved point leaves the pointer where
  // it is, but the button below still acts.
  if (p.ok && in.inputCursorPos() != std::make_pair(p.x, p.y)) in.MoveMouse(p.x, p.y);
  if (!m.button) return;
  switch (*m.button) {
    case 1:
      in.MouseDown(false);
      gate.noteMouseDown(false);
      break;
    case 2:
      in.MouseUp(false);
      gate.noteMouseUp(false);
      break;
    case 3:
      in.MouseDown(true);
      gate.noteMouseDown(true);
      break;
    case 4:
      in.MouseUp(true);
      gate.noteMouseUp(true);
      break;
    default:
      break;
  }
}

void scrollCommand(App& app, const Message& m, Input& in) {
  // Tested before the pointer is moved, so a scroll without a usable delta has no effect at all.
  if (!m.delta || *m.delta == 0 || std::isnan(*m.delta)) return;
  InputPoint p = resolveOperationPoint(app, m);
  if (p.ok) in.MoveMouse(p.x, p.y);
  // A positive delta (the operator scrolled down) is a negative wheel value.
  in.ScrollWheel(-scrollLines(*m.delta));
}

void tileResetCommand(App& app, const Message& m) {
  auto s = app.currentSession();
  if (auto* n = s ? s->nego.get() : nullptr) {
    // Only a confirmed tile codec has tile state to reset. The encoder is asked for a keyframe and
    // the flag is raised for the sending side; under another codec the request is just logged.
    if (auto r = n->Confirmed(); r && r->Codec == transport::kCodecTileBatch) {
      if (app.tileEnc) app.tileEnc->RequestKeyframe();
      app.tileResetSubmit.store(true);
      logf("Tile reset requested: reason={}", goQuoteCut(m.reason));
      return;
    }
  }
  logf("Tile reset ignored: codec is not TileBatchV1 (reason={})", goQuoteCut(m.reason));
}

}  // namespace

std::string normalizeKeyName(const std::string& key) {
  static const std::pair<const char*, const char*> aliases[] = {
      {" ", "space"},
      {"Eisu", "eisu"},
      {"Convert", "henkan"},
      {"Hankaku", "kanji"},
      {"Zenkaku", "kanji"},
      {"KanaMode", "kana"},
      {"KanjiMode", "kanji"},
      {"NonConvert", "muhenkan"},
      {"ZenkakuHankaku", "kanji"},
      {"HiraganaKatakana", "kana"},
  };
  std::string k = key;
  // The loop does not stop at a match, which works because no replacement is itself an alias
  // further down. Matching is case-sensitive.
  for (const auto& [from, to] : aliases) {
    if (k == from) k = to;
  }
  if (k == "ctrl") k = "command";
  return k;
}

int scrollLines(double delta) {
  if (std::isnan(delta) || delta == 0) return 0;
  double lines = std::trunc(delta / 100);
  // A small movement still scrolls: 40 truncates to 0 and becomes 1, -40 becomes -1. 250 gives 2,
  // and 5000 gives 50, which the clamp cuts to 10.
  if (lines == 0) lines = delta > 0 ? 1 : -1;
  return static_cast<int>(std::clamp(lines, -10.0, 10.0));
}

InputPoint resolveInputPoint(const Message& m, const capture::Rect& b,
                             const transport::FrameMeta& meta) {
  // Widened before subtracting, so that extreme rectangle edges cannot overflow an int.
  const int64_t w = static_cast<int64_t>(b.MaxX) - b.MinX;
  const int64_t h = static_cast<int64_t>(b.MaxY) - b.MinY;
  if (w <= 0 || h <= 0) return {};
  double fx, fy;
  if (m.coordSpace.empty() || m.coordSpace == "send") {
    // A sent size below 2 would make the divisor below zero or negative.
    if (!m.x || !m.y || meta.SendW < 2 || meta.SendH < 2) return {};
    // Scaling by size minus one makes the last frame pixel land on the last display pixel. With a
    // frame 960 wide on a display 1920 wide, x=959 gives 1919, and x=480 gives 960.5005, rounded
    // to 961.
    fx = static_cast<double>(*m.x) * static_cast<double>(w - 1) /
         static_cast<double>(meta.SendW - 1);
    fy = static_cast<double>(*m.y) * static_cast<double>(h - 1) /
         static_cast<double>(meta.SendH - 1);
  } else if (m.coordSpace == "normalized") {
    // NaN has to be refused here: std::clamp would let it through, and roundClamp does not accept
    // it.
    if (!m.nx || !m.ny || std::isnan(*m.nx) || std::isnan(*m.ny)) return {};
    fx = std::clamp(*m.nx, 0.0, 1.0) * static_cast<double>(w - 1);
    fy = std::clamp(*m.ny, 0.0, 1.0) * static_cast<double>(h - 1);
  } else {
    return {};
  }
  // The offset is added after rounding, as integer pixels; the clamp keeps the point on
  // the display whatever the input was.
  int x = roundClamp(fx, 0, static_cast<int>(w - 1)) + b.MinX;
  int y = roundClamp(fy, 0, static_cast<int>(h - 1)) + b.MinY;
  return {x, y, true};
}

InputPoint resolveOperationPoint(App& app, const Message& m) {
  int monitor;
  ClientSessionPtr s;
  {
    // Monitor and session are copied under one lock so that they belong together; the display
    // query and the session's metadata are read after it is released.
    std::lock_guard lk(app.mu);
    monitor = app.currentMonitor;
    s = app.session;
  }
  std::optional<transport::FrameMeta> last;
  if (s) last = s->meta().last;
  if (!app.capSrc) return {};
  auto bounds = app.capSrc->DisplayBounds(monitor);
  if (!bounds) return {};
  transport::FrameMeta meta = last.value_or(transport::FrameMeta{});
  // With no frame yet, or a last frame from another monitor, the sent size says nothing about this
  // display. Its own size stands in, which maps "send" coordinates one to one.
  if (!last || meta.MonitorIndex != monitor) {
    meta.SendW = bounds->Dx();
    meta.SendH = bounds->Dy();
  }
  return resolveInputPoint(m, *bounds, meta);
}

namespace {

void queueSpaces(App& app, ConsentBracket inFlight, std::shared_ptr<Input> in,
                 const std::string& action) {
  consentState& gate = *app.consent;
  bool queued = app.spaces->post(
      [&gate, in = std::move(in), action, inFlight = std::move(inFlight)]() mutable {
        // Control may have been withdrawn while the switch was queued; the epoch kept in the
        // bracket then no longer matches and the action is skipped.
        if (gate.controlEpochMatches(inFlight.epoch())) in->SpacesControl(action);
      });
  // Remembers whether the previous post was refused, so a run of refusals is logged once, until a
  // post succeeds again.
  bool wasFull = app.spacesFull.exchange(!queued);
  if (!queued && !wasFull)
    logf("spaces: 前の切り替えが終わっていないため {} を破棄します", goQuoteCut(action));
}

}  // namespace

void handleCmdOperation(App& app, const Message& m) {
  const std::string& cmd = m.cmd;
  if (isInputCommand(cmd)) {
    consentState& gate = *app.consent;
    // Without control permission the command is dropped: nothing injected, nothing
    // marked, nothing logged.
    ConsentBracket inFlight = gate.beginInput();
    if (!inFlight) return;

    if (cmd != "clipboard") {
      int64_t now = unixNanos(app.wallNow());
      int64_t zero = 0;
      // Set only when no input is waiting for its frame, so in a burst the first input is the one
      // measured; sendFrame puts it back to zero.
      app.lastInputAt.compare_exchange_strong(zero, now);
      if (app.inputSnapshot) {
        // Every such input moves the deadline to one second from now, so continuous input keeps
        // extending it.
        app.inputBoostDeadline.store(now +
                                     std::chrono::nanoseconds(std::chrono::seconds(1)).count());
      }
    }

    // A shared copy, because a queued desktop switch can still use the Input after this function
    // has returned.
    std::shared_ptr<Input> in = app.input;
    if (cmd == "key") {
      keyCommand(m, *in, gate);
    } else if (cmd == "mouse") {
      mouseCommand(app, m, *in, gate);
    } else if (cmd == "scroll") {
      scrollCommand(app, m, *in);
    } else if (cmd == "spaces") {
      // Desktop switching may take a while; the reader goes on meanwhile. The switch runs
      // on the one desktop worker and holds the input bracket until it is done, so a
      // withdrawal of control waits for it; one still queued when control is withdrawn is
      // dropped.
      queueSpaces(app, std::move(inFlight), in, m.action);
    } else if (cmd == "clipboard") {
      if (!m.text.empty()) {
        app.clipboard->set(m.text);
        logf("Clipboard updated ({} bytes)", m.text.size());
      }
    }
    return;
  }

  if (cmd == "caps") {
    app.onViewerCaps(m.codecs, m.probe);
  } else if (cmd == "decode-fail") {
    app.onDecodeFail();
  } else if (cmd == "quality") {
    if (m.quality > 0) {
      {
        std::lock_guard lk(app.mu);
        // The minimum is taken at 64 bits before the cast, so a huge request becomes the maximum
        // instead of wrapping.
        app.qualityLevel = static_cast<int>(std::min<int64_t>(m.quality, app.qualityLevelMax));
      }
      logf("Quality changed to: {}", m.quality);
    }
  } else if (cmd == "tile-reset") {
    tileResetCommand(app, m);
  }
}

}  // namespace sd
