// The control channel's address parsing: the WebSocket URL, the proxy chosen for it from
// the proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY) or the desktop's resolver, and the
// proxy URL, through dialWebSocket with a context cancelled beforehand, which parses
// everything and then stops before any connection is made. Also the password redaction of
// logged proxy addresses.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "fuzz_check.h"
#include "platform/proxy.h"
#include "session/ws_transport.h"

namespace {

using sd::fuzz::printable;

// Iterating as unsigned char keeps bytes from 0x80 up out of the `<= 0x20` test; with a signed
// char they would be negative and UTF-8 text would be reported as control characters. An embedded
// NUL is seen too, since the loop runs over the string's length.
bool hasControlOrSpace(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Two levels of check: idempotence must hold for whatever bytes arrive, while the exact output is
// compared only when the pieces leave one possible reading of the URL.
void checkRedaction(FuzzedDataProvider& in) {
  std::string user = in.ConsumeRandomLengthString(16);
  std::string pass = in.ConsumeRandomLengthString(16);
  std::string rest = in.ConsumeRandomLengthString(32);
  std::string url = "http://" + user + ":" + pass + "@" + rest;
  std::string red = sd::redactURL(url);
  SD_CHECK(sd::redactURL(red) == red, "redaction is idempotent", printable(url));
  auto plain = [](const std::string& s) { return s.find_first_of(":/?#@") == std::string::npos; };
  // The rest may hold ":", "/", "?" or "#", but a second "@" would make the end of the user
  // information ambiguous.
  auto hostPart = [](const std::string& s) { return s.find_first_of("@") == std::string::npos; };
  if (plain(user) && plain(pass) && hostPart(rest)) {
    // With the user information as the only "@" and ":" before the host, exactly the
    // password is hidden.
    SD_CHECK(red == "http://" + user + ":xxxxx@" + rest, "the password is replaced",
             printable(url) + " -> " + printable(red));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The order of the Consume calls defines what each input byte means, so reordering them changes
  // what saved corpus inputs exercise. Bit 0 selects the spelling of the variable names, bit 1
  // makes the desktop resolver fail.
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const bool lower = flags & 1;
  std::string httpProxy = in.ConsumeRandomLengthString(64);
  std::string httpsProxy = in.ConsumeRandomLengthString(64);
  std::string noProxy = in.ConsumeRandomLengthString(64);
  std::vector<std::string> desktop;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < n; ++i) desktop.push_back(in.ConsumeRandomLengthString(48));
  const bool desktopFails = flags & 2;
  checkRedaction(in);
  // Takes everything left, so it has to stay the last read from the provider.
  std::string url = in.ConsumeRemainingBytesAsString();

  // Captures by value, so the lookup owns its strings. Only one spelling, upper or lower case, is
  // answered per run, and an empty value is returned as set but empty, not as missing.
  sd::Lookup env = [=](std::string_view name) -> std::optional<std::string> {
    auto pick = [&](const char* upper, const char* lowerName,
                    const std::string& v) -> std::optional<std::string> {
      if (name == (lower ? lowerName : upper)) return v;
      return std::nullopt;
    };
    if (auto v = pick("HTTP_PROXY", "http_proxy", httpProxy)) return v;
    if (auto v = pick("HTTPS_PROXY", "https_proxy", httpsProxy)) return v;
    if (auto v = pick("NO_PROXY", "no_proxy", noProxy)) return v;
    return std::nullopt;
  };
  // An empty variable counts as not configured, and NO_PROXY alone configures nothing.
  const bool configured = !httpProxy.empty() || !httpsProxy.empty();

  auto decision = sd::envProxyFor(env, url);
  if (decision) {
    SD_CHECK(decision->configured == configured, "configured follows the proxy variables");
    if (decision->proxy) {
      SD_CHECK(decision->proxy->find("://") != std::string::npos, "a chosen proxy is a URL");
      SD_CHECK(noProxy != "*", "NO_PROXY=* bypasses every proxy");
    }
  } else {
    // With both proxy variables empty, even a malformed URL must get a decision instead of an
    // error.
    SD_CHECK(configured, "only a configured environment can refuse a URL");
    SD_CHECK(!decision.error().message().empty(), "a refusal has an error text");
  }

  // Holds `desktop` by reference, so it must not be called after this function returns. The list
  // may be empty.
  sd::SystemResolver system =
      [&](const std::string& asked) -> sd::Result<std::vector<std::string>> {
    SD_CHECK(!asked.starts_with("ws://") && !asked.starts_with("wss://"),
             "the desktop resolver is asked with an http(s) URL", printable(asked));
    if (desktopFails) return sd::fail("resolver failed");
    return desktop;
  };
  sd::ProxyFunc proxy = sd::Func(env, system);

  int asked = 0;
  std::optional<std::string> chosen;
  sd::DialOptions opts;
  // Wraps the real choice to count calls, check the target and remember the result, then passes
  // that result on unchanged. `chosen` stays empty for a direct connection or a failed choice.
  opts.proxy = [&](const sd::ContextPtr& lookupCtx,
                   const std::string& target) -> sd::Result<std::optional<std::string>> {
    ++asked;
    SD_CHECK(target.starts_with("https://"), "the proxy is chosen for an https URL",
             printable(target));
    SD_CHECK(target.find('#') == std::string::npos, "the fragment is not sent", printable(target));
    // The dial's own context is already cancelled; the choice itself is still made.
    (void)lookupCtx;
    auto r = proxy(sd::Context::background(), target);
    if (r && *r) chosen = **r;
    return r;
  };
  auto ctx = sd::Context::withCancel(sd::Context::background());
  ctx->cancel();
  auto conn = sd::dialWebSocket(ctx, url, opts);
  SD_CHECK(!conn, "a cancelled dial makes no connection");
  SD_CHECK(!conn.error().message().empty(), "a failed dial has an error text");
  // Zero is allowed: a URL can be refused before a proxy is needed.
  SD_CHECK(asked <= 1, "the proxy is chosen at most once");
  // The cancellation error separates a fully parsed dial from a refused address; for other errors
  // only the text is checked.
  if (conn.error().sameAs(sd::errCanceled())) {
    // Every part was accepted; only the cancelled context stopped the dial.
    SD_CHECK(url.starts_with("wss://"), "only wss URLs are dialled", printable(url));
    SD_CHECK(asked == 1, "an accepted URL asks for its proxy");
    SD_CHECK(!hasControlOrSpace(url), "an accepted URL has no control characters or spaces",
             printable(url));
    if (chosen) {
      SD_CHECK(sd::toLowerAscii(chosen->substr(0, 7)) == "http://",
               "an accepted proxy is an http URL", printable(*chosen));
      SD_CHECK(!hasControlOrSpace(*chosen),
               "an accepted proxy URL has no control characters or spaces", printable(*chosen));
    }
  }
  return 0;
}
