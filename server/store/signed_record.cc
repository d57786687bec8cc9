/*
 * Keeps the checkpoints signed by the log key in two slot files beside the database and decides
 * whether the stored tree may be signed on from. RecordFile::read verifies both slots, turns them
 * into records and picks the slot to write next; checkMaySign holds the latest checkpoint against
 * those records. RecordFile::write overwrites the chosen slot and moves to the other only once the
 * data is on disk. A new object should read before it writes, since only reading tells which slot
 * holds the newest record.
 */
#include "store/signed_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "hex.h"

namespace {

// A checkpoint note is a few hundred bytes; anything much larger is not one.
constexpr std::size_t recordLimit = 64 * 1024;
// Records are written as whole blocks, padded with NULs.
constexpr std::size_t recordBlock = 4096;

// Uses errno, so it must run before another call can change it.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A bare "log.db" has an empty parent, which cannot be opened as a directory; "." stands for it.
std::string directoryOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string restoreAdvice(const Checkpoint& latest, const SignedTree& record) {
  return "baza kończy się na punkcie kontrolnym o rozmiarze " + std::to_string(latest.size) +
         ", a klucz dziennika podpisał już drzewo o rozmiarze " + std::to_string(record.size) +
         " (" + record.source +
         "). Dziennik trzeba przywrócić w całości (baza z ostatnim stanem); nigdy nie wolno "
         "uruchamiać go krótszego ani innego, bo podpisałby drugą, sprzeczną historię.";
}

// Size comes first, so a database behind the record is refused even when the record has no root.
// Such a record is judged by size alone: against a stored tree of 200, 150 passes and 201 does
// not.
std::expected<void, std::string> checkOne(StoredNodes& nodes, const Checkpoint& latest,
                                          const SignedTree& record) {
  if (record.size > latest.size) return std::unexpected(restoreAdvice(latest, record));
  if (!record.root) return {};
  if (record.size == latest.size) {
    if (*record.root != latest.root)
      return std::unexpected("baza ma inne drzewo o rozmiarze " + std::to_string(latest.size) +
                             " niż podpisane wcześniej. " + restoreAdvice(latest, record));
    return {};
  }
  // The record is strictly smaller here and its root is known. The proof comes from the stored
  // nodes but is checked against both roots, so a database holding another history fails.
  const auto proof = consistencyProof(nodes, record.size, latest.size);
  if (!proof) return std::unexpected(proof.error());
  if (!verifyConsistency(record.size, latest.size, *record.root, latest.root, *proof))
    return std::unexpected("drzewo w bazie (rozmiar " + std::to_string(latest.size) +
                           ") nie jest przedłużeniem drzewa podpisanego wcześniej (rozmiar " +
                           std::to_string(record.size) + ", " + record.source + "). " +
                           "Dziennik trzeba przywrócić w całości; nigdy nie wolno uruchamiać "
                           "go krótszego ani innego.");
  return {};
}

bool syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

std::expected<void, std::string> checkMaySign(StoredNodes& nodes, const Checkpoint& latest,
                                              std::span<const SignedTree> records) {
  // The first record that fails decides the message; with no records the log may sign.
  for (const SignedTree& record : records)
    if (auto checked = checkOne(nodes, latest, record); !checked) return checked;
  return {};
}

RecordFile::RecordFile(const std::string& databasePath, NoteVerifier verifier)
    : verifier_(std::move(verifier)) {
  std::array<std::uint8_t, 4> id{};
  // Most significant byte first: shifts of 24, 16, 8 and 0 turn 0x0a0b0c0d into "0a0b0c0d" in the
  // file name.
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(verifier_.keyID >> (24 - 8 * i));
  path_ = (std::filesystem::path(directoryOf(databasePath)) /
           ("tq-collect-" + toLowerHex(id) + ".signed"))
              .string();
}

std::string RecordFile::slotPath(int slot) const { return slot == 0 ? path_ : path_ + ".1"; }

namespace {

// A slot's record; nothing when the slot does not exist.
std::expected<std::optional<SignedTree>, std::string> readSlot(const std::string& path,
                                                               const NoteVerifier& verifier) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(systemError("nie można otworzyć", path));
  }
  // One byte more than the limit, so an oversized file shows as got > recordLimit without being
  // read whole.
  std::string note(recordLimit + 1, '\0');
  const std::size_t got = std::fread(note.data(), 1, note.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::unexpected(systemError("błąd odczytu", path));
  note.resize(got);
  // For an empty or all-NUL slot the search gives npos, and npos + 1 wraps to 0, so everything is
  // erased and the slot counts as damaged.
  note.erase(note.find_last_not_of('\0') + 1);  // the block's padding
  const auto text = got <= recordLimit ? openNote(note, verifier)
                                       : std::unexpected(std::string("plik jest za duży"));
  const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  // A good signature is not enough: the checkpoint must also name the key's own log as its origin.
  if (!checkpoint || checkpoint->origin != verifier.name)
    return std::unexpected(path + ": to nie jest punkt kontrolny podpisany kluczem " +
                           verifier.name + " (" +
                           (checkpoint ? "inny dziennik" : checkpoint.error()) +
                           "); sprawdź, skąd pochodzi ten plik i ta baza");
  return SignedTree{checkpoint->size, checkpoint->root, "plik " + path};
}

bool writeBlock(int fd, const std::string& block) {
  // pwrite may take only part of the block, so the loop goes on from `done`. An interrupted call
  // is retried; a result of 0 is a failure, or the loop might never end.
  for (std::size_t done = 0; done < block.size();) {
    const ssize_t wrote =
        ::pwrite(fd, block.data() + done, block.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

std::expected<std::vector<SignedTree>, std::string> RecordFile::read() {
  std::vector<SignedTree> records;
  std::optional<std::string> damaged;
  for (int slot = 0; slot < 2; ++slot) {
    auto record = readSlot(slotPath(slot), verifier_);
    if (!record) {
      if (damaged) return std::unexpected(*damaged);  // both: nothing to go by
      damaged = record.error();
    } else if (*record) {
      // The next write must spare the newest record. With 6 in slot 0 and 40 in slot 1, this sets
      // 1, then 0, so the 6 is overwritten. If only one slot is whole, the damaged or absent one
      // is next.
      if (records.empty() || (*record)->size >= records.front().size) nextSlot_ = 1 - slot;
      records.push_back(std::move(**record));
    }
  }
  // Newest first, so front() below is the largest whole record: beside a whole 40 the damaged slot
  // becomes a record of 41.
  std::ranges::sort(records, std::greater{}, &SignedTree::size);
  // A write torn by a crash damages the slot being written, after the
  // database committed the larger tree it records. So one damaged slot
  // beside a whole one stands for a tree larger than that one's: the
  // database must hold one, or the damage is not a torn write. With the
  // other slot never written, it was the very first record: the database
  // holds its tree too, whatever it was.
  if (damaged && !records.empty())
    records.push_back({records.front().size + 1, std::nullopt,
                       *damaged + "; jeśli to zapis przerwany awarią, baza ma już większe drzewo "
                                  "niż zapisane w drugim pliku"});
  return records;
}

std::expected<void, std::string> RecordFile::write(const std::string& checkpointNote) {
  const std::string path = slotPath(nextSlot_);
  std::string block = checkpointNote;
  // Adds at least one NUL: 300 bytes become 4096, and exactly 4096 become 8192. Notes under one
  // block thus share a size, which lets a slot be overwritten in place.
  block.resize((block.size() / recordBlock + 1) * recordBlock, '\0');
  // No O_TRUNC: it would empty the slot before the write, so sameSize could not hold and each
  // write would need its space allocated again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(systemError("nie można otworzyć", path));
  struct stat info {};
  // A new or resized slot changes metadata: the file and its directory entry
  // must reach the disk. Overwriting a slot in place needs only its data.
  const bool sameSize =
      ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == block.size();
  const bool written = writeBlock(fd, block) &&
                       (sameSize || ::ftruncate(fd, static_cast<off_t>(block.size())) == 0) &&
                       (sameSize ? ::fdatasync(fd) == 0 : ::fsync(fd) == 0);
  // The message is built before close, which may change errno.
  const std::string failure = written ? "" : systemError("nie można zapisać", path);
  if (::close(fd) != 0 && written) return std::unexpected(systemError("nie można zapisać", path));
  if (!written) return std::unexpected(failure);
  if (!sameSize && !syncDirectory(directoryOf(path)))
    return std::unexpected(systemError("nie można utrwalić katalogu", directoryOf(path)));
  // Reached only when all is on disk. After a failure the slot stays chosen, so a retry goes over
  // it and not over the other slot's record.
  nextSlot_ = 1 - nextSlot_;
  return {};
}
