#pragma once

#include <expected>
#include <string>

#include "store/store.h"

// Reads taken between begin and end see one committed state of the log.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Store& store) : store_(store) {}
  ~ReadSnapshot() {
    if (begun_) store_.endRead();
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  std::expected<void, std::string> begin() {
    auto begun = store_.beginRead();
    begun_ = begun.has_value();
    return begun;
  }

 private:
  Store& store_;
  bool begun_ = false;
};
