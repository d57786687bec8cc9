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

// How long after the deadline the witnesses may cosign a registration made
// in its last second. A round of cosigning begins at most an interval (1 s)
// after a commit; a witness still busy with the previous round's call takes
// the new one after at most its timeout (3 s), and answers within another
// (3 s): 7 s. Three more allow for witnesses' clocks running ahead.
inline constexpr std::chrono::seconds defaultGrace{10};

// --grace: whole seconds, 0 up to a day; the default when not given.
std::optional<std::chrono::seconds> parseGrace(const std::string* text);
