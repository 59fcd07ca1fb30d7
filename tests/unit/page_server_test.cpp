// The loopback page server: only the embedded files, with their content types, on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/page_server.h"

namespace sd {
namespace {

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

Reply request(int port, const std::string& method, const std::string& path) {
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
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  auto headEnd = resp.find("\r\n\r\n");
  if (resp.size() < 12 || headEnd == std::string::npos) return r;
  r.status = std::stoi(resp.substr(9, 3));
  std::string head = resp.substr(0, headEnd);
  for (const char* key : {"\r\nContent-Type: ", "\r\ncontent-type: "}) {
    auto p = head.find(key);
    if (p != std::string::npos) {
      auto start = p + std::string(key).size();
      r.contentType = head.substr(start, head.find("\r\n", start) - start);
    }
  }
  r.body = resp.substr(headEnd + 4);
  return r;
}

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
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, c.contentType) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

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
    if (f.path == "static/index.html") found = !f.data.empty();
  }
  EXPECT_TRUE(found);
}

TEST(PageServer, SeveralServersGetTheirOwnPorts) {
  auto a = startPageServer(kFiles);
  auto b = startPageServer(kFiles);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->port(), (*b)->port());
  EXPECT_EQ(request((*b)->port(), "GET", "/static/logo.svg").status, 200);
}

}  // namespace
}  // namespace sd
