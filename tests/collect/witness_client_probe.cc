// Drives the log's witness client from the witness tests:
//   witness_client_probe URL WITNESS_VKEY OLD_SIZE PROOF_FILE NOTE_FILE TIMEOUT_MS
// PROOF_FILE holds base64 hashes, one a line. Prints one of
//   cosigned 1\n<the verified line taken>
//   size <N>
//   failure <HTTP status or 0> <description>
// and exits 0; 2 for a wrong command line or unreadable files.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "log/base64.h"
#include "witnessing/witness_client.h"

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<MerkleHash>> parseProof(const std::string& text) {
  std::vector<MerkleHash> proof;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto bytes = base64Decode(line);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    MerkleHash hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    proof.push_back(hash);
  }
  return proof;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: witness_client_probe URL VKEY OLD PROOF NOTE TIMEOUT_MS\n", stderr);
    return 2;
  }
  auto endpoint = parseWitnessEndpoint(std::string(argv[2]) + "@" + argv[1]);
  const auto oldSize = number(argv[3]);
  const auto proofText = readFile(argv[4]);
  const auto note = readFile(argv[5]);
  const auto timeout = number(argv[6]);
  const auto proof = proofText ? parseProof(*proofText) : std::nullopt;
  if (!endpoint || !oldSize || !proof || !note || !timeout) {
    std::fprintf(stderr, "witness_client_probe: bad arguments%s\n",
                 endpoint ? "" : (": " + endpoint.error()).c_str());
    return 2;
  }
  WitnessClient client(std::move(*endpoint), std::chrono::milliseconds(*timeout));
  const auto answer = client.addCheckpoint({*oldSize, *proof, *note});
  if (!answer) {
    std::printf("failure %ld %s\n", answer.error().status, answer.error().description.c_str());
  } else if (const auto* cosigned = std::get_if<WitnessCosigned>(&*answer)) {
    std::printf("cosigned 1\n");  // the one line taken from the reply
    std::fputs(cosigned->cosignature.line.c_str(), stdout);
  } else {
    std::printf("size %llu\n",
                static_cast<unsigned long long>(std::get<WitnessAtSize>(*answer).size));
  }
  return 0;
}
