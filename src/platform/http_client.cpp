#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace sd {
namespace {

struct Transfer {
  const ContextPtr* ctx;
  std::string body;
  size_t maxBody;
  bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx && (*t->ctx)->done()) ? 1 : 0;
}

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<HttpResponse> httpDo(const ContextPtr& ctx, const HttpRequest& req, const ProxyFunc& proxy) {
  globalInit();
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
    timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("http: cannot create a request");
  CURL* h = curl.get();
  Transfer t{&ctx, {}, req.maxBody};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A cancelled request returns at once even while a name lookup is still running (the
  // resolver thread is left to finish on its own instead of being waited for).
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Our own selection decides; libcurl must not apply the environment a second time.
  curl_easy_setopt(h, CURLOPT_PROXY, proxyURL ? proxyURL->c_str() : "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (t.tooLarge) return fail(fmt::format("http: response body over {} bytes", req.maxBody));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->err()) {
      return fail(Error::wrap("http", *ctx->err()));
    }
    return fail(fmt::format("http: {}", curl_easy_strerror(rc)));
  }
  HttpResponse resp;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace sd
