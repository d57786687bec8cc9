#pragma once

// The log's database as a reading command (audit, verify) sees it: opened
// read-only and held at one committed state for the whole command.

#include <expected>
#include <memory>
#include <string>

#include "store/read_snapshot.h"
#include "store/store.h"

class LogSnapshot {
 public:
  static std::expected<LogSnapshot, std::string> open(const std::string& path);
  Store& store() const { return *store_; }

 private:
  explicit LogSnapshot(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
  std::unique_ptr<ReadSnapshot> snapshot_;  // after the store: ends before it closes
};
