#include "check/witness_options.h"

#include "cli/arguments.h"

std::expected<CheckpointSigners, std::string> cosigningWitnesses(
    const NoteVerifier& verifier, std::span<const std::string> witnessKeys,
    const std::string* quorum) {
  CheckpointSigners settings{verifier, {}, 0};
  for (const std::string& text : witnessKeys) {
    auto witness = parseCosignatureVerifierKey(text);
    if (!witness) return std::unexpected("--witness " + text + ": " + witness.error());
    settings.witnesses.push_back(std::move(*witness));
  }
  if (auto repeated = repeatedWitness(settings.witnesses)) return std::unexpected(*repeated);
  settings.quorum = settings.witnesses.size();
  if (!quorum) return settings;
  const auto count = parseCount(*quorum, settings.witnesses.size());
  if (!count)
    return std::unexpected("--quorum musi być liczbą od 1 do liczby świadków (--witness)");
  settings.quorum = *count;
  return settings;
}

std::optional<std::chrono::seconds> parseGrace(const std::string* text) {
  if (!text) return defaultWitnessGrace;
  if (text->empty() || text->size() > 5 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long seconds = std::stol(*text);
  if (seconds > 86400) return std::nullopt;
  return std::chrono::seconds(seconds);
}
