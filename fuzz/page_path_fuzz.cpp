// The page server's request-path lookup, over real HTTP on 127.0.0.1: whatever the path
// and method, an answer comes; 200 only for GET/HEAD, only with exactly one table file as
// its body and that file's content type; a plain path names a table file exactly when it is
// answered with 200; other methods get 405. Also contentTypeFor on the path: one of its
// types, the same for any letter case.
//
// The lookup itself is a private member of the server, so it is reached through requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/env.h"
#include "fuzz_check.h"
#include "ui/page_server.h"

namespace {

using sd::fuzz::printable;

const sd::EmbeddedFile kFiles[] = {
    {"static/index.html", "<!doctype html><p>top</p>"},
    {"static/app.js", "console.log('app');"},
    {"static/img/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
    {"static/sub/index.html", "<!doctype html><p>sub</p>"},
    {"static/Upper.CSS", "p { color: red }"},
    {"static/a b.txt", "with a space"},
    {"static/100%.txt", "with a percent sign"},
};

const std::set<std::string> kTypes = {
    "text/html; charset=utf-8",
    "text/css; charset=utf-8",
    "text/javascript; charset=utf-8",
    "application/json",
    "image/svg+xml",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/webp",
    "image/x-icon",
    "text/plain; charset=utf-8",
    "font/woff",
    "font/woff2",
    "font/ttf",
    "application/octet-stream",
};

int serverPort() {
  static std::unique_ptr<sd::PageServer> server = [] {
    auto s = sd::startPageServer(kFiles);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return server->port();
}

struct Reply {
  bool complete = false;
  int status = 0;
  std::string head;  // status line and headers, lower-cased names kept as sent
  std::string body;
};

Reply request(std::string_view method, std::string_view path) {
  Reply r;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) sd::fuzz::broken("harness: no socket", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      fd = -1;
      // The harness, not the server: out of local ports for a moment.
      if (attempt == 100)
        sd::fuzz::broken("harness: cannot connect to the page server", std::strerror(err));
      ::usleep(10000);
    }
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serverPort()) +
                    "\r\nConnection: close\r\n";
  if (method == "POST" || method == "PUT") req += "Content-Length: 0\r\n";
  req += "\r\n";
  for (std::string_view rest = req; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string resp;
  char buf[8192];
  ssize_t n;
  bool timedOut = false;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) != 0) {
    if (n < 0) {
      timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
      break;
    }
    resp.append(buf, static_cast<size_t>(n));
  }
  // Closed with a reset: thousands of requests a second would otherwise use up the local
  // ports with connections waiting out their close.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  SD_CHECK(!timedOut, "the server answers within 5 s", printable(path));
  auto headEnd = resp.find("\r\n\r\n");
  if (resp.size() < 12 || headEnd == std::string::npos || !resp.starts_with("HTTP/1.")) return r;
  r.complete = true;
  r.status = std::stoi(resp.substr(9, 3));
  r.head = resp.substr(0, headEnd + 2);
  r.body = resp.substr(headEnd + 4);
  return r;
}

std::string header(const std::string& head, std::string_view name) {
  std::string lowerHead = sd::toLowerAscii(head);
  std::string key = "\r\n" + sd::toLowerAscii(name) + ":";
  auto p = lowerHead.find(key);
  if (p == std::string::npos) return {};
  auto start = p + key.size();
  auto end = head.find("\r\n", start);
  return sd::trimSpace(head.substr(start, end - start));
}

// Paths of letters, digits and "._-" segments without dot segments or empty ones (a
// trailing "/" aside): what such a path names is plain.
bool plainPath(std::string_view p) {
  if (!p.starts_with("/")) return false;
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

const sd::EmbeddedFile* tableFile(std::string rel) {
  if (rel.empty()) return nullptr;
  if (rel.back() == '/') rel += "index.html";
  for (const auto& f : kFiles) {
    if (f.path == rel) return &f;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  std::string_view method = kMethods[data[0] % 6];
  std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string type = sd::contentTypeFor(path);
  SD_CHECK(kTypes.contains(type), "a known content type", type);
  SD_CHECK(sd::contentTypeFor(sd::toLowerAscii(path)) == type,
           "the content type does not depend on letter case", printable(path));

  // Bytes that cannot stand in a request line are not sent: they make another request.
  if (path.empty() || path.find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
    return 0;
  }
  Reply r = request(method, path);
  if (!r.complete) return 0;  // the server closed a request it could not read
  const bool fetch = method == "GET" || method == "HEAD";
  if (!fetch) {
    SD_CHECK(r.status != 200, "only GET and HEAD are answered with a file", printable(path));
  }
  if (r.status == 200) {
    SD_CHECK(header(r.head, "Cache-Control") == "no-store", "files are not cached",
             printable(path));
    const sd::EmbeddedFile* match = nullptr;
    for (const auto& f : kFiles) {
      if (method == "HEAD" || f.data == r.body) {
        std::string want = sd::contentTypeFor(f.path);
        if (header(r.head, "Content-Type") == want &&
            header(r.head, "Content-Length") == std::to_string(f.data.size())) {
          match = &f;
        }
      }
    }
    SD_CHECK(match != nullptr, "a 200 answer is exactly one table file with its content type",
             printable(path) + "\n" + printable(r.head));
  }
  if (plainPath(path)) {
    const sd::EmbeddedFile* f = tableFile(std::string(path.substr(1)));
    if (fetch) {
      SD_CHECK((r.status == 200) == (f != nullptr),
               "a plain path is served exactly when it names a file",
               printable(path) + " -> " + std::to_string(r.status));
      if (f && method == "GET")
        SD_CHECK(r.body == f->data, "the named file is served", printable(path));
    } else {
      SD_CHECK(r.status == 405 && header(r.head, "Allow") == "GET, HEAD",
               "other methods are refused with the allowed ones", printable(path));
    }
  }
  return 0;
}
