#include "check/log_snapshot.h"

LogSnapshot::LogSnapshot(std::unique_ptr<Store> store)
    : store_(std::move(store)), snapshot_(std::make_unique<ReadSnapshot>(*store_)) {}

std::expected<LogSnapshot, std::string> LogSnapshot::open(const std::string& path) {
  auto store = Store::open(path, Store::Mode::readOnly);
  if (!store) return std::unexpected(store.error());
  LogSnapshot log(std::move(*store));
  if (auto begun = log.snapshot_->begin(); !begun) return std::unexpected(begun.error());
  return log;
}
