#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each request goes to a handler that
// chooses the reply, connections stay open between requests (keep-alive), and what was
// seen is recorded. It is a real peer on a real socket; libcurl cannot tell it from any
// other server.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sd::testing {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  int connection = 0;                          // 1 for the first connection accepted
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const SeenRequest&)>;
  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const;
  int connections() const { return connections_.load(); }
  void setHandler(Handler h);

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  int fd_ = -1, port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::vector<int> clientFds_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace sd::testing
