#pragma once
// A small blocking HTTP client (libcurl) that follows the proxy selection and stops when
// its context is cancelled.
//
// Thread contract: httpDo may be called from any thread. An HttpClient keeps one libcurl
// handle (and with it the open connection and the TLS session) for all of its requests;
// its calls are serialised, so it may be shared, but one request runs at a time.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/proxy.h"

namespace sd {

struct HttpResponse {
  long status = 0;
  std::string body;
  // The final response's header fields, names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body was longer than the request's maxBody and is cut there (cutAtCap only).
  bool truncated = false;

  // The first header of that name (any case), trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  // The whole request, the proxy lookup included; zero means no limit.
  std::chrono::milliseconds timeout{10000};
  size_t maxBody = 16 * 1024 * 1024;
  // false: a body over maxBody is an error. true: the body is cut at maxBody (the rest is
  // not read) and the response, whose status still decides, is marked truncated.
  bool cutAtCap = false;
};

// Any HTTP status is a response; transport failures, time-outs, cancellation and bodies
// over maxBody (unless cutAtCap) are errors ("http: ..."), a proxy lookup that fails or does
// not answer in time is the proxy function's error ("failed to resolve proxy: ...").
Result<HttpResponse> httpDo(const ContextPtr& ctx, const HttpRequest& req, const ProxyFunc& proxy);

// The same requests over one reused handle: later requests to the same server reuse its
// connection instead of a new TCP and TLS handshake each.
class HttpClient {
 public:
  // `proxy` may be empty (direct connections).
  explicit HttpClient(ProxyFunc proxy = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req);
  // How many connections libcurl opened so far (a test and benchmark counter).
  long connectionsOpened() const;

 private:
  struct Handle;
  ProxyFunc proxy_;
  mutable std::mutex mu_;
  std::unique_ptr<Handle> h_;
  long opened_ = 0;
};

}  // namespace sd
