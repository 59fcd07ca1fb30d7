// Child processes: input, output, exit status, missing programs and the time limit.

#include <gtest/gtest.h>

#include "base/subprocess.h"

namespace sd {
namespace {

TEST(RunProcess, PassesInputAndCollectsOutput) {
  ProcessOptions opts;
  std::string big(3 * 1024 * 1024, 'x');  // larger than any pipe buffer
  big += "\xE3\x81\x82";
  opts.input = big;
  opts.captureOutput = true;
  auto r = runProcess({"cat"}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitStatus, 0);
  EXPECT_EQ(r->output, big);
}

TEST(RunProcess, ExitStatusIsAResult) {
  auto r = runProcess({"sh", "-c", "exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus, 3);
}

TEST(RunProcess, ExtraEnvironment) {
  ProcessOptions opts;
  opts.captureOutput = true;
  opts.extraEnv = {"SD_TEST_VALUE=a b"};
  auto r = runProcess({"sh", "-c", "printf %s \"$SD_TEST_VALUE\""}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a b");
}

TEST(RunProcess, ChildThatStopsReadingDoesNotHurt) {
  ProcessOptions opts;
  std::string big(8 * 1024 * 1024, 'y');
  opts.input = big;
  auto r = runProcess({"true"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus, 0);
}

TEST(RunProcess, MissingProgramFails) {
  auto r = runProcess({"sd-no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("sd-no-such-program-here"), std::string::npos);
  EXPECT_FALSE(runProcess({}));
}

TEST(RunProcess, TimeLimitKillsTheChildAndItsGroup) {
  ProcessOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  opts.captureOutput = true;
  // The grandchild keeps the output pipe open; it must not hold the call up.
  auto r = runProcess({"sh", "-c", "sleep 60 & sleep 60"}, opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
}

TEST(RunProcess, DaemonisedGrandchildDoesNotHoldTheOutput) {
  ProcessOptions opts;
  opts.captureOutput = true;
  opts.timeout = std::chrono::seconds(30);
  auto r = runProcess({"sh", "-c", "printf out; (sleep 3 &) ; exit 0"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out");
}

}  // namespace
}  // namespace sd
