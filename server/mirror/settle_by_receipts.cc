/*
 * Decides whether a failed tile check is the log's fault or only that of its tiles. It extends a
 * duplicate of the copied tree with the text of each signed receipt up to the checkpoint's size,
 * then compares roots. The receipts are gathered along the way as evidence for a lying verdict.
 */
#include "mirror/settle_by_receipts.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/tile_format.h"
#include "mirror/receipt_bundles.h"

MirrorProblem settleByReceipts(const MirrorProblem& tileProblem, LogSource& source,
                               const NoteVerifier& log, const TreeFrontier& copied,
                               const Checkpoint& theirs) {
  if (tileProblem.kind != MirrorProblem::Kind::lying) return tileProblem;
  TreeFrontier rebuilt = copied;
  std::string receipts;
  // With 300 entries copied and 600 in the checkpoint, this starts at bundle 1, receipt 44, and
  // takes bundle 2 from its first receipt.
  for (std::uint64_t bundle = rebuilt.size() / tileWidth; bundle * tileWidth < theirs.size;
       ++bundle) {
    auto fetched = fetchReceiptBundle(source, theirs.size, bundle);
    if (!fetched) return fetched.error();
    for (std::size_t i = rebuilt.size() - bundle * tileWidth; i < fetched->receipts.size(); ++i) {
      const std::string& receipt = fetched->receipts[i];
      const auto opened = openReceipt(rebuilt.size(), openLogNote(receipt, log), log.name);
      if (!opened) return opened.error();
      rebuilt.append(leafHash(opened->text));
      receipts += receipt + "\n";
    }
  }
  if (rebuilt.root() == theirs.root)
    return unavailable(tileProblem.message +
                       "; kafelki dziennika nie zgadzają się z jego podpisanymi potwierdzeniami "
                       "(pośrednik albo uszkodzony serwer), kopia czeka");
  return lying("podpisane potwierdzenia wpisów od " + std::to_string(copied.size()) + " do " +
                   std::to_string(theirs.size - 1) +
                   " razem z kopią dają inny korzeń niż podpisany punkt kontrolny " +
                   std::to_string(theirs.size),
               tileProblem.detail + "korzeń z potwierdzeń: " + hashText(rebuilt.root()) +
                   "\npotwierdzenia:\n" + receipts);
}
