/*
 * Keeps the state for resuming a session in a small JSON file under the user's configuration
 * directory, and removes the autostart entry. Save and Load share the path and the member names;
 * ConsumeResume is a Load followed by a Save. The environment is passed in as a Lookup, so the
 * paths depend on it alone. Machine scope is refused by the state functions, while
 * unregisterAutoStart accepts it as nothing to do.
 */
#include "app/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "base/durable_file.h"

namespace sd::persist {
namespace {

constexpr const char* kDirName = "SorvelDesk";
constexpr const char* kFileName = "session.json";
constexpr const char* kAutostartName = "com.sorveldesk.resume.desktop";
// A saved state is a few hundred bytes; anything much larger is not ours.
constexpr size_t kStateFileLimit = 64 * 1024;

Error sysErr(int err) {
  return Error(std::strerror(err));
}

}  // namespace

const char* scopeName(int scope) {
  // Any value other than the machine scope reads as "user".
  return scope == kScopeMachine ? "machine" : "user";
}

const Error& errMachineScope() {
  static const Error e("persist: machine scope is Windows only");
  return e;
}

const Error& errNoSavedState() {
  static const Error e("persist: no saved state");
  return e;
}

Result<std::string> userConfigDir(const Lookup& env) {
  std::string dir = lookupValue(env, "XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative path would make the location depend on the working directory; it is an error and
    // does not fall back to HOME.
    if (dir[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = lookupValue(env, "HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

Result<std::string> statePath(const Lookup& env, int scope) {
  if (scope == kScopeMachine) return fail(errMachineScope());
  auto dir = userConfigDir(env);
  if (!dir) return fail(dir.error());
  return *dir + "/" + kDirName + "/" + kFileName;
}

Status Save(const Lookup& env, int scope, const SavedState& st) {
  if (scope == kScopeMachine) return fail(errMachineScope());
  auto base = userConfigDir(env);
  if (!base) return fail(Error::wrap("persist: config dir", base.error()));
  std::string dir = *base + "/" + kDirName;
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  // The base directory is created with default permissions, but the application's own is made for
  // the owner alone, hence the separate mkdir. One that already exists is accepted with the mode
  // it has.
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return fail(Error::wrap("persist: mkdir", Error(ec.message())));

  // The token has no protected store here; it stays in memory only.
  nlohmann::ordered_json j;
  j["code"] = st.code;
  j["resume"] = st.resume;
  // Members at zero or false are left out; Load leaves the field of a missing member at its
  // initial value.
  if (st.windowMs != 0) j["window_ms"] = st.windowMs;
  if (st.gateOn) j["gate_on"] = true;
  if (st.secureDesktopOn) j["secure_desktop_on"] = true;
  // The replace handler turns invalid UTF-8 into the replacement character; the default one would
  // throw out of Save.
  std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto w = writeFileDurable(dir + "/" + kFileName, text, 0600); !w) {
    return fail(Error::wrap("persist: write", w.error()));
  }
  return {};
}

// Apart from machine scope, every failure, be it an unreadable file, bad JSON or a wrong type, is
// reported as errNoSavedState, so callers have one case to handle.
Result<SavedState> Load(const Lookup& env, int scope) {
  if (scope == kScopeMachine) return fail(errMachineScope());
  auto path = statePath(env, scope);
  if (!path) return fail(errNoSavedState());
  auto text = readFileLimited(*path, kStateFileLimit);
  if (!text) return fail(errNoSavedState());
  SavedState st;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return fail(errNoSavedState());
    // These three readers return false only for a value of the wrong type. A missing or null
    // member counts as fine and leaves the target untouched.
    auto str = [&](const char* k, std::string& dst) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    auto boolean = [&](const char* k, bool& dst) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_boolean()) return false;
      dst = it->get<bool>();
      return true;
    };
    auto integer = [&](const char* k, int64_t& dst) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_number_integer()) return false;
      // Above INT64_MAX the conversion would wrap: 9223372036854775808 would come out negative.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return false;
      }
      dst = it->get<int64_t>();
      return true;
    };
    // A "token" member is not read: this platform never writes one, so one found in the file
    // was put there by someone else.
    bool ok = str("code", st.code) && boolean("resume", st.resume) &&
              integer("window_ms", st.windowMs) && boolean("gate_on", st.gateOn) &&
              boolean("secure_desktop_on", st.secureDesktopOn);
    if (!ok) return fail(errNoSavedState());
  } catch (const nlohmann::json::exception&) {
    return fail(errNoSavedState());
  }
  // The code must survive normalisation, yet it is returned as stored, so a caller that needs the
  // normalised form has to apply it again.
  if (normalizeStartupCode(st.code).empty()) return fail(errNoSavedState());
  // The file may have been edited, so the window is brought into range on reading, whatever number
  // it holds.
  st.windowMs = clampRebootWindowMs(st.windowMs);
  return st;
}

Status ConsumeResume(const Lookup& env, int scope) {
  auto st = Load(env, scope);
  if (!st) return fail(st.error());
  // Only the resume flag is cleared; the code and gates are written back, so the state stays
  // loadable. Members that Load does not read are lost in the rewrite.
  st->resume = false;
  return Save(env, scope, *st);
}

Status Clear(const Lookup& env, int scope) {
  auto path = statePath(env, scope);
  if (!path) return fail(path.error());
  // A file that is already gone counts as cleared, which makes repeated calls succeed.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(Error::wrap("persist: remove", sysErr(errno)));
  }
  return {};
}

Result<std::string> launchAgentPath(const Lookup& env) {
  auto dir = userConfigDir(env);
  if (!dir) return fail(Error::wrap("autostart: home dir", dir.error()));
  return *dir + "/autostart/" + kAutostartName;
}

Status unregisterAutoStart(const Lookup& env, int scope) {
  // Succeeds without touching anything, so cleanup can run for either scope without a special
  // case.
  if (scope == kScopeMachine) return {};
  auto path = launchAgentPath(env);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(Error::wrap("autostart: remove LaunchAgent", sysErr(errno)));
  }
  return {};
}

}  // namespace sd::persist
