#pragma once
// Proxy selection for outbound HTTP and WebSocket connections: the proxy variables of
// the environment first, then the desktop's proxy settings and PAC scripts (libproxy).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace sd {

class TaskRunner;

// Answers with a proxy URL, none for a direct connection, or an error. The system
// resolver is asked under `ctx`: when the context ends before it answers, the call fails
// with the context's error (wrapped), whatever the resolver is still doing.
using ProxyFunc = std::function<Result<std::optional<std::string>>(const ContextPtr& ctx,
                                                                   const std::string& url)>;

// Something that resolves proxies for a URL the way the desktop is configured.
// Returns the proxy URLs in order of preference; "direct://" means no proxy. It may block
// (a PAC script, a WPAD search), and it cannot be interrupted.
using SystemResolver = std::function<Result<std::vector<std::string>>(const std::string& url)>;

// How long the end of a ProxyLookups waits for a system lookup that is still running.
inline constexpr std::chrono::seconds kProxyLookupEndWait{2};

// The one thread ("sd-proxy", started at the first lookup) on which system resolver calls
// run, so that a caller waits for an answer only as long as its context lets it. A call still
// running when its caller's context ends is abandoned: the caller fails at once, the answer
// is dropped when it comes. Calls run one at a time; at most kMaxWaiting wait behind the
// running one (more fail at once), and one whose caller has gone is skipped.
//
// Thread contract: lookup may be called from any thread, but not once the destructor has
// begun.
class ProxyLookups {
 public:
  static constexpr size_t kMaxWaiting = 8;

  explicit ProxyLookups(std::chrono::milliseconds endWait = kProxyLookupEndWait);
  // Joins the thread. A resolver call that has not returned within `endWait` is not waited
  // for: it cannot be interrupted, so the thread is then kept, untouched, until the process
  // ends.
  ~ProxyLookups();
  ProxyLookups(const ProxyLookups&) = delete;
  ProxyLookups& operator=(const ProxyLookups&) = delete;

  // `resolver(url)` on the lookup thread, waited for until `ctx` ends (no limit without a
  // context).
  Result<std::vector<std::string>> lookup(const ContextPtr& ctx, const SystemResolver& resolver,
                                          const std::string& url);

  // The process's lookups, ended (as above) when the process exits.
  static ProxyLookups& process();

 private:
  struct Shared;
  const std::chrono::milliseconds endWait_;
  std::shared_ptr<Shared> shared_;
  std::mutex runnerMu_;
  std::unique_ptr<TaskRunner> runner_;  // guarded by runnerMu_; made at the first lookup
};

// A new function with its own once-only "Using proxy: %s" line.
ProxyFunc Func();
// The same with the environment and the system resolver given (tests), whose calls run on
// `lookups`, which must outlive the function.
ProxyFunc Func(Lookup env, SystemResolver system, ProxyLookups& lookups = ProxyLookups::process());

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
