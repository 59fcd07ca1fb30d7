/*
 * Turns the command line and the environment into plain values before the App runs. Parsing never
 * fails: a start-up code or desk secret of the wrong shape becomes an empty string, and an unknown
 * argument is passed over. The endpoint resolution picks one host and builds the three service
 * URLs from it, while the feature test here gives the on/off reading that several switches share.
 * Nothing here keeps state between calls.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include "buildinfo.h"

namespace sd {
namespace {

// The length is compared first, so an empty string fails for the lengths used here (6 and 64). It
// works on bytes: a full-width digit takes several and matches neither test.
bool allMatch(const std::string& s, size_t len, bool (*ok)(char)) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

}  // namespace

std::string normalizeStartupCode(const std::string& s) {
  return allMatch(s, 6, [](char c) { return c >= '0' && c <= '9'; }) ? s : std::string();
}

std::string normalizeDeskSecret(const std::string& s) {
  // Upper-case hex is refused, not lowered: 64 characters with one 'A' among them give an empty
  // secret.
  return allMatch(s, 64, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })
             ? s
             : std::string();
}

startupOptions parseStartupArgs(const std::vector<std::string>& args) {
  startupOptions o;
  // Later arguments overwrite earlier ones, so of two codes the last counts, even when it is
  // malformed and clears the first.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--code") {
      // The next argument is consumed as the value whatever it looks like: `--code --resume`
      // leaves the code empty and does not set resume. As the last argument, `--code` has no
      // effect.
      if (i + 1 < args.size()) o.code = normalizeStartupCode(args[++i]);
    } else if (a.starts_with("--code=")) {
      // 7 is the length of "--code=" and 14 below that of "--desk-secret=". With nothing after the
      // sign, the earlier value stays.
      if (a.size() > 7) o.code = normalizeStartupCode(a.substr(7));
    } else if (a == "--desk-secret") {
      if (i + 1 < args.size()) o.deskSecret = normalizeDeskSecret(args[++i]);
    } else if (a.starts_with("--desk-secret=")) {
      if (a.size() > 14) o.deskSecret = normalizeDeskSecret(a.substr(14));
    } else if (a == "--resume") {
      o.resume = true;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--elevated") {
      o.elevatedHandoff = true;
    } else if (a == "--gate-reboot-resume") {
      o.gateRebootResume = true;
    } else if (a == "--gate-secure-desktop") {
      o.gateSecureDesktop = true;
    } else if (a == "--service-managed") {
      o.serviceManaged = true;
    } else if (a == "--desk-agent") {
      o.mode = "desk-agent";
    } else if (a == "--desk-service") {
      o.mode = "desk-service";
    }
  }
  return o;
}

bool featureEnabled(const Lookup& env, std::string_view name) {
  std::string v = toLowerAscii(trimSpace(lookupValue(env, name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Endpoints Resolve(const Lookup& env) {
  Endpoints ep;
  ep.Host = trimSpace(lookupValue(env, "SORVEL_RELAY_HOST"));
  // An unset or blank host falls back to staging, so production has to be named explicitly.
  if (ep.Host.empty()) ep.Host = build::kStagingHost;
  // The match is exact, case included; another spelling of the same host counts as "custom". Env
  // is only a label here, as the URLs follow Host alone.
  if (ep.Host == build::kProductionHost) {
    ep.Env = "production";
  } else if (ep.Host == build::kStagingHost) {
    ep.Env = "staging";
  } else {
    ep.Env = "custom";
  }
  ep.RC = "wss://" + ep.Host + "/ws/rc/";
  ep.FT = "wss://" + ep.Host + "/ws/ft/";
  ep.VerCheck = "https://" + ep.Host + "/ver/check/";
  return ep;
}

std::string titleString() {
  return fmt::format("SorvelDesk v{}.{}.{}", build::kVersionMajor, build::kVersionMinor,
                     build::kVersionPatch);
}

std::string shortVersion() {
  return fmt::format("v{}.{}.{}", build::kVersionMajor, build::kVersionMinor, build::kVersionPatch);
}

}  // namespace sd
