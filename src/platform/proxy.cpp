/*
 * Chooses the proxy for a URL: environment variables first, then the system resolver if no proxy
 * variable is set. The function that Func returns calls envProxyFor, then ProxyLookups::lookup
 * when needed, and yields a proxy URL, nullopt for a direct connection, or an error. Resolver
 * calls may block, so they run on a thread owned by ProxyLookups while the caller waits for the
 * answer or the end of its context. A shared LookupSlot joins those two sides, and a separate
 * Shared state joins the thread to its owner's destructor, so either side may leave first.
 */
#include "platform/proxy.h"

#include <arpa/inet.h>
#include <proxy.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task_runner.h"

namespace sd {
namespace {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // may be empty
};

std::optional<ParsedURL> parseURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  ParsedURL p;
  p.scheme = toLowerAscii(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  // The cut at the path comes before the search for '@', so an '@' in a path or query is not taken
  // for user info: me:pw@Host:8080/a@b gives host "host" and port "8080".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') p.port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
      p.host = rest.substr(0, colon);
      p.port = rest.substr(colon + 1);
    } else {
      p.host = rest;
    }
  }
  p.host = toLowerAscii(p.host);
  if (p.host.empty()) return std::nullopt;
  return p;
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

// First non-empty of the upper- and lower-case variable.
std::string envEither(const Lookup& env, const std::string& upper) {
  std::string v = lookupValue(env, upper);
  if (v.empty()) v = lookupValue(env, toLowerAscii(upper));
  return v;
}

struct IPAddr {
  int family = 0;
  // Zero-filled, so the 12 bytes after an IPv4 address are equal in any two, and comparing all 16
  // works for both families.
  unsigned char bytes[16]{};
};

std::optional<IPAddr> parseIP(const std::string& s) {
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool isLoopback(const IPAddr& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const unsigned char kV6Loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, kV6Loop, 16) == 0;
}

bool inCIDR(const IPAddr& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int bits;
  try {
    bits = std::stoi(cidr.substr(slash + 1));
  } catch (...) {
    return false;
  }
  int maxBits = ip.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > maxBits) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net->bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// NO_PROXY: comma-separated hosts, domains (".example.com" or "example.com" also covers
// sub-domains), IP addresses, CIDR ranges, each with an optional port; "*" matches all.
bool bypassedByNoProxy(const std::string& noProxy, const ParsedURL& u) {
  // An entry with a port is compared with the effective port, so one ending in :443 applies to an
  // https URL that names none.
  std::string port = u.port.empty() ? defaultPort(u.scheme) : u.port;
  auto ip = parseIP(u.host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = toLowerAscii(trimSpace(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // The host is not resolved, so a range applies only to a URL that has a literal address.
    if (entry.find('/') != std::string::npos) {
      if (ip && inCIDR(*ip, entry)) return true;
      continue;
    }
    std::string entryHost = entry, entryPort;
    if (entry.starts_with("[")) {
      auto close = entry.find(']');
      entryHost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        entryPort = entry.substr(close + 2);
      }
    } else if (auto colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      // Exactly one colon marks host and port; with more, an entry without brackets is taken as an
      // IPv6 address and stays whole.
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (auto eip = parseIP(entryHost)) {
      if (ip && ip->family == eip->family && std::memcmp(ip->bytes, eip->bytes, 16) == 0) {
        return true;
      }
      continue;
    }
    std::string domain = entryHost.starts_with(".") ? entryHost.substr(1) : entryHost;
    if (domain.starts_with("*.")) domain = domain.substr(2);
    // ".example.com", "*.example.com" and "example.com" have all become "example.com" here. The
    // dot added for the suffix test below lets api.example.com match while myexample.com does not.
    if (u.host == domain) return true;
    if (u.host.size() > domain.size() && u.host.ends_with("." + domain)) return true;
  }
  return false;
}

std::string normaliseProxyURL(const std::string& p) {
  if (p.find("://") == std::string::npos) return "http://" + p;
  return p;
}

}  // namespace

// Hides a password in logs and error texts: bob:pw@host becomes bob:xxxxx@host. A URL without a
// password comes back unchanged.
std::string redactURL(const std::string& url) {
  auto sep = url.find("://");
  size_t authStart = sep == std::string::npos ? 0 : sep + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  auto at = url.rfind('@', authEnd);
  if (at == std::string::npos || at < authStart) return url;
  auto colon = url.find(':', authStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

Result<EnvProxyDecision> envProxyFor(const Lookup& env, const std::string& url) {
  EnvProxyDecision d;
  std::string httpProxy = envEither(env, "HTTP_PROXY");
  std::string httpsProxy = envEither(env, "HTTPS_PROXY");
  // NO_PROXY alone does not count as configured. Once either proxy variable is set, configured
  // stays true even when the result is direct, which keeps Func from asking the system resolver:
  // with only HTTPS_PROXY set, an http URL goes direct.
  d.configured = !httpProxy.empty() || !httpsProxy.empty();
  if (!d.configured) return d;
  auto u = parseURL(url);
  if (!u) return fail(fmt::format("invalid URL {}", url));
  if (u->host == "localhost") return d;
  if (auto ip = parseIP(u->host); ip && isLoopback(*ip)) return d;
  bool secure = u->scheme == "https" || u->scheme == "wss";
  const std::string& chosen = secure ? httpsProxy : httpProxy;
  if (chosen.empty()) return d;
  if (bypassedByNoProxy(envEither(env, "NO_PROXY"), *u)) return d;
  std::string proxy = normaliseProxyURL(chosen);
  if (!parseURL(proxy)) return fail(fmt::format("invalid proxy address {}", redactURL(chosen)));
  d.proxy = proxy;
  return d;
}

SystemResolver libproxyResolver() {
  struct Factory {
    std::mutex mu;
    pxProxyFactory* px = nullptr;
  };
  // Never deleted, so a lookup thread still running at process exit can go on using it. The mutex
  // serialises the libproxy calls made here.
  static Factory* factory = new Factory();  // read the settings once per process
  return [](const std::string& url) -> Result<std::vector<std::string>> {
    std::lock_guard lk(factory->mu);
    if (factory->px == nullptr) factory->px = px_proxy_factory_new();
    if (factory->px == nullptr) return fail("libproxy: cannot create a proxy factory");
    char** proxies = px_proxy_factory_get_proxies(factory->px, url.c_str());
    if (proxies == nullptr) return fail("libproxy: no answer for " + redactURL(url));
    std::vector<std::string> out;
    for (char** p = proxies; *p != nullptr; ++p) out.emplace_back(*p);
    px_proxy_factory_free_proxies(proxies);
    return out;
  };
}

namespace {

// One caller's lookup: the answer, or that the caller's context ended first.
struct LookupSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<std::string>>> answer;
  bool ctxDone = false;
  bool callerGone = false;
};

// Lookup threads whose resolver call outlived the wait of their end. They are never
// touched again and end with the process.
void keepUntilExit(std::unique_ptr<TaskRunner> runner) {
  // Both objects are allocated and never deleted, so no destructor runs at exit on a runner whose
  // thread may still be inside a resolver.
  static std::mutex* mu = new std::mutex();
  static auto* kept = new std::vector<std::unique_ptr<TaskRunner>>();
  std::lock_guard lk(*mu);
  kept->push_back(std::move(runner));
}

}  // namespace

// What the lookup thread's tasks share with their owner; it outlives an owner that left
// its thread behind.
struct ProxyLookups::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;  // the owner ends: queued lookups are skipped
  bool busy = false;    // a resolver call is running
};

ProxyLookups::ProxyLookups(std::chrono::milliseconds endWait)
    : endWait_(endWait), shared_(std::make_shared<Shared>()) {}

ProxyLookups::~ProxyLookups() {
  bool idle;
  {
    // The task checks ending and sets busy under this same mutex. So either a task sees ending and
    // skips its call, or it set busy first and this wait sees it. If a resolver is still running
    // after endWait_, its runner goes to keepUntilExit instead of being stopped.
    std::unique_lock lk(shared_->mu);
    shared_->ending = true;
    idle = shared_->cv.wait_for(lk, endWait_, [&] { return !shared_->busy; });
  }
  std::lock_guard lk(runnerMu_);
  if (!runner_) return;
  if (idle) {
    runner_->stop();  // what is queued is dropped or skips its call
  } else {
    keepUntilExit(std::move(runner_));
  }
}

ProxyLookups& ProxyLookups::process() {
  static ProxyLookups lookups;
  return lookups;
}

Result<std::vector<std::string>> ProxyLookups::lookup(const ContextPtr& ctx,
                                                      const SystemResolver& resolver,
                                                      const std::string& url) {
  auto noAnswer = [&] {
    std::optional<Error> why = ctx ? ctx->err() : std::nullopt;
    return fail(
        Error::wrap("no answer from the system proxy resolver", why ? *why : errCanceled()));
  };
  if (ctx && ctx->done()) return noAnswer();
  // The task and the context callback each hold a reference, so they may still write here after
  // the caller has returned.
  auto slot = std::make_shared<LookupSlot>();
  bool queued;
  {
    std::lock_guard lk(runnerMu_);
    if (!runner_) runner_ = std::make_unique<TaskRunner>("sd-proxy", kMaxWaiting);
    queued = runner_->post([shared = shared_, slot, resolver, url] {
      {
        std::lock_guard sl(shared->mu);
        if (shared->ending) return;
        {
          // Taken inside shared->mu; no code here takes the two in the reverse order. A lookup
          // whose caller left while it was queued is dropped before the resolver is called.
          std::lock_guard cl(slot->mu);
          if (slot->callerGone) return;
        }
        shared->busy = true;
      }
      // Neither mutex is held during the call, so the caller can still give up and the
      // destructor's wait can time out.
      auto answer = resolver(url);
      {
        std::lock_guard sl(shared->mu);
        shared->busy = false;
      }
      shared->cv.notify_all();
      {
        std::lock_guard cl(slot->mu);
        slot->answer = std::move(answer);
      }
      slot->cv.notify_all();
    });
  }
  if (!queued) return fail("the system proxy resolver has too many lookups waiting");

  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->onDone([slot] {
      {
        std::lock_guard cl(slot->mu);
        slot->ctxDone = true;
      }
      slot->cv.notify_all();
    });
  }
  std::optional<Result<std::vector<std::string>>> answer;
  {
    std::unique_lock cl(slot->mu);
    // If both have happened, the answer wins. Otherwise callerGone is set under the same lock, so
    // a task that is still queued will skip its call.
    slot->cv.wait(cl, [&] { return slot->answer || slot->ctxDone; });
    if (slot->answer) {
      answer = std::move(slot->answer);
    } else {
      slot->callerGone = true;
    }
  }
  if (ctx) ctx->removeOnDone(cb);
  if (!answer) return noAnswer();
  return std::move(*answer);
}

ProxyFunc Func() {
  return Func(osLookup(), libproxyResolver());
}

// The lookups object is kept as a plain pointer and must outlive the returned function. The logged
// flag sits behind a shared_ptr so that copies of the function share it and log only the first
// proxy used.
ProxyFunc Func(Lookup env, SystemResolver system, ProxyLookups& lookups) {
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [env = std::move(env), system = std::move(system), logged, lookups = &lookups](
             const ContextPtr& ctx, const std::string& url) -> Result<std::optional<std::string>> {
    auto resolve = [&]() -> Result<std::optional<std::string>> {
      auto d = envProxyFor(env, url);
      if (!d) return fail(d.error());
      if (d->configured || !system) return d->proxy;
      // The desktop resolver speaks http/https; a WebSocket URL goes by its transport.
      std::string asked = url;
      if (asked.starts_with("wss://")) asked = "https://" + asked.substr(6);
      if (asked.starts_with("ws://")) asked = "http://" + asked.substr(5);
      auto list = lookups->lookup(ctx, system, asked);
      if (!list) return fail(list.error());
      for (const std::string& p : *list) {
        if (p.starts_with("direct://")) return std::nullopt;
        if (p.starts_with("http://") || p.starts_with("https://")) return p;
        // SOCKS and other kinds are not spoken by our transports; try the next one.
      }
      return std::nullopt;
    };
    auto r = resolve();
    if (!r) return fail(Error::wrap("failed to resolve proxy", r.error()));
    if (*r && !logged->exchange(true)) logf("Using proxy: {}", redactURL(**r));
    return r;
  };
}

}  // namespace sd
