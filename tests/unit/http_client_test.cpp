// The HTTP client against a real local server: bodies cut at the cap with their status,
// response headers, and one reused connection per HttpClient.

#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "scripted_http.h"

namespace sd {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

// Each case runs through both httpDo and a kept HttpClient. The replies are 10000, 9000 and 8192
// bytes against a cap of 8192, so the last one sits exactly on the limit.
TEST(HttpClient, BodiesOverTheCap) {
  ScriptedHttpServer server([](const SeenRequest& r) {
    if (r.target == "/big404") return ScriptedReply{404, std::string(10000, 'x'), {}};
    if (r.target == "/big200") return ScriptedReply{200, std::string(9000, 'y'), {}};
    return ScriptedReply{200, std::string(8192, 'z'), {}};
  });
  struct Case {
    std::string path;
    // With the cut on, /big404 comes back as status 404, 8192 bytes and truncated set. With it
    // off, the same reply is an error and has no response at all. /exact passes either way and is
    // not marked truncated.
    bool cut;
    bool wantOk;
    long status;
    size_t bodyLen;
    bool truncated;
  };
  const Case cases[] = {
      {"/big404", true, true, 404, 8192, true},  {"/big200", true, true, 200, 8192, true},
      {"/exact", true, true, 200, 8192, false},  {"/big404", false, false, 0, 0, false},
      {"/exact", false, true, 200, 8192, false},
  };
  HttpClient client;
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = server.url() + c.path;
    req.maxBody = 8192;
    req.cutAtCap = c.cut;
    for (int viaClient = 0; viaClient < 2; ++viaClient) {
      auto resp = viaClient ? client.Do(Context::background(), req)
                            : httpDo(Context::background(), req, nullptr);
      ASSERT_EQ(resp.has_value(), c.wantOk) << c.path << " cut=" << c.cut;
      // A refused body leaves no value to read, so the loop must move on before the checks that
      // dereference resp.
      if (!resp) {
        EXPECT_EQ(resp.error().message(), "http: response body over 8192 bytes");
        continue;
      }
      EXPECT_EQ(resp->status, c.status) << c.path;
      EXPECT_EQ(resp->body.size(), c.bodyLen) << c.path;
      EXPECT_EQ(resp->truncated, c.truncated) << c.path;
    }
  }
}

TEST(HttpClient, HeadersOfTheReply) {
  ScriptedHttpServer server([](const SeenRequest&) {
    // The padding around 7 has to be stripped, lookup must ignore case, and of the two X-Two lines
    // the first one, a, is the value returned.
    return ScriptedReply{429, "slow down", {"Retry-After:  7 ", "X-Two: a", "x-two: b"}};
  });
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/ingest";
  req.body = std::string(5000, 'p');
  req.headers = {"Content-Type: application/json", "X-Diag-Org: org-1"};
  auto resp = client.Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 429);
  EXPECT_EQ(resp->header("retry-after"), "7");
  EXPECT_EQ(resp->header("RETRY-AFTER"), "7");
  EXPECT_EQ(resp->header("x-two"), "a");
  EXPECT_FALSE(resp->header("x-absent"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), 5000u);
  EXPECT_EQ(seen[0].headers["x-diag-org"], "org-1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The 5000-byte body must go out without an Expect header, so the upload does not wait for an
  // interim 100 reply.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(HttpClient, OneConnectionForManyRequests) {
  ScriptedHttpServer server([](const SeenRequest& r) { return ScriptedReply{200, r.target, {}}; });
  HttpClient client;
  for (int i = 0; i < 6; ++i) {
    HttpRequest req;
    // Methods alternate, so reuse has to survive a body in one request and none in the next: i = 3
    // sends POST /r3 with {}, i = 4 sends GET /r4.
    req.method = i % 2 ? "POST" : "GET";
    req.url = server.url() + "/r" + std::to_string(i);
    req.body = i % 2 ? "{}" : "";
    auto resp = client.Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "/r" + std::to_string(i));
  }
  // Reuse is counted at both ends, and each request also carries the number of the connection it
  // arrived on.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.connectionsOpened(), 1);
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1);

  // A cancelled context ends a request with the context's error.
  auto ctx = Context::withCancel(Context::background());
  // The cancel comes before Do is called, so this covers a request that starts with a dead
  // context, not one interrupted during transfer.
  ctx->cancel();
  HttpRequest req;
  req.url = server.url() + "/x";
  auto resp = client.Do(ctx, req);
  ASSERT_FALSE(resp);
}

}  // namespace
}  // namespace sd
