/*
 * Prepares and sends one request to the notary service. joinURL and queryEscape build the address,
 * clientOrNew settles which client is used, and notaryDo adds the headers and limits and passes
 * the request on. notaryDo uses the address as given, so the checks on it are those made in
 * joinURL.
 */
#include "notary/notary_http.h"

#include <fmt/format.h>

namespace sd::notary {

Result<std::string> joinURL(std::string_view base, std::string_view path) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    return fail("parse " + std::string(base) + ": missing scheme");
  }
  // The path is appended at the end, so after a "?" or "#" it would become part of the query or
  // fragment.
  if (base.find_first_of("?#") != std::string_view::npos) {
    return fail("parse " + std::string(base) + ": base URL carries a query or fragment");
  }
  for (char c : base) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return fail("parse base URL: invalid control character or space in URL");
    }
  }
  auto rest = base.substr(scheme + 3);
  auto slash = rest.find('/');
  // Without a slash the npos length takes all of rest as the host.
  auto host = rest.substr(0, slash);
  if (host.empty()) return fail("parse " + std::string(base) + ": missing host");
  // Trailing slashes go and the path gains a leading one if needed: prefix "/a/" with path "b"
  // gives "/a/b".
  std::string prefix = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return std::string(base.substr(0, scheme + 3)) + std::string(host) + prefix + p;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes above 0x7F format as two digits: "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::shared_ptr<HttpClient> clientOrNew(std::shared_ptr<HttpClient> client) {
  return client ? client : std::make_shared<HttpClient>();
}

Result<HttpResponse> notaryDo(HttpClient& client, const ContextPtr& ctx, const NotaryRequest& r) {
  // The organisation goes into a header line: a line break in it would add headers.
  for (char c : r.org) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("organisation contains a control character");
    }
  }
  HttpRequest req;
  req.method = r.method;
  req.url = r.url;
  req.body = r.body;
  req.headers.push_back("X-Diag-Org: " + r.org);
  if (!r.body.empty()) req.headers.push_back("Content-Type: application/json");
  req.timeout = kHTTPTimeout;
  req.maxBody = r.maxBody;
  req.cutAtCap = true;
  return client.Do(ctx, req);
}

}  // namespace sd::notary
