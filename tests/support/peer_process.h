#pragma once
// Starts a reference peer of tools/refservice as a child process for a test: in a process
// group of its own (so that stopping it also stops what it started), standard error to
// /dev/null, and standard output read up to its first line, which announces where it listens.

#include <sys/types.h>
#include <string>
#include <vector>

namespace sd::testing {

struct PeerProcess {
  pid_t pid = -1;         // -1 when the process could not be started
  std::string firstLine;  // without the line break; empty when none came within 60 s
};

// Runs `args` (args[0] is the program's full path) and waits for the first line.
PeerProcess startPeerProcess(std::vector<std::string> args);

// Stops a started peer and its group: SIGTERM, up to 5 s for it to end, then SIGKILL; reaps
// it. Does nothing for a pid of -1.
void stopPeerProcess(pid_t pid);

}  // namespace sd::testing
