#pragma once

// What the store's units share (store.cc opens and prepares, store_read.cc
// and store_write.cc use): the prepared statements and the checksum key.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hex.h"
#include "store/sqlite_statement.h"
#include "store/store.h"

struct Store::Statements {
  Statement getSetting, putSetting, countEntries, findEntry, entryAt, latestCheckpoint, readNode;
  Statement countNodes;
  Statement insertEntry, insertNode, insertCheckpoint;
  Statement begin, commit, rollback, beginRead, endRead;
};

// A checksum's 64 hex digits as the 32 bytes its column holds; nothing for
// anything else.
inline std::optional<std::vector<std::uint8_t>> checksumBytes(std::string_view sha256) {
  auto bytes = parseHex(sha256);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}
