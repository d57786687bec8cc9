#pragma once

// What every fuzz target shares: a property check that stops the run, and
// the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

// The __cpp_concepts override (CMakeLists.txt) is only sound while the
// compiler picks the constrained destructors and copies <expected> declares.
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_copy_constructible_v<std::expected<int, std::string>>);

[[noreturn]] inline void fuzzFailed(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
  std::abort();
}

// Unlike assert, stays on in every build type.
#define FUZZ_CHECK(property) \
  ((property) ? static_cast<void>(0) : fuzzFailed(#property, __FILE__, __LINE__))

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The signer key of the log that made the seed notes and proofs.
inline constexpr std::string_view fuzzLogKey = TQ_FUZZ_LOG_KEY;
