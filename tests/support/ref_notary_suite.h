#pragma once
// The gtest fixture for suites that run against the reference notary (ref_notary.h).

#include <cstdlib>

#include <gtest/gtest.h>

#include "ref_notary.h"

namespace sd::testing {

// A test suite that shares one reference notary, which the client trusts through
// SSL_CERT_FILE while the suite runs. Each test starts from a reset service; a fixture that
// adds to SetUp calls this one first and returns on HasFatalFailure().
class RefNotarySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc = new RefNotary();
    ASSERT_TRUE(svc->running()) << "reference notary did not start";
    setenv("SSL_CERT_FILE", svc->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    ASSERT_NE(svc, nullptr);
    svc->reset();
  }

  static inline RefNotary* svc = nullptr;
};

}  // namespace sd::testing
