// A checkpoint note text. What parses must be written back as the text's
// first three lines (extension lines follow them), read back unchanged, and
// come out the same after signing and opening with the log's key.

#include "fuzz.h"
#include "log/checkpoint.h"
#include "log/note.h"

namespace {

bool same(const Checkpoint& a, const Checkpoint& b) {
  return a.origin == b.origin && a.size == b.size && a.root == b.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  const auto checkpoint = parseCheckpoint(text);
  if (!checkpoint) return 0;

  FUZZ_CHECK(!checkpoint->origin.empty() && checkpoint->origin.find('\n') == std::string::npos);
  const std::string formatted = formatCheckpoint(*checkpoint);
  FUZZ_CHECK(text.starts_with(formatted));
  // Whatever follows is whole, non-empty extension lines.
  const std::string_view extensions = text.substr(formatted.size());
  FUZZ_CHECK(extensions.empty() || extensions.ends_with('\n'));
  FUZZ_CHECK(!extensions.starts_with('\n') && extensions.find("\n\n") == std::string_view::npos);
  const auto again = parseCheckpoint(formatted);
  FUZZ_CHECK(again && same(*again, *checkpoint));

  static const NoteSigner signer = *parseSignerKey(fuzzLogKey);
  if (const auto opened = openNote(signNote(text, signer), signer.verifier)) {
    const auto reread = parseCheckpoint(*opened);
    FUZZ_CHECK(reread && same(*reread, *checkpoint));
  }
  return 0;
}
