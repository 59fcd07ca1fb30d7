#pragma once
// Child processes run to completion: argument vector (no shell), optional standard input,
// collected standard output, a time limit after which the child is killed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sd {

struct ProcessOptions {
  // Written to the child's standard input, which is then closed. Without it the child's
  // standard input is /dev/null.
  std::optional<std::string_view> input;
  // Collect standard output (otherwise it goes to /dev/null).
  bool captureOutput = false;
  // Standard error goes to /dev/null unless this is set.
  bool inheritStderr = false;
  // The child (its whole process group) is killed when it runs longer than this.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Extra environment entries ("NAME=value"), added to this process's environment.
  std::vector<std::string> extraEnv;
};

struct ProcessResult {
  int exitStatus = 0;  // the exit code, or 128 + signal number when a signal ended it
  std::string output;  // standard output when captured
};

// Runs argv[0] (looked up in PATH) with the arguments and waits for it. Fails when the
// program cannot be started or runs past the time limit; a non-zero exit is a result, not
// an error.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& opts = {});

}  // namespace sd
