#pragma once

#include <string>

#include "base/env.h"

namespace sd {

inline constexpr long kProcessLogLimit = 1'048'576;

// The folder that holds the process logs: $ProgramData, else $TMPDIR, else /tmp, plus
// "SorvelDesk".
std::string processLogDir(const Lookup& env);

// The per-user folder beside it, "SorvelDesk-<uid>", used when the shared one is not a
// folder of this user that only this user may write to.
std::string processLogUserDir(const Lookup& env);

// Redirects standard output and standard error into `fileName` inside processLogDir (or
// processLogUserDir), emptying a file larger than 1 MiB first, and writes the header line.
// Best effort: on any failure output stays on the console.
void setupProcessLog(const Lookup& env, const std::string& fileName, const std::string& label);

// Opens (and if needed empties) the log file and writes the header; returns the descriptor
// or -1. setupProcessLog is this plus the redirection.
//
// Neither the folder nor the file is reached through a symbolic link. A folder is used only
// when it belongs to this user and is not writable by group or others (another user could
// plant links or pipes in it); the file must be a regular file of this user. A new shared
// folder gets 0755, a new per-user folder 0700, a new log file 0600.
int openProcessLog(const Lookup& env, const std::string& fileName, const std::string& label);

}  // namespace sd
