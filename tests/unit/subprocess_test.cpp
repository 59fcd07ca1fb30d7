// Child processes: input, output and its limit, exit status, missing programs, the time
// limit, and the descriptors a child gets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/subprocess.h"

namespace sd {
namespace {

TEST(RunProcess, PassesInputAndCollectsOutput) {
  ProcessOptions opts;
  // cat writes while it is still reading, so input and output have to be served together. Sending
  // all 3 MiB before reading would fill both pipes and leave the two processes waiting for each
  // other.
  std::string big(3 * 1024 * 1024, 'x');  // larger than any pipe buffer
  // Non-ASCII bytes at the very end show that the tail arrives complete and unchanged.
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
  // A non-zero exit status is not an error of the call; callers have to look at exitStatus
  // themselves.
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
  // The child exits without reading, so writing the 8 MiB hits a pipe with no reader. That must
  // neither kill this process by SIGPIPE nor make the call fail.
  auto r = runProcess({"true"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus, 0);
}

TEST(RunProcess, MissingProgramFails) {
  auto r = runProcess({"sd-no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("sd-no-such-program-here"), std::string::npos);
  // An empty argument list names no program and is an error too, not a crash.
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
  // The sleep still holds the output pipe after the shell has ended, so end of file comes late.
  // What was printed before that must still be returned, as a success.
  auto r = runProcess({"sh", "-c", "printf out; (sleep 3 &) ; exit 0"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out");
}

// Descriptors this process holds open without close-on-exec, as Asio's sockets are.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    fds_.push_back(socket(AF_INET, SOCK_STREAM, 0));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) fds_.insert(fds_.end(), pair, pair + 2);
    int p[2];
    if (pipe(p) == 0) fds_.insert(fds_.end(), p, p + 2);
    fds_.push_back(open("/dev/null", O_RDONLY));
  }
  ~InheritableDescriptors() {
    for (int fd : fds_) close(fd);
  }
  // Six are expected: one socket, two from the socketpair, two from the pipe and one file. A
  // failed socket or open stored -1, which the test below 3 catches. For a closed descriptor fcntl
  // returns -1, whose set bits fail the flag test.
  bool allOpen() const {
    if (fds_.size() != 6) return false;
    for (int fd : fds_) {
      if (fd < 3 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) return false;
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

// "N -> target" for each descriptor `ls -l /proc/self/fd` listed.
std::map<int, std::string> listedDescriptors(const std::string& lsOutput) {
  std::map<int, std::string> out;
  std::istringstream in(lsOutput);
  for (std::string l; std::getline(in, l);) {
    auto arrow = l.find(" -> ");
    // Skips lines without an arrow, such as the "total" line. An arrow at 0 has no number before
    // it and would make arrow - 1 wrap round.
    if (arrow == std::string::npos || arrow == 0) continue;
    // Finds the start of the number before the arrow. In "x 3 -> /dev/null" the arrow is at 3 and
    // the space before the number at 1, so the number is the one character at 2 and the target
    // starts at 7.
    auto num = l.rfind(' ', arrow - 1);
    num = num == std::string::npos ? 0 : num + 1;
    out[std::stoi(l.substr(num, arrow - num))] = l.substr(arrow + 4);
  }
  return out;
}

TEST(RunProcess, ChildGetsOnlyItsStandardDescriptors) {
  // These stay open through every run below, so a child that inherits them would list them.
  InheritableDescriptors held;
  ASSERT_TRUE(held.allOpen());
  struct {
    const char* name;
    bool withInput;
    bool inheritStderr;
  } cases[] = {
      {"output only", false, false},
      {"input, output and this process's standard error", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.captureOutput = true;
    opts.inheritStderr = c.inheritStderr;
    if (c.withInput) opts.input = "some input";
    auto r = runProcess({"/bin/sh", "-c", "ls -l /proc/self/fd"}, opts);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exitStatus, 0);
    auto fds = listedDescriptors(r->output);
    // The three standard descriptors must exist even in the case that gives no input.
    ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << r->output;
    for (const auto& [fd, target] : fds) {
      if (fd <= 2) continue;
      // Only the directory ls itself opened to list them.
      EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd"))
          << "descriptor " << fd << " -> " << target << " was inherited";
    }
    // Descriptors 0, 1 and 2 plus the directory ls has open make 4.
    EXPECT_LE(fds.size(), 4u) << r->output;
  }
}

TEST(RunProcess, OutputOverItsLimitEndsTheChild) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs going on at the same time apart.
  const fs::path pidFile = fs::temp_directory_path() / ("sd-writer-" + std::to_string(getpid()));
  // Equals 4194304, the number in the first script, so the first two cases lie on either side of
  // the limit.
  constexpr size_t kLimit = 4 * 1024 * 1024;
  struct {
    const char* name;
    std::string script;
    bool accepted;
    bool writesPid;
  } cases[] = {
      {"exactly the limit", "head -c 4194304 /dev/zero", true, false},
      {"one byte more", "head -c 4194305 /dev/zero", false, false},
      {"far more", "head -c 10M /dev/zero", false, false},
      // Stays on after writing: ended, not waited for until the time limit.
      {"more, then keeps running",
       "echo $$ > '" + pidFile.string() + "'; head -c 10M /dev/zero; exec sleep 60", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    ProcessOptions opts;
    opts.captureOutput = true;
    opts.maxOutput = kLimit;
    opts.timeout = std::chrono::seconds(30);
    auto r = runProcess({"sh", "-c", c.script}, opts);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->output.size(), kLimit);
      EXPECT_EQ(r->output.find_first_not_of('\0'), std::string::npos);
      continue;
    }
    ASSERT_FALSE(r) << r->output.size() << " bytes taken";
    // Tells this failure from the 30 second time limit, which is also shorter than the sleep.
    EXPECT_TRUE(r.error().is(errOutputLimit()));
    EXPECT_EQ(r.error().message(), "process: sh: output over 4194304 bytes");
    if (c.writesPid) {
      ASSERT_TRUE(fs::exists(pidFile));
      std::ifstream in(pidFile);
      pid_t pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      // Signal 0 sends nothing and only asks whether the process exists. An ended child that
      // nobody has waited for still exists, so ESRCH shows that it was reaped as well.
      EXPECT_EQ(::kill(pid, 0), -1) << "the writer still runs";
      EXPECT_EQ(errno, ESRCH);
    }
  }
  fs::remove(pidFile);
}

TEST(RunProcess, WithoutTimeLimitWaitsForTheEnd) {
  ProcessOptions opts;
  opts.timeout = std::nullopt;
  // The short sleep makes sure the call really has to wait; status 4 is only known once the shell
  // has ended.
  auto r = runProcess({"sh", "-c", "sleep 0.3; exit 4"}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitStatus, 4);
}

}  // namespace
}  // namespace sd
