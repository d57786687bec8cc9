#pragma once

// The log's kept cosigned checkpoints, as it serves them a page at a time:
// GET /cosigned/<size> answers up to cosignedPageNotes of them, those of
// sizes from <size> on, in size order, each note as it was kept (the log's
// signature and its witnesses' lines) with a big-endian 16-bit length, as
// the items of a bundle. A page shorter than that holds the last one kept;
// the next page starts after the largest size on a full one. Notes can be
// fetched again: of each size, the first kept stays, and may have gained
// lines of witnesses that cosigned it later.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t cosignedPageNotes = 256;

// A witness's line that comes after the quorum joins the kept note of its
// checkpoint: the log takes such lines for its newest rounds only, at most
// this many checkpoints, and a mirror fetches again as many of the newest
// notes it keeps, so that those lines reach its copy too.
inline constexpr std::size_t lateCosignedSizes = 16;

// "/cosigned/<size>", the size in decimal.
std::string cosignedPagePath(std::uint64_t from);

// The first size a path asks for: only the canonical spelling, digits
// without leading zeros (a second spelling would be a second cache entry).
std::optional<std::uint64_t> parseCosignedPagePath(std::string_view path);

// The notes with their lengths; each must fit one (see maxBundleItemBytes).
std::string formatCosignedPage(std::span<const std::string> notes);

// A page's notes, unchecked; one cut short or of more than
// cosignedPageNotes notes is refused.
std::expected<std::vector<std::string>, std::string> splitCosignedPage(std::string_view page);
