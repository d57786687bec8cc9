// check: a proof file (and the file it names) checked offline, against the
// log's key and the witnesses' cosignatures.

#include <string>
#include <string_view>

#include "check/commands.h"
#include "check/file_checksum.h"
#include "check/witness_options.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "log/checkpoint.h"
#include "log/cosignature.h"
#include "log/merkle.h"
#include "log/note.h"
#include "log/receipt.h"
#include "log/timestamp.h"
#include "store/log_key.h"

namespace {

constexpr std::size_t proofFileLimit = 1 << 20;

}  // namespace

namespace {

struct CheckedProof {
  Registration registration;
  Checkpoint checkpoint;
};

std::expected<CheckedProof, std::string> checkProof(std::string_view proofText,
                                                    const CheckpointSigners& signers) {
  const NoteVerifier& verifier = signers.log;
  const auto proof = parseTlogProof(proofText);
  if (!proof) return std::unexpected(proof.error());
  const auto text = openCosignedCheckpoint(proof->checkpointNote, signers);
  if (!text) return std::unexpected("punkt kontrolny: " + text.error());
  const auto checkpoint = parseCheckpoint(*text);
  if (!checkpoint) return std::unexpected("punkt kontrolny: " + checkpoint.error());
  if (checkpoint->origin != verifier.name)
    return std::unexpected("punkt kontrolny pochodzi z innego dziennika: " + checkpoint->origin);
  if (!proof->extra) return std::unexpected("brak treści potwierdzenia (wiersz extra)");
  const auto registration = parseReceiptText(*proof->extra, verifier.name);
  if (!registration) return std::unexpected("nieprawidłowa treść potwierdzenia");
  if (registration->index != proof->index)
    return std::unexpected("numer w potwierdzeniu różni się od numeru w dowodzie");
  if (!verifyInclusion(leafHash(*proof->extra), proof->index, checkpoint->size, proof->path,
                       checkpoint->root))
    return std::unexpected("wpis nie należy do drzewa tego punktu kontrolnego");
  return CheckedProof{*registration, *checkpoint};
}

}  // namespace

int checkCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"vkey", "quorum"};
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* vkey = parsed->option("vkey");
  if (!vkey || parsed->positional.empty() || parsed->positional.size() > 2)
    return usageError("check wymaga pliku dowodu i --vkey");
  const auto verifier = loadVerifier(*vkey);
  if (!verifier) return usageError(verifier.error());
  auto witnesses = cosigningWitnesses(*verifier, witnessArgs.repeated, parsed->option("quorum"));
  if (!witnesses) return usageError(witnesses.error());
  const std::string& proofPath = parsed->positional[0];
  const auto proofText = readSmallFile(proofPath, proofFileLimit);
  if (!proofText) {
    complain(proofText.error());
    return 1;
  }

  const auto checked = checkProof(*proofText, *witnesses);
  if (!checked) {
    say("Dowód niepoprawny: " + checked.error());
    return finishOutput(1);
  }
  const Registration& registration = checked->registration;
  if (parsed->positional.size() == 2) {
    const std::string& filePath = parsed->positional[1];
    const auto checksum = fileChecksum(filePath);
    if (!checksum) {
      complain(checksum.error());
      return 1;
    }
    if (*checksum != registration.sha256) {
      say("Dowód niepoprawny dla " + filePath + ": plik ma sumę kontrolną " + *checksum +
          ", a zgłoszenie " + registration.sha256);
      return finishOutput(1);
    }
  }
  say("Dowód poprawny: zgłoszenie nr " + std::to_string(registration.index) + " z " +
      formatUtc(registration.received) + " UTC, SHA-256 " + registration.sha256 + ", w dzienniku " +
      checked->checkpoint.origin + " o rozmiarze " + std::to_string(checked->checkpoint.size) +
      ".");
  if (!witnesses->witnesses.empty())
    say("Punkt kontrolny kontrasygnowało co najmniej " + std::to_string(witnesses->quorum) + " z " +
        std::to_string(witnesses->witnesses.size()) + " podanych świadków.");
  return finishOutput(0);
}
