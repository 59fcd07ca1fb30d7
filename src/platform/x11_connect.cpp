#include "platform/x11_connect.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace sd {
namespace {

constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

struct displayName {
  std::string host;
  int display = 0;
  int screen = 0;
};

std::optional<displayName> parseDisplay(const std::string& name) {
  char* host = nullptr;
  displayName d;
  if (!xcb_parse_display(name.empty() ? nullptr : name.c_str(), &host, &d.display, &d.screen))
    return std::nullopt;
  d.host = host;
  free(host);
  return d;
}

// What a failed connect returns: xcb's own error connection.
xcb_connection_t* failed() {
  return xcb_connect_to_fd(-1, nullptr);
}

enum class opened { ok, failed, givenUp };

// Makes a stream socket, tells `watch` and connects it to `addr`; `fd` is the connected
// socket on `ok`.
opened connectSocket(int family, const sockaddr* addr, socklen_t len, const SocketWatch& watch,
                     int& fd) {
  fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return opened::failed;
  if (watch && !watch(fd)) {
    watch(-1);
    close(fd);
    return opened::givenUp;
  }
  if (connect(fd, addr, len) == 0) return opened::ok;
  if (watch) watch(-1);
  close(fd);
  return opened::failed;
}

// The local server's socket: the abstract name first, then the file.
opened openUnix(int display, const SocketWatch& watch, int& fd) {
  std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  for (bool abstract : {true, false}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t at = abstract ? 1 : 0;
    if (at + path.size() >= sizeof addr.sun_path) return opened::failed;
    memcpy(addr.sun_path + at, path.data(), path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                      (abstract ? 0 : 1));
    opened r = connectSocket(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), len, watch, fd);
    if (r != opened::failed) return r;
  }
  return opened::failed;
}

opened openTcp(const std::string& host, int display, const SocketWatch& watch, int& fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(6000 + display).c_str(), &hints, &list) != 0)
    return opened::failed;
  opened r = opened::failed;
  for (addrinfo* a = list; a && r == opened::failed; a = a->ai_next)
    r = connectSocket(a->ai_family, a->ai_addr, a->ai_addrlen, watch, fd);
  freeaddrinfo(list);
  if (r == opened::ok) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return r;
}

// The authority file's cookie for the server at the other end of `fd`: a Unix socket or a
// loopback address counts as this host by name, any other address by itself.
Xauth* findCookie(int fd, int display) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return nullptr;
  unsigned family = FamilyLocal;
  std::string addr;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      if (memcmp(a.s6_addr + 12, "\x7f\0\0\x01", 4) != 0) {
        family = XCB_FAMILY_INTERNET;
        addr.assign(reinterpret_cast<const char*>(a.s6_addr) + 12, 4);
      }
    } else if (!IN6_IS_ADDR_LOOPBACK(&a)) {
      family = XCB_FAMILY_INTERNET_6;
      addr.assign(reinterpret_cast<const char*>(a.s6_addr), 16);
    }
  } else if (peer.ss_family == AF_INET) {
    const in_addr& a = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr;
    if (a.s_addr != htonl(INADDR_LOOPBACK)) {
      family = XCB_FAMILY_INTERNET;
      addr.assign(reinterpret_cast<const char*>(&a), 4);
    }
  } else if (peer.ss_family != AF_UNIX) {
    return nullptr;
  }
  if (family == FamilyLocal) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return nullptr;
    addr = host;
  }
  std::string number = std::to_string(display);
  char* names[] = {const_cast<char*>(kCookieName)};
  int lengths[] = {static_cast<int>(sizeof kCookieName - 1)};
  static std::mutex mu;
  std::lock_guard lk(mu);
  return XauGetBestAuthByAddr(
      static_cast<unsigned short>(family), static_cast<unsigned short>(addr.size()), addr.data(),
      static_cast<unsigned short>(number.size()), number.data(), 1, names, lengths);
}

}  // namespace

xcb_connection_t* connectX(const std::string& display, int* screen, const SocketWatch& watch) {
  auto name = parseDisplay(display);
  if (!name) return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
  if (screen) *screen = name->screen;
  int fd = -1;
  opened r = name->host.empty() || name->host == "unix"
                 ? openUnix(name->display, watch, fd)
                 : openTcp(name->host, name->display, watch, fd);
  if (r != opened::ok) return failed();

  Xauth* cookie = findCookie(fd, name->display);
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = cookie->name_length;
    auth.name = cookie->name;
    auth.datalen = cookie->data_length;
    auth.data = cookie->data;
  }
  // The connection owns (and on failure closes) a copy of the socket; the watched one stays
  // open until the handshake has ended, so its number cannot be reused while watched.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  xcb_connection_t* c = xcb_connect_to_fd(own, cookie ? &auth : nullptr);
  if (cookie) XauDisposeAuth(cookie);
  if (watch) watch(-1);
  close(fd);
  return c;
}

}  // namespace sd
