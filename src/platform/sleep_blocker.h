#pragma once
// Keeps the desktop from idling into sleep or blanking while a session is joined.
// The platform calls are injected so the logic can run without a desktop session.
//
// Thread contract: Acquire and Release may be called from any thread; the blocker's lock
// serialises them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace sd {

class Blocker {
 public:
  using CreateFn = std::function<Result<uint32_t>()>;
  using DestroyFn = std::function<void(uint32_t)>;

  Blocker(bool enabled, CreateFn create, DestroyFn destroy);

  // Holds one inhibition: nothing when disabled or already held.
  Status Acquire();
  // Releases a held inhibition; harmless when nothing is held.
  void Release();
  bool Held() const;

 private:
  mutable std::mutex mu;
  bool enabled;
  bool held = false;
  uint32_t id = 0;
  CreateFn create;
  DestroyFn destroy;
};

inline constexpr const char* kSleepAssertionName = "SorvelDesk remote session active";

// The blocker wired to org.freedesktop.ScreenSaver on the session bus.
std::unique_ptr<Blocker> newSleepBlocker(bool enabled);

}  // namespace sd
