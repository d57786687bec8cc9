#pragma once

// Tiles and bundles read from the store, as the log serves them, and the
// pages of its kept cosigned checkpoints.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "log/tile_format.h"

class Store;

// The tile's bytes from the store (inside the caller's read transaction);
// nothing when the tree of `treeSize` leaves does not hold it.
std::expected<std::optional<std::string>, std::string> readTile(Store& store,
                                                                const TileRequest& tile,
                                                                std::uint64_t treeSize);

// The page of kept cosigned checkpoints from size `from` on
// (log/cosigned_page.h).
std::expected<std::string, std::string> readCosignedPage(Store& store, std::uint64_t from);
