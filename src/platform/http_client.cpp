/*
 * Sends blocking HTTP requests through a libcurl easy handle. Both entry points end in perform:
 * httpDo gives it a fresh handle, HttpClient::Do its kept one under a mutex. perform asks the
 * proxy function first, sets the options, runs the transfer and turns libcurl's result into an
 * HttpResponse or an error. While libcurl runs, its callbacks collect body and headers in a
 * Transfer on perform's stack and poll the context for cancellation.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace sd {
namespace {

struct Transfer {
  const ContextPtr* ctx;
  std::string body;
  size_t maxBody;
  bool tooLarge = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Returning a count other than len makes libcurl stop the transfer. With maxBody 10 and 8 bytes
// held, a piece of 5 adds 2, sets tooLarge and returns 0; a body of exactly 10 passes.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    // Keep what fits: a caller that reads only up to the cap gets exactly the cap.
    t->body.append(data, t->maxBody - t->body.size());
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue or a proxy's CONNECT reply)
    return line.size();
  }
  // Lines without a colon, such as the blank one that ends the headers, and fields past the 200th
  // are skipped but still reported as consumed, since a smaller count would abort the transfer.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || t->headers.size() >= 200) return line.size();
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t->headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  return line.size();
}

// Non-zero makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which perform turns into the
// context's error. A null context never cancels.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx && (*t->ctx)->done()) ? 1 : 0;
}

// The function-local static makes concurrent first callers wait until the one initialisation has
// finished.
void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

Result<HttpResponse> perform(CURL* h, const ContextPtr& ctx, const HttpRequest& req,
                             const ProxyFunc& proxy, long* opened) {
  // The request's time limit covers the proxy lookup too (a PAC script or WPAD search that
  // never answers); libcurl gets what is left of it.
  const auto start = Clock::now();
  const bool limited = req.timeout.count() > 0;
  std::optional<std::string> proxyURL;
  if (proxy) {
    ContextPtr base = ctx ? ctx : Context::background();
    auto p = proxy(limited ? Context::withTimeout(base, req.timeout) : base, req.url);
    if (!p) return fail(p.error());
    proxyURL = *p;
  }
  long timeoutMs = 0;  // none
  if (limited) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout - (Clock::now() - start));
    // Never 0, as libcurl reads that as no limit. Of 10000 ms, a lookup of 3000 leaves 7000; one
    // that took 10200 leaves -200, raised to 1.
    timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
  }
  Transfer t{&ctx, {}, req.maxBody, false, {}};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A cancelled request returns at once even while a name lookup is still running (the
  // resolver thread is left to finish on its own instead of being waited for).
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl does not call onProgress and a cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Our own selection decides; libcurl must not apply the environment a second time.
  curl_easy_setopt(h, CURLOPT_PROXY, proxyURL ? proxyURL->c_str() : "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // libcurl does not copy this data, so req.body must stay alive until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  // No "Expect: 100-continue" pause before a larger body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  // A kept handle outlives this list, so the list is detached before it is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (opened) {
    long n = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n) == CURLE_OK) *opened += n;
  }
  HttpResponse resp;
  if (rc != CURLE_OK) {
    // Here onData itself stopped the transfer, so the cut body goes on as a normal response with
    // its status and headers.
    if (t.tooLarge && req.cutAtCap) {
      resp.truncated = true;
    } else if (t.tooLarge) {
      return fail(fmt::format("http: response body over {} bytes", req.maxBody));
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->err()) {
      return fail(Error::wrap("http", *ctx->err()));
    } else {
      return fail(fmt::format("http: {}", curl_easy_strerror(rc)));
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(t.body);
  resp.headers = std::move(t.headers);
  return resp;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The size test comes first to keep std::equal from reading past the end of name.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

Result<HttpResponse> httpDo(const ContextPtr& ctx, const HttpRequest& req, const ProxyFunc& proxy) {
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("http: cannot create a request");
  return perform(curl.get(), ctx, req, proxy, nullptr);
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(ProxyFunc proxy) : proxy_(std::move(proxy)), h_(std::make_unique<Handle>()) {
  globalInit();
}

// Defined here because unique_ptr needs the complete Handle type to delete it.
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& req) {
  // Held through the proxy lookup and the whole transfer. Waiting for it does not count against
  // req.timeout, whose clock starts in perform.
  std::lock_guard lock(mu_);
  if (!h_->curl) {
    h_->curl = curl_easy_init();
    if (!h_->curl) return fail("http: cannot create a request");
  } else {
    // Options back to their defaults; the connection cache and TLS sessions stay.
    curl_easy_reset(h_->curl);
  }
  return perform(h_->curl, ctx, req, proxy_, &opened_);
}

long HttpClient::connectionsOpened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace sd
