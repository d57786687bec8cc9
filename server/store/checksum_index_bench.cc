// The checksum index at a million entries (or as many as the first argument
// says): the memory it keeps per entry once loaded from a store (mallinfo2),
// the time to load it, a lookup that finds (hit) and one that does not
// (miss), and inserts in batches of a few sizes. Then the store's own
// lookups beside it: by number (what the log reads after a hit) and by
// checksum (a whole table read, what the index saves).
//
// Usage: checksum-index-bench [ENTRIES]   (built with the tests, not run by them)

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"
#include "store/checksum_index.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// The checksum of entry `n`: random-looking, the same on every run.
std::string checksumOf(std::uint64_t n) {
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t word = 0; word < 4; ++word) {
    const std::uint64_t value = splitmix(n * 4 + word);
    for (int byte = 0; byte < 8; ++byte)
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
  }
  return toLowerHex(bytes);
}

// Far from every entry's number: no entry has these checksums.
constexpr std::uint64_t missingFrom = std::uint64_t{1} << 40;

StoredEntry entryAt(std::uint64_t index) {
  return {.index = index, .sha256 = checksumOf(index), .received = 0, .receipt = "r\n"};
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

double nanosecondsSince(Clock::time_point start, std::uint64_t count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(count);
}

void fail(const std::string& what) {
  std::fprintf(stderr, "checksum-index-bench: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<Store> filledStore(const std::string& path, std::uint64_t entries) {
  auto store = Store::open(path, Store::Mode::create);
  if (!store) fail(store.error());
  constexpr std::uint64_t perCommit = 10'000;
  for (std::uint64_t first = 0; first < entries; first += perCommit) {
    Batch batch;
    for (std::uint64_t i = first; i < std::min(entries, first + perCommit); ++i)
      batch.entries.push_back(entryAt(i));
    batch.checkpoint = {first + batch.entries.size(), "checkpoint\n", 0};
    if (auto committed = (*store)->commit(batch); !committed) fail(committed.error());
  }
  return std::move(*store);
}

struct Lookups {
  std::vector<std::string> hits;
  std::vector<std::string> misses;
};

Lookups lookupsFor(std::uint64_t entries, std::uint64_t count) {
  Lookups lookups;
  for (std::uint64_t i = 0; i < count; ++i) {
    lookups.hits.push_back(checksumOf(splitmix(i) % entries));
    lookups.misses.push_back(checksumOf(missingFrom + i));
  }
  return lookups;
}

double timeLookups(const ChecksumIndex& index, const std::vector<std::string>& checksums,
                   bool expected) {
  std::uint64_t found = 0;
  const auto start = Clock::now();
  for (const std::string& checksum : checksums) found += index.find(checksum).has_value() ? 1 : 0;
  const double each = nanosecondsSince(start, checksums.size());
  if (found != (expected ? checksums.size() : 0))
    fail(std::to_string(found) + " of " + std::to_string(checksums.size()) + " found");
  return each;
}

// Adds `count` entries from `next` on, `batchSize` at a time; the time per entry.
double timeInserts(ChecksumIndex& index, std::uint64_t& next, std::uint64_t count,
                   std::uint64_t batchSize) {
  std::vector<std::vector<StoredEntry>> batches;
  for (std::uint64_t done = 0; done < count; done += batchSize) {
    batches.emplace_back();
    for (std::uint64_t i = 0; i < batchSize; ++i) batches.back().push_back(entryAt(next++));
  }
  const auto start = Clock::now();
  for (const auto& batch : batches) index.extend(batch);
  return nanosecondsSince(start, count);
}

void measure(ChecksumIndex& index, Store& store, std::uint64_t entries, const Lookups& lookups) {
  const std::size_t heapBefore = heapInUse();
  const auto loadStart = Clock::now();
  if (auto read = index.catchUp(store); !read) fail(read.error());
  const double loadEach = nanosecondsSince(loadStart, entries);
  const double bytesEach =
      static_cast<double>(heapInUse() - heapBefore) / static_cast<double>(entries);
  std::printf("ChecksumIndex\n");
  std::printf("  memory kept        %8.1f bytes per entry\n", bytesEach);
  std::printf("  load from store    %8.1f ns per entry\n", loadEach);
  std::printf("  lookup, hit        %8.1f ns\n", timeLookups(index, lookups.hits, true));
  std::printf("  lookup, miss       %8.1f ns\n", timeLookups(index, lookups.misses, false));
  std::uint64_t next = entries;
  for (const std::uint64_t batchSize : {1, 64, 4096}) {
    const std::uint64_t count = batchSize == 1 ? 1024 : 4096;
    std::printf("  insert, batches of %4llu %8.1f ns per entry\n",
                static_cast<unsigned long long>(batchSize),
                timeInserts(index, next, count, batchSize));
  }
}

void measureStore(Store& store, std::uint64_t entries) {
  constexpr std::uint64_t byNumber = 10'000;
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < byNumber; ++i)
    if (auto entry = store.entryAt(splitmix(i) % entries); !entry || !*entry) fail("entryAt");
  std::printf("store\n  entry by number    %8.1f ns\n", nanosecondsSince(start, byNumber));
  constexpr std::uint64_t byChecksum = 3;
  start = Clock::now();
  for (std::uint64_t i = 0; i < byChecksum; ++i)
    if (auto entry = store.findEntry(checksumOf(entries - 1 - i)); !entry || !*entry)
      fail("findEntry");
  std::printf("  entry by checksum  %8.1f ns (hit)\n", nanosecondsSince(start, byChecksum));
  start = Clock::now();
  for (std::uint64_t i = 0; i < byChecksum; ++i)
    if (auto entry = store.findEntry(checksumOf(missingFrom + i)); !entry || *entry)
      fail("findEntry");
  std::printf("  entry by checksum  %8.1f ns (miss)\n", nanosecondsSince(start, byChecksum));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (entries == 0) fail("usage: checksum-index-bench [ENTRIES]");
  char pattern[] = "/tmp/tq-checksum-index-bench-XXXXXX";
  if (!mkdtemp(pattern)) fail("mkdtemp");
  const std::string directory = pattern;
  std::printf("%llu entries\n", static_cast<unsigned long long>(entries));
  {
    const auto store = filledStore(directory + "/log.db", entries);
    const Lookups lookups = lookupsFor(entries, 200'000);
    {
      ChecksumIndex index;
      measure(index, *store, entries, lookups);
    }
    measureStore(*store, entries);
  }
  std::filesystem::remove_all(directory);
}
