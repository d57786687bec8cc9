#pragma once

// The settings a log's database keeps beside its entries.

#include <string_view>

// The verifier key `init` made the log with; serve refuses any other key.
inline constexpr std::string_view verifierSetting = "verifier-key";
// The window of the latest serve, shown on a read-only copy's page; no check
// relies on it (verify takes the deadline from its caller).
inline constexpr std::string_view opensSetting = "opens";
inline constexpr std::string_view closesSetting = "closes";
