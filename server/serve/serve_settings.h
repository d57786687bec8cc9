#pragma once

// serve's command line and the checks it makes on the log before it signs
// anything: the key, the window and the record of what the log signed.

#include <expected>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "serve/service.h"
#include "log/note.h"
#include "serve/sequencer.h"
#include "store/signed_record.h"
#include "store/store.h"

struct ServeSettings {
  std::string db;
  NoteSigner signer;
  ListenAddress listen;
  Window window;
  std::optional<ListenAddress> metrics;
};

// The settings of "serve --db --key --listen --closes [--opens] [--metrics]";
// the signer is loaded apart.
std::expected<ServeSettings, std::string> serveSettings(const Arguments& parsed);

// The database belongs to the key `init` made it with.
std::expected<void, std::string> requireStoreKey(Store& store, const ServeSettings& settings);

// Keeps the window in the database, for a read-only copy's page.
std::expected<void, std::string> noteWindow(Store& store, const ServeSettings& settings);

// The one place that lets the log sign again: the stored tree must extend
// everything recorded as signed. The record is then brought up to the store.
std::expected<void, std::string> guardAgainstFork(Store& store, const NoteSigner& signer,
                                                  RecordFile& record);
