#pragma once

#include <string>

#include "base/env.h"

namespace sd {

inline constexpr long kProcessLogLimit = 1'048'576;

// The folder that holds the process logs: $ProgramData, else $TMPDIR, else /tmp, plus
// "SorvelDesk".
std::string processLogDir(const Lookup& env);

// Redirects standard output and standard error into `fileName` inside processLogDir,
// emptying a file larger than 1 MiB first, and writes the header line. Best effort: on any
// failure output stays on the console.
void setupProcessLog(const Lookup& env, const std::string& fileName, const std::string& label);

// Opens (and if needed empties) the log file and writes the header; returns the descriptor
// or -1. setupProcessLog is this plus the redirection.
int openProcessLog(const Lookup& env, const std::string& fileName, const std::string& label);

}  // namespace sd
