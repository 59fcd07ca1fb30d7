/*
 * A small HTTP/1.1 server on a loopback port that answers from a handler function and records what
 * it received. One thread accepts connections and gives each its own worker, which serves requests
 * in turn until the peer closes or the destructor shuts the socket down. The mutex guards the
 * handler, the recorded requests and the lists of sockets and workers.
 */
#include "scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace sd::testing {
namespace {

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The address was bound with port 0, so the system picked a free port; this reads it back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Once the acceptor has ended, no worker or socket can be added, so the loops below may walk the
  // lists without the lock. Workers must be joined with it released, since they take it to record
  // a request.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int c : clientFds_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int c : clientFds_) ::close(c);
}

std::vector<SeenRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void ScriptedHttpServer::setHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void ScriptedHttpServer::acceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (stopping_) {
      ::close(c);
      return;
    }
    int n = ++connections_;
    std::lock_guard lk(mu_);
    clientFds_.push_back(c);
    workers_.emplace_back([this, c, n] { serve(c, n); });
  }
}

void ScriptedHttpServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    size_t headEnd;
    // Bytes left over from the previous request are searched first, so requests sent back to back
    // are served in order.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;  // the socket is closed by the destructor
      buf.append(chunk, static_cast<size_t>(n));
    }
    SeenRequest req;
    req.connection = connection;
    std::string head = buf.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
    // "/a".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      // Names are stored in lower case so that lookups do not depend on the sender's spelling. A
      // repeated header keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
    size_t bodyLen = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      bodyLen = std::stoul(it->second);
    }
    buf.erase(0, headEnd + 4);
    while (buf.size() < bodyLen) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, bodyLen);
    buf.erase(0, bodyLen);
    Handler h;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
      // The handler is copied and then called without the lock, so it may itself call requests()
      // or setHandler(). Handlers for different connections can run at the same time.
      h = handler_;
    }
    ScriptedReply reply = h(req);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& hd : reply.headers) out += hd + "\r\n";
    out += "\r\n" + reply.body;
    if (!writeAll(fd, out)) return;
  }
}

}  // namespace sd::testing
