// check: a proof file (and the file it names) checked offline, against the
// log's key and the witnesses' cosignatures.

#include <string>
#include <string_view>

#include "check/commands.h"
#include "check/file_checksum.h"
#include "check/witness_options.h"
#include "check/witnessed_time.h"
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

// Made only after checkProof has passed all its checks. The note is kept because the witnesses'
// times are read from it later, by sayCosignatureTimes and sayDeadline.
struct CheckedProof {
  Registration registration;
  Checkpoint checkpoint;
  std::string note;  // the checkpoint's, with its signature lines
};

// Works from the signatures inward: the note is opened with the log's and the witnesses' keys, the
// checkpoint is parsed from the text that gives back, and the receipt is tied to that checkpoint's
// root last. The first failure ends it, and its text becomes the reason checkCommand prints.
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
  // The number stands both in the receipt text and in the proof. Inclusion is tested at the
  // proof's number while the receipt's is the one reported, so they have to agree.
  if (registration->index != proof->index)
    return std::unexpected("numer w potwierdzeniu różni się od numeru w dowodzie");
  // The leaf is hashed from the extra text exactly as it came, not from the parsed fields, because
  // the tree commits to those bytes.
  if (!verifyInclusion(leafHash(*proof->extra), proof->index, checkpoint->size, proof->path,
                       checkpoint->root))
    return std::unexpected("wpis nie należy do drzewa tego punktu kontrolnego");
  return CheckedProof{*registration, *checkpoint, proof->checkpointNote};
}

// --closes, and what the witnesses' times are held to.
struct Deadline {
  // Exclusive: a time equal to it is already late.
  sys_seconds closes;
  // Added to closes for the witnesses' quorum alone; the receipt's own time gets no allowance.
  std::chrono::seconds grace;
};

// Each listed witness's time on the proof's checkpoint, in the order given.
void sayCosignatureTimes(std::string_view note, const CheckpointSigners& signers) {
  for (const CosignatureVerifier& witness : signers.witnesses)
    if (const auto when = cosignedAt(note, witness))
      say("Świadek " + witness.name + " kontrasygnował punkt kontrolny " + formatUtc(*when) +
          " UTC.");
}

// Whether the registration was made before the deadline: by the receipt's
// time and, with witnesses, by when a quorum of them had cosigned a tree
// holding it. True when in time.
bool sayDeadline(const Registration& registration, std::string_view note,
                 const CheckpointSigners& signers, const Deadline& deadline) {
  const std::string closes = formatUtc(deadline.closes) + " UTC";
  // With closes at 12:00:00, a receipt of 11:59:59 goes on to the witnesses' times and one of
  // 12:00:00 is late, whatever they say.
  if (registration.received >= deadline.closes) {
    say("Zgłoszono po terminie: " + formatUtc(registration.received) + " UTC (termin: " + closes +
        ").");
    return false;
  }
  if (signers.witnesses.empty()) {
    say("Zgłoszono w terminie według czasu potwierdzenia (termin: " + closes +
        "); ten czas podaje zegar dziennika, bez świadków.");
    return true;
  }
  const std::string quorum = std::to_string(signers.quorum) + " z " +
                             std::to_string(signers.witnesses.size()) + " świadków";
  const auto seen = quorumTime(note, signers.witnesses, signers.quorum);
  // Without a quorum time the answer is unknown, and that counts as not in time.
  if (!seen) {
    say("Nie wiadomo, kiedy zgłoszenie widzieli świadkowie: brak kontrasygnat " + quorum + ".");
    return false;
  }
  // With closes at 12:00:00 and a grace of 60 seconds, a quorum at 12:00:59 is in time and one at
  // 12:01:00 is not. The time belongs to this proof's checkpoint, so a proof made against a later
  // checkpoint can be late for a registration that witnesses saw earlier; the message points to
  // the earliest one.
  const sys_seconds limit = deadline.closes + deadline.grace;
  if (*seen >= limit) {
    say("Zgłoszono po terminie według świadków: kworum " + quorum +
        " kontrasygnowało punkt kontrolny tego dowodu dopiero " + formatUtc(*seen) +
        " UTC (termin z zapasem: " + formatUtc(limit) +
        " UTC). Najwcześniejszy punkt kontrolny obejmujący zgłoszenie ma dowód spod "
        "/cosigned-proof/" +
        registration.sha256 + ".");
    return false;
  }
  say("Zgłoszono w terminie według świadków: kworum " + quorum +
      " kontrasygnowało punkt kontrolny obejmujący zgłoszenie " + formatUtc(*seen) +
      " UTC (termin: " + closes +
      ", zapas na kontrasygnaty: " + std::to_string(deadline.grace.count()) + " s).");
  return true;
}

// --closes and --grace; nothing when --closes is not given.
std::expected<std::optional<Deadline>, std::string> deadlineOptions(const Arguments& parsed,
                                                                    bool witnessed) {
  const std::string* closesText = parsed.option("closes");
  const std::string* graceText = parsed.option("grace");
  // Leaving out --closes is a valid choice and gives an empty optional, not an error; --grace
  // alone is an error because it has nothing to extend.
  if (!closesText) {
    if (graceText) return std::unexpected("--grace wymaga --closes i --witness");
    return std::nullopt;
  }
  // Grace moves the quorum's limit, so without witnesses it would have no effect.
  if (graceText && !witnessed) return std::unexpected("--grace wymaga --closes i --witness");
  const auto closes = parseRfc3339Utc(*closesText);
  if (!closes) return std::unexpected("nieprawidłowy czas --closes: " + *closesText);
  const auto grace = parseGrace(graceText);
  if (!grace) return std::unexpected("--grace musi być liczbą sekund od 0 do 86400");
  return Deadline{*closes, *grace};
}

}  // namespace

int checkCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"vkey", "quorum", "closes", "grace"};
  // --witness may be repeated, so it is taken out before parseArguments, whose list of known
  // options does not have it.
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
  // Settled before the proof is read, so a wrong option ends as a usage error and not after a
  // verdict has been printed.
  const auto deadline = deadlineOptions(*parsed, !witnesses->witnesses.empty());
  if (!deadline) return usageError(deadline.error());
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
  // Without a second path the proof is checked on its own, and the printed SHA-256 is left for the
  // reader to compare.
  if (parsed->positional.size() == 2) {
    const std::string& filePath = parsed->positional[1];
    const auto checksum = fileChecksum(filePath);
    if (!checksum) {
      complain(checksum.error());
      return 1;
    }
    // A plain text comparison, so both sides must use the same hex case; fileChecksum gives
    // lowercase.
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
  if (!witnesses->witnesses.empty()) {
    say("Punkt kontrolny kontrasygnowało co najmniej " + std::to_string(witnesses->quorum) + " z " +
        std::to_string(witnesses->witnesses.size()) + " podanych świadków.");
    sayCosignatureTimes(checked->note, *witnesses);
  }
  // The optional inside deadline is empty when --closes was not given. A late registration exits
  // with 1 even though the proof itself was just reported as correct.
  if (*deadline && !sayDeadline(registration, checked->note, *witnesses, **deadline))
    return finishOutput(1);
  return finishOutput(0);
}
