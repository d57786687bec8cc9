#include "serve/serve_witnesses.h"

#include <algorithm>

#include "log/merkle.h"

namespace {

// The newest checkpoint a quorum of these witnesses cosigned before, as
// kept in the store, if it is one of this log's trees: it is what /checkpoint
// shows after a restart until the witnesses cosign again.
std::optional<std::string> keptCosigned(Store& store, const WitnessingSettings& settings,
                                        const NoteVerifier& key) {
  const auto kept = store.latestCosigned();
  if (!kept || !*kept) return std::nullopt;
  const CheckpointSigners signers{key, witnessKeys(settings), settings.quorum};
  const auto text = openCosignedCheckpoint((*kept)->note, signers);
  const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!checkpoint || checkpoint->origin != key.name) return std::nullopt;
  const auto root = treeRoot(store, checkpoint->size);
  if (!root || *root != checkpoint->root) return std::nullopt;
  return (*kept)->note;
}

}  // namespace

std::string alarmText(const WitnessAlarm& alarm) {
  std::string text;
  for (const WitnessAlarm::Report& report : alarm.larger)
    text += (text.empty() ? "" : "; ") + std::string("świadek ") + report.witness +
            " podaje, że ma dziennik o rozmiarze " + std::to_string(report.size);
  if (text.empty()) return text;
  text += ", a ten dziennik ma " + std::to_string(alarm.logSize) +
          " wpisów. Tego rozmiaru nikt nie podpisał: dziennik mógł zostać przywrócony z "
          "kopii albo świadek się myli.";
  if (alarm.halted) text += " Za mało świadków do kworum: rejestracja wstrzymana.";
  return text;
}

std::optional<QuorumCosigned> quorumCosigned(std::string_view note,
                                             const CheckpointSigners& signers) {
  const auto text = openCosignedCheckpoint(note, signers);
  const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!checkpoint || signers.quorum == 0) return std::nullopt;
  std::vector<std::uint64_t> times;  // each witness's earliest valid cosignature
  for (const CosignatureVerifier& witness : signers.witnesses)
    if (const auto line = openCosignatures(note, witness)) times.push_back(line->timestamp);
  if (times.size() < signers.quorum) return std::nullopt;
  const auto quorumth = times.begin() + static_cast<std::ptrdiff_t>(signers.quorum - 1);
  std::ranges::nth_element(times, quorumth);
  return QuorumCosigned{checkpoint->size, *quorumth};
}

std::vector<CosignatureVerifier> witnessKeys(const WitnessingSettings& settings) {
  std::vector<CosignatureVerifier> keys;
  for (const WitnessEndpoint& endpoint : settings.witnesses) keys.push_back(endpoint.verifier);
  return keys;
}

std::expected<std::unique_ptr<LogWitnessing>, std::string> startingWitnesses(
    WitnessingSettings settings, const std::string& db, Store& store, const NoteVerifier& key) {
  if (settings.witnesses.empty()) return nullptr;
  auto reader = Store::open(db, Store::Mode::readOnly);
  if (!reader) return std::unexpected(reader.error());
  const auto latest = store.latestCheckpoint();
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return std::unexpected("w bazie nie ma żadnego punktu kontrolnego");
  auto cosigned = keptCosigned(store, settings, key);
  return std::make_unique<LogWitnessing>(std::move(settings), std::move(*reader), (*latest)->note,
                                         std::move(cosigned));
}

void finishRound(Sequencer& sequencer, LogWitnessing& witnessing, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  sequencer.closeRegistration(Answer{503, std::string(storeFailureText)});
  const bool answered = sequencer.awaitAnswered(deadline);
  if (sequencer.commits() == 0 && answered) return;  // no receipt of a new entry given
  const auto checkpoint = parseCheckpoint(noteText(*sequencer.latestCheckpoint()));
  if (!checkpoint) return;
  const std::string size = std::to_string(checkpoint->size);
  const std::string seconds = std::to_string(wait.count() / 1000) + " s";
  complain("zatrzymywanie: nowe zgłoszenia dostają 503; czekam najwyżej " + seconds +
           ", aż świadkowie kontrasygnują punkt kontrolny o rozmiarze " + size);
  if (witnessing.awaitPublished(checkpoint->size, deadline))
    complain("świadkowie kontrasygnowali punkt kontrolny o rozmiarze " + size);
  else
    complain("świadkowie nie kontrasygnowali punktu kontrolnego o rozmiarze " + size + " w ciągu " +
             seconds +
             ": wpisy, których nie obejmuje wcześniejszy kontrasygnowany punkt kontrolny, "
             "kontrasygnują dopiero po ponownym uruchomieniu");
}
