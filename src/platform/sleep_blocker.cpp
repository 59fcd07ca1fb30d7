/*
 * Takes and drops a screen saver inhibition over the session bus. Blocker keeps the held flag and
 * the id under its lock and calls two injected functions. newSleepBlocker injects a pair sharing
 * one ScreenSaverInhibitor, which remembers the connection each cookie was made on. The cookie
 * from Acquire becomes the id that Release hands back, which is how the right connection is found
 * and closed.
 */
#include "platform/sleep_blocker.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

namespace sd {

Blocker::Blocker(bool enabled, CreateFn create, DestroyFn destroy)
    : enabled(enabled), create(std::move(create)), destroy(std::move(destroy)) {}

Status Blocker::Acquire() {
  std::lock_guard lk(mu);
  if (!enabled || held) return {};
  // Runs with the lock held, so Release and Held on other threads wait for it. On failure held
  // stays false, and a later Acquire tries again.
  auto r = create();
  if (!r) return fail(r.error());
  id = *r;
  held = true;
  return {};
}

void Blocker::Release() {
  std::lock_guard lk(mu);
  if (!held) return;
  destroy(id);
  held = false;
  id = 0;
}

bool Blocker::Held() const {
  std::lock_guard lk(mu);
  return held;
}

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// Inhibitions are tied to the bus connection that made them, so each held cookie keeps
// its connection open until it is released. The Blocker's lock serialises the calls.
class ScreenSaverInhibitor {
 public:
  Result<uint32_t> inhibit() {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
      return fail(fmt::format("ScreenSaver.Inhibit failed: session bus: {}", std::strerror(-r)));
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, kService, kPath, kService, "Inhibit");
    if (r >= 0) r = sd_bus_message_append(call, "ss", "SorvelDesk", kSleepAssertionName);
    if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUsec, &err, &reply);
    uint32_t cookie = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &cookie);
    std::string why;
    if (r < 0) {
      // Built before the frees below, because err owns the name and message strings.
      why = sd_bus_error_is_set(&err)
                ? fmt::format("{}: {}", err.name, err.message ? err.message : "")
                : std::string(std::strerror(-r));
    }
    sd_bus_error_free(&err);
    // Both pointers may still be null here after an early failure; unref accepts that.
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (r < 0) {
      sd_bus_flush_close_unref(bus);
      return fail(fmt::format("ScreenSaver.Inhibit failed: {}", why));
    }
    buses_[cookie] = bus;
    return cookie;
  }

  void uninhibit(uint32_t cookie) {
    auto it = buses_.find(cookie);
    if (it == buses_.end()) return;
    sd_bus* bus = it->second;
    buses_.erase(it);
    if (cookie != 0) {
      sd_bus_error err = SD_BUS_ERROR_NULL;
      sd_bus_call_method(bus, kService, kPath, kService, "UnInhibit", &err, nullptr, "u", cookie);
      sd_bus_error_free(&err);
    }
    // Closing the connection also ends the inhibition with services that track callers.
    sd_bus_flush_close_unref(bus);
  }

  // uninhibit erases the entry it is given, so the loop ends.
  ~ScreenSaverInhibitor() {
    while (!buses_.empty()) uninhibit(buses_.begin()->first);
  }

 private:
  std::map<uint32_t, sd_bus*> buses_;
};

}  // namespace

std::unique_ptr<Blocker> newSleepBlocker(bool enabled) {
  // Shared because both lambdas, and any copies std::function makes of them, must use the same
  // cookie map.
  auto inh = std::make_shared<ScreenSaverInhibitor>();
  return std::make_unique<Blocker>(
      enabled, [inh] { return inh->inhibit(); }, [inh](uint32_t id) { inh->uninhibit(id); });
}

}  // namespace sd
