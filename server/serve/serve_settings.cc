/*
 * Turns serve's command line into settings and holds the store to them before the log signs.
 * serveSettings works on the arguments alone; the functions after it read or write the store and
 * the signed record, and they need settings.signer filled in by then. Errors are returned as text
 * for the operator, and the first one found ends the function, so later checks can rely on earlier
 * ones having passed.
 */
#include "serve/serve_settings.h"

#include <algorithm>

#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/timestamp.h"
#include "serve/metrics_service.h"
#include "store/log_settings.h"

namespace {

std::string iso(sys_seconds instant) {
  std::string text = formatUtc(instant);
  // Index 10 is the place right after the ten characters of YYYY-MM-DD; with the T there and the Z
  // at the end the text takes the RFC 3339 form, such as 2026-01-31T12:00:00Z.
  text[10] = 'T';
  return text + "Z";
}

// The newest checkpoint in the store, checked against the key and the tree.
std::expected<Checkpoint, std::string> latestStoredTree(Store& store, const NoteVerifier& key) {
  const auto stored = store.latestCheckpoint();
  if (!stored) return std::unexpected(stored.error());
  // A failed read and an empty store are told apart: the outer value carries the error, the inner
  // one is empty when there is no checkpoint.
  if (!*stored) return std::unexpected("w bazie nie ma żadnego punktu kontrolnego");
  const auto text = openLogNote((*stored)->note, key);
  auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!checkpoint) return std::unexpected("ostatni punkt kontrolny w bazie: " + checkpoint.error());
  // The signature vouches for the note, not for the entries in the store, so the root is computed
  // again at the signed size. A root that cannot be computed gets the same answer as a different
  // one.
  const auto root = treeRoot(store, checkpoint->size);
  if (!root || *root != checkpoint->root || checkpoint->origin != key.name)
    return std::unexpected("ostatni punkt kontrolny w bazie nie zgadza się z drzewem");
  return checkpoint;
}

}  // namespace

std::expected<ServeSettings, std::string> serveSettings(const Arguments& parsed) {
  const std::string* db = parsed.option("db");
  const std::string* key = parsed.option("key");
  const std::string* listen = parsed.option("listen");
  const std::string* closes = parsed.option("closes");
  const std::string* opens = parsed.option("opens");
  if (!db || !key || !listen || !closes || !parsed.positional.empty())
    return std::unexpected("serve wymaga --db, --key, --listen i --closes");
  ServeSettings settings;
  settings.db = *db;
  const auto address = parseListenAddress(*listen);
  if (!address) return std::unexpected("nieprawidłowy adres --listen (HOST:PORT): " + *listen);
  settings.listen = *address;
  const auto metrics = metricsAddress(parsed.option("metrics"));
  if (!metrics) return std::unexpected(metrics.error());
  settings.metrics = *metrics;
  const auto closing = parseRfc3339Utc(*closes);
  if (!closing) return std::unexpected("nieprawidłowy czas --closes: " + *closes);
  settings.window.closes = *closing;
  // Empty is no opening time: the unit passes an unset or empty TQ_OPENS so.
  if (opens && !opens->empty()) {
    settings.window.opens = parseRfc3339Utc(*opens);
    if (!settings.window.opens) return std::unexpected("nieprawidłowy czas --opens: " + *opens);
    // Equal times are refused too: the window must have some length.
    if (*settings.window.opens >= *closing)
      return std::unexpected("--opens musi być wcześniej niż --closes");
  }
  return settings;
}

std::expected<void, std::string> requireStoreKey(Store& store, const ServeSettings& settings) {
  const std::string verifier = formatVerifierKey(settings.signer.verifier);
  const auto stored = store.setting(verifierSetting);
  if (!stored) return std::unexpected(stored.error());
  // A store without a saved key is refused like one with another key; the message then says "brak"
  // where the key would stand.
  if (!*stored || **stored != verifier)
    return std::unexpected(settings.db + ": baza należy do innego klucza dziennika (" +
                           stored->value_or("brak") + ")");
  return {};
}

std::expected<void, std::string> noteWindow(Store& store, const ServeSettings& settings) {
  // A missing opening time is saved as an empty string, so that one from an earlier run does not
  // stay behind. The settings are saved one by one: if the second fails, the first is already
  // stored.
  for (const auto& [name, value] :
       {std::pair{closesSetting, iso(settings.window.closes)},
        std::pair{opensSetting,
                  settings.window.opens ? iso(*settings.window.opens) : std::string()}})
    if (auto saved = store.saveSetting(name, value); !saved) return saved;
  return {};
}

std::expected<void, std::string> guardAgainstFork(Store& store, const NoteSigner& signer,
                                                  RecordFile& record) {
  const auto latest = latestStoredTree(store, signer.verifier);
  if (!latest) return std::unexpected(latest.error());
  const auto records = record.read();
  if (!records) return std::unexpected(records.error());
  // Comes before the write below, so that a refused tree leaves the record as it was.
  if (auto allowed = checkMaySign(store, *latest, *records); !allowed) return allowed;
  // An entry of this size counts as recorded only if it has a root; one without a root does not
  // prevent the write.
  if (std::ranges::any_of(*records,
                          [&](const SignedTree& r) { return r.root && r.size == latest->size; }))
    return {};
  const auto stored = store.latestCheckpoint();
  if (!stored || !*stored) return std::unexpected("brak punktu kontrolnego");
  return record.write((*stored)->note);
}
