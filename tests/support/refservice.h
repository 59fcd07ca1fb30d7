#pragma once
// Starts tools/refservice/refservice.py (Debian's /usr/bin/python3) for a test: a TLS control
// server with its own CA, an admin API to script it and read what it saw, and optionally an
// HTTP CONNECT proxy. Stopped (SIGTERM, then SIGKILL) by the destructor.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <nlohmann/json.hpp>

namespace sd::testing {

class RefService {
 public:
  explicit RefService(bool withProxy = false);
  ~RefService();
  RefService(const RefService&) = delete;
  RefService& operator=(const RefService&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  int proxyPort() const { return proxyPort_; }
  const std::string& caFile() const { return ca_; }
  // "127.0.0.1:PORT"
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // POSTs `body` to the admin path ("/plans", "/send", "/version", ...).
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  // GETs an admin path ("/viewer/state?conn=1", ...); the body, or empty on failure.
  std::string get(const std::string& path);
  // Queues one plan (a list of steps) for the next connection.
  void plan(const nlohmann::json& steps);
  // All events so far.
  std::vector<nlohmann::json> events();
  // Waits (generously) for an event matching `pred`; returns it or null.
  nlohmann::json waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                         std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int port_ = 0, adminPort_ = 0, proxyPort_ = 0;
  std::string dir_, ca_;
};

// A test suite that shares one reference service, which the client trusts through
// SSL_CERT_FILE while the suite runs.
template <bool WithProxy = false>
class RefServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc = new RefService(WithProxy);
    ASSERT_TRUE(svc->running()) << "reference service did not start";
    setenv("SSL_CERT_FILE", svc->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
    unsetenv("SSL_CERT_FILE");
  }

  static inline RefService* svc = nullptr;
};

}  // namespace sd::testing
