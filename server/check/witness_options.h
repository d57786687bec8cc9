#pragma once

// The witnesses a reader holds a log to: --witness (repeatable, a
// cosignature verifier key's text) and --quorum, shared by check, verify
// and audit.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "log/cosignature.h"
#include "log/note.h"

// The log's key and the witnesses of whom --quorum (default: all given)
// must have cosigned. A witness given twice is refused: a quorum counts
// distinct witnesses.
std::expected<CheckpointSigners, std::string> cosigningWitnesses(
    const NoteVerifier& verifier, std::span<const std::string> witnessKeys,
    const std::string* quorum);

// --grace: whole seconds, 0 up to a day; defaultWitnessGrace when not given.
std::optional<std::chrono::seconds> parseGrace(const std::string* text);
