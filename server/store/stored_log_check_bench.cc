// The start check (stored_log_check.h) on a log of a million entries (or as
// many as the first argument says), with the checksum index made on the way
// as serve makes it: its time, wall and CPU, and with
// --signatures what checking every receipt's signature on all cores would add. The log is made with
// the log's own code (signed receipts, the tree's nodes, a signed checkpoint every 256 entries) in
// DIR (second argument, default a new folder in /tmp) and kept there with its key (log.db,
// log.key), so that a later run, or `tq-collect serve --db DIR/log.db --key DIR/log.key`, can start
// on it.
//
// Usage: stored-log-check-bench [ENTRIES] [DIR] [--signatures]
// (built with the tests, not run by them)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.h"
#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"
#include "log/receipt.h"
#include "sha256.h"
#include "store/log_settings.h"
#include "store/store.h"
#include "store/stored_log_check.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t entriesPerCheckpoint = 256;
constexpr std::int64_t firstSecond = 1'797'000'000;

void fail(const std::string& what) {
  std::fprintf(stderr, "stored-log-check-bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time this process has had, user and system: on a shared machine
// the wall time says more about the others.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t workers() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string checksumOf(std::uint64_t n) { return toLowerHex(sha256("bench " + std::to_string(n))); }

// One batch's entries, their receipts signed on every core.
std::vector<StoredEntry> signedEntries(std::uint64_t first, std::uint64_t count,
                                       const NoteSigner& signer) {
  std::vector<StoredEntry> entries(count);
  std::vector<std::jthread> threads;
  for (std::size_t worker = 0; worker < workers(); ++worker)
    threads.emplace_back([&, worker] {
      for (std::size_t i = worker; i < count; i += workers()) {
        const std::uint64_t index = first + i;
        const Registration registration{
            index,
            sys_seconds(std::chrono::seconds(firstSecond + static_cast<std::int64_t>(index / 100))),
            checksumOf(index)};
        entries[i] = {.index = index,
                      .sha256 = registration.sha256,
                      .received = registration.received.time_since_epoch().count(),
                      .receipt = signNote(receiptText(registration, signer.verifier.name), signer)};
      }
    });
  threads.clear();
  return entries;
}

void makeLog(const std::string& folder, std::uint64_t count) {
  auto signer = generateSigner("bench.example/log");
  if (!signer) fail(signer.error());
  auto store = Store::open(folder + "/log.db", Store::Mode::create);
  if (!store) fail(store.error());
  if (auto saved = (*store)->saveSetting(verifierSetting, formatVerifierKey(signer->verifier));
      !saved)
    fail(saved.error());
  std::ofstream(folder + "/log.key") << formatSignerKey(*signer) << "\n";
  std::filesystem::permissions(folder + "/log.key", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  TreeFrontier tree;
  const auto checkpointAt = [&] {
    return StoredCheckpoint{
        tree.size(),
        signNote(formatCheckpoint({signer->verifier.name, tree.size(), tree.root()}), *signer), 0};
  };
  if (auto committed = (*store)->commit({{}, {}, checkpointAt()}); !committed)
    fail(committed.error());
  const auto started = Clock::now();
  while (tree.size() < count) {
    Batch batch;
    batch.entries =
        signedEntries(tree.size(), std::min(entriesPerCheckpoint, count - tree.size()), *signer);
    for (const StoredEntry& entry : batch.entries)
      for (const StoredNode& node : tree.append(leafHash(noteText(entry.receipt))))
        batch.nodes.push_back(node);
    batch.checkpoint = checkpointAt();
    if (auto committed = (*store)->commit(batch); !committed) fail(committed.error());
  }
  std::fflush(stdout);
  std::printf("made a log of %llu entries in %s in %.1f s\n",
              static_cast<unsigned long long>(count), folder.c_str(), secondsSince(started));
}

NoteVerifier storedVerifier(Store& store) {
  const auto text = store.setting(verifierSetting);
  if (!text || !*text) fail("no verifier key in the database");
  auto verifier = parseVerifierKey(**text);
  if (!verifier) fail(verifier.error());
  return *verifier;
}

// What checking each receipt's signature would add, on every core.
double allSignaturesSeconds(Store& store, const NoteVerifier& verifier) {
  const auto started = Clock::now();
  std::vector<std::string> receipts;
  std::uint64_t failures = 0;
  const auto verifyAll = [&] {
    std::vector<std::uint64_t> failed(workers(), 0);
    std::vector<std::jthread> threads;
    for (std::size_t worker = 0; worker < workers(); ++worker)
      threads.emplace_back([&, worker] {
        for (std::size_t i = worker; i < receipts.size(); i += workers())
          if (!openLogNote(receipts[i], verifier)) ++failed[worker];
      });
    threads.clear();
    for (const std::uint64_t f : failed) failures += f;
    receipts.clear();
  };
  auto walked = store.forEachEntry([&](const StoredEntry& entry) {
    receipts.push_back(entry.receipt);
    if (receipts.size() == 4096) verifyAll();
    return true;
  });
  if (!walked) fail(walked.error());
  verifyAll();
  if (failures) fail(std::to_string(failures) + " receipts do not verify");
  return secondsSince(started);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::string folder = argc > 2 ? argv[2] : "";
  if (folder.empty()) {
    char name[] = "/tmp/stored-log-check-bench-XXXXXX";
    if (!::mkdtemp(name)) fail("mkdtemp");
    folder = name;
  }
  if (!std::filesystem::exists(folder + "/log.db")) {
    std::filesystem::create_directories(folder);
    makeLog(folder, count);
  }
  auto store = Store::open(folder + "/log.db", Store::Mode::readOnly);
  if (!store) fail(store.error());
  const NoteVerifier verifier = storedVerifier(**store);
  for (int run = 1; run <= 3; ++run) {
    const auto started = Clock::now();
    const double cpuBefore = cpuSeconds();
    ChecksumIndex checksums;  // made on the way, as serve does
    const auto checked = checkStoredLog(**store, verifier, &checksums);
    if (!checked) fail("the check refused the log: " + checked.error());
    std::printf("start check, run %d: %llu entries, %llu checkpoints in %.2f s (CPU %.2f s)\n", run,
                static_cast<unsigned long long>(checked->entries),
                static_cast<unsigned long long>(checked->checkpoints), secondsSince(started),
                cpuSeconds() - cpuBefore);
    std::fflush(stdout);
  }
  if (argc > 3 && std::string_view(argv[3]) == "--signatures")
    std::printf("every receipt's signature besides, on %zu threads: %.2f s\n", workers(),
                allSignaturesSeconds(**store, verifier));
  double load[3] = {};
  if (::getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  return 0;
}
