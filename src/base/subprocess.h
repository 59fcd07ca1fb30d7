#pragma once
// Child processes run to completion: argument vector (no shell), optional standard input,
// collected standard output up to a limit, a time limit after which the child is killed.
// The child gets only its standard input, output and error: every other descriptor of this
// process (sockets, pipes, files, with or without close-on-exec) is closed in the child.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sd {

inline constexpr size_t kDefaultMaxOutput = 16 * 1024 * 1024;

// Wrapped by the error of a run whose child wrote more than ProcessOptions::maxOutput.
const Error& errOutputLimit();  // "output over the limit"

struct ProcessOptions {
  // Written to the child's standard input, which is then closed. Without it the child's
  // standard input is /dev/null.
  std::optional<std::string_view> input;
  // Collect standard output (otherwise it goes to /dev/null).
  bool captureOutput = false;
  // The most standard output collected. A child that writes more is ended (its whole
  // process group) and the call fails with errOutputLimit; nothing it wrote is returned.
  size_t maxOutput = kDefaultMaxOutput;
  // Standard error goes to /dev/null unless this is set.
  bool inheritStderr = false;
  // The child (its whole process group) is killed when it runs longer than this; without a
  // limit the call waits for the child however long it runs.
  std::optional<std::chrono::milliseconds> timeout{std::chrono::seconds(10)};
  // Extra environment entries ("NAME=value"), added to this process's environment.
  std::vector<std::string> extraEnv;
};

struct ProcessResult {
  int exitStatus = 0;  // the exit code, or 128 + signal number when a signal ended it
  std::string output;  // standard output when captured
};

// Runs argv[0] (looked up in PATH) with the arguments and waits for it. Fails when the
// program cannot be started, runs past the time limit or writes more than maxOutput; a
// non-zero exit is a result, not an error. The child runs in a process group of its own,
// with SIGPIPE, SIGINT and SIGTERM at their defaults and no signal blocked.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& opts = {});

}  // namespace sd
