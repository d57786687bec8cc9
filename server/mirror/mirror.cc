#include "mirror/mirror.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "log/base64.h"
#include "log/checkpoint.h"
#include "log/receipt.h"
#include "log/tile_format.h"
#include "log/timestamp.h"
#include "store/checksum_index.h"

namespace {

MirrorProblem lying(std::string message, std::string detail = {}) {
  return {MirrorProblem::Kind::lying, std::move(message), {}, {}, std::move(detail)};
}

MirrorProblem unavailable(std::string message) {
  return {MirrorProblem::Kind::unavailable, std::move(message), {}, {}, {}};
}

MirrorProblem local(std::string message) {
  return {MirrorProblem::Kind::local, std::move(message), {}, {}, {}};
}

std::string hashText(const MerkleHash& hash) { return base64Encode(hash); }

// The note with the log's signature line alone, its other lines (the
// witnesses') dropped; nothing if the log did not sign it.
std::optional<std::string> logSignatureOnly(std::string_view note, const NoteVerifier& log) {
  const auto parsed = parseSignedNote(note);
  if (!parsed) return std::nullopt;
  for (const NoteSignature& signature : parsed->signatures)
    if (signature.name == log.name && signature.keyID == log.keyID) {
      std::string kept = parsed->text + "\n" +
                         formatSignatureLine(signature.name, signature.keyID, signature.signature);
      if (openLogNote(kept, log)) return kept;
    }
  return std::nullopt;
}

// The log's hash tiles for a tree of `treeSize` leaves, fetched once each,
// as the complete-subtree hashes the tree functions read.
class RemoteTiles final : public StoredNodes {
 public:
  RemoteTiles(LogSource& source, std::uint64_t treeSize) : source_(source), size_(treeSize) {}

  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    auto found = nodeOrProblem(level, index);
    if (!found) {
      problem_ = found.error();
      return std::unexpected(found.error().message);
    }
    return *found;
  }

  // What made the last node() fail.
  const MirrorProblem& problem() const { return problem_; }

  std::expected<MerkleHash, MirrorProblem> nodeOrProblem(int level, std::uint64_t index) {
    const int tileLevel = level / tileHeight;
    const int within = level % tileHeight;
    const std::uint64_t first = index << within;  // in hashes of the tile's level
    const std::uint64_t count = std::uint64_t{1} << within;
    const auto found = tile(tileLevel, first / tileWidth);
    if (!found) return std::unexpected(found.error());
    const std::vector<MerkleHash>* hashes = *found;
    const std::uint64_t offset = first % tileWidth;
    if (offset + count > hashes->size())
      return std::unexpected(
          unavailable("węzeł " + std::to_string(level) + "/" + std::to_string(index) +
                      " nie mieści się w drzewie o rozmiarze " + std::to_string(size_)));
    std::vector<MerkleHash> row(hashes->begin() + static_cast<std::ptrdiff_t>(offset),
                                hashes->begin() + static_cast<std::ptrdiff_t>(offset + count));
    while (row.size() > 1) {
      for (std::size_t i = 0; i < row.size() / 2; ++i)
        row[i] = nodeHash(row[2 * i], row[2 * i + 1]);
      row.resize(row.size() / 2);
    }
    return row.front();
  }

  std::string tilePathFor(int tileLevel, std::uint64_t index) const {
    return tileUrlPath(tileAt(tileLevel, index));
  }

  // Level-0 tiles are one per 256 entries: those wholly behind `leaf` are
  // dropped, so the cache stays a few tiles deep. A proof that still needs
  // one fetches it again.
  void forgetLeafTilesBefore(std::uint64_t leaf) {
    tiles_.erase(tiles_.lower_bound({0, 0}), tiles_.lower_bound({0, leaf / tileWidth}));
  }

 private:
  TileRequest tileAt(int tileLevel, std::uint64_t index) const {
    const std::uint64_t available = tileLevelHashes(tileLevel, size_);
    const std::uint64_t rest = available > index * tileWidth ? available - index * tileWidth : 0;
    return {TileRequest::Kind::hashes, tileLevel, index,
            static_cast<unsigned>(std::min<std::uint64_t>(rest, tileWidth))};
  }

  std::expected<const std::vector<MerkleHash>*, MirrorProblem> tile(int tileLevel,
                                                                    std::uint64_t index) {
    const auto key = std::pair(tileLevel, index);
    if (const auto cached = tiles_.find(key); cached != tiles_.end()) return &cached->second;
    const TileRequest wanted = tileAt(tileLevel, index);
    if (wanted.width == 0)
      return std::unexpected(unavailable("kafelek " + std::to_string(tileLevel) + "/" +
                                         std::to_string(index) + " leży poza drzewem"));
    const std::string path = tileUrlPath(wanted);
    const auto body = source_.get(path);
    if (!body) return std::unexpected(unavailable(body.error().message));
    auto hashes = splitHashTile(*body);
    if (!hashes || hashes->size() != wanted.width)
      return std::unexpected(unavailable(path + ": kafelek ma " + std::to_string(body->size()) +
                                         " bajtów zamiast " +
                                         std::to_string(wanted.width * sizeof(MerkleHash))));
    return &tiles_.emplace(key, std::move(*hashes)).first->second;
  }

  LogSource& source_;
  const std::uint64_t size_;
  std::map<std::pair<int, std::uint64_t>, std::vector<MerkleHash>> tiles_;
  MirrorProblem problem_;
};

struct OpenedCheckpoint {
  std::string note;
  Checkpoint checkpoint;
};

// Receipt signatures are most of a step's work and independent of each
// other: they are checked on every core.
std::vector<std::expected<std::string, std::string>> openReceipts(
    const std::vector<std::string>& receipts, const NoteVerifier& verifier) {
  std::vector<std::expected<std::string, std::string>> texts(receipts.size());
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, receipts.size() / 64 + 1);
  std::vector<std::jthread> threads;
  for (std::size_t worker = 0; worker < workers; ++worker)
    threads.emplace_back([&, worker] {
      for (std::size_t i = worker; i < receipts.size(); i += workers)
        texts[i] = openLogNote(receipts[i], verifier);
    });
  return texts;
}

// How much of a step is held before it is committed: entries are kept until
// a signed checkpoint that ends a part, and a part is committed once it holds
// this many. The log signs a checkpoint each turn and a turn is bounded by its
// connections, so a part overshoots by at most one turn; a log that signs none
// for `maxUnsignedEntries` is not copied further (the memory would grow with it).
constexpr std::uint64_t partEntries = 16 * tileWidth;
constexpr std::uint64_t maxUnsignedEntries = 256 * tileWidth;

// Items of a receipt bundle of `width` entries: a receipt each and at most one
// signed checkpoint per size it reaches (and the empty log's in the first).
constexpr std::size_t receiptBundleItems(unsigned width) { return 2 * std::size_t{width} + 1; }

// One step of the copy from its newest checkpoint to the log's. The entries
// are committed in parts, each ending at one of the log's signed checkpoints
// whose tree is first proven (by a consistency proof from the log's tiles) to
// be a prefix of the tree of the checkpoint this step copies, which was
// itself checked against the log's key, the witnesses and the copy. So the
// copy is always a log of the form `serve` writes, at a checkpoint that the
// log cannot later disown; a step cut short (killed, or stopped by a lie)
// leaves it there, and the next step goes on from it with all the checks.
class Step {
 public:
  Step(Store& store, LogSource& source, const CheckpointSigners& settings,
       const std::function<bool()>& stopping)
      : store_(store), source_(source), settings_(settings), stopping_(stopping) {}

  std::expected<MirrorStep, MirrorProblem> run() {
    auto done = runChecks();
    if (!done) {
      done.error().ownCheckpoint = own_ ? own_->note : "";
      done.error().theirCheckpoint = theirNote_;
    }
    return done;
  }

 private:
  // A part's batches, all but the last ending at a signed checkpoint; the
  // last gathers entries towards the next one.
  struct Part {
    std::vector<Batch> batches;
    std::uint64_t signedEntries = 0;  // entries in the batches that end at a checkpoint
    std::uint64_t unsignedEntries = 0;
    MerkleHash signedRoot{};  // the tree at the last of those checkpoints
  };

  std::expected<MirrorStep, MirrorProblem> runChecks() {
    if (auto loaded = loadOwn(); !loaded) return std::unexpected(loaded.error());
    if (auto fetched = fetchTheirs(); !fetched) return std::unexpected(fetched.error());
    const std::uint64_t from = ownSize();
    const std::uint64_t to = theirs_->checkpoint.size;
    if (to < from) return std::unexpected(olderThanCopy());
    if (own_ && to == from) {
      if (own_->checkpoint.root != theirs_->checkpoint.root)
        return std::unexpected(lying("dziennik podaje inny korzeń drzewa dla rozmiaru " +
                                     std::to_string(to) + " niż wcześniej (rozwidlenie)"));
      return MirrorStep{from, to};
    }
    RemoteTiles tiles(source_, to);
    if (auto consistent = checkConsistency(tiles); !consistent)
      return std::unexpected(settleByReceipts(consistent.error()));
    // The log's signature alone shows a contradiction; only a checkpoint
    // the witnesses cosigned is copied.
    if (auto cosigned = checkCosigned(); !cosigned) return std::unexpected(cosigned.error());
    // Read only when there is something to copy: it is the whole copy's checksums.
    if (auto loaded = committed_.catchUp(store_); !loaded)
      return std::unexpected(local(loaded.error()));
    if (auto copied = copyEntries(tiles); !copied) return std::unexpected(copied.error());
    return MirrorStep{from, to};
  }

  std::uint64_t ownSize() const { return own_ ? own_->checkpoint.size : 0; }

  // The log serves a checkpoint smaller than the copy's: an old page kept
  // by a cache or a proxy when the copy's tree of that size has its root;
  // otherwise two signed trees of which neither extends the other.
  MirrorProblem olderThanCopy() {
    const std::uint64_t to = theirs_->checkpoint.size;
    const std::uint64_t from = ownSize();
    const auto root = treeRoot(store_, to);
    if (!root) return local(root.error());
    const std::string sizes = std::to_string(to) + " (kopia ma " + std::to_string(from) + ")";
    if (*root == theirs_->checkpoint.root)
      return unavailable("dziennik podaje starszy punkt kontrolny, o rozmiarze " + sizes +
                         "; kopia czeka na nowszy");
    std::string detail = "korzeń drzewa kopii o rozmiarze " + std::to_string(to) + ": " +
                         hashText(*root) + "\ndowód spójności " + std::to_string(to) + " -> " +
                         std::to_string(from) + " (z kopii):\n";
    if (const auto proof = consistencyProof(store_, to, from))
      for (const MerkleHash& hash : *proof) detail += hashText(hash) + "\n";
    return lying("dziennik podpisał drzewo o rozmiarze " + sizes +
                     ", które nie jest początkiem drzewa kopii (rozwidlenie)",
                 std::move(detail));
  }

  // A check against the log's tiles failed. Tiles are not signed: a proxy or
  // a broken disk could have changed them. What the log signed decides: the
  // tree rebuilt from here to its checkpoint out of its signed receipts. If
  // that has the checkpoint's root, only the tiles are wrong; if not, the
  // log signed receipts and a checkpoint that contradict each other.
  MirrorProblem settleByReceipts(const MirrorProblem& tileProblem) {
    if (tileProblem.kind != MirrorProblem::Kind::lying) return tileProblem;
    TreeFrontier rebuilt = frontier_;
    std::string receipts;
    for (std::uint64_t bundle = rebuilt.size() / tileWidth;
         bundle * tileWidth < theirs_->checkpoint.size; ++bundle) {
      auto fetched = fetchBundle(bundle);
      if (!fetched) return fetched.error();
      for (std::size_t i = rebuilt.size() - bundle * tileWidth; i < fetched->receipts.size(); ++i) {
        const std::string& receipt = fetched->receipts[i];
        const auto opened = openReceipt(rebuilt.size(), openLogNote(receipt, settings_.log));
        if (!opened) return opened.error();
        rebuilt.append(leafHash(opened->text));
        receipts += receipt + "\n";
      }
    }
    if (rebuilt.root() == theirs_->checkpoint.root)
      return unavailable(tileProblem.message +
                         "; kafelki dziennika nie zgadzają się z jego podpisanymi potwierdzeniami "
                         "(pośrednik albo uszkodzony serwer), kopia czeka");
    return lying("podpisane potwierdzenia wpisów od " + std::to_string(frontier_.size()) + " do " +
                     std::to_string(theirs_->checkpoint.size - 1) +
                     " razem z kopią dają inny korzeń niż podpisany punkt kontrolny " +
                     std::to_string(theirs_->checkpoint.size),
                 tileProblem.detail + "korzeń z potwierdzeń: " + hashText(rebuilt.root()) +
                     "\npotwierdzenia:\n" + receipts);
  }

  std::expected<void, MirrorProblem> loadOwn() {
    const auto stored = store_.latestCheckpoint();
    if (!stored) return std::unexpected(local(stored.error()));
    if (!*stored) return {};
    const auto text = openNote((*stored)->note, settings_.log);
    const auto parsed = text ? parseCheckpoint(*text) : std::unexpected(text.error());
    if (!parsed) return std::unexpected(local("punkt kontrolny kopii: " + parsed.error()));
    own_ = OpenedCheckpoint{(*stored)->note, *parsed};
    auto frontier = TreeFrontier::load(store_, parsed->size);
    if (!frontier) return std::unexpected(local(frontier.error()));
    if (frontier->root() != parsed->root)
      return std::unexpected(local("drzewo kopii nie zgadza się z jej punktem kontrolnym"));
    frontier_ = std::move(*frontier);
    return {};
  }

  std::expected<void, MirrorProblem> fetchTheirs() {
    auto note = source_.get("/checkpoint");
    if (!note) return std::unexpected(unavailable(note.error().message));
    theirNote_ = std::move(*note);
    auto opened = openCheckpointNote(theirNote_, true);
    if (!opened) return std::unexpected(opened.error());
    theirs_ = std::move(*opened);
    return {};
  }

  std::expected<void, MirrorProblem> checkCosigned() const {
    if (settings_.witnesses.empty()) return {};
    if (auto cosigned = openCosignedCheckpoint(theirNote_, settings_); !cosigned)
      return std::unexpected(unavailable("punkt kontrolny dziennika: " + cosigned.error()));
    return {};
  }

  // A checkpoint the log signed. One that does not verify may be a proxy's
  // doing: the log is then unverifiable, not lying. `served`: the log's
  // newest, which may carry witnesses' lines; a bundled one carries the
  // log's signature alone. The note kept is as `audit` wants it and as
  // `serve` writes it: the text and exactly the log's signature.
  std::expected<OpenedCheckpoint, MirrorProblem> openCheckpointNote(const std::string& note,
                                                                    bool served) const {
    const auto text = served ? openNote(note, settings_.log) : openLogNote(note, settings_.log);
    const auto parsed = text ? parseCheckpoint(*text) : std::unexpected(text.error());
    if (!parsed)
      return std::unexpected(unavailable("punkt kontrolny dziennika: " + parsed.error()));
    if (parsed->origin != settings_.log.name)
      return std::unexpected(unavailable("punkt kontrolny innego dziennika: " + parsed->origin));
    auto logSigned = served ? logSignatureOnly(note, settings_.log) : note;
    if (!logSigned) return std::unexpected(unavailable("punkt kontrolny dziennika: " + *text));
    return OpenedCheckpoint{std::move(*logSigned), *parsed};
  }

  // The tree of `size` leaves with `root` must be a prefix of the log's new
  // one: RFC 6962's consistency proof, made from the log's tiles and checked
  // against both roots. `olderNote` is the log's checkpoint of that tree, or
  // empty for the copy's own.
  std::expected<void, MirrorProblem> checkPrefix(RemoteTiles& tiles, std::uint64_t size,
                                                 const MerkleHash& root,
                                                 const std::string& olderNote) {
    const std::uint64_t to = theirs_->checkpoint.size;
    if (size == 0) return {};
    const auto proof = consistencyProof(tiles, size, to);
    if (!proof) return std::unexpected(tiles.problem());
    if (verifyConsistency(size, to, root, theirs_->checkpoint.root, *proof)) return {};
    std::string detail = olderNote.empty() ? "" : olderNote + "\n";
    detail += "dowód spójności " + std::to_string(size) + " -> " + std::to_string(to) +
              " (z kafelków dziennika):\n";
    for (const MerkleHash& hash : *proof) detail += hashText(hash) + "\n";
    const std::string older = olderNote.empty() ? "kopią" : "swoim punktem kontrolnym";
    return std::unexpected(lying("punkt kontrolny dziennika nie jest spójny z " + older +
                                     " (rozmiary " + std::to_string(size) + " i " +
                                     std::to_string(to) + ")",
                                 std::move(detail)));
  }

  std::expected<void, MirrorProblem> checkConsistency(RemoteTiles& tiles) {
    if (!own_) return {};
    return checkPrefix(tiles, own_->checkpoint.size, own_->checkpoint.root, "");
  }

  // Every new entry, by bundles of 256, and the signed checkpoints between;
  // a part is committed whenever it is large enough and ends at one of them.
  std::expected<void, MirrorProblem> copyEntries(RemoteTiles& tiles) {
    const std::uint64_t to = theirs_->checkpoint.size;
    startBatch();
    for (std::uint64_t bundle = frontier_.size() / tileWidth; bundle * tileWidth < to; ++bundle) {
      if (stopping_ && stopping_())
        return std::unexpected(
            MirrorProblem{MirrorProblem::Kind::stopped, "zatrzymano w połowie kroku", {}, {}, {}});
      if (auto copied = copyBundle(tiles, bundle); !copied) return copied;
      tiles.forgetLeafTilesBefore(frontier_.size());
      if (part_.signedEntries >= partEntries)
        if (auto committed = commitSignedPart(tiles); !committed) return committed;
    }
    if (frontier_.root() != theirs_->checkpoint.root)
      return std::unexpected(
          lying("wpisy dziennika dają inny korzeń niż jego punkt kontrolny " + std::to_string(to)));
    // The step ends at the log's checkpoint: the bundled one of that size, or
    // the one it served when it bundled none (then the open batch ends there).
    if (lastTaken_ == to)
      part_.batches.pop_back();  // nothing came after it
    else
      part_.batches.back().checkpoint = {to, theirs_->note, 0};
    if (part_.batches.empty()) return {};
    return commit(part_.batches);
  }

  // Commits the part's batches up to its last signed checkpoint, once that
  // checkpoint's tree is shown to be a prefix of the one this step copies.
  std::expected<void, MirrorProblem> commitSignedPart(RemoteTiles& tiles) {
    std::vector<Batch>& batches = part_.batches;
    const StoredCheckpoint& last = batches[batches.size() - 2].checkpoint;
    if (auto prefix = checkPrefix(tiles, last.size, part_.signedRoot, last.note); !prefix)
      return std::unexpected(settleByReceipts(prefix.error()));
    std::vector<Batch> open;
    open.push_back(std::move(batches.back()));
    batches.pop_back();
    if (auto committed = commit(batches); !committed) return committed;
    for (const Batch& batch : batches) committed_.extend(batch.entries);
    // Those committed are committed_'s now; the open batch's stay in seen_.
    for (const Batch& batch : batches)
      for (const StoredEntry& entry : batch.entries) seen_.erase(entry.sha256);
    part_ = Part{std::move(open), 0, part_.unsignedEntries, {}};
    return {};
  }

  std::expected<void, MirrorProblem> commit(const std::vector<Batch>& batches) {
    if (auto committed = store_.commitAll(batches); !committed)
      return std::unexpected(local(committed.error()));
    return {};
  }

  void startBatch() { part_.batches.emplace_back(); }

  struct Bundle {
    std::vector<std::string> receipts;  // signed, by index from the bundle's first
    std::vector<std::string> checkpoints;
  };

  // The receipts bundle number `bundle` of the log's checkpoint, as served:
  // nothing in it is checked yet.
  std::expected<Bundle, MirrorProblem> fetchBundle(std::uint64_t bundle) {
    const std::uint64_t to = theirs_->checkpoint.size;
    const TileRequest request{
        TileRequest::Kind::receipts, 0, bundle,
        static_cast<unsigned>(std::min<std::uint64_t>(to - bundle * tileWidth, tileWidth))};
    const std::string path = tileUrlPath(request);
    const auto body = source_.get(path);
    if (!body) return std::unexpected(unavailable(body.error().message));
    auto items = splitBundle(*body, receiptBundleItems(request.width));
    if (!items || items->size() < request.width)
      return std::unexpected(unavailable(path + ": paczka nie zawiera " +
                                         std::to_string(request.width) + " potwierdzeń" +
                                         (items ? "" : " (" + items.error() + ")")));
    Bundle fetched;
    fetched.receipts.assign(items->begin(), items->begin() + request.width);
    fetched.checkpoints.assign(items->begin() + request.width, items->end());
    return fetched;
  }

  // The receipt for entry `index` as the log signed it, with its text. One
  // that does not verify or names another entry may be a proxy's doing: it
  // can move a signed receipt, not make one.
  struct OpenedReceipt {
    std::string text;
    Registration registration;
  };
  std::expected<OpenedReceipt, MirrorProblem> openReceipt(
      std::uint64_t index, const std::expected<std::string, std::string>& text) const {
    const std::string at = "wpis " + std::to_string(index);
    if (!text) return std::unexpected(unavailable(at + ": potwierdzenie: " + text.error()));
    auto registration = parseReceiptText(*text, settings_.log.name);
    if (!registration || registration->index != index)
      return std::unexpected(unavailable(at + ": nieprawidłowa treść potwierdzenia"));
    return OpenedReceipt{*text, std::move(*registration)};
  }

  std::expected<void, MirrorProblem> copyBundle(RemoteTiles& tiles, std::uint64_t bundle) {
    auto fetched = fetchBundle(bundle);
    if (!fetched) return std::unexpected(fetched.error());
    std::vector<std::string>& receipts = fetched->receipts;
    const std::vector<std::string>& checkpoints = fetched->checkpoints;
    const std::uint64_t first = bundle * tileWidth;
    // Receipts the copy already has (the start of a bundle it took partly) are skipped.
    const std::uint64_t skip = frontier_.size() - first;
    receipts.erase(receipts.begin(), receipts.begin() + static_cast<std::ptrdiff_t>(skip));
    const auto texts = openReceipts(receipts, settings_.log);
    auto nextCheckpoint = checkpoints.begin();
    if (auto taken = takeCheckpoints(nextCheckpoint, checkpoints.end()); !taken) return taken;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      if (auto added = addEntry(tiles, receipts[i], texts[i]); !added) return added;
      if (auto taken = takeCheckpoints(nextCheckpoint, checkpoints.end()); !taken) return taken;
    }
    return {};
  }

  // The bundled checkpoints up to the copy's current size: each must sign the
  // tree rebuilt so far, and ends a batch.
  std::expected<void, MirrorProblem> takeCheckpoints(std::vector<std::string>::const_iterator& next,
                                                     std::vector<std::string>::const_iterator end) {
    for (; next != end; ++next) {
      const auto opened = openCheckpointNote(*next, false);
      if (!opened) return std::unexpected(opened.error());
      const std::uint64_t size = opened->checkpoint.size;
      if (size > frontier_.size()) return {};
      if (size < frontier_.size() || (own_ && size <= own_->checkpoint.size)) continue;
      const MerkleHash root = frontier_.root();
      if (opened->checkpoint.root != root)
        return std::unexpected(lying("podpisany punkt kontrolny " + std::to_string(size) +
                                         " nie zgadza się z wpisami dziennika",
                                     *next));
      part_.batches.back().checkpoint = {size, *next, 0};
      part_.signedEntries += part_.unsignedEntries;
      part_.unsignedEntries = 0;
      part_.signedRoot = root;
      lastTaken_ = size;
      startBatch();
    }
    return {};
  }

  std::expected<void, MirrorProblem> addEntry(RemoteTiles& tiles, const std::string& receipt,
                                              const std::expected<std::string, std::string>& text) {
    const std::uint64_t index = frontier_.size();
    const std::string at = "wpis " + std::to_string(index);
    const auto opened = openReceipt(index, text);
    if (!opened) return std::unexpected(opened.error());
    const Registration& registration = opened->registration;
    const MerkleHash leaf = leafHash(opened->text);
    const auto tiled = tiles.nodeOrProblem(0, index);
    if (!tiled) return std::unexpected(tiled.error());
    if (*tiled != leaf)
      return std::unexpected(settleByReceipts(
          lying(at + ": kafelek " + tiles.tilePathFor(0, index / tileWidth) +
                    " podaje inny skrót liścia niż treść podpisanego potwierdzenia",
                "kafelek: " + hashText(*tiled) + "\npotwierdzenie: " + hashText(leaf) + "\n" +
                    receipt + "\n")));
    if (!isFresh(registration.sha256))
      return std::unexpected(lying(at + ": suma kontrolna drugi raz w dzienniku", receipt));
    if (part_.unsignedEntries >= maxUnsignedEntries)
      return std::unexpected(unavailable(
          "dziennik nie podpisał punktu kontrolnego przez " + std::to_string(maxUnsignedEntries) +
          " wpisów (od " + std::to_string(index - part_.unsignedEntries) +
          "); kopia zatrzymuje się na ostatnim, zamiast trzymać je wszystkie w pamięci"));
    Batch& batch = part_.batches.back();
    for (const StoredNode& node : frontier_.append(leaf)) batch.nodes.push_back(node);
    batch.entries.push_back({.index = index,
                             .sha256 = registration.sha256,
                             .received = registration.received.time_since_epoch().count(),
                             .receipt = receipt});
    ++part_.unsignedEntries;
    return {};
  }

  bool isFresh(const std::string& sha256) {
    return seen_.insert(sha256).second && !committed_.find(sha256);
  }

  Store& store_;
  LogSource& source_;
  const CheckpointSigners& settings_;
  const std::function<bool()>& stopping_;
  std::optional<OpenedCheckpoint> own_;
  std::string theirNote_;
  std::optional<OpenedCheckpoint> theirs_;
  TreeFrontier frontier_;
  Part part_;
  std::optional<std::uint64_t> lastTaken_;  // the size of the last bundled checkpoint taken
  ChecksumIndex committed_;                 // the copy's committed entries
  std::set<std::string> seen_;              // the part's
};

std::string evidenceText(const std::string& sourceUrl, const MirrorProblem& problem) {
  std::string text = "tq-collect mirror: " + problem.message + "\n";
  text += "Źródło: " + sourceUrl + "\n";
  text += "Czas: " +
          formatUtc(std::chrono::time_point_cast<std::chrono::seconds>(
              std::chrono::system_clock::now())) +
          " UTC\n\n";
  text += "=== Punkt kontrolny kopii ===\n" +
          (problem.ownCheckpoint.empty() ? "(brak)\n" : problem.ownCheckpoint) + "\n";
  text += "=== Punkt kontrolny podany przez dziennik ===\n" +
          (problem.theirCheckpoint.empty() ? "(brak)\n" : problem.theirCheckpoint) + "\n";
  text += "=== Dowód ===\n" + (problem.detail.empty() ? "(brak)\n" : problem.detail);
  return text;
}

}  // namespace

std::expected<MirrorStep, MirrorProblem> mirrorStep(Store& store, LogSource& source,
                                                    const CheckpointSigners& settings,
                                                    const std::function<bool()>& stopping) {
  return Step(store, source, settings, stopping).run();
}

std::expected<std::string, std::string> keepEvidence(const std::string& databasePath,
                                                     const std::string& sourceUrl,
                                                     const MirrorProblem& problem) {
  const std::string text = evidenceText(sourceUrl, problem);
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string stamp = formatUtc(now);
  std::replace(stamp.begin(), stamp.end(), ' ', 'T');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        databasePath + ".dowod-" + stamp + (attempt ? "-" + std::to_string(attempt) : "") + ".txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected("nie można utworzyć " + path + ": " + std::strerror(errno));
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written) return std::unexpected("nie można zapisać " + path + ": " + std::strerror(saved));
    return path;
  }
  return std::unexpected("nie można utworzyć pliku dowodów obok " + databasePath);
}
