#pragma once
// Proxy selection for outbound HTTP and WebSocket connections: the proxy variables of
// the environment first, then the desktop's proxy settings and PAC scripts (libproxy).

#include <functional>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace sd {

// Answers with a proxy URL, none for a direct connection, or an error.
using ProxyFunc = std::function<Result<std::optional<std::string>>(const std::string& url)>;

// Something that resolves proxies for a URL the way the desktop is configured.
// Returns the proxy URLs in order of preference; "direct://" means no proxy.
using SystemResolver = std::function<Result<std::vector<std::string>>(const std::string& url)>;

// A new function with its own once-only "Using proxy: %s" line.
ProxyFunc Func();
// The same with the environment and the system resolver given (tests).
ProxyFunc Func(Lookup env, SystemResolver system);

// The libproxy-backed resolver, created once per process.
SystemResolver libproxyResolver();

// The standard environment rules (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case
// forms). `configured` tells whether any HTTP or HTTPS proxy variable is set at all.
struct EnvProxyDecision {
  bool configured = false;
  std::optional<std::string> proxy;
};
Result<EnvProxyDecision> envProxyFor(const Lookup& env, const std::string& url);

// The URL with any password replaced by "xxxxx".
std::string redactURL(const std::string& url);

}  // namespace sd
