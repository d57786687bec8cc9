#include "log/witness_lines.h"

#include <algorithm>
#include <vector>

namespace {

bool signedBy(const NoteSignature& line, std::string_view name, std::uint32_t keyID) {
  return line.name == name && line.keyID == keyID;
}

// A witness's earliest valid line among a note's lines, and where its
// first valid line stands.
struct Placed {
  std::size_t place = 0;
  Cosignature earliest;
};

std::optional<Placed> placeWitness(std::string_view text, std::span<const NoteSignature> lines,
                                   const CosignatureVerifier& witness) {
  std::optional<Placed> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!signedBy(lines[i], witness.name, witness.keyID)) continue;
    auto valid = cosignatureBy(text, lines[i], witness);
    if (!valid) continue;
    if (!found)
      found = Placed{i, std::move(*valid)};
    else if (valid->timestamp < found->earliest.timestamp)
      found->earliest = std::move(*valid);
  }
  return found;
}

}  // namespace

std::optional<Cosignature> earliestCosignature(std::string_view text,
                                               std::span<const NoteSignature> lines,
                                               const CosignatureVerifier& witness) {
  auto placed = placeWitness(text, lines, witness);
  if (!placed) return std::nullopt;
  return std::move(placed->earliest);
}

std::expected<KeptNote, std::string> keepWitnessLines(std::optional<std::string_view> kept,
                                                      std::string_view incoming,
                                                      const CheckpointSigners& signers) {
  if (auto opened = openNote(incoming, signers.log); !opened)
    return std::unexpected(opened.error());
  auto theirs = parseSignedNote(incoming);
  if (!theirs) return std::unexpected(theirs.error());
  const auto ours = kept ? parseSignedNote(*kept) : std::unexpected(std::string());
  if (ours && ours->text != theirs->text)
    return KeptNote{std::string(*kept), theirs->signatures.size()};

  // The incoming lines first: the witnesses take the incoming note's order,
  // so that a copy of the log's note follows it byte for byte.
  std::vector<NoteSignature> lines = theirs->signatures;
  if (ours) lines.insert(lines.end(), ours->signatures.begin(), ours->signatures.end());
  const std::size_t given = lines.size();
  const std::string_view text = theirs->text;

  std::string note(text);
  note += '\n';
  std::size_t written = 0;
  for (const NoteSignature& line : lines)
    if (signedBy(line, signers.log.name, signers.log.keyID) &&
        ed25519Verify(signers.log.publicKey, text, line.signature)) {
      note += formatSignatureLine(line.name, line.keyID, line.signature);
      ++written;
      break;
    }
  // Each witness at the place of its first valid line, with its earliest one.
  std::vector<std::pair<std::size_t, std::string>> placed;
  for (std::size_t i = 0; i < signers.witnesses.size(); ++i) {
    if (keyListedBefore(signers.witnesses, i)) continue;
    if (auto found = placeWitness(text, lines, signers.witnesses[i]))
      placed.emplace_back(found->place, std::move(found->earliest.line));
  }
  std::ranges::sort(placed);
  for (const auto& [place, line] : placed) note += line;
  written += placed.size();
  // A line both notes carry is kept once, not dropped.
  std::size_t repeated = 0;
  if (ours)
    for (const NoteSignature& line : theirs->signatures)
      repeated += std::ranges::count_if(ours->signatures, [&](const NoteSignature& keptLine) {
                    return keptLine.name == line.name && keptLine.keyID == line.keyID &&
                           keptLine.signature == line.signature;
                  }) > 0;
  return KeptNote{std::move(note), given - written - repeated};
}
