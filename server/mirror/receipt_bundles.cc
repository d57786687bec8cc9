/*
 * Fetches a receipt bundle and checks it in stages, the cheap ones first. fetchReceiptBundle()
 * splits the body by position alone, receipts before checkpoints, and has checkBundledOrder() read
 * the checkpoints without a key. openReceipts() then checks the receipts' signatures, and
 * openReceipt() ties each resulting text to its entry. A MirrorProblem made here is `unavailable`,
 * never `lying`: these checks look at one served bundle and compare it with nothing else the log
 * signed.
 */
#include "mirror/receipt_bundles.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <thread>

#include "log/checkpoint.h"
#include "log/tile_format.h"

namespace {

// Items of a receipt bundle of `width` entries: a receipt each and at most one
// signed checkpoint per size it reaches (and the empty log's in the first).
constexpr std::size_t receiptBundleItems(unsigned width) { return 2 * std::size_t{width} + 1; }

}  // namespace

// The bundle has to begin below `treeSize`, as its width is an unsigned difference cut to 256: for
// 600 entries bundle 1 is 256 wide and bundle 2 is 88.
std::expected<ReceiptBundle, MirrorProblem> fetchReceiptBundle(LogSource& source,
                                                               std::uint64_t treeSize,
                                                               std::uint64_t bundle) {
  const std::uint64_t to = treeSize;
  const TileRequest request{
      TileRequest::Kind::receipts, 0, bundle,
      static_cast<unsigned>(std::min<std::uint64_t>(to - bundle * tileWidth, tileWidth))};
  const std::string path = tileUrlPath(request);
  const auto body = source.get(path);
  if (!body) return std::unexpected(unavailable(body.error().message));
  // For 88 entries the limit is 2 * 88 + 1 = 177 items; fewer than 88 cannot hold a receipt for
  // each entry.
  auto items = splitBundle(*body, receiptBundleItems(request.width));
  if (!items || items->size() < request.width)
    return std::unexpected(unavailable(path + ": paczka nie zawiera " +
                                       std::to_string(request.width) + " potwierdzeń" +
                                       (items ? "" : " (" + items.error() + ")")));
  ReceiptBundle fetched;
  fetched.receipts.assign(items->begin(), items->begin() + request.width);
  fetched.checkpoints.assign(items->begin() + request.width, items->end());
  // The log bundles the signed checkpoints of the sizes the bundle reaches
  // (and the empty log's in the first).
  const std::uint64_t first = bundle * tileWidth;
  // Entry i brings the tree to size i + 1, so bundle 1 (entries 256 to 511) reaches 257 to 512,
  // and size 256 belongs to bundle 0.
  if (auto ordered =
          checkBundledOrder(fetched.checkpoints, first == 0 ? 0 : first + 1, first + request.width);
      !ordered)
    return std::unexpected(unavailable(path + ": " + ordered.error()));
  return fetched;
}

std::expected<void, std::string> checkBundledOrder(const std::vector<std::string>& checkpoints,
                                                   std::uint64_t lowest, std::uint64_t highest) {
  std::optional<std::uint64_t> previousSize;
  std::string_view previousText;
  for (const std::string& note : checkpoints) {
    const std::string_view text = noteText(note);
    const auto checkpoint = parseCheckpoint(text);
    if (!checkpoint)
      return std::unexpected("po potwierdzeniach paczka ma coś innego niż punkt kontrolny (" +
                             checkpoint.error() + ")");
    const std::uint64_t size = checkpoint->size;
    if (size < lowest || size > highest)
      return std::unexpected("punkt kontrolny " + std::to_string(size) +
                             " spoza paczki (rozmiary od " + std::to_string(lowest) + " do " +
                             std::to_string(highest) + ")");
    if (previousSize && size < *previousSize)
      return std::unexpected("punkty kontrolne paczki nie są uporządkowane według rozmiaru (" +
                             std::to_string(*previousSize) + ", potem " + std::to_string(size) +
                             ")");
    if (previousSize == size && text == previousText)
      return std::unexpected("punkt kontrolny " + std::to_string(size) + " powtórzony w paczce");
    previousSize = size;
    previousText = text;
  }
  return {};
}

std::vector<std::expected<std::string, std::string>> openReceipts(
    const std::vector<std::string>& receipts, const NoteVerifier& verifier) {
  std::vector<std::expected<std::string, std::string>> texts(receipts.size());
  // hardware_concurrency() may be 0, hence the lower bound; the upper one grows by a worker per 64
  // receipts: 88 give at most 2, 256 at most 5, and none still 1.
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, receipts.size() / 64 + 1);
  std::vector<std::jthread> threads;
  for (std::size_t worker = 0; worker < workers; ++worker)
    threads.emplace_back([&, worker] {
      // Worker w takes receipts w, w + workers and so on, so no two write the same element of
      // `texts`, which has its full size before they start.
      for (std::size_t i = worker; i < receipts.size(); i += workers)
        texts[i] = openLogNote(receipts[i], verifier);
    });
  return texts;
}

std::expected<OpenedReceipt, MirrorProblem> openReceipt(
    std::uint64_t index, const std::expected<std::string, std::string>& text,
    std::string_view origin) {
  const std::string at = "wpis " + std::to_string(index);
  if (!text) return std::unexpected(unavailable(at + ": potwierdzenie: " + text.error()));
  auto registration = parseReceiptText(*text, origin);
  // The signature alone does not place a receipt: entry 61's, served in the place of entry 60,
  // verifies but is refused here.
  if (!registration || registration->index != index)
    return std::unexpected(unavailable(at + ": nieprawidłowa treść potwierdzenia"));
  return OpenedReceipt{*text, std::move(*registration)};
}
