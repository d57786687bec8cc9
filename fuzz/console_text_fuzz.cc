// The console conversions on the input as UTF-8 and as UTF-16, then a run of
// console reads and program reads that the input scripts: the program must
// get the bytes of everything typed, in order, Ctrl-Z marking each end of
// input, however the reads fall.

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "console_text.h"
#include "fuzz.h"
#include "utf8.h"

namespace {

bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool isWellFormedUtf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (isLow(units[i])) return false;
    if (isHigh(units[i])) {
      if (i + 1 == units.size() || !isLow(units[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

// `units` with each unpaired surrogate replaced by U+FFFD.
std::u16string withLoneSurrogatesReplaced(std::u16string_view units) {
  std::u16string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (isHigh(units[i]) && i + 1 < units.size() && isLow(units[i + 1])) {
      out += units[i];
      out += units[++i];
    } else {
      out += isHigh(units[i]) || isLow(units[i]) ? u'\uFFFD' : units[i];
    }
  }
  return out;
}

void checkConversions(std::string_view bytes) {
  const std::u16string utf16 = utf8ToUtf16(bytes);
  FUZZ_CHECK(isWellFormedUtf16(utf16));
  FUZZ_CHECK(utf16.size() <= bytes.size());  // no character is shorter in UTF-16
  const std::string utf8 = utf16ToUtf8(utf16);
  FUZZ_CHECK(isWellFormedUtf8(utf8));
  if (isWellFormedUtf8(bytes)) FUZZ_CHECK(utf8 == bytes);
  FUZZ_CHECK(utf8ToUtf16(utf8) == utf16);
  if (!bytes.empty()) {
    const DecodedCharacter first = decodeFirstCharacter(bytes);
    FUZZ_CHECK(first.length >= 1 && first.length <= 4 && first.length <= bytes.size());
    FUZZ_CHECK(utf8ToUtf16(bytes.substr(first.length)) ==
               std::u16string_view(utf16).substr(first.character >= 0x10000 ? 2 : 1));
  }

  // The same bytes as UTF-16 units, little-endian.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  const std::string converted = utf16ToUtf8(units);
  FUZZ_CHECK(isWellFormedUtf8(converted));
  FUZZ_CHECK(utf8ToUtf16(converted) == withLoneSurrogatesReplaced(units));
}

// Units that make the reads interesting: Ctrl-Z, line ends, surrogate halves.
char16_t consumeUnit(FuzzedDataProvider& input) {
  static constexpr char16_t notable[] = {0x1A,   u'\r',  u'\n',  0xD83D, 0xDE00, 0xDBFF,
                                         0xDC00, 0x017C, 0xFFFD, 0x0000, 0x00E9, 0xD800};
  const std::uint8_t b = input.ConsumeIntegral<std::uint8_t>();
  if (b < std::size(notable)) return notable[b];
  if (b < 0x80) return b;
  return static_cast<char16_t>(b << 8 | input.ConsumeIntegral<std::uint8_t>());
}

void checkPendingInput(FuzzedDataProvider& input) {
  // The program always reads into some room.
  static constexpr std::size_t bufferSizes[] = {1, 2, 3, 4, 5, 7, 64, 4096};
  PendingConsoleInput pending;
  std::u16string typed;  // every unit handed to addUnits
  std::string received;  // what the program got, a Ctrl-Z for each end of input
  std::vector<char> buffer;

  const auto take = [&](std::size_t size) {
    buffer.assign(size, '\xAA');
    const bool hadPending = !pending.needsConsoleRead();
    const std::size_t n = pending.take(buffer);
    FUZZ_CHECK(n <= size);
    const std::string_view chunk(buffer.data(), n);
    FUZZ_CHECK(chunk.find('\x1A') == std::string_view::npos);
    received += chunk;
    // With pending text, a read delivers bytes or ends the input.
    if (hadPending && n == 0) received += '\x1A';
    if (!hadPending) FUZZ_CHECK(n == 0);
  };

  while (input.remaining_bytes() > 0) {
    const std::uint8_t op = input.ConsumeIntegral<std::uint8_t>();
    if (op < 0x80) {
      const std::size_t count =
          op < 0x70 ? op % 24 : input.ConsumeIntegralInRange<std::size_t>(0, 4096);
      std::u16string units;
      for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i)
        units += consumeUnit(input);
      // A read of a lone high surrogate is converted at once (console_text.h);
      // elsewhere surrogates join across reads, which the expectation assumes.
      if (units.size() == 1 && isHigh(units[0])) units += u'x';
      pending.addUnits(units);
      typed += units;
    } else {
      take(bufferSizes[op % std::size(bufferSizes)]);
    }
  }
  // A final line releases a high surrogate held back for its low half.
  pending.addUnits(u"\n");
  typed += u'\n';
  for (int guard = 0; !pending.needsConsoleRead(); ++guard) {
    FUZZ_CHECK(guard < 1 << 20);
    take(4096);
  }
  FUZZ_CHECK(received == utf16ToUtf8(typed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkConversions(asText(data, size));
  FuzzedDataProvider input(data, size);
  checkPendingInput(input);
  return 0;
}
