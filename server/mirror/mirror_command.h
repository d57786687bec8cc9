#pragma once

// The mirror's commands: keeping a verified copy of a log (`mirror`) and
// serving that copy (`serve --read-only`). Exit status as for the other
// commands: 0 done, 1 failed (or the log lied: evidence kept), 2 wrong
// command line.

#include <span>
#include <string>

int mirrorCommand(std::span<const std::string> args);

// "serve --read-only ..." rather than the log's own serve.
bool isReadOnlyServe(std::span<const std::string> args);
int readOnlyServeCommand(std::span<const std::string> args);
