#include "check/log_snapshot.h"

#include "cli/output.h"
#include "store/log_key.h"

LogSnapshot::LogSnapshot(NoteVerifier verifier, std::unique_ptr<Store> store)
    : verifier_(std::move(verifier)),
      store_(std::move(store)),
      snapshot_(std::make_unique<ReadSnapshot>(*store_)) {}

std::expected<LogSnapshot, int> LogSnapshot::open(const std::string& dbPath,
                                                  const std::string& verifierKey) {
  // The published key is what the log is held to, never one the database names.
  auto verifier = loadVerifier(verifierKey);
  if (!verifier) return std::unexpected(usageError(verifier.error()));
  auto store = Store::open(dbPath, Store::Mode::readOnly);
  if (!store) {
    complain(store.error());
    return std::unexpected(1);
  }
  LogSnapshot log(std::move(*verifier), std::move(*store));
  if (auto begun = log.snapshot_->begin(); !begun) {
    complain(begun.error());
    return std::unexpected(1);
  }
  return log;
}
