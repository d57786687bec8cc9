#pragma once

// The readers' and the key's commands. Each takes the arguments after its
// name and returns the process's exit status: 0 when everything holds, 1
// when a check fails or the work cannot be done, 2 for a wrong command line.

#include <span>
#include <string>

int keygenCommand(std::span<const std::string> args);
int vkeyCommand(std::span<const std::string> args);
int initCommand(std::span<const std::string> args);
int verifyCommand(std::span<const std::string> args);
int auditCommand(std::span<const std::string> args);
int checkCommand(std::span<const std::string> args);
int backupCommand(std::span<const std::string> args);

// The audit of the database `db` against the verifier key `vkey` (its text
// or a file), with the witnesses' cosignatures when any are given, said as
// `audit` says it; the exit status.
int auditDatabase(const std::string& db, const std::string& vkey,
                  std::span<const std::string> witnesses, const std::string* quorum);
