#pragma once

// The witness's commands: making its key and serving add-checkpoint.
// Exit status as for the other commands: 0 done, 1 failed, 2 wrong command line.

#include <span>
#include <string>

// "keygen --cosigner ..." rather than a log's keygen.
bool isCosignerKeygen(std::span<const std::string> args);
int cosignerKeygenCommand(std::span<const std::string> args);
int witnessCommand(std::span<const std::string> args);
