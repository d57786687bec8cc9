#pragma once

// The log's receipt bundles: each holds the signed receipts of 256 entries
// (fewer in the last) and the log's signed checkpoints among them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "log/note.h"
#include "log/receipt.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"

struct ReceiptBundle {
  std::vector<std::string> receipts;  // signed, by index from the bundle's first
  std::vector<std::string> checkpoints;
};

// The receipts bundle number `bundle` of the log's tree of `treeSize`
// entries, as served: no signature in it is checked yet. Its order is: the
// checkpoints that follow the receipts must be of sizes the bundle reaches,
// each larger than the one before. A proxy can repeat, drop or move signed
// items without the log's key; such a bundle leaves the log unavailable
// before anything of it is taken.
std::expected<ReceiptBundle, MirrorProblem> fetchReceiptBundle(LogSource& source,
                                                               std::uint64_t treeSize,
                                                               std::uint64_t bundle);

// The order of a bundle's checkpoints, read from their texts alone: each
// of a size from `lowest` to `highest`, larger than the one before. Two of
// one size pass only if their texts differ: if the log signed both, that is
// a second tree of one size, which the signatures are to show.
std::expected<void, std::string> checkBundledOrder(const std::vector<std::string>& checkpoints,
                                                   std::uint64_t lowest, std::uint64_t highest);

// Each receipt's text if the log's key signed it. Receipt signatures are
// most of a step's work and independent of each other: they are checked on
// every core.
std::vector<std::expected<std::string, std::string>> openReceipts(
    const std::vector<std::string>& receipts, const NoteVerifier& verifier);

// The receipt for entry `index` as the log (`origin`) signed it, with its
// text. One that does not verify or names another entry may be a proxy's
// doing: it can move a signed receipt, not make one.
struct OpenedReceipt {
  std::string text;
  Registration registration;
};
std::expected<OpenedReceipt, MirrorProblem> openReceipt(
    std::uint64_t index, const std::expected<std::string, std::string>& text,
    std::string_view origin);
