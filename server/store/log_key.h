#pragma once

// The log's keys as the commands load them: the signing key from a file only
// its owner may read, the verifier key as text or from a file.

#include <expected>
#include <string>

#include "log/note.h"

// The key file must be readable by its owner alone; its bytes are wiped once
// parsed, leaving the seed in the signer alone.
std::expected<NoteSigner, std::string> loadSigner(const std::string& path);

// A verifier key given as its text or as the path of a file that holds it.
std::expected<NoteVerifier, std::string> loadVerifier(const std::string& keyOrPath);

// A process holding a private key leaves no core dump and no ptrace door.
void keepKeyOutOfDumps();
