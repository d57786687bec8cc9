// verify: whether files were registered in time, each under a valid receipt.

#include <string>
#include <string_view>

#include "check/commands.h"
#include "check/file_checksum.h"
#include "check/log_snapshot.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "log/note.h"
#include "log/receipt.h"
#include "log/timestamp.h"
#include "store/checksum_index.h"
#include "store/store.h"

namespace {

// One file's line; true when it was registered in time under a valid receipt.
bool verifyFile(Store& store, const ChecksumIndex& checksums, const NoteVerifier& verifier,
                sys_seconds closes, const std::string& path) {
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
  say(named + " zgłoszono w terminie: " + registered);
  return true;
}

}  // namespace

int verifyCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "vkey", "closes"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* vkey = parsed->option("vkey");
  const std::string* closesText = parsed->option("closes");
  if (!db || !vkey || !closesText || parsed->positional.empty())
    return usageError("verify wymaga --db, --vkey, --closes i plików");
  const auto closes = parseRfc3339Utc(*closesText);
  if (!closes) return usageError("nieprawidłowy czas --closes: " + *closesText);
  const auto log = LogSnapshot::open(*db, *vkey);
  if (!log) return log.error();
  ChecksumIndex checksums;
  if (auto indexed = checksums.catchUp(log->store()); !indexed) {
    complain(indexed.error());
    return 1;
  }
  bool allInTime = true;
  for (const std::string& path : parsed->positional)
    allInTime = verifyFile(log->store(), checksums, log->verifier(), *closes, path) && allInTime;
  return finishOutput(allInTime ? 0 : 1);
}
