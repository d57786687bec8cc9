#pragma once

// The witness's memory: for each log origin, the latest checkpoint it
// cosigned, in SQLite (WAL, synchronous=FULL). A check and the update it
// allows run in one write transaction, so no two calls, in this process or
// another one on the same file, can interleave and roll the size back.
// One WitnessStore is used by one thread at a time.

#include <sqlite3.h>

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

  // What `judge` decides on the origin's stored tree; the tree it accepts is
  // stored with `note` and committed (on disk) before this returns.
  using Judge =
      std::function<std::expected<WitnessedTree, Refusal>(const std::optional<WitnessedTree>&)>;
  std::expected<std::expected<WitnessedTree, Refusal>, std::string> update(std::string_view origin,
                                                                           std::string_view note,
                                                                           const Judge& judge);

  std::expected<std::optional<WitnessedTree>, std::string> latest(std::string_view origin);

 private:
  explicit WitnessStore(sqlite3* db) : db_(db) {}
  std::string failure(std::string_view what) const;
  std::expected<void, std::string> execute(const char* sql);
  std::expected<void, std::string> store(std::string_view origin, const WitnessedTree& tree,
                                         std::string_view note);

  sqlite3* db_;
};
