#pragma once
// A small blocking HTTP client (libcurl) that follows the proxy selection and stops when
// its context is cancelled.

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/proxy.h"

namespace sd {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  // The whole request, the proxy lookup included; zero means no limit.
  std::chrono::milliseconds timeout{10000};
  size_t maxBody = 16 * 1024 * 1024;
};

// Any HTTP status is a response; transport failures, time-outs, cancellation and bodies
// over maxBody are errors ("http: ..."), a proxy lookup that fails or does not answer in time
// is the proxy function's error ("failed to resolve proxy: ...").
Result<HttpResponse> httpDo(const ContextPtr& ctx, const HttpRequest& req, const ProxyFunc& proxy);

}  // namespace sd
