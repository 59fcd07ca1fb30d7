// Opening X connections: the cookie from the authority file over the Unix socket and TCP, a
// wrong cookie refused, and a server that never answers the handshake cut off through the
// watched socket.

#include <X11/Xauth.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/x11_connect.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

// An authority file with one cookie that fits every address and display.
std::string writeCookieFile(const std::filesystem::path& path, const std::string& cookie) {
  Xauth a{};
  a.family = FamilyWild;
  std::string name = "MIT-MAGIC-COOKIE-1";
  a.name = name.data();
  a.name_length = static_cast<unsigned short>(name.size());
  std::string data = cookie;
  a.data = data.data();
  a.data_length = static_cast<unsigned short>(data.size());
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    EXPECT_EQ(XauWriteAuth(f, &a), 1);
    fclose(f);
  }
  return path.string();
}

// Sets XAUTHORITY for one scope.
class authorityFile {
 public:
  explicit authorityFile(const std::string& path) {
    if (const char* v = getenv("XAUTHORITY")) old_ = v;
    setenv("XAUTHORITY", path.c_str(), 1);
  }
  ~authorityFile() {
    if (old_.empty())
      unsetenv("XAUTHORITY");
    else
      setenv("XAUTHORITY", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

bool connects(const std::string& display) {
  xcb_connection_t* c = connectX(display);
  bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok;
}

TEST(X11Connect, CookieFromTheAuthorityFileOverUnixSocketAndTcp) {
  auto dir = std::filesystem::temp_directory_path() / ("sd-xauth-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string good = writeCookieFile(dir / "good", "0123456789abcdef");
  std::string bad = writeCookieFile(dir / "bad", "fedcba9876543210");
  testing::Xvfb x(64, 64, "-auth " + good + " -listen tcp");
  ASSERT_TRUE(x.running());
  std::string tcp = "localhost" + x.display() + ".0";
  {
    authorityFile f(good);
    EXPECT_TRUE(connects(x.display()));
    EXPECT_TRUE(connects(tcp));
    int screen = -1;
    xcb_connection_t* c = connectX(x.display() + ".0", &screen);
    EXPECT_FALSE(xcb_connection_has_error(c));
    EXPECT_EQ(screen, 0);
    xcb_disconnect(c);
  }
  {
    authorityFile f(bad);
    EXPECT_FALSE(connects(x.display()));
    EXPECT_FALSE(connects(tcp));
  }
  std::filesystem::remove_all(dir);
}

TEST(X11Connect, BadNamesAndMissingServersGiveErrorConnections) {
  for (const char* name : {"not a display", ":", "localhost:", ":65000"}) {
    xcb_connection_t* c = connectX(name);
    EXPECT_TRUE(xcb_connection_has_error(c)) << name;
    xcb_disconnect(c);
  }
}

// A "server" on a display's abstract socket that accepts and never answers.
class silentServer {
 public:
  silentServer() {
    number_ = 50000 + getpid() % 10000;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
    std::copy(name.begin(), name.end(), addr.sun_path + 1);
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok_ =
        fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 4) == 0;
  }
  ~silentServer() { close(fd_); }
  bool ok() const { return ok_; }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  int number_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(X11Connect, WatchedSocketEndsAHandshakeThatHangs) {
  silentServer server;
  ASSERT_TRUE(server.ok());
  std::mutex mu;
  int watched = -1;
  std::promise<void> told;
  std::atomic<int> calls{0};
  auto watch = [&](int fd) {
    std::lock_guard lk(mu);
    watched = fd;
    if (calls++ == 0) told.set_value();
    return true;
  };
  auto connecting = std::async(std::launch::async, [&] {
    xcb_connection_t* c = connectX(server.display(), nullptr, watch);
    bool failed = xcb_connection_has_error(c) != 0;
    xcb_disconnect(c);
    return failed;
  });
  ASSERT_EQ(told.get_future().wait_for(10s), std::future_status::ready);
  // The handshake waits for an answer that never comes, until the socket is shut down.
  EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
  {
    std::lock_guard lk(mu);
    ASSERT_GE(watched, 0);
    shutdown(watched, SHUT_RDWR);
  }
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(connecting.get());
  std::lock_guard lk(mu);
  EXPECT_EQ(watched, -1);  // told that the socket is no longer in use
}

TEST(X11Connect, WatchThatSaysNoGivesUpBeforeConnecting) {
  silentServer server;
  ASSERT_TRUE(server.ok());
  int told = 0, last = 0;
  xcb_connection_t* c = connectX(server.display(), nullptr, [&](int fd) {
    ++told;
    last = fd;
    return false;
  });
  EXPECT_TRUE(xcb_connection_has_error(c));
  xcb_disconnect(c);
  EXPECT_EQ(told, 2);  // the socket, then -1
  EXPECT_EQ(last, -1);
}

}  // namespace
}  // namespace sd
