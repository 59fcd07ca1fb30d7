#pragma once
// The consent gate: the one place that decides whether anything of the screen may leave
// this machine (share) and whether remote input may reach it (control, which requires
// share). Every producer asks the gate right before it acts, inside a begin/end bracket,
// so that a withdrawal can wait for whatever was already in flight.
//
// The gate only decides what this machine sends and injects; it performs no operator
// authentication and no server-side authorisation. Its lock is a leaf: while holding it
// the gate calls nothing but its clock, and it never waits.
//
// Thread contract: any thread may ask the gate; a bracket's guard may end on another thread
// than the one that began it (a desktop switch ends on the worker that ran it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/signal.h"

namespace sd {

// Texts of the two approval blocks.
inline constexpr const char* kBlockNotAttached = "オペレーターとつながる前です";
inline constexpr const char* kBlockRecentInput = "遠隔の入力の直後です";

// Mouse buttons in the pressed set: false = left, true = right.
using MouseButton = bool;

struct PressedInputs {
  std::vector<MouseButton> buttons;
  std::vector<std::string> names;
};

class consentState;

// One bracket of the gate: a send, an input or a control send that the gate let through
// and that a withdrawal waits for. Move-only; the bracket ends when its guard is destroyed
// or released, however the scope that holds it is left. An empty guard (false) means the
// gate refused.
class ConsentBracket {
 public:
  enum class Kind { send, input, controlSend };

  ConsentBracket() = default;
  ~ConsentBracket() { release(); }
  ConsentBracket(ConsentBracket&& o) noexcept
      : gate_(std::exchange(o.gate_, nullptr)), kind_(o.kind_), epoch_(o.epoch_) {}
  ConsentBracket& operator=(ConsentBracket&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::exchange(o.gate_, nullptr);
      kind_ = o.kind_;
      epoch_ = o.epoch_;
    }
    return *this;
  }
  ConsentBracket(const ConsentBracket&) = delete;
  ConsentBracket& operator=(const ConsentBracket&) = delete;

  explicit operator bool() const { return gate_ != nullptr; }
  // The control epoch an input or control send was let through in (0 for a send).
  uint64_t epoch() const { return epoch_; }
  // Ends the bracket now; later calls (and the destructor) do nothing.
  void release();

 private:
  friend class consentState;
  ConsentBracket(consentState* gate, Kind k, uint64_t epoch)
      : gate_(gate), kind_(k), epoch_(epoch) {}

  consentState* gate_ = nullptr;
  Kind kind_ = Kind::send;
  uint64_t epoch_ = 0;
};

struct ConsentOptions {
  bool requireAttach = true;
  Clock::duration approveHold = std::chrono::seconds(1);
  // Time source for the approval hold; the steady clock when absent. The quiescence
  // waits always measure real time.
  std::function<Clock::time_point()> now;
};

class consentState {
 public:
  explicit consentState(ConsentOptions opts = {});
  consentState(const consentState&) = delete;
  consentState& operator=(const consentState&) = delete;

  // --- queries ---
  bool gateOn() const { return gateOn_; }
  bool shareAllowed();
  // (share, share && control)
  std::pair<bool, bool> snapshot();
  uint64_t epoch();
  bool epochMatches(uint64_t e);
  bool controlEpochMatches(uint64_t e);
  bool isAttached();
  // Why an approval would be refused now, or empty.
  std::string approveBlocked();

  // --- brackets: a non-empty guard holds the bracket until it is destroyed or released ---
  // Share approved.
  ConsentBracket beginSend();
  // Share and control approved.
  ConsentBracket beginInput();
  // Share and control approved (both carry the control epoch).
  ConsentBracket beginControlSend();

  // --- pressed inputs of the operator ---
  void noteMouseDown(MouseButton b);
  void noteMouseUp(MouseButton b);
  void noteKeyDown(const std::string& name);
  void noteKeyUp(const std::string& name);
  // Returns and clears the pressed buttons and keys (in no fixed order).
  PressedInputs takePressed();
  // Marks the release of pressed inputs as remote input: restarts the approval hold.
  void noteRemoteRelease();

  // --- permission changes ---
  // The new share epoch; nothing when refused, and then everything is left unchanged.
  std::optional<uint64_t> approveShare();
  bool approveControl();
  // Withdraws share and thereby control; epochs stay.
  void denyShare();
  void denyControl();
  void setAttached(bool v);

  // --- waits (take the lock only while looking) ---
  // Waits until no tracked work is in flight (sends and/or inputs, as asked) or `timeout`
  // has passed; true when quiet. A timeout of 0 looks once.
  bool waitQuiesce(Clock::duration timeout, bool sends, bool inputs);
  void waitQuiesceUnbounded(bool sends, bool inputs);

 private:
  friend class ConsentBracket;
  void endSend();
  void endInput();
  void endControlSend();

  Clock::time_point nowLocked() const;
  std::string approveBlockedLocked() const;
  bool busy(bool sends, bool inputs);

  // How often a waiter looks again when no signal arrives (a signal may have been taken
  // by another waiter).
  static constexpr auto kQuiescePoll = std::chrono::milliseconds(2);

  std::mutex mu_;
  WakeQueue quiesce_;
  const bool gateOn_ = true;
  bool share_ = false;
  bool control_ = false;
  uint64_t shareEpoch_ = 0;
  uint64_t controlEpoch_ = 0;
  int64_t sendInFlight_ = 0;
  int64_t inputInFlight_ = 0;
  std::set<MouseButton> mouseDown_;
  std::set<std::string> keysDown_;
  const bool requireAttach_;
  bool attached_ = false;
  const Clock::duration approveHold_;
  std::optional<Clock::time_point> lastRemoteInput_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace sd
