// verify: whether files were registered in time, each under a valid receipt.

#include <string>
#include <string_view>

#include "check/commands.h"
#include "check/file_checksum.h"
#include "check/log_snapshot.h"
#include "check/witness_options.h"
#include "check/witnessed_time.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "log/note.h"
#include "log/receipt.h"
#include "log/timestamp.h"
#include "store/checksum_index.h"
#include "store/store.h"

namespace {

// What the witnesses' times are held to (--witness given).
struct WitnessDeadline {
  CheckpointSigners signers;
  WitnessedTimes times;
  sys_seconds limit;  // --closes plus the grace
};

// The receipt's line when the witnesses saw it in time, with when; the
// refusal otherwise, with when they did see it, if ever.
std::expected<std::string, std::string> witnessedPart(Store& store, const WitnessDeadline& deadline,
                                                      const Registration& registration,
                                                      std::string_view leafData) {
  const auto seen = deadline.times.earliest(store, registration.index, leafData);
  if (!seen) return std::unexpected(seen.error());
  const std::string quorum = std::to_string(deadline.signers.quorum) + " z " +
                             std::to_string(deadline.signers.witnesses.size()) + " świadków";
  if (!*seen)
    return std::unexpected("żaden punkt kontrolny obejmujący ten wpis nie ma kontrasygnat " +
                           quorum);
  if (**seen >= deadline.limit)
    return std::unexpected("kontrasygnata " + quorum + " dopiero " + formatUtc(**seen) +
                           " UTC (termin z zapasem: " + formatUtc(deadline.limit) + " UTC)");
  return ", kontrasygnata " + quorum + " " + formatUtc(**seen) + " UTC";
}

// One file's line; true when it was registered in time under a valid receipt.
bool verifyFile(Store& store, const ChecksumIndex& checksums, const NoteVerifier& verifier,
                sys_seconds closes, const std::optional<WitnessDeadline>& witnessed,
                const std::string& path) {
  const auto checksum = fileChecksum(path);
  if (!checksum) {
    say(path + ": " + checksum.error());
    return false;
  }
  const std::string named = path + " " + *checksum;
  const auto index = checksums.find(*checksum);
  const auto entry =
      index ? store.entryAt(*index) : std::expected<std::optional<StoredEntry>, std::string>();
  if (!entry) {
    say(named + ": " + entry.error());
    return false;
  }
  if (!*entry) {
    say(named + " nie zgłoszono");
    return false;
  }
  // Only the signed receipt counts: the columns beside it are nobody's word.
  const auto text = openNote((*entry)->receipt, verifier);
  const auto registration =
      text ? parseReceiptText(*text, verifier.name) : std::optional<Registration>();
  if (!text || !registration || registration->sha256 != *checksum) {
    say(named + " potwierdzenie w bazie jest nieważne: " +
        (!text           ? text.error()
         : !registration ? "nieprawidłowa treść"
                         : "dotyczy innej sumy kontrolnej"));
    return false;
  }
  const std::string registered = "nr " + std::to_string(registration->index) + ", " +
                                 formatUtc(registration->received) + " UTC";
  if (registration->received >= closes) {
    say(named + " zgłoszono po terminie: " + registered + " (termin: " + formatUtc(closes) +
        " UTC)");
    return false;
  }
  if (!witnessed) {
    say(named + " zgłoszono w terminie: " + registered);
    return true;
  }
  const auto seen = witnessedPart(store, *witnessed, *registration, *text);
  if (!seen) {
    say(named + " zgłoszono po terminie według świadków: " + registered + "; " + seen.error());
    return false;
  }
  say(named + " zgłoszono w terminie: " + registered + *seen);
  return true;
}

}  // namespace

int verifyCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "vkey", "closes", "quorum", "grace"};
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* vkey = parsed->option("vkey");
  const std::string* closesText = parsed->option("closes");
  if (!db || !vkey || !closesText || parsed->positional.empty())
    return usageError("verify wymaga --db, --vkey, --closes i plików");
  const auto closes = parseRfc3339Utc(*closesText);
  if (!closes) return usageError("nieprawidłowy czas --closes: " + *closesText);
  const std::string* quorum = parsed->option("quorum");
  const std::string* graceText = parsed->option("grace");
  if (witnessArgs.repeated.empty() && (quorum || graceText))
    return usageError("--quorum i --grace wymagają --witness");
  const auto grace = parseGrace(graceText);
  if (!grace) return usageError("--grace musi być liczbą sekund od 0 do 86400");
  const auto log = LogSnapshot::open(*db, *vkey);
  if (!log) return log.error();
  const auto signers = cosigningWitnesses(log->verifier(), witnessArgs.repeated, quorum);
  if (!signers) return usageError(signers.error());
  ChecksumIndex checksums;
  if (auto indexed = checksums.catchUp(log->store()); !indexed) {
    complain(indexed.error());
    return 1;
  }
  std::optional<WitnessDeadline> witnessed;
  if (!signers->witnesses.empty()) {
    auto times = WitnessedTimes::load(log->store(), *signers);
    if (!times) {
      complain(times.error());
      return 1;
    }
    for (const ClockStep& step : times->clockSteps()) say(clockStepText(step, signers->witnesses));
    witnessed = WitnessDeadline{*signers, std::move(*times), *closes + *grace};
  }
  bool allInTime = true;
  for (const std::string& path : parsed->positional)
    allInTime =
        verifyFile(log->store(), checksums, log->verifier(), *closes, witnessed, path) && allInTime;
  return finishOutput(allInTime ? 0 : 1);
}
