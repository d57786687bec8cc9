/*
 * Writes and parses the line-based checkpoint and proof texts, and opens notes that must match the
 * log's own bytes. Each parser works through a string_view that takeLine shortens as lines are
 * consumed, so the helpers have to run in the order of the format. Failures come back as the error
 * side of std::expected, and the first one ends the parse. openLogNote lets openNote find the
 * signature and then checks the shape of everything after the text.
 */
#include "log/checkpoint.h"

#include <algorithm>
#include <charconv>

#include "log/base64.h"
#include "log/note.h"

namespace {

constexpr std::string_view proofHeader = "c2sp.org/tlog-proof@v1";
constexpr std::string_view extraPrefix = "extra ";
constexpr std::string_view indexPrefix = "index ";
constexpr std::size_t maxProofSize = 1 << 20;
// A tree of at most 2^64 leaves has no longer path.
constexpr std::size_t maxPathLength = 64;

const std::string malformedCheckpoint = "nieprawidłowy format punktu kontrolnego";

std::string encodeHash(const Sha256Digest& hash) { return base64Encode(hash) + "\n"; }

// Extension lines are opaque but must each be non-empty and whole.
bool areExtensionLines(std::string_view text) {
  while (!text.empty()) {
    const auto line = takeLine(text);
    if (!line || line->empty()) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> takeExtra(std::string_view& text) {
  // An absent line is a success holding nothing and leaves `text` alone, so takeIndex reads that
  // same line next. Only a line that is present but broken is an error.
  if (!text.starts_with(extraPrefix)) return std::nullopt;
  std::string_view rest = text;
  const auto line = takeLine(rest);
  // The prefix contains no newline, so a complete line holds all of it and substr stays in range.
  const auto bytes = line ? base64Decode(line->substr(extraPrefix.size())) : std::nullopt;
  if (!bytes) return std::unexpected("nieprawidłowe dane dodatkowe w dowodzie");
  text = rest;
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::uint64_t, std::string> takeIndex(std::string_view& text) {
  const auto line = takeLine(text);
  // A missing line, a wrong prefix and a bad number all end as nullopt and share one error.
  const auto index = line && line->starts_with(indexPrefix)
                         ? parseDecimal(line->substr(indexPrefix.size()))
                         : std::nullopt;
  if (!index) return std::unexpected("nieprawidłowy indeks w dowodzie");
  return *index;
}

// Hash lines up to and including the blank line that ends them.
std::expected<std::vector<Sha256Digest>, std::string> takePath(std::string_view& text) {
  std::vector<Sha256Digest> path;
  while (true) {
    const auto line = takeLine(text);
    if (!line) return std::unexpected("brak pustego wiersza przed punktem kontrolnym w dowodzie");
    if (line->empty()) return path;
    // Tested after the blank line, so exactly 64 hashes followed by a blank line pass and a 65th
    // hash line fails.
    if (path.size() == maxPathLength) return std::unexpected("za długa ścieżka w dowodzie");
    const auto hash = parseBase64Hash(*line);
    if (!hash) return std::unexpected("nieprawidłowy skrót w dowodzie");
    path.push_back(*hash);
  }
}

}  // namespace

// The returned view points into the caller's buffer and lives no longer than it. From "a\nb" the
// first call gives "a" and leaves "b"; the next gives nothing and still leaves "b".
std::optional<std::string_view> takeLine(std::string_view& text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, newline);
  text.remove_prefix(newline + 1);
  return line;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  // from_chars would read "07" as 7, so leading zeros are refused here to keep one spelling per
  // number.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "1 " is caught by the end pointer, while
  // 18446744073709551616 is caught by the range error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Sha256Digest> parseBase64Hash(std::string_view text) {
  const auto bytes = base64Decode(text);
  Sha256Digest hash{};
  // The size has to match before the copy, which writes into a fixed-size array.
  if (!bytes || bytes->size() != hash.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

std::string formatCheckpoint(const Checkpoint& checkpoint) {
  return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
         encodeHash(checkpoint.root);
}

std::expected<Checkpoint, std::string> parseCheckpoint(std::string_view text) {
  const auto origin = takeLine(text);
  if (!origin || origin->empty()) return std::unexpected(malformedCheckpoint);
  const auto sizeLine = takeLine(text);
  const auto size = sizeLine ? parseDecimal(*sizeLine) : std::nullopt;
  if (!size) return std::unexpected("nieprawidłowy rozmiar drzewa w punkcie kontrolnym");
  const auto rootLine = takeLine(text);
  const auto root = rootLine ? parseBase64Hash(*rootLine) : std::nullopt;
  if (!root) return std::unexpected("nieprawidłowy korzeń drzewa w punkcie kontrolnym");
  // Extension lines are checked but not stored, so formatting the parsed checkpoint does not bring
  // them back.
  if (!areExtensionLines(text)) return std::unexpected(malformedCheckpoint);
  return Checkpoint{std::string(*origin), *size, *root};
}

std::string formatTlogProof(const TlogProof& proof) {
  std::string text(proofHeader);
  text += '\n';
  // An empty but present `extra` still writes its line, which keeps it distinct from an absent one
  // after parsing.
  if (proof.extra) text += std::string(extraPrefix) + base64Encode(*proof.extra) + "\n";
  text += std::string(indexPrefix) + std::to_string(proof.index) + "\n";
  for (const Sha256Digest& hash : proof.path) text += encodeHash(hash);
  // This blank line ends the path and is needed even when the path is empty, because takePath
  // reads hashes until it meets one.
  text += '\n';
  text += proof.checkpointNote;
  return text;
}

std::expected<TlogProof, std::string> parseTlogProof(std::string_view text) {
  if (text.size() > maxProofSize) return std::unexpected("dowód jest za duży");
  // A header without its newline makes takeLine return nullopt, which compares unequal to the
  // header.
  if (takeLine(text) != proofHeader) return std::unexpected("brak nagłówka dowodu");
  auto extra = takeExtra(text);
  if (!extra) return std::unexpected(extra.error());
  const auto index = takeIndex(text);
  if (!index) return std::unexpected(index.error());
  auto path = takePath(text);
  if (!path) return std::unexpected(path.error());
  // The note itself is checked when it is opened with the log's key.
  if (text.empty()) return std::unexpected("brak punktu kontrolnego w dowodzie");
  return TlogProof{std::move(*extra), *index, std::move(*path), std::string(text)};
}

std::expected<std::string, std::string> openLogNote(std::string_view note,
                                                    const NoteVerifier& verifier) {
  auto text = openNote(note, verifier);
  if (!text) return text;
  // openNote found a valid signature line by this key; the rest must be it alone.
  std::string_view rest = note.substr(text->size());
  const std::string prefix = "\n\u2014 " + verifier.name + " ";
  const auto line = rest.starts_with(prefix) ? rest.substr(prefix.size()) : std::string_view();
  const auto newline = line.find('\n');
  // The newline must be the last character, which rules out a second signature line. When `line`
  // is empty, both sides of the comparison equal npos; the empty text then decodes to zero bytes
  // and the size test below refuses it.
  const auto payload =
      newline == line.size() - 1 ? base64Decode(line.substr(0, newline)) : std::nullopt;
  constexpr std::size_t signatureLineBytes = 4 + 64;  // key ID and Ed25519 signature
  if (!payload || payload->size() != signatureLineBytes ||
      base64Encode(*payload) != line.substr(0, newline))
    return std::unexpected(
        "notatka ma inne bajty niż podpisana przez dziennik "
        "(dodatkowe wiersze lub podpisy)");
  return text;
}
