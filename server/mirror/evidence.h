#pragma once

// What a mirror keeps when the log lies.

#include <expected>
#include <string>

#include "mirror/mirror_problem.h"

// The evidence of a lying log, in a new file beside the database (never one
// that exists); returns its path.
std::expected<std::string, std::string> keepEvidence(const std::string& databasePath,
                                                     const std::string& sourceUrl,
                                                     const MirrorProblem& problem);
