// The loopback page server: only the embedded files, with their content types and the page's
// content policy, on 127.0.0.1, and only to requests that name it in their Host header.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "ui/page_server.h"

namespace sd {
namespace {

// The status stays 0 if the connection fails or the answer is too short to parse, so such a reply
// cannot pass for a real one.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string policy;
  std::string body;
};

// `host` is the Host header's value; nullopt sends none.
Reply requestAs(int port, const std::string& method, const std::string& path,
                const std::optional<std::string>& host) {
  Reply r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return r;
  }
  // With HTTP/1.0 the server closes the connection after its reply, which is what ends the read
  // loop below. That version also does not require a Host header, so a request without one is
  // still well formed.
  std::string req = method + " " + path + " HTTP/1.0\r\n";
  // An empty string sends the header with no value, which is a different case from sending none.
  if (host) req += "Host: " + *host + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  auto headEnd = resp.find("\r\n\r\n");
  // A status line begins like "HTTP/1.1 200": the version and the space take 9 characters and the
  // code 3, so 12 are needed before the code can be read.
  if (resp.size() < 12 || headEnd == std::string::npos) return r;
  r.status = std::stoi(resp.substr(9, 3));
  std::string head = resp.substr(0, headEnd);
  // Searches a lower-case copy, so the name must be given in lower case, and cuts the value from
  // the original, where the positions are the same. The leading line break stops a match in the
  // middle of a line. For the last header no line end is found, and the value then runs to the end
  // of the head.
  auto header = [&](std::string_view name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string key = "\r\n" + std::string(name) + ": ";
    auto p = lower.find(key);
    if (p == std::string::npos) return std::string();
    auto start = p + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  };
  r.contentType = header("content-type");
  r.policy = header("content-security-policy");
  // Skips the four characters of the blank line that ends the head.
  r.body = resp.substr(headEnd + 4);
  return r;
}

// A request as the window sends it, naming the server as 127.0.0.1:PORT.
Reply request(int port, const std::string& method, const std::string& path) {
  return requestAs(port, method, path, "127.0.0.1:" + std::to_string(port));
}

// The binary file gives its length explicitly, because it begins with a zero byte: a view made
// from the plain literal would be empty.
const EmbeddedFile kFiles[] = {
    {"static/index.html", "<!doctype html><p>page</p>"},
    {"static/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"static/sub/app.js", "var x = 1;"},
    {"static/data.bin", std::string_view("\0\1\2", 3)},
};

TEST(PageServer, ServesOnlyTheEmbeddedFiles) {
  auto server = startPageServer(kFiles);
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->port();
  ASSERT_GT(port, 0);
  struct Case {
    std::string method, path;
    int status;
    std::string contentType, body;
  };
  // "/static/" stands for its index page, and "%69" decodes to "i", so both give index.html. HEAD
  // has the headers of GET and no body. The same page without its /static/ prefix is not found,
  // and POST and PUT are refused even for a file that exists.
  std::vector<Case> cases = {
      {"GET", "/static/index.html", 200, "text/html; charset=utf-8", "<!doctype html><p>page</p>"},
      {"GET", "/static/", 200, "text/html; charset=utf-8", "<!doctype html><p>page</p>"},
      {"GET", "/static/logo.svg", 200, "image/svg+xml",
       "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"GET", "/static/sub/app.js", 200, "text/javascript; charset=utf-8", "var x = 1;"},
      {"GET", "/static/data.bin", 200, "application/octet-stream", std::string("\0\1\2", 3)},
      {"GET", "/static/%69ndex.html", 200, "text/html; charset=utf-8",
       "<!doctype html><p>page</p>"},
      {"HEAD", "/static/index.html", 200, "text/html; charset=utf-8", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/index.html", 404, "", ""},
      {"GET", "/static/missing.html", 404, "", ""},
      {"GET", "/static/../../../../etc/passwd", 404, "", ""},
      // Encoded slashes and NULs are refused by the HTTP layer before any lookup.
      {"GET", "/static/..%2f..%2f..%2fetc%2fpasswd", 400, "", ""},
      {"GET", "/etc/passwd", 404, "", ""},
      {"GET", "/static/index.html%00.svg", 400, "", ""},
      {"POST", "/static/index.html", 405, "", ""},
      {"PUT", "/static/index.html", 405, "", ""},
  };
  for (const auto& c : cases) {
    auto r = request(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Refusals are judged by their status alone; the empty type and body in those rows are not
    // compared.
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, c.contentType) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_EQ(r.policy, kPageContentPolicy) << c.path;
    }
  }
}

// A site whose name is made to resolve to 127.0.0.1 sends its own name as Host: it gets
// nothing of the page.
TEST(PageServer, AnswersOnlyRequestsThatNameItAsHost) {
  auto server = startPageServer(kFiles);
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->port();
  std::string p = std::to_string(port);
  // Another valid port number next to the real one. As 65535 is the highest, that one steps down
  // to 65534.
  std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LocalHost:" + p, 200},
      {"attacker.example:" + p, 403},
      {"attacker.example", 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + other, 403},
      {"127.0.0.1:" + p + ".attacker.example", 400},  // not a port: the HTTP layer refuses it
      {"127.0.0.1.attacker.example:" + p, 403},
      {"[::1]:" + p, 403},
      {"", 403},
      {std::nullopt, 403},
  };
  for (const auto& c : cases) {
    auto r = requestAs(port, "GET", "/static/index.html", c.host);
    std::string shown = c.host ? *c.host : "(none)";
    EXPECT_EQ(r.status, c.status) << shown;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "<!doctype html><p>page</p>") << shown;
    } else if (c.status == 403) {
      // The fixed text shows that the refusal comes from the host check and gives away nothing of
      // the page.
      EXPECT_EQ(r.body, "forbidden host\n") << shown;
    } else {
      // The HTTP layer words this reply itself, so only the absence of the page's content is
      // required.
      EXPECT_EQ(r.body.find("page"), std::string::npos) << shown;
    }
  }
}

TEST(PageServer, LoopbackHostNames) {
  EXPECT_TRUE(isLoopbackPageHost("127.0.0.1:8080", 8080));
  EXPECT_TRUE(isLoopbackPageHost("LOCALHOST:8080", 8080));
  EXPECT_FALSE(isLoopbackPageHost("127.0.0.1:80800", 8080));
  EXPECT_FALSE(isLoopbackPageHost("127.0.0.1:8080 ", 8080));
  EXPECT_FALSE(isLoopbackPageHost("127.0.0.2:8080", 8080));
  EXPECT_FALSE(isLoopbackPageHost("", 8080));
}

// The extension is compared without regard to case and is taken from the last part of the path:
// the dot in "static.d" belongs to a folder, so that file gets the general binary type.
TEST(PageServer, ContentTypesByExtension) {
  EXPECT_EQ(contentTypeFor("static/a.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("static/A.SVG"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("static/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("static/x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("static/x.png"), "image/png");
  EXPECT_EQ(contentTypeFor("static/noext"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("static.d/noext"), "application/octet-stream");
}

TEST(PageServer, EmbedsThePage) {
  bool found = false;
  for (const auto& f : embeddedStaticFiles()) {
    EXPECT_TRUE(f.path.starts_with("static/")) << f.path;
    // An index page that is present but empty counts as missing.
    if (f.path == "static/index.html") found = !f.data.empty();
  }
  EXPECT_TRUE(found);
}

// Both servers are alive at once and neither is told a port, so each must get a free one. The
// request then shows that the second server works beside the first.
TEST(PageServer, SeveralServersGetTheirOwnPorts) {
  auto a = startPageServer(kFiles);
  auto b = startPageServer(kFiles);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->port(), (*b)->port());
  EXPECT_EQ(request((*b)->port(), "GET", "/static/logo.svg").status, 200);
}

}  // namespace
}  // namespace sd
