/*
 * Writes and reads the add-checkpoint body and decides on it in two steps.
 * authenticateSubmission() turns raw bytes into a submission signed by a trusted key;
 * judgeSubmission() weighs that against the tree stored for its origin and returns the tree to
 * store. In both steps a failure becomes a Refusal with an HTTP status and a reason.
 * judgeSubmission() relies on the first step having refused an old size above the checkpoint's.
 */
#include "log/add_checkpoint.h"

#include <algorithm>
#include <charconv>

#include "log/base64.h"
#include "log/checkpoint.h"

namespace {

constexpr std::string_view oldPrefix = "old ";

Refusal refuse(unsigned status, std::string reason) { return {status, std::move(reason), {}}; }

}  // namespace

std::string formatAddCheckpointBody(const AddCheckpointRequest& request) {
  std::string body = std::string(oldPrefix) + std::to_string(request.oldSize) + "\n";
  for (const MerkleHash& hash : request.proof) body += base64Encode(hash) + "\n";
  body += "\n";
  body += request.checkpointNote;
  return body;
}

std::expected<AddCheckpointRequest, std::string> parseAddCheckpointBody(std::string_view body) {
  AddCheckpointRequest request;
  const auto oldLine = takeLine(body);
  if (!oldLine || !oldLine->starts_with(oldPrefix))
    return std::unexpected("brak wiersza \"old <rozmiar>\"");
  const auto oldSize = parseDecimal(oldLine->substr(oldPrefix.size()));
  if (!oldSize) return std::unexpected("nieprawidłowy rozmiar w wierszu \"old\"");
  request.oldSize = *oldSize;
  for (;;) {
    const auto line = takeLine(body);
    if (!line) return std::unexpected("brak pustego wiersza przed punktem kontrolnym");
    if (line->empty()) break;
    // Counted before the line is decoded: 63 hashes pass, and a 64th line that is not blank is
    // refused, which bounds what a request can make this hold.
    if (request.proof.size() == maxConsistencyProofLines)
      return std::unexpected("za dużo wierszy dowodu spójności");
    const auto hash = parseBase64Hash(*line);
    if (!hash) return std::unexpected("nieprawidłowy skrót w dowodzie spójności");
    request.proof.push_back(*hash);
  }
  if (request.oldSize == 0 && !request.proof.empty())
    return std::unexpected("dowód spójności od rozmiaru 0 musi być pusty");
  // The lines taken so far are cut from `body`, so what remains is the note, byte for byte.
  request.checkpointNote = body;
  return request;
}

std::expected<SignedSubmission, Refusal> authenticateSubmission(std::string_view body,
                                                                const TrustedLogs& logs) {
  auto request = parseAddCheckpointBody(body);
  if (!request) return std::unexpected(refuse(400, request.error()));
  const auto note = parseSignedNote(request->checkpointNote);
  if (!note) return std::unexpected(refuse(400, "punkt kontrolny: " + note.error()));
  const auto checkpoint = parseCheckpoint(note->text);
  if (!checkpoint) return std::unexpected(refuse(400, checkpoint.error()));

  // The origin comes from text whose signature is not checked yet; it serves only to pick the keys
  // to try, so a key trusted for another log does not count.
  const auto trusted = logs.find(checkpoint->origin);
  if (trusted == logs.end())
    return std::unexpected(refuse(404, "nieznany dziennik " + checkpoint->origin));
  const bool signedByTrustedKey =
      std::ranges::any_of(trusted->second, [&](const NoteVerifier& verifier) {
        return openNote(request->checkpointNote, verifier).has_value();
      });
  if (!signedByTrustedKey)
    return std::unexpected(refuse(403, "brak ważnego podpisu dziennika " + checkpoint->origin));
  // Comes after the signature, so an unsigned note with "old 9" and a checkpoint of size 5 gets
  // 403, not 400.
  if (request->oldSize > checkpoint->size)
    return std::unexpected(
        refuse(400, "stary rozmiar jest większy niż rozmiar punktu kontrolnego"));
  return SignedSubmission{std::move(*request), *checkpoint, note->text};
}

std::expected<WitnessedTree, Refusal> judgeSubmission(const SignedSubmission& submission,
                                                      const std::optional<WitnessedTree>& stored) {
  // With nothing stored the client has to say "old 0"; "old 5" gets a 409 that carries size 0.
  const std::uint64_t storedSize = stored ? stored->size : 0;
  const AddCheckpointRequest& request = submission.request;
  const WitnessedTree proposed{submission.checkpoint.size, submission.checkpoint.root};
  // A tree of nothing has one root; a stored size of 0 then proves nothing more.
  if (proposed.size == 0 && proposed.root != emptyTreeRoot())
    return std::unexpected(refuse(422, "pusty dziennik z niepustym korzeniem"));
  if (request.oldSize != storedSize)
    return std::unexpected(
        Refusal{409, "świadek zna rozmiar " + std::to_string(storedSize), storedSize});
  // Never cosigned: there is nothing to be consistent with.
  if (!stored) return proposed;
  // The old size equals the stored one and is at most the checkpoint's, so the proposed tree is
  // never smaller here. Equal sizes need equal roots and an empty proof, and the call below sees
  // only growth.
  if (proposed.size == stored->size) {
    if (proposed.root != stored->root)
      return std::unexpected(refuse(409, "inny korzeń drzewa przy tym samym rozmiarze"));
    if (!request.proof.empty())
      return std::unexpected(refuse(422, "dowód spójności nie zgadza się"));
    return proposed;
  }
  if (!verifyConsistency(stored->size, proposed.size, stored->root, proposed.root, request.proof))
    return std::unexpected(refuse(422, "dowód spójności nie zgadza się"));
  return proposed;
}
