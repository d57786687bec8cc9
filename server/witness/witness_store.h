#pragma once

// The witness's memory: for each log origin, the latest checkpoint it
// cosigned and the latest time it cosigned at, in SQLite (WAL,
// synchronous=FULL). A check and the update it allows run in one write
// transaction, so no two calls, in this process or another one on the same
// file, can interleave and roll the size or the time back.
// One WitnessStore is used by one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/add_checkpoint.h"

class WitnessStore {
 public:
  static std::expected<std::unique_ptr<WitnessStore>, std::string> open(const std::string& path);
  ~WitnessStore();
  WitnessStore(const WitnessStore&) = delete;
  WitnessStore& operator=(const WitnessStore&) = delete;

  // A tree to cosign and the time (POSIX seconds) to cosign it at.
  struct Accepted {
    WitnessedTree tree;
    std::uint64_t time = 0;
    bool operator==(const Accepted&) const = default;
  };

  // What `judge` decides on the origin's stored tree. The tree it accepts is
  // stored with `note`, and its time is `now` or, when the clock reads
  // earlier than a time given for the origin before (stepped back, or before
  // a restart), that time: both are committed (on disk) before this returns,
  // so that no cosignature ever carries an earlier time than one given out.
  using Judge =
      std::function<std::expected<WitnessedTree, Refusal>(const std::optional<WitnessedTree>&)>;
  std::expected<std::expected<Accepted, Refusal>, std::string> update(std::string_view origin,
                                                                      std::string_view note,
                                                                      std::uint64_t now,
                                                                      const Judge& judge);

  std::expected<std::optional<WitnessedTree>, std::string> latest(std::string_view origin);

 private:
  explicit WitnessStore(sqlite3* db) : db_(db) {}
  std::string failure(std::string_view what) const;
  std::expected<void, std::string> execute(const char* sql);
  std::expected<void, std::string> store(std::string_view origin, const WitnessedTree& tree,
                                         std::string_view note);
  std::expected<std::uint64_t, std::string> latestTime(std::string_view origin);
  std::expected<std::expected<Accepted, Refusal>, std::string> decide(std::string_view origin,
                                                                      std::string_view note,
                                                                      std::uint64_t now,
                                                                      const Judge& judge);
  std::expected<void, std::string> storeTime(std::string_view origin, std::uint64_t time);

  sqlite3* db_;
};
