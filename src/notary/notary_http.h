#pragma once
// What every request to the notary service has in common: the path joined onto the base URL
// (a path prefix of the base URL stays in front), the organisation header, JSON bodies, a
// 30 s limit per request unless the caller's context ends first, and bodies read only up to
// a cap. One HttpClient is reused for all requests of a caller (one handle, one
// connection).
//
// Thread contract: free functions; the HttpClient they are given serialises its requests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace sd::notary {

inline constexpr std::chrono::milliseconds kHTTPTimeout{30000};

// "scheme://authority[/prefix]" + path. A base without a scheme and host, or with a query
// or fragment, is refused.
Result<std::string> joinURL(std::string_view base, std::string_view path);

// Query escaping as HTML forms do it: unreserved characters stay, a space becomes "+",
// everything else %XX.
std::string queryEscape(std::string_view s);

// The caller's client, or a new one when it gave none.
std::shared_ptr<HttpClient> clientOrNew(std::shared_ptr<HttpClient> client);

struct NotaryRequest {
  std::string method = "POST";
  std::string url;
  std::string org;
  std::string body;  // JSON, sent with Content-Type application/json when not empty
  size_t maxBody = 8192;
};
Result<HttpResponse> notaryDo(HttpClient& client, const ContextPtr& ctx, const NotaryRequest& r);

}  // namespace sd::notary
